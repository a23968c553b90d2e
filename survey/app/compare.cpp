#include "compare.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "checked_json.h"
#include "conditions.h"
#include "cores.h"
#include "document.h"
#include "format.h"
#include "json_input.h"
#include "partial_json.h"
#include "registry.h"
#include "report.h"
#include "survey_error.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

namespace {

// The study kept under `name`, or nullptr.
const typed_study_t* study_named(const survey_document_t& document, const std::string& name)
{
    const auto it = document.studies.find(name);
    return it == document.studies.end() ? nullptr : &it->second;
}

// The study's figures by key, checked: a figure without numbers, or a key given twice, would make
// any comparison wrong.
struct figure_index_t {
    std::vector<const figure_t*> in_order;
    std::unordered_map<std::string, size_t> by_key;  // the place in in_order
};

figure_index_t figures_of(const study_common_t& study, const std::string& name, const std::string& study_name)
{
    figure_index_t index;
    index.in_order.reserve(study.figures.size());
    index.by_key.reserve(study.figures.size());
    for (size_t i = 0; i < study.figures.size(); ++i) {
        const figure_t& f = study.figures[i];
        if (!f.value.median || !f.value.min || !f.value.max)
            throw survey_error(name + ": study " + study_name + ": figure " + std::to_string(i + 1) +
                               " lacks a key or a numeric median, min or max");
        if (!index.by_key.emplace(f.key, i).second)
            throw survey_error(name + ": study " + study_name + ": figure " + printable(f.key) + " appears twice");
        index.in_order.push_back(&f);
    }
    return index;
}

// The place of the figure `key` in the index, or none.
std::optional<size_t> find_figure(const figure_index_t& figures, const std::string& key)
{
    const auto it = figures.by_key.find(key);
    return it == figures.by_key.end() ? std::nullopt : std::optional<size_t>(it->second);
}

json spread_of(const figure_index_t& figures, size_t at)
{
    const spread_t& s = figures.in_order[at]->value;
    json out = json::object();
    out["median"] = *s.median;
    out["min"] = *s.min;
    out["max"] = *s.max;
    return out;
}

// Figures of one key that are in other units, better the other way or named otherwise are not one
// figure (a place result's advised figure for threads kept close and for threads kept apart, or
// for a group and a pipeline): never set side by side.
bool same_measure(const figure_t& a, const figure_t& b)
{
    return a.unit == b.unit && a.better == b.better && a.label == b.label;
}

// Beyond both spreads: the intervals [min, max] of A and B do not overlap. Built member by
// member: a pairs study of a big machine has tens of thousands of rows.
json row_of(const figure_index_t& in_a, size_t at_a, const figure_index_t& in_b, size_t at_b)
{
    const figure_t& a = *in_a.in_order[at_a];
    const figure_t& b = *in_b.in_order[at_b];
    json row = json::object();
    row["key"] = a.key;
    row["label"] = a.label;
    row["unit"] = a.unit;
    row["better"] = a.better;
    row["a"] = spread_of(in_a, at_a);
    row["b"] = spread_of(in_b, at_b);
    row["ratio"] = *a.value.median > 0 ? json(*b.value.median / *a.value.median) : json(nullptr);
    row["beyond_spread"] = ranges_apart(a.value, b.value);
    return row;
}

// Seeds only fix an order, and the instrument's path says where it was installed, not what it
// measured: neither makes figures incomparable.
bool weighs(const std::string& key)
{
    // The key arrives without its path, so the rule holds at any depth of nesting. "seed" may
    // stand anywhere in the key, and a key skipped this way takes its whole value with it, even an
    // object.
    return key.find("seed") == std::string::npos && key != "zarnith";
}

// The key as well as the value decides the form: a list of integers under a key ending in "cores"
// becomes a core list, other non-text values their JSON text. The length test must come before the
// subtraction, which would wrap around for a key shorter than five characters.
std::string setting_text(const std::string& key, const json& value)
{
    if (value.is_null())
        return "not recorded";
    if (value.is_string())
        return value.get<std::string>();
    // Core lists as the command line writes them.
    if (key.size() >= 5 && key.compare(key.size() - 5, 5, "cores") == 0 && value.is_array()) {
        // One item that is not an integer sends the whole value to its JSON text, so a list is
        // never shown with items silently dropped.
        std::vector<int> cores;
        for (const json& c : value)
            if (!c.is_number_integer())
                return value.dump();
            else
                cores.push_back(c.get<int>());
        return format_core_list(cores);
    }
    return value.dump();
}

// Every setting that differs, key by key, nested ones with their path ("placement.count").
void setting_notes(const json& a, const json& b, const std::string& path, json& notes)
{
    // A json object holds a key once and sorted, so a setting on both sides is visited once and
    // the order of the notes does not depend on the order in the files.
    json keys = json::object();  // the union of both, in order
    for (const json* side : {&a, &b})
        if (side->is_object())
            for (const auto& [key, value] : side->items())
                keys[key] = true;
    for (const auto& [key, unused] : keys.items()) {
        const json& va = json_member(a, key.c_str());
        const json& vb = json_member(b, key.c_str());
        // The full path goes into the note, while weighs and setting_text get the bare key, since
        // their rules look at the key itself.
        const std::string name = path + key;
        if (!weighs(key) || va == vb)
            continue;
        // Only two objects are descended into; an object against a plain value gives one note with
        // both written out. Objects that differ in nothing but a seed reach this point as unequal,
        // yet add no note, because the nested call skips the seed.
        if (va.is_object() && vb.is_object())
            setting_notes(va, vb, name + ".", notes);
        else
            notes.push_back("settings differ: " + name + " is " + setting_text(key, va) + " in A, " +
                            setting_text(key, vb) + " in B");
    }
}

// What makes the study's figures unfair to compare: settings that differ, a study cut short.
json study_notes(const study_common_t& a, const study_common_t& b)
{
    json notes = json::array();
    setting_notes(a.settings, b.settings, "", notes);
    for (const auto& [side, study] : {std::pair{"A", &a}, std::pair{"B", &b}})
        if (!study->complete)
            notes.push_back(std::string("the study in ") + side + " is incomplete: it was stopped before every run was done");
    return notes;
}

// ---- Figures in doubt: what a study's flags name, and the busy cores it ran on

// The cores whose share of other work makes their figures suspect.
std::vector<int> busy_of(const json& document)
{
    try {
        return busy_cores(other_work_from_json(json_member(document, "conditions")));
    } catch (const survey_error&) {
        return {};
    }
}

// Why a study's figures are in doubt: for the whole study, or by the key (or key prefix, as
// "cas_line/1/4" for "cas_line/1/4/slowest") that a flag names.
struct doubts_t {
    std::string whole;
    std::unordered_map<std::string, std::string> by_key;
    std::vector<int> busy;  // pair figures on these cores are in doubt
};

// What to call a flag's doubt in a row; nullptr for a flag that casts none.
const char* doubt_phrase(doubt_t doubt)
{
    switch (doubt) {
    case doubt_t::not_all_running:
        return "writers not all running";
    case doubt_t::unstable:
        return "unstable over its repeats";
    case doubt_t::moving_cores:
        return "cores moved under the measurement";
    case doubt_t::none:
        break;
    }
    return nullptr;
}

bool is_pair_key(const std::string& key)
{
    const size_t dash = key.find('-');
    // A CPU number, short enough to read as an int.
    auto digits = [](const std::string& t) {
        return !t.empty() && t.size() <= 6 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return dash != std::string::npos && digits(key.substr(0, dash)) && digits(key.substr(dash + 1));
}

doubts_t doubts_of(const typed_study_t& study, const std::vector<int>& busy)
{
    doubts_t d;
    for (const flag_t& f : study.common().flags) {
        const doubt_t doubt = doubt_of(f);
        const char* why = doubt_phrase(doubt);
        if (why == nullptr)
            continue;
        if (doubt == doubt_t::moving_cores)
            d.whole = why;
        else if (const std::string figure = figure_of(f); !figure.empty())
            d.by_key.emplace(figure, why);
    }
    // The study's own cores; a file that does not record them ran on any of the busy ones.
    const std::vector<int> cores = study.cores();
    for (int c : busy)
        if (cores.empty() || std::find(cores.begin(), cores.end(), c) != cores.end())
            d.busy.push_back(c);
    return d;
}

// Why the figure `key` is in doubt; empty when nothing says so.
std::string doubt_text(const doubts_t& d, const std::string& key)
{
    if (!d.whole.empty())
        return d.whole;
    for (std::string k = key;;) {
        if (const auto it = d.by_key.find(k); it != d.by_key.end())
            return it->second;
        const size_t slash = k.rfind('/');
        if (slash == std::string::npos)
            break;
        k.resize(slash);
    }
    if (d.busy.empty())
        return "";
    // A pair figure involves only its two cores; every other figure all of the study's.
    if (is_pair_key(key)) {
        const size_t dash = key.find('-');
        const int a = std::stoi(key.substr(0, dash)), b = std::stoi(key.substr(dash + 1));
        if (std::find(d.busy.begin(), d.busy.end(), a) == d.busy.end() && std::find(d.busy.begin(), d.busy.end(), b) == d.busy.end())
            return "";
    }
    return "busy cores";
}

// What each side says against one figure: "A: busy cores; B: unstable over its repeats".
std::string suspect_text(const doubts_t& a, const doubts_t& b, const std::string& key)
{
    const std::string in_a = doubt_text(a, key), in_b = doubt_text(b, key);
    if (in_a.empty() || in_b.empty())
        return in_a.empty() ? (in_b.empty() ? "" : "B: " + in_b) : "A: " + in_a;
    return "A: " + in_a + "; B: " + in_b;
}

// One side of a comparison: the document, its name, and what makes its figures doubtful.
struct side_t {
    const survey_document_t& document;
    const std::string& name;
    std::vector<int> busy;
};

json compare_study(const std::string& study, const side_t& a, const side_t& b, bool pairs_by_number)
{
    const study_common_t& sa = common_of(a.document.studies.at(study));
    const study_common_t& sb = common_of(b.document.studies.at(study));
    const figure_index_t fa = figures_of(sa, a.name, study), fb = figures_of(sb, b.name, study);
    const doubts_t da = doubts_of(a.document.studies.at(study), a.busy),
                   db = doubts_of(b.document.studies.at(study), b.busy);
    json rows = json::array(), only_a = json::array(), only_b = json::array();
    size_t left_a = 0, left_b = 0;
    // CPU numbers of two machines are unrelated: a pair figure of one means nothing beside the other's.
    auto kept = [&](const figure_t* f) { return pairs_by_number || !is_pair_key(f->key); };
    for (size_t i = 0; i < fa.in_order.size(); ++i) {
        const std::string& key = fa.in_order[i]->key;
        if (!kept(fa.in_order[i])) {
            ++left_a;
            continue;
        }
        if (const std::optional<size_t> j = find_figure(fb, key); j && same_measure(*fa.in_order[i], *fb.in_order[*j])) {
            json row = row_of(fa, i, fb, *j);
            if (const std::string why = suspect_text(da, db, key); !why.empty())
                row["suspect"] = why;
            rows.push_back(std::move(row));
        } else {
            only_a.push_back(key);
        }
    }
    for (const figure_t* g : fb.in_order) {
        if (!kept(g))
            ++left_b;
        else if (const std::optional<size_t> i = find_figure(fa, g->key); !i || !same_measure(*fa.in_order[*i], *g))
            only_b.push_back(g->key);
    }
    json out = {{"study", study}, {"notes", study_notes(sa, sb)}, {"rows", rows}, {"only_in_a", only_a}, {"only_in_b", only_b}};
    if (left_a + left_b > 0)
        out["pairs_left_out"] = {{"a", left_a}, {"b", left_b}};
    return out;
}

// Studies that only one side holds, and a document that is incomplete.
json document_notes(const survey_document_t& a, const survey_document_t& b)
{
    json notes = json::array();
    for (const auto& [side, d] : {std::pair{"A", &a}, std::pair{"B", &b}})
        if (!json_member(d->json, "complete").is_boolean() || !json_member(d->json, "complete").get<bool>())
            notes.push_back(std::string(side) + " is incomplete: the survey was stopped before it finished");
    for (const auto& [side, d, other] : {std::tuple{"A", &a, &b}, std::tuple{"B", &b, &a}}) {
        std::vector<std::string> alone;
        for (const auto& [name, study] : d->studies)
            if (!other->studies.contains(name))
                alone.push_back(name);
        if (!alone.empty())
            notes.push_back(std::string("only ") + side + " holds " + and_list(alone) + ": not compared");
    }
    return notes;
}

std::string names_of(const std::map<std::string, typed_study_t>& studies)
{
    std::string names;
    for (const auto& [name, study] : studies)
        names += (names.empty() ? "" : ", ") + name;
    return names.empty() ? "none" : names;
}

// About three significant figures of the median, without exponents (0.123, 1.23, 12.3, 123), and
// as many decimals for its min and max.
std::string spread_text(const json& s)
{
    // The decimals follow the size of the median before rounding, taken without its sign, and stop
    // at three: 12.34 gets one, 0.00123 gets three and so shows as 0.001.
    const double m = std::abs(s["median"].get<double>());
    return summary_text(s, m >= 100 ? 0 : m >= 10 ? 1 : m >= 1 ? 2 : 3);
}

// How a row changed: "worse", "better", "changed" (beyond both spreads, no better way known),
// "suspect" (the ranges overlap and a flag of either side casts doubt on it) or "within" (the
// ranges overlap: no difference was measured). A difference beyond both ranges is one even where
// a side is flagged: the flag marks the row (row["suspect"]), it does not hide the difference.
std::string change_of(const json& row)
{
    if (!row["beyond_spread"].get<bool>())
        return row.contains("suspect") ? "suspect" : "within";
    const std::string better = row.value("better", "");
    if (better != "lower" && better != "higher")
        return "changed";
    const bool b_lower = row["b"]["median"].get<double>() < row["a"]["median"].get<double>();
    return b_lower == (better == "lower") ? "better" : "worse";
}

// "?" and why for a flagged row; "*", and which of the two is better where the figure says which
// way is better, for a difference beyond both spreads, flagged or not.
std::string mark_of(const json& row)
{
    const std::string change = change_of(row);
    const std::string flag = row.contains("suspect") ? "? flagged, " + printable(row.value("suspect", "")) : "";
    if (change == "suspect")
        return "? suspect, " + printable(row.value("suspect", ""));
    if (change == "within")
        return "";
    return (change == "changed" ? "*" : "* B " + change) + (flag.empty() ? "" : " " + flag);
}

// "1,234,567"
std::string grouped_number(size_t n)
{
    std::string digits = std::to_string(n);
    for (size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

// The keys in full when there are few; else how many, and the first of them.
std::string keys_line(const std::string& where, const json& keys)
{
    if (keys.empty())
        return "";
    const size_t shown = keys.size() <= 6 ? keys.size() : 3;
    std::string line;
    for (size_t i = 0; i < shown; ++i)
        line += (i ? ", " : "") + printable(keys[i].get<std::string>());
    if (shown == keys.size())
        return where + ": " + line + "\n";
    const bool pairs = std::all_of(keys.begin(), keys.end(), [](const json& k) { return is_pair_key(k.get<std::string>()); });
    return grouped_number(keys.size()) + (pairs ? " pairs " : " figures ") + where + " (" + line + " ...)\n";
}

// The counts of every study's rows by change_of, each row once.
json change_counts(const json& studies)
{
    json counts = {{"worse", 0}, {"better", 0}, {"changed", 0}, {"within", 0}, {"suspect", 0}};
    for (const json& s : studies)
        for (const json& r : s["rows"])
            counts[change_of(r)] = counts[change_of(r)].get<int>() + 1;
    return counts;
}

// How far B is from A, either way: the factor of the larger median over the smaller.
double change_factor(const json& row)
{
    // Medians of 100 and 25 give 4 whichever side holds which, so a drop ranks equal to a rise of
    // the same size; the row's "ratio" would be 0.25 or 4. A zero median gives infinity, which
    // sorts ahead of finite factors.
    const double a = std::abs(row["a"]["median"].get<double>()), b = std::abs(row["b"]["median"].get<double>());
    return std::min(a, b) > 0 ? std::max(a, b) / std::min(a, b) : HUGE_VAL;
}

// How far apart the two ranges lie: the nearer end of the higher over the nearer end of the lower.
double gap_factor(const json& row)
{
    const double a_min = row["a"]["min"].get<double>(), a_max = row["a"]["max"].get<double>();
    const double b_min = row["b"]["min"].get<double>(), b_max = row["b"]["max"].get<double>();
    const auto [lower, higher] = b_min > a_max ? std::pair{a_max, b_min} : std::pair{b_max, a_min};
    return lower > 0 ? higher / lower : HUGE_VAL;
}

// The rows beyond both spreads that lie farthest apart, at most `most` and at most `per_study` of
// one study while others have some to show, named by study; a flagged one keeps its "suspect".
json largest_changes(const json& studies, size_t most, size_t per_study)
{
    std::vector<json> changed;
    for (const json& s : studies)
        for (const json& r : s["rows"])
            if (r["beyond_spread"].get<bool>()) {
                json row = r;
                row["study"] = s["study"];
                row["change"] = change_of(r);
                row["factor"] = change_factor(r);
                row["gap"] = gap_factor(r);
                changed.push_back(std::move(row));
            }
    std::stable_sort(changed.begin(), changed.end(),
                     [](const json& x, const json& y) { return x["gap"].get<double>() > y["gap"].get<double>(); });
    std::vector<bool> taken(changed.size(), false);
    std::unordered_map<std::string, size_t> of_study;
    json out = json::array();
    for (size_t i = 0; i < changed.size() && out.size() < most; ++i)
        if (of_study[changed[i]["study"].get<std::string>()]++ < per_study) {
            taken[i] = true;
            out.push_back(changed[i]);
        }
    for (size_t i = 0; i < changed.size() && out.size() < most; ++i)
        if (!taken[i])
            out.push_back(changed[i]);
    std::stable_sort(out.begin(), out.end(),
                     [](const json& x, const json& y) { return x["gap"].get<double>() > y["gap"].get<double>(); });
    return out;
}

std::string load_phrase(const json& c)
{
    const json& start = json_member(c, "load_start");
    const json& end = json_member(c, "load_end");
    // Both ends are needed: if either list is missing, empty or does not start with a number, the
    // result is empty and condition_changes writes "not recorded" for that side.
    if (!start.is_array() || start.empty() || !start[0].is_number() || !end.is_array() || end.empty() || !end[0].is_number())
        return "";
    return decimals_text(start[0].get<double>(), 2) + " before, " + decimals_text(end[0].get<double>(), 2) + " after";
}

// Conditions that cannot be read as other work count as none, so they do not stop the comparison.
// Only survey_error is caught; other exceptions pass through.
std::vector<other_work_t> other_work_or_none(const json& conditions)
{
    try {
        return other_work_from_json(conditions);
    } catch (const survey_error&) {
        return {};
    }
}

// The machine's conditions that differ between A and B, one sentence each, other work first: a
// loaded core changes figures that no load average shows.
json condition_changes(const json& a, const json& b)
{
    const json& ca = json_member(a, "conditions");
    const json& cb = json_member(b, "conditions");
    json notes = json::array();
    const std::string work_a = other_work_phrase(ca), work_b = other_work_phrase(cb);
    const bool busy_a = !other_work_warning(other_work_or_none(ca)).empty(),
               busy_b = !other_work_warning(other_work_or_none(cb)).empty();
    if (busy_a || busy_b)
        notes.push_back("other work: in A " + work_a + "; in B " + work_b);
    const std::string load_a = load_phrase(ca), load_b = load_phrase(cb);
    if (load_a != load_b)
        notes.push_back("load average: " + (load_a.empty() ? "not recorded" : load_a) + " in A, " +
                        (load_b.empty() ? "not recorded" : load_b) + " in B");
    // The label doubles as setting_text's key: one that ends in "cores" is written as a core list.
    const std::pair<const char*, const char*> keys[] = {
        {"cpu_model", "the processor"},     {"hypervisor", "the hypervisor"},  {"kernel_release", "the kernel"},
        {"frequency_driver", "the frequency driver"}, {"governor", "the governor"}, {"version", "the survey's version"},
        {"online", "the online cores"},     {"allowed", "the allowed cores"}};
    // An empty text is a condition recorded as absent (no hypervisor), not a blank.
    const auto value_text = [](const char* label, const json& v) {
        return v.is_string() && v.get<std::string>().empty() ? std::string("none") : setting_text(label, v);
    };
    for (const auto& [key, label] : keys)
        if (json_member(ca, key) != json_member(cb, key))
            notes.push_back(std::string(label) + ": " + value_text(label, json_member(ca, key)) + " in A, " +
                            value_text(label, json_member(cb, key)) + " in B");
    return notes;
}

// How many rows lie beyond both spreads with a flag on either side.
int flagged_changes(const json& studies)
{
    int n = 0;
    for (const json& s : studies)
        for (const json& r : s["rows"])
            n += r["beyond_spread"].get<bool>() && r.contains("suspect");
    return n;
}

// "12 figures worse, 3 better, 275 within their ranges; 2 of the differences flagged in A or B;
// 4 figures suspect", with the ones that changed without a better way named where there are any.
std::string counts_line(const json& counts, int flagged)
{
    std::string text = counted(counts["worse"].get<int>(), "figure") + " worse, " + std::to_string(counts["better"].get<int>()) +
                       " better, ";
    if (counts["changed"].get<int>() > 0)
        text += std::to_string(counts["changed"].get<int>()) + " changed either way, ";
    text += std::to_string(counts["within"].get<int>()) + " within their ranges";
    if (flagged > 0)
        text += "; " + std::string(flagged == 1 ? "1 of the differences" : std::to_string(flagged) + " of the differences") +
                " flagged in A or B (marked ?), a difference all the same";
    if (const int suspect = counts.value("suspect", 0); suspect > 0)
        text += "; " + counted(suspect, "figure") + " suspect (flagged in A or B), neither better nor worse";
    return text;
}

// The largest changes, or that no figure changed: only when no figure did, and no level either
// (`levels_differ`), since across machines the levels are what stands in for the pairs.
std::string largest_text(const json& largest, bool levels_differ)
{
    if (largest.empty())
        return levels_differ ? "No figure changed beyond the spreads of both, but the levels of sharing do (marked * above).\n"
                             : "No figure changed beyond the spreads of both.\n";
    std::string text = "Largest changes:\n";
    for (const json& r : largest)
        text += "  " + printable(r.value("study", "")) + ": " + printable(r.value("label", "")) + ": " +
                spread_text(r["a"]) + " in A, " + spread_text(r["b"]) + " in B " + printable(r.value("unit", "")) +
                " (" + decimals_text(r["factor"].get<double>(), 2) + "x, " + r.value("change", "") +
                (r.contains("suspect") ? "; flagged, " + printable(r.value("suspect", "")) : "") + ")\n";
    return text;
}

// ---- Whether A and B are one machine

// What tells machines apart in a document: where its figures come from, the processor and the
// number of cores. An imported matrix knows only the name it was given and its CPUs.
struct machine_t {
    std::string source;  // "measured" or "imported"
    std::string model;   // empty where unknown
    size_t cpus = 0;
};

machine_t machine_of(const survey_document_t& document)
{
    // An imported map spans the CPUs of its machine; the cores a measured study used need not.
    for (const auto& [name, study] : document.studies)
        if (const import_source_t* imported = study.imported())
            return {"imported", imported->name, study.cores().size()};
    const json& c = json_member(document.json, "conditions");
    return {"measured", json_member(c, "cpu_model").is_string() ? c["cpu_model"].get<std::string>() : "",
            ints_in(json_member(c, "online")).size()};
}

// How the two machines differ, a phrase each; none for one machine.
json machine_differences(const machine_t& a, const machine_t& b)
{
    json out = json::array();
    if (a.source != b.source)
        out.push_back(a.source + " in A, " + b.source + " in B");
    if (a.model != b.model)
        out.push_back("the processor " + (a.model.empty() ? "unnamed" : printable(a.model)) + " in A, " +
                      (b.model.empty() ? "unnamed" : printable(b.model)) + " in B");
    if (a.cpus != b.cpus && a.cpus > 0 && b.cpus > 0)
        out.push_back(std::to_string(a.cpus) + " CPUs in A, " + std::to_string(b.cpus) + " in B");
    return out;
}

}  // namespace

json compare_documents(const survey_document_t& a, const survey_document_t& b, const std::string& name_a,
                       const std::string& name_b, const compare_options_t& options)
{
    check_schema(a.json, name_a);
    check_schema(b.json, name_b);
    const json differences = machine_differences(machine_of(a), machine_of(b));
    const bool one_machine = differences.empty();
    const side_t side_a{a, name_a, busy_of(a.json)}, side_b{b, name_b, busy_of(b.json)};
    json studies = json::array();
    for (const auto& [study, in_a] : a.studies)
        if (b.studies.contains(study))
            studies.push_back(compare_study(study, side_a, side_b, one_machine || options.pairs_by_cpu_number));
    if (studies.empty())
        throw survey_error(name_a + " and " + name_b + " have no study in common (" + names_of(a.studies) + " against " +
                           names_of(b.studies) + ")");
    json comparison = {{"a", name_a},
                       {"b", name_b},
                       {"machines", {{"same", one_machine}, {"differences", differences}}},
                       {"counts", change_counts(studies)},
                       {"flagged_changes", flagged_changes(studies)},
                       {"largest", largest_changes(studies, 8, 3)},
                       {"conditions", condition_changes(a.json, b.json)},
                       {"notes", document_notes(a, b)},
                       {"studies", studies}};
    // What each study both hold says beyond its figures, under the member its entry names.
    for (const study_entry_t& entry : registered_studies()) {
        const typed_study_t *in_a = study_named(a, entry.name), *in_b = study_named(b, entry.name);
        if (entry.compare_extra == nullptr || in_a == nullptr || in_b == nullptr)
            continue;
        if (json extra = entry.compare_extra(*in_a, *in_b, one_machine); !extra.is_null())
            comparison[entry.compare_member] = std::move(extra);
    }
    return comparison;
}

// The notes as lines of their own, marked so that they are not read past.
std::string notes_text(const json& notes, bool color)
{
    std::string text;
    // Entries that are not text are passed over rather than refused.
    for (const json& n : notes)
        if (n.is_string())
            text += paint("note: ", "33", color) + printable(n.get<std::string>()) + "\n";
    return text;
}

// "32,640 in A, 6 in B": the pair figures a study left out.
std::string left_out_text(const json& study)
{
    const json& n = json_member(study, "pairs_left_out");
    if (!n.is_object())
        return "";
    return grouped_number(n.value("a", size_t{0})) + " in A, " + grouped_number(n.value("b", size_t{0})) + " in B";
}

// Across two machines: what was left out, and what is compared instead.
std::string left_out_line(const json& comparison)
{
    std::string counts;
    for (const json& s : json_array_at(comparison, "studies"))
        counts += left_out_text(s);
    if (counts.empty())
        return "Their CPU numbers are unrelated: figures are compared by what they measure, levels by what they are (their "
               "kind).\n";
    return "Their CPU numbers are unrelated, so the pair-by-pair figures (" + counts +
           ") are left out (--by-cpu-number compares them by number); the levels of sharing are matched by what they are "
           "(their kind).\n";
}

// What each study's compare_extra says, in its own words.
std::string extras_text(const json& comparison, bool color)
{
    std::string text;
    for (const study_entry_t& entry : registered_studies())
        if (entry.compare_extra_text != nullptr && comparison.contains(entry.compare_member))
            text += entry.compare_extra_text(comparison[entry.compare_member], color);
    return text;
}

// Whether an extra says that something in it differs beyond both ranges ("differs": true).
bool extras_differ(const json& comparison)
{
    for (const study_entry_t& entry : registered_studies())
        if (const json& d = json_member(json_member(comparison, entry.compare_member.c_str()), "differs"); d.is_boolean() && d.get<bool>())
            return true;
    return false;
}

std::string compare_text(const json& comparison, bool color)
{
    // Everything but the figures came from the files and is printed escaped (json_input.h).
    std::string text;
    const json& machines = json_member(comparison, "machines");
    // Across machines the pairs cannot be set side by side, so what stands in for them (the
    // levels of sharing) leads, before the counts of the figures.
    const bool two_machines = json_member(machines, "same").is_boolean() && !machines["same"].get<bool>();
    if (two_machines) {
        std::vector<std::string> how;
        for (const json& d : json_array_at(machines, "differences"))
            how.push_back(printable(d.get<std::string>()));
        text += paint("A and B are different machines", "1", color) + " (" + joined(how, "; ") + ").\n";
        text += left_out_line(comparison);
        text += extras_text(comparison, color) + "\n";
    }
    if (comparison.contains("counts"))
        text += counts_line(comparison["counts"], comparison.value("flagged_changes", 0)) + "\n";
    text += "A: " + printable(comparison.value("a", "")) + "\nB: " + printable(comparison.value("b", "")) + "\n";
    if (comparison.contains("largest"))
        text += "\n" + largest_text(comparison["largest"], extras_differ(comparison));
    if (const json conditions = comparison.value("conditions", json::array()); !conditions.empty()) {
        text += "\nConditions that differ:\n";
        for (const json& c : conditions)
            text += "  " + printable(c.get<std::string>()) + "\n";
    }
    text += notes_text(comparison.value("notes", json::array()), color);
    text += "\nEvery figure:\n";
    for (const json& s : comparison.value("studies", json::array())) {
        text += "\n" + paint(printable(s.value("study", "")), "1", color) + "\n";
        text += notes_text(s.value("notes", json::array()), color);
        std::vector<std::vector<std::string>> rows = {{"figure", "unit", "A", "B", "B/A", ""}};
        for (const json& r : s["rows"]) {
            rows.push_back({printable(r.value("label", "")), printable(r.value("unit", "")), spread_text(r["a"]), spread_text(r["b"]),
                            number_text(r["ratio"], 2), mark_of(r)});
        }
        if (rows.size() > 1)
            text += table_text(rows, "llrrrl", color);
        else
            text += "no figure in common\n";
        if (const std::string left_out = left_out_text(s); !left_out.empty())
            text += "pair-by-pair figures left out (" + left_out + "): CPU numbers of two machines are unrelated\n";
        text += keys_line("only in A", s["only_in_a"]) + keys_line("only in B", s["only_in_b"]);
    }
    if (!two_machines)
        text += extras_text(comparison, color);
    text += "\nA and B: median [min, max] over their repeats; B/A: the ratio of the medians.\n";
    text += "*: the ranges [min, max] of A and B do not overlap, so the difference is beyond both spreads.\n";
    const json& suspect = json_member(json_member(comparison, "counts"), "suspect");
    if ((suspect.is_number() && suspect.get<int>() > 0) || comparison.value("flagged_changes", 0) > 0)
        text += "?: flagged in A or B (writers not all running, cores moving, busy cores, unstable): the figure is in doubt; "
                "within the ranges it is neither better nor worse, beyond them it is a difference all the same.\n";
    return text;
}

}  // namespace survey
