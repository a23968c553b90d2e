/*
 * Turns two readings of the kernel's cumulative CPU counters into a busy share per chosen core.
 * The text is parsed into ticks per CPU, the readings are matched by core number and subtracted,
 * and the quotient is kept only where time passed. Parsing and arithmetic work on their arguments
 * alone; sample_other_work does the reading and sleeping. The other functions merge, filter or
 * write out lists of shares, in which an unknown share stays an empty optional and is not taken
 * for 0.
 */
#include "other_work.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "survey_error.h"

namespace survey {

namespace {

// "cpu12 ..." gives 12; the aggregate "cpu" line and other lines give nothing.
std::optional<int> cpu_number(const std::string& name)
{
    if (name.size() <= 3 || !name.starts_with("cpu"))
        return std::nullopt;
    const std::string digits = name.substr(3);
    // At most six digits, so stoi cannot overflow; a suffix that is not a number makes it another
    // kind of line.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6)
        return std::nullopt;
    return std::stoi(digits);
}

// The fields of /proc/stat's cpu lines, in their order.
enum field_t { user_f, nice_f, system_f, idle_f, iowait_f, irq_f, softirq_f, steal_f, fields };

// `in` must already be past the name, so the first word read is the user field; `line` serves only
// the messages.
cpu_ticks_t ticks_of(int cpu, const std::string& line, std::istringstream& in)
{
    uint64_t f[fields] = {};
    int read = 0;
    for (std::string word; read < fields && in >> word; ++read) {
        // Nineteen digits always fit in 64 unsigned bits, so stoull cannot throw here.
        if (word.find_first_not_of("0123456789") != std::string::npos || word.size() > 19)
            throw survey_error("/proc/stat: not a tick count in \"" + line + "\"");
        f[read] = std::stoull(word);
    }
    // idle_f is 3: three fields read are refused, four are enough, and the unread rest stay 0.
    if (read <= idle_f)
        throw survey_error("/proc/stat: too few fields in \"" + line + "\"");
    cpu_ticks_t t;
    t.cpu = cpu;
    t.busy = f[user_f] + f[nice_f] + f[system_f] + f[irq_f] + f[softirq_f] + f[steal_f];
    t.total = t.busy + f[idle_f] + f[iowait_f];
    return t;
}

// The pointer refers into `ticks` and holds only while that vector is unchanged.
const cpu_ticks_t* find_cpu(const std::vector<cpu_ticks_t>& ticks, int cpu)
{
    for (const cpu_ticks_t& t : ticks)
        if (t.cpu == cpu)
            return &t;
    return nullptr;
}

// Both are unsigned: without the test, a counter going backwards would wrap to a huge growth.
uint64_t grown(uint64_t from, uint64_t to)
{
    return to > from ? to - from : 0;
}

std::string read_proc_stat()
{
    std::ifstream in("/proc/stat");
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || text.str().empty())
        throw survey_error("cannot read /proc/stat to see how busy the cores are");
    return text.str();
}

}  // namespace

std::vector<cpu_ticks_t> parse_proc_stat(const std::string& text)
{
    std::vector<cpu_ticks_t> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string name;
        in >> name;
        if (const std::optional<int> cpu = cpu_number(name))
            out.push_back(ticks_of(*cpu, line, in));
    }
    return out;
}

std::vector<other_work_t> other_work_between(const std::vector<cpu_ticks_t>& before,
                                             const std::vector<cpu_ticks_t>& after, const std::vector<int>& cores)
{
    std::vector<other_work_t> out;
    for (int core : cores) {
        other_work_t w;
        w.core = core;
        const cpu_ticks_t* a = find_cpu(before, core);
        const cpu_ticks_t* b = find_cpu(after, core);
        if (a != nullptr && b != nullptr) {
            const uint64_t total = grown(a->total, b->total);
            // The cap matters when idle falls: busy 100 to 130 and idle 900 to 880 make total grow
            // by only 10, and 30/10 would be 3.
            if (total > 0)
                w.share = std::min(1.0, static_cast<double>(grown(a->busy, b->busy)) / static_cast<double>(total));
        }
        // Added even without a share, so the result matches `cores` in length and order, as
        // larger_of requires of its two lists.
        out.push_back(w);
    }
    return out;
}

std::vector<other_work_t> sample_other_work(const std::vector<int>& cores, std::chrono::milliseconds span)
{
    if (span <= std::chrono::milliseconds::zero())
        throw survey_error("sampling the other work on the cores needs a span above zero");
    const std::vector<cpu_ticks_t> before = parse_proc_stat(read_proc_stat());
    std::this_thread::sleep_for(span);
    const std::vector<cpu_ticks_t> after = parse_proc_stat(read_proc_stat());
    return other_work_between(before, after, cores);
}

std::vector<other_work_t> larger_of(const std::vector<other_work_t>& a, const std::vector<other_work_t>& b)
{
    if (a.size() != b.size())
        throw survey_error("two samples of other work over different cores");
    std::vector<other_work_t> out;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].core != b[i].core)
            throw survey_error("two samples of other work over different cores");
        other_work_t w = a[i];
        // An empty share in `a` takes whatever `b` has, which may be empty too.
        if (!w.share || (b[i].share && *b[i].share > *w.share))
            w.share = b[i].share;
        out.push_back(w);
    }
    return out;
}

std::vector<int> busy_cores(const std::vector<other_work_t>& work, double limit)
{
    std::vector<int> out;
    for (const other_work_t& w : work)
        if (w.share && *w.share > limit)
            out.push_back(w.core);
    return out;
}

nlohmann::json other_work_json(const std::vector<other_work_t>& work)
{
    nlohmann::json out = nlohmann::json::array();
    // Both arms are made json values because a conditional needs one common type.
    for (const other_work_t& w : work)
        out.push_back({{"core", w.core}, {"share", w.share ? nlohmann::json(*w.share) : nlohmann::json(nullptr)}});
    return out;
}

}  // namespace survey
