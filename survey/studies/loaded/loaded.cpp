/*
 * Turns options into a plan of ping-pong runs, carries it out and words the conclusions.
 * prepare_loaded resolves and checks the options into a loaded_run_t, throwing before anything is
 * measured. run_loaded_study settles the pairs, asks wheres_of for each pair's places and lays out
 * one configuration for the pair alone and one per load and place. Its rounds run shuffled copies
 * of that plan and append raw figures to the pairs and points of the result. conclude_loaded has
 * to come last, since it derives medians, factors, flags and findings from what the rounds stored.
 */
#include "loaded.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "cores.h"
#include "format.h"
#include "instrument_study.h"
#include "pairs_study.h"
#include "place.h"
#include "placement.h"
#include "near_far.h"
#include "page_parts.h"
#include "runner.h"
#include "stats.h"
#include "study_json.h"
#include "survey_error.h"

namespace survey {

namespace {

// The quick map that chooses the pairs: enough to tell the nearest pair from a far one.
constexpr int map_samples = 20;
constexpr int map_round_trips = 50;

// `all`'s short form.
constexpr int short_repeats = 3;
constexpr int short_samples = 100;
const std::vector<load_kind_t> short_loads = {load_kind_t::compute, load_kind_t::memory, load_kind_t::atomics,
                                              load_kind_t::neighbour_line};

// Keeps the order of `from`. hierarchy_wheres relies on that, because it compares core lists
// element by element.
std::vector<int> without(const std::vector<int>& from, const std::vector<int>& out)
{
    std::vector<int> v;
    for (int c : from)
        if (std::find(out.begin(), out.end(), c) == out.end())
            v.push_back(c);
    return v;
}

bool holds(const std::vector<int>& group, int core)
{
    return std::find(group.begin(), group.end(), core) != group.end();
}

// Works on its own copy. std::unique drops only equal neighbours, so the sort has to come first:
// {5, 1, 5} becomes {1, 5, 5}, then {1, 5}.
std::vector<int> sorted_set(std::vector<int> v)
{
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

std::string pair_label(const loaded_pair_t& p)
{
    return p.name + " pair " + std::to_string(p.a) + "," + std::to_string(p.b);
}

// The same key goes into figures, flags, failures and not_measured, for example
// "near/memory/cache-group", so one configuration can be followed through a result. The pair alone
// has no load or place and uses its name with "/alone" instead.
std::string key_of(const std::string& pair, const std::string& load, const std::string& where)
{
    return pair + "/" + load + "/" + where;
}

// A round's figure: the median of its samples' one-way times; none for a round a stop cut short.
std::optional<double> round_figure(const pingpong_result_t& r)
{
    if (!r.complete || r.one_way_ns.empty())
        return std::nullopt;
    return median(r.one_way_ns);
}

// Any name but "cas" gives load_store. prepare_loaded refuses unknown names itself before it hands
// the run back.
pingpong_mode_t mode_of(const std::string& name)
{
    return name == "cas" ? pingpong_mode_t::cas : pingpong_mode_t::load_store;
}

std::pair<int, int> pair_from_text(const std::string& text)
{
    const size_t comma = text.find(',');
    // Builds the error without throwing it, so both the comma check and the check of each piece
    // can raise the same message.
    const auto bad = [&] { return survey_error("loaded --pair '" + text + "': two cores, as A,B"); };
    // Exactly one comma is accepted: "3" and "1,2,3" both end here.
    if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos)
        throw bad();
    const auto core = [&](const std::string& piece) {
        // Digits only, so a sign, a blank or the empty second piece of "3," is refused. The limit
        // of six digits keeps the value at 999999 or less, so std::stoi cannot run out of range.
        if (piece.empty() || piece.size() > 6 || !std::all_of(piece.begin(), piece.end(), ::isdigit))
            throw bad();
        return std::stoi(piece);
    };
    const int a = core(text.substr(0, comma)), b = core(text.substr(comma + 1));
    // Compared as numbers and not as text, so "04,4" is refused just as "4,4" is.
    if (a == b)
        throw survey_error("loaded --pair " + text + ": a pair needs two different cores");
    return {a, b};
}

// Cuts the text at its commas and keeps the order given. For "memory,atomics" the first comma is
// at 6, so "memory" is taken and `from` becomes 7; no comma follows, so "atomics" is the last name
// and the list is returned.
std::vector<load_kind_t> loads_from_text(const std::string& text)
{
    std::vector<load_kind_t> loads;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        const std::string name = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // A trailing comma ends here too: for "memory," `from` equals the text's length, where
        // substr is still valid and gives an empty name.
        if (name.empty())
            throw survey_error("loaded --load '" + text + "': an empty load name");
        // Twins are looked for by kind. A load listed twice would give two points with the same
        // key.
        const load_kind_t k = load_from_name(name);
        if (std::find(loads.begin(), loads.end(), k) != loads.end())
            throw survey_error("loaded --load: " + name + " is named twice");
        loads.push_back(k);
        if (comma == std::string::npos)
            return loads;
        from = comma + 1;
    }
}

// The places of a pair: the hierarchy's, or those given (a name resolved for this pair, a list
// as it is).
std::vector<loaded_where_t> wheres_of(const loaded_run_t& run, const loaded_pair_t& p, std::vector<std::string>& notes)
{
    // The hierarchy's notes only where its places are the ones measured.
    std::vector<std::string> hierarchy_notes;
    // Worked out even when places were given, because a place given by name gets its cores for
    // this pair from this list.
    std::vector<loaded_where_t> all =
        hierarchy_wheres(p.a, p.b, run.recorded.cores, run.hierarchy, run.siblings, hierarchy_notes);
    if (run.where.empty()) {
        notes.insert(notes.end(), hierarchy_notes.begin(), hierarchy_notes.end());
        return all;
    }
    std::vector<loaded_where_t> out;
    for (const loaded_where_t& w : run.where) {
        // Cores present mean a list from the command line; prepare_loaded stores a named place
        // with none.
        if (!w.cores.empty()) {
            // A pair the map chose may fall on a list given for the loads.
            if (holds(w.cores, p.a) || holds(w.cores, p.b))
                notes.push_back(upper_first(pair_label(p)) + ": cores " + w.name + " hold a core of the pair; not measured for it");
            else
                out.push_back(w);
            continue;
        }
        // A name can be absent, since hierarchy_wheres drops empty and repeated places. With pair
        // 0,1 on cores 0-3 in one group and no siblings, cache-group and all-others are both 2,3.
        // Only cache-group is kept, so asking for all-others leaves a note and no point.
        auto it = std::find_if(all.begin(), all.end(), [&](const loaded_where_t& h) { return h.name == w.name; });
        if (it != all.end())
            out.push_back(*it);
        else
            notes.push_back(upper_first(pair_label(p)) + ": " + w.name + " has no cores here (or the same as a place before it)");
    }
    return out;
}

}  // namespace

