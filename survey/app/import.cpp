#include "import.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <string_view>

#include "format.h"
#include "json_input.h"
#include "parallel.h"
#include "survey_error.h"

namespace survey {
namespace {

// NaN equals nothing, itself included, so test for it with std::isnan. It also slips through range
// checks: in pair_figure an empty cell fails each of the comparisons and is returned as it is.
constexpr double not_measured = std::numeric_limits<double>::quiet_NaN();

// These names are both what a caller may pass as the format and what the result reports in its
// format field, so changing one changes input and output alike.
const char* const lower_triangle_csv = "core-to-core-latency-csv";
const char* const c2clat_text = "c2clat-text";
const char* const c2clat_gnuplot = "c2clat-gnuplot";
const char* const survey_pairs_csv = "survey-pairs-csv";

// Where a cell lies: 1-based line of the file and cell in it; 0 for "not this precisely".
struct place_t {
    int row = 0;
    int column = 0;
};

// Rows and columns of 0 are left out of the message: {3, 2} gives "FILE, row 3, column 2: why",
// {3, 0} only the row, and {} only the file. Being noreturn, it lets a caller go on after a failed
// check without a return of its own.
[[noreturn]] void refuse(const std::string& source, place_t at, const std::string& why)
{
    std::string where = source;
    if (at.row > 0)
        where += ", row " + std::to_string(at.row);
    if (at.column > 0)
        where += ", column " + std::to_string(at.column);
    // The file's name and its cells are the user's text.
    throw survey_error(printable(where + ": " + why));
}

// A line of the file with its 1-based number, and its cells.
struct row_t {
    int line = 0;
    std::vector<std::string> cells;
};

bool blank(std::string_view s)
{
    return s.find_first_not_of(" \t") == std::string::npos;
}

// The lines without their line ends, trailing blank lines dropped: views into `text`, which a
// 4,096-CPU file makes 90 MB of, so no line is copied.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    while (!lines.empty() && blank(lines.back()))
        lines.pop_back();
    return lines;
}

std::string_view trimmed_view(std::string_view s)
{
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::string trimmed(std::string_view s)
{
    return std::string(trimmed_view(s));
}

// The cells of a line that commas set apart, as split_commas gives them, without making them.
size_t cells_in_line(std::string_view line)
{
    return static_cast<size_t>(std::count(line.begin(), line.end(), ',')) + 1;
}

// Gives at least one cell, even for an empty line, and keeps empty cells: "1,,2," makes four, the
// second and the last empty. Quotes have no meaning here. read_lower_triangle counts on these
// rules when it compares row widths.
std::vector<std::string> split_commas(std::string_view line)
{
    std::vector<std::string> cells;
    size_t start = 0;
    for (size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
        cells.push_back(trimmed(line.substr(start, comma - start)));
    cells.push_back(trimmed(line.substr(start)));
    return cells;
}

std::vector<std::string> words_of(std::string_view line)
{
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
        const size_t end = std::min(line.find_first_of(" \t", at), line.size());
        words.emplace_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// True only when the whole text is used up: "12ns" fails, as do an empty cell and a number too
// large for a double. from_chars ignores the locale, so the decimal sign is a point on every
// machine.
bool is_number(const std::string& s)
{
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size();
}

// A cell's figure: NaN when empty (or "-"); refuses text, NaN, infinities and negative figures.
double figure_of(std::string_view cell, const std::string& source, place_t at)
{
    if (cell.empty() || cell == "-")
        return not_measured;
    double v = 0;
    const auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), v);
    const std::string text(cell);
    if (end != cell.data() + cell.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
        refuse(source, at, "\"" + text + "\" is not a number");
    if (!std::isfinite(v) || ec == std::errc::result_out_of_range)
        refuse(source, at, "\"" + text + "\" is not a finite figure");
    if (v < 0)
        refuse(source, at, "the figure " + text + " is negative");
    return v;
}

// The figure of a pair of two CPUs: also refused where no machine could take it.
double pair_figure(std::string_view cell, const std::string& source, place_t at)
{
    const double v = figure_of(cell, source, at);
    if (v == 0)
        refuse(source, at, "the figure 0 between two different CPUs: nothing was measured there (leave the cell "
                           "empty for a pair not measured)");
    if (v < min_pair_ns || v > max_pair_ns)
        refuse(source, at, "the figure " + std::string(cell) + " ns is outside what any machine takes between two CPUs (" +
                               short_number(min_pair_ns) + " ns to 1 s)");
    return v;
}

// The whole cell must be a whole number from 0 up that fits an int: "3.0" stops at the point and
// "-1" is below zero, so both are refused, as is an empty cell.
int cpu_of(const std::string& cell, const std::string& source, place_t at)
{
    int cpu = -1;
    const auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), cpu);
    if (ec != std::errc() || end != cell.data() + cell.size() || cpu < 0)
        refuse(source, at, "\"" + cell + "\" is not a CPU number");
    return cpu;
}

// Called before the n by n matrix is set up, so that a file with very many rows or columns is
// refused before memory for their square is asked for.
void check_cpu_count(size_t n, const std::string& source)
{
    if (n > static_cast<size_t>(max_cpus))
        refuse(source, {}, std::to_string(n) + " CPUs, more than the " + std::to_string(max_cpus) + " the survey reads");
}

// Sets a pair from one half of a square matrix; the mean where both halves hold a figure.
void put_half(latency_matrix_t& m, size_t i, size_t j, double v)
{
    if (std::isnan(v) || i == j)
        return;
    // The first half finds NaN in the cell and is stored as it stands; the second is averaged with
    // it, so 20 and then 200 give 110. This holds for at most two calls per pair: a third figure
    // would be averaged with the mean and weigh too much.
    const double other = m.ns[i][j];
    m.ns[i][j] = m.ns[j][i] = std::isnan(other) ? v : (other + v) / 2;
}

// A square matrix's halves (cells[i][j] as the file gives them) as one figure per pair, their
// mean, with a note when halves disagree: a tool that measures each direction apart can see two
// different costs, and the mean of 20 and 200 is neither.
latency_matrix_t combined_halves(const std::vector<std::vector<double>>& cells, const std::vector<int>& cpus,
                                 std::vector<flag_t>& notes)
{
    latency_matrix_t m = empty_matrix(cpus);
    size_t apart = 0;
    double worst = 0;
    std::array<size_t, 2> worst_pair{};
    for (size_t i = 0; i < cells.size(); ++i)
        for (size_t j = i + 1; j < cells.size(); ++j) {
            const double a = cells[i][j], b = cells[j][i];
            put_half(m, i, j, a);
            put_half(m, j, i, b);
            if (std::isnan(a) || std::isnan(b))
                continue;
            const double gap = std::abs(a - b) / std::min(a, b);
            apart += gap > asymmetry_flagged ? 1 : 0;
            if (gap > worst) {
                worst = gap;
                worst_pair = {i, j};
            }
        }
    if (apart == 0)
        return m;
    const auto [i, j] = worst_pair;
    const std::string a = std::to_string(cpus[i]), b = std::to_string(cpus[j]);
    flag_t note{"asymmetric_matrix",
                     "the two halves of the matrix disagree by more than " + short_number(100 * asymmetry_flagged) +
                         "% for " + std::to_string(apart) + (apart == 1 ? " pair" : " pairs") + "; the worst, CPUs " +
                         a + " and " + b + ", reads " + short_number(cells[i][j]) + " ns in row " + a + " and " +
                         short_number(cells[j][i]) + " ns in row " + b + ": each pair's figure is the mean of its "
                         "two halves (" + short_number(m.ns[i][j]) + " ns there)",
                     {{"pairs", apart}, {"row_a_ns", cells[i][j]}, {"row_b_ns", cells[j][i]}, {"combined", "mean"}}};
    note.a = cpus[i];
    note.b = cpus[j];
    notes.push_back(note);
    return m;
}

// The checks every format shares once the matrix stands: over the pairs in place, since a copy of
// 8.4 million figures costs more than looking at them.
void check_figures(const latency_matrix_t& m, const std::string& source)
{
    size_t measured = 0;
    bool all_zero = true;
    for (size_t i = 0; i < m.cores.size(); ++i)
        for (size_t j = i + 1; j < m.cores.size(); ++j)
            if (const double v = m.ns[i][j]; !std::isnan(v)) {
                ++measured;
                all_zero = all_zero && v == 0;
            }
    if (measured == 0)
        refuse(source, {}, "no pair of CPUs has a figure");
    if (all_zero)
        refuse(source, {}, "all " + std::to_string(measured) + " figures are zero, so nothing was measured");
}

// Numbers the CPUs 0 to n-1 for layouts that carry no CPU numbers, where a row's position is all
// there is to go by.
std::vector<int> count_up(size_t n)
{
    std::vector<int> cpus(n);
    for (size_t i = 0; i < n; ++i)
        cpus[i] = static_cast<int>(i);
    return cpus;
}

// The two vectors run in parallel: places[i] is where cpus[i] was read. The error points at the
// second appearance, not the first.
void check_unique(const std::vector<int>& cpus, const std::vector<place_t>& places, const std::string& source)
{
    std::set<int> seen;
    for (size_t i = 0; i < cpus.size(); ++i)
        if (!seen.insert(cpus[i]).second)
            refuse(source, places[i], "CPU " + std::to_string(cpus[i]) + " appears twice");
}

// The lower half copied to the upper, in tiles that stay in the cache (a column at a time would
// miss it on every cell of a large matrix). A row of tiles writes only its own columns of the upper
// half, so the rows of tiles are shared among workers (the last rows, the longest, first).
void mirror_lower(latency_matrix_t& m)
{
    constexpr size_t tile = 64;
    const size_t n = m.ns.size();
    const size_t tiles = (n + tile - 1) / tile;
    parallel_triangle(tiles, worker_count(n, matrix_rows_each), [&](size_t, size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            const size_t i0 = (tiles - 1 - r) * tile;
            for (size_t j0 = 0; j0 <= i0; j0 += tile)
                for (size_t i = i0; i < std::min(i0 + tile, n); ++i)
                    for (size_t j = j0; j < std::min(j0 + tile, i); ++j)
                        m.ns[j][i] = m.ns[i][j];
        }
    });
}

