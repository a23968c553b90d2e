// Runs the built program as a child process and collects what it did.
#pragma once

#include <sched.h>

#include <string>
#include <vector>

struct run_result_t {
    int status = -1;       // exit status, or -1 if it did not exit
    int signal = 0;        // the signal that ended it, or 0
    bool timed_out = false;
    std::string out;       // standard output
    std::string err;       // standard error
};

// Runs the program with `args` (not including argv[0]); kills it after timeout_seconds.
// With `cpus`, the child's CPU mask is narrowed to that set before the program starts.
// `env` holds "NAME=value" entries that the child's environment gets on top of this process's
// (an entry replaces a variable of the same name).
// With `join_tasks_file`, the child writes its process id into that file (a control group's task
// list) before the program starts, and gives up with status 126 if it cannot.
run_result_t run_zarnith(const std::vector<std::string>& args, double timeout_seconds = 60,
                         const cpu_set_t* cpus = nullptr, const std::vector<std::string>& env = {},
                         const std::string& join_tasks_file = "");

// Number of online processors, as the program sees them.
int online_cores();

// The cores this process may run on, ascending. A container's cpuset may leave out any of them,
// the first ones too, and the program's pinning to a core outside it fails.
std::vector<int> allowed_cores();

// The allowed cores as a list ("2-5,7"), for skip and failure messages.
std::string allowed_list();

// The smallest shift (-s), a multiple of `step`, that moves a placement, given by the cores it
// takes without a shift, onto allowed cores below the online count (so that nothing wraps); -1
// when none does. A step of 2 keeps the parity of every core, which the parity kernels turn on.
int allowed_shift(const std::vector<int>& cores, int step = 1);

// The shift for a run on n consecutive cores, 0 .. n - 1 without it; -1 when there is none.
int allowed_shift(int n, int step = 1);

// The longest run of consecutive allowed cores below the online count (the first such run of
// that length); count 0 when this process may run on none of them.
struct core_run_t {
    int first = 0;
    int count = 0;
};
core_run_t largest_allowed_run();

// `args` with "-s" and the shift of n consecutive allowed cores in front of them, for runs that
// do not name cores themselves (0 when there is none: NEED_CORES has skipped such a test).
std::vector<std::string> on_allowed_cores(int n, const std::vector<std::string>& args);

// Skips the running test when fewer than n processors are online.
#define NEED_ONLINE_CORES(n)                                                                        \
    do {                                                                                            \
        if (online_cores() < (n))                                                                   \
            GTEST_SKIP() << "needs " << (n) << " online cores, this machine has " << online_cores(); \
    } while (0)

// Skips the running test when fewer than n processors are online, or when this process may not
// run on n consecutive ones, as a run of n threads takes.
#define NEED_CORES(n)                                                                               \
    do {                                                                                            \
        NEED_ONLINE_CORES(n);                                                                       \
        if (allowed_shift(n) < 0)                                                                   \
            GTEST_SKIP() << "needs " << (n) << " consecutive cores it may run on, it may run on "    \
                         << allowed_list();                                                         \
    } while (0)

// How a run ended and what it wrote, for failure messages (long standard error keeps its end).
std::string describe(const run_result_t& r);

// The arguments of a run as one line, for failure messages and test names.
std::string joined(const std::vector<std::string>& args);

// Splits text into lines without their line ends.
std::vector<std::string> split_lines(const std::string& text);
