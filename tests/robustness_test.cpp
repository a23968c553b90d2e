// Robustness of the program as a whole: random hostile command lines, faults from outside
// (a narrowed CPU mask, sizes that cannot be allocated), every fatal path the command line can
// reach, and runs that load every online core with each kernel family and each hook.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"
#include "usage_text.h"

namespace {


const char* const echo_end = "-------";

// A run that goes wrong may allocate without bound; it must fail fast, not take the machine with
// it. In a plain build the data segment of this process and its children is capped (children
// inherit the limit); a sanitizer runtime reserves huge shadow mappings, so there the sanitizer's
// own RSS cap does the job (see child_env). 1 GiB is far beyond what any run here needs.
struct memory_cap_t {
    memory_cap_t()
    {
        if (ZARNITH_SANITIZED)
            return;
        rlimit limit{};
        if (getrlimit(RLIMIT_DATA, &limit) != 0)
            return;
        const rlim_t cap = rlim_t{1} << 30;
        if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > cap) {
            limit.rlim_cur = cap;
            setrlimit(RLIMIT_DATA, &limit);
        }
    }
} memory_cap;

// In sanitizer builds an impossible allocation aborts unless the allocator may return null; the
// RSS cap stands in for the data limit of plain builds. The program keeps all its memory until it
// exits, so the leak report at exit is switched off.
std::vector<std::string> child_env()
{
    if (!ZARNITH_SANITIZED)
        return {};
    std::vector<std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* old = getenv(name);
        std::string value = old != nullptr && *old != '\0' ? std::string(old) + ":" : std::string();
        value += "allocator_may_return_null=1:hard_rss_limit_mb=1024";
        if (std::string(name) == "ASAN_OPTIONS")
            value += ":detect_leaks=0";
        else  // no pause at exit: a run that fails ends at once, as in a plain build
            value += ":atexit_sleep_ms=0";
        env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

// A sanitizer runtime's warnings ("==<pid>==WARNING: ...", e.g. for an allocation it refused) are
// not the program's output; they are dropped. Its errors end the child with a status of their own.
void drop_sanitizer_warnings(std::string& err)
{
    std::string kept;
    for (const std::string& line : split_lines(err)) {
        const size_t second = line.rfind("==", 0) == 0 ? line.find("==", 2) : std::string::npos;
        if (second == std::string::npos || line.compare(second, 11, "==WARNING: ") != 0)
            kept += line + "\n";
    }
    if (!err.empty() && err.back() != '\n' && !kept.empty())
        kept.pop_back();
    err = kept;
}

run_result_t run(const std::vector<std::string>& args, double timeout = 20, const cpu_set_t* cpus = nullptr)
{
    run_result_t r = run_zarnith(args, timeout, cpus, child_env());
    if (ZARNITH_SANITIZED)
        drop_sanitizer_warnings(r.err);
    return r;
}

std::string show(const std::vector<std::string>& args)
{
    std::string line = "zarnith";
    for (const std::string& a : args) {
        bool plain = !a.empty() && a.find_first_of(" \t'\"") == std::string::npos;
        line += plain ? " " + a : " '" + a + "'";
    }
    return line;
}

// One result line: "%02d          %s  %03.3f %9ld %9ld".
struct result_line_t {
    int core;
    std::string task;
};

// Reads a number field "%<width>ld" at `at`: blanks, an optional sign, digits, at least `width`
// characters in all. Moves `at` behind it.
bool read_number_field(const std::string& line, size_t& at, size_t width)
{
    const size_t from = at;
    while (at < line.size() && line[at] == ' ')
        ++at;
    if (at < line.size() && line[at] == '-')
        ++at;
    const size_t digits = at;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])))
        ++at;
    return at > digits && at - from >= width;
}

bool parse_result_line(const std::string& line, result_line_t* parsed)
{
    size_t at = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])))
        ++at;
    if (at < 2 || at > 9 || line.compare(at, 10, std::string(10, ' ')) != 0)
        return false;
    const int core = std::stoi(line.substr(0, at));
    at += 10;
    std::string task;
    for (const char* name : {"reader", "writer", "unknown"})
        if (line.compare(at, strlen(name), name) == 0)
            task = name;
    if (task.empty() || line.compare(at + task.size(), 2, "  ") != 0)
        return false;
    at += task.size() + 2;
    // The duration: "%03.3f" of a quotient that is never negative, or the quotient of a division by 0.
    const size_t blank = line.find(' ', at);
    if (blank == std::string::npos)
        return false;
    const std::string duration = line.substr(at, blank - at);
    const size_t point = duration.find('.');
    const bool fixed = point != std::string::npos && point > 0 && duration.size() == point + 4 &&
                       std::all_of(duration.begin(), duration.end(),
                                   [](char ch) { return ch == '.' || std::isdigit(static_cast<unsigned char>(ch)); }) &&
                       std::count(duration.begin(), duration.end(), '.') == 1;
    if (!fixed && duration != "inf" && duration != "nan" && duration != "-nan")
        return false;
    at = blank + 1;
    if (!read_number_field(line, at, 9) || at >= line.size() || line[at] != ' ')
        return false;
    ++at;
    if (!read_number_field(line, at, 9) || at != line.size())
        return false;
    if (parsed != nullptr)
        *parsed = {core, task};
    return true;
}

