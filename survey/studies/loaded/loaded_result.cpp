// The loaded study's object: its schema, written and read in one place.
#include "loaded.h"

namespace survey {

using nlohmann::json;

namespace {

// A figure with nothing measured is written as null (to_json of an empty spread).
spread_t spread_or_none(const json_place_t& at, const std::string& key)
{
    const json_place_t s = member_of(at, key);
    // Only a null becomes the empty spread; any other value has to parse as a spread.
    return s.value->is_null() ? spread_t{} : spread_from_json(s);
}

// The two cores seen are written as one list, [first, last]. Two plain integers in braces become a
// JSON array, whereas the outer pairs, each starting with a string, become an object.
json thread_json(const load_thread_t& t)
{
    return {{"core", t.core}, {"ran_on", {t.ran_on_first, t.ran_on_last}}, {"units", t.units}, {"rate", t.rate}};
}

load_thread_t thread_from(const json_place_t& at)
{
    load_thread_t t;
    t.core = int_in(at, "core");
    const std::vector<int> ran_on = int_list_of(member_of(at, "ran_on"));
    // Checked before the two reads below, which would otherwise index past the end of a shorter
    // list.
    if (ran_on.size() != 2)
        throw document_error(at.path + ".ran_on: expected [first, last]");
    t.ran_on_first = ran_on[0];
    t.ran_on_last = ran_on[1];
    const int64_t units = integer_in(at, "units");
    // The count is read as signed and tested before the cast, since -1 would turn into
    // 18446744073709551615 as a uint64_t.
    if (units < 0)
        throw document_error(at.path + ".units: expected a count, 0 or more");
    t.units = uint64_t(units);
    t.rate = number_in(at, "rate");
    return t;
}

json round_json(const loaded_round_t& r)
{
    // Started as an array so that a round without threads is written as [] and not as null, which
    // list_of would meet on reading.
    json threads = json::array();
    for (const load_thread_t& t : r.threads)
        threads.push_back(thread_json(t));
    return {{"pair_ns", r.pair_ns}, {"window_s", r.window_s}, {"load_rate", r.load_rate}, {"threads", threads}};
}

loaded_round_t round_from(const json_place_t& at)
{
    // Filled by position, so the order here must be that of the members of loaded_round_t. The
    // first three are all numbers, and the compiler would not notice two of them swapped.
    return {number_in(at, "pair_ns"), number_in(at, "window_s"), number_in(at, "load_rate"),
            list_of<load_thread_t>(member_of(at, "threads"), thread_from)};
}

// The keys are read back by name in point_from; a renamed or added field has to change in both.
// The summaries are stored next to the rounds, so a reader takes them as written and does not work
// them out again.
json point_json(const loaded_point_t& p)
{
    json rounds = json::array();
    for (const loaded_round_t& r : p.rounds)
        rounds.push_back(round_json(r));
    return {{"pair", p.pair},
            {"load", p.load},
            {"where", p.where},
            {"cores", p.cores},
            {"working_set", p.working_set},
            {"pair_ns", to_json(p.pair_ns)},
            {"factor", json_or_null(p.factor)},
            {"beyond_spread", p.beyond_spread},
            {"unstable", p.unstable},
            {"load_rate", to_json(p.load_rate)},
            {"rate_unit", p.rate_unit},
            {"idle_rounds", p.idle_rounds},
            {"idle_reason", p.idle_reason},
            {"rounds", rounds}};
}

loaded_point_t point_from(const json_place_t& at)
{
    loaded_point_t p;
    p.pair = text_in(at, "pair");
    p.load = text_in(at, "load");
    p.where = text_in(at, "where");
    p.cores = int_list_of(member_of(at, "cores"));
    p.working_set = size_t(integer_in(at, "working_set"));
    p.pair_ns = spread_or_none(at, "pair_ns");
    p.factor = optional_number_of(at, "factor");
    p.beyond_spread = flag_in(at, "beyond_spread");
    p.unstable = flag_in(at, "unstable");
    p.load_rate = spread_or_none(at, "load_rate");
    p.rate_unit = text_in(at, "rate_unit");
    p.rounds = list_of<loaded_round_t>(member_of(at, "rounds"), round_from);
    // These two are optional: a document without them reads as no idle rounds and no reason.
    p.idle_rounds = optional_int_of(at, "idle_rounds").value_or(0);
    p.idle_reason = optional_text_of(at, "idle_reason").value_or("");
    return p;
}

json pair_json(const loaded_pair_t& p)
{
    // Each place is appended as an object of its own, in the order of p.wheres, and pair_from
    // reads them back in that order.
    json wheres = json::array();
    for (const loaded_where_t& w : p.wheres)
        wheres.push_back({{"name", w.name}, {"cores", w.cores}});
    // Both the summary of the pair alone and its figure for each round are kept; pair_from reads
    // the two separately and does not check one against the other.
    return {{"name", p.name},          {"a", p.a},
            {"b", p.b},                {"from", p.from},
            {"wheres", wheres},        {"alone_ns", to_json(p.alone_ns)},
            {"alone_rounds_ns", p.alone_rounds_ns}};
}

loaded_pair_t pair_from(const json_place_t& at)
{
    loaded_pair_t p;
    p.name = text_in(at, "name");
    p.a = int_in(at, "a");
    p.b = int_in(at, "b");
    p.from = text_in(at, "from");
    p.wheres = list_of<loaded_where_t>(member_of(at, "wheres"), [](const json_place_t& w) {
        return loaded_where_t{text_in(w, "name"), int_list_of(member_of(w, "cores"))};
    });
    // Null is accepted here as for a point's figures, so a pair that was never measured alone can
    // still be read.
    p.alone_ns = spread_or_none(at, "alone_ns");
    p.alone_rounds_ns = list_of<double>(member_of(at, "alone_rounds_ns"), number_of);
    return p;
}

}  // namespace

json to_json(const loaded_recorded_t& s)
{
    return {{"cores", s.cores},     {"mode", s.mode},         {"samples", s.samples},
            {"round_trips", s.round_trips}, {"repeats", s.repeats}, {"seed", s.seed},
            {"pair", s.pair},       {"loads", s.loads},       {"where", s.where},
            {"short_form", s.short_form}};
}

namespace {

// Every setting may be absent and then reads as zero or empty, unlike the fields of pairs and
// points, so a result with partial settings still loads.
loaded_recorded_t settings_from(const json_place_t& s)
{
    loaded_recorded_t r;
    r.cores = optional_int_list_of(s, "cores").value_or(std::vector<int>{});
    r.mode = optional_text_of(s, "mode").value_or("");
    r.samples = optional_int_of(s, "samples").value_or(0);
    r.round_trips = optional_int_of(s, "round_trips").value_or(0);
    r.repeats = optional_int_of(s, "repeats").value_or(0);
    r.seed = optional_seed_of(s, "seed").value_or(0);
    r.pair = optional_text_of(s, "pair").value_or("");
    r.loads = optional_list_of<std::string>(s, "loads", text_of);
    r.where = optional_list_of<std::string>(s, "where", text_of);
    // Without the key, short_form keeps the value that loaded_recorded_t starts with.
    if (optional_member_of(s, "short_form"))
        r.short_form = flag_in(s, "short_form");
    return r;
}

}  // namespace

json to_json(const loaded_result& r)
{
    // The result is const, so its common part is copied before the settings are replaced. The
    // typed r.settings is what gets written, whatever r.common.settings holds; a setting that
    // loaded_recorded_t has no member for is therefore not written back.
    study_common_t common = r.common;
    common.settings = to_json(r.settings);
    json study = json::object();
    add_common_json(study, common);
    json pairs = json::array(), points = json::array(), failures = json::array();
    for (const loaded_pair_t& p : r.pairs)
        pairs.push_back(pair_json(p));
    for (const loaded_point_t& p : r.points)
        points.push_back(point_json(p));
    for (const failure_t& f : r.failures)
        failures.push_back(to_json(f));
    // Merged into the object that already holds the common fields; a key present in both would
    // take the value given here.
    study.update({{"mode", r.mode},
                  {"pairs", pairs},
                  {"points", points},
                  {"failures", failures},
                  {"not_measured", r.not_measured},
                  {"notes", r.notes}});
    return study;
}

// The inverse of to_json above. The settings are read into their own typed member, because that is
// the one to_json writes from.
loaded_result loaded_from_json(const json_place_t& at)
{
    loaded_result r;
    r.common = common_from_json(at);
    r.settings = settings_from(settings_of(at));
    r.mode = text_in(at, "mode");
    r.pairs = list_of<loaded_pair_t>(member_of(at, "pairs"), pair_from);
    r.points = list_of<loaded_point_t>(member_of(at, "points"), point_from);
    // Failures, not_measured and notes may be missing from the document, while the mode, pairs and
    // points are read with the plain readers.
    r.failures = optional_list_of<failure_t>(at, "failures", failure_from_json);
    r.not_measured = optional_list_of<std::string>(at, "not_measured", text_of);
    r.notes = optional_list_of<std::string>(at, "notes", text_of);
    return r;
}

}  // namespace survey