// Row i of a lower triangle into the matrix's row i, which no other row writes.
void read_lower_row(std::string_view text, size_t i, bool padded, const std::string& source, latency_matrix_t& m)
{
    const size_t n = m.ns.size();
    const int line = static_cast<int>(i + 1);
    const size_t cells = cells_in_line(text);
    const bool unpadded =
        !padded && cells == std::max<size_t>(i, 1) && (i > 0 || trimmed(text.substr(0, text.find(','))).empty());
    if (cells != n && !unpadded)
        refuse(source, {line, 0},
               std::to_string(cells) + " cells where " + std::to_string(n) + " rows (one per CPU) make the matrix " +
                   std::to_string(n) + " wide");
    // The cells are read in place: a 4,096-CPU file holds 16.7 million.
    size_t start = 0;
    for (size_t j = 0; j < cells; ++j) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view cell = trimmed_view(text.substr(start, comma - start));
        start = comma + 1;
        const place_t at{line, static_cast<int>(j + 1)};
        const double v = j < i ? pair_figure(cell, source, at) : figure_of(cell, source, at);
        if (j > i && !std::isnan(v))
            refuse(source, at, "a figure above the diagonal, where this format holds none");
        if (j < i)
            m.ns[i][j] = v;
    }
}

latency_matrix_t read_lower_triangle(const std::vector<std::string_view>& lines, const std::string& source)
{
    const size_t n = lines.size();
    check_cpu_count(n, source);
    latency_matrix_t m = empty_matrix(count_up(n));
    // Every row padded to the full width (as the first row shows), or every row holding just its
    // figures below the diagonal.
    const bool padded = cells_in_line(lines[0]) == n;
    parallel_rows(n, matrix_rows_each, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            read_lower_row(lines[i], i, padded, source, m);
    });
    mirror_lower(m);
    return m;
}

