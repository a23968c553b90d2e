// The report page. It reads only the document and the pictures beside it, and loads nothing: the
// style sheet is in the page and each plot's SVG is copied into it.
#include "plot.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "conditions.h"
#include "cores.h"
#include "files.h"
#include "format.h"
#include "json_input.h"
#include "partial_json.h"
#include "page_parts.h"
#include "registry.h"
#include "report.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

namespace {

// ---- Text into HTML

// Any JSON value as plain text: strings as they are, numbers readably, lists joined.
std::string value_text(const json& v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_number_integer() || v.is_number_unsigned() || v.is_boolean())
        return v.dump();
    if (v.is_number())
        return number_text(v.get<double>());
    if (v.is_null())
        return "–";
    if (v.is_array()) {
        std::string text;
        for (size_t i = 0; i < v.size(); ++i)
            text += (i ? ", " : "") + value_text(v[i]);
        return text;
    }
    std::string text;
    for (const auto& [key, item] : v.items())
        text += (text.empty() ? "" : "; ") + key + " " + value_text(item);
    return text;
}

std::string text_at(const json& j, const char* key)
{
    const json& v = json_member(j, key);
    return v.is_null() ? "" : value_text(v);
}


std::string json_cores_text(const json& list)
{
    std::vector<int> cores;
    for (const json& c : list.is_array() ? list : json::array())
        if (c.is_number_integer())
            cores.push_back(c.get<int>());
    return cores_text(cores);
}

// Groups of cores: "0,2 | 1,3".
std::string json_groups_text(const json& groups)
{
    std::string text;
    for (const json& g : groups.is_array() ? groups : json::array())
        text += (text.empty() ? "" : " | ") + json_cores_text(g);
    return text.empty() ? "–" : text;
}

// A word as a POSIX shell reads it back: bare when it holds only safe characters, else in single
// quotes with each quote written as '\''.
std::string shell_quote(const std::string& word)
{
    const bool bare = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string("-_./=:,+@%").find(c) != std::string::npos;
    });
    if (bare)
        return word;
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string shell_command(const json& command)
{
    std::string text;
    for (const json& word : command.is_array() ? command : json::array())
        text += (text.empty() ? "" : " ") + shell_quote(value_text(word));
    return text;
}

// Which cores the studies ran on, and how to run the command on them again: a command without
// --cores used the cores the process was allowed (a taskset mask, a cgroup), which the command
// line alone does not show.
std::string cores_used_text(const survey_document_t& typed)
{
    std::set<int> used;
    for (const auto& [name, study] : typed.studies)
        if (study.imported() == nullptr)
            for (int core : study.cores())
                used.insert(core);
    if (used.empty())
        return "";
    const std::string list = format_core_list({used.begin(), used.end()});
    bool named = false;
    for (const json& word : json_array_at(typed.json, "command"))
        named = named || (word.is_string() && (word == "--cores" || word.get<std::string>().rfind("--cores=", 0) == 0));
    const json& conditions = json_member(typed.json, "conditions");
    const bool masked = json_array_at(conditions, "allowed").size() < json_array_at(conditions, "online").size();
    std::string text = "The studies ran on cores " + list + ".";
    if (!named)
        text += std::string(" The command names no cores: it used those the process was allowed") +
                (masked ? " (fewer than the online ones, as taskset or a cgroup sets)" : "") +
                ". To run it on the same cores, give --cores " + list + " or start it with taskset -c " + list + ".";
    return "<p>" + escape(text) + "</p>\n";
}

std::string bytes_text(double bytes)
{
    if (!std::isfinite(bytes) || bytes <= 0)
        return "–";
    return size_text(static_cast<uint64_t>(bytes));
}

// ---- Pieces of the page

// Each line escaped apart: a fact of several lines (the caches) keeps its line breaks.
std::string escaped_lines(const std::string& text)
{
    std::string shown;
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        shown += escape(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return shown;
        shown += '\n';
        start = end + 1;
    }
}

std::string row(const std::string& heading, const std::string& value)
{
    return "<tr><th scope=\"row\">" + escape(heading) + "</th><td>" + escaped_lines(value.empty() ? "–" : value) +
           "</td></tr>\n";
}