// The order is fixed by use: hierarchy_wheres names its core lists by their index here, so a
// change of order needs the same change in its `lists`.
const std::vector<std::string>& where_names()
{
    static const std::vector<std::string> names = {"siblings", "cache-group", "other-group", "all-others"};
    return names;
}

// Takes pair 0,1 on cores 0-7 with groups 0-3 and 4-7 and no siblings: siblings is empty and left
// out, cache-group is 2,3, other-group is 4-7 and all-others is 2-7. With a single group of 0-7,
// cache-group is already 2-7, so all-others is folded into it with a note.
std::vector<loaded_where_t> hierarchy_wheres(int a, int b, const std::vector<int>& cores,
                                             const std::vector<std::vector<int>>& groups,
                                             const std::vector<std::vector<int>>& siblings,
                                             std::vector<std::string>& notes)
{
    // The cores a load may use at all. The other lists are trimmed to these, so no place holds a
    // core of the pair or one outside `cores`.
    const std::vector<int> others = without(cores, {a, b});
    std::vector<int> sib, group, other;
    for (const std::vector<int>& s : siblings)
        if (holds(s, a) || holds(s, b))
            sib.insert(sib.end(), s.begin(), s.end());
    // Sorted into a set first, because two cores that are siblings of each other bring in the same
    // list, and machines may report it once per core.
    sib = without(sorted_set(sib), {a, b});
    sib.erase(std::remove_if(sib.begin(), sib.end(), [&](int c) { return !holds(others, c); }), sib.end());
    // One group of every core where the system reports none.
    const std::vector<std::vector<int>> split = groups.empty() ? std::vector<std::vector<int>>{cores} : groups;
    for (const std::vector<int>& g : split) {
        // A pair that straddles two groups merges both into its cache group, and only a group
        // holding neither core can become the other one. With groups 0-3, 4-7, 8-11 and pair 0,4
        // the other group is 8-11.
        if (holds(g, a) || holds(g, b))
            group.insert(group.end(), g.begin(), g.end());
        else if (other.empty())
            other = g;
    }
    // Siblings have a place of their own, so they are taken out here; otherwise a load on the
    // cache group would also press on the pair's own hardware threads.
    group = without(sorted_set(group), sib);
    group.erase(std::remove_if(group.begin(), group.end(), [&](int c) { return !holds(others, c); }), group.end());
    other.erase(std::remove_if(other.begin(), other.end(), [&](int c) { return !holds(others, c); }), other.end());
    std::vector<loaded_where_t> out;
    // In the order of where_names(). An earlier list wins when two are equal, so the more specific
    // name is the one that gets measured.
    const std::vector<std::vector<int>> lists = {sib, group, other, others};
    for (size_t i = 0; i < lists.size(); ++i) {
        if (lists[i].empty())
            continue;
        // Vectors are equal only with the same cores in the same order.
        auto same = std::find_if(out.begin(), out.end(), [&](const loaded_where_t& w) { return w.cores == lists[i]; });
        if (same != out.end()) {
            notes.push_back(where_names()[i] + " of " + std::to_string(a) + "," + std::to_string(b) + " holds the same cores as " +
                            same->name + " (" + cores_phrase(lists[i]) + "): measured once, as " + same->name);
            continue;
        }
        out.push_back({where_names()[i], lists[i]});
    }
    return out;
}