// A square matrix of blank-separated words: `cpus` name the columns; rows start with their CPU
// when `labelled`, else row i is cpus[i].
latency_matrix_t read_square(const std::vector<row_t>& rows, const std::vector<int>& cpus, bool labelled,
                             const std::string& source, std::vector<flag_t>& notes)
{
    const size_t n = cpus.size();
    const size_t width = n + (labelled ? 1 : 0);
    // Labelled rows may come in any order: this finds the index for a row's CPU. With columns 0,
    // 2, 4, a row that starts with 4 fills index 2.
    std::map<int, size_t> column_of;
    for (size_t j = 0; j < n; ++j)
        column_of[cpus[j]] = j;
    // With too many rows the error points at the first surplus one; with too few there is no row
    // to point at, so only the file is named.
    if (rows.size() != n)
        refuse(source, {rows.size() > n ? rows[n].line : 0, 0},
               std::to_string(rows.size()) + " rows for " + std::to_string(n) + " CPUs: the matrix is not square");
    std::vector<std::vector<double>> cells(n, std::vector<double>(n, not_measured));
    std::vector<bool> seen(n, false);
    for (const row_t& r : rows) {
        if (r.cells.size() != width)
            refuse(source, {r.line, 0},
                   std::to_string(r.cells.size()) + " cells where " + std::to_string(n) + " CPUs" +
                       (labelled ? " and the row's own number" : "") + " make " + std::to_string(width));
        // The row's position, used when rows carry no label. It is worked out from the address, so
        // r must stay a reference into rows; a copy would give a meaningless index.
        size_t i = static_cast<size_t>(&r - rows.data());
        if (labelled) {
            const int cpu = cpu_of(r.cells[0], source, {r.line, 1});
            const auto found = column_of.find(cpu);
            if (found == column_of.end())
                refuse(source, {r.line, 1}, "a row for CPU " + std::to_string(cpu) + ", which the header does not name");
            i = found->second;
            // With exactly n rows, each naming a known CPU and none twice, each CPU has its row,
            // so no separate check for a missing one is needed.
            if (seen[i])
                refuse(source, {r.line, 1}, "CPU " + std::to_string(cpu) + " has a second row");
            seen[i] = true;
        }
        for (size_t j = 0; j < n; ++j) {
            const size_t cell = j + (labelled ? 1 : 0);
            const place_t at{r.line, static_cast<int>(cell + 1)};
            // A CPU against itself may read 0, which pair_figure would refuse as nothing measured.
            cells[i][j] = i == j ? figure_of(r.cells[cell], source, at) : pair_figure(r.cells[cell], source, at);
        }
    }
    return combined_halves(cells, cpus, notes);
}

