// The place study's result, built from its parts, and its object: what it was asked, the answer,
// the verification, the map it read.
#include <algorithm>

#include "cores.h"
#include "format.h"
#include "place.h"
#include "study_json.h"

namespace survey {

using nlohmann::json;

namespace {

// Apart is the one pattern that wants its threads far from each other. Its figure improves as it
// grows, which turns round the wording of savings and the better direction of the map's figures.
bool close_pattern(const std::string& pattern)
{
    return pattern != "apart";
}

std::string level_words(const place_answer_t& a)
{
    // An unset level is a valid answer: the chosen cores may have no common group in the map's
    // hierarchy.
    if (!a.level)
        return "no level of the hierarchy holds them all";
    return "level " + std::to_string(a.level->index) + " (" + a.level->kind + "), group " + format_core_list(a.level->group);
}

std::string apart_words(const place_answer_t& a)
{
    if (!a.apart_level)
        return "the map has no levels: every core counts as a group of its own";
    return "one per group of level " + std::to_string(*a.apart_level);
}

std::string ns_phrase(const spread_t& s)
{
    return spread_phrase(s) + " ns";
}

std::string saving_phrase(const std::optional<place_saving_t>& s, bool close)
{
    // An unset saving means there was nothing to compare with, which differs from a saving that
    // was computed but lies within the spread. Only one beyond the spread is given in numbers,
    // such as "40 ns less, 2.0x".
    if (!s)
        return "?";
    if (!s->beyond_spread)
        return "no saving beyond the spread of the two figures";
    return short_number(s->ns) + " ns " + (close ? "less" : "further apart") + ", " + decimals_text(s->factor, 1) + "x";
}

// What the placement's figure is, in words, for a pattern.
std::string figure_words(const place_result& r)
{
    // Each phrase has to run straight into the figure that answer_finding appends. The one for
    // apart also needs the closing word "apart" added there: "their nearest two are 120 ns apart".
    // The last return serves the group pattern.
    if (r.pattern == "pair")
        return "a hand-off between them takes ";
    if (r.pattern == "apart")
        return "their nearest two are ";
    if (r.pattern == "pipeline")
        return "the slowest hop of the chain takes ";
    if (r.pattern == "services")
        return "the slowest service's median pair takes ";
    return "the median of their pairs takes ";
}

std::string what_words(const place_result& r)
{
    // The last return serves the group pattern. Services never get here, since answer_finding
    // words them by their count.
    if (r.pattern == "pair")
        return "a pair of threads";
    if (r.pattern == "pipeline")
        return "a chain of " + std::to_string(r.threads) + " stages";
    if (r.pattern == "apart")
        return std::to_string(r.threads) + " threads that share nothing";
    return std::to_string(r.threads) + " threads on one line";
}

std::string cores_words(const place_result& r)
{
    // Needs an answer to be set, as do the other helpers that dereference r.answer; place_study
    // fills it before it calls them.
    const place_answer_t& a = *r.answer;
    if (r.pattern == "services") {
        std::vector<std::string> each;
        for (size_t i = 0; i < a.services.size(); ++i)
            each.push_back("service " + std::to_string(i + 1) + " cores " + format_core_list(a.services[i]));
        return joined(each, ", ");
    }
    // The position of a core in the list is its stage, so the cores are written one by one in the
    // answer's order: 4, 1, 2 puts stage 1 on core 4.
    if (r.pattern == "pipeline") {
        std::vector<std::string> stages;
        for (int c : a.cores)
            stages.push_back(std::to_string(c));
        return "cores " + joined(stages, ", ") + " in stage order";
    }
    return "cores " + format_core_list(a.cores);
}

std::string answer_finding(const place_result& r)
{
    const place_answer_t& a = *r.answer;
    const bool close = close_pattern(r.pattern);
    // Services are counted by their lists of cores, because r.threads is the number of threads and
    // not of services.
    const std::string what = r.pattern == "services" ? std::to_string(a.services.size()) + " services" : what_words(r);
    const std::string where = r.pattern == "services" ? (a.level ? level_words(a) : "no level holds them all")
                              : close                 ? level_words(a)
                                                      : apart_words(a);
    // One placement only: there is no choice to give, and nothing to compare it with.
    const bool only_one = a.typical_placements == 1 && r.pattern != "services";
    // The opening carries the verdict: a plain "Give" only when the answer holds, and "The map
    // would give" when the map's choice is not to be followed. With a single possible placement
    // neither fits, and the comparisons below are left out too.
    std::string text = (only_one    ? "The only placement of " + what + " on this map is "
                        : a.holds   ? "Give " + what + " "
                                    : "The map would give " + what + " ") +
                       cores_words(r) + " (" + where + "): " + figure_words(r) + ns_phrase(a.predicted_ns) +
                       (close ? "" : " apart") + ".";
    // The sentence is left without its full stop, because the typical comparison may continue it
    // after a semicolon. This relies on worst_cores and the median of worst_ns being filled
    // together, as the code below looks at the median alone.
    if (!only_one && !a.worst_cores.empty() && a.worst_ns.median)
        text += " Against the worst placement (" +
                (a.worst_services.empty() ? format_core_list(a.worst_cores) : lists_text(a.worst_services)) + ", " +
                ns_phrase(a.worst_ns) +
                ") that is " + saving_phrase(a.saves.against_worst, close) + " in the map";
    // Joins on with ";" after a worst comparison, or opens the sentence itself with " Against"
    // where there was none. When no typical figure follows, the last branch only closes the worst
    // comparison.
    if (!only_one && a.typical_ns.median)
        text += std::string(a.worst_ns.median ? ";" : " Against") + " against a typical one (the median of " +
                std::to_string(a.typical_placements) + (a.typical_sampled ? " sampled" : "") + " placements, " +
                ns_phrase(a.typical_ns) + ") " + saving_phrase(a.saves.against_typical, close) + ".";
    else if (!only_one && a.worst_ns.median)
        text += ".";
    if (!a.shared.empty())
        text += " Not enough groups: " + a.shared + ".";
    // Must agree with the opening words chosen above, as both depend on `holds`. This reads
    // r.answer, so reasons added by the run here are included.
    if (!a.holds)
        text += " It is no advice: " + a.reason + ".";
    return text;
}

// Siblings in the advice, or the advice kept off them; empty where the map names none.
std::string whole_cores_finding(const place_answer_t& a)
{
    // Three cases give different results: unset means the map says nothing of siblings, `asked`
    // means they were excluded from the start, and otherwise `siblings` names those the advice
    // contains, if there are any.
    if (!a.whole_cores)
        return "";
    const place_whole_cores_t& w = *a.whole_cores;
    if (w.asked)
        return "On whole cores (--whole-cores): no two of these threads are hardware-thread siblings.";
    if (w.siblings.empty())
        return "";
    std::string text = "CPUs " + lists_text(w.siblings) +
                       " are hardware-thread siblings: siblings share one core's execution units, so busy threads "
                       "on them slow each other down, which a hand-off figure does not show.";
    // The alternative is optional even when siblings were found; without one the warning stands
    // alone.
    if (!w.alternative.empty())
        text += " The best placement on whole cores (--whole-cores) is cores " + format_core_list(w.alternative) + ": " +
                ns_phrase(w.alternative_ns) + ".";
    return text;
}

// The command lines that apply the answer; answer.cores stays what a program should read.
std::string commands_finding(const place_result& r)
{
    const place_answer_t& a = *r.answer;
    // taskset and numactl take the list with commas, CPUAffinity with spaces. Cores 2 and 5 give
    // "taskset -c 2,5 CMD", "numactl --physcpubind=2,5 CMD" and "CPUAffinity=2 5".
    const auto lines = [](const std::vector<int>& cores) {
        std::vector<std::string> numbers;
        for (int c : cores)
            numbers.push_back(std::to_string(c));
        const std::string list = joined(numbers, ",");
        return "taskset -c " + list + " CMD, numactl --physcpubind=" + list + " CMD, or systemd's CPUAffinity=" +
               joined(numbers, " ");
    };
    // Each service is a process set of its own, so it gets its own commands; one joint list would
    // let the services run on each other's cores.
    if (r.pattern == "services") {
        std::vector<std::string> each;
        for (size_t i = 0; i < a.services.size(); ++i)
            each.push_back("service " + std::to_string(i + 1) + ": " + lines(a.services[i]));
        return "To apply it: " + joined(each, "; ") + ".";
    }
    // An affinity set has no order, so a copy is sorted for reading. The answer's own list stays
    // as it is, since for a pipeline its order is the chain, and the extra sentence tells the
    // reader that these commands do not apply that order.
    std::vector<int> sorted = a.cores;
    std::sort(sorted.begin(), sorted.end());
    return "To apply it: " + lines(sorted) + "." +
           (r.pattern == "pipeline" ? " These limit the process to the cores; stage i then goes on the i-th core of the "
                                      "chain, pinned by the program itself."
                                    : "");
}

std::string alternatives_finding(const place_answer_t& a, const std::string& pattern)
{
    if (a.alternatives.empty())
        return "";
    // The advised placement comes first and counts towards the limit of 17, so at most 16
    // alternatives are listed.
    std::vector<std::string> lists{format_core_list(a.cores)};
    for (const std::vector<int>& alt : a.alternatives)
        if (lists.size() < 17)
            lists.push_back(format_core_list(alt));
    // The total counts the alternatives without the advised placement, hence the one added. With a
    // total of 20 the text says 21, lists at most 17 and ends in an ellipsis, which also appears
    // when `alternatives` itself holds fewer than the total.
    const size_t all = size_t(a.alternatives_total) + 1;
    return "Any of these " + std::to_string(all) + " " + (pattern == "pair" ? "pairs" : "placements") +
           " is as good: within 10% of the advised figure" +
           (pattern == "pair" && a.repeats > 0 ? " or inside the spread of the map's repeats" : "") + ": " +
           joined(lists, "; ") + (all > lists.size() ? "; …" : "") + ".";
}

// Returns the first run of that name, or null where it was not run. The pointer leads into `v`,
// which must outlive it.
const verified_t* run_of(const std::vector<verified_t>& v, const std::string& placement)
{
    for (const verified_t& p : v)
        if (p.placement == placement)
            return &p;
    return nullptr;
}

std::string verified_finding(const place_result& r)
{
    // place_study always sets `verified` for a measured map, even when the list is empty. Unset
    // therefore leaves a saved or an imported map that was not asked to be verified.
    if (!r.verified)
        return r.source == "imported" ? "Not verified: the map is an imported matrix, and no core was run."
                                      : "Not verified: the map was read from a file; --verify runs the pattern here.";
    const std::vector<verified_t>& v = *r.verified;
    // Set but empty is a case of its own: verification applied, yet there is no run to report. For
    // apart that is expected.
    if (v.empty())
        return r.pattern == "apart" ? "Not verified: threads that share nothing have no hand-off to run."
                                    : "Not verified: nothing was run.";
    std::string text = "Run here, interleaved:";
    // The names are looked up in the order wanted for reading. r.verified is sorted by name, which
    // would put unpinned before worst.
    for (const char* p : {"advised", "worst", "unpinned"})
        if (const verified_t* one = run_of(v, p))
            text += std::string(" ") + p + " " + spread_phrase(one->ns) + " " + (one->unit.empty() ? "ns" : one->unit) +
                    (one->fairness ? " (fairness " + spread_phrase(*one->fairness) + ")" : "") +
                    (std::string(p) == "unpinned" ? "." : ",");
    // A placement that was not run gives a spread without a median, so the loop below needs one
    // test for both a missing run and a run without figures.
    const auto spread = [&](const char* p) {
        const verified_t* one = run_of(v, p);
        return one != nullptr ? one->ns : spread_t{};
    };
    for (const char* other : {"worst", "unpinned"}) {
        const spread_t adv = spread("advised"), oth = spread(other);
        if (!adv.median || !oth.median)
            continue;
        // The medians are compared only when the ranges are apart; inside the spread the lower
        // median would be chance and is not called a win. A lower figure is the better one here.
        text += ranges_apart(adv, oth) ? std::string(" The advised cores ") + (*adv.median < *oth.median ? "beat" : "lost to") +
                                             " the " + other + " ones beyond both ranges."
                                       : std::string(" Against the ") + other + " ones the difference is inside the spread.";
    }
    return text;
}

std::string stability_finding(const place_answer_t& a)
{
    // One repeat has nothing to be compared with, so at least two are needed before a count such
    // as "4 of 5 repeats" says anything.
    if (a.repeats < 2)
        return "The map has no repeats to tell whether the placement holds.";
    return "The advised cores were among the best of all placements of the map in " + std::to_string(a.stayed) + " of " +
           std::to_string(a.repeats) + " repeats.";
}

std::string mode_finding(const std::string& mode)
{
    // Every mode other than "cas" gets the second description, so a further mode would need a
    // branch of its own here.
    return "The map is of " + mode + " hand-offs: " +
           (mode == "cas" ? "a locked compare-and-swap on one line, as a lock or a shared counter"
                          : "plain loads and stores on a line per side, as a queue between a producer and a consumer") +
           ".";
}

// The headline figures: the map's three placements, then each one run here in the order it ran.
std::vector<figure_t> place_figures(const place_result& r, const std::vector<verified_t>& v)
{
    // Applies to the map's three figures only. For apart they are distances, where more is better.
    const std::string better = close_pattern(r.pattern) ? "lower" : "higher";
    std::vector<figure_t> figures;
    // A spread without a median adds no entry, so a reader of the figures never meets an empty
    // one.
    auto add = [&](const std::string& key, const std::string& label, const spread_t& s) {
        if (s.median)
            figures.push_back({key, "place " + r.pattern + ": " + label, "ns", s, better});
    };
    const place_answer_t& a = *r.answer;
    add("predicted", "advised cores, from the map", a.predicted_ns);
    add("worst", "worst cores, from the map", a.worst_ns);
    add("typical", "typical cores, from the map", a.typical_ns);
    // Walks `v` and not r.verified, because `v` keeps the order of the runs while r.verified is
    // sorted by name. What is run is a cost whatever the pattern, so lower is better here
    // regardless of `better`.
    for (const verified_t& p : v)
        if (p.ns.median)
            figures.push_back({"verified_" + p.placement, "place " + r.pattern + ": " + p.placement + " cores, run", p.unit.empty() ? "ns" : p.unit, p.ns,
                               "lower"});
    return figures;
}

// The run here against the worst cores in a sentence for the summary; empty where nothing ran.
std::string check_clause(const place_result& r)
{
    if (!r.verified)
        return "";
    // The sentence needs both sides. If either run is absent or has no median the summary is left
    // with the map's finding alone.
    const verified_t* advised = run_of(*r.verified, "advised");
    const verified_t* worst = run_of(*r.verified, "worst");
    if (advised == nullptr || worst == nullptr || !advised->ns.median || !worst->ns.median)
        return "";
    // The advised run's unit is written for both figures, so the two runs have to be in the same
    // unit.
    const std::string unit = advised->unit.empty() ? "ns" : advised->unit;
    return " Run here, the advised cores took " + spread_phrase(advised->ns) + " " + unit + " against the worst ones' " +
           spread_phrase(worst->ns) + " " + unit + ", " +
           (ranges_apart(advised->ns, worst->ns) ? "apart beyond both ranges." : "inside the spread of the two.");
}

// Where the run here puts every placement within the spread of the others, the map does not
// predict this pattern's cost: said with the figures; empty otherwise.
std::string no_difference_run(const place_answer_t& a, const std::vector<verified_t>& v)
{
    // When the advised and the worst cores are the same list, equal times say nothing about
    // whether placement matters, so no verdict is drawn.
    const verified_t* advised = run_of(v, "advised");
    if (advised == nullptr || !advised->ns.median || a.cores == a.worst_cores)
        return "";
    const auto phrase = [](const verified_t& one) {
        return spread_phrase(one.ns) + " " + (one.unit.empty() ? "ns" : one.unit);
    };
    std::vector<std::string> figures{"advised " + phrase(*advised)};
    // One placement beyond the spread is enough to show that the choice of cores does matter, and
    // ends the check with an empty text. Placements that were not run are passed over.
    for (const char* other : {"worst", "unpinned"}) {
        const verified_t* one = run_of(v, other);
        if (one == nullptr || !one->ns.median)
            continue;
        if (ranges_apart(advised->ns, one->ns))
            return "";
        figures.push_back(std::string(other) + " " + phrase(*one));
    }
    // Only the advised run is in the list, so there was nothing to compare it with and no
    // conclusion follows.
    if (figures.size() < 2)
        return "";
    return "where these threads run does not matter for this pattern here: run here, every set took as long within "
           "the spread (" + joined(figures, ", ") + ")";
}

// What every place result holds, whether or not the map answered.
place_result place_shell(const place_run_t& run, std::optional<pairs_result> map)
{
    // The settings are filled by position, so the order must match the members of
    // place_recorded_t. The four empty optionals are level, cores, from_cores and services, set
    // below only where they were given, so that the record tells "not asked" from a value.
    const place_settings_t& s = run.settings;
    place_result r;
    r.settings = {s.pattern, s.threads, run.mode, s.from, s.verify, s.verify_repeats, std::nullopt, std::nullopt,
                  std::nullopt, std::nullopt, s.whole_cores};
    if (!s.from_cores.empty())
        r.settings.from_cores = s.from_cores;
    if (!s.services.empty())
        r.settings.services = s.services;
    // A negative level means none was asked for; level 0 is a real one and is recorded.
    if (s.level >= 0)
        r.settings.level = s.level;
    // The list of cores to measure has a meaning only when the map was measured in this run.
    if (run.source == "measured")
        r.settings.cores = s.pairs.cores;
    r.common.study = "place";
    // Has to come after the optional settings above, since it copies them into JSON at this
    // moment; a setting filled later would be missing from the common part.
    r.common.settings = to_json(r.settings);
    r.pattern = s.pattern;
    // An empty mode stays unset, which the object writes as null and the text as "mode unknown".
    if (!run.mode.empty())
        r.mode = run.mode;
    r.threads = s.threads;
    r.source = run.source;
    // `map` is moved from here on, so the code below reads r.map. Of the map's flags only the two
    // about how its matrix was read are passed on, marked with "the map: " to keep them apart from
    // the study's own.
    r.map = std::move(map);
    r.map_machine = run.map_machine;
    // What reading the map had to decide (halves of a matrix that disagree, a second data block)
    // stands beside the answer built on it.
    if (r.map)
        for (const flag_t& f : r.map->common.flags)
            if (f.kind == "asymmetric_matrix" || f.kind == "data_blocks")
                r.common.flags.push_back(make_flag(f.kind, "the map: " + f.text));
    return r;
}

}  // namespace

json to_json(const place_recorded_t& s)
{
    json j = {{"pattern", s.pattern}, {"threads", s.threads}, {"mode", s.mode}, {"from", s.from},
              {"verify", s.verify}, {"verify_repeats", s.verify_repeats}};
    // Optional settings are left out when unset, and `whole_cores` is written only when true.
    // recorded_from_json reads a missing key back as unset or false, so nothing is lost.
    put_if_any(j, "level", s.level);
    put_if_any(j, "cores", s.cores);
    put_if_any(j, "from_cores", s.from_cores);
    put_if_any(j, "services", s.services);
    if (s.whole_cores)
        j["whole_cores"] = true;
    return j;
}

place_result place_refused_study(const place_run_t& run, const std::string& reason, std::optional<pairs_result> map)
{
    // `answer` stays unset, which is how the reports recognise a refusal. The same reason goes
    // into the flag, the finding and the summary, so each of them can be read alone.
    place_result r = place_shell(run, std::move(map));
    const std::string text = "No placement: " + reason + ".";
    r.common.flags.push_back(make_flag("no_answer", reason));
    r.common.findings = {text};
    r.common.summary = text;
    return r;
}

place_result place_study(const place_run_t& run, const place_answer_t& a, const std::vector<verified_t>& v,
                         std::optional<pairs_result> map)
{
    place_result r = place_shell(run, std::move(map));
    // This is a copy that the run below may overrule. `a` keeps the map's own verdict, so take the
    // final `holds` and `reason` from r.answer.
    r.answer = a;
    // A freshly measured map always counts as verified here, with whatever was run; a saved or
    // imported one only if it was asked for.
    if (run.source == "measured" || run.settings.verify) {
        // Sorted by name to match verified_from_json, so a study just made and the same one read
        // back list their runs in the same order. The copy leaves `v` in the order of the runs,
        // which place_figures needs.
        std::vector<verified_t> by_name = v;
        std::sort(by_name.begin(), by_name.end(),
                  [](const verified_t& x, const verified_t& y) { return x.placement < y.placement; });
        r.verified = std::move(by_name);
        // At most one of the two objections is added: if no placement made a difference, the
        // further doubts are not asked for. An earlier reason is kept and joined, as in "first
        // reason; and second reason".
        if (const std::string none = no_difference_run(a, v); !none.empty()) {
            r.answer->holds = false;
            r.answer->reason = r.answer->reason.empty() ? none : r.answer->reason + "; and " + none;
        } else if (const std::string doubt = verification_doubt(r.pattern, a, v); !doubt.empty()) {
            r.answer->holds = false;
            r.answer->reason = a.reason.empty() ? doubt : a.reason + "; and " + doubt;
        }
    }
    r.common.figures = place_figures(r, v);
    std::vector<std::string>& findings = r.common.findings;
    // Must follow the verdict above, because the wording depends on r.answer's final `holds` and
    // `reason`. It must also stay the first finding, since the summary is built from
    // findings.front().
    findings.push_back(answer_finding(r));
    if (const std::string whole = whole_cores_finding(a); !whole.empty())
        findings.push_back(whole);
    findings.push_back(commands_finding(r));
    if (const std::string alt = alternatives_finding(a, r.pattern); !alt.empty())
        findings.push_back(alt);
    findings.push_back(stability_finding(a));
    findings.push_back(verified_finding(r));
    if (r.mode)
        findings.push_back(mode_finding(*r.mode));
    // Raised from the final verdict, so it covers both a map whose answer did not hold and one
    // overruled by the run here.
    if (!r.answer->holds)
        r.common.flags.push_back(make_flag("does_not_hold", r.answer->reason));
    // The summary carries the run's verdict beside the map's, so that the two never part.
    r.common.summary = findings.front() + check_clause(r);
    return r;
}

namespace {

// A spread the study writes as null where nothing was measured: empty then.
spread_t spread_or_none(const json_place_t& at, const char* key)
{
    // The empty spread has no median, and that is what the findings and figures test for before
    // they print one.
    return optional_spread(at, key).value_or(spread_t{});
}

std::optional<place_saving_t> saving_from_json(const json_place_t& saves, const char* key)
{
    // The writer below puts null where there was nothing to compare with; it comes back as unset
    // and is worded as "?", not as a saving of zero.
    const std::optional<json_place_t> one = optional_member_of(saves, key);
    if (!one)
        return std::nullopt;
    return place_saving_t{number_in(*one, "ns"), number_in(*one, "factor"), flag_in(*one, "beyond_spread")};
}

json to_json(const std::optional<place_saving_t>& s)
{
    if (!s)
        return nullptr;
    return {{"ns", s->ns}, {"factor", s->factor}, {"beyond_spread", s->beyond_spread}};
}

place_answer_t answer_from_json(const json_place_t& a)
{
    place_answer_t r;
    r.cores = int_list_of(member_of(a, "cores"));
    // The level is stored as three separate keys that are null together, so its index decides
    // whether the other two are read. The member given as 0 is not in the object, so a study read
    // back does not recover it.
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
    const json_place_t saves = member_of(a, "saves");
    r.saves = {saving_from_json(saves, "against_worst"), saving_from_json(saves, "against_typical")};
    r.alternatives = int_lists_of(member_of(a, "alternatives"));
    r.alternatives_total = int_in(a, "alternatives_total");
    r.repeats = int_in(a, "repeats");
    r.stayed = int_in(a, "stayed");
    r.holds = flag_in(a, "holds");
    r.reason = text_in(a, "reason");
    // The key is written only when the text is not empty, so a missing one means the same as an
    // empty text. The same goes for `shared` below.
    r.figure = optional_text_of(a, "figure").value_or("");
    // Once this part is present its own members are read as given; only its absence means that the
    // map named no siblings.
    if (const std::optional<json_place_t> w = optional_member_of(a, "whole_cores")) {
        place_whole_cores_t whole;
        whole.asked = flag_in(*w, "asked");
        whole.siblings = int_lists_of(member_of(*w, "siblings"));
        whole.alternative = int_list_of(member_of(*w, "alternative"));
        whole.alternative_ns = spread_or_none(*w, "alternative_ns");
        r.whole_cores = std::move(whole);
    }
    // Written only for the services pattern, so for the others the lists stay empty. place_rows
    // and answer_finding then leave the service parts out.
    if (const std::optional<json_place_t> services = optional_member_of(a, "services"))
        r.services = int_lists_of(*services);
    if (const std::optional<json_place_t> worst = optional_member_of(a, "worst_services"))
        r.worst_services = int_lists_of(*worst);
    r.shared = optional_text_of(a, "shared").value_or("");
    return r;
}

// The placements run here, in the order of their names as the object holds them.
std::vector<verified_t> verified_from_json(const json_place_t& verified)
{
    std::vector<verified_t> out;
    // The names are fixed and in alphabetical order, the order place_study sorts into. A run under
    // another name is not read, so a new placement has to be added here as well.
    for (const char* key : {"advised", "unpinned", "worst"})
        if (const std::optional<json_place_t> one = optional_member_of(verified, key))
            out.push_back({key, int_lists_of(member_of(*one, "cores")), list_of<double>(member_of(*one, "rounds_ns"), number_of),
                           optional_spread(*one, "fairness"), spread_or_none(*one, "ns"), text_in(*one, "note"),
                           optional_text_of(*one, "unit").value_or("")});
    return out;
}

// The runs are nested inside the answer's object although place_result holds them beside the
// answer, so a result without an answer writes no runs.
json to_json(const place_answer_t& a, const std::optional<std::vector<verified_t>>& verified)
{
    // The level's three keys are always written, as null when there is none, while the keys added
    // after the main block appear only when they have something to say.
    const std::optional<place_level_t>& l = a.level;
    json j = {{"cores", a.cores},
              {"level", l ? json(l->index) : json(nullptr)},
              {"level_kind", l ? json(l->kind) : json(nullptr)},
              {"level_group", l ? json(l->group) : json(nullptr)},
              {"predicted_ns", to_json(a.predicted_ns)},
              {"worst_ns", to_json(a.worst_ns)},
              {"worst_cores", a.worst_cores},
              {"typical_ns", to_json(a.typical_ns)},
              {"typical_placements", a.typical_placements},
              {"typical_sampled", a.typical_sampled},
              {"saves", {{"against_worst", to_json(a.saves.against_worst)}, {"against_typical", to_json(a.saves.against_typical)}}},
              {"alternatives", a.alternatives},
              {"alternatives_total", a.alternatives_total},
              {"repeats", a.repeats},
              {"stayed", a.stayed},
              {"holds", a.holds},
              {"reason", a.reason}};
    if (a.apart_level)
        j["apart_level"] = *a.apart_level;
    if (!a.figure.empty())
        j["figure"] = a.figure;
    if (const std::optional<place_whole_cores_t>& w = a.whole_cores)
        j["whole_cores"] = {{"asked", w->asked}, {"siblings", w->siblings}, {"alternative", w->alternative},
                            {"alternative_ns", to_json(w->alternative_ns)}};
    if (!a.services.empty()) {
        j["services"] = a.services;
        j["worst_services"] = a.worst_services;
        j["shared"] = a.shared;
    }
    if (verified) {
        // Starts as an object so that an empty list of runs is written as {} and not as null.
        // Reading it back then gives a list that is set but empty, which verified_finding words
        // differently from one that is unset.
        json runs = json::object();
        for (const verified_t& p : *verified) {
            runs[p.placement] = {{"cores", p.cores}, {"rounds_ns", p.rounds_ns}, {"ns", to_json(p.ns)}, {"note", p.note}};
            if (!p.unit.empty())
                runs[p.placement]["unit"] = p.unit;
            if (p.fairness)
                runs[p.placement]["fairness"] = to_json(*p.fairness);
        }
        j["verified"] = runs;
    }
    return j;
}

// Settings an older or cut-down file lacks keep their defaults; one of another type is refused.
place_recorded_t recorded_from_json(const json_place_t& study)
{
    // These are the settings as they were asked for. The pattern, threads and mode of the result
    // itself are read separately in place_from_json, where the pattern and the thread count are
    // required.
    const json_place_t at = settings_of(study);
    place_recorded_t s;
    s.pattern = optional_text_of(at, "pattern").value_or("");
    s.threads = optional_int_of(at, "threads").value_or(0);
    s.mode = optional_text_of(at, "mode").value_or("");
    s.from = optional_text_of(at, "from").value_or("");
    if (const std::optional<json_place_t> verify = optional_member_of(at, "verify"))
        s.verify = flag_of(*verify);
    s.verify_repeats = optional_int_of(at, "verify_repeats").value_or(0);
    // The optional settings stay unset when missing, where the ones above fall back to an empty
    // text or 0; to_json then leaves them out again.
    s.level = optional_int_of(at, "level");
    s.cores = optional_int_list_of(at, "cores");
    s.from_cores = optional_int_list_of(at, "from_cores");
    s.services = optional_int_list_of(at, "services");
    if (const std::optional<json_place_t> whole = optional_member_of(at, "whole_cores"))
        s.whole_cores = flag_of(*whole);
    return s;
}

}  // namespace

place_result place_from_json(const json_place_t& at)
{
    place_result r;
    r.common = common_from_json(at);
    r.settings = recorded_from_json(at);
    // Checked against the known names because the wording helpers end in a catch-all return: an
    // unknown pattern would pass silently and be described as a group.
    r.pattern = text_in(at, "pattern");
    if (r.pattern != "pair" && r.pattern != "group" && r.pattern != "apart" && r.pattern != "pipeline" &&
        r.pattern != "services")
        throw document_error(at.path + ".pattern: \"" + r.pattern + "\" is no pattern (pair, group, apart, pipeline, services)");
    r.threads = int_in(at, "threads");
    r.source = text_in(at, "source");
    // The source also steers the text, for example why nothing was verified, so an unknown one is
    // refused with its path and the allowed names.
    if (r.source != "measured" && r.source != "saved" && r.source != "imported")
        throw document_error(at.path + ".source: \"" + r.source + "\" is no source (measured, saved, imported)");
    if (const std::optional<json_place_t> mode = optional_member_of(at, "mode"))
        r.mode = text_of(*mode);
    if (const std::optional<json_place_t> map = optional_member_of(at, "map"))
        r.map = pairs_from_json(*map);
    r.map_machine = optional_text_of(at, "map_machine").value_or("");
    // null where the map gave no answer
    if (const std::optional<json_place_t> answer = optional_member_of(at, "answer")) {
        // The runs are stored inside the answer, so they are looked up there and only when there
        // is one. Missing runs leave `verified` unset.
        r.answer = answer_from_json(*answer);
        if (const std::optional<json_place_t> verified = optional_member_of(*answer, "verified"))
            r.verified = verified_from_json(*verified);
    }
    if (const std::optional<json_place_t> run = optional_member_of(at, "run"))
        r.program = program_run_from_json(*run);
    return r;
}

json to_json(const place_result& r)
{
    json study = json::object();
    add_common_json(study, r.common);
    // Mode and answer are written as null when unset, so their keys are always there; the machine
    // and the program run are left out instead.
    study.update({{"pattern", r.pattern},
                  {"mode", r.mode ? json(*r.mode) : json(nullptr)},
                  {"threads", r.threads},
                  {"source", r.source},
                  {"answer", r.answer ? to_json(*r.answer, r.verified) : json(nullptr)}});
    if (!r.map_machine.empty())
        study["map_machine"] = r.map_machine;
    // Moved in, not through an initializer list, which copies: a 4,096-CPU map is 8 million figures.
    study["map"] = r.map ? to_json(*r.map) : json(nullptr);
    // The key is "run" while the member is `program`; place_from_json uses the same key, so the
    // two must change together.
    if (r.program)
        study["run"] = to_json(*r.program);
    return study;
}

}  // namespace survey
