// Statistics over repeated figures.
#pragma once

#include <cstddef>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace survey {

struct summary_t {
    double min = 0;
    double median = 0;
    double max = 0;
    double mean = 0;
    int count = 0;
};

// Min, median (mean of the two middle values for an even count), max and mean; all zero for
// no values.
summary_t summarize(std::vector<double> values);

// The median alone.
double median(std::vector<double> values);

// The median of at least one value, found without sorting (linear in the count: an imported
// matrix has millions); reorders `values`.
double median_in_place(std::vector<double>& values);

// How far the repeats spread: (max - min) / min; 0 for fewer than two values or min <= 0.
double spread(const summary_t& s);

// True when the repeats spread by more than `limit` (0.10 for 10%).
bool unstable(const summary_t& s, double limit = 0.10);

// The distinct values among many (a matrix's millions of figures take a few thousand): a table of
// their bits, each looked up in a step or two, where a set of the library's costs tens of
// nanoseconds a figure. Values must be above 0. Keeps at most `most`; a new value beyond them is
// refused and marks the table full.
struct distinct_values_t {
    explicit distinct_values_t(size_t most);
    // True when `v` was not in the table (taken, unless the table is full). Here, so that the
    // lookup of each of millions of figures costs no call.
    bool insert(double v)
    {
        const size_t at = slot_of(bits_of(v));
        if (slots[at] != 0)
            return false;
        take(v, at);
        return true;
    }

    size_t most = 0;
    bool full = false;
    std::vector<double> values;  // in the order first met
    std::vector<uint64_t> slots;  // 0: empty; as many as a power of two

private:
    static uint64_t bits_of(double v)
    {
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        return bits;
    }
    // The slot holding `bits`, or the empty one where they would go.
    size_t slot_of(uint64_t bits) const
    {
        const size_t last = slots.size() - 1;
        size_t at = static_cast<size_t>((bits * 0x9e3779b97f4a7c15ULL) >> (64 - std::countr_zero(slots.size())));
        while (slots[at] != bits && slots[at] != 0)
            at = (at + 1) & last;
        return at;
    }
    void take(double v, size_t at);
};

}  // namespace survey
