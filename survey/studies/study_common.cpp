/*
 * Gives the studies their common steps: choosing a run of cores, checking settings, measuring a
 * plan, and turning the outcomes into JSON and then into text or CSV. Measured configurations pass
 * through helpers that separate stopped runs from failed ones, and the flags, failures and caveats
 * are built from the same records. The text functions work on the finished JSON object and not on
 * the measurements. A JSON null stands for "no value" or "no flag" between these functions, so
 * callers test for it before using a result. The functions keep no state between calls.
 */
#include "study_common.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "survey_error.h"

namespace survey {

using nlohmann::json;

// Cuts the largest run down to its first `needed` cores, keeping its first core and stride: a run
// of 8 from core 0 at stride 1 with needed 4 becomes cores 0 to 3. Too short a run throws, so a
// returned run has exactly the count asked for.
placement_run_t usable_placement(const std::vector<int>& cores, int needed, const std::string& study)
{
    placement_run_t run = largest_placement_run(cores);
    if (run.count < needed)
        throw survey_error("the " + study + " study needs " + std::to_string(needed) +
                           " cores in a row (consecutive, or every second core); the chosen cores " +
                           format_core_list(cores) + " hold at most " + std::to_string(run.count));
    run.count = needed;
    return run;
}

// The offset counts places in the run, not CPU numbers: with first 4 and stride 2, offset 3 gives
// "-s 10" and "-t". It is not checked against run.count here, so the caller keeps it within the
// run.
std::vector<std::string> placement_args(const placement_run_t& run, int offset)
{
    std::vector<std::string> args{"-s", std::to_string(run.first + offset * run.stride)};
    if (run.stride == 2)
        args.push_back("-t");
    return args;
}

json placement_json(const placement_run_t& run)
{
    return {{"first", run.first}, {"stride", run.stride}, {"count", run.count}, {"cores", run_cores(run)}};
}

json placement_flag(const std::vector<int>& chosen, const placement_run_t& run)
{
    // The comparison uses the largest run again and not `run`, which usable_placement may have
    // shortened: a study that needs few cores would otherwise be flagged although the chosen cores
    // form one run. Vectors are compared element by element, so order counts too.
    const placement_run_t largest = largest_placement_run(chosen);
    if (run_cores(largest) == chosen)
        return nullptr;
    return flag_json("placement", "the chosen cores " + format_core_list(chosen) +
                                      " are not one run the instrument can place threads on (consecutive, or every "
                                      "second core); the study uses " +
                                      format_core_list(run_cores(run)));
}

// A seed of 0 means "draw one from the clock"; any other value is returned unchanged, which lets a
// run be repeated.
uint64_t resolve_seed(uint64_t seed)
{
    if (seed != 0)
        return seed;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // 53 bits: the seed survives any JSON reader that holds numbers as doubles.
    auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    // Setting the lowest bit keeps a drawn seed from being 0, which would ask for a new draw when
    // passed back in.
    return (ns & ((uint64_t{1} << 53) - 1)) | 1;
}

void check_run_settings(const zarnith_settings_t& s)
{
    if (s.repeats < 1)
        throw survey_error("--repeats must be at least 1");
    // Written as a negation so that NaN is refused too; `target_ms <= 0` would be false for it.
    if (!(s.target_ms > 0))
        throw survey_error("--target-ms must be more than 0");
}

json run_settings_json(const zarnith_settings_t& s, const placement_run_t& run, uint64_t seed, const std::string& zarnith)
{
    return {{"cores", s.cores},         {"placement", placement_json(run)}, {"repeats", s.repeats},
            {"target_ms", s.target_ms}, {"seed", seed},                      {"zarnith", zarnith}};
}

std::vector<measured_config_t> measure_plan(const std::string& study, const std::string& zarnith,
                                            const std::vector<zarnith_config_t>& plan, const zarnith_settings_t& s,
                                            uint64_t seed, bool quiet)
{
    // A sweep takes about a nanosecond per byte; calibration adds a few runs per configuration,
    // and every run a little over its time.
    double estimate_s = 0;
    // Counts three runs beyond the repeats, each as long as the target or one sweep, whichever is
    // longer, plus 10 ms. At one nanosecond per operation, 1,000,000 operations are 1 ms; with 5
    // repeats and a 100 ms target that gives 8 * 110 / 1000 = 0.88 s.
    for (const zarnith_config_t& c : plan)
        estimate_s += (s.repeats + 3) * (std::max(s.target_ms, c.operations_per_sweep * 1e-6) + 10) / 1000;
    announce_estimate(study, estimate_s, quiet);
    // A step per calibration and per run: the calibrations alone take seconds on a large machine.
    progress_t progress = start_progress(study, static_cast<long>(plan.size()) * (s.repeats + 1), quiet);
    std::vector<measured_config_t> measured = measure_interleaved(zarnith, plan, s.repeats, s.target_ms, seed, progress);
    progress_end(progress);
    return measured;
}

// A stopped run gets no row, a failed one an empty row: ok, failed, stopped gives two rows, the
// second empty. repeat_means skips the same runs, so index i means the same run in both.
std::vector<std::vector<double>> per_thread_ns(const measured_config_t& m)
{
    std::vector<std::vector<double>> repeats;
    for (const zarnith_outcome_t& run : m.runs) {
        if (run.kind == outcome_kind_t::stopped)
            continue;
        // The row is added before the outcome is looked at, so a failed run holds its place.
        repeats.emplace_back();
        if (run.kind == outcome_kind_t::ok)
            for (const zarnith_thread_t& t : run.threads)
                repeats.back().push_back(t.ns_per_op);
    }
    return repeats;
}

std::vector<std::optional<double>> repeat_means(const measured_config_t& m, const std::string& task)
{
    std::vector<std::optional<double>> means;
    for (const zarnith_outcome_t& run : m.runs) {
        if (run.kind == outcome_kind_t::stopped)
            continue;
        double sum = 0;
        int count = 0;
        for (const zarnith_thread_t& t : run.threads)
            if (t.task == task) {
                sum += t.ns_per_op;
                ++count;
            }
        // Threads of a failed run may have been summed above, but their mean is discarded. The
        // count test also prevents a division by zero when no thread had this task.
        if (run.kind == outcome_kind_t::ok && count > 0)
            means.emplace_back(sum / count);
        else
            means.emplace_back(std::nullopt);
    }
    return means;
}

// Closes the gaps that repeat_means leaves, so an index into the result no longer names a repeat.
std::vector<double> values_present(const std::vector<std::optional<double>>& values)
{
    std::vector<double> out;
    for (const auto& v : values)
        if (v)
            out.push_back(*v);
    return out;
}

// Counts measured runs only. A failed calibration is not included; failure_flag and failures_json
// look at it separately.
int failed_runs(const measured_config_t& m)
{
    int failed = 0;
    for (const zarnith_outcome_t& run : m.runs)
        failed += is_failure(run.kind);
    return failed;
}

// True for an empty list, and true when runs failed: only the stopped mark of a configuration
// counts.
bool all_measured(const std::vector<measured_config_t>& measured)
{
    return std::none_of(measured.begin(), measured.end(), [](const measured_config_t& m) { return m.stopped; });
}

json not_measured_json(const std::vector<measured_config_t>& measured)
{
    json keys = json::array();
    for (const measured_config_t& m : measured)
        if (not_measured(m))
            keys.push_back(m.config.key);
    return keys;
}

bool listed(const json& keys, const std::string& key)
{
    return keys.is_array() && std::find(keys.begin(), keys.end(), key) != keys.end();
}

// No values gives null, which figure_json cannot take.
json summary_json(const std::vector<double>& values)
{
    if (values.empty())
        return nullptr;
    const summary_t s = summarize(values);
    return {{"median", s.median}, {"min", s.min}, {"max", s.max}};
}

// The summary must be an object with all three keys, because operator[] on a const json requires
// the key to exist. The figure is marked "lower", so this suits only figures where less is better.
json figure_json(const std::string& key, const std::string& label, const std::string& unit, const json& summary)
{
    return {{"key", key},
            {"label", label},
            {"unit", unit},
            {"median", summary["median"]},
            {"min", summary["min"]},
            {"max", summary["max"]},
            {"better", "lower"}};
}

json flag_json(const std::string& kind, const std::string& text)
{
    return {{"kind", kind}, {"text", text}};
}

// Null if either side is not a number or the divisor is zero or negative, so a null median can be
// passed in directly.
json ratio_json(const json& a, const json& b)
{
    if (!a.is_number() || !b.is_number() || b.get<double>() <= 0)
        return nullptr;
    return a.get<double>() / b.get<double>();
}

json runs_json(const std::vector<measured_config_t>& measured)
{
    json runs = json::array();
    for (const measured_config_t& m : measured)
        runs.push_back(measured_json(m));
    return runs;
}

json failure_json(const std::string& key, const zarnith_outcome_t& o)
{
    return {{"key", key}, {"command", o.command}, {"kind", outcome_name(o.kind)}, {"message", o.message}};
}

json failures_json(const std::vector<measured_config_t>& measured)
{
    json failures = json::array();
    for (const measured_config_t& m : measured) {
        // The last probe is taken as the one that failed. back() needs at least one probe, so
        // calibration_failed must not be true for an empty list.
        if (calibration_failed(m.calibration))
            failures.push_back(failure_json(m.config.key, m.calibration.probes.back()));
        for (const zarnith_outcome_t& run : m.runs)
            if (is_failure(run.kind))
                failures.push_back(failure_json(m.config.key, run));
    }
    return failures;
}

// Gives at most one flag per configuration, or null for none. A failed calibration comes first and
// ends the check, as the text then says that nothing was measured.
json failure_flag(const measured_config_t& m)
{
    if (calibration_failed(m.calibration)) {
        const zarnith_outcome_t& probe = m.calibration.probes.back();
        return flag_json("failed_run", m.config.key + ": the calibration run " + outcome_name(probe.kind) + " (" +
                                           probe.message + "); not measured");
    }
    const int failed = failed_runs(m);
    if (failed == 0)
        return nullptr;
    // Each failure overwrites the one before, so the flag quotes only the last; failures_json
    // lists them all.
    std::string last;
    for (const zarnith_outcome_t& run : m.runs)
        if (is_failure(run.kind))
            last = std::string(outcome_name(run.kind)) + ": " + run.message;
    // "1 of 2 runs", "1 of 1 run": the noun goes with the whole.
    return flag_json("failed_run", m.config.key + ": " + std::to_string(failed) + " of " +
                                       counted(finished_runs(m), "run") + " did not succeed (" + last + ")");
}

void add_failure_flags(json& flags, const std::vector<measured_config_t>& measured)
{
    for (const measured_config_t& m : measured)
        if (json f = failure_flag(m); !f.is_null())
            flags.push_back(f);
}

json findings_or_nothing(json findings, const std::vector<measured_config_t>& measured)
{
    // all_of is true for an empty list, so without the first test a study with no configurations
    // would lose its findings. The braces make a one-element array, the same shape as a list of
    // findings.
    if (!measured.empty() && std::all_of(measured.begin(), measured.end(), not_measured))
        return {"Nothing was measured: the study was stopped before its first configuration."};
    return findings;
}

// The 10% is only wording here: the "unstable" marks are set elsewhere, and their limit has to
// agree with this text.
std::string unstable_phrase(int configurations)
{
    return counted(configurations, "configuration") + " spread by more than 10% over their repeats";
}

// Each sentence starts with a space so that the result can be appended straight to a summary; with
// nothing to report it is empty. Failed calibrations count among the failures, as failures_json
// includes them.
std::string summary_caveats(const json& points, const std::vector<measured_config_t>& measured)
{
    std::string text;
    int unstable_count = 0;
    for (const json& p : points)
        unstable_count += p.value("unstable", false);
    // The summary stands above or below the lists depending on the writer: point at the flags.
    if (const size_t failures = failures_json(measured).size(); failures > 0)
        text += " " + counted(static_cast<long long>(failures), "run") + " did not succeed; " +
                (failures == 1 ? "its configuration is" : "their configurations are") + " flagged.";
    if (unstable_count > 0)
        text += " " + unstable_phrase(unstable_count) + ".";
    if (all_measured(measured))
        return text;
    // Can be 0 although the study was stopped, in which case the sentence gives no count. With 2
    // of 6 missing it reads "2 of 6 configurations were not measured".
    const size_t missing = not_measured_json(measured).size();
    text += " Stopped before every run was done";
    if (missing > 0)
        text += ": " + std::to_string(missing) + " of " + counted(static_cast<long long>(measured.size()), "configuration") +
                (missing == 1 ? " was" : " were") + " not measured, and nothing is concluded from them";
    return text + "; what was measured is kept.";
}

// Only the single count 1 takes the singular: {1} with "core" gives "1 core", {1, 2, 4} gives "1,
// 2 and 4 cores".
std::string counts_phrase(const std::vector<int>& counts, const std::string& noun)
{
    std::vector<std::string> numbers;
    for (int n : counts)
        numbers.push_back(std::to_string(n));
    return and_list(numbers) + " " + noun + (counts.size() == 1 && counts[0] == 1 ? "" : "s");
}

std::string cores_phrase(const std::vector<int>& cores)
{
    return (cores.size() == 1 ? "core " : "cores ") + format_core_list(cores);
}

std::string command_text(const std::vector<std::string>& command)
{
    std::string text;
    for (const std::string& word : command)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

std::string decimals_text(double value, int decimals)
{
    char buffer[64];
    // snprintf cuts a text longer than 63 characters instead of writing past the buffer.
    snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// Gives about three significant digits: 1.234 becomes "1.23", 12.34 "12.3" and 123.4 "123". The
// choice is made before rounding, so 9.999 becomes "10.00", and negative values take two decimals
// whatever their size.
std::string short_number(double value)
{
    return decimals_text(value, value < 10 ? 2 : value < 100 ? 1 : 0);
}

std::string counted(long long count, const std::string& noun)
{
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string and_list(const std::vector<std::string>& items)
{
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

// A larger unit is used only when it divides the size exactly, so no label is rounded: 1572864
// gives "1536 KiB" and 1536 gives "1536 bytes".
std::string bytes_label(uint64_t bytes)
{
    if (bytes >= (1 << 20) && bytes % (1 << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return counted(static_cast<long long>(bytes), "byte");
}

std::string times_phrase(double ratio, const std::string& against)
{
    // Within 5% either way the difference is below what repeats of one run usually spread by.
    if (ratio > 1.05)
        return decimals_text(ratio, 1) + " times slower than " + against;
    // The ratio is turned round so that the number is above 1: 0.5 reads "2.0 times faster". The
    // test for more than 0 comes first to keep 1 / ratio defined.
    if (ratio > 0 && ratio < 1 / 1.05)
        return decimals_text(1 / ratio, 1) + " times faster than " + against;
    return "about as fast as " + against;
}

// The escape codes add to the string's size, so text has to be aligned and trimmed before it is
// painted.
std::string paint(const std::string& text, const char* code, bool color)
{
    if (!color)
        return text;
    return std::string("\033[") + code + "m" + text + "\033[0m";
}

std::string align_left(const std::string& text, size_t width)
{
    // The sizes are compared before subtracting because size_t would wrap for a text wider than
    // the column; such a text is returned uncut.
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

std::string align_right(const std::string& text, size_t width)
{
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

std::string trim_end(std::string line)
{
    // For a line of spaces only, or an empty one, the search returns npos; adding 1 wraps it to 0
    // and the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

// Works in two passes, since a column's width is known only after every row has been seen. The
// first row is the heading and is painted bold; `align` holds one letter per column.
std::string table_text(const std::vector<std::vector<std::string>>& rows, const std::string& align, bool color)
{
    std::vector<size_t> widths;
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) {
            // Only ever grows, so rows may have different lengths.
            widths.resize(std::max(widths.size(), row.size()));
            widths[c] = std::max(widths[c], row[c].size());
        }
    std::string text;
    for (size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        for (size_t c = 0; c < rows[r].size(); ++c) {
            // Columns beyond the end of `align`, or with any letter but 'l', are aligned to the
            // right.
            const bool left = c < align.size() && align[c] == 'l';
            line += (c == 0 ? "" : "  ") + (left ? align_left(rows[r][c], widths[c]) : align_right(rows[r][c], widths[c]));
        }
        // Trimmed before painting, as the closing escape code would otherwise stand after the
        // trailing spaces and keep them.
        line = trim_end(line);
        text += (r == 0 ? paint(line, "1", color) : line) + "\n";
    }
    return text;
}

std::string number_text(const json& value, int decimals)
{
    return value.is_number() ? decimals_text(value.get<double>(), decimals) : "-";
}

std::string summary_text(const json& summary, int decimals)
{
    return summary_text(summary, [decimals](double value) { return decimals_text(value, decimals); });
}

std::string summary_text(const json& summary, const std::function<std::string(double)>& format)
{
    if (!summary.is_object())
        return "-";
    // A missing or non-numeric part shows as "-" by itself, so a summary with only a median still
    // prints it, as in "1.50 [-, -]".
    auto text = [&](const char* key) {
        const json& value = json_member(summary, key);
        return value.is_number() ? format(value.get<double>()) : std::string("-");
    };
    return text("median") + " " + min_max_text(text("min"), text("max"));
}

std::string min_max_text(const std::string& min, const std::string& max)
{
    // A comma, not a dash: "[-4.8, 21.7]" reads clearly where "-4.8-21.7" does not.
    return "[" + min + ", " + max + "]";
}

// Returns nothing at all for an empty list, so callers can append sections without checking and no
// bare title appears.
std::string list_section(const std::string& title, const std::vector<std::string>& items, bool color)
{
    if (items.empty())
        return "";
    std::string text = "\n" + paint(title, "1", color) + "\n";
    for (const std::string& item : items)
        text += "  " + item + "\n";
    return text;
}

std::string failure_line(const json& failure)
{
    return failure.value("key", "") + ": " + failure.value("kind", "") + ": " + failure.value("message", "");
}

std::string study_tail_text(const json& study, bool color, bool name_unmeasured)
{
    std::vector<std::string> flags, failures, findings;
    for (const json& f : study.value("flags", json::array()))
        flags.push_back(paint("! ", "33", color) + f.value("text", ""));
    for (const json& f : study.value("failures", json::array())) {
        std::vector<std::string> command;
        // A word that is not text is shown as its JSON form, since get<std::string> would throw on
        // it.
        for (const json& word : f.value("command", json::array()))
            command.push_back(word.is_string() ? word.get<std::string>() : word.dump());
        failures.push_back(failure_line(f) + "\n    " + command_text(command));
    }
    for (const json& f : study.value("findings", json::array()))
        if (f.is_string())
            findings.push_back("- " + f.get<std::string>());
    std::string text;
    // A study without the member counts as complete, so the notice needs an explicit false.
    if (!study.value("complete", true))
        text += "\n" + paint("Stopped early: the figures cover what was measured before the stop.", "33", color) + "\n";
    text += not_measured_text(study, name_unmeasured, color);
    text += list_section("Flags", flags, color);
    text += list_section("Runs that did not succeed", failures, color);
    text += list_section("Findings", findings, color);
    if (study.contains("summary") && study["summary"].is_string())
        text += "\n" + paint("Summary", "1", color) + "\n  " + study["summary"].get<std::string>() + "\n";
    return text;
}

std::string not_measured_text(const json& study, bool with_keys, bool color)
{
    std::string keys;
    size_t count = 0;
    for (const json& k : study.value("not_measured", json::array()))
        if (k.is_string()) {
            keys += (keys.empty() ? "" : ", ") + k.get<std::string>();
            ++count;
        }
    if (count == 0)
        return "";
    // "runs" as runs_json builds it has one entry per configuration, which makes its size the
    // total.
    const size_t all = study.value("runs", json::array()).size();
    std::string line = "all " + counted(static_cast<long long>(count), "configuration");
    // With 2 keys, 2 runs give "all 2 configurations", 6 runs give "2 of 6 configurations" and a
    // study with no "runs" list gives "2 configurations". The "all" form does not list the keys.
    if (count != all)
        line = (all > count ? std::to_string(count) + " of " + counted(static_cast<long long>(all), "configuration")
                            : counted(static_cast<long long>(count), "configuration")) +
               (with_keys ? ": " + keys : " (marked in the tables)");
    return list_section("Not measured: the study was stopped before them", {line}, color);
}

// Returns a number as text, so csv_field writes it as it stands instead of in its shortest exact
// form. Anything else passes through unchanged.
json csv_figure(const json& value)
{
    if (!value.is_number())
        return value;
    const double x = value.get<double>();
    // Six significant digits, in plain notation: more than the instrument's three decimals give to
    // anything computed from them, and none of the noise of the arithmetic.
    const int magnitude = x == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::abs(x))));
    // 123.456789 has magnitude 2, so 3 decimals give "123.457"; 1234567 would need -1 and is
    // clamped to 0, which keeps all its digits. Zero has its magnitude set by hand, as its
    // logarithm is not finite.
    std::string text = decimals_text(x, std::clamp(5 - magnitude, 0, 15));
    // Zeros are stripped only after a decimal point, or "100" would become "1". "3.00000" is first
    // cut to "3." and then loses the point.
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.')
            text.pop_back();
    }
    // A negative value too small for the decimals, such as -1e-20, ends up as "-0" after the
    // stripping.
    return text == "-0" ? "0" : text;
}

std::string csv_field(const json& value)
{
    if (value.is_null())
        return "";
    if (value.is_number_float()) {
        char buffer[64];  // the shortest form that reads back as the same double
        auto end = std::to_chars(buffer, buffer + sizeof buffer, value.get<double>()).ptr;
        return std::string(buffer, end);
    }
    // Integers and booleans come here and are written as their JSON text, as are arrays and
    // objects.
    if (!value.is_string())
        return value.dump();
    // Quotes are added only around text with a comma, a quote or a line break, and inner quotes
    // are doubled: a"b becomes "a""b".
    const std::string s = value.get<std::string>();
    if (s.find_first_of(",\"\n") == std::string::npos)
        return s;
    std::string quoted = "\"";
    for (char c : s)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string csv_row(const std::vector<json>& fields)
{
    std::string row;
    // A null field still gets its comma, so the columns after it stay in place.
    for (size_t i = 0; i < fields.size(); ++i)
        row += (i ? "," : "") + csv_field(fields[i]);
    return row + "\n";
}

}  // namespace survey
