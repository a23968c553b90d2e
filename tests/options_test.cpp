// Option combinations as the program sees them from the outside: which ones it refuses and with
// what message, which kernels the accepted ones run, and that a run whose parity turns could never
// finish is refused at once while a balanced one completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

// Small runs: a few cache lines, a few sweeps.
const std::vector<std::string> small = {"-m", "256", "-X", "5"};

// The small sizes come first, so that a row may still set its own.
std::vector<std::string> with_small(const std::vector<std::string>& args)
{
    std::vector<std::string> all = small;
    all.insert(all.end(), args.begin(), args.end());
    return all;
}


struct table_t {
    std::set<int> cores;
    int readers = 0;
    int writers = 0;
    int lines = 0;
};

// Reads the result lines on standard output; every line must have the result format.
table_t read_table(const std::string& out)
{
    static const std::regex line_format(R"(^(\d{2,}) {10}(reader|writer|unknown)  \d+\.\d{3} +\d+ +\d+$)");
    table_t t;
    for (const std::string& line : split_lines(out)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, line_format)) << "not a result line: \"" << line << "\"";
        if (m.empty())
            continue;
        ++t.lines;
        t.cores.insert(std::stoi(m[1]));
        t.readers += m[2] == "reader";
        t.writers += m[2] == "writer";
    }
    return t;
}

// The kernel name that the settings echo shows on the line starting with `label`.
std::string echoed(const std::string& err, const std::string& label)
{
    for (const std::string& line : split_lines(err))
        if (line.rfind(label, 0) == 0)
            return line.substr(label.size());
    return "<no \"" + label + "\" line>";
}

// A run that completed: status 0 and one well-formed line for each of `threads` tasks.
void expect_complete(const run_result_t& r, int threads)
{
    EXPECT_FALSE(r.timed_out) << "the run did not finish";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    table_t t = read_table(r.out);
    EXPECT_EQ(t.lines, threads) << r.out;
    EXPECT_EQ(static_cast<int>(t.cores.size()), threads) << "one line per core expected:\n" << r.out;
}

// ---------------------------------------------------------------------------------------------
// Combinations no kernel implements: refused before anything is set up or echoed.

struct refused_t {
    std::vector<std::string> args;
    const char* message;
};

const char* const only_one = "only one out of -a, -c, -e, -f or -x allowed!";
const char* const cas_condition_odd = "cas condition requires even amount of writers";
const char* const conditional_cas_odd = "conditional cas requires even amount of writers";
const char* const aligned_only_with = "combination of -l with -a and -c possible only!";

std::vector<refused_t> refused_combinations()
{
    std::vector<refused_t> rows;
    const std::vector<std::string> one_of = {"-a", "-c", "-e", "-f", "-x"};
    for (size_t i = 0; i < one_of.size(); ++i)
        for (size_t j = i + 1; j < one_of.size(); ++j)
            rows.push_back({{one_of[i], one_of[j]}, only_one});
    rows.push_back({{"-e", "-f", "-w", "2"}, only_one});  // an even writer count does not help
    rows.push_back({{"-d", "-x"}, "combination of cross_access (-x) and dependent_write (-d) not supported."});
    rows.push_back({{"-l"}, aligned_only_with});
    rows.push_back({{"-l", "-e"}, aligned_only_with});
    rows.push_back({{"-l", "-f", "-w", "2"}, aligned_only_with});
    rows.push_back({{"-f"}, conditional_cas_odd});
    rows.push_back({{"-e"}, cas_condition_odd});
    rows.push_back({{"-f", "-w", "3"}, conditional_cas_odd});
    rows.push_back({{"-W", "writer_cas_condition", "-w", "3"}, cas_condition_odd});
    rows.push_back({{"-W", "writer_conditional_cas", "-w", "3"}, conditional_cas_odd});
    // A kernel named with -W stays in force whatever the flags choose.
    rows.push_back({{"-W", "writer_conditional_cas", "-e", "-w", "1"}, conditional_cas_odd});
    return rows;
}

