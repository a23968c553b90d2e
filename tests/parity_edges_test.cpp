// The parity turns at their edges.
//
// Which turn a parity kernel takes: the low bit of its task's core, and nothing else that could
// stand in for it (the thread id, the block's place in the area, the sweep). Each kernel runs
// alone in a child process whose thread id has the other parity than the core where that
// matters, on a line of the other parity, and either finds its turn at once or must wait until
// the byte moves on.
//
// Which runs the pre-run check lets through: counts that balance or are one off in either
// direction, one sweep against two, a block within one line against one byte more, blocks that
// split lines between them, and runs with no byte or no sweep at all.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "run_program.h"
#include "zarnith_api.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The kernels' own turn

struct turn_case_t {
    const char* name;
    int32_t core;
    int tid_parity;  // of the thread that runs the kernel
    size_t line;     // of the block in the area: its address parity
    data_t start;    // the line byte before the sweep
    bool waits;      // start has the other parity than the core
};

const turn_case_t turn_cases[] = {
    {"odd core, even thread id, even line, byte 255", 1, 0, 0, 255, false},
    {"even core, odd thread id, odd line, byte 0", 2, 1, 1, 0, false},
    {"core 7, even thread id, even line, byte 3", 7, 0, 0, 3, false},
    {"core 4, odd thread id, odd line, byte 254", 4, 1, 1, 254, false},
    {"odd core, even thread id, even line, byte 0: waits", 1, 0, 0, 0, true},
    {"even core, odd thread id, odd line, byte 5: waits", 6, 1, 1, 5, true},
};

double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// True if the child ended within `seconds` (then it is reaped).
bool ended_within(pid_t pid, double seconds)
{
    const double until = now_seconds() + seconds;
    do {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return true;
        usleep(1000);
    } while (now_seconds() < until);
    return false;
}

// Starts a child process whose main thread, with a kernel thread id of the case's parity, runs
// one sweep of `kernel` over one byte: the first byte of the case's line in `area`.
pid_t start_turn(function_t kernel, const turn_case_t& c, data_t* area)
{
    for (;;) {
        const pid_t pid = fork();
        if (pid < 0)
            abort();
        if (pid == 0) {
            // The main thread's kernel thread id is the process id.
            if ((getpid() & 1) != c.tid_parity)
                _exit(0);
            pthread_barrier_t barrier;
            pthread_barrier_init(&barrier, nullptr, 1);
            task_t task{kernel, create_writer_params(area + 64 * c.line, &barrier, 1, 1), c.core};
            kernel(&task);
            _exit(0);
        }
        if ((pid & 1) == c.tid_parity)
            return pid;
        waitpid(pid, nullptr, 0);
    }
}

class parity_source : public testing::TestWithParam<const char*> {
protected:
    function_t kernel() const { return get_function(GetParam()); }
};

TEST_P(parity_source, the_turn_is_the_low_bit_of_the_task_core)
{
    ASSERT_NE(kernel(), nullptr);
    for (const turn_case_t& c : turn_cases) {
        SCOPED_TRACE(c.name);
        void* shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        data_t* area = static_cast<data_t*>(shared);
        std::atomic_ref<data_t> byte(area[64 * c.line]);
        byte.store(c.start);
        const pid_t pid = start_turn(kernel(), c, area);
        data_t want = static_cast<data_t>(c.start + 1);
        if (c.waits) {
            EXPECT_FALSE(ended_within(pid, 0.3)) << "took a turn of the other parity";
            EXPECT_EQ(byte.load(), c.start) << "updated the line out of turn";
            byte.store(static_cast<data_t>(c.start + 1));  // the other parity's turn, taken
            want = static_cast<data_t>(c.start + 2);
        }
        if (!ended_within(pid, 10)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            ADD_FAILURE() << "still waiting after 10 s for a turn that was due";
        }
        EXPECT_EQ(byte.load(), want);
        for (size_t k = 0; k < 4096; ++k) {
            if (k != 64 * c.line) {
                ASSERT_EQ(area[k], 0) << "byte " << k << " changed";
            }
        }
        munmap(shared, 4096);
    }
}

