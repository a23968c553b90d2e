// Runs the built survey as a child process, for the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

struct survey_run_t {
    int status = -1;  // exit status, -1 if it did not exit
    int signal = 0;
    std::string out;
    std::string err;
};

// Runs SURVEY_BINARY with `args`. With `cpus`, the child may run only there. With
// `interrupt_after_s` > 0, SIGINT is sent once that many seconds have passed. Killed after
// `timeout_s`.
inline survey_run_t run_survey(const std::vector<std::string>& args, const cpu_set_t* cpus = nullptr,
                               double interrupt_after_s = 0, double timeout_s = 120)
{
    int out_pipe[2], err_pipe[2];
    survey_run_t r;
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        if (cpus != nullptr)
            sched_setaffinity(0, sizeof(*cpus), cpus);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(err_pipe[0]);
        std::vector<std::string> copy = args;
        std::vector<char*> argv{const_cast<char*>(SURVEY_BINARY)};
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(SURVEY_BINARY, argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    bool interrupted = false;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (interrupt_after_s > 0 && !interrupted && elapsed() >= interrupt_after_s) {
            kill(pid, SIGINT);
            interrupted = true;
        }
        if (elapsed() > timeout_s)
            kill(pid, SIGKILL);
        if (poll(fds, 2, 50) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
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

// Number of cores this process may run on.
inline int usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    return CPU_COUNT(&set);
}

// The first `n` cores this process may run on, ascending; fewer when it may run on fewer. A
// container's cpuset may leave out any cores, the first ones too: tests take their cores from
// here, never literal ones that may lie outside the set.
inline std::vector<int> usable_core_numbers(int n)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        for (int c = 0; c < CPU_SETSIZE && static_cast<int>(cores.size()) < n; ++c)
            if (CPU_ISSET(c, &set))
                cores.push_back(c);
    return cores;
}

// The cores as the command line writes them ("2,3").
inline std::string core_list_text(const std::vector<int>& cores)
{
    std::string list;
    for (int c : cores)
        list += (list.empty() ? "" : ",") + std::to_string(c);
    return list;
}

// The first `n` usable cores as the command line writes them; empty when it may run on fewer.
inline std::string usable_core_list(int n)
{
    const std::vector<int> cores = usable_core_numbers(n);
    return static_cast<int>(cores.size()) < n ? "" : core_list_text(cores);
}

#define NEED_USABLE_CORES(n)                                                                          \
    do {                                                                                              \
        if (usable_cores() < (n))                                                                     \
            GTEST_SKIP() << "needs " << (n) << " usable cores, this machine has " << usable_cores(); \
    } while (0)
