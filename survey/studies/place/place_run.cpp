/*
 * Runs the user's command on the advised, worst and typical placements and unpinned, and works out
 * whether the advised cores made a measurable difference. check_program_settings and
 * program_log_path refuse bad settings before anything starts; add_program_run then picks the
 * placements, has run_program_placements run them in shuffled rounds, and copies the outcome into
 * the study's figures, findings and flags. judge_program_run turns the collected figures into
 * comparisons and a verdict, both after a run and after reading a saved one. The JSON, text, CSV,
 * page and compare functions all render the same program_run_t, and placements are matched by name
 * throughout.
 */
#include "place_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>

#include "cores.h"
#include "csv.h"
#include "files.h"
#include "format.h"
#include "groups.h"
#include "json_input.h"
#include "page_parts.h"
#include "partial_json.h"
#include "place.h"
#include "process.h"
#include "runner.h"
#include "study_json.h"
#include "survey_error.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

namespace {

// The names program_placements hands out and the ones program_run_from_json accepts.
// judge_program_run and add_program_run look placements up by these strings, so a name changed in
// one place drops out of the comparisons without an error.
const char* const placement_names[] = {"advised", "worst", "typical", "unpinned"};

// The typical placement is looked for among every placement, or this many drawn ones.
constexpr size_t typical_sample = 20000;

// What a failure report keeps of the error output: the lines a reader needs to see why.
constexpr size_t tail_lines = 5;
// Counted after the lines are joined, so five long lines can still be cut: five of 200 bytes join
// to 1012, of which the last 600 stay.
constexpr size_t tail_bytes = 600;

// Whether two paths lead to one file. weakly_canonical resolves links and dots in the part of a
// path that exists, so a file not yet created can be compared too. An empty name matches nothing,
// which lets callers pass unset options without testing them first.
bool same_file(const std::string& a, const std::string& b)
{
    std::error_code error;
    return !a.empty() && !b.empty() &&
           std::filesystem::weakly_canonical(a, error) == std::filesystem::weakly_canonical(b, error);
}

// A plain comma list in the placement's own order (stage order for a pipeline): what a program that
// pins its own threads splits on commas, with no ranges to expand.
std::string comma_list(const std::vector<int>& cores)
{
    // {4, 0, 2} gives "4,0,2", unsorted; an empty list gives an empty text.
    std::string text;
    for (int c : cores)
        text += (text.empty() ? "" : ",") + std::to_string(c);
    return text;
}

// The one text for a placement's cores: {cores} in the arguments, the environment variable and the
// log's header all take it from here, so they agree.
std::string all_cores(const program_placement_t& p)
{
    return comma_list(p.cores);
}

// The last lines of `text`, at most tail_lines of them and tail_bytes in all, on one line, made
// printable.
std::string tail_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    // Drops from the front, since the reason for a failure tends to stand at the end of the error
    // output.
    if (lines.size() > tail_lines)
        lines.erase(lines.begin(), lines.end() - long(tail_lines));
    std::string tail = joined(lines, " / ");
    if (tail.size() > tail_bytes)
        tail = "..." + tail.substr(tail.size() - tail_bytes);
    return printable(tail);
}

// The median over all unordered pairs of the cores, so 4 cores give 6 values. It is NAN when one
// of the pairs has no figure or when there are fewer than two cores; callers have to test for that
// before comparing.
double median_pair(const latency_matrix_t& m, const std::vector<int>& cores)
{
    std::vector<double> v;
    for (size_t i = 0; i < cores.size(); ++i)
        for (size_t j = i + 1; j < cores.size(); ++j) {
            const double x = pair_ns(m, cores[i], cores[j]);
            // One unmeasured pair voids the whole placement: a median of the remaining pairs would
            // not be comparable with that of a fully measured one.
            if (std::isnan(x))
                return NAN;
            v.push_back(x);
        }
    return v.empty() ? NAN : median(v);
}

// The number of ways to choose k of n, or more than `cap` as cap + 1.
size_t choices(size_t n, size_t k, size_t cap)
{
    // Multiplies and divides in turn, in floating point, so a large n and k cannot overflow an
    // integer. For 5 choose 2 the count goes 1, 5, 10. Rounding matters little, as the exact
    // number is used just up to the cap.
    double count = 1;
    for (size_t i = 0; i < k; ++i)
        count = count * double(n - i) / double(i + 1);
    return count > double(cap) ? cap + 1 : size_t(std::llround(count));
}

// A time as given (0.3, 600), without the zeros a fixed precision adds.
std::string seconds_words(double s)
{
    char text[32];
    snprintf(text, sizeof text, "%g", s);
    return text;
}

// How a run ended, in words; empty when it gave its figure.
std::string ending_text(const process_result_t& r, double timeout_s)
{
    // An empty text doubles as the sign of success: run_program_placements reads a figure only
    // then. A program that prints its metric and exits with status 3 therefore counts as failed.
    switch (r.ending) {
    case process_ending_t::timed_out:
        return "timed out after " + seconds_words(timeout_s) + " s (--run-timeout)";
    case process_ending_t::signalled:
        return "killed by signal " + std::to_string(r.signal) + " (" + strsignal(r.signal) + ")";
    case process_ending_t::stopped:
        return "stopped";
    case process_ending_t::exited:
        return r.status == 0 ? "" : "exit status " + std::to_string(r.status);
    }
    return "";
}

