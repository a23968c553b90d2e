/*
 * Converts the parts that studies share to JSON and back, and answers small questions about flags
 * and spreads. add_common_json and common_from_json handle a study's common members and pass each
 * figure and flag to its own converter; add_instrument_json and instrument_from_json do the same
 * for the record of runs. Readers take a json_place_t, a pointer to a value together with its
 * path. Nothing is kept between calls but one constant empty object in settings_of.
 */
#include "study_result.h"

#include <algorithm>

#include "format.h"
#include "stats.h"

namespace survey {

using nlohmann::json;

namespace {

figure_t figure_from_json(const json_place_t& at)
{
    figure_t f;
    f.key = text_in(at, "key");
    f.label = text_in(at, "label");
    f.unit = text_in(at, "unit");
    // Median, min and max lie flat in the figure's own object, beside its key and label, so the
    // spread is read from the same place.
    f.value = spread_from_json(at);
    f.better = text_in(at, "better");
    if (f.better != "lower" && f.better != "higher")
        malformed(member_of(at, "better"), "\"lower\" or \"higher\"");
    return f;
}

json to_json(const figure_t& f)
{
    json j = to_json(f.value);
    // A spread with nothing measured converts to null, but spread_from_json asks for the three
    // members by name, so they are written out as nulls.
    if (j.is_null())
        j = {{"median", nullptr}, {"min", nullptr}, {"max", nullptr}};
    j.update({{"key", f.key}, {"label", f.label}, {"unit", f.unit}, {"better", f.better}});
    return j;
}


json to_json(const flag_t& f)
{
    // Starting from the details lets the typed fields, set afterwards, win over a member of the
    // same name.
    json j = f.details;
    j["kind"] = f.kind;
    j["text"] = f.text;
    put_if_any(j, "spread", f.spread);
    put_if_any(j, "share", f.share);
    put_if_any(j, "worst_share", f.worst_share);
    put_if_any(j, "a", f.a);
    put_if_any(j, "b", f.b);
    return j;
}

}  // namespace

flag_t flag_from_json(const json_place_t& at)
{
    flag_t f{text_in(at, "kind"), text_in(at, "text"), object_of(at)};
    f.spread = optional_number_of(at, "spread");
    f.share = optional_number_of(at, "share");
    f.worst_share = optional_number_of(at, "worst_share");
    f.a = optional_int_of(at, "a");
    f.b = optional_int_of(at, "b");
    // details began as the whole object, so the typed members are taken out and each is held once.
    // One left here could be written again by to_json after its field was cleared.
    for (const char* typed : {"kind", "text", "spread", "share", "worst_share", "a", "b"})
        f.details.erase(typed);
    return f;
}

doubt_t doubt_of(const flag_t& f)
{
    if (f.kind == flag_kind::not_all_running)
        return doubt_t::not_all_running;
    if (f.kind == flag_kind::unstable || f.kind == flag_kind::unstable_pair)
        return doubt_t::unstable;
    if (f.kind == flag_kind::moving_cores)
        return doubt_t::moving_cores;
    // A kind not matched above, even one unknown to this code, casts no doubt on a figure.
    return doubt_t::none;
}

std::string figure_of(const flag_t& f)
{
    if (f.a && f.b)
        return std::to_string(*f.a) + "-" + std::to_string(*f.b);
    // Also reached when only one of a and b is set. The first ": " ends the key, so a key must not
    // contain one itself.
    const size_t colon = f.text.find(": ");
    return colon == std::string::npos ? "" : f.text.substr(0, colon);
}

bool ranges_apart(const spread_t& a, const spread_t& b)
{
    if (!a.min || !a.max || !b.min || !b.max)
        return false;
    // The comparison is strict, so ranges that touch are not apart: [1, 2] and [2, 3] give false,
    // [1, 2] and [2.5, 3] give true.
    return *a.min > *b.max || *b.min > *a.max;
}

std::string spread_phrase(const spread_t& s)
{
    if (!s.median)
        return "?";
    // A single repeat has min equal to max, so its median is printed without a range.
    if (!s.min || !s.max || *s.min == *s.max)
        return short_number(*s.median);
    return short_number(*s.median) + " (" + short_number(*s.min) + " to " + short_number(*s.max) + ")";
}

spread_t spread_over(const std::vector<double>& values)
{
    if (values.empty())
        return {};
    std::vector<double> v = values;
    const auto [min, max] = std::minmax_element(v.begin(), v.end());
    // min and max are iterators into v, so their values are taken before median_in_place can
    // reorder it. {3, 1, 2} gives median 2 with the range 1 to 3.
    const double lo = *min, hi = *max;
    return {median_in_place(v), lo, hi};
}

json to_json(const spread_t& s)
{
    if (!s.median && !s.min && !s.max)
        return nullptr;
    return {{"median", json_or_null(s.median)}, {"min", json_or_null(s.min)}, {"max", json_or_null(s.max)}};
}

spread_t spread_from_json(const json_place_t& at)
{
    return {number_or_null(member_of(at, "median")), number_or_null(member_of(at, "min")),
            number_or_null(member_of(at, "max"))};
}

std::optional<spread_t> optional_spread(const json_place_t& at, const std::string& key)
{
    // A spread that to_json wrote as null comes back as nullopt, not as a spread_t with three
    // empty members.
    const std::optional<json_place_t> s = optional_member_of(at, key);
    if (!s)
        return std::nullopt;
    return spread_from_json(*s);
}

void add_common_json(json& study, const study_common_t& c)
{
    // Made arrays from the start, because a default json is null and a study without figures or
    // flags must still write [].
    json figures = json::array(), flags = json::array();
    for (const figure_t& f : c.figures)
        figures.push_back(to_json(f));
    for (const flag_t& f : c.flags)
        flags.push_back(to_json(f));
    // Moved in, not copied: a study of thousands of pairs has as many figures.
    study["study"] = c.study;
    study["complete"] = c.complete;
    study["settings"] = c.settings;
    study["figures"] = std::move(figures);
    study["flags"] = std::move(flags);
    study["findings"] = c.findings;
    study["summary"] = c.summary;
}

study_common_t common_from_json(const json_place_t& at)
{
    study_common_t c;
    c.study = text_in(at, "study");
    c.complete = flag_in(at, "complete");
    if (const std::optional<json_place_t> settings = optional_member_of(at, "settings"))
        c.settings = object_of(*settings);
    c.figures = list_of<figure_t>(member_of(at, "figures"), figure_from_json);
    c.flags = optional_list_of<flag_t>(at, "flags", flag_from_json);
    c.findings = optional_list_of<std::string>(at, "findings", text_of);
    if (const std::optional<json_place_t> summary = optional_member_of(at, "summary"))
        c.summary = text_of(*summary);
    return c;
}

json_place_t settings_of(const json_place_t& study)
{
    // Static because the returned place holds a pointer to it, which must stay valid after this
    // call.
    static const json none = json::object();
    if (const std::optional<json_place_t> settings = optional_member_of(study, "settings")) {
        // Called for its check alone; the result is dropped and the place itself is returned.
        object_of(*settings);
        return *settings;
    }
    return {&none, study.path.empty() ? "settings" : study.path + ".settings"};
}

std::optional<int> optional_int_of(const json_place_t& at, const std::string& key)
{
    if (!optional_member_of(at, key))
        return std::nullopt;
    return int_in(at, key);
}

std::optional<std::string> optional_text_of(const json_place_t& at, const std::string& key)
{
    const std::optional<json_place_t> v = optional_member_of(at, key);
    return v ? std::optional<std::string>(text_of(*v)) : std::nullopt;
}

std::optional<std::vector<int>> optional_int_list_of(const json_place_t& at, const std::string& key)
{
    const std::optional<json_place_t> v = optional_member_of(at, key);
    return v ? std::optional<std::vector<int>>(int_list_of(*v)) : std::nullopt;
}

std::optional<std::vector<int>> optional_core_list_of(const json_place_t& at, const std::string& key)
{
    const std::optional<json_place_t> v = optional_member_of(at, key);
    return v ? std::optional<std::vector<int>>(core_list_of(*v)) : std::nullopt;
}

std::optional<uint64_t> optional_seed_of(const json_place_t& at, const std::string& key)
{
    const std::optional<json_place_t> v = optional_member_of(at, key);
    if (!v)
        return std::nullopt;
    const int64_t seed = integer_of(*v);
    // Checked before the cast, which would turn -1 into 18446744073709551615 without complaint.
    if (seed < 0)
        malformed(*v, "a seed of 0 or more");
    return static_cast<uint64_t>(seed);
}

json to_json(const failure_t& f)
{
    return {{"key", f.key}, {"kind", f.kind}, {"message", f.message}, {"command", f.command}};
}

failure_t failure_from_json(const json_place_t& at)
{
    // The lists in instrument_from_json may be missing, but a failure that is listed must have its
    // members, the command included.
    return {text_in(at, "key"), text_in(at, "kind"), text_in(at, "message"),
            text_list_of(member_of(at, "command"))};
}

void add_instrument_json(json& study, const instrument_part_t& p)
{
    json failures = json::array();
    for (const failure_t& f : p.failures)
        failures.push_back(to_json(f));
    // update replaces these three members and keeps the rest. None of them is a key of
    // add_common_json, so the two may be called in either order.
    study.update({{"failures", failures}, {"not_measured", p.not_measured}, {"runs", p.runs}});
}

instrument_part_t instrument_from_json(const json_place_t& at)
{
    instrument_part_t p;
    p.failures = optional_list_of<failure_t>(at, "failures", failure_from_json);
    p.not_measured = optional_list_of<std::string>(at, "not_measured", text_of);
    if (const std::optional<json_place_t> runs = optional_member_of(at, "runs")) {
        // Only the outer list is checked; its entries are copied as they stand. Without "runs" the
        // field keeps its empty array.
        if (!runs->value->is_array())
            expected(*runs, "a list");
        p.runs = *runs->value;
    }
    return p;
}

}  // namespace survey
