// What every study's result holds (studies.h): its name, whether it is complete, its settings, the
// headline figures that compare matches, flags, findings and the summary; and the record of a run
// that did not succeed. Each typed result of a study starts with a study_common_t.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checked_json.h"

namespace survey {

// Median, smallest and largest over the repeats; all empty when nothing was measured (null).
struct spread_t {
    std::optional<double> median;
    std::optional<double> min;
    std::optional<double> max;
};

// A headline figure: key unique in the study, what it is, its unit, and which way is better.
struct figure_t {
    std::string key;
    std::string label;
    std::string unit;
    spread_t value;
    std::string better = "lower";  // "lower" or "higher"
};

// Something doubtful: its kind ("unstable", "failed_run" ...), the sentence, and what the study
// records beside it, as members of its object.
struct flag_t {
    std::string kind;
    std::string text;
    nlohmann::json details = nlohmann::json::object();  // the rest (a triangle's cores, the load ...)
    // The numbers that rank and place it: how far its figure's repeats spread ((max - min) / min,
    // 0.34 for 34%), the share of the window that all threads ran (the median and the smallest over
    // the repeats), and the pair of cores it names.
    std::optional<double> spread = std::nullopt;
    std::optional<double> share = std::nullopt;
    std::optional<double> worst_share = std::nullopt;
    std::optional<int> a = std::nullopt;
    std::optional<int> b = std::nullopt;
};

// The kinds of flag, as the file names them (a flag's "kind"): the studies that raise them and the
// writers that rank or match them spell each here, once. A file may hold a kind of none of these
// (an older or newer study's), which the writers show as it is.
namespace flag_kind {
inline constexpr const char* failed_run = "failed_run";            // a configuration's runs did not all succeed
inline constexpr const char* unstable = "unstable";                // a figure's repeats spread
inline constexpr const char* unstable_pair = "unstable_pair";      // a pair's repeats spread (pairs)
inline constexpr const char* not_all_running = "not_all_running";  // threads did not all run through the window
inline constexpr const char* moving_cores = "moving_cores";        // the cores moved under the whole study (pairs)
inline constexpr const char* placement = "placement";              // cores placed otherwise than asked
inline constexpr const char* doubtful = "doubtful";                // a cost within the noise (hooks)
inline constexpr const char* sizes = "sizes";                      // sizes chosen without the cache sizes (sharing)
inline constexpr const char* scope = "scope";                      // a note of what was not measured
}  // namespace flag_kind

// What a flag says of the figures it names: nothing (a note of scope, a failure, a refusal), that
// the threads of its figure did not all run through the window, that its figure's repeats spread,
// or that the cores moved under the whole study.
enum class doubt_t { none, not_all_running, unstable, moving_cores };
doubt_t doubt_of(const flag_t& f);

// The key of the figure a flag names: its pair of cores ("0-8"), or the head of its sentence,
// where every study names it ("cas_line/1/4: all writers ran ..."); empty for a flag on no one
// figure. The file format has no member of its own for it: older files name it only so.
std::string figure_of(const flag_t& f);

// A run that was refused, failed or timed out.
struct failure_t {
    std::string key;
    std::string kind;
    std::string message;
    std::vector<std::string> command;
};

struct study_common_t {
    std::string study;  // its name in the registry
    bool complete = true;
    nlohmann::json settings = nlohmann::json::object();  // resolved; compare notes the keys that differ
    std::vector<figure_t> figures;
    std::vector<flag_t> flags;
    std::vector<std::string> findings;
    std::string summary;
};

// Median, smallest and largest of the values; all empty for none.
spread_t spread_over(const std::vector<double>& values);

// Whether two figures differ by more than their spreads: neither's [min, max] reaches the other's.
// A finding states a difference only then; a figure without a range differs from nothing.
bool ranges_apart(const spread_t& a, const spread_t& b);

// "3.10 (2.90 to 3.40)": the median with its range, as findings quote a figure; "?" for none.
std::string spread_phrase(const spread_t& s);

// {"median", "min", "max"} or null; and back. A missing or mistyped member throws document_error.
nlohmann::json to_json(const spread_t& s);
spread_t spread_from_json(const json_place_t& at);
std::optional<spread_t> optional_spread(const json_place_t& at, const std::string& key);

// Writes the common members into `study` (an object); reads them from a study object. Of them,
// "study", "complete" and "figures" are required; the others may be missing (an older or cut-down
// file), and are empty then.
void add_common_json(nlohmann::json& study, const study_common_t& c);

// A flag object ({"kind", "text", and what it records beside them}).
flag_t flag_from_json(const json_place_t& at);
study_common_t common_from_json(const json_place_t& at);

// A study's "settings" object, for its reader of the typed settings; an empty object where the
// file has none (an older or cut-down one), so that every setting reads as absent.
json_place_t settings_of(const json_place_t& study);

// A setting that an older file may lack: nothing when it is missing or null; throws document_error
// for one of another type.
std::optional<int> optional_int_of(const json_place_t& at, const std::string& key);
std::optional<std::string> optional_text_of(const json_place_t& at, const std::string& key);
std::optional<std::vector<int>> optional_int_list_of(const json_place_t& at, const std::string& key);
std::optional<std::vector<int>> optional_core_list_of(const json_place_t& at, const std::string& key);
// A seed (a whole number, 0 or more).
std::optional<uint64_t> optional_seed_of(const json_place_t& at, const std::string& key);

nlohmann::json to_json(const failure_t& f);
failure_t failure_from_json(const json_place_t& at);

// What the studies that drive the instrument record beside their points: every run that did not
// succeed, the configurations a stop left out, and every process started (kept as recorded,
// measured_json in zarnith_run.h).
struct instrument_part_t {
    std::vector<failure_t> failures;
    std::vector<std::string> not_measured;
    nlohmann::json runs = nlohmann::json::array();
};

void add_instrument_json(nlohmann::json& study, const instrument_part_t& p);
instrument_part_t instrument_from_json(const json_place_t& at);

}  // namespace survey