std::string caches_text(const json& caches)
{
    std::string text;
    for (const json& c : caches.is_array() ? caches : json::array()) {
        const json& shared = json_member(c, "shared_by");
        const size_t instances = shared.is_array() ? shared.size() : 0;
        text += (text.empty() ? "" : "\n") + std::string("L") + text_at(c, "level") + " " + text_at(c, "kind") + " " +
                bytes_text(json_member(c, "size").is_number() ? json_member(c, "size").get<double>() : NAN) + ", " +
                std::to_string(instances) + (instances == 1 ? " instance: " : " instances: ") + json_groups_text(shared);
    }
    return text;
}

std::string load_averages_text(const json& load)
{
    std::string text;
    for (const json& v : load.is_array() ? load : json::array())
        text += (text.empty() ? "" : ", ") + (v.is_number() ? number_text(v.get<double>()) : "–");
    return text.empty() ? "" : text + " (1, 5, 15 minutes)";
}

std::string conditions_section(const json& c)
{
    std::string s = "<div class=\"wide\"><table class=\"facts\">\n";
    s += row("Processor", text_at(c, "cpu_model"));
    s += row("Cores online", json_cores_text(json_member(c, "online")));
    s += row("Cores allowed", json_cores_text(json_member(c, "allowed")));
    s += row("SMT siblings", json_array_at(c, "smt_siblings").empty() ? "none" : json_groups_text(json_member(c, "smt_siblings")));
    s += row("Caches", caches_text(json_member(c, "caches")));
    s += row("NUMA nodes", json_groups_text(json_member(c, "numa_nodes")));
    s += row("Frequency", text_at(c, "frequency_driver") +
                              (text_at(c, "governor").empty() ? "" : ", governor " + text_at(c, "governor")));
    s += row("Hypervisor", text_at(c, "hypervisor").empty() ? "none reported" : text_at(c, "hypervisor"));
    s += row("Kernel", text_at(c, "kernel_release"));
    s += row("Load before", load_averages_text(json_member(c, "load_start")));
    s += row("Load after", load_averages_text(json_member(c, "load_end")));
    s += row("Other work", other_work_phrase(c));
    s += row("Survey version",
             text_at(c, "version") + (text_at(c, "compiler").empty() ? "" : ", built with " + text_at(c, "compiler")));
    s += row("Started", text_at(c, "started_at"));
    s += row("Ended", text_at(c, "ended_at"));
    s += "</table></div>\n";
    // What must be known of them (busy cores) opens the page; here the machine in one line.
    const std::string load = load_averages_text(json_member(c, "load_start"));
    const std::string line = (text_at(c, "cpu_model").empty() ? "Unknown processor" : text_at(c, "cpu_model")) + ", " +
                             counted(static_cast<long long>(json_array_at(c, "online").size()), "core") + " online" +
                             (load.empty() ? "" : ", load before " + load);
    return "<section id=\"conditions\">\n<h2>Run conditions</h2>\n<p>" + escape(line) + ".</p>\n" +
           folded("Every condition recorded", s) + "</section>\n";
}

// Gives every id of an SVG a prefix of its own, and every reference to one, so that several
// pictures can share the page.
std::string prefix_ids(std::string svg, const std::string& prefix)
{
    for (const std::string marker : {"id='", "id=\"", "href='#", "href=\"#", "url(#"}) {
        for (size_t at = svg.find(marker); at != std::string::npos; at = svg.find(marker, at)) {
            svg.insert(at + marker.size(), prefix);
            at += marker.size() + prefix.size();
        }
    }
    return svg;
}

// What in an SVG would run or load something, or "": a script, foreign content, or a reference
// to anything but a part of the picture itself or data inside it.
std::string loads_something(const std::string& svg)
{
    for (const char* forbidden : {"<script", "<foreignObject", "@import", " src="})
        if (svg.find(forbidden) != std::string::npos)
            return std::string("it holds ") + forbidden;
    for (const char* marker : {"href=", "url("}) {
        const size_t length = std::string(marker).size();
        for (size_t at = svg.find(marker); at != std::string::npos; at = svg.find(marker, at + length)) {
            size_t from = at + length;
            if (from < svg.size() && (svg[from] == '\'' || svg[from] == '"'))
                ++from;
            const std::string target = svg.substr(from, std::min<size_t>(svg.find_first_of("'\") ", from) - from, 60));
            if (target.rfind("#", 0) != 0 && target.rfind("data:image/", 0) != 0)
                return "it refers to " + target;
        }
    }
    return "";
}