// The first group of the last line of `out` that the regex matches, read as a number; sets `why`
// when there is none.
std::optional<double> metric_of(const std::string& out, bool truncated, const std::regex& re, std::string& why)
{
    // Searches line by line and overwrites the earlier match, so "ops: 10" followed by "ops: 12"
    // yields 12. A match cannot span two lines, as the regex sees one at a time.
    std::optional<std::string> last;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        for (auto it = line.cbegin(); std::regex_search(it, line.cend(), m, re);) {
            // A group that took no part in the match gives an empty text here, which the number
            // check below refuses.
            last = m[1].str();
            // A match of length zero would leave the search at the same position and the loop
            // would never end.
            if (m[0].length() == 0)
                break;
            it = m[0].second;
        }
    }
    // Tested before the missing match and even when one was found: the captured part may end
    // before the program's real last match, and an earlier value would pass for the final one. The
    // shift by 20 turns bytes into MiB.
    if (truncated) {
        why = "standard output ran beyond " + std::to_string(max_captured >> 20) + " MiB, so its last match is unknown";
        return std::nullopt;
    }
    if (!last) {
        why = "no match of --metric on standard output";
        return std::nullopt;
    }
    const std::string& text = *last;
    // The whole group must be a number. "12ms" fails because strtod stops before the end, "1e999"
    // because it sets errno, "inf" because it is not finite. The empty text needs its own test,
    // since there the end pointer already stands on the terminator. errno is cleared first because
    // strtod sets it on an error but does not reset it.
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v)) {
        why = "the match \"" + printable(text) + "\" of --metric is no number";
        return std::nullopt;
    }
    return v;
}

// A null file means nothing is logged, and log_run then does nothing; `note` says why when opening
// failed. run_program_placements closes the file, as the struct has no destructor to do so.
struct run_log_t {
    FILE* file = nullptr;
    std::string note;
};

// A log that cannot be opened does not end the study: the runs go ahead without it and the note
// reaches the result. Opening truncates an existing file, which is why the settings checks compare
// the log's path with the input and the result files first.
run_log_t open_log(const std::string& path)
{
    run_log_t log;
    if (path.empty())
        return log;
    log.file = fopen(path.c_str(), "w");
    if (log.file == nullptr)
        log.note = "the run log " + path + " could not be written (" + strerror(errno) + "); the command's output was discarded";
    return log;
}

// Writes one run's header and both output streams to the log, failed runs included.
void log_run(run_log_t& log, int run, int round, const program_placement_t& p, const std::string& status,
             const process_result_t& r)
{
    if (log.file == nullptr)
        return;
    fprintf(log.file, "== run %d: round %d, %s, cores %s: %s, %.6f s ==\n", run, round, p.name.c_str(),
            all_cores(p).c_str(), status.c_str(), r.wall_ms / 1e3);
    fprintf(log.file, "-- standard output%s --\n%s", r.out_truncated ? " (cut at 1 MiB)" : "", r.out.c_str());
    // Output without a final newline gets one, so that the next marker starts on a line of its
    // own.
    if (!r.out.empty() && r.out.back() != '\n')
        fputc('\n', log.file);
    fprintf(log.file, "-- standard error%s --\n%s", r.err_truncated ? " (cut at 1 MiB)" : "", r.err.c_str());
    if (!r.err.empty() && r.err.back() != '\n')
        fputc('\n', log.file);
    // Flushed after each run, so the finished runs are in the file even if this process ends
    // early.
    fflush(log.file);
}

// Returns a pointer into r.placements, null when no placement has the name. It stays valid only
// until that vector changes.
program_placement_run_t* find_run(program_run_t& r, const std::string& name)
{
    for (program_placement_run_t& p : r.placements)
        if (p.placement.name == name)
            return &p;
    return nullptr;
}

const program_placement_run_t* find_run(const program_run_t& r, const std::string& name)
{
    for (const program_placement_run_t& p : r.placements)
        if (p.placement.name == name)
            return &p;
    return nullptr;
}

// Empty for a metric, whose unit nobody stated; the wall time is in seconds. Callers treat an
// empty unit as "no unit to print".
std::string unit_of(const program_run_t& r)
{
    return r.metric.empty() ? "s" : "";
}

std::string figure_words(const program_run_t& r)
{
    return r.metric.empty() ? "wall time in s" : "the first group of --metric '" + printable(r.metric) + "' at its last match";
}

// Takes one decimal more than figure_decimals suggests, kept within 0 to 6.
std::string figure_text(double v)
{
    return decimals_text(v, std::clamp(figure_decimals(v) + 1, 0, 6));
}

std::string spread_words(const spread_t& s, const std::string& unit)
{
    if (!s.median)
        return "no figure";
    return figure_text(*s.median) + " (" + figure_text(*s.min) + " to " + figure_text(*s.max) + ")" +
           (unit.empty() ? "" : " " + unit);
}

// The figure a placement lost or gained against the advised one; none where either is missing or
// not above zero, since a ratio of such figures says nothing.
std::optional<double> factor_of(const spread_t& advised, const spread_t& other, const std::string& better)
{
    // Above 1 means the advised placement did better, whichever way the figure counts. With lower
    // better, 2 s advised against 3 s gives 3 / 2 = 1.5; with higher better, 300 against 200 gives
    // 300 / 200 = 1.5.
    if (!advised.median || !other.median || *advised.median <= 0 || *other.median <= 0)
        return std::nullopt;
    return better == "higher" ? *advised.median / *other.median : *other.median / *advised.median;
}

// a better than b (or as good) by the medians, in the direction of `better`.
bool at_least_as_good(double a, double b, const std::string& better)
{
    return better == "higher" ? a >= b : a <= b;
}

}  // namespace

