#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

// The monotonic clock keeps a deadline unaffected by changes to the system time.
double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

run_result_t run_zarnith(const std::vector<std::string>& args, double timeout_seconds, const cpu_set_t* cpus,
                         const std::vector<std::string>& env, const std::string& join_tasks_file)
{
    run_result_t r;
    int out_pipe[2], err_pipe[2];
    // Close-on-exec drops the original pipe ends at exec, while the dup2 copies on 1 and 2 lack
    // the flag and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        abort();
    std::vector<std::string> argv_storage{ZARNITH_BINARY};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into argv_storage, so its strings must not change or move before
    // execve.
    for (std::string& a : argv_storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child's environment is built here: between fork and exec only async-signal-safe calls.
    std::vector<std::string> env_storage;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // Whole names are compared: an extra "A=1" drops an inherited "A=0" but keeps "AB=2".
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& extra : env)
            replaced = replaced || extra.substr(0, extra.find('=')) == name;
        if (!replaced)
            env_storage.push_back(entry);
    }
    env_storage.insert(env_storage.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : env_storage)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        abort();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        if (!join_tasks_file.empty()) {
            int fd = open(join_tasks_file.c_str(), O_WRONLY);
            // "0" names the writing process itself.
            if (fd < 0 || write(fd, "0\n", 2) != 2)
                _exit(126);
            close(fd);
        }
        // The CPU mask survives execve. Status 127 covers a failure here as well as a failed exec.
        if (cpus != nullptr && sched_setaffinity(0, sizeof(cpu_set_t), cpus) != 0)
            _exit(127);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held a write end, read would never report end of file and the loop would
    // run until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);

    const double deadline = now_seconds() + timeout_seconds;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        double left = deadline - now_seconds();
        if (left <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // Waiting on both pipes keeps the child from blocking on a full one. Adding 1 avoids a
        // zero timeout: 0.0004 s left gives 1 ms.
        int n = poll(fds, 2, static_cast<int>(left * 1000) + 1);
        if (n < 0 && errno == EINTR)
            continue;
        for (int k = 0; k < 2; ++k) {
            // A hang-up can arrive without POLLIN; the read then returns 0 and retires the pipe.
            // poll ignores negative descriptors.
            if (fds[k].fd < 0 || (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char buf[65536];
            ssize_t got = read(fds[k].fd, buf, sizeof(buf));
            if (got > 0) {
                sinks[k]->append(buf, static_cast<size_t>(got));
            } else {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open_fds;
            }
        }
    }
    for (pollfd& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // After a timeout kill, status normally stays -1 and signal becomes SIGKILL.
    if (WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        r.signal = WTERMSIG(wstatus);
    return r;
}

int online_cores()
{
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

std::vector<int> allowed_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            cores.push_back(c);
    return cores;
}

std::string allowed_list()
{
    const std::vector<int> cores = allowed_cores();
    std::string list;
    for (size_t i = 0; i < cores.size();) {
        size_t end = i;
        while (end + 1 < cores.size() && cores[end + 1] == cores[end] + 1)
            ++end;
        list += (list.empty() ? "" : ",") + std::to_string(cores[i]);
        if (end > i)
            list += "-" + std::to_string(cores[end]);
        i = end + 1;
    }
    return list.empty() ? "none" : list;
}

int allowed_shift(const std::vector<int>& cores, int step)
{
    const std::vector<int> allowed = allowed_cores();
    const int n = online_cores();
    auto fits = [&](int shift) {
        for (int c : cores)
            if (c + shift >= n || !std::binary_search(allowed.begin(), allowed.end(), c + shift))
                return false;
        return true;
    };
    for (int shift = 0; shift < n; shift += step)
        if (fits(shift))
            return shift;
    return -1;
}

int allowed_shift(int n, int step)
{
    std::vector<int> cores;
    for (int c = 0; c < n; ++c)
        cores.push_back(c);
    return allowed_shift(cores, step);
}

core_run_t largest_allowed_run()
{
    core_run_t best;
    for (int n = 1; n <= online_cores(); ++n) {
        const int first = allowed_shift(n);
        if (first < 0)
            break;
        best = {first, n};
    }
    return best;
}

std::vector<std::string> on_allowed_cores(int n, const std::vector<std::string>& args)
{
    std::vector<std::string> shifted{"-s", std::to_string(std::max(allowed_shift(n), 0))};
    shifted.insert(shifted.end(), args.begin(), args.end());
    return shifted;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        // "a\n\nb\n" yields "a", "" and "b": empty lines are kept, but a final newline adds none.
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string describe(const run_result_t& r)
{
    std::string text = "status " + std::to_string(r.status) + ", signal " + std::to_string(r.signal) +
                       (r.timed_out ? ", timed out" : "") + "\n--- stdout:\n" + r.out;
    std::string err = r.err.size() > 3000 ? "[...]" + r.err.substr(r.err.size() - 3000) : r.err;
    return text + "--- stderr:\n" + err;
}

std::string joined(const std::vector<std::string>& args)
{
    std::string s;
    // The separator depends on the text so far, so leading empty arguments leave no trace.
    for (const std::string& a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}
