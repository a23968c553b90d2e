// Runs the built survey (or another program) as a child process, for the end-to-end tests, and
// names the cores they may give it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cores.h"

struct survey_run_t {
    int status = -1;  // exit status, -1 if it did not exit
    int signal = 0;
    std::string out;
    std::string err;
    long max_rss_kib = 0;  // the child's peak resident memory
};

// The program the end-to-end tests run: SURVEY_BINARY, or another build of it named by
// SURVEY_UNDER_TEST (to show what an older one does with the same inputs).
inline const char* survey_binary()
{
    const char* other = getenv("SURVEY_UNDER_TEST");
    return other != nullptr && *other != '\0' ? other : SURVEY_BINARY;
}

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
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.max_rss_kib = usage.ru_maxrss;
    if (WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    return r;
}

// Runs survey_binary() with `args`.
inline survey_run_t run_survey(const std::vector<std::string>& args, const run_options_t& how)
{
    std::vector<std::string> argv{survey_binary()};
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

// Watching a survey from outside: its refusals, a start with streams of the test's choosing, and
// what it must not leave behind (processes, hidden files).

struct refused_t {
    const char* fault;
    std::vector<std::string> args;
    const char* message;
};

// One line on standard error holding `message`, a failure status, no signal, nothing on
// standard output.
inline void expect_refused(const refused_t& c)
{
    const survey_run_t r = run_survey(c.args, nullptr, 0, 30);
    EXPECT_EQ(r.signal, 0) << c.fault;
    EXPECT_GT(r.status, 0) << c.fault;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.fault << ": " << r.err;
    EXPECT_EQ(r.err.rfind("zarnith-survey: ", 0), 0u) << c.fault << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.fault << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.fault;
}

// A survey started with its standard input from `in` (or /dev/null), its standard output into
// `out` (or a pipe whose reader is gone when `out` is empty) and standard error into `err`.
// With `address_space` > 0, the survey may use no more than that many bytes of address space.
inline pid_t start_survey(const std::vector<std::string>& args, const std::string& out, const std::string& err,
                          const std::string& in = "/dev/null", size_t address_space = 0)
{
    int broken[2] = {-1, -1};
    if (out.empty() && pipe(broken) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        const int in_fd = open(in.c_str(), O_RDONLY);
        const int out_fd = out.empty() ? broken[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out.empty())
            close(broken[0]);
        dup2(in_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        signal(SIGPIPE, SIG_DFL);
        const rlimit limit{address_space, address_space};
        if (address_space > 0)
            setrlimit(RLIMIT_AS, &limit);
        std::vector<std::string> copy = args;
        std::vector<char*> argv{const_cast<char*>(survey_binary())};
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(survey_binary(), argv.data());
        _exit(127);
    }
    if (out.empty()) {
        close(broken[0]);
        close(broken[1]);
    }
    return pid;
}

// The wait status of `pid`, which is killed if it is still running after `limit_s`.
inline int wait_for(pid_t pid, double limit_s)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the survey was still running after " << limit_s << " s";
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

// The exit status of `command` run by the shell (after its `ulimit`s), or -1 for a signal.
inline int shell_status(const std::string& command)
{
    const int status = system(("bash -c '" + command + "'").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Running, not a zombie: a process killed but not reaped by whoever inherited it does not count.
inline bool process_running(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return false;
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// The pids a stand-in wrote to `file`, one a line, once at least one is there (up to 20 s).
inline std::vector<pid_t> pids_in(const std::string& file, size_t at_least = 1)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < 2000; ++i) {
        pids.clear();
        std::ifstream in(file);
        for (pid_t p; in >> p;)
            pids.push_back(p);
        if (pids.size() >= at_least)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pids;
}

// No process a stand-in recorded is left: killed processes may take a moment to go.
inline void expect_no_orphans(const std::vector<pid_t>& pids, const char* fault)
{
    EXPECT_FALSE(pids.empty()) << fault << ": the stand-in recorded nothing";
    for (pid_t pid : pids) {
        for (int i = 0; i < 300 && process_running(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(process_running(pid)) << fault << ": process " << pid << " outlived its case";
        if (process_running(pid))
            kill(pid, SIGKILL);
    }
}

// No file of `dir` is hidden: a temporary file or a lock left behind.
inline void expect_no_hidden_files(const std::string& dir, const char* fault)
{
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_NE(entry.path().filename().string()[0], '.') << fault << ": " << entry.path() << " is left";
}
