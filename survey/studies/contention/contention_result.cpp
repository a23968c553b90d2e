/*
 * Converts a contention result to JSON and back, and answers small lookups on it. Reading goes top
 * down: contention_from_json hands each array element to a reader such as point_from, which takes
 * the members out by name; point_json and the to_json overloads do the reverse. The names are
 * spelled out separately in both directions, so a member renamed or added in one must follow in
 * the other. Members an older file may lack stay empty or keep the default of their struct, and
 * the lookups at the end turn those gaps into usable answers.
 */
#include "contention_result.h"


namespace survey {

using nlohmann::json;

namespace {

contention_kernel_t kernel_from(const json_place_t& at)
{
    // The values fill the struct by position: name and label are both strings, so swapping the
    // fields in the header would still compile and exchange them.
    return {text_in(at, "name"), text_in(at, "label"), text_list_of(member_of(at, "args"))};
}

contention_repeat_t repeat_from(const json_place_t& at)
{
    // Also filled by position, among neighbours that are nearly all doubles; the order here must
    // follow the order of the fields in contention_repeat_t.
    return {int_in(at, "repeat"), number_in(at, "ns_per_op"), number_in(at, "fairness"),
            number_in(at, "throughput_ops"), optional_number_of(at, "slowest_ns"), optional_number_of(at, "all_running")};
}

// Placement and cores, which an older file does not have: as given, none named.
void read_where(contention_point_t& p, const json_place_t& at)
{
    // Assigned only when present, so that the "as_given" the struct starts with survives;
    // find_contention_point looks for that same string by default.
    if (const std::optional<json_place_t> placement = optional_member_of(at, "placement"))
        p.placement = text_of(*placement);
    if (const std::optional<json_place_t> cores = optional_member_of(at, "cores"))
        p.cores = int_list_of(*cores);
}

contention_point_t point_from(const json_place_t& at)
{
    contention_point_t p;
    p.kernel = text_in(at, "kernel");
    p.size = int_in(at, "size");
    p.writers = int_in(at, "writers");
    read_where(p, at);
    p.sweeps = integer_in(at, "sweeps");
    p.ns_per_op = spread_from_json(member_of(at, "ns_per_op"));
    p.fairness = spread_from_json(member_of(at, "fairness"));
    p.throughput_ops = spread_from_json(member_of(at, "throughput_ops"));
    p.slowest_ns = optional_spread(at, "slowest_ns");
    p.all_running = optional_spread(at, "all_running");
    p.unstable = flag_in(at, "unstable");
    p.failed_runs = int_in(at, "failed_runs");
    // A list of lists: the lambda reads one inner array, and nothing here requires the rows to be
    // of equal length.
    p.per_thread_ns = optional_list_of<std::vector<double>>(at, "per_thread_ns", [](const json_place_t& r) {
        return list_of<double>(r, number_of);
    });
    p.per_repeat = optional_list_of<contention_repeat_t>(at, "per_repeat", repeat_from);
    return p;
}

contention_recorded_t settings_from(const json_place_t& at)
{
    contention_recorded_t s;
    s.run = run_recorded_from_json(at);
    // 0 stands for not recorded. If "threads" is missing as well, contention_counts has nothing to
    // count up to and returns an empty list.
    s.max_writers = optional_int_of(at, "max_writers").value_or(0);
    // Kept as an optional, unlike sizes below, because contention_counts must tell an absent list
    // from a recorded one.
    s.threads = optional_int_list_of(at, "threads");
    s.placements = optional_list_of<std::string>(at, "placements", text_of);
    s.groups = optional_groups_of(at, "groups");
    s.sizes = optional_int_list_of(at, "sizes").value_or(std::vector<int>{});
    s.method = optional_text_of(at, "method");
    return s;
}

json point_json(const contention_point_t& p)
{
    json per_repeat = json::array();
    for (const contention_repeat_t& r : p.per_repeat) {
        json repeat = {{"repeat", r.repeat},
                       {"ns_per_op", r.ns_per_op},
                       {"fairness", r.fairness},
                       {"throughput_ops", r.throughput_ops}};
        // Left out rather than written as 0 or null, so that a figure that was not taken cannot be
        // mistaken for a measured one.
        if (r.slowest_ns)
            repeat["slowest_ns"] = *r.slowest_ns;
        if (r.all_running)
            repeat["all_running"] = *r.all_running;
        per_repeat.push_back(repeat);
    }
    json point = {{"kernel", p.kernel},
            {"size", p.size},
            {"writers", p.writers},
            {"placement", p.placement},
            {"cores", p.cores},
            {"sweeps", p.sweeps},
            {"ns_per_op", to_json(p.ns_per_op)},
            {"fairness", to_json(p.fairness)},
            {"throughput_ops", to_json(p.throughput_ops)},
            {"per_thread_ns", p.per_thread_ns},
            {"per_repeat", per_repeat},
            {"unstable", p.unstable},
            {"failed_runs", p.failed_runs}};
    if (p.slowest_ns)
        point["slowest_ns"] = to_json(*p.slowest_ns);
    if (p.all_running)
        point["all_running"] = to_json(*p.all_running);
    return point;
}

}  // namespace

// A linear search in which the first match wins and all four parts must be equal. The pointer
// leads into `points`, so it holds only as long as that vector lives and is not resized.
const contention_point_t* find_contention_point(const std::vector<contention_point_t>& points, const std::string& kernel,
                                                int size, int writers, const std::string& placement)
{
    for (const contention_point_t& p : points)
        if (p.kernel == kernel && p.size == size && p.writers == writers && p.placement == placement)
            return &p;
    return nullptr;
}

std::string contention_key(const std::string& kernel, int size, int writers, const std::string& placement)
{
    // Only the exact text "as_given" drops the last part; any other placement is appended after a
    // slash.
    return kernel + "/" + std::to_string(size) + "/" + std::to_string(writers) +
           (placement == "as_given" ? "" : "/" + placement);
}

std::vector<int> contention_counts(const contention_result& r)
{
    // A recorded list is returned as it stands, in its own order and with its own gaps. Only
    // without one are the counts made up: max_writers 4 gives 1, 2, 3, 4.
    if (r.settings.threads)
        return *r.settings.threads;
    std::vector<int> counts;
    for (int n = 1; n <= r.settings.max_writers; ++n)
        counts.push_back(n);
    return counts;
}

std::vector<std::string> contention_placements(const contention_result& r)
{
    // One entry rather than none, and the same text a point keeps when its file names no
    // placement, so the result can be passed to find_contention_point.
    if (r.settings.placements.empty())
        return {"as_given"};
    return r.settings.placements;
}

json to_json(const contention_steady_record_t& r)
{
    json runs = json::array();
    for (const steady_run_record_t& run : r.runs)
        runs.push_back(to_json(run));
    json record = {{"key", r.key},     {"method", "steady"},       {"kernel", r.kernel}, {"size", r.size},
                   {"cores", r.cores}, {"placement", r.placement}, {"runs", runs},       {"failures", r.failures}};
    // Written only when true: a record without the member was not stopped.
    if (r.stopped)
        record["stopped"] = true;
    return record;
}

json to_json(const contention_recorded_t& s)
{
    // The run's members and the study's own share one object, which is why settings_from passes
    // the same place to run_recorded_from_json. A name used by both would be overwritten here.
    json j = to_json(s.run);
    j["max_writers"] = s.max_writers;
    put_if_any(j, "threads", s.threads);
    j["placements"] = s.placements;
    if (s.groups)
        j["groups"] = to_json(*s.groups);
    j["sizes"] = s.sizes;
    put_if_any(j, "method", s.method);
    return j;
}

json to_json(const contention_result& r)
{
    // r.settings is not read here. Settings can reach the output only through r.common, so a
    // change made to r.settings alone is not written.
    json study = json::object();
    add_common_json(study, r.common);
    json kernels = json::array(), points = json::array();
    for (const contention_kernel_t& k : r.kernels)
        kernels.push_back({{"name", k.name}, {"label", k.label}, {"args", k.args}});
    for (const contention_point_t& p : r.points)
        points.push_back(point_json(p));
    study.update({{"kernels", kernels}, {"sizes", r.sizes}, {"points", points}});
    add_instrument_json(study, r.instrument);
    return study;
}

contention_result contention_from_json(const json_place_t& at)
{
    contention_result r;
    r.common = common_from_json(at);
    // The settings come from a place of their own inside the study, whereas the other members are
    // read from the study object itself.
    r.settings = settings_from(settings_of(at));
    r.kernels = optional_list_of<contention_kernel_t>(at, "kernels", kernel_from);
    r.sizes = optional_list_of<int>(at, "sizes", [](const json_place_t& s) { return static_cast<int>(integer_of(s)); });
    r.points = optional_list_of<contention_point_t>(at, "points", point_from);
    r.instrument = instrument_from_json(at);
    return r;
}

spread_t ns_over_repeats(const contention_point_t& p)
{
    std::vector<double> medians;
    for (const contention_repeat_t& r : p.per_repeat)
        medians.push_back(r.ns_per_op);
    return medians.empty() ? p.ns_per_op : spread_over(medians);
}

std::string kernel_title(const std::vector<contention_kernel_t>& kernels, const std::string& name)
{
    // A kernel with an empty label does not match, so the caller gets the name itself, as it does
    // for a name that is not listed.
    for (const contention_kernel_t& k : kernels)
        if (k.name == name && !k.label.empty())
            return k.label;
    return name;
}

}  // namespace survey