loaded_run_t prepare_loaded(const loaded_options_t& o, const std::vector<int>& cores, const conditions_t& machine,
                            bool in_all)
{
    loaded_run_t run;
    run.machine = machine;
    run.recorded.cores = cores;
    run.recorded.mode = o.mode;
    run.mode = mode_of(o.mode);
    // The short form only lowers a count: 500 samples become 100, while 40 stay 40. Round trips
    // are left as given.
    run.recorded.samples = in_all ? std::min(o.samples, short_samples) : o.samples;
    run.recorded.round_trips = o.round_trips;
    run.recorded.repeats = in_all ? std::min(o.repeats, short_repeats) : o.repeats;
    // Resolved once and recorded, so the quick map and the order of the rounds both start from the
    // seed the result reports.
    run.recorded.seed = resolve_seed(o.seed);
    run.recorded.short_form = in_all;
    if (o.samples < 1 || o.round_trips < 1 || o.repeats < 1)
        throw survey_error("loaded: --samples, --round-trips and --repeats must be at least 1");
    if (o.mode != "cas" && o.mode != "load-store")
        throw survey_error("loaded --mode " + o.mode + ": cas or load-store");
    if (cores.size() < 3)
        throw survey_error("loaded needs at least 3 cores (a pair and one for the load), " + std::to_string(cores.size()) +
                           " to use");
    // Loads named in the options win even in the short form; the short list only replaces the
    // default of every load.
    run.loads = !o.loads.empty() ? loads_from_text(o.loads) : in_all ? short_loads : all_loads();
    for (load_kind_t k : run.loads)
        run.recorded.loads.push_back(load_name(k));
    // Handled before the places, because the check of the core lists below needs the given pair in
    // run.pairs.
    if (!o.pair.empty()) {
        const auto [a, b] = pair_from_text(o.pair);
        for (int c : {a, b})
            if (!holds(cores, c))
                throw survey_error("loaded --pair " + o.pair + ": core " + std::to_string(c) + " is not among the cores to use (" +
                                   cores_phrase(cores) + ")");
        run.pairs.push_back({"given", a, b, "given", {}, {}, {}});
        run.recorded.pair = o.pair;
    } else {
        run.quick_map = true;
    }
    for (const std::string& w : o.where) {
        if (w.empty())
            throw survey_error("loaded --where: an empty place");
        run.recorded.where.push_back(w);
        // Stored without cores, since the cores behind a name differ from pair to pair; wheres_of
        // fills them in later.
        if (std::find(where_names().begin(), where_names().end(), w) != where_names().end()) {
            run.where.push_back({w, {}});
            continue;
        }
        // The empty string was refused above, so w[0] is a real character. The cast matters
        // because std::isdigit is undefined for a negative char.
        if (!std::isdigit(static_cast<unsigned char>(w[0])))
            throw survey_error("loaded --where '" + w + "': a list of cores (4-7,9) or one of siblings, cache-group, "
                               "other-group, all-others");
        const std::vector<int> list = parse_core_list(w);
        for (int c : list)
            if (!holds(cores, c))
                throw survey_error("loaded --where " + w + ": core " + std::to_string(c) + " is not among the cores to use");
        // Only a given pair is known at this stage. Pairs from a quick map are checked in
        // wheres_of, where an overlap costs that pair the place and not the whole run.
        for (const loaded_pair_t& p : run.pairs)
            if (holds(list, p.a) || holds(list, p.b))
                throw survey_error("loaded --where " + w + ": holds a core of the pair " + std::to_string(p.a) + "," +
                                   std::to_string(p.b));
        // Named after the parsed list, so keys and findings show one spelling of it, while the
        // recorded settings keep the text as it was given.
        run.where.push_back({format_core_list(list), list});
    }
    run.hierarchy = placement_groups(machine, cores).groups;
    run.siblings = machine.smt_siblings;
    return run;
}

