#include "stats.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

namespace survey {

summary_t summarize(std::vector<double> values)
{
    summary_t s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.count = static_cast<int>(n);
    s.min = values.front();
    s.max = values.back();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(n);
    return s;
}

double median(std::vector<double> values)
{
    return summarize(std::move(values)).median;
}

namespace {

uint64_t bits_of(double v)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// Whether the bits of every value order as the values do: none below 0 (nor -0), none NaN.
bool ordered_by_bits(const std::vector<double>& v)
{
    constexpr uint64_t infinity_bits = 0x7ff0000000000000ULL;
    uint64_t highest = 0;
    for (double x : v)
        highest = std::max(highest, bits_of(x));
    return highest <= infinity_bits;
}

// The k-th smallest of values whose bits order as they do (0-based, k > 0), and the one before it:
// by their bits from the highest that differs among them, 8 at a time, keeping each time only the
// values of the bucket that holds the k-th. Reorders `v`.
std::pair<double, double> before_and_kth(std::vector<double>& v, size_t k)
{
    size_t size = v.size();
    double before = 0;
    bool before_found = false;
    for (;;) {
        uint64_t all_and = ~uint64_t{0}, all_or = 0;
        for (size_t i = 0; i < size; ++i) {
            all_and &= bits_of(v[i]);
            all_or |= bits_of(v[i]);
        }
        if (all_and == all_or)  // all alike
            return {before_found ? before : v[0], v[0]};
        const int shift = std::max(63 - std::countl_zero(all_and ^ all_or) - 7, 0);
        const auto digit = [&](double x) { return static_cast<unsigned>(bits_of(x) >> shift) & 0xff; };
        size_t count[256] = {};
        for (size_t i = 0; i < size; ++i)
            ++count[digit(v[i])];
        size_t below = 0;
        unsigned bucket = 0;
        while (below + count[bucket] <= k)
            below += count[bucket++];
        if (!before_found && k == below && k > 0) {
            // The one before is the largest of the buckets below.
            before_found = true;
            before = 0;
            for (size_t i = 0; i < size; ++i)
                if (digit(v[i]) < bucket)
                    before = std::max(before, v[i]);
        }
        size_t kept = 0;
        for (size_t i = 0; i < size; ++i)
            if (digit(v[i]) == bucket)
                v[kept++] = v[i];
        size = kept;
        k -= below;
    }
}

}  // namespace

double median_in_place(std::vector<double>& values)
{
    // Beyond a few dozen figures the bits are quicker to count than the figures to compare.
    constexpr size_t by_bits_from = 64;
    if (values.size() >= by_bits_from && ordered_by_bits(values)) {
        const auto [before, kth] = before_and_kth(values, values.size() / 2);
        return values.size() % 2 == 1 ? kth : (before + kth) / 2;
    }
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    if (values.size() % 2 == 1)
        return *mid;
    return (*std::max_element(values.begin(), mid) + *mid) / 2;
}

double spread(const summary_t& s)
{
    if (s.count < 2 || s.min <= 0)
        return 0;
    return (s.max - s.min) / s.min;
}

bool unstable(const summary_t& s, double limit)
{
    return spread(s) > limit;
}

distinct_values_t::distinct_values_t(size_t most_values) : most(most_values), slots(4096, 0) {}

void distinct_values_t::take(double v, size_t at)
{
    if (values.size() >= most) {
        full = true;
        return;
    }
    values.push_back(v);
    slots[at] = bits_of(v);
    // Kept at most half full, so that a search ends in a step or two.
    if (2 * values.size() > slots.size()) {
        slots.assign(2 * slots.size(), 0);
        for (double kept : values)
            slots[slot_of(bits_of(kept))] = bits_of(kept);
    }
}

}  // namespace survey