// The SVG as it can stand in the page, or "" with `why` set when it cannot.
std::string inline_svg(const std::string& path, const std::string& prefix, std::string& why)
{
    std::string svg;
    try {
        // Bounded, and never blocking on something other than a file put in its place.
        svg = read_input_bytes(path, size_t{64} << 20);
    } catch (const std::exception& e) {
        why = e.what();
        return "";
    }
    const size_t start = svg.find("<svg"), end = svg.rfind("</svg>");
    if (start == std::string::npos || end == std::string::npos || end < start) {
        why = "it is not an SVG picture";
        return "";
    }
    svg = svg.substr(start, end + 6 - start);
    why = loads_something(svg);
    return why.empty() ? prefix_ids(svg, prefix + "-") : "";
}

// The figure of the picture NAME.svg in `dir`, inline; `embedded` gets the name when the page
// holds it.
std::string figure(const std::string& name, const std::string& dir, const std::string& caption,
                   std::vector<std::string>& embedded)
{
    const std::string path = dir + "/" + name + ".svg";
    const std::string files = "<code>" + escape(name) + ".dat</code> and <code>" + escape(name) + ".gp</code>";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        const bool scripted = std::filesystem::exists(dir + "/" + name + ".gp", ec);
        return std::string("<p class=\"notice\">No plot: ") +
               (scripted
                    ? "it was not drawn (gnuplot was missing or failed). Its data and script are " + files +
                          " beside this page; draw it with <code>gnuplot " + escape(name) + ".gp</code> in that folder."
                    : "there was nothing measured to draw.") +
               "</p>\n";
    }
    std::string why;
    const std::string svg = inline_svg(path, name, why);
    if (svg.empty())
        return "<p class=\"notice\">The plot <code>" + escape(name) + ".svg</code> is not shown: " + escape(why) +
               ", which this page does not load.</p>\n";
    embedded.push_back(name);
    return "<figure>\n" + svg + "\n<figcaption>" + escape(caption) + " Data and script beside this page: " + files +
           ".</figcaption>\n</figure>\n";
}

// The first findings open, as the study orders them; the rest folded, so that a long list does not
// push the next study's plot pages down.
std::string findings_list(const std::vector<std::string>& findings)
{
    constexpr size_t open = 3;
    if (findings.empty())
        return "<p>No findings were recorded.</p>\n";
    std::string shown, more;
    for (size_t i = 0; i < findings.size(); ++i)
        (i < open ? shown : more) += "<li>" + escape(findings[i]) + "</li>\n";
    std::string s = "<ul class=\"findings\">\n" + shown + "</ul>\n";
    if (!more.empty())
        s += folded(counted(static_cast<long long>(findings.size() - open), "more finding"),
                    "<ul class=\"more-findings\">\n" + more + "</ul>\n");
    return s;
}

// How much a flag weighs on the page: what failed or was refused first, then what makes figures
// doubtful, then notes of scope, and the spread of repeats last, widest first.
int flag_rank(const std::string& kind)
{
    static const std::vector<std::string> order = {flag_kind::failed_run, flag_kind::placement, flag_kind::not_all_running,
                                                   flag_kind::doubtful, flag_kind::sizes};
    const auto at = std::find(order.begin(), order.end(), kind);
    if (at != order.end())
        return static_cast<int>(at - order.begin());
    // unstable and unstable_pair, and any kind of spread a file of another version names so.
    return kind.rfind(flag_kind::unstable, 0) == 0 ? 100 : 50;
}

// The spread of the repeats an unstable flag records (0.34 for 34%), 0 for none.
double flag_spread(const flag_t& f)
{
    return f.spread.value_or(0);
}

std::string kind_of(const flag_t& f)
{
    return f.kind.empty() ? "note" : f.kind;
}

std::string flag_item(const flag_t& f)
{
    return "<li><span class=\"kind\">" + escape(kind_of(f)) + "</span> " + escape(f.text) + "</li>\n";
}

