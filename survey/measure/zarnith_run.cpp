#include "zarnith_run.h"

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

#include "json_input.h"
#include "process.h"
#include "survey_error.h"

namespace survey {

using nlohmann::json;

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
            throw survey_error("result line " + std::to_string(i + 1) + " does not parse: \"" + printable(lines[i]) + "\"");
        threads.push_back(t);
    }
    return threads;
}

// ---------------------------------------------------------------------------------------------
// One run of the instrument as a child process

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

// The value after `option` in `args` (the last one given), or `fallback`.
static long option_value(const std::vector<std::string>& args, const char* option, long fallback)
{
    long value = fallback;
    for (size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == option && !parse_whole(args[i + 1], value))
            return fallback;
    return value;
}

static bool has_flag(const std::vector<std::string>& args, const char* flag)
{
    return std::find(args.begin() + 1, args.end(), flag) != args.end();
}

run_plan_t plan_of(const std::vector<std::string>& command)
{
    run_plan_t plan;
    if (command.empty())
        return plan;
    const long readers = option_value(command, "-r", 2), writers = option_value(command, "-w", 1);
    if (readers < 0 || writers < 0 || readers + writers > 1 << 20)
        return plan;
    plan.readers = static_cast<int>(readers);
    plan.writers = static_cast<int>(writers);
    // Pairs interleave readers and writers; only the count is checked then.
    if (has_flag(command, "-p"))
        return plan;
    const long first = option_value(command, "-s", 0), gap = option_value(command, "-g", 0);
    const long stride = has_flag(command, "-t") ? 2 : 1;
    const long first_writer = first + readers * stride + gap;
    // Cores past the last online one wrap around; the studies never place them so, and a run
    // placed so is checked for its count and roles only.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const long last = std::max(first + (readers - 1) * stride, first_writer + (writers - 1) * stride);
    if (first < 0 || first_writer < 0 || last >= online)
        return plan;
    for (long i = 0; i < readers; ++i)
        plan.cores.push_back({static_cast<int>(first + i * stride), "reader"});
    for (long i = 0; i < writers; ++i)
        plan.cores.push_back({static_cast<int>(first_writer + i * stride), "writer"});
    return plan;
}

std::string plan_mismatch(const std::vector<zarnith_thread_t>& threads, const run_plan_t& plan)
{
    if (plan.readers < 0)
        return "";
    const size_t planned = static_cast<size_t>(plan.readers) + static_cast<size_t>(plan.writers);
    if (threads.size() != planned)
        return std::to_string(threads.size()) + " result lines for a run of " + std::to_string(planned) + " threads";
    long readers = 0, writers = 0;
    for (const zarnith_thread_t& t : threads) {
        readers += t.task == "reader";
        writers += t.task == "writer";
    }
    if (readers > plan.readers || writers > plan.writers)
        return std::to_string(readers) + " readers and " + std::to_string(writers) + " writers reported for a run of " +
               std::to_string(plan.readers) + " and " + std::to_string(plan.writers);
    std::vector<bool> seen(plan.cores.size(), false);
    for (size_t n = 0; n < threads.size() && !plan.cores.empty(); ++n) {
        const zarnith_thread_t& t = threads[n];
        size_t i = 0;
        while (i < plan.cores.size() && (seen[i] || plan.cores[i].core != t.core))
            ++i;
        if (i == plan.cores.size())
            return "result line " + std::to_string(n + 1) + " is for core " + std::to_string(t.core) +
                   ", which the run did not use (or had already reported)";
        if (t.task != "unknown" && t.task != plan.cores[i].role)
            return "result line " + std::to_string(n + 1) + " reports a " + t.task + " on core " +
                   std::to_string(t.core) + ", where the run placed a " + plan.cores[i].role;
        seen[i] = true;
    }
    return "";
}

// A timed interval longer than the whole run, or more nanoseconds per operation than the interval
// holds, cannot have been measured (1e308 ns per operation would become inf in a report).
static std::string impossible_figure(const std::vector<zarnith_thread_t>& threads, double wall_ms)
{
    for (const zarnith_thread_t& t : threads) {
        const double interval_ns = static_cast<double>(t.end_ns - t.begin_ns);
        // A second of grace: the wall time is taken around the whole process, the interval inside.
        if (interval_ns > wall_ms * 1e6 + 1e9)
            return "core " + std::to_string(t.core) + " claims a timed interval of " + seconds_text(interval_ns / 1e9) +
                   " s in a run that took " + seconds_text(wall_ms / 1e3) + " s";
        if (t.ns_per_op > std::max(interval_ns, wall_ms * 1e6))
            return "core " + std::to_string(t.core) + " claims " + seconds_text(t.ns_per_op) +
                   " ns per operation, more than its timed interval of " + seconds_text(interval_ns) + " ns";
    }
    return "";
}

static void classify_exit(zarnith_outcome_t& o, const process_result_t& run)
{
    // The instrument's standard error is untrusted bytes: kept printable wherever it is shown.
    const std::string last = printable(last_nonempty_line(run.err));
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
    if (run.out_truncated) {
        o.message = "standard output exceeds " + std::to_string(max_captured) + " bytes";
        return;
    }
    try {
        o.threads = parse_result_lines(run.out);
    } catch (const survey_error& e) {
        o.message = e.what();
        return;
    }
    if (o.threads.empty()) {
        o.message = "no result lines";
        return;
    }
    o.message = plan_mismatch(o.threads, plan_of(o.command));
    if (o.message.empty())
        o.message = impossible_figure(o.threads, run.wall_ms);
    if (o.message.empty())
        o.kind = outcome_kind_t::ok;
}

zarnith_outcome_t run_zarnith(const std::string& path, const std::vector<std::string>& args, double timeout_s)
{
    zarnith_outcome_t o;
    o.command.push_back(path);
    o.command.insert(o.command.end(), args.begin(), args.end());
    const process_result_t run = run_process({o.command, "", timeout_s, true});
    o.wall_ms = run.wall_ms;
    o.result_lines = run.out;
    if (run.ending == process_ending_t::timed_out) {
        o.kind = outcome_kind_t::timed_out;
        o.message = "did not finish within " + seconds_text(timeout_s) + " s; ended";
        return o;
    }
    if (run.ending == process_ending_t::stopped) {
        o.kind = outcome_kind_t::stopped;
        o.message = "stopped by request; ended";
        return o;
    }
    o.status = run.status;
    o.signal = run.signal;
    classify_exit(o, run);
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
    // The instrument's output is untrusted bytes: what is not UTF-8 is kept as \xHH escapes.
    json command = json::array();
    for (const std::string& word : o.command)
        command.push_back(text_for_json(word));
    return {{"command", command},         {"outcome", outcome_name(o.kind)}, {"status", o.status},
            {"signal", o.signal},         {"message", text_for_json(o.message)},
            {"result_lines", text_for_json(o.result_lines)},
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
    // The figures are the instrument's word, the wall time is measured here: a run of more sweeps
    // than the probe takes at most that much longer, whatever its threads claimed.
    const double measured_bound_ms =
        probe.wall_ms * std::max(1.0, static_cast<double>(c.sweeps) / static_cast<double>(probe_sweeps));
    c.expected_ms = std::min(c.expected_ms, measured_bound_ms);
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
