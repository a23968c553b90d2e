/*
 * Turns a list of chosen cores into an evenly spaced run that the instrument can be told to use,
 * and checks the repeats, target time and thread counts given for a study. A run is held as first
 * core, stride and count, and the option builder, the flag and the recorded settings all work from
 * that form. The rest carries the recorded settings to JSON and back, where reading fills in
 * defaults for absent members so that older files still load.
 */
#include "placement.h"

#include <algorithm>
#include <chrono>

#include "format.h"
#include "study_json.h"
#include "survey_error.h"

namespace survey {

using nlohmann::json;

placement_run_t usable_placement(const std::vector<int>& cores, int needed, const std::string& study)
{
    placement_run_t run = largest_placement_run(cores);
    if (run.count < needed)
        throw survey_error("the " + study + " study needs " + std::to_string(needed) +
                           " cores in a row (consecutive, or every second core); the chosen cores " +
                           format_core_list(cores) + " hold at most " + std::to_string(run.count));
    // Cutting only the count keeps the first core and stride, so the low end of the run is used:
    // first 0, stride 2, count 8 with 4 needed leaves cores 0, 2, 4, 6.
    run.count = needed;
    return run;
}

// The offset counts places in the run, not core numbers, so it is scaled by the stride: first 8,
// stride 2, offset 3 gives "-s 14 -t", while stride 1 gives "-s 11". The offset is not checked
// against the run's count.
std::vector<std::string> placement_args(const placement_run_t& run, int offset)
{
    std::vector<std::string> args{"-s", std::to_string(run.first + offset * run.stride)};
    if (run.stride == 2)
        args.push_back("-t");
    return args;
}

std::optional<flag_t> placement_flag(const std::vector<int>& chosen, const placement_run_t& run)
{
    // The largest run is worked out afresh because `run` may already be cut to what the study
    // needs; comparing with that one would raise the flag merely for using fewer cores than were
    // chosen.
    const placement_run_t largest = largest_placement_run(chosen);
    if (run_cores(largest) == chosen)
        return std::nullopt;
    return make_flag(flag_kind::placement, "the chosen cores " + format_core_list(chosen) +
                                      " are not one run the instrument can place threads on (consecutive, or every "
                                      "second core); the study uses " +
                                      format_core_list(run_cores(run)));
}

uint64_t resolve_seed(uint64_t seed)
{
    if (seed != 0)
        return seed;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // 53 bits: the seed survives any JSON reader that holds numbers as doubles.
    auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    // The mask keeps the low 53 bits, and setting the lowest bit rules out 0, which stands for "no
    // seed given"; drawn seeds are therefore odd.
    return (ns & ((uint64_t{1} << 53) - 1)) | 1;
}

void check_run_settings(const zarnith_settings_t& s)
{
    if (s.repeats < 1)
        throw survey_error("--repeats must be at least 1");
    // Written as a negated comparison so that NaN is refused as well.
    if (!(s.target_ms > 0))
        throw survey_error("--target-ms must be more than 0");
}

std::vector<int> checked_thread_list(std::vector<int> threads, int least, int cores, const std::string& option)
{
    for (size_t i = 0; i < threads.size(); ++i) {
        const int n = threads[i];
        if (n < least)
            throw survey_error(option + " " + std::to_string(n) + ": at least " + std::to_string(least) +
                               (least == 1 ? " thread is" : " threads are") + " needed");
        if (n > cores)
            throw survey_error(option + " " + std::to_string(n) + " exceeds the " + counted(cores, "core") +
                               " the study may use");
        // Searches only the entries before this one, so the sort has to wait until the loop is
        // done. An empty list passes through unchanged.
        if (std::find(threads.begin(), threads.begin() + static_cast<long>(i), n) != threads.begin() + static_cast<long>(i))
            throw survey_error(option + ": " + std::to_string(n) + " is named twice");
    }
    std::sort(threads.begin(), threads.end());
    return threads;
}

run_recorded_t run_recorded(const zarnith_settings_t& s, const placement_run_t& run, uint64_t seed,
                            const std::string& zarnith)
{
    // Filled by position, so the order must match the fields of run_recorded_t. `s.cores` holds
    // all the chosen cores, the placement only those of the run.
    return {s.cores, placement_recorded_t{run.first, run.stride, run.count, run_cores(run)}, s.repeats, s.target_ms,
            seed, zarnith};
}

json to_json(const run_recorded_t& r)
{
    json j = {{"cores", r.cores}, {"repeats", r.repeats}, {"target_ms", r.target_ms}, {"seed", r.seed}, {"zarnith", r.zarnith}};
    // Without a placement the member is left out rather than written as null, and reading it back
    // gives none again.
    if (const std::optional<placement_recorded_t>& p = r.placement)
        j["placement"] = {{"first", p->first}, {"stride", p->stride}, {"count", p->count}, {"cores", p->cores}};
    return j;
}

namespace {

placement_recorded_t placement_from(const json_place_t& at)
{
    placement_recorded_t p{int_in(at, "first"), int_in(at, "stride"), int_in(at, "count"), {}};
    p.cores = optional_int_list_of(at, "cores").value_or(std::vector<int>{});
    return p;
}

}  // namespace

run_recorded_t run_recorded_from_json(const json_place_t& settings)
{
    run_recorded_t r;
    r.cores = optional_core_list_of(settings, "cores").value_or(std::vector<int>{});
    if (const std::optional<json_place_t> placement = optional_member_of(settings, "placement"))
        r.placement = placement_from(*placement);
    r.repeats = optional_int_of(settings, "repeats").value_or(0);
    r.target_ms = optional_number_of(settings, "target_ms").value_or(0.0);
    r.seed = optional_seed_of(settings, "seed").value_or(0);
    r.zarnith = optional_text_of(settings, "zarnith").value_or("");
    return r;
}

json to_json(const groups_recorded_t& g)
{
    return {{"from", g.from}, {"groups", g.groups}};
}

std::optional<groups_recorded_t> optional_groups_of(const json_place_t& settings, const std::string& key)
{
    const std::optional<json_place_t> at = optional_member_of(settings, key);
    if (!at)
        return std::nullopt;
    return groups_recorded_t{text_in(*at, "from"), int_lists_of(member_of(*at, "groups"))};
}

}  // namespace survey
