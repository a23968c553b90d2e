#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cores.h"
#include "runner.h"
#include "survey_error.h"

namespace survey {

namespace {

using steady = std::chrono::steady_clock;

struct captured_t {
    int fd = -1;
    std::string text;
    bool truncated = false;
};

// Reads what is there; closes the descriptor at end of file.
void drain(captured_t& c)
{
    char buffer[65536];
    ssize_t n = read(c.fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        close(c.fd);
        c.fd = -1;
        return;
    }
    size_t room = max_captured - std::min(max_captured, c.text.size());
    c.text.append(buffer, std::min(room, static_cast<size_t>(n)));
    c.truncated = c.truncated || static_cast<size_t>(n) > room;
}

// Reads once without waiting; false when nothing more is there now (or the stream ended).
bool drain_available(captured_t& c)
{
    pollfd fd{c.fd, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0)
        return false;
    drain(c);
    return c.fd >= 0;
}

bool child_has_ended(pid_t pid)
{
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie: its process group cannot be reused until it is reaped.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return info.si_pid == pid;
    // ECHILD: the system reaped it already (SIGCHLD ignored); there is nothing left to wait for.
    return errno != EINTR;
}

// Waits for both streams to close and the child to end, reading as output comes; gives up at the
// deadline or, when asked to, on a stop request.
process_ending_t watch_child(pid_t pid, captured_t& out, captured_t& err, steady::time_point deadline,
                             bool ends_on_stop)
{
    for (;;) {
        if (ends_on_stop && stop_requested())
            return process_ending_t::stopped;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0)
            return process_ending_t::timed_out;
        // Short slices: the stop flag and the deadline are checked at least this often.
        int slice = static_cast<int>(std::min<long long>(left, 20));
        if (child_has_ended(pid)) {
            // What it wrote is in the pipes now; descendants that still hold them open (a
            // stray that left the group) must not keep the run going until its limit.
            // Bounded: a stray that keeps writing must not keep the survey reading.
            for (captured_t* c : {&out, &err})
                for (size_t reads = 0; reads <= max_captured / 65536 + 1 && c->fd >= 0 && drain_available(*c); ++reads) {
                }
            return process_ending_t::exited;
        }
        if (out.fd < 0 && err.fd < 0) {
            poll(nullptr, 0, std::min(slice, 2));
            continue;
        }
        pollfd fds[2];
        captured_t* owners[2];
        nfds_t n = 0;
        for (captured_t* c : {&out, &err})
            if (c->fd >= 0) {
                fds[n] = {c->fd, POLLIN, 0};
                owners[n++] = c;
            }
        if (poll(fds, n, slice) <= 0)
            continue;  // timeout or EINTR (a stop signal): the loop head decides
        for (nfds_t i = 0; i < n; ++i)
            if (fds[i].revents != 0)
                drain(*owners[i]);
    }
}

struct spawned_t {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

void close_all(std::initializer_list<int> fds)
{
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
}

// What the child reports on its report pipe when it cannot get as far as exec.
struct child_failure_t {
    int step = 0;  // 1: chdir, 2: exec, 3: CPU affinity
    int error = 0;
};

// The environment the child gets: the survey's own, each of `extra` replacing a variable of its name.
std::vector<std::string> child_environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.rfind(name, 0) == 0; }))
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Starts the command in a process group of its own, standard input from /dev/null and both output
// streams into pipes. Everything the child needs is prepared before fork: between fork and exec
// only async-signal-safe calls are made.
spawned_t spawn(const process_request_t& request)
{
    const std::vector<std::string>& command = request.command;
    std::vector<char*> argv;
    for (const std::string& a : command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> env = child_environment(request.environment);
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int c : request.cpus)
        if (c >= 0 && c < CPU_SETSIZE)
            CPU_SET(c, &cpus);
        else
            throw survey_error("cannot run " + command[0] + " on CPU " + std::to_string(c) + ": no such CPU");
    const bool pin = !request.cpus.empty();
    const char* dir = request.dir.empty() ? nullptr : request.dir.c_str();
    const pid_t parent = getpid();

    int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
        int e = errno;
        close_all({null_fd, out[0], out[1], err[0], err[1], report[0], report[1]});
        throw survey_error(std::string("cannot start ") + command[0] + ": " + strerror(e));
    }
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        // Dies with the survey; had the survey already ended before this line, the child has been
        // reparented and must not run on.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        // The survey ignores SIGPIPE (runner.h); an ignored signal would stay ignored across exec.
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &default_action, nullptr);
        dup2(null_fd, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // Pinned before exec, so that every thread the program starts inherits exactly these CPUs.
        child_failure_t failure{3, 0};
        if (!pin || sched_setaffinity(0, sizeof cpus, &cpus) == 0) {
            failure.step = 1;
            if (dir == nullptr || chdir(dir) == 0) {
                failure.step = 2;
                execve(argv[0], argv.data(), envp.data());
            }
        }
        failure.error = errno;
        ssize_t ignored = write(report[1], &failure, sizeof failure);
        (void)ignored;
        _exit(127);
    }
    int fork_errno = errno;
    close_all({null_fd, out[1], err[1], report[1]});
    if (pid < 0) {
        close_all({out[0], err[0], report[0]});
        throw survey_error(std::string("cannot start ") + command[0] + ": " + strerror(fork_errno));
    }
    // Also set here, so that the group exists before the parent could ever signal it.
    setpgid(pid, pid);
    // The report pipe closes at exec; a record on it means the child never got there.
    child_failure_t failure;
    ssize_t got;
    do
        got = read(report[0], &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == sizeof failure) {
        close_all({out[0], err[0]});
        waitpid(pid, nullptr, 0);
        if (failure.step == 1)
            throw survey_error("cannot run " + command[0] + " in " + request.dir + ": " + strerror(failure.error));
        if (failure.step == 3)
            throw survey_error("cannot run " + command[0] + " on CPUs " + format_core_list(request.cpus) + ": " +
                               strerror(failure.error));
        throw survey_error("cannot run " + command[0] + ": " + strerror(failure.error));
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    return {pid, out[0], err[0]};
}