std::vector<row_t> word_rows(const std::vector<std::string_view>& lines, size_t from, size_t to)
{
    std::vector<row_t> rows;
    for (size_t i = from; i < to; ++i)
        if (!blank(lines[i]) && trimmed(lines[i])[0] != '#')
            rows.push_back({static_cast<int>(i + 1), words_of(lines[i])});
    return rows;
}

// The CPU numbers of a header row from cell `first` on.
std::vector<int> header_cpus(const row_t& header, size_t first, const std::string& source)
{
    std::vector<int> cpus;
    std::vector<place_t> places;
    for (size_t j = first; j < header.cells.size(); ++j) {
        const place_t at{header.line, static_cast<int>(j + 1)};
        cpus.push_back(cpu_of(header.cells[j], source, at));
        places.push_back(at);
    }
    check_cpu_count(cpus.size(), source);
    check_unique(cpus, places, source);
    return cpus;
}

latency_matrix_t read_c2clat_text(const std::vector<std::string_view>& lines, const std::string& source,
                                  std::vector<flag_t>& notes)
{
    std::vector<row_t> rows = word_rows(lines, 0, lines.size());
    if (rows.empty() || rows[0].cells[0] != "CPU")
        refuse(source, {rows.empty() ? 0 : rows[0].line, 1}, "the header row does not start with \"CPU\"");
    const std::vector<int> cpus = header_cpus(rows[0], 1, source);
    rows.erase(rows.begin());
    return read_square(rows, cpus, true, source, notes);
}