// Lines of standard error after the settings echo, or all of them when there is no echo.
std::vector<std::string> after_echo(const std::vector<std::string>& err_lines, bool* had_echo = nullptr)
{
    auto end = std::find(err_lines.begin(), err_lines.end(), echo_end);
    if (had_echo != nullptr)
        *had_echo = end != err_lines.end();
    if (end == err_lines.end())
        return err_lines;
    return std::vector<std::string>(end + 1, err_lines.end());
}

// The value of an echo line "<prefix><value>", or "" if there is none.
std::string echoed(const std::vector<std::string>& err_lines, const std::string& prefix)
{
    for (const std::string& l : err_lines) {
        if (l == echo_end)
            break;
        if (l.rfind(prefix, 0) == 0)
            return l.substr(prefix.size());
    }
    return "";
}

// Checks one run of a random command line; returns what is wrong with it, or "".
std::string check_fuzz_run(const run_result_t& r)
{
    if (r.timed_out)
        return "the run did not end in time";
    if (r.signal != 0)
        return "the run was ended by signal " + std::to_string(r.signal) + " (" + strsignal(r.signal) + ")";
    if (r.status != 0 && r.status != 255)
        return "exit status " + std::to_string(r.status) + ", expected 0 or 255";

    const std::vector<std::string> out_lines = split_lines(r.out);
    const std::vector<std::string> err_lines = split_lines(r.err);
    bool had_echo = false;
    const std::vector<std::string> tail = after_echo(err_lines, &had_echo);

    if (r.out == usage_text) {
        if (r.status == 0)
            return r.err.empty() ? "" : "-h wrote to standard error";
        if (had_echo || err_lines.empty() || err_lines.back() != "error: -1: unknown argument")
            return "usage text with status 255 must end with the \"unknown argument\" error";
        return "";
    }
    if (r.out.empty()) {
        if (r.status == 0)
            return "a complete run printed no result line";
        if (tail.empty() || tail.back().empty())
            return "a failed run gave no message after the settings echo";
        if (!had_echo && tail.size() != 1)
            return "a run refused before the settings echo must write exactly one line";
        return "";
    }

    // Otherwise standard output holds result lines only.
    if (r.out.back() != '\n')
        return "standard output does not end with a line end";
    std::vector<result_line_t> lines;
    for (const std::string& l : out_lines) {
        result_line_t parsed;
        if (!parse_result_line(l, &parsed))
            return "standard output holds a line that is neither usage text nor a result: \"" + l + "\"";
        lines.push_back(parsed);
    }
    if (r.status == 255)
        return !err_lines.empty() && err_lines.back() == "error: -1: missing results of some threads"
                   ? ""
                   : "result lines, then a failure that is not the completeness check";
    if (!had_echo)
        return "a complete run wrote no settings echo";
    if (err_lines.empty() || err_lines.back().rfind("Time = ", 0) != 0)
        return "a complete run does not end with the \"Time = \" line";
    for (size_t k = 1; k < lines.size(); ++k)
        if (lines[k].core <= lines[k - 1].core)
            return "result lines are not in strictly ascending core order";
    const int readers = std::atoi(echoed(err_lines, "readers: ").c_str());
    const int writers = std::atoi(echoed(err_lines, "writers: ").c_str());
    if (static_cast<int64_t>(lines.size()) != int64_t{readers} + writers)
        return "the echo names " + std::to_string(readers) + " readers and " + std::to_string(writers) +
               " writers, but " + std::to_string(lines.size()) + " result lines were printed";
    const bool same_kernel = echoed(err_lines, "reader function: ") == echoed(err_lines, "writer function: ");
    const auto count = [&](const char* task) {
        return std::count_if(lines.begin(), lines.end(), [&](const result_line_t& l) { return l.task == task; });
    };
    if (same_kernel ? count("reader") != readers + writers : count("reader") != readers || count("writer") != writers)
        return "the task column does not match the roles of the echo";
    return "";
}

// ---------------------------------------------------------------------------------------------
// Random command lines

struct fuzz_case_t {
    std::vector<std::string> args;
    // Uses a kernel or hook whose threads wait for each other (parity turns, lock, spin): such a
    // run slows down badly when other runs share its cores, so it runs alone.
    bool alone = false;
};

