// The place study's object: what it was asked, the answer, the verification, the map it read.
#include <algorithm>

#include "cores.h"
#include "format.h"
#include "place.h"

namespace survey {

using nlohmann::json;

namespace {

bool close_pattern(const std::string& pattern)
{
    return pattern != "apart";
}

// What the advice saves against another placement: ns and factor (for close patterns the other's
// figure less the advised one, for apart how much further apart the advised cores are), and
// whether the two figures are apart beyond both their ranges.
json saving(const spread_t& advised, const spread_t& other, bool close)
{
    if (!advised.median || !other.median || *advised.median <= 0 || *other.median <= 0)
        return nullptr;
    const double ns = close ? *other.median - *advised.median : *advised.median - *other.median;
    const double factor = close ? *other.median / *advised.median : *advised.median / *other.median;
    return {{"ns", ns}, {"factor", factor}, {"beyond_spread", ranges_apart(advised, other)}};
}

std::string level_words(const json& a)
{
    if (!a["level"].is_number_integer())
        return "no level of the hierarchy holds them all";
    return "level " + a["level"].dump() + " (" + a["level_kind"].get<std::string>() + "), group " +
           format_core_list(a["level_group"].get<std::vector<int>>());
}

std::string spread_words(const json& s)
{
    return s.is_object() ? spread_phrase(spread_t{s["median"].get<double>(), s["min"].get<double>(), s["max"].get<double>()})
                         : "?";
}

std::string apart_words(const json& a)
{
    if (!a.contains("apart_level"))
        return "the map has no levels: every core counts as a group of its own";
    return "one per group of level " + a["apart_level"].dump();
}

std::string ns_phrase(const json& s)
{
    return spread_words(s) + " ns";
}

std::string saving_phrase(const json& s, bool close)
{
    if (!s.is_object())
        return "?";
    if (!s["beyond_spread"].get<bool>())
        return "no saving beyond the spread of the two figures";
    return short_number(s["ns"].get<double>()) + " ns " + (close ? "less" : "further apart") + ", " +
           decimals_text(s["factor"].get<double>(), 1) + "x";
}

std::string answer_finding(const json& study)
{
    const json& a = study["answer"];
    const std::string pattern = study["pattern"].get<std::string>();
    const bool close = close_pattern(pattern);
    const std::string what = pattern == "pair" ? "a pair of threads" : std::to_string(study["threads"].get<int>()) +
                                                                           " threads " +
                                                                           (close ? "on one line" : "that share nothing");
    const std::string figure = pattern == "pair" ? "a hand-off between them takes "
                               : close           ? "a hand-off between two of them takes "
                                                 : "their nearest two are ";
    std::string text = (a["holds"].get<bool>() ? "Give " + what + " cores " : "The map would give " + what + " cores ") +
                       format_core_list(a["cores"].get<std::vector<int>>()) + " (" + (close ? level_words(a) : apart_words(a)) + "): " +
                       figure + ns_phrase(a["predicted_ns"]) + (close ? "" : " apart") + ". Against the worst placement (" +
                       format_core_list(a["worst_cores"].get<std::vector<int>>()) + ", " + ns_phrase(a["worst_ns"]) +
                       ") that is " + saving_phrase(a["saves"]["against_worst"], close) +
                       "; against a typical one (the median of " + std::to_string(a["typical_placements"].get<int>()) +
                       (a["typical_sampled"].get<bool>() ? " sampled" : "") + " placements, " + ns_phrase(a["typical_ns"]) +
                       ") " + saving_phrase(a["saves"]["against_typical"], close) + ".";
    if (!a["holds"].get<bool>())
        text += " It is no advice: " + a["reason"].get<std::string>() + ".";
    return text;
}

std::string alternatives_finding(const json& a, const std::string& pattern)
{
    const auto& alts = a["alternatives"];
    if (alts.empty())
        return "";
    std::vector<std::string> lists{format_core_list(a["cores"].get<std::vector<int>>())};
    for (const json& alt : alts)
        if (lists.size() < 17)
            lists.push_back(format_core_list(alt.get<std::vector<int>>()));
    const size_t all = a["alternatives_total"].get<size_t>() + 1;
    return "Any of these " + std::to_string(all) + " " + (pattern == "pair" ? "pairs" : "placements") +
           " is as good: within 10% of the advised figure" +
           (pattern == "pair" && a["repeats"].get<int>() > 0 ? " or inside the spread of the map's repeats" : "") + ": " +
           joined(lists, "; ") + (all > lists.size() ? "; …" : "") + ".";
}

std::string verified_finding(const json& a, const std::string& source)
{
    if (!a.contains("verified"))
        return source == "imported" ? "Not verified: the map is an imported matrix, and no core was run."
                                    : "Not verified: the map was read from a file; --verify runs the pattern here.";
    const json& v = a["verified"];
    if (v.empty())
        return "Not verified: threads that share nothing have no hand-off to run.";
    std::string text = "Run here, interleaved:";
    for (const char* p : {"advised", "worst", "unpinned"})
        if (v.contains(p))
            text += std::string(" ") + p + " " + ns_phrase(v[p]["ns"]) +
                    (v[p].contains("fairness") ? " (fairness " + spread_words(v[p]["fairness"]) + ")" : "") +
                    (std::string(p) == "unpinned" ? "." : ",");
    const auto spread = [&](const char* p) -> spread_t {
        const json& s = v[p]["ns"];
        if (!s.is_object())
            return {};
        return {s["median"].get<double>(), s["min"].get<double>(), s["max"].get<double>()};
    };
    for (const char* other : {"worst", "unpinned"}) {
        const spread_t adv = spread("advised"), oth = spread(other);
        if (!adv.median || !oth.median)
            continue;
        text += ranges_apart(adv, oth) ? std::string(" The advised cores ") + (*adv.median < *oth.median ? "beat" : "lost to") +
                                             " the " + other + " ones beyond both ranges."
                                       : std::string(" Against the ") + other + " ones the difference is inside the spread.";
    }
    return text;
}

std::string stability_finding(const json& a)
{
    const int repeats = a["repeats"].get<int>();
    if (repeats < 2)
        return "The map has no repeats to tell whether the placement holds.";
    return "The advised cores were among the best in " + std::to_string(a["stayed"].get<int>()) + " of " +
           std::to_string(repeats) + " repeats of the map.";
}

void add_figures(json& study, const place_answer_t& a, const std::vector<verified_t>& v, bool close)
{
    const std::string better = close ? "lower" : "higher";
    const std::string pattern = study["pattern"].get<std::string>();
    json figures = json::array();
    auto add = [&](const std::string& key, const std::string& label, const spread_t& s) {
        if (s.median)
            figures.push_back({{"key", key}, {"label", "place " + pattern + ": " + label}, {"unit", "ns"},
                               {"median", *s.median}, {"min", json_or_null(s.min)}, {"max", json_or_null(s.max)},
                               {"better", better}});
    };
    add("predicted", "advised cores, from the map", a.predicted_ns);
    add("worst", "worst cores, from the map", a.worst_ns);
    add("typical", "typical cores, from the map", a.typical_ns);
    for (const verified_t& p : v)
        add("verified_" + p.placement, p.placement + " cores, run", p.ns);
    study["figures"] = figures;
}

// What every place object holds, whether or not the map answered.
json place_shell(const place_run_t& run, const json& answer, const json& map_study)
{
    const place_settings_t& s = run.settings;
    json settings = {{"pattern", s.pattern}, {"threads", s.threads}, {"mode", run.mode}, {"from", s.from},
                     {"verify", s.verify}, {"verify_repeats", s.verify_repeats}};
    if (s.level >= 0)
        settings["level"] = s.level;
    if (run.source == "measured")
        settings["cores"] = s.pairs.cores;
    return {{"study", "place"}, {"complete", true}, {"settings", settings}, {"pattern", s.pattern},
            {"mode", run.mode.empty() ? json(nullptr) : json(run.mode)}, {"threads", s.threads},
            {"source", run.source}, {"answer", answer}, {"map", map_study}, {"flags", json::array()},
            {"figures", json::array()}};
}

}  // namespace

json place_refused_study(const place_run_t& run, const std::string& reason, const json& map_study)
{
    json study = place_shell(run, nullptr, map_study);
    const std::string text = "No placement: " + reason + ".";
    study["flags"].push_back({{"kind", "no_answer"}, {"text", reason}});
    study["findings"] = {text};
    study["summary"] = text;
    return study;
}

json place_study(const place_run_t& run, const place_answer_t& a, const std::vector<verified_t>& v,
                 const json& map_study)
{
    const place_settings_t& s = run.settings;
    const bool close = close_pattern(s.pattern);
    json answer = {{"cores", a.cores},
                   {"level", a.level ? json(a.level->index) : json(nullptr)},
                   {"level_kind", a.level ? json(a.level->kind) : json(nullptr)},
                   {"level_group", a.level ? json(a.level->group) : json(nullptr)},
                   {"predicted_ns", to_json(a.predicted_ns)},
                   {"worst_ns", to_json(a.worst_ns)},
                   {"worst_cores", a.worst_cores},
                   {"typical_ns", to_json(a.typical_ns)},
                   {"typical_placements", a.typical_placements},
                   {"typical_sampled", a.typical_sampled},
                   {"saves", {{"against_worst", saving(a.predicted_ns, a.worst_ns, close)},
                              {"against_typical", saving(a.predicted_ns, a.typical_ns, close)}}},
                   {"alternatives", a.alternatives},
                   {"alternatives_total", a.alternatives_total},
                   {"repeats", a.repeats},
                   {"stayed", a.stayed},
                   {"holds", a.holds},
                   {"reason", a.reason}};
    if (a.apart_level)
        answer["apart_level"] = *a.apart_level;
    if (run.source == "measured" || s.verify) {
        json verified = json::object();
        for (const verified_t& p : v)
        {
            verified[p.placement] = {{"cores", p.cores}, {"rounds_ns", p.rounds_ns}, {"ns", to_json(p.ns)}, {"note", p.note}};
            if (!p.fairness.empty())
                verified[p.placement]["fairness"] = to_json(spread_over(p.fairness));
        }
        answer["verified"] = verified;
        if (const std::string doubt = verification_doubt(s.pattern, a, v); !doubt.empty()) {
            answer["holds"] = false;
            answer["reason"] = a.reason.empty() ? doubt : a.reason + "; and " + doubt;
        }
    }
    json study = place_shell(run, answer, map_study);
    add_figures(study, a, v, close);
    std::vector<std::string> findings{answer_finding(study)};
    if (const std::string alt = alternatives_finding(answer, s.pattern); !alt.empty())
        findings.push_back(alt);
    findings.push_back(stability_finding(answer));
    findings.push_back(verified_finding(answer, run.source));
    if (!run.mode.empty())
        findings.push_back("The map is of " + run.mode + " hand-offs: " +
                           (run.mode == "cas" ? "a locked compare-and-swap on one line, as a lock or a shared counter"
                                              : "plain loads and stores on a line per side, as a queue between a "
                                                "producer and a consumer") +
                           ".");
    if (!answer["holds"].get<bool>())
        study["flags"].push_back({{"kind", "does_not_hold"}, {"text", answer["reason"]}});
    study["findings"] = findings;
    study["summary"] = findings.front();
    return study;
}

namespace {

// A spread the study writes as null where nothing was measured: empty then.
spread_t spread_or_none(const json_place_t& at, const char* key)
{
    return optional_spread(at, key).value_or(spread_t{});
}

place_answer_t answer_from_json(const json_place_t& a)
{
    place_answer_t r;
    r.cores = int_list_of(member_of(a, "cores"));
    if (optional_member_of(a, "level"))
        r.level = place_level_t{int_in(a, "level"), text_in(a, "level_kind"), 0, int_list_of(member_of(a, "level_group"))};
    if (optional_member_of(a, "apart_level"))
        r.apart_level = int_in(a, "apart_level");
    r.predicted_ns = spread_or_none(a, "predicted_ns");
    r.worst_ns = spread_or_none(a, "worst_ns");
    r.typical_ns = spread_or_none(a, "typical_ns");
    r.worst_cores = int_list_of(member_of(a, "worst_cores"));
    r.typical_placements = int_in(a, "typical_placements");
    r.typical_sampled = flag_in(a, "typical_sampled");
    r.alternatives = int_lists_of(member_of(a, "alternatives"));
    r.alternatives_total = int_in(a, "alternatives_total");
    r.repeats = int_in(a, "repeats");
    r.stayed = int_in(a, "stayed");
    r.holds = flag_in(a, "holds");
    r.reason = text_in(a, "reason");
    const json_place_t saves = member_of(a, "saves");
    for (const char* key : {"against_worst", "against_typical"})
        if (const std::optional<json_place_t> one = optional_member_of(saves, key)) {
            number_in(*one, "ns");
            number_in(*one, "factor");
            flag_in(*one, "beyond_spread");
        }
    return r;
}

// The placements run here, in the order of their names as the object holds them.
std::vector<std::pair<std::string, spread_t>> verified_from_json(const json_place_t& verified)
{
    std::vector<std::pair<std::string, spread_t>> out;
    for (const char* key : {"advised", "unpinned", "worst"})
        if (const std::optional<json_place_t> one = optional_member_of(verified, key)) {
            int_lists_of(member_of(*one, "cores"));
            list_of<double>(member_of(*one, "rounds_ns"), number_of);
            optional_spread(*one, "fairness");
            text_in(*one, "note");
            out.emplace_back(key, spread_or_none(*one, "ns"));
        }
    return out;
}

}  // namespace

place_result place_from_json(const json_place_t& at)
{
    place_result r;
    r.common = common_from_json(at);
    r.object = *at.value;
    r.pattern = text_in(at, "pattern");
    if (r.pattern != "pair" && r.pattern != "group" && r.pattern != "apart")
        throw document_error(at.path + ".pattern: \"" + r.pattern + "\" is no pattern (pair, group, apart)");
    r.threads = int_in(at, "threads");
    r.source = text_in(at, "source");
    if (r.source != "measured" && r.source != "saved" && r.source != "imported")
        throw document_error(at.path + ".source: \"" + r.source + "\" is no source (measured, saved, imported)");
    if (const std::optional<json_place_t> mode = optional_member_of(at, "mode"))
        r.mode = text_of(*mode);
    if (const std::optional<json_place_t> map = optional_member_of(at, "map"))
        pairs_from_json(*map);
    // null where the map gave no answer
    if (const std::optional<json_place_t> answer = optional_member_of(at, "answer")) {
        r.answer = answer_from_json(*answer);
        if (const std::optional<json_place_t> verified = optional_member_of(*answer, "verified"))
            r.verified = verified_from_json(*verified);
    }
    return r;
}

json to_json(const place_result& r)
{
    return r.object;
}

}  // namespace survey