// Whether the first row is CPU numbers after a placeholder, as gnuplot's "matrix rowheaders
// columnheaders" reads it: ascending whole numbers, the same as the rows' first cells. (The first
// row of a bare matrix holds figures, which the first column repeats but which do not ascend.)
bool placeholder_header(const std::vector<row_t>& rows)
{
    const std::vector<std::string>& top = rows[0].cells;
    // A header over n labelled rows makes n + 1 rows of n + 1 cells, as square as a bare matrix,
    // so the shape alone cannot tell them apart. Below three cells there is too little to judge
    // by, and a 2 by 2 block is read as the bare figures of two CPUs.
    if (top.size() != rows.size() || top.size() < 3)
        return false;
    int previous = -1;
    for (size_t j = 1; j < top.size(); ++j) {
        int cpu = 0;
        const auto [end, ec] = std::from_chars(top[j].data(), top[j].data() + top[j].size(), cpu);
        if (ec != std::errc() || end != top[j].data() + top[j].size() || cpu <= previous || rows[j].cells.empty() ||
            rows[j].cells[0] != top[j])
            return false;
        previous = cpu;
    }
    return true;
}

// A matrix in a data block: a header row of CPU numbers (after a label or not), rows with or
// without their CPU first, or the bare figures of CPUs 0 … n-1.
latency_matrix_t read_block(const std::vector<row_t>& block, const std::string& source, int opened_at,
                            std::vector<flag_t>& notes)
{
    if (block.empty())
        refuse(source, {opened_at, 0}, "the data block holds no matrix");
    std::vector<row_t> rows = block;
    const row_t& top = rows[0];
    // Three signs of a header: its first cell is not a number ("CPU 0 1"), it is one cell shorter
    // than the row under it ("0 1" over "0 0 50"), or it starts with a numeric placeholder. In
    // each case the rows below must start with their CPU.
    const bool labelled_header = !is_number(top.cells[0]);
    const bool bare_header = rows.size() > 1 && top.cells.size() + 1 == rows[1].cells.size();
    if (labelled_header || bare_header || placeholder_header(rows)) {
        const std::vector<int> cpus = header_cpus(top, bare_header ? 0 : 1, source);
        // This leaves top referring to a row that has moved, so the header's cells have to be read
        // before it.
        rows.erase(rows.begin());
        return read_square(rows, cpus, true, source, notes);
    }
    check_cpu_count(rows.size(), source);
    // One cell more than there are rows means that each row starts with its CPU and no header
    // names the columns. The columns are then taken to be in the order of the rows.
    if (top.cells.size() == rows.size() + 1) {
        std::vector<int> cpus;
        std::vector<place_t> places;
        for (const row_t& r : rows) {
            cpus.push_back(cpu_of(r.cells[0], source, {r.line, 1}));
            places.push_back({r.line, 1});
        }
        check_unique(cpus, places, source);
        return read_square(rows, cpus, true, source, notes);
    }
    return read_square(rows, count_up(rows.size()), false, source, notes);
}

// Whether `line` opens a gnuplot data block ("$name << END"), and the word that closes it.
bool opens_block(std::string_view line, std::string& end_word)
{
    static const std::regex start(R"(^\s*\$[A-Za-z_][A-Za-z0-9_]*\s*<<\s*(\S+)\s*$)");
    std::match_results<std::string_view::const_iterator> found;
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] != '$' || !std::regex_match(line.begin(), line.end(), found, start))
        return false;
    end_word = found[1];
    return true;
}

// A note naming the block read when the script holds others after it (lines from `after` on).
void note_other_blocks(const std::vector<std::string_view>& lines, size_t opened, size_t after, std::vector<flag_t>& notes)
{
    std::vector<std::string> others;
    std::string end_word;
    for (size_t k = after; k < lines.size(); ++k)
        if (opens_block(lines[k], end_word))
            others.push_back(std::to_string(k + 1));
    if (others.empty())
        return;
    const std::string name = trimmed(lines[opened]).substr(0, trimmed(lines[opened]).find_first_of(" \t<"));
    notes.push_back({"data_blocks",
                     "the script holds " + std::to_string(others.size() + 1) + " data blocks; the matrix is read from the "
                     "first, " + printable(name) + " (line " + std::to_string(opened + 1) + "), and the one" +
                         (others.size() == 1 ? "" : "s") + " opened at line" + (others.size() == 1 ? " " : "s ") +
                         and_list(others) + " left unread",
                     {{"read", text_for_json(name)}, {"line", opened + 1}, {"blocks", others.size() + 1}}});
}