TEST(options_refused, every_combination_gets_its_message_and_nothing_else)
{
    for (const refused_t& row : refused_combinations()) {
        std::vector<std::string> args = with_small(row.args);
        SCOPED_TRACE(joined(args));
        run_result_t r = run_zarnith(args, 10);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, std::string("error: -1: ") + row.message + "\n");
        EXPECT_EQ(r.out, "");
    }
}

// ---------------------------------------------------------------------------------------------
// Accepted combinations and the kernels they run.

// One reader and one writer, where a row sets no counts of its own: the rows are about the
// kernels the options choose, which do not depend on the counts.
const std::vector<std::string> one_each = {"-r", "1", "-w", "1"};

struct accepted_t {
    std::vector<std::string> args;  // after "-r 1 -w 1"
    int readers, writers;           // on consecutive allowed cores
    const char* reader;
    const char* writer;
};

const std::vector<accepted_t> accepted_combinations = {
    {{}, 1, 1, "reader", "writer"},
    {{"-d", "-a"}, 1, 1, "reader_dependent_write", "writer_atomic_increment"},
    {{"-l", "-a"}, 1, 1, "reader", "writer_atomic_increment_aligned"},
    {{"-l", "-c"}, 1, 1, "reader", "writer_cas_increment_aligned"},
    {{"-x", "-R", "reader"}, 1, 1, "reader", "writer_cross_access"},
    // The parity kernels need an even writer count: one writer of each parity on two neighbours.
    {{"-f", "-r", "0", "-w", "2"}, 0, 2, "reader", "writer_conditional_cas"},
    {{"-e", "-r", "0", "-w", "2"}, 0, 2, "reader", "writer_cas_condition"},
    {{"-R", "nosuch"}, 1, 1, "reader", "writer"},
    {{"-x", "-R", "nosuch"}, 1, 1, "reader_cross_access", "writer_cross_access"},
    {{"-R", "reader_cross_access", "-R", "nosuch"}, 1, 1, "reader", "writer"},
    {{"-W", "nosuch", "-c"}, 1, 1, "reader", "writer_cas_increment"},
    {{"-c"}, 1, 1, "reader", "writer_cas_increment"},
    {{"-a"}, 1, 1, "reader", "writer_atomic_increment"},
    {{"-x"}, 1, 1, "reader_cross_access", "writer_cross_access"},
    {{"-d"}, 1, 1, "reader_dependent_write", "writer"},
    {{"-d", "-c", "-l"}, 1, 1, "reader_dependent_write", "writer_cas_increment_aligned"},
};

TEST(options_accepted, combinations_run_the_kernels_they_choose)
{
    NEED_CORES(2);
    for (const accepted_t& row : accepted_combinations) {
        std::vector<std::string> args = one_each;
        args.insert(args.end(), row.args.begin(), row.args.end());
        args = on_allowed_cores(2, with_small(args));
        SCOPED_TRACE(joined(args));
        run_result_t r = run_zarnith(args, 60);
        expect_complete(r, row.readers + row.writers);
        EXPECT_EQ(echoed(r.err, "reader function: "), row.reader);
        EXPECT_EQ(echoed(r.err, "writer function: "), row.writer);
        table_t t = read_table(r.out);
        EXPECT_EQ(t.readers, row.readers) << r.out;
        EXPECT_EQ(t.writers, row.writers) << r.out;
    }
}

// ---------------------------------------------------------------------------------------------
// Every kernel of the function map, named for the writers and (the reading ones) for the
// readers, runs to a complete table. Up to two readers, as many as the allowed cores leave room
// for beside the writers, on the first of them; the writers on the cores behind them.

int readers_beside(int writers)
{
    return std::clamp(largest_allowed_run().count - writers, 0, 2);
}

class every_kernel : public ::testing::TestWithParam<std::string> {};