const std::vector<std::string> kernel_names = {
    "reader", "reader_dependent_write", "reader_cross_access", "writer", "writer_atomic_increment",
    "writer_atomic_increment_aligned", "writer_cas_increment", "writer_cas_increment_aligned",
    "writer_conditional_cas", "writer_cas_condition", "writer_cross_access", "writer_global_data"};
const std::vector<std::string> misspelt_kernels = {
    "", " ", "Reader", "writer ", " writer", "writer_cas", "writer_global", "reader_cross", "readerr",
    "writer_conditional_cas2", "WRITER", "nop", "lock"};
const std::vector<std::string> hook_names = {"lock", "spin", "counter", "barrier"};
const std::vector<std::string> misspelt_hooks = {"nop", "", " ", "Lock", "lock ", " spin", "spinlock",
                                                 "fence", "counter2", "reader", "BARRIER"};
// Numbers of every kind; where each may go is decided in the generator.
const std::vector<std::string> odd_numbers = {
    "", " ", "  ", "\t3", " 4", "+2", "-0", "+", "-", "0x10", "0x", "010", "3abc", "abc", "1e3", "2.5",
    "2147483648", "4294967298", "-2147483648", "4294967295", "9223372036854775807", "9223372036854775808",
    "-9223372036854775809", "99999999999999999999999999", "-99999999999999999999999999", "18446744073709551617"};
// Data sizes: small ones, and ones that convert to sizes that no allocator gives. Sizes between
// (a few MiB up to what the allocator refuses) would be allocated and touched, so none are here.
const std::vector<std::string> small_sizes = {"0", "1", "2", "7", "63", "64", "65", "100",
                                              "127", "128", "255", "256", "1000", "1024", "4096"};
const std::vector<std::string> odd_sizes = {
    "", " ", " 64", "+128", "-0", "0x100", "0x", "64k", "abc", "-1", "-64", "-4096",
    "9223372036854775807", "9223372036854775808", "18446744073709551615", "-9223372036854775809",
    "99999999999999999999999999", "4611686018427387904"};
const std::vector<std::string> small_repeats = {"0", "1", "2", "3", "5", "10", "20"};
const char* const flag_letters = "pacefldjxt";

class command_line_maker_t {
public:
    explicit command_line_maker_t(uint64_t seed) : rng_(seed), cores_(online_cores()), run_(largest_allowed_run()) {}

    fuzz_case_t make()
    {
        fuzz_case_t c;
        alone_ = false;
        // Onto the cores this process may use, unless a later -s moves the run.
        c.args = {"-s", std::to_string(run_.first)};
        // Small size and repeats first, so that a run stays short unless a later option overrides
        // them (which the generator also keeps small or refused).
        add_valued(c.args, 'm');
        add_valued(c.args, 'X');
        add_fitting_counts(c.args);
        const size_t items = below(8);
        for (size_t k = 0; k < items; ++k)
            add_item(c.args);
        if (chance(2))  // a last option that lacks its value
            c.args.push_back(std::string("-") + "mrRwWsgbX"[below(9)]);
        c.alone = alone_;
        return c;
    }

private:
    std::mt19937_64 rng_;
    int cores_;
    core_run_t run_;  // the allowed cores the runs are placed on
    bool alone_ = false;

    size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
    const std::string& pick(const std::vector<std::string>& from) { return from[below(from.size())]; }

    std::string count_value()
    {
        if (chance(70)) {
            const int choices[] = {0, 1, 1, 2, 2, 3, 4, cores_ - 1, cores_, cores_ + 1};
            return std::to_string(choices[below(std::size(choices))]);
        }
        return pick(odd_numbers);
    }

    std::string shift_value()
    {
        if (chance(60)) {
            const int choices[] = {run_.first, run_.first, run_.first + 1, run_.first + 2, -1, cores_ - 1, cores_, -100};
            return std::to_string(choices[below(std::size(choices))]);
        }
        return pick(odd_numbers);
    }

    // Repeats whose low 32 bits are small or not positive: the odd numbers without the one whose
    // low 32 bits are 2^31 - 1.
    std::string repeat_value()
    {
        if (chance(75))
            return pick(small_repeats);
        std::string v;
        do
            v = pick(odd_numbers);
        while (v == "-2147483649");
        return v;
    }