INSTANTIATE_TEST_SUITE_P(kernels, parity_source, testing::Values("writer_conditional_cas", "writer_cas_condition"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---------------------------------------------------------------------------------------------
// The pre-run check at its edges


std::string unbalanced(int byte, int even, int odd)
{
    return "the cache line at byte " + std::to_string(byte) + " would get " + std::to_string(even) +
           " updates per sweep from cores of even number and " + std::to_string(odd) +
           " from cores of odd number: the parity turns would never finish";
}

std::string one_parity_shares(int a, int b, const char* parity, int byte)
{
    return "cores " + std::to_string(a) + " and " + std::to_string(b) + ", both of " + parity +
           " number, would take turns on the cache line at byte " + std::to_string(byte) +
           ": over several sweeps one can fall behind the other and the turns can deadlock (one core of each "
           "parity per line, -X 1, or a block within one line can finish)";
}

const std::string under_lock =
    "the parity kernels wait for each other inside a sweep, which the lock and spin hooks hold for one thread "
    "at a time: the run would never finish";

struct edge_case_t {
    const char* name;
    std::vector<std::string> args;
    std::string refusal;  // empty: the run completes
    int threads;
    int cores;  // highest core used + 1
};

std::ostream& operator<<(std::ostream& os, const edge_case_t& c)
{
    return os << c.name;
}

// "-R writer_conditional_cas -r 1 -w 2 -f" places R0 W1 W2: two parity tasks on even cores, one
// on an odd core; with one byte each that is one update more from the even side.
const std::vector<std::string> two_even_one_odd = {"-R", "writer_conditional_cas", "-r", "1", "-w", "2", "-f"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const std::vector<edge_case_t> edge_cases = {
    // Even cores one update ahead: the first turn is theirs, so a single sweep ends; a second would not.
    {"even_one_ahead_one_sweep", with(two_even_one_odd, {"-m", "1", "-X", "1"}), "", 3, 3},
    {"even_one_ahead_one_sweep_cas", {"-R", "writer_cas_condition", "-r", "1", "-w", "2", "-e", "-m", "1", "-X", "1"},
     "", 3, 3},
    {"even_one_ahead_two_sweeps", with(two_even_one_odd, {"-m", "1", "-X", "2"}), unbalanced(0, 2, 1), 3, 3},
    // R1 W2 W3: the odd side ahead never ends, not even in one sweep.
    {"odd_one_ahead_one_sweep", with(two_even_one_odd, {"-s", "1", "-m", "1", "-X", "1"}), unbalanced(0, 1, 2), 3,
     4},
    {"even_two_ahead_one_sweep", with(two_even_one_odd, {"-m", "2", "-X", "1"}), unbalanced(0, 4, 2), 3, 3},
    // W0 W2, both even: refused from one byte on; with no byte or no sweep no turn is ever taken.
    {"one_parity_one_byte", {"-r", "0", "-w", "2", "-t", "-f", "-m", "1", "-X", "1"}, unbalanced(0, 2, 0), 2, 3},
    {"one_parity_no_byte", {"-r", "0", "-w", "2", "-t", "-f", "-m", "0", "-X", "5"}, "", 2, 3},
    {"one_parity_no_sweep", {"-r", "0", "-w", "2", "-t", "-e", "-m", "256", "-X", "0"}, "", 2, 3},
    // The lock hook holds a sweep from one sweep on; without a sweep it holds nothing.
    {"lock_hook_one_sweep", {"-r", "0", "-w", "2", "-f", "-b", "lock", "-m", "1", "-X", "1"}, under_lock, 2, 2},
    {"lock_hook_no_sweep", {"-r", "0", "-w", "2", "-f", "-b", "lock", "-m", "256", "-X", "0"}, "", 2, 2},
    // Four writers, two of each parity: one line may be shared over many sweeps, one byte more may not.
    {"four_writers_one_byte_beyond_a_line", {"-r", "0", "-w", "4", "-f", "-m", "65", "-X", "5"},
     one_parity_shares(0, 2, "even", 0), 4, 4},
    {"four_writers_one_byte_beyond_a_line_one_sweep", {"-r", "0", "-w", "4", "-e", "-m", "65", "-X", "1"}, "", 4, 4},
    // Disjunct blocks: W0 on bytes 48 to 95, W1 on 0 to 47 split line 0 by 16 and 48.
    {"disjunct_blocks_split_a_line_unevenly", {"-j", "-r", "0", "-w", "2", "-f", "-m", "48", "-X", "5"},
     unbalanced(0, 16, 48), 2, 2},
    // W0 on bytes 96 to 191, W1 on 0 to 95: line 64 balances (32 and 32), line 128 is W0's alone.
    {"disjunct_blocks_last_line_alone", {"-j", "-r", "0", "-w", "2", "-e", "-m", "96", "-X", "5"},
     unbalanced(128, 64, 0), 2, 2},
    // W0 W1 W2 W3 on bytes 96, 64, 32 and 0, 32 each: every line one writer of each parity.
    {"disjunct_blocks_one_of_each_parity_per_line", {"-j", "-r", "0", "-w", "4", "-f", "-m", "32", "-X", "5"}, "",
     4, 4},
    // Pairs on disjunct 48-byte slices: R0 W1 on bytes 48 to 95, R2 W3 on 0 to 47, all taking
    // turns. Every line balances, but R0 and R2 (both even) share line 0 over several sweeps.
    {"disjunct_pairs_across_a_line_two_sweeps",
     {"-p", "-j", "-R", "writer_conditional_cas", "-f", "-r", "2", "-w", "2", "-m", "48", "-X", "2"},
     one_parity_shares(0, 2, "even", 0), 4, 4},
    {"disjunct_pairs_across_a_line_one_sweep",
     {"-p", "-j", "-R", "writer_conditional_cas", "-f", "-r", "2", "-w", "2", "-m", "48", "-X", "1"}, "", 4, 4},
};

class parity_check_edges : public testing::TestWithParam<edge_case_t> {};

TEST_P(parity_check_edges, refuses_exactly_the_runs_that_cannot_finish)
{
    const edge_case_t& c = GetParam();
    NEED_CORES(c.cores);
    // A run let through pins its threads: onto allowed cores, by an even shift that keeps every
    // core's parity. A refusal names cores as the case places them, before any pinning.
    std::vector<std::string> args = c.args;
    if (c.refusal.empty()) {
        const int shift = allowed_shift(c.cores, 2);
        if (shift < 0)
            GTEST_SKIP() << "needs " << c.cores << " consecutive cores from an even one that it may run on, it may run on "
                         << allowed_list();
        args.insert(args.begin(), {"-s", std::to_string(shift)});
    }
    SCOPED_TRACE(joined(args));
    run_result_t r = run_zarnith(args, 20);
    ASSERT_FALSE(r.timed_out) << "the run was let through and waits for a turn: " << describe(r);
    EXPECT_EQ(r.signal, 0);
    if (c.refusal.empty()) {
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(split_lines(r.out).size(), static_cast<size_t>(c.threads)) << describe(r);
    } else {
        EXPECT_EQ(r.status, 255) << describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: -1: " + c.refusal + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(parity, parity_check_edges, testing::ValuesIn(edge_cases),
                         [](const testing::TestParamInfo<edge_case_t>& info) { return std::string(info.param.name); });

}  // namespace