// Flags summarised: how many of each kind, the few that weigh most, and the rest folded away, so
// that a hundred unstable badges do not bury the one failed run.
std::string flags_list(std::vector<flag_t> flags)
{
    if (flags.empty())
        return "";
    std::stable_sort(flags.begin(), flags.end(), [](const flag_t& a, const flag_t& b) {
        const int ra = flag_rank(a.kind), rb = flag_rank(b.kind);
        if (ra != rb)
            return ra < rb;
        return flag_spread(a) > flag_spread(b);
    });
    std::map<std::string, int> kinds;
    for (const flag_t& f : flags)
        ++kinds[kind_of(f)];
    std::vector<std::string> counts;
    for (const auto& [kind, n] : kinds)
        counts.push_back(std::to_string(n) + " " + kind);
    constexpr size_t shown = 3;
    std::string s = "<h3>Flags</h3>\n<p class=\"flag-count\">" + escape(counted(static_cast<long long>(flags.size()), "flag")) +
                    ": " + escape(joined(counts, ", ")) + ".</p>\n<ul class=\"flags\">\n";
    for (size_t i = 0; i < flags.size() && i < shown; ++i)
        s += flag_item(flags[i]);
    s += "</ul>\n";
    if (flags.size() > shown) {
        s += "<details>\n<summary>" + escape(std::to_string(flags.size() - shown) + " more") +
             "</summary>\n<ul class=\"flags\">\n";
        for (size_t i = shown; i < flags.size(); ++i)
            s += flag_item(flags[i]);
        s += "</ul>\n</details>\n";
    }
    return s;
}

std::string number_cell(const std::optional<double>& v, int decimals)
{
    return "<td class=\"num\">" + escape(v ? fixed_text(*v, decimals) : "–") + "</td>";
}

// The headline figures, folded away when there are many.
std::string figures_table(const std::vector<figure_t>& figures)
{
    if (figures.empty())
        return "";
    std::string s =
        "<table class=\"figures\">\n<thead><tr><th>figure</th><th class=\"num\">median</th><th "
        "class=\"num\">min</th><th class=\"num\">max</th><th>unit</th></tr></thead>\n<tbody>\n";
    for (const figure_t& f : figures) {
        // One row, one precision: that of its median (or, without one, its largest figure).
        const std::optional<double> anchor = f.value.median ? f.value.median : f.value.max;
        const int decimals = figure_decimals(anchor.value_or(NAN));
        s += "<tr><td>" + escape(f.label.empty() ? f.key : f.label) + "</td>" + number_cell(f.value.median, decimals) +
             number_cell(f.value.min, decimals) + number_cell(f.value.max, decimals) + "<td>" + escape(f.unit) +
             "</td></tr>\n";
    }
    s += "</tbody></table>\n";
    const std::string count = std::to_string(figures.size());
    if (figures.size() > 12)
        return "<details><summary>The " + count + " figures</summary>\n<div class=\"wide\">" + s + "</div></details>\n";
    return "<h3>Figures</h3>\n<div class=\"wide\">" + s + "</div>\n";
}

// The settings the study resolved, folded: every member as recorded.
std::string settings_table(const json& settings)
{
    if (!settings.is_object() || settings.empty())
        return "";
    std::string s = "<div class=\"wide\"><table class=\"facts\">\n";
    for (const auto& [key, value] : settings.items())
        s += row(key, key == "cores" ? json_cores_text(value) : value_text(value));
    return folded(counted(static_cast<long long>(settings.size()), "setting") + " resolved",
                  s + "</table></div>\n");
}

std::string study_section(const study_entry_t& page, const typed_study_t& study, const std::string& dir,
                          std::vector<std::string>& embedded)
{
    const study_common_t& c = common_of(study);
    std::string s = "<section id=\"" + page.name + "\">\n<h2>" + escape(page.heading) + "</h2>\n";
    s += "<p class=\"question\">" + escape(page.question) + "</p>\n";
    if (!c.complete)
        s += "<p class=\"notice\">This study did not finish: it was stopped early, and what it shows is what "
             "was measured until then.</p>\n";
    if (!c.summary.empty())
        s += "<p class=\"summary\">" + escape(c.summary) + "</p>\n";
    if (page.draw != nullptr)
        s += figure(page.name, dir, page.heading + ".", embedded);
    s += "<h3>Findings</h3>\n" + findings_list(c.findings);
    if (page.page_extra != nullptr)
        s += page.page_extra(study);
    s += flags_list(c.flags);
    s += figures_table(c.figures);
    s += settings_table(c.settings);
    return s + "</section>\n";
}