namespace {

// The nearest pair and the worst one of a quick map, as `place pair` gives them.
std::vector<loaded_pair_t> pairs_from_map(const loaded_run_t& run, bool quiet)
{
    pairs_settings_t p;
    p.cores = run.recorded.cores;
    p.mode = run.mode;
    p.samples = map_samples;
    p.round_trips = map_round_trips;
    // One pass is enough, because the map only picks the pairs; none of its times enter the
    // result.
    p.repeats = 1;
    p.seed = run.recorded.seed;
    const pairs_result map = run_pairs_study(p, run.machine, quiet);
    // A stopped map gives no pair, and run_loaded_study takes the empty list as its sign to return
    // an incomplete result.
    if (stop_requested())
        return {};
    const place_answer_t a = advise_placement(place_map_of(map), "pair", 2, -1);
    std::vector<loaded_pair_t> pairs{{"near", a.cores[0], a.cores[1], "map", {}, {}, {}}};
    // When the nearest and the worst pair are the same cores, one pair is measured, not the same
    // one under two names.
    if (a.worst_cores != a.cores)
        pairs.push_back({"far", a.worst_cores[0], a.worst_cores[1], "map", {}, {}, {}});
    return pairs;
}

// One configuration of a round: a pair alone (load < 0) or under one load in one place.
struct config_t {
    size_t pair = 0;
    // An index into the run's loads; -1 marks the pair alone.
    int load = -1;
    size_t where = 0;
    // Stays 0 for the pair alone, where it must not be used: 0 is also the first loaded point.
    size_t point = 0;  // its point, for a loaded one
    // Kept through the shuffle, so a run can be counted against its place in the unshuffled plan.
    size_t index = 0;  // in the plan
};

// One loaded configuration once: the pair measured between its load's start and end.
void run_loaded_config(const loaded_run_t& run, pingpong_crew_t& crew, const loaded_pair_t& p, loaded_point_t& point,
                       load_kind_t kind)
{
    // Prepared before the pair is measured, so that only starting and ending the load is left to
    // the two callbacks.
    load_crew load = prepare_load(kind, point.cores, point.working_set);
    load_window_t window;
    // The callbacks hold references to `load` and `window`, so both have to outlive the
    // measurement. The first passes on the address that the load is started with; the second ends
    // the load and keeps its report.
    beside_pair_t beside{[&](uint64_t* neighbour, const uint64_t*) { start_load(*load, neighbour); },
                         [&] { window = end_load(*load); }};
    const pingpong_result_t r = measure_pair_beside(crew, p.a, p.b, run.mode, run.recorded.samples,
                                                    run.recorded.round_trips, beside);
    // A round cut short leaves no trace in the point, neither a figure nor an idle round.
    const std::optional<double> ns = round_figure(r);
    if (!ns)
        return;
    // Every core of the place should have one thread in the report. A mismatch is thrown, and
    // run_loaded_study records it as a failure and goes on.
    if (window.threads.size() != point.cores.size())
        throw survey_error("the load reported " + std::to_string(window.threads.size()) + " threads of " +
                           std::to_string(point.cores.size()));
    // The pair's time is dropped here although it was measured: without the load running it would
    // pass for a figure under load and pull the median towards the pair alone.
    if (const std::string idle = idle_load(window); !idle.empty()) {
        ++point.idle_rounds;
        point.idle_reason = idle;
        return;
    }
    point.rounds.push_back({*ns, window.window_s, window.rate, window.threads});
}

}  // namespace

