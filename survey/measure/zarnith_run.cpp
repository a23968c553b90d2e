#include "zarnith_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <sstream>

#include "survey_error.h"

namespace survey {

using nlohmann::json;
using steady = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Result lines

static std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

static std::vector<std::string> split_words(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Whole-token number parsing: "12x", "", "+3" and out-of-range values are refused.
template <typename T>
static bool parse_whole(const std::string& word, T& value)
{
    const char* end = word.data() + word.size();
    auto [at, error] = std::from_chars(word.data(), end, value);
    return !word.empty() && error == std::errc() && at == end;
}

static bool parse_thread(const std::string& line, zarnith_thread_t& t)
{
    const std::vector<std::string> w = split_words(line);
    if (w.size() != 5)
        return false;
    if (!parse_whole(w[0], t.core) || t.core < 0)
        return false;
    t.task = w[1];
    if (t.task != "reader" && t.task != "writer" && t.task != "unknown")
        return false;
    if (!parse_whole(w[2], t.ns_per_op) || !std::isfinite(t.ns_per_op) || t.ns_per_op < 0)
        return false;
    return parse_whole(w[3], t.begin_ns) && parse_whole(w[4], t.end_ns) && t.begin_ns >= 0 && t.end_ns >= t.begin_ns;
}

std::vector<zarnith_thread_t> parse_result_lines(const std::string& text)
{
    std::vector<zarnith_thread_t> threads;
    const std::vector<std::string> lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (split_words(lines[i]).empty())
            continue;
        zarnith_thread_t t;
        if (!parse_thread(lines[i], t))
            throw survey_error("result line " + std::to_string(i + 1) + " does not parse: \"" + lines[i] + "\"");
        threads.push_back(t);
    }
    return threads;
}

// ---------------------------------------------------------------------------------------------
// One run of the instrument as a child process

// Beyond this much output per stream the rest is read and dropped: no instrument run writes
// anywhere near it, and a runaway child must not exhaust memory.
static constexpr size_t max_captured = 1 << 20;

struct captured_t {
    int fd = -1;
    std::string text;
    bool truncated = false;
};

// Reads what is there; closes the descriptor at end of file.
static void drain(captured_t& c)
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

static double ms_since(steady::time_point t)
{
    return std::chrono::duration<double, std::milli>(steady::now() - t).count();
}

static bool child_has_ended(pid_t pid)
{
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie: its process group cannot be reused until it is reaped.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return info.si_pid == pid;
    // ECHILD: the system reaped it already (SIGCHLD ignored); there is nothing left to wait for.
    return errno != EINTR;
}

enum class ending_t { ended, timed_out, stopped };

// Waits for both streams to close and the child to end, reading as output comes; gives up at the
// deadline or on a stop request.
static ending_t watch_child(pid_t pid, captured_t& out, captured_t& err, steady::time_point deadline)
{
    for (;;) {
        if (stop_requested())
            return ending_t::stopped;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0)
            return ending_t::timed_out;
        // Short slices: the stop flag and the deadline are checked at least this often.
        int slice = static_cast<int>(std::min<long long>(left, 20));
        if (out.fd < 0 && err.fd < 0) {
            if (child_has_ended(pid))
                return ending_t::ended;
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

static void close_all(std::initializer_list<int> fds)
{
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
}

// Starts `argv` in a process group of its own, standard input from /dev/null and both output
// streams into pipes. Everything the child needs is prepared before fork: between fork and exec
// only async-signal-safe calls are made.
static spawned_t spawn(const std::vector<std::string>& command)
{
    std::vector<char*> argv;
    for (const std::string& a : command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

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
        dup2(null_fd, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        int e = errno;
        ssize_t ignored = write(report[1], &e, sizeof e);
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
    // The report pipe closes at exec; a number on it means exec failed.
    int exec_errno = 0;
    ssize_t got;
    do
        got = read(report[0], &exec_errno, sizeof exec_errno);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == sizeof exec_errno) {
        close_all({out[0], err[0]});
        waitpid(pid, nullptr, 0);
        throw survey_error("cannot run " + command[0] + ": " + strerror(exec_errno));
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    return {pid, out[0], err[0]};
}

static std::string last_nonempty_line(const std::string& text)
{
    const std::vector<std::string> lines = split_lines(text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!split_words(*it).empty())
            return *it;
    return "";
}

// The instrument's refusals: its own "error: ..." line, or a system error in perror's form
// ("set cpu affinity: Invalid argument"; the system's texts start with a capital letter, which
// tells them from the settings echo such as "cores: 15").
static bool is_refusal_message(const std::string& line)
{
    if (line.rfind("error: ", 0) == 0)
        return true;
    size_t colon = line.find(": ");
    return colon != std::string::npos && colon > 0 && colon + 2 < line.size() &&
           std::isupper(static_cast<unsigned char>(line[colon + 2]));
}

static std::string seconds_text(double s)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%.3g", s);
    return buffer;
}

static void classify_exit(zarnith_outcome_t& o, const captured_t& out, const captured_t& err)
{
    const std::string last = last_nonempty_line(err.text);
    if (o.signal != 0) {
        o.message = "ended by signal " + std::to_string(o.signal) + " (" + strsignal(o.signal) + ")";
        return;
    }
    if (o.status == 255 && is_refusal_message(last)) {
        o.kind = outcome_kind_t::refused;
        o.message = last;
        return;
    }
    if (o.status != 0) {
        o.message = "exit status " + std::to_string(o.status) + (last.empty() ? "" : ": " + last);
        return;
    }
    if (out.truncated) {
        o.message = "standard output exceeds " + std::to_string(max_captured) + " bytes";
        return;
    }
    try {
        o.threads = parse_result_lines(out.text);
    } catch (const survey_error& e) {
        o.message = e.what();
        return;
    }
    if (o.threads.empty()) {
        o.message = "no result lines";
        return;
    }
    o.kind = outcome_kind_t::ok;
}

zarnith_outcome_t run_zarnith(const std::string& path, const std::vector<std::string>& args, double timeout_s)
{
    zarnith_outcome_t o;
    o.command.push_back(path);
    o.command.insert(o.command.end(), args.begin(), args.end());
    const steady::time_point started = steady::now();
    const auto limit = std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(timeout_s));
    spawned_t child = spawn(o.command);
    captured_t out{child.out, "", false};
    captured_t err{child.err, "", false};
    ending_t ending = watch_child(child.pid, out, err, started + limit);
    // Whatever happened, nothing of the group outlives the run; the child is still unreaped here,
    // so its process group id cannot belong to anyone else.
    if (kill(-child.pid, SIGKILL) != 0)
        kill(child.pid, SIGKILL);
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all({out.fd, err.fd});
    o.wall_ms = ms_since(started);
    o.result_lines = out.text;
    if (ending == ending_t::timed_out) {
        o.kind = outcome_kind_t::timed_out;
        o.message = "did not finish within " + seconds_text(timeout_s) + " s; ended";
        return o;
    }
    if (ending == ending_t::stopped) {
        o.kind = outcome_kind_t::stopped;
        o.message = "stopped by request; ended";
        return o;
    }
    if (WIFEXITED(status))
        o.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        o.signal = WTERMSIG(status);
    classify_exit(o, out, err);
    return o;
}

const char* outcome_name(outcome_kind_t k)
{
    switch (k) {
    case outcome_kind_t::ok: return "ok";
    case outcome_kind_t::refused: return "refused";
    case outcome_kind_t::failed: return "failed";
    case outcome_kind_t::timed_out: return "timed_out";
    case outcome_kind_t::stopped: return "stopped";
    }
    return "failed";
}

bool is_failure(outcome_kind_t k)
{
    return k != outcome_kind_t::ok && k != outcome_kind_t::stopped;
}

json outcome_json(const zarnith_outcome_t& o)
{
    json threads = json::array();
    for (const zarnith_thread_t& t : o.threads)
        threads.push_back({{"core", t.core},
                           {"task", t.task},
                           {"ns_per_op", t.ns_per_op},
                           {"begin_ns", t.begin_ns},
                           {"end_ns", t.end_ns}});
    return {{"command", o.command},       {"outcome", outcome_name(o.kind)}, {"status", o.status},
            {"signal", o.signal},         {"message", o.message},           {"result_lines", o.result_lines},
            {"threads", threads},         {"wall_ms", o.wall_ms}};
}

// ---------------------------------------------------------------------------------------------
// Finding the instrument

static bool is_executable_file(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string find_zarnith(const std::string& given)
{
    if (!given.empty()) {
        if (!is_executable_file(given))
            throw survey_error("--zarnith " + given + ": not an executable file");
        return given;
    }
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        throw survey_error("cannot find this program's folder to look for zarnith; give its path with --zarnith");
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/') + 1);
    std::string path = dir + "zarnith";
    if (!is_executable_file(path))
        throw survey_error("no executable zarnith beside this program (" + path + "); give its path with --zarnith");
    return path;
}

// ---------------------------------------------------------------------------------------------
// Calibration

// The instrument keeps the low 32 bits of a count.
static constexpr long max_sweeps = INT_MAX;
static constexpr long first_probe_sweeps = 10;
// A probe is long enough to judge once its slowest thread's timed interval reaches this, or the
// whole run takes longer than probe_enough_wall_ms.
static constexpr double probe_enough_interval_ns = 2e6;
static constexpr double probe_enough_wall_ms = 50;
// The probe's own limit: a fixed allowance for starting the process and writing the area, plus
// one microsecond per byte operation of a thread, far beyond any contended operation's cost.
static constexpr double probe_base_s = 3;
static constexpr double probe_s_per_op = 1e-6;
// A measured run's limit: ten times the expected time plus the same fixed allowance. A run the
// calibration expects at 25 ms is thus ended after 3.25 s.
static constexpr double timeout_factor = 10;
static constexpr double timeout_base_s = 3;

static std::vector<std::string> with_sweeps(const std::vector<std::string>& args, long sweeps)
{
    std::vector<std::string> a = args;
    a.push_back("-X");
    a.push_back(std::to_string(sweeps));
    return a;
}

static double slowest_interval_ns(const zarnith_outcome_t& o)
{
    long slowest = 0;
    for (const zarnith_thread_t& t : o.threads)
        slowest = std::max(slowest, t.end_ns - t.begin_ns);
    return static_cast<double>(slowest);
}

bool calibration_failed(const calibration_t& c)
{
    return !c.ok && !c.probes.empty() && is_failure(c.probes.back().kind);
}

calibration_t calibrate(const std::string& path, const zarnith_config_t& config, double target_ms)
{
    calibration_t c;
    long probe_sweeps = first_probe_sweeps;
    for (;;) {
        double limit = probe_base_s + probe_s_per_op * config.operations_per_sweep * static_cast<double>(probe_sweeps);
        c.probes.push_back(run_zarnith(path, with_sweeps(config.args, probe_sweeps), limit));
        const zarnith_outcome_t& probe = c.probes.back();
        if (probe.kind != outcome_kind_t::ok)
            return c;
        bool long_enough = slowest_interval_ns(probe) >= probe_enough_interval_ns ||
                           probe.wall_ms > probe_enough_wall_ms || probe_sweeps * 10 > max_sweeps;
        if (long_enough)
            break;
        probe_sweeps *= 10;
    }
    const zarnith_outcome_t& probe = c.probes.back();
    const double interval_ms = slowest_interval_ns(probe) / 1e6;
    const double per_sweep_ms = interval_ms / static_cast<double>(probe_sweeps);
    double sweeps = per_sweep_ms > 0 ? std::ceil(target_ms / per_sweep_ms) : static_cast<double>(probe_sweeps);
    c.sweeps = static_cast<long>(std::clamp(sweeps, 1.0, static_cast<double>(max_sweeps)));
    // What the probe spent outside its timed sweeps (start, area, threads) stays; the sweeps scale.
    const double overhead_ms = std::max(0.0, probe.wall_ms - interval_ms);
    c.expected_ms = overhead_ms + per_sweep_ms * static_cast<double>(c.sweeps);
    c.timeout_s = timeout_base_s + timeout_factor * c.expected_ms / 1000;
    c.ok = true;
    return c;
}

// ---------------------------------------------------------------------------------------------
// Interleaved repeats

std::vector<std::vector<int>> interleaved_order(int configs, int repeats, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::vector<std::vector<int>> rounds;
    for (int r = 0; r < repeats; ++r) {
        std::vector<int> round(static_cast<size_t>(std::max(configs, 0)));
        std::iota(round.begin(), round.end(), 0);
        std::shuffle(round.begin(), round.end(), random);
        rounds.push_back(round);
    }
    return rounds;
}

int finished_runs(const measured_config_t& m)
{
    int finished = 0;
    for (const zarnith_outcome_t& run : m.runs)
        finished += run.kind != outcome_kind_t::stopped;
    return finished;
}

bool not_measured(const measured_config_t& m)
{
    return m.stopped && finished_runs(m) == 0;
}

// After a stop: every configuration still short of its calibration or its runs. One whose
// calibration failed was never going to run, so the stop took nothing from it.
static void mark_stopped(std::vector<measured_config_t>& measured, int repeats)
{
    for (measured_config_t& m : measured)
        m.stopped = !calibration_failed(m.calibration) && finished_runs(m) < repeats;
}

std::vector<measured_config_t> measure_interleaved(const std::string& path, const std::vector<zarnith_config_t>& configs,
                                                   int repeats, double target_ms, uint64_t seed, progress_t& progress)
{
    std::vector<measured_config_t> measured;
    for (const zarnith_config_t& config : configs) {
        // After a stop nothing more is started: the rest stay uncalibrated.
        measured.push_back({config, stop_requested() ? calibration_t{} : calibrate(path, config, target_ms), {}});
        if (!stop_requested())
            progress_step(progress);
    }
    for (const std::vector<int>& round : interleaved_order(static_cast<int>(configs.size()), repeats, seed)) {
        for (int i : round) {
            if (stop_requested()) {
                mark_stopped(measured, repeats);
                return measured;
            }
            measured_config_t& m = measured[static_cast<size_t>(i)];
            // A configuration whose calibration failed is not run again, but counts as done.
            if (m.calibration.ok)
                m.runs.push_back(run_zarnith(path, with_sweeps(m.config.args, m.calibration.sweeps),
                                             m.calibration.timeout_s));
            if (!stop_requested())
                progress_step(progress);
        }
    }
    if (stop_requested())
        mark_stopped(measured, repeats);
    return measured;
}

json measured_json(const measured_config_t& m)
{
    auto outcomes = [](const std::vector<zarnith_outcome_t>& list) {
        json out = json::array();
        for (const zarnith_outcome_t& o : list)
            out.push_back(outcome_json(o));
        return out;
    };
    return {{"key", m.config.key},
            {"args", m.config.args},
            {"sweeps", m.calibration.sweeps},
            {"expected_ms", m.calibration.expected_ms},
            {"timeout_s", m.calibration.timeout_s},
            {"calibrated", m.calibration.ok},
            {"stopped", m.stopped},
            {"probes", outcomes(m.calibration.probes)},
            {"runs", outcomes(m.runs)}};
}

}  // namespace survey
