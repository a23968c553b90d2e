/*
 * Makes HTML fragments and the figures shown in them. The number and core-list functions return
 * plain text, with a dash for a value that is not finite or a list that is empty; figures_table
 * escapes its cells itself, so they must arrive unescaped. folded escapes its summary but inserts
 * its body as it stands, so that must already be HTML.
 */
#include "page_parts.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>

#include "cores.h"
#include "format.h"
#include "json_input.h"

namespace survey {

std::string escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // printable runs first, so whatever it puts in place of a character is escaped too.
    for (char c : printable(text)) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string fixed_text(double v, int decimals)
{
    if (!std::isfinite(v))
        return "–";
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    const std::string digits = buf;
    if (decimals > 0 || std::fabs(v) < 10000)
        return digits;
    std::string grouped;
    const size_t start = digits[0] == '-' ? 1 : 0;
    // A narrow no-break space goes in wherever a multiple of three digits remains: 12345 splits
    // before the 3. Comparing with `start` prevents a gap right after a minus sign, as in -123456.
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > start && (digits.size() - i) % 3 == 0)
            grouped += "\u202f";
        grouped += digits[i];
    }
    return grouped;
}

std::string number_text(double v)
{
    return fixed_text(v, std::fmod(v, 1) == 0 ? 0 : figure_decimals(v));
}

std::string cores_text(const std::vector<int>& list)
{
    // The set both sorts the cores and drops repeats.
    const std::set<int> cores(list.begin(), list.end());
    return cores.empty() ? "–" : format_core_list(std::vector<int>(cores.begin(), cores.end()));
}

std::string folded(const std::string& summary, const std::string& body)
{
    return "<details>\n<summary>" + escape(summary) + "</summary>\n" + body + "</details>\n";
}

std::string upper_first(std::string text)
{
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

std::string figures_table(const std::vector<std::vector<std::string>>& rows)
{
    // The head is read from rows[0], so no rows must return early.
    if (rows.empty())
        return "";
    std::string s = "<div class=\"wide\"><table class=\"figures\">\n<thead><tr>";
    for (const std::string& head : rows[0])
        s += "<th>" + escape(head) + "</th>";
    s += "</tr></thead>\n<tbody>\n";
    for (size_t i = 1; i < rows.size(); ++i) {
        s += "<tr>";
        for (const std::string& cell : rows[i])
            s += "<td>" + escape(cell) + "</td>";
        s += "</tr>\n";
    }
    return s + "</tbody></table></div>\n";
}

}  // namespace survey