// Two writers, one of each parity, as the parity kernels need.
TEST_P(every_kernel, named_with_W_runs_to_a_complete_table)
{
    NEED_CORES(2);
    const int readers = readers_beside(2);
    run_result_t r = run_zarnith(
        on_allowed_cores(readers + 2, with_small({"-r", std::to_string(readers), "-w", "2", "-W", GetParam()})), 60);
    expect_complete(r, readers + 2);
    EXPECT_EQ(echoed(r.err, "writer function: "), GetParam());
    table_t t = read_table(r.out);
    std::set<int> cores;
    for (int core = 0; core < readers + 2; ++core)
        cores.insert(allowed_shift(readers + 2) + core);
    EXPECT_EQ(t.cores, cores) << r.out;
    // A reader kernel named for the writers is the reader kernel: every line says "reader".
    EXPECT_EQ(t.readers, GetParam() == "reader" ? readers + 2 : readers) << r.out;
}

INSTANTIATE_TEST_SUITE_P(function_map, every_kernel,
                         ::testing::Values("reader", "reader_dependent_write", "reader_cross_access", "writer",
                                           "writer_atomic_increment", "writer_atomic_increment_aligned",
                                           "writer_cas_increment", "writer_cas_increment_aligned",
                                           "writer_conditional_cas", "writer_cas_condition",
                                           "writer_cross_access", "writer_global_data"));

class every_reading_kernel : public ::testing::TestWithParam<std::string> {};

TEST_P(every_reading_kernel, named_with_R_runs_to_a_complete_table)
{
    NEED_CORES(2);
    const int readers = readers_beside(1);
    run_result_t r = run_zarnith(
        on_allowed_cores(readers + 1, with_small({"-r", std::to_string(readers), "-w", "1", "-R", GetParam()})), 60);
    expect_complete(r, readers + 1);
    EXPECT_EQ(echoed(r.err, "reader function: "), GetParam());
    table_t t = read_table(r.out);
    EXPECT_EQ(t.readers, readers) << r.out;
    EXPECT_EQ(t.writers, 1) << r.out;
}

INSTANTIATE_TEST_SUITE_P(function_map, every_reading_kernel,
                         ::testing::Values("reader", "reader_cross_access", "reader_dependent_write"));

// ---------------------------------------------------------------------------------------------
// Parity turns. Placements are worked out from the core manager's rules (s shift, r readers,
// w writers): without pairs readers sit on s, s+1, ... and writers follow them; with pairs they
// alternate R W R W. The parity of a core decides which turns its parity kernel takes.

// "{last}" in the arguments stands for the highest online core, "{last-1}" for the one below it.
struct parity_run_t {
    const char* name;
    std::vector<std::string> args;
    int cores_needed;     // highest core used + 1
    bool odd_cores_only;  // the placement wraps, which shifts the parity only at an odd core count
};

std::vector<std::string> resolved(std::vector<std::string> args)
{
    for (std::string& a : args) {
        if (a == "{last}")
            a = std::to_string(online_cores() - 1);
        else if (a == "{last-1}")
            a = std::to_string(online_cores() - 2);
    }
    return args;
}

// Shows a row by its arguments in test listings.
void PrintTo(const parity_run_t& run, std::ostream* os)
{
    *os << joined(run.args);
}

std::string name_of(const ::testing::TestParamInfo<parity_run_t>& info)
{
    return info.param.name;
}

