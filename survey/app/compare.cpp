/*
 * Compares two survey documents and renders the result as text. compare_documents checks both
 * inputs, pairs their studies by name and the figures of each pair by key, and gathers rows,
 * counts, notes and condition changes into one JSON object. compare_text then works from that
 * object alone, so the key names written by the first half are a contract with the second.
 * figures_of is the gate for figures: the functions after it read key, median, min and max without
 * testing them again. Sharing levels and placement advice are added only when both documents hold
 * them, and compare_text looks for their keys before printing those sections.
 */
#include "compare.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

#include "conditions.h"
#include "cores.h"
#include "document.h"
#include "format.h"
#include "groups.h"
#include "json_input.h"
#include "partial_json.h"
#include "registry.h"
#include "survey_error.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

namespace {

bool is_figure(const json& f)
{
    // Presence is tested before each read because operator[] on a const json object must not be
    // given a key that is absent.
    if (!f.is_object() || !f.contains("key") || !f["key"].is_string())
        return false;
    for (const char* field : {"median", "min", "max"})
        if (!f.contains(field) || !f[field].is_number())
            return false;
    return true;
}

// The study's figures, checked: a figure without a key or numbers, or a key given twice, would
// make any comparison wrong.
std::vector<json> figures_of(const json& study, const std::string& name, const std::string& study_name)
{
    std::vector<json> figures;
    // A study that is not an object, or has no "figures", yields an empty list and so no rows.
    // Only a "figures" that is present and not a list is refused.
    const json list = study.is_object() ? study.value("figures", json::array()) : json::array();
    if (!list.is_array())
        throw survey_error(name + ": study " + study_name + ": \"figures\" is not a list");
    // The message counts figures from 1, so the entry at index 0 is reported as figure 1.
    for (size_t i = 0; i < list.size(); ++i) {
        const json& f = list[i];
        if (!is_figure(f))
            throw survey_error(name + ": study " + study_name + ": figure " + std::to_string(i + 1) +
                               " lacks a key or a numeric median, min or max");
        for (const json& seen : figures)
            if (seen["key"] == f["key"])
                throw survey_error(name + ": study " + study_name + ": figure " + f["key"].get<std::string>() +
                                   " appears twice");
        figures.push_back(f);
    }
    return figures;
}

// The result points into `figures`, so it holds only while that vector lives and is not changed.
// compare_study keeps both vectors const while it uses these pointers.
const json* find_figure(const std::vector<json>& figures, const json& key)
{
    for (const json& f : figures)
        if (f["key"] == key)
            return &f;
    return nullptr;
}

// A text field of a figure, or `fallback` where it is missing or not text.
std::string text_of(const json& f, const char* key, const std::string& fallback)
{
    // find is used rather than operator[] because these fields are optional and `f` is const.
    auto it = f.find(key);
    return it != f.end() && it->is_string() ? it->get<std::string>() : fallback;
}

json spread_of(const json& f)
{
    return {{"median", f["median"]}, {"min", f["min"]}, {"max", f["max"]}};
}

// Beyond both spreads: the intervals [min, max] of A and B do not overlap.
json row_of(const json& a, const json& b)
{
    // Label, unit and better are taken from A alone; B's are not consulted. The ratio is B over A,
    // so medians of 50 and 75 give 1.5, and it is null when A's median is zero or negative. The
    // spread tests are strict: [10, 12] against [12, 15] touch at 12 and so are not beyond the
    // spread.
    const double a_median = a["median"].get<double>();
    return {{"key", a["key"]},
            {"label", text_of(a, "label", a["key"].get<std::string>())},
            {"unit", text_of(a, "unit", "")},
            {"better", text_of(a, "better", "")},
            {"a", spread_of(a)},
            {"b", spread_of(b)},
            {"ratio", a_median > 0 ? json(b["median"].get<double>() / a_median) : json(nullptr)},
            {"beyond_spread", a["max"].get<double>() < b["min"].get<double>() ||
                                  b["max"].get<double>() < a["min"].get<double>()}};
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
json study_notes(const json& a, const json& b)
{
    json notes = json::array();
    setting_notes(json_member(a, "settings"), json_member(b, "settings"), "", notes);
    // Only a literal true counts as complete. A missing or non-boolean "complete" is reported the
    // same way as false.
    for (const auto& [side, study] : {std::pair{"A", &a}, std::pair{"B", &b}})
        if (!json_member(*study, "complete").is_boolean() || !json_member(*study, "complete").get<bool>())
            notes.push_back(std::string("the study in ") + side + " is incomplete: it was stopped before every run was done");
    return notes;
}

// Matches figures by key, not by position, so the two studies may list them in different orders.
// Rows follow A's order; keys found on one side only are listed apart and enter no count.
json compare_study(const std::string& study, const json& a, const json& b, const std::string& name_a,
                   const std::string& name_b)
{
    // figures_of throws for a malformed or repeated figure, so from here a key has at most one
    // partner and row_of can read the numbers directly.
    const std::vector<json> fa = figures_of(a, name_a, study), fb = figures_of(b, name_b, study);
    json rows = json::array(), only_a = json::array(), only_b = json::array();
    for (const json& f : fa) {
        if (const json* g = find_figure(fb, f["key"]))
            rows.push_back(row_of(f, *g));
        else
            only_a.push_back(f["key"]);
    }
    // The first loop walked A and cannot see what only B holds, hence this second pass the other
    // way.
    for (const json& g : fb)
        if (find_figure(fa, g["key"]) == nullptr)
            only_b.push_back(g["key"]);
    return {{"study", study}, {"notes", study_notes(a, b)}, {"rows", rows}, {"only_in_a", only_a}, {"only_in_b", only_b}};
}

// Studies that only one side holds, and a document that is incomplete.
json document_notes(const json& a, const json& b)
{
    // Both documents must already have "studies": it is read below with operator[] on a const
    // object, which does not add a missing key. compare_documents runs check_schema before calling
    // this.
    json notes = json::array();
    for (const auto& [side, d] : {std::pair{"A", &a}, std::pair{"B", &b}})
        if (!json_member(*d, "complete").is_boolean() || !json_member(*d, "complete").get<bool>())
            notes.push_back(std::string(side) + " is incomplete: the survey was stopped before it finished");
    // One loop body serves both directions: the second tuple swaps the roles, so it finds the
    // studies B holds and A lacks.
    for (const auto& [side, d, other] : {std::tuple{"A", &a, &b}, std::tuple{"B", &b, &a}}) {
        std::vector<std::string> alone;
        for (const auto& [name, study] : (*d)["studies"].items())
            if (!(*other)["studies"].contains(name))
                alone.push_back(name);
        if (!alone.empty())
            notes.push_back(std::string("only ") + side + " holds " + and_list(alone) + ": not compared");
    }
    return notes;
}

std::string names_of(const json& studies)
{
    std::string names;
    for (const auto& [name, study] : studies.items())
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

// "*", and which of the two is better where the figure says which way is better.
std::string mark_of(const json& row)
{
    // An overlap is left unmarked, however far apart the medians are.
    if (!row["beyond_spread"].get<bool>())
        return "";
    const std::string better = row.value("better", "");
    if (better != "lower" && better != "higher")
        return "*";
    // Comparing the two booleans covers both directions. With medians of 100 in A and 80 in B,
    // b_lower is true: "lower" gives true == true, so B is better; "higher" gives true == false,
    // so B is worse.
    const bool b_lower = row["b"]["median"].get<double>() < row["a"]["median"].get<double>();
    return (b_lower == (better == "lower")) ? "* B better" : "* B worse";
}

// An empty list gives no line at all, so compare_text can append the result without testing it.
// The keys came from the files, so they are escaped here.
std::string keys_line(const std::string& title, const json& keys)
{
    if (keys.empty())
        return "";
    std::string line = title;
    for (size_t i = 0; i < keys.size(); ++i)
        line += (i ? ", " : " ") + printable(keys[i].get<std::string>());
    return line + "\n";
}

// ---- The levels of sharing of two pairs studies

// A level over the cores both matrices hold.
struct common_level_t {
    // Levels that common_levels leaves out still count, so this number can skip but always points
    // to the same level in the document.
    size_t index = 0;  // its place among the document's levels, from 1
    // Empty when the document gives no text for it; level_name then leaves out the brackets.
    std::string kind;
    std::vector<std::vector<int>> groups;
};

// Anything that is not a list gives an empty vector, and items that are not integers are dropped
// without an error.
std::vector<int> json_ints(const json& list)
{
    std::vector<int> out;
    if (list.is_array())
        for (const json& v : list)
            if (v.is_number_integer())
                out.push_back(v.get<int>());
    return out;
}

// The study's levels restricted to `cores`; a level that no longer divides them (all alone, all
// in one group, or as the level below) is left out.
std::vector<common_level_t> common_levels(const json& pairs, const std::vector<int>& cores)
{
    std::vector<common_level_t> out;
    const json& levels = json_array_at(json_member(pairs, "groups"), "levels");
    for (size_t k = 0; k < levels.size(); ++k) {
        std::vector<std::vector<int>> groups;
        for (const json& g : json_array_at(levels[k], "groups"))
            groups.push_back(json_ints(g));
        groups = restrict_groups(groups, cores);
        // Over cores 0 to 3, {0,1},{2,3} divides them: two groups, more than 1 and fewer than 4.
        // Four groups of one core fail the upper test and a single group the lower. With fewer
        // than three cores in common no level can pass.
        const bool divides = groups.size() > 1 && groups.size() < cores.size();
        // The comparison is with the last level kept, not the last one read, so a repeat is caught
        // even when a level between them was left out.
        if (!divides || (!out.empty() && out.back().groups == groups))
            continue;
        out.push_back({k + 1, json_member(levels[k], "kind").is_string() ? levels[k]["kind"].get<std::string>() : "",
                       groups});
    }
    return out;
}

// The pair figures of a study's matrix, by core numbers.
latency_matrix_t matrix_of(const json& pairs)
{
    // Row and column positions in "figure_ns" stand for the entries of "cores" at the same
    // positions.
    const json& matrix = json_member(pairs, "matrix");
    latency_matrix_t m = empty_matrix(json_ints(json_member(matrix, "cores")));
    const json& rows = json_member(matrix, "figure_ns");
    // Only cells above the diagonal are read, one for each pair. Short rows are tolerated by the
    // size test: a null row has size 0 and a plain value size 1, and since j starts at 1 or more
    // neither is indexed. Cells that are not numbers are not set.
    for (size_t i = 0; i < m.cores.size() && rows.is_array() && i < rows.size(); ++i)
        for (size_t j = i + 1; j < m.cores.size() && j < rows[i].size(); ++j)
            if (rows[i][j].is_number())
                set_pair(m, m.cores[i], m.cores[j], rows[i][j].get<double>());
    return m;
}

// Over the pairs of `cores` inside one group of `level` but not of `below` (near), and between
// groups of `level` (far).
std::pair<range_t, range_t> level_ranges(const latency_matrix_t& m, const std::vector<int>& cores,
                                         const std::vector<std::vector<int>>& level,
                                         const std::vector<std::vector<int>>& below)
{
    // Take cores 0 to 3, level {0,1},{2,3} and each core alone below. Pairs 0-1 and 2-3 are near
    // and the other four far. For a level above, with these groups passed as `below`, pairs 0-1
    // and 2-3 count in neither list, since they belong to the lower level.
    std::vector<double> near, far;
    for (size_t i = 0; i < cores.size(); ++i)
        for (size_t j = i + 1; j < cores.size(); ++j) {
            const double v = pair_ns(m, cores[i], cores[j]);
            // NaN stands for a pair without a figure. It must stay out of the lists, because it
            // compares false with everything and would make min_element and max_element depend on
            // the order.
            if (std::isnan(v))
                continue;
            if (!same_group(level, cores[i], cores[j]))
                far.push_back(v);
            else if (!same_group(below, cores[i], cores[j]))
                near.push_back(v);
        }
    auto range_over = [](const std::vector<double>& v) {
        range_t r;
        // For an empty vector min_element returns end(), which must not be dereferenced, so the
        // range then stays as constructed.
        if (!v.empty())
            r = {*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), static_cast<int>(v.size())};
        return r;
    };
    return {range_over(near), range_over(far)};
}

json range_json(const range_t& r)
{
    return r.count == 0 ? json(nullptr) : json::array({r.lo, r.hi});
}

// How B's range stands to A's: no difference where they overlap, else the ratio of their middles.
std::string range_difference(const range_t& a, const range_t& b)
{
    // An unmeasured range has no bounds to compare, so this test must precede the overlap test and
    // the division.
    if (a.count == 0 || b.count == 0)
        return "not measured on both";
    if (a.hi >= b.lo && b.hi >= a.lo)
        return "no difference measured (the ranges overlap)";
    // The middle is the geometric mean of the bounds. A at [40, 90] has 60 and B at [160, 250] has
    // 200, so the ratio is 3.33 and B is 3.33 times slower. With the sides swapped it is 0.3,
    // shown inverted as 3.33 times faster.
    const double ratio = std::sqrt(b.lo * b.hi) / std::sqrt(a.lo * a.hi);
    return ratio > 1 ? "B " + decimals_text(ratio, 2) + " times slower" : "B " + decimals_text(1 / ratio, 2) + " times faster";
}

std::string level_name(const char* side, const common_level_t& l)
{
    return std::string(side) + "'s level " + std::to_string(l.index) + (l.kind.empty() ? "" : " (" + l.kind + ")");
}

// How a row changed: "worse", "better", "changed" (beyond both spreads, no better way known) or
// "within" (the ranges overlap: no difference was measured).
std::string change_of(const json& row)
{
    // mark_of makes the same choice for the table. The two must be changed together, or the counts
    // at the top would disagree with the marks on the rows.
    if (!row["beyond_spread"].get<bool>())
        return "within";
    const std::string better = row.value("better", "");
    if (better != "lower" && better != "higher")
        return "changed";
    const bool b_lower = row["b"]["median"].get<double>() < row["a"]["median"].get<double>();
    return b_lower == (better == "lower") ? "better" : "worse";
}

// The counts of every study's rows by change_of.
json change_counts(const json& studies)
{
    // These names must be the ones change_of returns. Starting all of them at 0 lets counts_line
    // read each one even when no row fell under it.
    json counts = {{"worse", 0}, {"better", 0}, {"changed", 0}, {"within", 0}};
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

// The rows beyond both spreads with the largest factors, at most `most`, named by study.
json largest_changes(const json& studies, size_t most)
{
    std::vector<json> changed;
    for (const json& s : studies)
        for (const json& r : s["rows"])
            if (r["beyond_spread"].get<bool>()) {
                // The extra fields go on a copy, so the rows inside `studies` keep the form row_of
                // gave them.
                json row = r;
                row["study"] = s["study"];
                row["change"] = change_of(r);
                row["factor"] = change_factor(r);
                changed.push_back(row);
            }
    // The sort is stable, so equal factors keep the order of the studies and of their rows, and
    // the same input gives the same list.
    std::stable_sort(changed.begin(), changed.end(),
                     [](const json& x, const json& y) { return x["factor"].get<double>() > y["factor"].get<double>(); });
    if (changed.size() > most)
        changed.resize(most);
    return changed;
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
    // Unlike the conditions below, this one needs no difference: a warning on either side is
    // enough, and both phrases are given even when they are alike.
    if (busy_a || busy_b)
        notes.push_back("other work: in A " + work_a + "; in B " + work_b);
    const std::string load_a = load_phrase(ca), load_b = load_phrase(cb);
    // The phrases are compared after rounding to two decimals, so loads of 0.501 and 0.499 both
    // read 0.50 and give no note.
    if (load_a != load_b)
        notes.push_back("load average: " + (load_a.empty() ? "not recorded" : load_a) + " in A, " +
                        (load_b.empty() ? "not recorded" : load_b) + " in B");
    // The label doubles as setting_text's key: one that ends in "cores" is written as a core list.
    const std::pair<const char*, const char*> keys[] = {
        {"cpu_model", "the processor"},     {"hypervisor", "the hypervisor"},  {"kernel_release", "the kernel"},
        {"frequency_driver", "the frequency driver"}, {"governor", "the governor"}, {"version", "the survey's version"},
        {"online", "the online cores"},     {"allowed", "the allowed cores"}};
    // The values themselves are compared, not their texts. The notes carry text from the files as
    // it is; compare_text escapes them when it prints.
    for (const auto& [key, label] : keys)
        if (json_member(ca, key) != json_member(cb, key))
            notes.push_back(std::string(label) + ": " + setting_text(label, json_member(ca, key)) + " in A, " +
                            setting_text(label, json_member(cb, key)) + " in B");
    return notes;
}

// "12 figures worse, 3 better, 275 within their ranges", with the ones that changed without a
// better way named where there are any.
std::string counts_line(const json& counts)
{
    std::string text = counted(counts["worse"].get<int>(), "figure") + " worse, " + std::to_string(counts["better"].get<int>()) +
                       " better, ";
    if (counts["changed"].get<int>() > 0)
        text += std::to_string(counts["changed"].get<int>()) + " changed either way, ";
    return text + std::to_string(counts["within"].get<int>()) + " within their ranges";
}

// Expects the rows largest_changes made: "factor" is read directly and exists only there, not in
// the rows of a study. Their order is kept.
std::string largest_text(const json& largest)
{
    if (largest.empty())
        return "No figure changed beyond the spreads of both.\n";
    std::string text = "Largest changes:\n";
    for (const json& r : largest)
        text += "  " + printable(r.value("study", "")) + ": " + printable(r.value("label", "")) + ": " +
                spread_text(r["a"]) + " in A, " + spread_text(r["b"]) + " in B " + printable(r.value("unit", "")) +
                " (" + decimals_text(r["factor"].get<double>(), 2) + "x, " + r.value("change", "") + ")\n";
    return text;
}

}  // namespace

// Reduces both studies to the cores they share, so runs over different sets of cores can still be
// set side by side. It walks A's levels, looks for the one in B with the same groups, and then
// adds the levels of B that found no partner. Each finding goes both into "levels" as data and
// into "text" as a sentence; compare_text prints the sentences.
json compare_levels(const json& a, const json& b)
{
    const latency_matrix_t ma = matrix_of(a), mb = matrix_of(b);
    std::vector<int> cores;
    for (int c : ma.cores)
        if (std::find(mb.cores.begin(), mb.cores.end(), c) != mb.cores.end())
            cores.push_back(c);
    // Sorting makes the order of the shared cores independent of the order in A's matrix.
    std::sort(cores.begin(), cores.end());
    const std::vector<common_level_t> la = common_levels(a, cores), lb = common_levels(b, cores);
    json rows = json::array(), text = json::array();
    std::vector<bool> b_matched(lb.size(), false);
    // Below the first level each core is a group of its own, so all pairs inside that level's
    // groups count as near.
    std::vector<std::vector<int>> below_a(cores.size()), below_b(cores.size());
    for (size_t i = 0; i < cores.size(); ++i)
        below_a[i] = below_b[i] = {cores[i]};
    for (const common_level_t& l : la) {
        // Only the groups decide, compared element by element; index and kind may differ. A's
        // level 2 can therefore match B's level 1 when one document has a level that does not
        // divide the shared cores.
        const auto match = std::find_if(lb.begin(), lb.end(), [&](const common_level_t& o) { return o.groups == l.groups; });
        const auto [near_a, far_a] = level_ranges(ma, cores, l.groups, below_a);
        below_a = l.groups;
        if (match == lb.end()) {
            rows.push_back({{"a_level", l.index}, {"b_level", nullptr}, {"groups_a", l.groups}, {"same", false}});
            text.push_back(level_name("A", l) + " (" + lists_text(l.groups) + "; inside " + range_text(near_a) +
                           ") is no level of B over these cores");
            continue;
        }
        const size_t j = static_cast<size_t>(match - lb.begin());
        b_matched[j] = true;
        const auto [near_b, far_b] = level_ranges(mb, cores, match->groups, below_b);
        below_b = match->groups;
        rows.push_back({{"a_level", l.index}, {"b_level", match->index}, {"groups_a", l.groups}, {"groups_b", match->groups},
                        {"same", true}, {"near_a", range_json(near_a)}, {"near_b", range_json(near_b)},
                        {"far_a", range_json(far_a)}, {"far_b", range_json(far_b)},
                        {"near_difference", range_difference(near_a, near_b)},
                        {"far_difference", range_difference(far_a, far_b)}});
        text.push_back(level_name("A", l) + " and " + level_name("B", *match) + " group the cores alike (" +
                       lists_text(l.groups) + "): inside A " + range_text(near_a) + ", B " + range_text(near_b) + ", " +
                       range_difference(near_a, near_b) + "; between A " + range_text(far_a) + ", B " +
                       range_text(far_b) + ", " + range_difference(far_a, far_b));
    }
    // Levels found only in B come after all of A's, whatever their place in the document.
    for (size_t j = 0; j < lb.size(); ++j)
        if (!b_matched[j]) {
            rows.push_back({{"a_level", nullptr}, {"b_level", lb[j].index}, {"groups_b", lb[j].groups}, {"same", false}});
            text.push_back(level_name("B", lb[j]) + " (" + lists_text(lb[j].groups) + ") is no level of A over these cores");
        }
    // This is also the outcome when fewer than three cores are shared, since common_levels can
    // then keep nothing.
    if (la.empty() && lb.empty())
        text.push_back("neither shows a level of sharing over these cores");
    return {{"cores", cores}, {"levels", rows}, {"text", text}};
}

// ---- The advice of two place studies

// Where both hold a place study of one pattern: the cores each advised, and whether they agree.
json compare_placements(const json& a, const json& b)
{
    const json& pa = json_member(json_member(a, "studies"), "place");
    const json& pb = json_member(json_member(b, "studies"), "place");
    const json& ca = json_member(json_member(pa, "answer"), "cores");
    const json& cb = json_member(json_member(pb, "answer"), "cores");
    // Null tells compare_documents to leave out "place". It is returned when either side has no
    // list of advised cores, or when the patterns differ, as advice for different patterns does
    // not answer the same question.
    if (!ca.is_array() || !cb.is_array() || json_member(pa, "pattern") != json_member(pb, "pattern"))
        return nullptr;
    const std::string pattern = text_of(pa, "pattern", "?");
    const std::string cores_a = format_core_list(json_ints(ca)), cores_b = format_core_list(json_ints(cb));
    // Comparing with true accepts only the JSON boolean: a missing value or the text "true" counts
    // as an answer that does not hold.
    const bool holds = json_member(json_member(pa, "answer"), "holds") == true &&
                       json_member(json_member(pb, "answer"), "holds") == true;
    const std::string text = "place " + pattern + ": " +
                             (ca == cb ? "both advise cores " + cores_a : "A advises cores " + cores_a + ", B " + cores_b) +
                             (holds ? "" : "; at least one of the answers does not hold");
    // The lists are compared in order, so [0, 2] and [2, 0] are not the same advice.
    return {{"pattern", pattern}, {"a", ca}, {"b", cb}, {"same", ca == cb}, {"text", text}};
}

std::string placements_text(const json& comparison, bool color)
{
    if (!comparison.contains("place"))
        return "";
    return "\n" + paint("advice", "1", color) + "\n  " + printable(comparison["place"]["text"].get<std::string>()) + "\n";
}

json compare_documents(const json& a, const json& b, const std::string& name_a, const std::string& name_b)
{
    // The schema checks come first because the loops below read "studies" from both documents
    // without testing for it.
    check_schema(a, name_a);
    check_schema(b, name_b);
    // A study the survey does not know has figures of unknown meaning: nothing to match it with.
    for (const auto& [document, name] : {std::pair{&a, &name_a}, std::pair{&b, &name_b}})
        for (const auto& [study, body] : (*document)["studies"].items())
            if (find_study(study) == nullptr)
                throw survey_error(*name + ": studies." + study + ": unknown study \"" + study + "\"");
    json studies = json::array();
    // Only studies on both sides are compared here; document_notes reports the rest.
    for (const auto& [study, in_a] : a["studies"].items())
        if (b["studies"].contains(study))
            studies.push_back(compare_study(study, in_a, b["studies"][study], name_a, name_b));
    // Without this refusal, documents with nothing in common would give zero counts and read as if
    // no figure had changed.
    if (studies.empty())
        throw survey_error(name_a + " and " + name_b + " have no study in common (" + names_of(a["studies"]) +
                           " against " + names_of(b["studies"]) + ")");
    // Counts and largest changes are worked out from the finished rows, so `studies` must be
    // complete before this point.
    json comparison = {{"a", name_a},
                       {"b", name_b},
                       {"counts", change_counts(studies)},
                       {"largest", largest_changes(studies, 8)},
                       {"conditions", condition_changes(a, b)},
                       {"notes", document_notes(a, b)},
                       {"studies", studies}};
    // The levels of sharing, where both hold a pairs study with them.
    const json& pa = json_member(json_member(a, "studies"), "pairs");
    const json& pb = json_member(json_member(b, "studies"), "pairs");
    if (json_member(json_member(pa, "groups"), "levels").is_array() &&
        json_member(json_member(pb, "groups"), "levels").is_array())
        comparison["levels"] = compare_levels(pa, pb);
    if (json place = compare_placements(a, b); !place.is_null())
        comparison["place"] = place;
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

// "counts", "largest", "levels" and "place" may be missing, and their sections are then left out.
// Each study, though, must have "rows", "only_in_a" and "only_in_b", which are read directly.
std::string compare_text(const json& comparison, bool color)
{
    // Everything but the figures came from the files and is printed escaped (json_input.h).
    std::string text;
    if (comparison.contains("counts"))
        text += counts_line(comparison["counts"]) + "\n";
    text += "A: " + printable(comparison.value("a", "")) + "\nB: " + printable(comparison.value("b", "")) + "\n";
    if (comparison.contains("largest"))
        text += "\n" + largest_text(comparison["largest"]);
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
        // The heading is the first row, so a size above 1 means at least one figure. The sixth
        // column has no heading and holds what mark_of returns; the layout string given to
        // table_text needs one letter for each column.
        std::vector<std::vector<std::string>> rows = {{"figure", "unit", "A", "B", "B/A", ""}};
        for (const json& r : s["rows"]) {
            // The ratio is handed over as JSON because it can be null, where A's median was not
            // above zero.
            rows.push_back({printable(r.value("label", "")), printable(r.value("unit", "")), spread_text(r["a"]), spread_text(r["b"]),
                            number_text(r["ratio"], 2), mark_of(r)});
        }
        if (rows.size() > 1)
            text += table_text(rows, "llrrrl", color);
        else
            text += "no figure in common\n";
        text += keys_line("only in A:", s["only_in_a"]) + keys_line("only in B:", s["only_in_b"]);
    }
    if (comparison.contains("levels")) {
        text += "\n" + paint("levels of sharing, over the cores both hold (" +
                                 format_core_list(json_ints(comparison["levels"]["cores"])) + ")", "1", color) + "\n";
        for (const json& line : comparison["levels"]["text"])
            text += "  " + line.get<std::string>() + "\n";
    }
    text += placements_text(comparison, color);
    text += "\nA and B: median [min, max] over their repeats; B/A: the ratio of the medians.\n";
    text += "*: the ranges [min, max] of A and B do not overlap, so the difference is beyond both spreads.\n";
    return text;
}

}  // namespace survey