// Finds the set of `threads` cores whose median pair lies closest to `median_ns`, so that the
// typical figure of the map can be tried with real cores. The result is ascending, not in stage
// order. It is empty when there are too few measured cores or no set with a full figure, and
// program_placements then leaves the placement out.
std::vector<int> typical_cores(const pairs_result& map, int threads, double median_ns)
{
    const place_map_t pm = place_map_of(map);
    const latency_matrix_t& m = map_figure(pm);
    std::vector<int> measured;
    // A core counts as measured once a single pair with another core has a figure. A set can still
    // hold an unmeasured pair; median_pair gives NAN for that one and it is skipped.
    for (int c : m.cores)
        if (std::any_of(m.cores.begin(), m.cores.end(), [&](int o) { return o != c && !std::isnan(pair_ns(m, c, o)); }))
            measured.push_back(c);
    // The clamp comes before the cast: a negative thread count would otherwise become a huge
    // unsigned number.
    const size_t n = measured.size(), k = size_t(std::max(threads, 0));
    if (k == 0 || n < k)
        return {};
    std::vector<int> best;
    double best_gap = INFINITY;
    // Keeps the best set so far. Sorting first makes two orders of the same cores one candidate,
    // and an equal gap goes to the lexicographically smaller list, so {0, 3} wins over {1, 2}
    // whichever is seen first. A single core has no pair, so one thread ends with an empty result.
    const auto consider = [&](std::vector<int> cores) {
        std::sort(cores.begin(), cores.end());
        const double v = median_pair(m, cores);
        if (std::isnan(v))
            return;
        const double gap = std::fabs(v - median_ns);
        if (gap < best_gap || (gap == best_gap && cores < best)) {
            best_gap = gap;
            best = std::move(cores);
        }
    };
    // Small maps are searched in full, larger ones by sample: 4 of 16 cores make 1820 sets and all
    // are tried, 4 of 32 make 35960 and 20000 draws stand in for them.
    if (choices(n, k, typical_sample) <= typical_sample) {
        // Positions into `measured`, kept strictly increasing, so that each set comes up once. For
        // n = 4 and k = 2 they run 01, 02, 03, 12, 13, 23.
        std::vector<size_t> at(k);
        for (size_t i = 0; i < k; ++i)
            at[i] = i;
        for (;;) {
            std::vector<int> cores;
            for (size_t i : at)
                cores.push_back(measured[i]);
            consider(cores);
            // Finds the rightmost position not yet at its highest value, which for position i - 1
            // is n - k + i - 1. When there is none, the last set has been tried.
            size_t i = k;
            while (i > 0 && at[i - 1] == n - k + i - 1)
                --i;
            if (i == 0)
                break;
            // Advances that position and packs the ones after it as low as they go. From {0, 3}
            // with n = 4, position 0 moves to 1 and the next becomes 2, giving {1, 2}.
            ++at[i - 1];
            for (size_t j = i; j < k; ++j)
                at[j] = at[j - 1] + 1;
        }
        return best;
    }
    // A fixed seed: the same map gives the same typical placement every time.
    std::mt19937_64 random(1);
    // Not reset between draws: the partial shuffle below gives a fresh draw from whatever order
    // the last one left.
    std::vector<int> all = measured;
    for (size_t s = 0; s < typical_sample; ++s) {
        // Shuffles just the first k entries, which is enough to draw k different cores. The
        // standard fixes the numbers mt19937_64 produces but not those of its distributions, so
        // the plain remainder keeps the result the same across standard libraries.
        for (size_t i = 0; i < k; ++i)
            std::swap(all[i], all[i + random() % (n - i)]);
        consider(std::vector<int>(all.begin(), all.begin() + long(k)));
    }
    return best;
}

// Needs at least one recorded failure, so a study that was never run, or was stopped before its
// first run, does not count as having measured nothing.
bool program_measured_nothing(const program_run_t& r)
{
    return !r.failed.empty() && std::all_of(r.placements.begin(), r.placements.end(),
                                            [](const program_placement_run_t& p) { return p.values.empty(); });
}

// Builds the placements in the order the results keep. The unpinned one carries every CPU this
// process may use, which leaves the choice to the scheduler. Services go with the advised and
// worst placements; the typical one is a plain set of cores without a split.
std::vector<program_placement_t> program_placements(const place_answer_t& a, const pairs_result& map,
                                                    const std::vector<int>& allowed)
{
    std::vector<int> typical;
    if (a.typical_ns.median)
        typical = typical_cores(map, int(a.cores.size()), *a.typical_ns.median);
    // A placement without cores would run unpinned under another name: it is left out.
    std::vector<program_placement_t> all{{"advised", a.cores, a.services}, {"worst", a.worst_cores, a.worst_services},
                                         {"typical", typical, {}},
                                         {"unpinned", allowed, {}}};
    std::erase_if(all, [](const program_placement_t& p) { return p.cores.empty(); });
    return all;
}

// Puts the core list in place of {cores} wherever it stands in an argument, more than once if need
// be: "--cpus={cores}" with cores 0 and 2 becomes "--cpus=0,2". No shell is involved here, so an
// argument stays one argument.
std::vector<std::string> program_arguments(const std::vector<std::string>& command, const program_placement_t& p)
{
    const std::string list = all_cores(p);
    std::vector<std::string> out;
    for (std::string arg : command) {
        // 7 is the length of "{cores}". The next search starts behind the inserted list, so
        // replaced text is not scanned again.
        for (size_t at = arg.find("{cores}"); at != std::string::npos; at = arg.find("{cores}", at + list.size()))
            arg.replace(at, 7, list);
        out.push_back(std::move(arg));
    }
    return out;
}

// Tells the program its cores and the placement's name, for one that pins its own threads. The
// services variable is set just when the placement has a split; commas part the cores of a service
// and semicolons the services, so {0, 1} and {4, 5} give "0,1;4,5".
std::vector<std::string> program_environment(const program_placement_t& p)
{
    std::vector<std::string> env{"ZARNITH_CORES=" + all_cores(p), "ZARNITH_PLACEMENT=" + p.name};
    if (!p.services.empty()) {
        std::vector<std::string> lists;
        for (const std::vector<int>& s : p.services)
            lists.push_back(comma_list(s));
        env.push_back("ZARNITH_SERVICES=" + joined(lists, ";"));
    }
    return env;
}