// Runs that would, or could, wait for a turn that never comes: some line gets more updates from
// cores of one parity than of the other, something else writes the line bytes, a lock hook holds a
// sweep, or two cores of one parity share lines over several sweeps, so that one can run a sweep
// ahead and use up turns the other needs (all of these with 256 bytes, 5 sweeps).
const std::vector<parity_run_t> never_finishing = {
    // W0 W2 even, W1 W3 odd; and R0 R1 W2 W3 all taking turns.
    {"four_writers_several_sweeps", {"-r", "0", "-w", "4", "-f"}, 4, false},
    {"four_writers_several_sweeps_cas", {"-r", "0", "-w", "4", "-e"}, 4, false},
    {"parity_readers_several_sweeps", {"-r", "2", "-w", "2", "-R", "writer_cas_condition", "-e"}, 4, false},
    // -t: R0 R2 W4 W6, and W0 W2 without readers: all even.
    {"every_second_core", {"-t", "-f", "-w", "2"}, 7, false},
    {"every_second_core_writers_only", {"-t", "-e", "-r", "0", "-w", "2"}, 3, false},
    // -p with readers left to pair: R0 W1 R2 W3, both writers odd.
    {"pairs", {"-p", "-r", "2", "-w", "2", "-f"}, 4, false},
    {"pairs_and_a_lone_reader", {"-p", "-r", "3", "-w", "2", "-e"}, 5, false},
    // Writers from the last core on wrap to core 0: W(n-1) W0, both even when n is odd.
    {"wrap_at_odd_core_count", {"-r", "0", "-w", "2", "-s", "{last}", "-f"}, 2, true},
    {"wrap_at_odd_core_count_cas", {"-r", "0", "-w", "2", "-s", "{last}", "-e"}, 2, true},
    // -j: every writer alone on a block of its own.
    {"disjunct_data", {"-j", "-r", "2", "-w", "2", "-f"}, 4, false},
    {"disjunct_data_writers_only", {"-j", "-r", "0", "-w", "2", "-e"}, 2, false},
    // Readers that write the area.
    {"dependent_write", {"-d", "-f", "-w", "2"}, 4, false},
    {"writer_as_reader", {"-R", "writer", "-f", "-w", "2"}, 4, false},
    {"aligned_increment_as_reader", {"-R", "writer_atomic_increment_aligned", "-e", "-w", "2"}, 4, false},
    {"cross_writer_as_reader", {"-R", "writer_cross_access", "-e", "-w", "2"}, 4, false},
    // Readers running a parity kernel out of balance: R0 alone; R0 W2 even against W1 odd.
    {"parity_reader_alone", {"-R", "writer_cas_condition", "-r", "1", "-w", "0"}, 1, false},
    {"parity_reader_and_writers", {"-R", "writer_conditional_cas", "-r", "1", "-w", "2", "-f"}, 3, false},
    // A lock hook holds a whole sweep.
    {"lock_hook", {"-b", "lock", "-f", "-w", "2"}, 4, false},
    {"spin_hook", {"-b", "spin", "-e", "-w", "2"}, 4, false},
    {"spin_hook_writers_only", {"-b", "spin", "-f", "-r", "0", "-w", "2"}, 2, false},
};

// Runs in which both parities take equally many turns on every line and nothing else writes.
const std::vector<parity_run_t> balanced = {
    // Two cores of each parity can share lines in a single sweep, or over many sweeps of one line.
    {"four_writers_one_sweep", {"-r", "0", "-w", "4", "-f", "-X", "1"}, 4, false},
    {"four_writers_one_line", {"-r", "0", "-w", "4", "-e", "-m", "64"}, 4, false},
    {"no_hook", {"-f", "-w", "2"}, 4, false},
    {"counter_hook", {"-b", "counter", "-f", "-w", "2"}, 4, false},
    {"barrier_hook", {"-b", "barrier", "-e", "-w", "2"}, 4, false},
    {"cross_access_readers", {"-R", "reader_cross_access", "-f", "-w", "2"}, 4, false},
    {"global_data_readers", {"-R", "writer_global_data", "-e", "-w", "2"}, 4, false},
    // R0 R1 W2 W3, all four taking turns: 0 and 2 even, 1 and 3 odd.
    {"parity_readers_one_sweep", {"-r", "2", "-w", "2", "-R", "writer_cas_condition", "-e", "-X", "1"}, 4, false},
    // Pairs with no reader left: R0 W1, then the lone writer on 2.
    {"pair_and_lone_writer", {"-p", "-r", "1", "-w", "2", "-f"}, 3, false},
    // Pairs on disjunct blocks, readers taking turns with their partners: R0 W1 on one, R2 W3 on
    // the other.
    {"disjunct_pairs", {"-p", "-j", "-r", "2", "-w", "2", "-R", "writer_conditional_cas", "-f"}, 4, false},
    // Disjunct 32-byte blocks of W1 (bytes 0 to 31) and W0 (32 to 63) share one line: balanced.
    {"disjunct_blocks_one_line", {"-j", "-r", "0", "-w", "2", "-m", "32", "-f"}, 2, false},
    // Every second core from the second-last one wraps to 0 at an odd core count: odd, even.
    {"every_second_core_wrapped", {"-t", "-r", "0", "-w", "2", "-s", "{last-1}", "-f"}, 2, true},
};