loaded_result run_loaded_study(const loaded_run_t& run, bool quiet)
{
    loaded_result r;
    r.common.study = "loaded";
    r.settings = run.recorded;
    r.common.settings = to_json(r.settings);
    r.mode = mode_name(run.mode);
    std::vector<loaded_pair_t> pairs = run.pairs;
    if (run.quick_map)
        pairs = pairs_from_map(run, quiet);
    std::vector<config_t> configs;
    for (size_t i = 0; i < pairs.size(); ++i) {
        // A reference, so the places found are kept in `pairs`, which is copied into the result
        // once the plan is complete.
        loaded_pair_t& p = pairs[i];
        p.wheres = wheres_of(run, p, r.notes);
        // With 2 loads and 3 places a pair gets 1 + 2 x 3 = 7 configurations and 6 points.
        configs.push_back({i, -1, 0, 0, configs.size()});
        for (size_t l = 0; l < run.loads.size(); ++l)
            for (size_t w = 0; w < p.wheres.size(); ++w) {
                loaded_point_t point;
                point.pair = p.name;
                point.load = load_name(run.loads[l]);
                point.where = p.wheres[w].name;
                point.cores = p.wheres[w].cores;
                point.working_set = working_set_bytes(run.loads[l], run.machine, point.cores.size());
                point.rate_unit = load_unit(run.loads[l]);
                // Pushed before its point, so that r.points.size() is the index the point is about
                // to get.
                configs.push_back({i, int(l), w, r.points.size(), configs.size()});
                r.points.push_back(std::move(point));
            }
    }
    r.pairs = pairs;
    // Reached when a stop ended the quick map. The result is still concluded, so it carries a
    // summary.
    if (pairs.empty()) {
        r.common.complete = false;
        conclude_loaded(r);
        return r;
    }
    std::vector<int> crew_cores;
    for (const loaded_pair_t& p : pairs)
        crew_cores.insert(crew_cores.end(), {p.a, p.b});
    // One crew serves all configurations, on the distinct cores of all pairs: pairs 0,1 and 0,9
    // need cores 0, 1 and 9.
    const pingpong_crew crew = start_crew(sorted_set(crew_cores));
    // Seeded once, outside the loop, so each round continues the sequence and gets its own order,
    // and the same seed repeats them all with the same library.
    std::mt19937_64 order(run.recorded.seed);
    progress_t progress = start_progress("loaded", long(configs.size()) * run.recorded.repeats, quiet);
    // Runs that ended without an error, per entry of the plan. An entry still at zero after the
    // rounds is listed as not measured, and that includes one whose every run failed.
    std::vector<int> measured(configs.size(), 0);
    for (int round = 0; round < run.recorded.repeats && !stop_requested(); ++round) {
        std::vector<config_t> shuffled = configs;
        std::shuffle(shuffled.begin(), shuffled.end(), order);
        // Mixing the pair alone with its loaded runs spreads a slow drift of the machine, such as
        // its clock or temperature, over both sides of the comparison.
        for (const config_t& c : shuffled) {
            if (stop_requested())
                break;
            // The pair inside the result, not the local copy, so that conclude_loaded finds its
            // rounds.
            loaded_pair_t& p = r.pairs[c.pair];
            const std::string key = c.load < 0 ? p.name + "/alone" : key_of(p.name, r.points[c.point].load, r.points[c.point].where);
            try {
                if (c.load < 0) {
                    const pingpong_result_t one =
                        measure_pair(*crew, p.a, p.b, run.mode, run.recorded.samples, run.recorded.round_trips);
                    if (const std::optional<double> ns = round_figure(one))
                        p.alone_rounds_ns.push_back(*ns);
                } else {
                    run_loaded_config(run, *crew, p, r.points[c.point], run.loads[size_t(c.load)]);
                }
                // Skipped when the measurement throws, so a failure does not count as a run.
                ++measured[c.index];
            } catch (const survey_error& e) {
                // The command that measures that configuration alone.
                std::vector<std::string> again{"zarnith-survey", "loaded", "--pair", std::to_string(p.a) + "," + std::to_string(p.b),
                                               "--mode", r.mode};
                // The place is written as its cores and not by its name, so the command names the
                // same cores whatever the hierarchy says.
                if (c.load >= 0)
                    again.insert(again.end(), {"--load", r.points[c.point].load, "--where", format_core_list(r.points[c.point].cores)});
                r.failures.push_back({key, "failed", e.what(), again});
            }
            progress_step(progress);
        }
    }
    progress_end(progress);
    for (size_t i = 0; i < configs.size(); ++i)
        if (measured[i] == 0) {
            const config_t& c = configs[i];
            r.not_measured.push_back(c.load < 0 ? r.pairs[c.pair].name + "/alone"
                                                : key_of(r.pairs[c.pair].name, r.points[c.point].load, r.points[c.point].where));
        }
    // Only a stop makes a result incomplete; failed runs are reported in its failures and flags.
    r.common.complete = !stop_requested();
    conclude_loaded(r);
    return r;
}