    std::string value_for(char letter)
    {
        switch (letter) {
        case 'm': return chance(85) ? pick(small_sizes) : pick(odd_sizes);
        case 'X': return repeat_value();
        case 'r':
        case 'w': return count_value();
        case 's':
        case 'g': return shift_value();
        case 'R':
        case 'W': {
            const std::string& name = chance(80) ? pick(kernel_names) : pick(misspelt_kernels);
            alone_ = alone_ || name == "writer_conditional_cas" || name == "writer_cas_condition";
            return name;
        }
        default: {  // 'b'
            const std::string& name = chance(75) ? pick(hook_names) : pick(misspelt_hooks);
            alone_ = alone_ || name == "lock" || name == "spin";
            return name;
        }
        }
    }

    // The option and its value as two arguments or joined into one.
    void add_option(std::vector<std::string>& args, char letter, const std::string& value)
    {
        if (chance(50)) {
            args.push_back(std::string("-") + letter);
            args.push_back(value);
        } else {
            args.push_back(std::string("-") + letter + value);
        }
    }

    void add_valued(std::vector<std::string>& args, char letter) { add_option(args, letter, value_for(letter)); }

    // Reader and writer counts that together fit the allowed cores, so that most lines get past
    // the core-count checks and the pinning on any machine, even one whose cores are too few for
    // the default 2 readers and 1 writer. Now and then the defaults stay; later options may still
    // override.
    void add_fitting_counts(std::vector<std::string>& args)
    {
        if (chance(10))
            return;
        const int threads = 1 + static_cast<int>(below(static_cast<size_t>(std::clamp(run_.count, 1, 4))));
        const int readers = static_cast<int>(below(static_cast<size_t>(threads) + 1));
        add_option(args, 'r', std::to_string(readers));
        add_option(args, 'w', std::to_string(threads - readers));
    }

    char flag()
    {
        char f = flag_letters[below(strlen(flag_letters))];
        alone_ = alone_ || f == 'e' || f == 'f';
        return f;
    }

    void add_item(std::vector<std::string>& args)
    {
        const size_t roll = below(100);
        if (roll < 38) {
            add_valued(args, "mrrwwRWsgbX"[below(11)]);
        } else if (roll < 68) {
            args.push_back(std::string("-") + flag());
        } else if (roll < 78) {  // joined flags, e.g. -pj
            std::string joined = "-";
            for (size_t k = 0, n = 2 + below(2); k < n; ++k)
                joined += flag();
            args.push_back(joined);
        } else if (roll < 83) {  // joined flags ending in an option that takes a value
            const char letter = "mrwX"[below(4)];
            std::string joined = std::string("-") + flag() + letter;
            const std::string value = value_for(letter);
            if (chance(50)) {
                args.push_back(joined + value);
            } else {
                args.push_back(joined);
                args.push_back(value);
            }
        } else if (roll < 87) {  // operands
            args.push_back(pick({"foo", "3", "-", "", "reader"}));
        } else if (roll < 89) {
            args.push_back("--");
        } else if (roll < 91) {  // letters the option string does not hold
            args.push_back(pick({"-q", "-z", "-Z", "-?", "-:", "-k", "--help", "-pq"}));
        } else if (roll < 92) {
            args.push_back("-h");
        } else if (!args.empty()) {  // the same argument again
            args.push_back(args[below(args.size())]);
        }
    }
};

uint64_t env_number(const char* name, uint64_t fallback)
{
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    return std::strtoull(text, nullptr, 0);
}

TEST(robustness_fuzz, random_command_lines_end_cleanly_with_well_formed_output)
{
    const uint64_t seed = env_number("ZARNITH_FUZZ_SEED", 0x5eed2a7);
    const size_t runs = static_cast<size_t>(env_number("ZARNITH_FUZZ_RUNS", 300));
    std::printf("fuzz seed %llu, %zu runs (ZARNITH_FUZZ_SEED, ZARNITH_FUZZ_RUNS)\n",
                static_cast<unsigned long long>(seed), runs);

    command_line_maker_t maker(seed);
    std::vector<fuzz_case_t> cases;
    for (size_t k = 0; k < runs; ++k)
        cases.push_back(maker.make());
    std::vector<run_result_t> results(cases.size());

    // Runs without waiting kernels share the machine a few at a time; the others run alone.
    std::vector<size_t> shared, alone;
    for (size_t k = 0; k < cases.size(); ++k)
        (cases[k].alone ? alone : shared).push_back(k);
    std::atomic<size_t> next{0};
    const int parallel = std::clamp(online_cores() / 2, 2, 4);
    std::vector<std::thread> workers;
    for (int t = 0; t < parallel; ++t)
        workers.emplace_back([&] {
            for (size_t at; (at = next.fetch_add(1)) < shared.size();)
                results[shared[at]] = run(cases[shared[at]].args);
        });
    for (std::thread& w : workers)
        w.join();
    for (size_t k : alone)
        results[k] = run(cases[k].args);

    size_t failures = 0, complete = 0, refused = 0, usage = 0;
    for (size_t k = 0; k < cases.size(); ++k) {
        const run_result_t& r = results[k];
        complete += r.status == 0 && !r.out.empty() && r.out != usage_text;
        usage += r.out == usage_text;
        refused += r.status == 255 && r.out.empty();
        const std::string problem = check_fuzz_run(r);
        if (problem.empty())
            continue;
        if (++failures <= 12)
            ADD_FAILURE() << "seed " << seed << ", run " << k << ": " << show(cases[k].args) << "\n"
                          << problem << "\n"
                          << describe(r);
    }
    std::printf("%zu complete runs, %zu usage texts, %zu refused runs, %zu failed checks\n", complete, usage,
                refused, failures);
    EXPECT_EQ(failures, 0u) << "seed " << seed;
    // The generator must reach the measurement itself, not only the refusals.
    EXPECT_GE(complete, runs / 10) << "seed " << seed;
}