int threads_of(const std::vector<std::string>& args)
{
    int r = 2, w = 1;
    for (size_t k = 0; k + 1 < args.size(); ++k) {
        if (args[k] == "-r")
            r = std::stoi(args[k + 1]);
        if (args[k] == "-w")
            w = std::stoi(args[k + 1]);
    }
    return r + w;
}

#define SKIP_UNLESS_HOST_FITS(run)                                                                      \
    do {                                                                                                \
        if ((run).cores_needed > online_cores())                                                        \
            GTEST_SKIP() << "needs " << (run).cores_needed << " online cores, this machine has "       \
                         << online_cores();                                                             \
        if ((run).odd_cores_only && online_cores() % 2 == 0)                                            \
            GTEST_SKIP() << "the core numbers change parity where they wrap only at an odd core count, " \
                         << "this machine has " << online_cores();                                      \
    } while (0)

class never_finishing_run : public ::testing::TestWithParam<parity_run_t> {};

TEST_P(never_finishing_run, is_refused_before_it_starts)
{
    SKIP_UNLESS_HOST_FITS(GetParam());
    std::vector<std::string> args = with_small(resolved(GetParam().args));
    SCOPED_TRACE(joined(args));
    run_result_t r = run_zarnith(args, 3);
    ASSERT_FALSE(r.timed_out) << "the run was not refused; it still waited after 3 s";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.err.rfind("error: -1: ", 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), std::string("error: -1: \n").size()) << "no message";
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(parity, never_finishing_run, ::testing::ValuesIn(never_finishing), name_of);

class balanced_run : public ::testing::TestWithParam<parity_run_t> {};

// Enough lines and sweeps that threads of one parity can drift a sweep apart, and several runs,
// each scheduled differently: a balanced run has to finish whatever the threads' order. A run
// takes well under a second here; the timeout only tells a wait without end from a slow run.
TEST_P(balanced_run, completes_however_scheduled)
{
    const parity_run_t& run = GetParam();
    SKIP_UNLESS_HOST_FITS(run);
    std::vector<std::string> args = resolved(run.args);
    // A row that wraps names the last cores itself; the others move onto allowed cores.
    if (run.odd_cores_only) {
        const int n = online_cores();
        if (allowed_shift(std::vector<int>{0, n - 2, n - 1}) != 0)
            GTEST_SKIP() << "wraps from the last online cores to core 0, it may run on " << allowed_list();
    } else {
        NEED_CORES(run.cores_needed);
        args = on_allowed_cores(run.cores_needed, args);
    }
    args.insert(args.begin(), {"-m", "1024", "-X", "20"});  // a row may still set its own
    SCOPED_TRACE(joined(args));
    for (int attempt = 1; attempt <= 10 && !HasFailure(); ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        expect_complete(run_zarnith(args, 15), threads_of(GetParam().args));
    }
}

INSTANTIATE_TEST_SUITE_P(parity, balanced_run, ::testing::ValuesIn(balanced), name_of);

}  // namespace