const char* style_sheet = R"(
:root { color-scheme: light; }
* { box-sizing: border-box; }
body { margin: 0; background: #eef0f3; color: #1c2127;
  font: 17px/1.55 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", "Liberation Sans", sans-serif; }
main { max-width: 62rem; margin: 0 auto; padding: 1.5rem 2rem 3rem; background: #fff; min-height: 100vh; }
h1 { font-size: 1.75rem; line-height: 1.25; margin: .5rem 0 .25rem; }
h2 { font-size: 1.4rem; margin: 2.5rem 0 .5rem; padding-top: 1rem; border-top: 2px solid #d5dae0; }
h3 { font-size: 1.05rem; margin: 1.5rem 0 .4rem; }
.machine { font-size: 1.1rem; color: #3d4752; margin: 0 0 1rem; }
nav ul { list-style: none; padding: 0; margin: .5rem 0 1rem; display: flex; flex-wrap: wrap; gap: .4rem 1.2rem; }
nav a { color: #0b5cad; }
.question { font-style: italic; color: #3d4752; margin-top: 0; }
.summary { font-size: 1.05rem; }
.findings li, .more-findings li { margin: .35rem 0; }
.notice { background: #fff5d6; border-left: 4px solid #d9a400; padding: .6rem .9rem; }
section.notice h2 { margin-top: .2rem; padding-top: 0; border-top: none; font-size: 1.15rem; }
figure { margin: 1.25rem 0; break-inside: avoid; page-break-inside: avoid; }
figure svg { display: block; width: 100%; height: auto; max-height: 85vh; }
figcaption { font-size: .9rem; color: #4a5560; margin-top: .3rem; }
.wide { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; font-size: .92rem; margin: .3rem 0 1rem; }
th, td { text-align: left; vertical-align: top; padding: .3rem .6rem; border-bottom: 1px solid #e1e5ea;
  overflow-wrap: anywhere; }
table.levels th, table.levels td:first-child { overflow-wrap: normal; white-space: nowrap; }
table.facts th { width: 12rem; font-weight: 600; color: #3d4752; }
table.facts td { white-space: pre-line; }
thead th { border-bottom: 2px solid #c7cdd4; }
.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
ul.flags { padding-left: 1.2rem; }
.kind { display: inline-block; font-size: .8rem; font-weight: 600; padding: 0 .45rem; border-radius: 3px;
  background: #fde7c8; color: #6b3b00; }
code, pre { font-family: ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace; font-size: .88em; }
pre.command { white-space: pre-wrap; overflow-wrap: anywhere; background: #f3f5f7; border: 1px solid #dde2e7;
  padding: .6rem .8rem; border-radius: 4px; }
details { margin: 1rem 0; }
summary { cursor: pointer; font-weight: 600; }
@media (max-width: 40rem) { main { padding: 1rem; } table.facts th { width: auto; } }
@media print {
  body { background: #fff; color: #000; font-size: 10.5pt; }
  main { max-width: none; padding: 0; min-height: 0; }
  nav { display: none; }
  h2 { break-after: avoid; page-break-after: avoid; }
  h3 { break-after: avoid; page-break-after: avoid; }
  figure, table, .findings, pre { break-inside: avoid; page-break-inside: avoid; }
  .notice, .kind, pre.command { background: none; border-color: #777; color: #000; }
  a { color: #000; text-decoration: none; }
}
)";

}  // namespace


// What makes a study's figures doubtful, a phrase per kind of flag ("48 points whose writers did
// not all run"); the cores moving is said in the study's own sentence.
std::vector<std::string> doubtful_figures(const study_common_t& study)
{
    int not_running = 0, unstable = 0;
    std::vector<std::string> out;
    for (const flag_t& f : study.flags) {
        const doubt_t doubt = doubt_of(f);
        if (doubt == doubt_t::not_all_running)
            ++not_running;
        else if (doubt == doubt_t::unstable)
            ++unstable;
        else if (doubt == doubt_t::moving_cores)
            out.push_back(f.text);
    }
    if (not_running > 0)
        out.push_back(counted(not_running, "point") + " whose writers did not all run through the window");
    if (unstable > 0)
        out.push_back(counted(unstable, "figure") + " spread by more than 10% over their repeats");
    return out;
}

// What must be known before any figure is read: busy cores, cores that moved, figures that are
// suspect, figures not measured here. Empty when there is nothing to say.
std::string before_any_figure(const survey_document_t& typed)
{
    const json& document = typed.json;
    std::vector<std::string> items;
    const json& conditions = json_member(document, "conditions");
    try {
        if (const std::string busy = other_work_warning(other_work_from_json(conditions)); !busy.empty())
            items.push_back(upper_first(busy) + ".");
    } catch (const survey_error& e) {
        items.push_back(std::string("Other work: ") + e.what() + ".");
    }
    for (const study_entry_t& page : registered_studies()) {
        const auto it = typed.studies.find(page.name);
        if (it == typed.studies.end())
            continue;
        for (const std::string& doubt : doubtful_figures(common_of(it->second)))
            items.push_back(page.heading + ": " + doubt + ".");
        if (const import_source_t* imported = it->second.imported())
            items.push_back(page.heading + ": imported from " + imported->source +
                            (imported->name.empty() ? "" : " for " + imported->name) +
                            ", not measured by this survey; no run conditions of that machine were recorded.");
    }
    if (items.empty())
        return "";
    std::string s = "<section id=\"first\" class=\"notice\">\n<h2>Before any figure</h2>\n<ul>\n";
    for (const std::string& item : items)
        s += "<li>" + escape(item) + "</li>\n";
    return s + "</ul>\n</section>\n";
}

std::vector<std::string> write_html_report(const survey_document_t& typed, const std::string& dir)
{
    std::vector<std::string> embedded;
    const json& document = typed.json;
    // A folder that the run prepared is not checked for free space again: after measuring, each
    // file that fits is written and one that does not fails alone.
    if (std::error_code ec; !std::filesystem::is_directory(dir, ec))
        prepare_output_dir(dir);
    const json& conditions = json_member(document, "conditions");
    // Imported figures name the machine they came from, if anything.
    const import_source_t* imported = imported_source(typed);
    const std::string machine = imported ? "imported: " + (imported->name.empty() ? imported->source : imported->name)
                                         : text_at(conditions, "cpu_model");

    std::string body = "<h1>zarnith-survey: what it costs cores to share memory</h1>\n";
    body += "<p class=\"machine\">" + escape(machine.empty() ? "unknown processor" : machine) +
            (text_at(conditions, "started_at").empty() ? "" : ", " + escape(text_at(conditions, "started_at"))) +
            "</p>\n";
    if (!json_member(document, "complete").is_boolean() || !json_member(document, "complete").get<bool>())
        body += "<p class=\"notice\">Incomplete: " + escape(incomplete_text(document)) + ".</p>\n";

    body += before_any_figure(typed);

    std::string contents, sections, missing;
    for (const study_entry_t& page : registered_studies()) {
        const auto it = typed.studies.find(page.name);
        if (it == typed.studies.end()) {
            // A study that asks a question of its own is no gap in a survey.
            if (page.in_all)
                missing += (missing.empty() ? "" : ", ") + page.name;
            continue;
        }
        contents += "<li><a href=\"#" + page.name + "\">" + escape(page.heading) + "</a></li>";
        sections += study_section(page, it->second, dir, embedded);
    }
    body += "<nav><ul>" + contents +
            "<li><a href=\"#conditions\">Run conditions</a></li><li><a href=\"#reproduce\">"
            "Reproducing it</a></li></ul></nav>\n";
    if (!missing.empty())
        body += "<p class=\"notice\">Not in this result file: " + escape(missing) + ".</p>\n";
    body += sections;
    // An import records no conditions: they would be this machine's, not the one measured.
    if (imported != nullptr && !conditions.is_object())
        body += "<section id=\"conditions\">\n<h2>Run conditions</h2>\n<p>" +
                escape("None recorded: the figures were imported from " + imported->source +
                       (imported->name.empty() ? "" : " (" + imported->name + ")") +
                       ", measured on a machine this survey did not run on.") +
                "</p>\n</section>\n";
    else
        body += conditions_section(conditions);
    body +=
        "<section id=\"reproduce\">\n<h2>Reproducing it</h2>\n<p>The command that made these results:</p>\n"
        "<pre class=\"command\">" +
        escape(shell_command(json_member(document, "command"))) +
        "</pre>\n" + cores_used_text(typed) +
        "<p>Each study above lists the settings it resolved (cores, repeats, seeds); giving the same seeds "
        "repeats the same order of measurements. Each plot's data file and gnuplot script lie beside this page, "
        "to restyle or draw again with <code>gnuplot NAME.gp</code> in that folder.</p>\n</section>\n";

    const std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>zarnith-survey: " +
        escape(machine.empty() ? "report" : machine) +
        "</title>\n"
        "<style>" +
        style_sheet + "</style>\n</head>\n<body>\n<main>\n" + body + "</main>\n</body>\n</html>\n";
    write_file_atomically(dir + "/report.html", page);
    return embedded;
}

}  // namespace survey