// Resolves the command's name to a file to execute, or throws survey_error. check_program_settings
// calls it for the throw alone, before a map is measured for nothing; run_program_placements calls
// it again for the path.
std::string program_path(const std::string& name)
{
    const auto runnable = [](const std::string& path) {
        // The regular-file test is needed because a directory can pass the X_OK check as well.
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
    };
    if (name.empty())
        throw survey_error("place --run: the command's name is empty");
    // A name with a slash is taken as a path as it stands, with no search through PATH, as a shell
    // does it.
    if (name.find('/') != std::string::npos) {
        if (!runnable(name))
            throw survey_error("place --run: " + printable(name) + " is no program this process may run");
        return name;
    }
    const char* path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    // An empty entry in PATH stands for the current directory. An unset PATH gives no entries at
    // all, so the search ends in the error below.
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (const std::string full = (dir.empty() ? "." : dir) + "/" + name; runnable(full))
            return full;
    throw survey_error("place --run: no program " + printable(name) + " on PATH");
}

namespace {

// Whether `document`'s conditions name this machine: the same processor and online CPUs.
std::string other_machine(const survey_document_t& document, const conditions_t& machine)
{
    // Returns the reason the document is of another machine, in words for the error message, and
    // an empty text when nothing differs.
    const json& c = json_member(document.json, "conditions");
    if (!c.is_object())
        return "it records no machine";
    // A model that is not recorded as a string is passed over, while the online CPUs are compared
    // in either case.
    const json& model = json_member(c, "cpu_model");
    if (model.is_string() && model.get<std::string>() != machine.cpu_model)
        return "its processor is " + printable(model.get<std::string>()) + ", this one's " + printable(machine.cpu_model);
    if (const std::vector<int> online = ints_in(json_member(c, "online")); online != machine.online)
        return "its online CPUs are " + format_core_list(online) + ", this machine's " + format_core_list(machine.online);
    return "";
}

}  // namespace

// Throws survey_error at the first setting that cannot work, and returns normally otherwise. How
// far it gets depends on what `run` holds: the command, regex and log checks need no map, while
// the cores are checked once both a map and an answer are there. Without --run a stray command is
// the one thing refused.
void check_program_settings(const place_run_t& run, const survey_document_t* from_document, const conditions_t& machine)
{
    const place_settings_t& place = run.settings;
    const place_program_settings_t& s = place.program;
    if (!s.run) {
        if (!s.command.empty())
            throw survey_error("place: a command after the pattern runs only with --run (place PATTERN --run -- CMD ARGS...)");
        return;
    }
    if (s.command.empty())
        throw survey_error("place --run: give the command after --: place PATTERN --run -- CMD ARGS...");
    program_path(s.command[0]);
    // Compiling the regex here reports a bad one before any run. One group is required because
    // metric_of reads the first group of each match. The handler below takes regex_error, so the
    // message about the missing group passes through it.
    if (!s.metric.empty()) {
        try {
            if (std::regex(s.metric).mark_count() < 1)
                throw survey_error("place --metric " + printable(s.metric) + ": put the number in a group, as in 'ops: ([0-9.]+)'");
        } catch (const std::regex_error& e) {
            throw survey_error("place --metric " + printable(s.metric) + ": no regular expression (" + e.what() + ")");
        }
    }
    // Opening the log truncates the file, and the map to be read would be gone.
    if (same_file(s.log_file, place.from))
        throw survey_error("place --run-log " + s.log_file + ": that is the --from file, which it would overwrite");
    if (!s.log_file.empty())
        check_writable_file(s.log_file);
    if (run.source == "imported")
        throw survey_error("place --run: the map is a matrix imported from another machine, whose CPU numbers are not "
                           "this machine's; measure the map here (leave out --from) or read one saved here");
    // Core numbers mean something only on the machine they were taken on, so a saved map has to
    // match in processor model and online CPUs. Without a document there is nothing to compare and
    // the check is passed over.
    if (run.source == "saved" && from_document)
        if (const std::string other = other_machine(*from_document, machine); !other.empty())
            throw survey_error("place --run: " + place.from + " was not saved on this machine (" + other +
                               "), so its CPU numbers need not be this machine's; measure the map here");
    if (!run.map)
        return;
    // A map read from a file answers now: every core of its placements must be one to run on here.
    if (!run.answer)
        return;
    // Goes through the same list that will be run, so a core that is not allowed stops the study
    // before the first run and not halfway through a round. The unpinned placement is the allowed
    // list itself and passes.
    for (const program_placement_t& p : program_placements(*run.answer, *run.map, machine.allowed))
        for (int c : p.cores)
            if (std::find(machine.allowed.begin(), machine.allowed.end(), c) == machine.allowed.end())
                throw survey_error("place --run: core " + std::to_string(c) + " of the " + p.name +
                                   " placement is not one this process may run on");
}

// Chooses where the log goes: --run-log first, then the output directory, then beside the JSON or
// CSV file, and an empty path when none applies, which means the output is discarded. Throws when
// the --run-log file is also a result file.
std::string program_log_path(const place_program_settings_t& s, const output_settings_t& out)
{
    if (!s.run)
        return "";
    // The log is written as the program runs: over a result file it would be lost, over an input destroyed.
    if (!s.log_file.empty()) {
        // Unset names may be empty here, as same_file matches no empty name.
        std::vector<std::string> results{out.json_file, out.csv_file};
        if (!out.out_dir.empty())
            for (const char* name : {"survey.json", "report.txt", "place.csv"})
                results.push_back((std::filesystem::path(out.out_dir) / name).string());
        for (const std::string& file : results)
            if (same_file(s.log_file, file))
                throw survey_error("place --run-log " + s.log_file + ": that is a result file too");
        return s.log_file;
    }
    if (!out.out_dir.empty())
        return (std::filesystem::path(out.out_dir) / "place-run.log").string();
    // The extension is replaced, so "a/map.json" gets "a/map.run.log". A name of "-" is no file to
    // put a log beside and is passed over.
    for (const std::string& file : {out.json_file, out.csv_file})
        if (!file.empty() && file != "-")
            return std::filesystem::path(file).replace_extension(".run.log").string();
    return "";
}

