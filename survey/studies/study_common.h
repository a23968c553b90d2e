// What the studies that drive the instrument share: where their threads go, the figures of their
// repeated runs, the pieces of their JSON, and the parts of their text reports that look alike.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "partial_json.h"

#include "cores.h"
#include "settings.h"
#include "stats.h"
#include "zarnith_run.h"

namespace survey {

// ---- Placement ---------------------------------------------------------------------------------

// The first `needed` cores of the largest run inside `cores` that the instrument's placement can
// express. Throws survey_error naming `study` when that run is shorter than `needed`.
placement_run_t usable_placement(const std::vector<int>& cores, int needed, const std::string& study);

// The instrument's options that put its first thread on core `offset` of the run: -s and, for every
// second core, -t.
std::vector<std::string> placement_args(const placement_run_t& run, int offset);

// {"first", "stride", "count", "cores"}.
nlohmann::json placement_json(const placement_run_t& run);

// A flag when some chosen cores lie outside the run (the placement cannot reach them); else null.
nlohmann::json placement_flag(const std::vector<int>& chosen, const placement_run_t& run);

// The seed itself, or one drawn from the clock (never 0, below 2^53) when it is 0.
uint64_t resolve_seed(uint64_t seed);

// Throws survey_error for fewer than one repeat or a target that is not above 0.
void check_run_settings(const zarnith_settings_t& s);

// {"cores", "placement", "repeats", "target_ms", "seed", "zarnith"}, the keys every instrument
// study's settings share; "zarnith" is the instrument as found (find_zarnith).
nlohmann::json run_settings_json(const zarnith_settings_t& s, const placement_run_t& run, uint64_t seed,
                                 const std::string& zarnith);

// ---- Measuring ---------------------------------------------------------------------------------

// Announces how long it will take, then calibrates every configuration of `plan` and runs it
// `s.repeats` times, interleaved (measure_interleaved), with a progress line named `study` that
// counts calibrations and runs.
std::vector<measured_config_t> measure_plan(const std::string& study, const std::string& zarnith,
                                            const std::vector<zarnith_config_t>& plan, const zarnith_settings_t& s,
                                            uint64_t seed, bool quiet);

// ---- Figures of repeats ------------------------------------------------------------------------

// Per finished repeat in repeat order (a run ended by a stop is left out): every thread's ns per
// byte operation in core order; empty for a run that did not succeed.
std::vector<std::vector<double>> per_thread_ns(const measured_config_t& m);

// Per finished repeat in repeat order (as per_thread_ns): the mean ns per byte operation of the
// threads whose task is `task` ("reader" or "writer"); empty for a run that did not succeed or has
// no such thread.
std::vector<std::optional<double>> repeat_means(const measured_config_t& m, const std::string& task);

// The values that are there.
std::vector<double> values_present(const std::vector<std::optional<double>>& values);

// The repeats that were refused, failed or timed out (a failed calibration is flagged on its own;
// nothing then runs; a run ended by a stop is no failure).
int failed_runs(const measured_config_t& m);

// False when a stop cut the measurement short (some configuration is marked stopped).
bool all_measured(const std::vector<measured_config_t>& measured);

// The keys of the configurations that a stop kept from being measured at all (not_measured).
nlohmann::json not_measured_json(const std::vector<measured_config_t>& measured);

// Whether a list of keys (such as a study's "not_measured") holds `key`.
bool listed(const nlohmann::json& keys, const std::string& key);

// {"median", "min", "max"}, or null for no values.
nlohmann::json summary_json(const std::vector<double>& values);

// A figure for compare (studies.h): key, label, unit, median, min, max, better "lower".
nlohmann::json figure_json(const std::string& key, const std::string& label, const std::string& unit,
                           const nlohmann::json& summary);

nlohmann::json flag_json(const std::string& kind, const std::string& text);

// a / b, or null when either is missing or b is not positive.
nlohmann::json ratio_json(const nlohmann::json& a, const nlohmann::json& b);

// Every configuration as measured (measured_json).
nlohmann::json runs_json(const std::vector<measured_config_t>& measured);

// A run that was refused, failed or timed out: {"key", "command", "kind", "message"}; and every
// such run of the study, failed calibrations included (runs ended by a stop are not failures).
nlohmann::json failure_json(const std::string& key, const zarnith_outcome_t& o);
nlohmann::json failures_json(const std::vector<measured_config_t>& measured);

// The "failed_run" flag of a configuration whose calibration or some run did not succeed, quoting
// the last message; null when every run succeeded.
nlohmann::json failure_flag(const measured_config_t& m);

// failure_flag of every configuration that has one, in order.
void add_failure_flags(nlohmann::json& flags, const std::vector<measured_config_t>& measured);

// The findings of a study that a stop ended before any configuration was measured: that one
// sentence in place of `findings`; `findings` itself otherwise.
nlohmann::json findings_or_nothing(nlohmann::json findings, const std::vector<measured_config_t>& measured);

// "3 configurations spread by more than 10% over their repeats".
std::string unstable_phrase(int configurations);

// The sentences a study's summary ends with: runs that did not succeed, points marked "unstable",
// and a stop that cut the study short, with the configurations it left unmeasured; empty when
// there is nothing to say.
std::string summary_caveats(const nlohmann::json& points, const std::vector<measured_config_t>& measured);

// "2 writers", "2 and 4 writers", "1 thread": numbers, then the noun, plural unless it is one.
std::string counts_phrase(const std::vector<int>& counts, const std::string& noun);

// "core 3", "cores 0-2,5".
std::string cores_phrase(const std::vector<int>& cores);

// A command as one line, words separated by spaces.
std::string command_text(const std::vector<std::string>& command);

// "%.*f" of a value.
std::string decimals_text(double value, int decimals);

// About three figures: two decimals below 10, one below 100, none from there on.
std::string short_number(double value);

// "1 writer", "3 writers": the count and the noun, which takes an "s" unless the count is one.
std::string counted(long long count, const std::string& noun);

// "a", "a and b", "a, b and c".
std::string and_list(const std::vector<std::string>& items);

// "16 KiB", "128 MiB", "32 bytes".
std::string bytes_label(uint64_t bytes);

// How a ratio of times reads against `against`: "2.3 times slower than the control", "1.5 times
// faster than ...", "about as fast as ...".
std::string times_phrase(double ratio, const std::string& against);

// ---- Text reports ------------------------------------------------------------------------------


// Wraps `text` in the ANSI colour `code` ("1" bold, "33" yellow ...) when `color`.
std::string paint(const std::string& text, const char* code, bool color);

// `text` filled out with blanks to `width`: after it (aligned left) or before it (aligned right).
std::string align_left(const std::string& text, size_t width);
std::string align_right(const std::string& text, size_t width);

// `line` without the blanks at its end that the padding of its last column left.
std::string trim_end(std::string line);

// Rows of cells as aligned columns, the first row a header (bold when `color`). `align` holds one
// letter per column, 'l' for left and 'r' for right; columns beyond it are right-aligned.
std::string table_text(const std::vector<std::vector<std::string>>& rows, const std::string& align, bool color);

// "1.234 [1.200, 1.300]" of a {"median", "min", "max"} object, each number with `decimals` or as
// `format` writes it; "-" for null, and for a number that is missing.
std::string summary_text(const nlohmann::json& summary, int decimals);
std::string summary_text(const nlohmann::json& summary, const std::function<std::string(double)>& format);

// "[-4.8, 21.7]": the one form every report gives a range in.
std::string min_max_text(const std::string& min, const std::string& max);

// A number with `decimals`, "-" for null.
std::string number_text(const nlohmann::json& value, int decimals);

// A blank line, the title (bold when `color`), then every item indented on a line of its own;
// empty for no items.
std::string list_section(const std::string& title, const std::vector<std::string>& items, bool color);

// "key: kind: message" of a failure record (failure_json).
std::string failure_line(const nlohmann::json& failure);

// The section on the configurations a stop kept from being measured (the study's "not_measured"),
// naming them with `with_keys` unless it was all of them; empty when there are none.
std::string not_measured_text(const nlohmann::json& study, bool with_keys, bool color);

// The sections every study report ends with: what a stop left unmeasured (naming it with
// `name_unmeasured`), flags, failed runs, findings and the summary.
std::string study_tail_text(const nlohmann::json& study, bool color, bool name_unmeasured = true);

// ---- CSV ---------------------------------------------------------------------------------------

// A field quoted where it needs to be; numbers in full precision, null as an empty field.
std::string csv_field(const nlohmann::json& value);

// A measured figure for a CSV field: six significant digits in plain notation, without the float
// noise of arithmetic (21.727999999999998 is 21.728); anything but a number as it is.
nlohmann::json csv_figure(const nlohmann::json& value);
std::string csv_row(const std::vector<nlohmann::json>& fields);

}  // namespace survey