latency_matrix_t read_gnuplot(const std::vector<std::string_view>& lines, const std::string& source,
                              std::vector<flag_t>& notes)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string end_word;
        if (!opens_block(lines[i], end_word))
            continue;
        for (size_t j = i + 1; j < lines.size(); ++j)
            if (trimmed(lines[j]) == end_word) {
                note_other_blocks(lines, i, j + 1, notes);
                return read_block(word_rows(lines, i + 1, j), source, static_cast<int>(i + 1), notes);
            }
        refuse(source, {static_cast<int>(i + 1), 0}, "the data block opened here is never closed by " + end_word);
    }
    refuse(source, {}, "no data block ($name << EOD … EOD) in the script");
}

// Takes a copy to sort, so the caller's order is kept. 40, 50, 90 give 50, and 40, 50 give 45. v
// must not be empty: v[k - 1] would then lie outside it.
double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t k = v.size() / 2;
    return v.size() % 2 ? v[k] : (v[k - 1] + v[k]) / 2;
}

latency_matrix_t read_pairs_csv(const std::vector<std::string_view>& lines, const std::string& source)
{
    const std::vector<std::string> header = split_commas(lines[0]);
    auto has = [&](const char* name) { return std::find(header.begin(), header.end(), name) != header.end(); };
    auto column = [&](const char* name) {
        const auto at = std::find(header.begin(), header.end(), name);
        if (at == header.end())
            refuse(source, {1, 0}, std::string("no column ") + name + " in the header");
        return static_cast<size_t>(at - header.begin());
    };
    // The CSV of an imported map holds one figure a pair (figure_ns) and no repeats; a measured
    // one a row per pair and repeat, its figure the fastest sample (min_ns).
    const bool one_repeat = !has("repeat") && has("figure_ns");
    const size_t repeat = one_repeat ? 0 : column("repeat"), core_a = column("core_a"), core_b = column("core_b");
    const size_t min_ns = column(one_repeat ? "figure_ns" : "min_ns");
    std::map<std::pair<int, int>, std::vector<double>> figures;
    std::set<std::pair<std::string, std::pair<int, int>>> seen;
    std::set<int> cpus;
    for (size_t i = 1; i < lines.size(); ++i) {
        const int line = static_cast<int>(i + 1);
        const std::vector<std::string> cells = split_commas(lines[i]);
        if (cells.size() != header.size())
            refuse(source, {line, 0}, std::to_string(cells.size()) + " cells where the header names " +
                                          std::to_string(header.size()));
        const int a = cpu_of(cells[core_a], source, {line, static_cast<int>(core_a + 1)});
        const int b = cpu_of(cells[core_b], source, {line, static_cast<int>(core_b + 1)});
        if (a == b)
            refuse(source, {line, static_cast<int>(core_b + 1)}, "CPU " + std::to_string(a) + " paired with itself");
        const std::pair<int, int> pair = std::minmax(a, b);
        const std::string in_repeat = one_repeat ? "1" : cells[repeat];
        if (!seen.insert({in_repeat, pair}).second)
            refuse(source, {line, 0}, "the pair " + std::to_string(pair.first) + "," + std::to_string(pair.second) +
                                          " appears twice" + (one_repeat ? "" : " in repeat " + in_repeat));
        cpus.insert(a);
        cpus.insert(b);
        check_cpu_count(cpus.size(), source);
        const double v = pair_figure(cells[min_ns], source, {line, static_cast<int>(min_ns + 1)});
        std::vector<double>& kept = figures[pair];
        if (!std::isnan(v))
            kept.push_back(v);
    }
    latency_matrix_t m = empty_matrix({cpus.begin(), cpus.end()});
    for (const auto& [pair, values] : figures)
        if (!values.empty())
            set_pair(m, pair.first, pair.second, median_of(values));
    return m;
}