std::string rate_text(double rate, const std::string& unit)
{
    if (unit == "bytes/s")
        return rate >= 1e9 ? decimals_text(rate / 1e9, 1) + " GB/s" : decimals_text(rate / 1e6, 1) + " MB/s";
    return decimals_text(rate / 1e6, 1) + " M ops/s";
}

std::string working_set_text(const loaded_point_t& pt)
{
    if (pt.working_set == 0)
        return "";
    // At least one, so a point without cores reads as one thread and not as "0 x".
    const size_t threads = std::max<size_t>(pt.cores.size(), 1);
    const std::string each = size_text(pt.working_set);
    return threads == 1 ? each : std::to_string(threads) + " x " + each;
}

namespace {

// How a finding names a load: what to keep away.
std::string load_phrase(const std::string& load)
{
    if (load == "compute")
        return "compute-bound threads";
    if (load == "private")
        return "threads working in their own caches";
    if (load == "shared-cache")
        return "streams through the shared cache";
    if (load == "memory")
        return "memory streams";
    if (load == "atomics")
        return "contended atomics";
    if (load == "neighbour-line")
        return "writes to the other line of the pair's 128-byte block";
    // A load without a phrase here appears in findings under its own name.
    return load;
}

std::string where_phrase(const std::string& where, const std::vector<int>& cores)
{
    const std::string list = " (" + cores_phrase(cores) + ")";
    if (where == "siblings")
        return "the pair's hardware-thread siblings" + list;
    if (where == "cache-group")
        return "the pair's cache group" + list;
    if (where == "other-group")
        return "another cache group" + list;
    if (where == "all-others")
        return "every other core" + list;
    // A list given by the user has no name beyond its cores, so it needs no brackets.
    return cores_phrase(cores);
}

// The sign is written by hand and the digits come from the absolute value. Below 10 ns either way
// one decimal is kept: 3.24 gives "+3.2 ns" and -25.4 gives "-25 ns".
std::string signed_ns(double ns)
{
    return (ns >= 0 ? "+" : "-") + decimals_text(std::fabs(ns), ns > -10 && ns < 10 ? 1 : 0) + " ns";
}

}  // namespace