// ---------------------------------------------------------------------------------------------
// Faults from outside

bool allowed_here(const std::vector<int>& cores)
{
    cpu_set_t own;
    CPU_ZERO(&own);
    if (sched_getaffinity(0, sizeof(own), &own) != 0)
        return false;
    return std::all_of(cores.begin(), cores.end(), [&](int c) { return CPU_ISSET(c, &own); });
}

struct mask_case_t {
    const char* name;
    std::vector<int> mask;
    int readers, writers;  // placed on cores 0 to readers + writers - 1
};

// The CPU mask a process starts with is no limit on where its threads may pin themselves (only a
// cpuset restricts that): every task still gets exactly its own core, so the run completes with a
// full table, even when all its cores but one lie outside the mask it was started with.
TEST(robustness_faults, a_narrow_starting_cpu_mask_does_not_stop_the_threads_pinning_to_their_cores)
{
    const int n = online_cores();
    const mask_case_t cases[] = {
        {"defaults, mask {0}", {0}, 2, 1},
        {"1 reader 1 writer, mask {last core}", {n - 1}, 1, 1},
        {"every online core, mask {0}", {0}, n / 2, n - n / 2},
    };
    int ran = 0;
    for (const mask_case_t& c : cases) {
        const std::vector<std::string> args = {"-r", std::to_string(c.readers), "-w", std::to_string(c.writers)};
        SCOPED_TRACE(std::string(c.name) + ": " + show(args));
        std::vector<int> used = c.mask;
        for (int core = 0; core < c.readers + c.writers; ++core)
            used.push_back(core);
        if (c.readers + c.writers > n || !allowed_here(used))
            continue;  // more cores than are online, or than this process may use
        ++ran;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int core : c.mask)
            CPU_SET(core, &set);
        run_result_t r = run(args, 20, &set);
        ASSERT_FALSE(r.timed_out) << describe(r);
        ASSERT_EQ(r.signal, 0) << describe(r);
        ASSERT_EQ(r.status, 0) << describe(r);
        std::vector<std::string> lines = split_lines(r.out);
        ASSERT_EQ(lines.size(), static_cast<size_t>(c.readers + c.writers)) << describe(r);
        for (size_t k = 0; k < lines.size(); ++k) {
            result_line_t parsed{};
            ASSERT_TRUE(parse_result_line(lines[k], &parsed)) << lines[k];
            EXPECT_EQ(parsed.core, static_cast<int>(k)) << lines[k];
            EXPECT_EQ(parsed.task, static_cast<int>(k) < c.readers ? "reader" : "writer") << lines[k];
        }
    }
    if (ran == 0)
        GTEST_SKIP() << "needs 3 online cores that this process may use, " << n << " online";
}

// A cpuset of its own for the child, holding only core 0: the restriction that containers and
// batch systems put on a process, which no affinity call can leave. Made and removed per test.
class narrow_cpuset_t {
public:
    narrow_cpuset_t()
    {
        const std::string root = "/sys/fs/cgroup/cpuset";
        dir_ = root + "/zarnith_test_" + std::to_string(getpid());
        if (mkdir(dir_.c_str(), 0755) != 0) {
            dir_.clear();
            return;
        }
        // A cpuset needs memory nodes as well as cores before a task may join it.
        if (!copy(root + "/cpuset.mems", dir_ + "/cpuset.mems") || !write(dir_ + "/cpuset.cpus", "0"))
            remove();
    }
    ~narrow_cpuset_t() { remove(); }
    bool ready() const { return !dir_.empty(); }
    std::string tasks_file() const { return dir_ + "/cgroup.procs"; }

private:
    static bool write(const std::string& path, const std::string& text)
    {
        FILE* f = fopen(path.c_str(), "w");
        if (f == nullptr)
            return false;
        bool ok = fputs(text.c_str(), f) >= 0;
        return fclose(f) == 0 && ok;
    }
    static bool copy(const std::string& from, const std::string& to)
    {
        FILE* f = fopen(from.c_str(), "r");
        if (f == nullptr)
            return false;
        char buf[256] = {};
        bool ok = fgets(buf, sizeof(buf), f) != nullptr;
        fclose(f);
        return ok && write(to, buf);
    }
    void remove()
    {
        if (!dir_.empty())
            rmdir(dir_.c_str());
        dir_.clear();
    }
    std::string dir_;
};