// Whether the survey could become a subreaper; set once, at the first run.
bool subreaper()
{
    static std::once_flag once;
    static bool is = false;
    std::call_once(once, [] { is = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; });
    return is;
}

// The parent's pid from /proc/PID/stat ("pid (name) state ppid ..."; the name may hold blanks and
// parentheses, so the last ')' ends it).
pid_t parent_of(const std::string& pid)
{
    // Plain read(2): the process may end while it is read (ESRCH), which a stream would throw for.
    const int fd = open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buffer[1024];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    if (n <= 0)
        return -1;
    const std::string stat(buffer, static_cast<size_t>(n));
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size())
        return -1;
    return static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
}

// The survey's own children now, the child of a run already reaped.
std::vector<pid_t> own_children()
{
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return children;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        if (parent_of(entry->d_name) == getpid())
            children.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
    }
    closedir(proc);
    return children;
}

// Descendants that left the child's group were reparented to the survey when their own parent
// ended: they are killed and reaped here. Killing one reparents its own children in turn, so this
// goes on until none is left (bounded, should processes keep forking faster than they die). The
// survey starts one child at a time, so any child of its own left now is one of them.
void end_strays()
{
    if (!subreaper())
        return;
    for (int round = 0; round < 100; ++round) {
        const std::vector<pid_t> strays = own_children();
        if (strays.empty())
            return;
        for (pid_t pid : strays)
            kill(pid, SIGKILL);
        for (pid_t pid : strays)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
}

}  // namespace

process_result_t run_process(const process_request_t& request)
{
    subreaper();
    process_result_t r;
    const steady::time_point started = steady::now();
    const auto limit = std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(request.timeout_s));
    spawned_t child = spawn(request);
    captured_t out{child.out, "", false};
    captured_t err{child.err, "", false};
    r.ending = watch_child(child.pid, out, err, started + limit, request.ends_on_stop);
    r.wall_ms = std::chrono::duration<double, std::milli>(steady::now() - started).count();
    // Whatever happened, nothing of the group outlives the run; the child is still unreaped here,
    // so its process group id cannot belong to anyone else.
    if (kill(-child.pid, SIGKILL) != 0)
        kill(child.pid, SIGKILL);
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all({out.fd, err.fd});
    end_strays();
    r.out = std::move(out.text);
    r.err = std::move(err.text);
    r.out_truncated = out.truncated;
    r.err_truncated = err.truncated;
    if (r.ending == process_ending_t::exited && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    else if (r.ending == process_ending_t::exited && WIFSIGNALED(status)) {
        r.ending = process_ending_t::signalled;
        r.signal = WTERMSIG(status);
    }
    return r;
}

}  // namespace survey
