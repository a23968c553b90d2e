// Runs that break two rules at once: the message of the check that comes first, and only that one.
// The checks run in a fixed order (the command line, the hook name, the option combinations and
// the parity kernels' writer count, negative thread counts, the area size, the core counts, distinct
// cores, the parity turns), so each row pairs a refusal with one of a later check and expects the
// earlier message, alone, before any echo. Also: two tasks on one core that are not drawn one
// after the other.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "run_program.h"
#include "usage_text.h"

namespace {

const std::string unknown_hook = "unknown hook \"nosuch\" for -b: use lock, spin, counter or barrier";
const std::string only_one = "only one out of -a, -c, -e, -f or -x allowed!";
const std::string cross_and_dependent = "combination of cross_access (-x) and dependent_write (-d) not supported.";
const std::string aligned_alone = "combination of -l with -a and -c possible only!";
const std::string conditional_cas_odd = "conditional cas requires even amount of writers";
const std::string cas_condition_odd = "cas condition requires even amount of writers";
const std::string negative_readers = "the number of readers (-r) must not be negative";
const std::string negative_writers = "the number of writers (-w) must not be negative";
const std::string too_large = "the data area is too large: its size does not fit in 64 bits";
const std::string too_many_threads = "requested amount of threads exceeds amount of cores";
const std::string no_gap = "requested gap between readers and writers not possible";
const std::string parity_under_lock =
    "the parity kernels wait for each other inside a sweep, which the lock and spin hooks hold for one thread "
    "at a time: the run would never finish";

std::string beyond_memory(uint64_t allocation)
{
    const uint64_t memory = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return "cannot allocate the data area: " + std::to_string(allocation) + " bytes exceed the machine's memory of " +
           std::to_string(memory) + " bytes";
}

std::string on_core(int core)
{
    return "two tasks would run on core " + std::to_string(core);
}

// Expects the run to be refused before the echo with exactly `message`.
void expect_refused(const std::vector<std::string>& args, const std::string& message)
{
    SCOPED_TRACE(joined(args));
    run_result_t r = run_zarnith(args, 10);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 255) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: -1: " + message + "\n");
}

struct order_case_t {
    const char* name;  // the earlier check, then the later one
    std::vector<std::string> args;
    std::string message;
    int cores = 1;  // online cores the placement needs for the later check to apply
};

// Every row breaks two rules (three for a few); the counts are small and the area tiny, so that
// nothing but the named rules applies.
std::vector<order_case_t> order_cases()
{
    const int n = online_cores();
    const std::string more_than_cores = std::to_string(n + 1);
    return {
        {"hook_before_option_combination", {"-b", "nosuch", "-a", "-c"}, unknown_hook},
        {"hook_before_odd_parity_writers", {"-b", "nosuch", "-f", "-w", "3"}, unknown_hook},
        {"hook_before_negative_count", {"-b", "nosuch", "-r", "-1"}, unknown_hook},
        {"hook_before_size", {"-b", "nosuch", "-m", "-1"}, unknown_hook},
        {"hook_before_core_count", {"-b", "nosuch", "-r", more_than_cores}, unknown_hook},
        {"exclusive_flags_before_cross_and_dependent", {"-x", "-a", "-d"}, only_one},
        {"cross_and_dependent_before_aligned_alone", {"-d", "-x", "-l"}, cross_and_dependent},
        {"exclusive_flags_before_negative_readers", {"-a", "-c", "-r", "-1"}, only_one},
        {"cross_and_dependent_before_negative_writers", {"-d", "-x", "-w", "-1"}, cross_and_dependent},
        {"aligned_alone_before_negative_readers", {"-l", "-r", "-5"}, aligned_alone},
        // -1 and -3 writers are odd counts too: the parity check sees them first.
        {"odd_parity_writers_before_negative_writers", {"-f", "-w", "-1"}, conditional_cas_odd},
        {"odd_parity_writers_before_negative_readers", {"-e", "-w", "-3", "-r", "-2"}, cas_condition_odd},
        {"named_parity_writers_before_negative_readers", {"-W", "writer_conditional_cas", "-r", "-1"},
         conditional_cas_odd},
        {"negative_readers_before_negative_writers", {"-r", "-1", "-w", "-1"}, negative_readers},
        {"negative_writers_before_size", {"-w", "-1", "-m", "-1"}, negative_writers},
        {"negative_readers_before_core_count", {"-r", "-1", "-w", more_than_cores}, negative_readers},
        {"size_overflow_before_core_count", {"-m", "-1", "-r", more_than_cores}, too_large},
        {"size_beyond_memory_before_core_count", {"-m", "9223372036854775807", "-r", more_than_cores},
         beyond_memory(9223372036854775872ull)},
        {"size_beyond_memory_before_gap", {"-m", "9223372036854775807", "-r", "1", "-w", "0", "-g", std::to_string(n)},
         beyond_memory(9223372036854775872ull)},
        // n readers and the writer on core n - 1 too: the count check comes first.
        {"thread_count_before_duplicate_core", {"-r", std::to_string(n), "-w", "1", "-g", "-1"}, too_many_threads},
        // R0, W(n - 1) and W0 again: the gap check comes first.
        {"gap_before_duplicate_core", {"-r", "1", "-w", "2", "-g", std::to_string(n - 2)}, no_gap, 3},
        // R0 and W0 share a core, and the parity reader stands alone against the writer's bytes.
        {"duplicate_core_before_parity_turns", {"-r", "1", "-w", "1", "-g", "-1", "-R", "writer_conditional_cas"},
         on_core(0), 2},
        // R0 W0 W1 under the lock hook, which no parity run may have.
        {"duplicate_core_before_parity_under_lock", {"-r", "1", "-w", "2", "-g", "-1", "-f", "-b", "lock"},
         on_core(0), 3},
        // R0 alone runs a parity kernel; the writer on core 1 stores into its line, unbalanced too.
        {"parity_under_lock_before_foreign_writer",
         {"-r", "1", "-w", "1", "-R", "writer_cas_condition", "-b", "spin"},
         parity_under_lock, 2},
        {"foreign_writer_before_unbalanced_line", {"-r", "1", "-w", "1", "-R", "writer_cas_condition"},
         "the writer kernel writes the cache lines that the parity kernels take turns on: the run would never "
         "finish",
         2},
        // W0 and W2, both even: unbalanced, and two of one parity share the lines over 5 sweeps.
        {"unbalanced_line_before_one_parity_sharing",
         {"-r", "0", "-w", "2", "-t", "-f"},
         "the cache line at byte 0 would get 128 updates per sweep from cores of even number and 0 from cores of "
         "odd number: the parity turns would never finish",
         3},
    };
}

