/*
 * Builds the text reports out of strings: cells are formatted first, then padded into columns, and
 * sections are put together under bold titles. The number and summary functions turn figures into
 * cells, with "-" where a value is missing, for JSON objects and typed spreads alike. table_text
 * lays such cells out, and study_tail_text closes a report with the sections that have something
 * to say. Colour is added after padding, because widths are counted in bytes and escape codes
 * would count too.
 */
#include "text_table.h"

#include <algorithm>

#include "format.h"
#include "json_input.h"
#include "partial_json.h"

namespace survey {

using nlohmann::json;

std::string paint(const std::string& text, const char* code, bool color)
{
    if (!color)
        return text;
    // The closing code resets all attributes, so painting a piece inside painted text would also
    // end the outer colour.
    return std::string("\033[") + code + "m" + text + "\033[0m";
}

std::string align_left(const std::string& text, size_t width)
{
    // The comparison comes first because the sizes are unsigned: a text longer than the width
    // would otherwise wrap to a huge count. Such a text is kept whole.
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

std::string align_right(const std::string& text, size_t width)
{
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

std::string trim_end(std::string line)
{
    // For an empty or all-blank line find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

std::string table_text(const std::vector<std::vector<std::string>>& rows, const std::string& align, bool color)
{
    std::vector<size_t> widths;
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) {
            // Rows may differ in length: the list grows to the longest row so far and does not
            // shrink for a shorter one.
            widths.resize(std::max(widths.size(), row.size()));
            widths[c] = std::max(widths[c], row[c].size());
        }
    std::string text;
    for (size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        for (size_t c = 0; c < rows[r].size(); ++c) {
            const bool left = c < align.size() && align[c] == 'l';
            line += (c == 0 ? "" : "  ") + (left ? align_left(rows[r][c], widths[c]) : align_right(rows[r][c], widths[c]));
        }
        // Trimmed before it is painted: after painting, the header would end in an escape code and
        // its blanks would stay.
        line = trim_end(line);
        text += (r == 0 ? paint(line, "1", color) : line) + "\n";
    }
    return text;
}

std::string number_text(const json& value, int decimals)
{
    return value.is_number() ? decimals_text(value.get<double>(), decimals) : "-";
}

std::string number_text(const std::optional<double>& value, int decimals)
{
    return value ? decimals_text(*value, decimals) : "-";
}

std::string summary_text(const json& summary, int decimals)
{
    return summary_text(summary, [decimals](double value) { return decimals_text(value, decimals); });
}

std::string summary_text(const json& summary, const std::function<std::string(double)>& format)
{
    if (!summary.is_object())
        return "-";
    // The three figures are looked up separately, so an object without a "min" still shows its
    // median and maximum.
    auto text = [&](const char* key) {
        const json& value = json_member(summary, key);
        return value.is_number() ? format(value.get<double>()) : std::string("-");
    };
    return text("median") + " " + min_max_text(text("min"), text("max"));
}

std::string summary_text(const spread_t& s, int decimals)
{
    return summary_text(s, [decimals](double value) { return decimals_text(value, decimals); });
}

std::string summary_text(const spread_t& s, const std::function<std::string(double)>& format)
{
    if (!s.median && !s.min && !s.max)
        return "-";
    auto text = [&](const std::optional<double>& v) { return v ? format(*v) : std::string("-"); };
    return text(s.median) + " " + min_max_text(text(s.min), text(s.max));
}

std::string list_section(const std::string& title, const std::vector<std::string>& items, bool color)
{
    if (items.empty())
        return "";
    std::string text = "\n" + paint(title, "1", color) + "\n";
    // The indent goes before the first line of an item only; an item of several lines brings its
    // own, as the failures in study_tail_text do.
    for (const std::string& item : items)
        text += "  " + item + "\n";
    return text;
}

std::string study_tail_text(const study_common_t& common, const instrument_part_t& instrument, bool color,
                            bool name_unmeasured)
{
    // The marker's colour and the line break before a command are added outside printable, which
    // would escape them with the rest.
    std::vector<std::string> flags, failures, findings;
    // A result file read back may hold any text here: it reaches the terminal escaped.
    for (const flag_t& f : common.flags)
        flags.push_back(paint("! ", "33", color) + printable(f.text));
    // Not every study records the command that re-runs a failed configuration.
    for (const failure_t& f : instrument.failures)
        failures.push_back(printable(f.key + ": " + f.kind + ": " + f.message) + "\n    " +
                           (f.command.empty() ? "(no command recorded that re-runs it)" : printable(command_text(f.command))));
    for (const std::string& f : common.findings)
        findings.push_back("- " + printable(f));
    std::string text;
    if (!common.complete)
        text += "\n" + paint("Stopped early: the figures cover what was measured before the stop.", "33", color) + "\n";
    text += not_measured_text(instrument, name_unmeasured, color);
    text += list_section("Flags", flags, color);
    text += list_section("Runs that did not succeed", failures, color);
    text += list_section("Findings", findings, color);
    if (!common.summary.empty())
        text += "\n" + paint("Summary", "1", color) + "\n  " + printable(common.summary) + "\n";
    return text;
}

std::string not_measured_text(const instrument_part_t& instrument, bool with_keys, bool color)
{
    const size_t count = instrument.not_measured.size();
    if (count == 0)
        return "";
    const size_t all = instrument.runs.size();
    std::string line = "all " + counted(static_cast<long long>(count), "configuration");
    // With 3 of 12 runs unmeasured the line starts "3 of 12"; with all 12 it stays "all 12" and
    // names no keys. If fewer runs are recorded than are listed as unmeasured, a total would make
    // no sense and the bare count is given.
    if (count != all)
        line = (all > count ? std::to_string(count) + " of " + counted(static_cast<long long>(all), "configuration")
                            : counted(static_cast<long long>(count), "configuration")) +
               (with_keys ? ": " + joined(instrument.not_measured, ", ") : " (marked in the tables)");
    return list_section("Not measured: the study was stopped before them", {line}, color);
}

}  // namespace survey
