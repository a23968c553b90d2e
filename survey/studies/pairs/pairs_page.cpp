// The pairs study's own part of the page: where imported figures came from, the levels of
// sharing, the groups found and how they compare, and the other modes measured.
#include "page_parts.h"
#include "pairs_study.h"

namespace survey {

namespace {

std::string latency_range(const ns_range_t& r)
{
    if (!r)
        return "–";
    // The ends are compared as printed text, not as numbers, so a range whose ends print alike
    // shows one figure: "12" and "12" give "12 ns", while "12" and "15" give "12–15 ns".
    const std::string lo = number_text((*r)[0]), hi = number_text((*r)[1]);
    return (lo == hi ? lo : lo + "–" + hi) + " ns";
}

// Both cells are escaped here, so callers pass plain text; text escaped beforehand would show its
// entities on the page.
std::string groups_row(const std::string& cores, const std::string& latency)
{
    return "<tr><td>" + escape(cores) + "</td><td>" + escape(latency) + "</td></tr>\n";
}

// That the figures were imported, and from where.
std::string imported_notice(const pairs_result& pairs)
{
    if (!pairs.imported)
        return "";
    const import_source_t& i = *pairs.imported;
    return "<p class=\"notice\">Imported: these figures were read from " + escape(i.source) + " (" + escape(i.format) +
           ", " + escape(i.checksum) + ")" + (i.name.empty() ? "" : " for " + escape(i.name)) +
           "; this survey did not measure them, and no run conditions of that machine were recorded.</p>\n";
}

// The hierarchy of sharing, innermost first: a row per level.
std::string levels_table(const pairs_groups_t& groups)
{
    if (!groups.has_levels)
        return "";
    std::string s = "<h3>Levels of sharing</h3>\n";
    // No levels found is a result and gets a sentence under the heading, whereas `has_levels`
    // being false leaves out the heading too.
    if (groups.levels.empty())
        return s + "<p>None: no step in the figures sets groups of cores apart.</p>\n";
    std::string rows;
    for (size_t k = 0; k < groups.levels.size(); ++k) {
        const pairs_level_t& l = groups.levels[k];
        std::string groups_text;
        // At most eight groups are spelled out to keep the row short. With 11 groups the cell
        // lists the first eight and ends in "; … (11 groups)"; with exactly eight there is no such
        // ending.
        for (size_t g = 0; g < l.new_groups.size() && g < 8; ++g)
            groups_text += (g ? "; " : "") + cores_text(l.new_groups[g]);
        if (l.new_groups.size() > 8)
            groups_text += "; … (" + std::to_string(l.new_groups.size()) + " groups)";
        rows += "<tr><td class=\"num\">" + std::to_string(k + 1) + "</td><td>" + escape(l.kind_guess) + "</td><td>" +
                escape(groups_text) + "<br>" + escape(l.coverage) + "</td><td class=\"num\">" +
                escape(latency_range(l.near_ns)) + "</td><td class=\"num\">" + escape(latency_range(l.far_ns)) +
                "</td><td>" + escape(l.agrees ? l.check : "a guess from the pattern") + "</td></tr>\n";
    }
    return s + "<div class=\"wide\"><table class=\"levels\">\n<thead><tr><th>level</th><th>likely</th><th>groups</th>"
               "<th>inside</th><th>between</th><th>against the system</th></tr></thead>\n<tbody>\n" +
           rows + "</tbody></table></div>\n";
}

// The other ping-pong modes `all` measured: their summary and levels (the map shows the study's own mode).
std::string other_modes_part(const pairs_result& pairs)
{
    std::string s;
    for (const pairs_result& other : pairs.other_modes) {
        s += "<h3>The same pairs in " + escape(pairs_mode(other)) + " mode</h3>\n<p>" + escape(other.common.summary) + "</p>\n";
        // The summary above is shown for every mode, but the fold only when there are levels data,
        // as it would otherwise open on nothing.
        if (other.groups && other.groups->has_levels)
            s += folded("Its levels of sharing", levels_table(*other.groups));
    }
    return s;
}

// Builds the part from top to bottom: import notice, levels, groups with their table, agreement
// with the system, other modes. The rows are gathered before any heading is written, because
// whether there are rows decides if the groups section appears.
std::string page_groups(const pairs_result& pairs)
{
    pairs_groups_t none;
    none.has_levels = false;
    const pairs_groups_t& groups = pairs.groups ? *pairs.groups : none;
    const std::string head = imported_notice(pairs) + levels_table(groups);
    std::string rows;
    // A group of one core has no pair inside it, hence no latency to show, and its row says so
    // instead.
    for (const core_group_t& g : groups.groups)
        rows += groups_row(cores_text(g.cores) + (g.chained ? ", joined only through chains of near pairs" : ""),
                           g.cores.size() == 1 ? "– (a core alone)" : latency_range(g.inside_ns));
    if (groups.groups.size() > 1 && groups.between_ns)
        rows += groups_row("between groups", latency_range(groups.between_ns));
    // Inconsistent grouping gets rows for the near and far pairs too, so the split in the figures
    // is still shown. A missing count or far range prints as a dash.
    if (pairs_layout_of(pairs).grouping == grouping_t::inconsistent && groups.near_ns) {
        const auto count = [](const std::optional<int>& n) { return n ? std::to_string(*n) : std::string("–"); };
        rows += groups_row("near pairs (" + count(groups.near_pairs) + ")", latency_range(groups.near_ns));
        rows += groups_row("far pairs (" + count(groups.far_pairs) + ")", latency_range(groups.far_ns));
    }
    // With neither rows nor a note the groups section is left out whole, including the agreement
    // sentence and the differences, but the other modes still follow.
    if (rows.empty() && groups.note.empty())
        return head + other_modes_part(pairs);
    std::string s = head + "<h3>" + (pairs.imported ? "The largest single step" : "Groups found") + "</h3>\n";
    if (!groups.note.empty())
        s += "<p>" + escape(upper_first(groups.note)) + ".</p>\n";
    // The table is built once and placed below: nine groups go into a fold titled "The 9 groups",
    // eight or fewer stand open, and with a note but no rows it is dropped.
    const std::string table = "<div class=\"wide\"><table class=\"groups\">\n<thead><tr><th>cores</th><th>one-way "
                              "latency</th></tr></thead>\n<tbody>\n" +
                              rows + "</tbody></table></div>\n";
    // A big machine's many groups are a long table; the levels above give their ranges.
    if (groups.groups.size() > 8)
        s += folded("The " + std::to_string(groups.groups.size()) + " groups", table);
    else if (!rows.empty())
        s += table;
    // `agrees` has three states: unset prints nothing, true prints the first sentence, and false
    // prints the second, whose colon leads into the list of differences.
    if (groups.agrees)
        s += "<p>" +
             escape(*groups.agrees ? "The groups agree with the caches the system reports."
                                   : "The measurement differs from the caches the system reports:") +
             "</p>\n";
    std::string differences;
    for (const std::string& d : groups.differences)
        differences += "<li>" + escape(d) + "</li>\n";
    // The list tags are added only around actual items, so no empty list reaches the page.
    return s + (differences.empty() ? "" : "<ul>\n" + differences + "</ul>\n") + other_modes_part(pairs);
}

}  // namespace

std::string pairs_page_groups(const pairs_result& pairs)
{
    return page_groups(pairs);
}

}  // namespace survey