TEST(robustness_faults, a_cpuset_narrower_than_the_online_cores_ends_the_run_at_the_first_pinning_outside_it)
{
    // The default run pins two tasks outside the cpuset (cores 1 and 2); below 3 cores one reader
    // and one writer pin one task outside it (core 1).
    if (online_cores() < 2)
        GTEST_SKIP() << "needs 2 online cores, " << online_cores() << " online";
    std::vector<std::string> args = {"-X", "5"};
    if (online_cores() < 3)
        args.insert(args.end(), {"-r", "1", "-w", "1"});
    narrow_cpuset_t cpuset;
    if (!cpuset.ready())
        GTEST_SKIP() << "cannot make a cpuset under /sys/fs/cgroup/cpuset (needs root and cgroup v1 cpusets)";
    SCOPED_TRACE(show(args));
    run_result_t r = run_zarnith(args, 20, nullptr, child_env(), cpuset.tasks_file());
    ASSERT_FALSE(r.timed_out) << describe(r);
    ASSERT_NE(r.status, 126) << "the child could not join the cpuset";
    EXPECT_EQ(r.signal, 0) << describe(r);
    EXPECT_EQ(r.status, 255) << describe(r);
    EXPECT_EQ(r.out, "") << describe(r);
    std::vector<std::string> err = split_lines(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "set cpu affinity: Invalid argument") << describe(r);
    EXPECT_EQ(std::count(err.begin(), err.end(), "set cpu affinity: Invalid argument"), 1) << describe(r);
}

TEST(robustness_faults, sizes_that_cannot_be_allocated_are_refused_before_the_run)
{
    const std::vector<std::vector<std::string>> cases = {
        {"-m", "-1"},                   // 2^64 - 1: the allocation with its 64 extra bytes overflows
        {"-m", "-4096"},                // 2^64 - 4096: fits 64 bits, beyond the signed range
        {"-m", "9223372036854775808"},  // converts to 2^63 - 1
        {"-m", "-9223372036854775809"}, // converts to -2^63, so 2^63
        {"-m", "4611686018427387904"},  // 2^62: within the signed range, beyond any address space
        {"-m", "9223372036854775807", "-j"},             // 2 slices of 2^63 - 1 overflow 64 bits
        {"-m", "4611686018427387904", "-j", "-r", "4"},  // 4 slices of 2^62 overflow 64 bits
        {"-m", "2305843009213693952", "-j", "-w", "3"},  // 3 slices of 2^61: beyond the signed range
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(show(args));
        run_result_t r = run(args);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0) << describe(r);
        EXPECT_EQ(r.status, 255) << describe(r);
        EXPECT_EQ(r.out, "");
        // Refused before the echo: one line, a program-level failure.
        std::vector<std::string> err_lines = split_lines(r.err);
        ASSERT_EQ(err_lines.size(), 1u) << describe(r);
        EXPECT_EQ(err_lines[0].rfind("error: -1: ", 0), 0u) << describe(r);
    }
}

// ---------------------------------------------------------------------------------------------
// Fatal paths from the command line

enum class echo_t { absent, present, either };

struct fatal_case_t {
    const char* name;
    std::vector<std::string> args;
    int min_cores;
    bool usage;             // standard output holds the usage text (option errors), else nothing
    echo_t echo;
    const char* diagnostic; // text in getopt's own line before the message, or nullptr
    std::string message;    // the one line after the echo
    bool exact;             // the whole line, else its start (the text is this program's choice)
};

