// Runs the built survey (or another program) as a child process, for the end-to-end tests, and
// names the cores they may give it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cores.h"

struct survey_run_t {
    int status = -1;  // exit status, -1 if it did not exit
    int signal = 0;
    std::string out;
    std::string err;
};

// How a child is started and watched beyond its arguments.
struct run_options_t {
    const cpu_set_t* cpus = nullptr;    // the child may run only there
    std::function<void()> in_child;      // runs between fork and exec (limits, signal dispositions)
    int signal_number = 0;               // sent once `signal_after_s` seconds have passed
    double signal_after_s = 0;
    double timeout_s = 120;              // killed after that
    std::string working_dir;             // the child's, when not empty
};

// Runs `argv` (argv[0] the program's path) and gathers what it writes on both streams.
inline survey_run_t run_program(const std::vector<std::string>& argv, const run_options_t& how)
{
    int out_pipe[2], err_pipe[2];
    survey_run_t r;
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        return r;
    const pid_t pid = fork();
    if (pid == 0) {
        if (how.cpus != nullptr)
            sched_setaffinity(0, sizeof(*how.cpus), how.cpus);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(err_pipe[0]);
        if (!how.working_dir.empty() && chdir(how.working_dir.c_str()) != 0)
            _exit(127);
        if (how.in_child)
            how.in_child();
        std::vector<std::string> copy = argv;
        std::vector<char*> args;
        for (std::string& a : copy)
            args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return r;
    }
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    bool signalled = false, killed = false;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (how.signal_number != 0 && !signalled && elapsed() >= how.signal_after_s) {
            kill(pid, how.signal_number);
            signalled = true;
        }
        if (!killed && elapsed() > how.timeout_s) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (poll(fds, 2, 50) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    return r;
}

// Runs SURVEY_BINARY with `args`.
inline survey_run_t run_survey(const std::vector<std::string>& args, const run_options_t& how)
{
    std::vector<std::string> argv{SURVEY_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, how);
}

// The same with the options most tests need: with `cpus`, the child may run only there; with
// `interrupt_after_s` > 0, SIGINT is sent once that many seconds have passed.
inline survey_run_t run_survey(const std::vector<std::string>& args, const cpu_set_t* cpus = nullptr,
                               double interrupt_after_s = 0, double timeout_s = 120)
{
    run_options_t how;
    how.cpus = cpus;
    how.signal_number = interrupt_after_s > 0 ? SIGINT : 0;
    how.signal_after_s = interrupt_after_s;
    how.timeout_s = timeout_s;
    return run_survey(args, how);
}

// Number of cores this process may run on.
inline int usable_cores()
{
    return static_cast<int>(survey::allowed_cores().size());
}

// The first `n` cores this process may run on; empty when it may run on fewer.
inline std::vector<int> first_usable_cores(size_t n)
{
    std::vector<int> cores = survey::allowed_cores();
    if (cores.size() < n)
        return {};
    cores.resize(n);
    return cores;
}

// The first `n` cores this process may run on, as the command line writes them ("2,3"); empty
// when it may run on fewer. Tests name these, never literal cores that may lie outside the set.
inline std::string usable_core_list(int n)
{
    std::string list;
    for (int c : first_usable_cores(static_cast<size_t>(std::max(n, 0))))
        list += (list.empty() ? "" : ",") + std::to_string(c);
    return list;
}

// The first `n` consecutive cores this process may run on (a run the instrument can place on),
// or an empty list.
inline std::vector<int> consecutive_cores(size_t n)
{
    const std::vector<int> allowed = survey::allowed_cores();
    for (size_t i = 0; i + n <= allowed.size(); ++i)
        if (allowed[i + n - 1] - allowed[i] == static_cast<int>(n) - 1)
            return std::vector<int>(allowed.begin() + static_cast<long>(i), allowed.begin() + static_cast<long>(i + n));
    return {};
}

#define NEED_USABLE_CORES(n)                                                                          \
    do {                                                                                              \
        if (usable_cores() < (n))                                                                     \
            GTEST_SKIP() << "needs " << (n) << " usable cores, this machine has " << usable_cores(); \
    } while (0)