bool starts_pairs_csv(std::string_view first)
{
    const std::vector<std::string> cells = split_commas(first);
    return std::find(cells.begin(), cells.end(), "core_a") != cells.end() &&
           std::find(cells.begin(), cells.end(), "core_b") != cells.end();
}

std::string formats_text()
{
    std::string text;
    for (const std::string& f : matrix_formats())
        text += (text.empty() ? "" : ", ") + f;
    return text;
}

// The format of the file of `lines`, from its first line that is not blank (and, for a script,
// any line that opens a data block); empty when none fits.
std::string recognised_format(const std::vector<std::string_view>& lines)
{
    const auto first = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return !blank(l); });
    if (first == lines.end())
        return "";
    std::string end_word;
    if (std::any_of(lines.begin(), lines.end(), [&](std::string_view l) { return opens_block(l, end_word); }))
        return c2clat_gnuplot;
    const std::vector<std::string> words = words_of(*first);
    if (words[0] == "CPU")
        return c2clat_text;
    if (starts_pairs_csv(*first))
        return survey_pairs_csv;
    // Cells set apart by commas, empty or figures (row 0 of the lower triangle holds none).
    const std::vector<std::string> cells = split_commas(*first);
    if (cells.size() > 1 && std::all_of(cells.begin(), cells.end(), [](const std::string& c) { return c.empty() || is_number(c); }))
        return lower_triangle_csv;
    // Without padding: an empty first row, then CPU 1's one figure.
    if (first != lines.begin() && cells.size() == 1 && is_number(cells[0]))
        return lower_triangle_csv;
    return "";
}

}  // namespace

std::vector<std::string> matrix_formats()
{
    return {lower_triangle_csv, c2clat_text, c2clat_gnuplot, survey_pairs_csv};
}

std::string recognise_format(const std::string& text)
{
    return recognised_format(lines_of(text));
}

imported_matrix read_matrix(const std::string& bytes, const std::string& source, const std::string& format)
{
    const std::string_view text = without_byte_order_mark(bytes, source);
    const std::vector<std::string> known = matrix_formats();
    if (!format.empty() && std::find(known.begin(), known.end(), format) == known.end())
        refuse(source, {}, "unknown format \"" + format + "\"; the formats are " + formats_text());
    const std::vector<std::string_view> lines = lines_of(text);
    if (std::all_of(lines.begin(), lines.end(), blank))
        refuse(source, {}, "the file is empty");
    imported_matrix out;
    out.source = source;
    out.format = format.empty() ? recognised_format(lines) : format;
    if (out.format.empty())
        refuse(source, {}, "not a matrix in a format the survey reads; the formats are " + formats_text() +
                               " (name one to read the file as such)");
    // The checksum, a byte at a time over the whole file, is taken beside the reading.
    parallel_rows(2, 1, [&](size_t begin, size_t end) {
        for (size_t part = begin; part < end; ++part)
            if (part == 1)
                out.checksum = fnv1a64_text(bytes);
            else if (out.format == lower_triangle_csv)
                out.matrix = read_lower_triangle(lines, source);
            else if (out.format == c2clat_text)
                out.matrix = read_c2clat_text(lines, source, out.notes);
            else if (out.format == c2clat_gnuplot)
                out.matrix = read_gnuplot(lines, source, out.notes);
            else
                out.matrix = read_pairs_csv(lines, source);
    });
    check_figures(out.matrix, source);
    return out;
}

imported_matrix import_matrix_file(const std::string& path, const std::string& format, const input_limits_t& limits)
{
    // Bounded like a result file: a FIFO, a device or an endless stream is refused, never read.
    return read_matrix(read_input_bytes(path, limits.max_bytes, limits.raised_by, "matrix file"), path, format);
}

// FNV-1a over 64 bits: each byte is mixed in by XOR before the multiplication, which wraps around
// as unsigned arithmetic does. The loop variable is unsigned so that bytes from 0x80 up are not
// sign-extended into the upper bits.
std::string fnv1a64_text(const std::string& bytes)
{
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // Sixteen hexadecimal digits and the closing zero. The leading zeros are kept, so the text has
    // the same length for every file.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return std::string("fnv1a64:") + digits;
}

}  // namespace survey