// Runs each placement once per round and gathers a figure or a failure for each run. The command
// must not be empty. A failed run does not end the loop, but a stop does; what was measured until
// then is kept, summed up and judged.
program_run_t run_program_placements(const place_program_settings_t& s, const std::vector<program_placement_t>& placements,
                                     const std::string& log_path, bool quiet)
{
    program_run_t r;
    r.command = s.command;
    r.metric = s.metric;
    r.better = s.better;
    r.repeats = s.repeats;
    // The placements keep the caller's order here, whatever order the rounds run them in.
    for (const program_placement_t& p : placements)
        r.placements.push_back({p, {}, {}, 0, {}});
    run_log_t log = open_log(log_path);
    // The path is recorded only when the file really opened, so a result does not point to a log
    // that was not written.
    r.log = log.file != nullptr ? log_path : "";
    r.note = log_path.empty() ? "the command's output was discarded (--run-log FILE, --out or --json keeps it)" : log.note;
    const std::string path = program_path(s.command[0]);
    const std::optional<std::regex> re = s.metric.empty() ? std::nullopt : std::optional<std::regex>(std::regex(s.metric));
    // The seed goes into the result together with the orders themselves. The standard does not fix
    // how std::shuffle uses its generator, so the seed alone need not reproduce the orders with
    // another library.
    r.seed = std::random_device{}();
    std::mt19937_64 random(r.seed);
    int runs = 0;
    progress_t progress = start_progress("place --run", long(s.repeats) * long(placements.size()), quiet);
    for (int round = 1; round <= s.repeats && r.complete; ++round) {
        // A fresh order each round: a drift of the machine falls on every placement alike.
        std::vector<size_t> order(r.placements.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), random);
        // Filled as the runs finish, so an interrupted round leaves a shorter list, possibly an
        // empty one.
        r.orders.emplace_back();
        for (size_t at : order) {
            // Asked before each run, so a stop that comes between two runs starts no further one.
            if (stop_requested()) {
                r.complete = false;
                break;
            }
            program_placement_run_t& p = r.placements[at];
            process_request_t request;
            request.command = program_arguments(s.command, p.placement);
            // The name was resolved once before the loop; using that path makes every run execute
            // the same file, and it replaces whatever the argument expansion made of the name.
            request.command[0] = path;
            request.timeout_s = s.timeout_s;
            request.cpus = p.placement.cores;
            request.environment = program_environment(p.placement);
            process_result_t result;
            std::string status;
            // An error thrown for one run costs that run alone: its message becomes the status,
            // and the run is counted as failed below.
            try {
                result = run_process(request);
                status = ending_text(result, s.timeout_s);
            } catch (const survey_error& e) {
                status = e.what();
            }
            // A run cut short by a stop leaves no trace in the orders, values or failures, since
            // its time says nothing about the placement.
            if (result.ending == process_ending_t::stopped) {
                r.complete = false;
                break;
            }
            r.orders.back().push_back(p.placement.name);
            std::optional<double> value;
            // metric_of fills `status` whenever it returns no value, so an empty status below
            // means there is a value to read. Without a metric the wall time counts, 1500 ms as
            // 1.5.
            if (status.empty())
                value = re ? metric_of(result.out, result.out_truncated, *re, status) : result.wall_ms / 1e3;
            log_run(log, ++runs, round, p.placement, status.empty() ? "figure " + figure_text(*value) : status, result);
            progress_step(progress);
            if (value) {
                p.values.push_back(*value);
                continue;
            }
            // The failure keeps its round and the end of the error output, and the placement's
            // figure is then taken from the runs that did succeed.
            ++p.failures;
            r.failed.push_back({p.placement.name, round, status, tail_of(result.err)});
        }
        // Counts whole rounds only. After a stop in round 3 this stays 2, while the placements
        // that already ran in round 3 have three values.
        if (r.complete)
            ++r.rounds_done;
    }
    progress_end(progress);
    if (log.file != nullptr)
        fclose(log.file);
    // The medians and ranges must be in place before judge_program_run, which reads these and not
    // the single values.
    for (program_placement_run_t& p : r.placements)
        p.figure = spread_over(p.values);
    judge_program_run(r);
    return r;
}

// Rebuilds the comparisons, the verdict and the agreement with the map from the placements'
// figures alone, which is why it also serves a run read back from JSON. Without an advised
// placement there is nothing to compare against: the comparisons are cleared and the other two
// stay as they were.
void judge_program_run(program_run_t& r)
{
    r.against.clear();
    const program_placement_run_t* advised = find_run(r, "advised");
    if (advised == nullptr)
        return;
    const std::string unit = unit_of(r);
    std::vector<std::string> beyond, within, missing;
    for (const char* name : {"worst", "typical", "unpinned"}) {
        const program_placement_run_t* other = find_run(r, name);
        if (other == nullptr)
            continue;
        // Stored even when a figure is missing, with no factor then, so the result still names the
        // pair.
        program_comparison_t c{name, factor_of(advised->figure, other->figure, r.better),
                               ranges_apart(advised->figure, other->figure)};
        r.against.push_back(c);
        if (!advised->figure.median || !other->figure.median) {
            missing.push_back(name);
            continue;
        }
        // Equal medians count as faster. The printed factor is turned to match the word: a factor
        // of 0.8 reads as "1.25x slower".
        const bool faster = at_least_as_good(*advised->figure.median, *other->figure.median, r.better);
        const std::string ranges = spread_words(advised->figure, unit) + " against " + spread_words(other->figure, unit);
        const std::string factor = c.factor ? decimals_text(faster ? *c.factor : 1 / *c.factor, 2) + "x " : "";
        if (c.beyond_spread)
            beyond.push_back(std::string("the advised placement is ") + factor + (faster ? "faster" : "slower") +
                             " than the " + name + " one beyond both spreads: " + ranges);
        else
            within.push_back(std::string("against the ") + name + " one " + (c.factor ? decimals_text(*c.factor, 2) + "x, " : "") +
                             "inside the spreads: " + ranges);
    }
    // Differences beyond both spreads come first. "No difference" is said only when there are none
    // of those but at least one comparison inside the spreads; those and the missing ones follow
    // as detail.
    std::vector<std::string> parts = beyond;
    if (beyond.empty() && !within.empty())
        parts.push_back("no difference for this program on this machine");
    parts.insert(parts.end(), within.begin(), within.end());
    if (!missing.empty())
        parts.push_back("no figure to compare for " + and_list(missing));
    // Without an advised figure each comparison ended up in `missing`, so this one sentence
    // replaces that list.
    if (!advised->figure.median)
        parts = {"no figure for the advised placement: every run of it failed or none ran"};
    r.verdict = parts.empty() ? "" : upper_first(joined(parts, "; ")) + ".";
    const program_placement_run_t* worst = find_run(r, "worst");
    const program_placement_run_t* typical = find_run(r, "typical");
    // Stays unset unless the advised, typical and worst placements all have a figure. It compares
    // medians only, ties included and spreads ignored: with lower better, 1.0, 1.2 and 1.5 agree.
    // The unpinned placement has no part in it, as the map predicts no figure for it.
    r.agrees_with_map.reset();
    if (worst != nullptr && typical != nullptr && advised->figure.median && worst->figure.median && typical->figure.median)
        r.agrees_with_map = at_least_as_good(*advised->figure.median, *typical->figure.median, r.better) &&
                            at_least_as_good(*typical->figure.median, *worst->figure.median, r.better);
}