std::vector<fatal_case_t> fatal_cases()
{
    const int n = online_cores();
    const std::string cores = std::to_string(n), below = std::to_string(n - 1);
    const char* unknown = "error: -1: unknown argument";
    const char* refused = "error: -1: ";
    return {
        {"unknown letter", {"-q"}, 1, true, echo_t::absent, "invalid option", unknown, true},
        {"unknown letter after valid options", {"-r", "1", "-m", "64", "-k"}, 1, true, echo_t::absent,
         "invalid option", unknown, true},
        {"value missing at the end", {"-m", "64", "-X"}, 1, true, echo_t::absent, "requires an argument", unknown,
         true},
        {"more threads than cores", {"-r", cores, "-w", "1"}, 1, false, echo_t::absent, nullptr,
         "error: -1: requested amount of threads exceeds amount of cores", true},
        {"gap too wide", {"-r", "1", "-w", "1", "-g", below}, 2, false, echo_t::absent, nullptr,
         "error: -1: requested gap between readers and writers not possible", true},
        {"no threads at all: barrier of 0", {"-r", "0", "-w", "0"}, 1, false, echo_t::present, nullptr,
         "pthread_barrier_init: Invalid argument", true},
        {"pinning beyond the cores", {"-r", "1", "-w", "1", "-s", below}, 2, false, echo_t::present, nullptr,
         "set cpu affinity: Invalid argument", true},
        {"pinning to a negative core", {"-r", "1", "-w", "0", "-s", "-1"}, 1, false, echo_t::present, nullptr,
         "set cpu affinity: Invalid argument", true},
        {"two exclusive access flags", {"-a", "-c"}, 1, false, echo_t::absent, nullptr,
         "error: -1: only one out of -a, -c, -e, -f or -x allowed!", true},
        {"cross access with dependent write", {"-d", "-x"}, 1, false, echo_t::absent, nullptr,
         "error: -1: combination of cross_access (-x) and dependent_write (-d) not supported.", true},
        {"aligned access alone", {"-l"}, 1, false, echo_t::absent, nullptr,
         "error: -1: combination of -l with -a and -c possible only!", true},
        {"conditional cas with one writer", {"-f"}, 1, false, echo_t::absent, nullptr,
         "error: -1: conditional cas requires even amount of writers", true},
        {"cas condition named with 3 writers", {"-W", "writer_cas_condition", "-w", "3"}, 1, false, echo_t::absent,
         nullptr, "error: -1: cas condition requires even amount of writers", true},
        {"negative readers", {"-r", "-1"}, 1, false, echo_t::either, nullptr, refused, false},
        {"negative writers", {"-w", "-2", "-r", "1"}, 1, false, echo_t::either, nullptr, refused, false},
        {"readers 2^31 wrap to negative", {"-r", "2147483648"}, 1, false, echo_t::either, nullptr, refused, false},
        {"hook name nop", {"-b", "nop"}, 1, false, echo_t::either, nullptr, refused, false},
        {"hook name in capitals", {"-b", "Lock"}, 1, false, echo_t::either, nullptr, refused, false},
        {"writer on the reader's core", {"-r", "1", "-w", "1", "-g", "-1"}, 1, false, echo_t::either, nullptr,
         refused, false},
        // Cores 0 and 2; on 2 cores the second would be core 0 again, refused as a duplicate.
        {"parity writers all on even cores", {"-f", "-r", "0", "-w", "2", "-t"}, 3, false, echo_t::either, nullptr,
         refused, false},
        {"parity writers, two of each parity, several sweeps over several lines",
         {"-f", "-r", "0", "-w", "4", "-m", "128", "-X", "2"}, 4, false, echo_t::either, nullptr, refused, false},
        {"parity writers under the spin hook", {"-e", "-r", "0", "-w", "2", "-b", "spin"}, 2, false, echo_t::either,
         nullptr, refused, false},
    };
}

TEST(robustness_fatal, every_fatal_path_ends_with_status_255_and_one_message)
{
    for (const fatal_case_t& c : fatal_cases()) {
        SCOPED_TRACE(std::string(c.name) + ": " + show(c.args));
        if (online_cores() < c.min_cores)
            continue;  // the row needs more cores than are online
        run_result_t r = run(c.args);
        EXPECT_FALSE(r.timed_out) << describe(r);
        EXPECT_EQ(r.signal, 0) << describe(r);
        EXPECT_EQ(r.status, 255) << describe(r);
        EXPECT_EQ(r.out, c.usage ? usage_text : "");

        std::vector<std::string> err_lines = split_lines(r.err);
        bool had_echo = false;
        std::vector<std::string> tail = after_echo(err_lines, &had_echo);
        if (c.echo != echo_t::either) {
            EXPECT_EQ(had_echo, c.echo == echo_t::present) << describe(r);
        }
        if (c.diagnostic != nullptr && !tail.empty()) {
            EXPECT_NE(tail.front().find(c.diagnostic), std::string::npos) << "getopt's diagnostic\n" << describe(r);
            tail.erase(tail.begin());
        }
        ASSERT_EQ(tail.size(), 1u) << "exactly one message line\n" << describe(r);
        if (c.exact) {
            EXPECT_EQ(tail[0], c.message);
        } else {
            EXPECT_EQ(tail[0].rfind(c.message, 0), 0u) << tail[0];
        }
    }
}

