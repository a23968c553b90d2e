/*
 * Turns the hooks study's typed result into JSON and back, each direction working down from the
 * study to its points and their repeats. The two directions must name the same members, so a
 * change to one needs the matching change in the other. Reading also accepts older files: what
 * they lack becomes an empty optional, an empty list or an empty spread. Writing leaves out a
 * point's absent optional figures, but gives a repeat's absent ones as null.
 */
#include "hooks_result.h"


namespace survey {

using nlohmann::json;

namespace {

// A spread; an older file's single number (of no known kind over the repeats) reads as none, as
// its reports always showed it.
spread_t spread_or_number(const json_place_t& at)
{
    // The number is read and its value dropped: a stored 12.5 comes back as an empty spread, not
    // as a spread whose median is 12.5.
    if (at.value->is_number()) {
        number_of(at);
        return {};
    }
    if (at.value->is_null())
        return {};
    if (!at.value->is_object())
        expected(at, "a number, {median, min, max} or null");
    return spread_from_json(at);
}

hooks_repeat_t repeat_from(const json_place_t& at)
{
    // Filled by position in the order of hooks_repeat_t. The last two fields have the same type,
    // so swapping them would still compile and would exchange the figures with and without the
    // hook.
    return {int_in(at, "repeat"), number_in(at, "ns_per_call"),
            number_in(at, "with_ns"), number_in(at, "without_ns")};
}

hooks_point_t point_from(const json_place_t& at)
{
    hooks_point_t p;
    p.hook = text_in(at, "hook");
    p.threads = int_in(at, "threads");
    p.ns_per_call = spread_from_json(member_of(at, "ns_per_call"));
    p.with_ns = spread_or_number(member_of(at, "with_ns"));
    p.without_ns = spread_or_number(member_of(at, "without_ns"));
    p.low = optional_number_of(at, "low");
    p.high = optional_number_of(at, "high");
    // An absent member has to stay empty and not become false, because the report prints "not
    // resolved" for false alone.
    if (optional_member_of(at, "resolved"))
        p.resolved = flag_in(at, "resolved");
    p.spread = optional_number_of(at, "spread");
    p.unstable = flag_in(at, "unstable");
    p.failed_runs = int_in(at, "failed_runs");
    p.per_repeat = optional_list_of<hooks_repeat_t>(at, "per_repeat", repeat_from);
    // The object may be missing, but once it is there both counts are read from it.
    if (const std::optional<json_place_t> sweeps = optional_member_of(at, "sweeps")) {
        p.sweeps_with = integer_in(*sweeps, "with");
        p.sweeps_without = integer_in(*sweeps, "without");
    }
    return p;
}

json point_json(const hooks_point_t& p)
{
    json per_repeat = json::array();
    for (const hooks_repeat_t& r : p.per_repeat)
        per_repeat.push_back({{"repeat", r.repeat},
                              {"ns_per_call", r.ns_per_call},
                              {"with_ns", json_or_null(r.with_ns)},
                              {"without_ns", json_or_null(r.without_ns)}});
    json j = {{"hook", p.hook},
              {"threads", p.threads},
              {"ns_per_call", to_json(p.ns_per_call)},
              {"with_ns", to_json(p.with_ns)},
              {"without_ns", to_json(p.without_ns)},
              {"per_repeat", per_repeat},
              {"unstable", p.unstable},
              {"failed_runs", p.failed_runs}};
    if (p.spread)
        j["spread"] = *p.spread;
    // The quartiles are written only as a pair; a point with just one of them loses it here, as it
    // does in the text report.
    if (p.low && p.high)
        j.update({{"low", *p.low}, {"high", *p.high}});
    if (p.resolved)
        j["resolved"] = *p.resolved;
    // Both counts or no object at all, which matches how point_from reads them.
    if (p.sweeps_with && p.sweeps_without)
        j["sweeps"] = {{"with", *p.sweeps_with}, {"without", *p.sweeps_without}};
    return j;
}

}  // namespace

json to_json(const hooks_recorded_t& s)
{
    json j = to_json(s.run);
    put_if_any(j, "bytes", s.bytes);
    return j;
}

json to_json(const hooks_result& r)
{
    // r.settings is not read here. A change made to it alone does not reach the output through
    // this function.
    json study = json::object();
    add_common_json(study, r.common);
    json points = json::array();
    for (const hooks_point_t& p : r.points)
        points.push_back(point_json(p));
    study.update({{"hooks", r.hooks}, {"threads", r.threads}, {"points", points}});
    add_instrument_json(study, r.instrument);
    return study;
}

hooks_result hooks_from_json(const json_place_t& at)
{
    hooks_result r;
    r.common = common_from_json(at);
    const json_place_t settings = settings_of(at);
    r.settings = {run_recorded_from_json(settings), optional_int_of(settings, "bytes")};
    r.hooks = optional_list_of<std::string>(at, "hooks", text_of);
    r.threads = optional_list_of<int>(at, "threads", [](const json_place_t& t) { return static_cast<int>(integer_of(t)); });
    r.points = optional_list_of<hooks_point_t>(at, "points", point_from);
    r.instrument = instrument_from_json(at);
    return r;
}

}  // namespace survey