// Runs the program for a study that already has its answer and adds the outcome to it. Does
// nothing without --run; when the runs cannot start, the study still gets a program record that
// says why.
void add_program_run(place_result& study, const place_program_settings_t& s, const conditions_t& machine,
                     const std::string& log_path, bool quiet)
{
    if (!s.run)
        return;
    // Not run at all: the run records why, with its settings.
    const auto not_run = [&](const std::string& why) {
        // Carries the settings but no placements, so the record shows what was asked for and its
        // note the reason.
        program_run_t none;
        none.command = s.command;
        none.metric = s.metric;
        none.better = s.better;
        none.repeats = s.repeats;
        none.note = why;
        none.complete = !stop_requested();
        study.program = std::move(none);
    };
    if (!study.answer || !study.map)
        return not_run("not run: the map gave no placement");
    if (stop_requested())
        return not_run("not run: a stop came first");
    program_run_t r;
    r = run_program_placements(s, program_placements(*study.answer, *study.map, machine.allowed), log_path, quiet);
    const place_answer_t& a = *study.answer;
    // Puts the map's prediction beside the measured figure. The unpinned placement gets an empty
    // spread.
    for (program_placement_run_t& p : r.placements)
        p.map_ns = p.placement.name == "advised" ? a.predicted_ns
                   : p.placement.name == "worst" ? a.worst_ns
                   : p.placement.name == "typical" ? a.typical_ns
                                                   : spread_t{};
    const std::string unit = unit_of(r);
    // A placement whose runs all failed adds no figure to the study; its failures show in the flag
    // below.
    for (const program_placement_run_t& p : r.placements)
        if (p.figure.median)
            study.common.figures.push_back({"run_" + p.placement.name, "place run: " + p.placement.name + " cores, your program",
                                            unit, p.figure, r.better});
    const std::string agreement = !r.agrees_with_map ? ""
                                  : *r.agrees_with_map ? " Its figures agree in order with the map's prediction (advised, typical, worst)."
                                                       : " Its figures do not agree in order with the map's prediction (advised, typical, worst).";
    study.common.findings.push_back("Your program (" + figure_words(r) + ", " + std::to_string(r.rounds_done) +
                                    " interleaved rounds): " + r.verdict + agreement);
    if (!r.failed.empty())
        study.common.flags.push_back(make_flag("program_failed", std::to_string(r.failed.size()) + " of the program's runs gave no figure; "
                                                                 "the first: " + r.failed[0].placement + ", " + r.failed[0].status));
    // Can only lower the study's mark: a complete program run does not make an incomplete study
    // whole.
    if (!r.complete)
        study.common.complete = false;
    // Moved last, because the figures, findings and flags above still read from `r`.
    study.program = std::move(r);
}

// The form program_run_from_json reads back. Absent figures, metric, log and agreement are written
// as null and not left out, while "services" appears only for a placement that has them.
json to_json(const program_run_t& r)
{
    json placements = json::array();
    for (const program_placement_run_t& p : r.placements) {
        json one = {{"name", p.placement.name}, {"cores", p.placement.cores}, {"values", p.values},
                    {"median", p.figure.median ? json(*p.figure.median) : json(nullptr)},
                    {"min", p.figure.min ? json(*p.figure.min) : json(nullptr)},
                    {"max", p.figure.max ? json(*p.figure.max) : json(nullptr)},
                    {"failures", p.failures},
                    {"map_ns", to_json(p.map_ns)}};
        if (!p.placement.services.empty())
            one["services"] = p.placement.services;
        placements.push_back(one);
    }
    json failed = json::array();
    for (const program_failure_t& f : r.failed)
        failed.push_back({{"placement", f.placement}, {"round", f.round}, {"status", f.status}, {"stderr_tail", f.stderr_tail}});
    // The beyond_spread flags are written twice: in the list beside their factors, and in an
    // object keyed by the other placement's name.
    json against = json::array(), beyond = json::object();
    for (const program_comparison_t& c : r.against) {
        against.push_back({{"name", c.against}, {"factor", c.factor ? json(*c.factor) : json(nullptr)}, {"beyond_spread", c.beyond_spread}});
        beyond[c.against] = c.beyond_spread;
    }
    return {{"command", r.command},
            {"metric", r.metric.empty() ? json(nullptr) : json(r.metric)},
            {"unit", unit_of(r)},
            {"better", r.better},
            {"repeats", r.repeats},
            {"rounds_done", r.rounds_done},
            {"seed", r.seed},
            {"orders", r.orders},
            {"placements", placements},
            {"failed", failed},
            {"against", against},
            {"verdict", r.verdict},
            {"beyond_spread", beyond},
            {"agrees_with_map", r.agrees_with_map ? json(*r.agrees_with_map) : json(nullptr)},
            {"log", r.log.empty() ? json(nullptr) : json(r.log)},
            {"note", r.note},
            {"complete", r.complete}};
}