// When several threads fail to pin at about the same time, each of them reaches the error report;
// the process must still end with a single message.
TEST(robustness_fatal, several_failing_threads_still_give_one_message)
{
    const int n = online_cores();
    // All cores negative: every worker and the main thread fail to pin, each as soon as it starts.
    const std::vector<std::string> args = {"-r", "1", "-w", std::to_string(n - 1), "-s", "-100", "-m", "64", "-X", "1"};
    const int attempts = 150;
    int duplicated = 0;
    std::string example;
    for (int k = 0; k < attempts; ++k) {
        run_result_t r = run(args);
        ASSERT_FALSE(r.timed_out) << describe(r);
        ASSERT_EQ(r.signal, 0) << describe(r);
        ASSERT_EQ(r.status, 255) << describe(r);
        ASSERT_EQ(r.out, "");
        std::vector<std::string> tail = after_echo(split_lines(r.err));
        ASSERT_FALSE(tail.empty()) << describe(r);
        for (const std::string& line : tail)
            ASSERT_EQ(line, "set cpu affinity: Invalid argument") << describe(r);
        if (tail.size() > 1 && duplicated++ == 0)
            example = r.err;
    }
    EXPECT_EQ(duplicated, 0) << show(args) << ": " << duplicated << " of " << attempts
                             << " runs wrote the message more than once, e.g.\n"
                             << example;
}

// ---------------------------------------------------------------------------------------------
// Every core loaded

struct family_t {
    const char* name;
    std::vector<std::string> flags;
    bool parity;  // writers take turns by core parity
};

const family_t families[] = {
    {"plain", {}, false},
    {"cross_access", {"-x"}, false},
    {"dependent_write", {"-d"}, false},
    {"atomic_increment", {"-a"}, false},
    {"atomic_increment_aligned", {"-a", "-l"}, false},
    {"cas_increment", {"-c"}, false},
    {"cas_increment_aligned", {"-c", "-l"}, false},
    {"global_data", {"-W", "writer_global_data"}, false},
    {"conditional_cas", {"-f"}, true},
    {"cas_condition", {"-e"}, true},
};
const char* const hooks[] = {"nop", "lock", "spin", "counter", "barrier"};

struct load_case_t {
    const family_t* family;
    const char* hook;
};

std::vector<load_case_t> load_cases()
{
    std::vector<load_case_t> cases;
    for (const family_t& f : families)
        for (const char* h : hooks)
            // Parity turns cannot finish while a lock hook holds whole sweeps; those runs are refused
            // (see the fatal paths), so they are no load case.
            if (!(f.parity && (std::string(h) == "lock" || std::string(h) == "spin")))
                cases.push_back({&f, h});
    return cases;
}

class robustness_load : public ::testing::TestWithParam<load_case_t> {};

TEST_P(robustness_load, one_thread_on_every_online_core_completes_with_a_full_table)
{
    const load_case_t& c = GetParam();
    // Every online core where this process may use them all; in a cpuset, the longest run of
    // consecutive cores it may use.
    const core_run_t cores = largest_allowed_run();
    const int n = cores.count;
    // Readers on the low cores, writers on the consecutive cores behind them. Parity turns finish
    // over several sweeps only with one writer of each parity on a line: two writers on the last
    // two cores, the rest readers.
    const int readers = c.family->parity ? n - 2 : n / 2;
    const int writers = n - readers;
    if (n < 2)
        GTEST_SKIP() << "needs at least 2 consecutive cores it may run on, it may run on " << allowed_list();

    std::vector<std::string> args = {"-m", "4096", "-X", "20", "-s", std::to_string(cores.first), "-r",
                                     std::to_string(readers), "-w", std::to_string(writers)};
    args.insert(args.end(), c.family->flags.begin(), c.family->flags.end());
    if (std::string(c.hook) != "nop") {
        args.push_back("-b");
        args.push_back(c.hook);
    }
    SCOPED_TRACE(show(args));
    run_result_t r = run(args, 20);
    ASSERT_FALSE(r.timed_out) << describe(r);
    ASSERT_EQ(r.signal, 0) << describe(r);
    ASSERT_EQ(r.status, 0) << describe(r);

    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(n)) << describe(r);
    for (int k = 0; k < n; ++k) {
        result_line_t parsed{};
        ASSERT_TRUE(parse_result_line(lines[static_cast<size_t>(k)], &parsed)) << lines[static_cast<size_t>(k)];
        EXPECT_EQ(parsed.core, cores.first + k);
        EXPECT_EQ(parsed.task, k < readers ? "reader" : "writer") << lines[static_cast<size_t>(k)];
    }
}

INSTANTIATE_TEST_SUITE_P(families_and_hooks, robustness_load, ::testing::ValuesIn(load_cases()),
                         [](const ::testing::TestParamInfo<load_case_t>& info) {
                             return std::string(info.param.family->name) + "_" + info.param.hook;
                         });

}  // namespace