// Figures and flags are cleared and findings start again from the notes, so a second call on the
// same result replaces its conclusions and does not double them. The pairs come before the points,
// because a factor needs the median of its pair alone.
void conclude_loaded(loaded_result& r)
{
    std::vector<std::string> findings = r.notes;
    r.common.figures.clear();
    r.common.flags.clear();
    for (loaded_pair_t& p : r.pairs) {
        p.alone_ns = spread_over(p.alone_rounds_ns);
        r.common.figures.push_back({p.name + "/alone", pair_label(p) + " alone", "ns", p.alone_ns, "lower"});
        if (const summary_t s = summarize(p.alone_rounds_ns); unstable(s))
            r.common.flags.push_back(unstable_flag(p.name + "/alone", spread(s)));
    }
    for (loaded_point_t& pt : r.points) {
        std::vector<double> ns, rates;
        for (const loaded_round_t& round : pt.rounds) {
            ns.push_back(round.pair_ns);
            rates.push_back(round.load_rate);
        }
        pt.pair_ns = spread_over(ns);
        pt.load_rate = spread_over(rates);
        const auto p = std::find_if(r.pairs.begin(), r.pairs.end(), [&](const loaded_pair_t& x) { return x.name == pt.pair; });
        // Reset first, so a point that cannot be compared keeps no factor from an earlier call.
        pt.factor.reset();
        pt.beyond_spread = false;
        // Both medians must exist and the divisor must be above zero. A median of 65 ns against 50
        // alone gives 1.3; if the rounds ran from 60 to 70 and from 48 to 52 alone, the ranges do
        // not meet and the point lies beyond the spread.
        if (p != r.pairs.end() && pt.pair_ns.median && p->alone_ns.median && *p->alone_ns.median > 0) {
            pt.factor = *pt.pair_ns.median / *p->alone_ns.median;
            // One round has no spread to exceed.
            pt.beyond_spread = pt.rounds.size() >= 2 && p->alone_rounds_ns.size() >= 2 && ranges_apart(pt.pair_ns, p->alone_ns);
        }
        const summary_t s = summarize(ns);
        pt.unstable = unstable(s);
        const std::string key = key_of(pt.pair, pt.load, pt.where);
        if (pt.unstable)
            r.common.flags.push_back(unstable_flag(key, spread(s)));
        // The total adds the kept rounds to the idle ones: 2 idle and 3 kept are reported as 2 of
        // 5.
        if (pt.idle_rounds > 0)
            r.common.flags.push_back(make_flag(
                "not_all_running", key + ": " + counted(pt.idle_rounds, "round") + " of " +
                                       std::to_string(pt.idle_rounds + int(pt.rounds.size())) +
                                       " left out, the load not running throughout the pair's samples (" +
                                       pt.idle_reason + ")"));
        r.common.figures.push_back({key, pt.pair + " pair under " + pt.load + " on " + pt.where, "ns", pt.pair_ns, "lower"});
    }
    for (const failure_t& f : r.failures)
        r.common.flags.push_back(make_flag("failed_run", f.key + ": " + f.message));
    int beyond_total = 0;
    std::string largest;
    double largest_ns = 0;
    for (const loaded_pair_t& p : r.pairs) {
        // Pointers into r.points, which holds because the vector does not change while the
        // findings are written.
        std::vector<const loaded_point_t*> moved;
        for (const loaded_point_t& pt : r.points)
            if (pt.pair == p.name && pt.beyond_spread)
                moved.push_back(&pt);
        // Largest factor first; load and place break ties, so equal factors still come out in a
        // fixed order. The factor can be read without a check, since beyond_spread is only set
        // together with it.
        std::sort(moved.begin(), moved.end(), [](const loaded_point_t* x, const loaded_point_t* y) {
            return std::tie(*x->factor, x->load, x->where) > std::tie(*y->factor, y->load, y->where);
        });
        beyond_total += int(moved.size());
        // A pair without a median alone gets no finding, as there was nothing to compare its loads
        // with.
        if (moved.empty()) {
            if (p.alone_ns.median)
                findings.push_back(upper_first(pair_label(p)) + ": no load tried changes this pair beyond its spread (alone " +
                                   spread_phrase(p.alone_ns) + " ns)");
            continue;
        }
        for (const loaded_point_t* pt : moved) {
            // The difference in ns decides the wording: above zero the load slowed the pair and is
            // to be kept away, otherwise the hand-off got faster.
            const double ns = *pt->pair_ns.median - *p.alone_ns.median;
            const std::string rate = !pt->load_rate.median ? ""
                                     : pt->working_set > 0
                                         ? ", while they streamed " + working_set_text(*pt) + " at " +
                                               rate_text(*pt->load_rate.median, pt->rate_unit)
                                         : ", while they ran at " + rate_text(*pt->load_rate.median, pt->rate_unit);
            const std::string times = decimals_text(*pt->factor, 2) + " times";
            if (ns > 0)
                findings.push_back(upper_first(pair_label(p)) + ": keep " + load_phrase(pt->load) + " off " +
                                   where_phrase(pt->where, pt->cores) + ": " + signed_ns(ns) + " (" + times + ")" + rate);
            else
                findings.push_back(upper_first(pair_label(p)) + ": " + load_phrase(pt->load) + " on " +
                                   where_phrase(pt->where, pt->cores) + " made the hand-off faster: " + signed_ns(ns) + " (" +
                                   times + ")" + rate);
            // Starts from 0 and runs across all pairs, so the summary names the greatest slowdown
            // in ns and leaves speed-ups out. It can differ from the first finding, which is
            // ordered by factor.
            if (ns > largest_ns) {
                largest_ns = ns;
                largest = pt->pair + " pair: " + pt->load + " on " + pt->where + " " + signed_ns(ns) + " (" + times + ")";
            }
        }
    }
    r.common.findings = findings;
    // The count beyond the spread takes in both slower and faster points.
    std::string summary = std::to_string(r.pairs.size()) + (r.pairs.size() == 1 ? " pair" : " pairs") + ", " +
                          counted(long(r.points.size()), "loaded configuration") + ", " +
                          counted(r.settings.repeats, "round") + "; " + std::to_string(beyond_total) +
                          " beyond the spread of the pair alone";
    if (!largest.empty())
        summary += "; the largest: " + largest;
    if (!r.failures.empty())
        summary += "; " + counted(long(r.failures.size()), "run") + " failed";
    if (!r.common.complete)
        summary += "; a stop cut it short";
    r.common.summary = summary + ".";
}

}  // namespace survey