TEST(refusal_order, the_earlier_check_gives_the_only_message)
{
    const int n = online_cores();
    for (const order_case_t& c : order_cases()) {
        SCOPED_TRACE(c.name);
        if (c.cores > n) {
            std::printf("%s skipped: needs %d online cores, this machine has %d\n", c.name, c.cores, n);
            continue;
        }
        std::vector<std::string> args = {"-m", "256", "-X", "5"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        expect_refused(args, c.message);
    }
}

// The command line is read to its end before any check: an unknown letter after a bad hook name
// or a negative count still ends the run as an option error, with the usage text.
TEST(refusal_order, an_option_error_comes_before_every_check)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-b", "nosuch", "-q"}, std::vector<std::string>{"-a", "-c", "-r", "-1", "-q"},
          std::vector<std::string>{"-m", "-1", "-q"}}) {
        SCOPED_TRACE(joined(args));
        run_result_t r = run_zarnith(args, 10);
        EXPECT_EQ(r.status, 255) << describe(r);
        EXPECT_EQ(r.out, usage_text);
        EXPECT_EQ(r.err, std::string(ZARNITH_BINARY) + ": invalid option -- 'q'\nerror: -1: unknown argument\n");
    }
}

// A hook is named by its whole name: one that only begins with a hook's name, or a hook's name
// cut short, names no hook and is refused like any other.
TEST(refusal_order, hook_names_match_whole_names_only)
{
    for (const char* name : {"spinlock", "spin ", "locked", "counters", "barrier2", "spi", "bar"}) {
        expect_refused({"-m", "64", "-X", "1", "-r", "1", "-w", "0", "-b", name},
                       std::string("unknown hook \"") + name + "\" for -b: use lock, spin, counter or barrier");
    }
}

// ---------------------------------------------------------------------------------------------
// Two tasks on one core, wherever they stand in the launch order. A negative gap puts a writer
// back onto a reader's core; the message names the core of the first clash in launch order.

struct clash_case_t {
    const char* name;
    std::vector<std::string> args;
    int core;   // the core the message names
    int cores;  // threads, and so the online cores the core-count checks need
};

TEST(duplicate_cores, a_clash_between_tasks_that_are_not_neighbours_is_refused)
{
    const clash_case_t cases[] = {
        // Launch order R0 W0: neighbours.
        {"first_and_second", {"-r", "1", "-w", "1", "-g", "-1"}, 0, 2},
        // R0 R1 W0: the first and the third task.
        {"first_and_third", {"-r", "2", "-w", "1", "-g", "-2"}, 0, 3},
        // R0 R1 R2 W1: the second and the fourth.
        {"second_and_fourth", {"-r", "3", "-w", "1", "-g", "-2"}, 1, 4},
        // R0 R1 R2 W0 W1: core 0 clashes first (first and fourth), core 1 later.
        {"first_clash_is_named", {"-r", "3", "-w", "2", "-g", "-3"}, 0, 5},
    };
    const int n = online_cores();
    for (const clash_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cores > n) {
            std::printf("%s skipped: needs %d online cores, this machine has %d\n", c.name, c.cores, n);
            continue;
        }
        std::vector<std::string> args = {"-m", "64", "-X", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        expect_refused(args, on_core(c.core));
    }
}

}  // namespace
