/*
 * Converts the sharing study's result to JSON and back. Reading starts at sharing_from_json and
 * goes down through one helper per nested record, each taking a place, which pairs a value with
 * its path; writing mirrors it through the to_json overloads and the point helpers. The two
 * directions share member names only by convention, so a new field has to be added to both. Lists
 * are kept in their order, while the maps come out sorted by key.
 */
#include "sharing_result.h"


namespace survey {

using nlohmann::json;

namespace {

sharing_size_t size_from(const json_place_t& at)
{
    // The values fill the struct by position, so they must follow its declaration order. A braced
    // list is evaluated left to right, which also makes the name the first member checked.
    return {text_in(at, "name"), text_in(at, "label"), integer_in(at, "bytes")};
}

sharing_repeat_t repeat_from(const json_place_t& at)
{
    // Only the repeat number is required; any of the four figures may be absent, and stays empty
    // rather than becoming 0.
    return {int_in(at, "repeat"), optional_number_of(at, "readers_ns"), optional_number_of(at, "writer_ns"),
            optional_number_of(at, "readers_ratio"), optional_number_of(at, "writer_ratio")};
}

sharing_thread_t thread_from(const json_place_t& at)
{
    // The writer, and a reader with no writer beside it, has nothing to share, hence the optional
    // last member.
    return {int_in(at, "core"), text_in(at, "task"), optional_text_of(at, "shares")};
}

sharing_point_t point_from(const json_place_t& at)
{
    sharing_point_t p;
    p.configuration = text_in(at, "configuration");
    p.size = text_in(at, "size");
    p.bytes = integer_in(at, "bytes");
    p.sweeps = integer_in(at, "sweeps");
    p.readers_ns = optional_spread(at, "readers_ns");
    p.writer_ns = optional_spread(at, "writer_ns");
    p.slowest_reader_ns = optional_spread(at, "slowest_reader_ns");
    p.readers_ratio = optional_number_of(at, "readers_ratio");
    p.writer_ratio = optional_number_of(at, "writer_ratio");
    // Each group is one object that holds the spread's members and "ratio" side by side, so both
    // are read from the same place. The key is added to the path, so the group "line" is read at a
    // path ending in "readers_by_share.line".
    if (const std::optional<json_place_t> by = optional_member_of(at, "readers_by_share"))
        for (const auto& [share, value] : object_of(*by).items())
            p.readers_by_share[share] = {spread_from_json({&value, by->path + "." + share}),
                                         optional_number_of({&value, by->path + "." + share}, "ratio")};
    p.spread = optional_number_of(at, "spread");
    p.unstable = flag_in(at, "unstable");
    p.failed_runs = int_in(at, "failed_runs");
    p.per_repeat = optional_list_of<sharing_repeat_t>(at, "per_repeat", repeat_from);
    // A list of lists: the outer one goes by repeat, the inner one by thread, and the inner lists
    // may differ in length.
    p.per_thread_ns = optional_list_of<std::vector<double>>(at, "per_thread_ns", [](const json_place_t& r) {
        return list_of<double>(r, number_of);
    });
    p.threads = optional_list_of<sharing_thread_t>(at, "threads", thread_from);
    return p;
}

json point_json(const sharing_point_t& p)
{
    // Started as an explicit array or object because a default json is null, and an empty list
    // would otherwise be written as null.
    json per_repeat = json::array(), by_share = json::object(), threads = json::array();
    // Both arms are wrapped in json because a string and a null have no common type.
    for (const sharing_thread_t& t : p.threads)
        threads.push_back({{"core", t.core}, {"task", t.task}, {"shares", t.shares ? json(*t.shares) : json(nullptr)}});
    for (const sharing_repeat_t& r : p.per_repeat)
        per_repeat.push_back({{"repeat", r.repeat},
                              {"readers_ns", json_or_null(r.readers_ns)},
                              {"writer_ns", json_or_null(r.writer_ns)},
                              {"readers_ratio", json_or_null(r.readers_ratio)},
                              {"writer_ratio", json_or_null(r.writer_ratio)}});
    for (const auto& [share, s] : p.readers_by_share) {
        // The ratio is added to the object the spread has just made, the flat form that point_from
        // reads back.
        by_share[share] = to_json(s.ns);
        by_share[share]["ratio"] = json_or_null(s.ratio);
    }
    // Figures that are absent are written as null here, so these keys are present in every point.
    json point = {{"configuration", p.configuration},
            {"size", p.size},
            {"bytes", p.bytes},
            {"sweeps", p.sweeps},
            {"readers_ns", p.readers_ns ? to_json(*p.readers_ns) : json(nullptr)},
            {"writer_ns", p.writer_ns ? to_json(*p.writer_ns) : json(nullptr)},
            {"readers_ratio", json_or_null(p.readers_ratio)},
            {"writer_ratio", json_or_null(p.writer_ratio)},
            {"readers_by_share", by_share},
            {"threads", threads},
            {"per_repeat", per_repeat},
            {"per_thread_ns", p.per_thread_ns},
            {"spread", json_or_null(p.spread)},
            {"unstable", p.unstable},
            {"failed_runs", p.failed_runs}};
    // Unlike the other spreads this one is left out when absent, not written as null.
    if (p.slowest_reader_ns)
        point["slowest_reader_ns"] = to_json(*p.slowest_reader_ns);
    return point;
}

counter_thread_t counter_thread_from(const json_place_t& at)
{
    // Read in the order the members were always read, so that a file with several faults names
    // the same one first.
    const int core = int_in(at, "core");
    const long long offset = integer_in(at, "offset");
    const long long ops = integer_in(at, "ops");
    const long long window_ops = integer_in(at, "window_ops");
    const double ns_per_op = number_in(at, "ns_per_op");
    // Filled by position: the two empty members are begin_ns and end_ns, which a counters thread
    // does not record. The word is read here, after all the others, which keeps it last in the
    // reading order.
    return {core, ops, window_ops, ns_per_op, std::nullopt, std::nullopt, offset, integer_in(at, "word")};
}

counter_run_t counter_run_from(const json_place_t& at)
{
    // Read left to right in the struct's order; the empty fifth member is the fairness, which
    // counters runs do not keep.
    return {int_in(at, "repeat"),
            number_in(at, "window_ns"),
            integer_in(at, "window_ops"),
            number_in(at, "throughput_ops"),
            std::nullopt,
            number_in(at, "all_running"),
            list_of<counter_thread_t>(member_of(at, "threads"), counter_thread_from)};
}

counter_point_t counter_from(const json_place_t& at)
{
    counter_point_t p;
    p.threads = int_in(at, "threads");
    p.cores = int_list_of(member_of(at, "cores"));
    p.layout = text_in(at, "layout");
    p.operation = text_in(at, "operation");
    p.placement = text_in(at, "placement");
    // These three spreads are read through member_of, as required members, whereas the factor
    // below may be absent.
    p.ns_per_op = spread_from_json(member_of(at, "ns_per_op"));
    p.slowest_ns = spread_from_json(member_of(at, "slowest_ns"));
    p.throughput_ops = spread_from_json(member_of(at, "throughput_ops"));
    p.factor = optional_spread(at, "factor");
    p.unstable = flag_in(at, "unstable");
    p.failures = optional_list_of<std::string>(at, "failures", text_of);
    p.runs = optional_list_of<counter_run_t>(at, "runs", counter_run_from);
    return p;
}

json counter_json(const counter_point_t& p)
{
    // Each run is written by the steady record's own to_json, which leaves out the members that
    // counter_run_from left empty.
    json runs = json::array();
    for (const counter_run_t& r : p.runs)
        runs.push_back(to_json(r));
    return {{"threads", p.threads},
            {"cores", p.cores},
            {"layout", p.layout},
            {"operation", p.operation},
            {"placement", p.placement},
            {"ns_per_op", to_json(p.ns_per_op)},
            {"slowest_ns", to_json(p.slowest_ns)},
            {"throughput_ops", to_json(p.throughput_ops)},
            {"factor", p.factor ? to_json(*p.factor) : json(nullptr)},
            {"unstable", p.unstable},
            {"failures", p.failures},
            {"runs", runs}};
}

counters_recorded_t counters_settings_from(const json_place_t& at)
{
    return {optional_int_list_of(at, "threads").value_or(std::vector<int>{}),
            optional_list_of<std::string>(at, "placements", text_of), optional_groups_of(at, "groups")};
}

sharing_recorded_t settings_from(const json_place_t& at)
{
    sharing_recorded_t s;
    // The run's settings lie flat in the same object as "readers" and "sizes", not under a key of
    // their own, so both are read from the same place.
    s.run = run_recorded_from_json(at);
    // A file that does not give the number of readers yields 0.
    s.readers = optional_int_of(at, "readers").value_or(0);
    if (const std::optional<json_place_t> sizes = optional_member_of(at, "sizes"))
        for (const auto& [name, bytes] : object_of(*sizes).items())
            s.sizes[name] = integer_of({&bytes, sizes->path + "." + name});
    // Left empty when the file has no counters settings, which is how a study without that part is
    // told from one whose lists are empty.
    if (const std::optional<json_place_t> counters = optional_member_of(at, "counters"))
        s.counters = counters_settings_from(*counters);
    return s;
}

}  // namespace

json to_json(const counters_recorded_t& s)
{
    json j = {{"threads", s.threads}, {"placements", s.placements}};
    // Left out rather than written as null when no groups were recorded.
    if (s.groups)
        j["groups"] = to_json(*s.groups);
    return j;
}

json to_json(const sharing_recorded_t& s)
{
    // Starts from the run's object and adds to it, so a key used here must not be one that the run
    // already writes, or it would replace it.
    json j = to_json(s.run);
    j["readers"] = s.readers;
    // Written only where some size was chosen, as before.
    if (!s.sizes.empty())
        j["sizes"] = s.sizes;
    if (s.counters)
        j["counters"] = to_json(*s.counters);
    return j;
}

json to_json(const sharing_result& r)
{
    // r.settings is not read in this function, so changing it alone leaves the output as it was;
    // the settings written are those held in r.common.
    json study = json::object();
    add_common_json(study, r.common);
    json sizes = json::array(), points = json::array();
    for (const sharing_size_t& s : r.sizes)
        sizes.push_back({{"name", s.name}, {"label", s.label}, {"bytes", s.bytes}});
    for (const sharing_point_t& p : r.points)
        points.push_back(point_json(p));
    // update merges these keys into the object begun by the common part and overwrites any of the
    // same name, so the order of the three steps decides which one wins.
    study.update({{"sizes", sizes},
                  {"configurations", r.configurations},
                  {"configuration_labels", r.configuration_labels},
                  {"controls", r.controls},
                  {"points", points}});
    // The key is written only when there are points, so a study without counters reads back with
    // an empty list and its CSV has no counter columns.
    if (!r.counters.empty()) {
        json counters = json::array();
        for (const counter_point_t& p : r.counters)
            counters.push_back(counter_json(p));
        study["counters"] = counters;
    }
    add_instrument_json(study, r.instrument);
    return study;
}

sharing_result sharing_from_json(const json_place_t& at)
{
    sharing_result r;
    r.common = common_from_json(at);
    // The settings are read again into their typed form, beside the common part, because the
    // report takes the readers, placement and repeats from there.
    r.settings = settings_from(settings_of(at));
    r.sizes = optional_list_of<sharing_size_t>(at, "sizes", size_from);
    r.configurations = optional_list_of<std::string>(at, "configurations", text_of);
    // Labels are optional; the text report shows the raw name of a configuration that has none.
    if (const std::optional<json_place_t> labels = optional_member_of(at, "configuration_labels"))
        for (const auto& [name, label] : object_of(*labels).items())
            r.configuration_labels[name] = text_of({&label, labels->path + "." + name});
    // A file from before the controls were named has the two it always had.
    r.controls = optional_member_of(at, "controls") ? optional_list_of<std::string>(at, "controls", text_of)
                                                    : std::vector<std::string>{"control", "writer_alone"};
    r.points = optional_list_of<sharing_point_t>(at, "points", point_from);
    r.counters = optional_list_of<counter_point_t>(at, "counters", counter_from);
    r.instrument = instrument_from_json(at);
    return r;
}

}  // namespace survey