namespace {

std::optional<double> optional_number(const json_place_t& at, const char* key)
{
    const std::optional<json_place_t> v = optional_member_of(at, key);
    return v ? std::optional<double>(number_of(*v)) : std::nullopt;
}

}  // namespace

// Rebuilds a run from its JSON form. The command, direction, repeats, placements and verdict are
// required; rounds, seed, orders, failures and note fall back to zero or empty when absent. The
// unit is not read, since unit_of derives it from the metric.
program_run_t program_run_from_json(const json_place_t& at)
{
    program_run_t r;
    r.command = text_list_of(member_of(at, "command"));
    if (const std::optional<json_place_t> metric = optional_member_of(at, "metric"))
        r.metric = text_of(*metric);
    r.better = text_in(at, "better");
    // Refused here because the comparisons test just for "higher": any other word would silently
    // be taken as "lower".
    if (r.better != "lower" && r.better != "higher")
        throw document_error(at.path + ".better: \"" + r.better + "\" is neither lower nor higher");
    r.repeats = int_in(at, "repeats");
    r.rounds_done = optional_int_of(at, "rounds_done").value_or(0);
    r.seed = optional_seed_of(at, "seed").value_or(0);
    r.orders = optional_list_of<std::vector<std::string>>(at, "orders", text_list_of);
    r.placements = list_of<program_placement_run_t>(member_of(at, "placements"), [](const json_place_t& p) {
        program_placement_run_t one;
        one.placement.name = text_in(p, "name");
        // An unknown name would be looked up by nobody and drop out of the comparisons, so it is
        // an error.
        if (std::find(std::begin(placement_names), std::end(placement_names), one.placement.name) == std::end(placement_names))
            throw document_error(p.path + ".name: \"" + one.placement.name + "\" is no placement (advised, worst, typical, unpinned)");
        one.placement.cores = int_list_of(member_of(p, "cores"));
        one.placement.services = optional_list_of<std::vector<int>>(p, "services", int_list_of);
        one.values = list_of<double>(member_of(p, "values"), number_of);
        // Taken as recorded, not worked out again from the values.
        one.figure = {optional_number(p, "median"), optional_number(p, "min"), optional_number(p, "max")};
        one.failures = int_in(p, "failures");
        one.map_ns = optional_spread(p, "map_ns").value_or(spread_t{});
        return one;
    });
    r.failed = optional_list_of<program_failure_t>(at, "failed", [](const json_place_t& f) {
        return program_failure_t{text_in(f, "placement"), int_in(f, "round"), text_in(f, "status"), text_in(f, "stderr_tail")};
    });
    r.verdict = text_in(at, "verdict");
    // Holds only for a run without an advised placement; with one, judge_program_run sets the
    // agreement anew from the figures.
    if (const std::optional<json_place_t> agrees = optional_member_of(at, "agrees_with_map"))
        r.agrees_with_map = flag_of(*agrees);
    if (const std::optional<json_place_t> log = optional_member_of(at, "log"))
        r.log = text_of(*log);
    r.note = optional_text_of(at, "note").value_or("");
    if (const std::optional<json_place_t> complete = optional_member_of(at, "complete"))
        r.complete = flag_of(*complete);
    // The comparisons follow from the figures; read back, they are worked out again.
    const std::string verdict = r.verdict;
    // Judging also rewrites the verdict, so the saved wording is set aside and put back: a reader
    // sees the sentence the run was saved with.
    judge_program_run(r);
    r.verdict = verdict;
    return r;
}

namespace {

// The header and one row per placement, shared by the terminal text and the page so that both show
// the same table. The prediction shows "-" where the map has none.
std::vector<std::vector<std::string>> program_rows(const program_run_t& r)
{
    const std::string unit = unit_of(r);
    std::vector<std::vector<std::string>> rows{
        {"placement", "cores", "map: ns", unit.empty() ? "figure" : "figure: " + unit, "runs", "failures"}};
    for (const program_placement_run_t& p : r.placements)
        rows.push_back({p.placement.name, p.placement.cores.empty() ? "-" : format_core_list(p.placement.cores),
                        p.map_ns.median ? summary_text(p.map_ns, 1) : "-", summary_text(p.figure, figure_text),
                        std::to_string(p.values.size()), std::to_string(p.failures)});
    return rows;
}

}  // namespace

// The report for the terminal. A study whose program was not run has no placements and no verdict,
// so it prints the heading, the line of rounds and the note with the reason.
std::string program_run_text(const program_run_t& r, bool color)
{
    std::string text = "\n" + paint("Your program: " + printable(command_text(r.command)), "1", color) + "\n" +
                       figure_words(r) + ", " + r.better + " is better; " + std::to_string(r.rounds_done) + " of " +
                       std::to_string(r.repeats) + " rounds, each placement once per round in a random order\n";
    // One alignment letter per column of program_rows: a column added there needs a letter here.
    if (!r.placements.empty())
        text += "\n" + table_text(program_rows(r), "llrrrr", color);
    if (!r.verdict.empty())
        text += r.verdict + "\n";
    if (r.agrees_with_map)
        text += std::string("The order ") + (*r.agrees_with_map ? "agrees" : "does not agree") +
                " with the map's prediction (advised, typical, worst).\n";
    for (const program_failure_t& f : r.failed)
        text += paint("FAILED: ", "31", color) + f.placement + ", round " + std::to_string(f.round) + ": " + f.status +
                (f.stderr_tail.empty() ? "" : "; its error output ends: " + f.stderr_tail) + "\n";
    if (!r.complete)
        text += paint("INCOMPLETE: ", "33", color) + "a stop ended the runs after " + std::to_string(r.rounds_done) +
                " whole rounds\n";
    if (!r.log.empty())
        text += "The command's output is in " + r.log + ".\n";
    // Notes are written in lower case without a full stop, since the capital and the stop are
    // added here.
    if (!r.note.empty())
        text += upper_first(r.note) + ".\n";
    return text;
}

// Widens the place study's CSV by six columns and adds one row per placement. Existing lines get
// six commas, that is six empty fields, so all rows keep the same width.
std::string with_program_csv(const std::string& place_csv, const program_run_t& r)
{
    std::string out;
    std::istringstream lines(place_csv);
    bool header = true;
    for (std::string line; std::getline(lines, line); header = false)
        out += line + (header ? ",program_median,program_min,program_max,program_unit,program_runs,program_failures" : ",,,,,,") + "\n";
    // A program row: the map's figure of the placement in the map's columns, the program's own in its.
    for (const program_placement_run_t& p : r.placements) {
        // The fields up to the program's own spread have to fill exactly the columns place_csv
        // already has; the null holds one of them empty. A column added to that table must be
        // added here too, or the program's figures shift under the wrong headings.
        std::vector<json> fields{p.placement.name, "program", p.placement.cores.empty() ? "-" : format_core_list(p.placement.cores)};
        append(fields, spread_fields(p.map_ns));
        fields.push_back(nullptr);
        append(fields, spread_fields(p.figure));
        fields.push_back(unit_of(r).empty() ? "figure" : unit_of(r));
        fields.push_back(p.values.size());
        fields.push_back(p.failures);
        out += csv_row(fields);
    }
    return out;
}

// The same report as HTML. The command, metric, verdict and failure texts come from outside or
// quote what does, so they pass through escape before they enter the markup.
std::string program_run_page(const program_run_t& r)
{
    std::string s = "<h3>Your program: " + escape(command_text(r.command)) + "</h3>\n<p>" + escape(figure_words(r)) + ", " +
                    escape(r.better) + " is better; " + std::to_string(r.rounds_done) + " interleaved rounds.</p>\n";
    const std::vector<std::vector<std::string>> rows = program_rows(r);
    s += figures_table(rows);
    if (!r.verdict.empty())
        s += "<p>" + escape(r.verdict) + "</p>\n";
    for (const program_failure_t& f : r.failed)
        s += "<p class=\"flag\">Failed: " + escape(f.placement + ", round " + std::to_string(f.round) + ": " + f.status) + "</p>\n";
    return s;
}

// Compares two saved runs placement by placement. The result is null when either study has no
// program run, and a text without figures when command, metric or direction differ, since such
// numbers measure different things.
json program_compare(const program_run_t* a, const program_run_t* b)
{
    if (a == nullptr || b == nullptr)
        return nullptr;
    if (a->command != b->command || a->metric != b->metric || a->better != b->better)
        return {{"same_command", false},
                {"text", "the runs are of different commands or figures (A: " + printable(command_text(a->command)) + ", B: " +
                             printable(command_text(b->command)) + "): not compared"}};
    json placements = json::array();
    std::vector<std::string> lines;
    const std::string unit = unit_of(*a);
    // Follows A's placements in order; one that B lacks is passed over.
    for (const program_placement_run_t& pa : a->placements) {
        const program_placement_run_t* pb = find_run(*b, pa.placement.name);
        if (pb == nullptr)
            continue;
        const bool apart = ranges_apart(pa.figure, pb->figure);
        json factor = nullptr;
        // B over A, whatever the direction: 2.0 in A and 2.5 in B give 1.25, which is worse when
        // lower is better and better when higher is. It stays null when a median is missing or A's
        // is not above zero.
        if (pa.figure.median && pb->figure.median && *pa.figure.median > 0)
            factor = *pb->figure.median / *pa.figure.median;
        placements.push_back({{"name", pa.placement.name}, {"a", to_json(pa.figure)}, {"b", to_json(pb->figure)},
                              {"b_over_a", factor}, {"beyond_spread", apart}});
        lines.push_back(pa.placement.name + ": A " + spread_words(pa.figure, unit) + ", B " + spread_words(pb->figure, unit) +
                        (apart ? ", apart beyond both spreads" : ", inside the spreads"));
    }
    return {{"same_command", true}, {"placements", placements},
            {"text", "your program " + printable(command_text(a->command)) + ": " + joined(lines, "; ")}};
}

// Expects an object from program_compare with its "text"; the null it returns when a run is absent
// must be sorted out by the caller.
std::string program_compare_text(const json& run, bool color)
{
    return "\n" + paint("your program", "1", color) + "\n  " + printable(run["text"].get<std::string>()) + "\n";
}

// Binds the options to the fields of `s`, which must therefore outlive the parsing. The defaults
// shown in the help are those `s` holds at this call.
void add_program_options(CLI::App& app, place_program_settings_t& s)
{
    app.add_flag("--run", s.run, "run your own program (after --) under the advised, worst, typical and unpinned placements");
    app.add_option("command", s.command, "with --run: the program and its arguments, after --; {cores} becomes the cores")
        ->type_name("CMD ARGS...");
    app.add_option("--run-repeats", s.repeats, "--run: rounds, each running every placement once in a fresh random order")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    app.add_option("--metric", s.metric, "--run: the figure is the first group of REGEX's last match on standard output "
                                         "(default: the wall time)")
        ->type_name("REGEX");
    app.add_option("--better", s.better, "--run: which way the figure is better")
        ->capture_default_str()
        ->check(CLI::IsMember({"lower", "higher"}));
    // An empty name is refused because an empty log_file already means "not given" to
    // program_log_path. The validator reports success by returning an empty text.
    app.add_option("--run-log", s.log_file, "--run: where the command's output goes (default: beside the result)")
        ->type_name("FILE")
        ->check(CLI::Validator([](const std::string& v) { return v.empty() ? std::string("the file's name is empty") : ""; }, ""));
    app.add_option("--run-timeout", s.timeout_s, "--run: seconds one run may take before it is ended")
        ->capture_default_str()
        ->check(CLI::Range(0.001, 1e6));
}

}  // namespace survey
