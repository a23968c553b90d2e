/*
 * Turns a pairs_result into JSON and back, and works out the core order and group boundaries that
 * the text report and the heatmap both draw. Writing starts at to_json for the whole result and
 * goes down through the groups, levels, schedule and matrices; reading starts at pairs_from_json
 * and mirrors it through the *_from helpers, so a key changed on one side must change on the
 * other. Members that older documents lack are read as optional and stay empty. Matrices are
 * written as lower triangles, but in memory they are full squares with NaN for a pair not
 * measured. Both directions call themselves for the other ping-pong modes nested in a result.
 */
#include "pairs_result.h"

#include <algorithm>
#include <cmath>

#include "format.h"
#include "json_input.h"
#include "parallel.h"

namespace survey {

using nlohmann::json;

namespace {

// An unset range becomes null rather than a missing key, so the key is there in every group and
// level written. range_from is the reader of the same two-element list.
json range_json(const ns_range_t& r)
{
    return r ? json::array({(*r)[0], (*r)[1]}) : json(nullptr);
}

ns_range_t range_from(const json_place_t& at, const std::string& key)
{
    // A range that is absent is a valid state and gives nullopt; one that is present must hold
    // exactly two numbers. The indexing of v below counts on malformed not returning.
    const std::optional<json_place_t> r = optional_member_of(at, key);
    if (!r)
        return std::nullopt;
    const std::vector<double> v = list_of<double>(*r, number_of);
    if (v.size() != 2)
        malformed(*r, "[low, high]");
    return std::array<double, 2>{v[0], v[1]};
}

// Reads load averages with the same rule as range_from: absent gives nullopt, present must be
// exactly three numbers.
std::optional<std::array<double, 3>> load_from(const json_place_t& at, const std::string& key)
{
    const std::optional<json_place_t> l = optional_member_of(at, key);
    if (!l)
        return std::nullopt;
    const std::vector<double> v = list_of<double>(*l, number_of);
    if (v.size() != 3)
        malformed(*l, "three load averages");
    return std::array<double, 3>{v[0], v[1], v[2]};
}

// The map is symmetric with nothing on its diagonal: it is stored once, as its lower triangle
// (row i holds the cells of cores 0 … i-1, the first row empty). NaN, a pair not measured, is null.
json matrix_json(const latency_matrix_t& m)
{
    // The array gets its full size before the rows are filled in parallel: each call then assigns
    // only the slots from begin to end, and the shared array never grows under another call.
    json::array_t rows(m.ns.size());
    parallel_rows(rows.size(), matrix_rows_each, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            json::array_t cells;
            // Row i gets exactly i cells, which is how the readers recognise a triangle. For cores
            // A, B, C the rows are [], [AB], [AC, BC]. Only m.ns[i][j] with j < i is read, so a
            // figure set in the upper half alone would be lost.
            cells.reserve(i);
            for (size_t j = 0; j < i; ++j)
                cells.push_back(std::isnan(m.ns[i][j]) ? json(nullptr) : json(m.ns[i][j]));
            rows[i] = std::move(cells);
        }
    });
    return rows;
}

// The same cores and the same figure in every cell, NaN for NaN.
bool same_maps(const latency_matrix_t& a, const latency_matrix_t& b)
{
    // The row counts must match before the loop, which indexes b.ns with a's row numbers. Rows of
    // different length are caught by std::equal, as it is given both ends.
    if (a.cores != b.cores || a.ns.size() != b.ns.size())
        return false;
    for (size_t i = 0; i < a.ns.size(); ++i)
        if (!std::equal(a.ns[i].begin(), a.ns[i].end(), b.ns[i].begin(), b.ns[i].end(),
                        [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); }))
            return false;
    return true;
}

// The fastest or median matrix: null where it is left empty beside the figures (an imported
// study's, which would be the figures again); the figures' own JSON where it equals them.
json matrix_json_like(const latency_matrix_t& m, const latency_matrix_t& built, const json& built_json)
{
    // The null is what matrix_or_same reads back as an empty matrix, for which fastest_matrix and
    // median_matrix then return the figures.
    if (m.ns.empty() && !built.ns.empty())
        return nullptr;
    // built_json must be the JSON of built: it is copied here in place of converting the same
    // figures again, which saves a second pass over every cell.
    return same_maps(m, built) ? built_json : matrix_json(m);
}

// Row i of a lower triangle holds i cells; of a square (as files were written before the map was
// stored once), one per core.
bool lower_triangle(const json& rows)
{
    // Row lengths 0, 1, 2 make a triangle of three cores; 3, 3, 3 do not. With a single core, [[]]
    // is a triangle and [[null]] a square, as row 0 must be empty. An empty list passes too, so
    // the caller tests for that first.
    for (size_t i = 0; i < rows.size(); ++i)
        if (!rows[i].is_array() || rows[i].size() != i)
            return false;
    return true;
}

// A whole square (as older files hold it) has each pair's figure in both its cells and none for a
// core with itself: a file that says otherwise was edited or damaged, and one of its two figures
// would be shown as the pair's. (A lower triangle holds each pair once, so it cannot differ.)
void check_one_figure_a_pair(const json_place_t& at, const latency_matrix_t& m)
{
    // Needs a full square, as cell [j][i] is read for each [i][j]. The readers call it only after
    // every row has been found to hold n cells.
    for (size_t i = 0; i < m.ns.size(); ++i) {
        const std::string cell = at.path + "[" + std::to_string(i) + "][";
        if (!std::isnan(m.ns[i][i]))
            throw document_error(cell + std::to_string(i) + "]: a core with itself has no figure (null), not " +
                                 decimals_text(m.ns[i][i], 3));
        // Going through j < i compares each pair with its mirror once. A figure facing a NaN is
        // also a difference: the two are not equal and only one of them is NaN.
        for (size_t j = 0; j < i; ++j)
            if (!(m.ns[i][j] == m.ns[j][i] || (std::isnan(m.ns[i][j]) && std::isnan(m.ns[j][i]))))
                throw document_error(cell + std::to_string(j) + "] differs from its mirror [" + std::to_string(j) + "][" +
                                     std::to_string(i) + "]: a pair has one figure");
    }
}

// The same of a table that the reader of files packed (json_input.h); its cells are numbers and NaN.
latency_matrix_t matrix_from(const json_place_t& at, const packed_table_t& rows, const std::vector<int>& cores)
{
    // The row count is held against the cores first, since row and column i of the matrix stand
    // for cores[i] everywhere else.
    const size_t n = rows.rows();
    if (n != cores.size())
        malformed(at, "a matrix of " + std::to_string(cores.size()) + " cores");
    if (n == 0)
        return {};
    bool triangle = true;
    for (size_t i = 0; i < n && triangle; ++i)
        triangle = rows.row_size(i) == i;
    // Every cell starts as NaN, so the diagonal, which a triangle has no cell for, stays NaN
    // without being set.
    latency_matrix_t m{cores, std::vector<std::vector<double>>(n, std::vector<double>(n, std::nan("")))};
    for (size_t i = 0; i < n; ++i) {
        // The row length is tested before its cells are copied, as a longer row would write past
        // the n columns of m. A triangle needs no test: its row i has i cells, fewer than n.
        if (!triangle && rows.row_size(i) != n)
            malformed(at, "a lower triangle or a square matrix of " + std::to_string(n) + " cores");
        for (size_t j = 0; j < rows.row_size(i); ++j) {
            m.ns[i][j] = rows.cell(i, j);
            if (triangle)
                m.ns[j][i] = m.ns[i][j];
        }
    }
    if (!triangle)
        check_one_figure_a_pair(at, m);
    return m;
}

// A lower triangle or a whole square, one row per core; null is NaN. The triangle's cells are set
// in both halves, the diagonal NaN.
latency_matrix_t matrix_from(const json_place_t& at, const std::vector<int>& cores)
{
    // A table already packed by the file reader goes to the overload above; the rest of this
    // function does the same work on plain JSON, so a rule about accepted shapes has to be changed
    // in both.
    if (const std::optional<packed_table_t> packed = packed_table(*at.value))
        return matrix_from(at, *packed, cores);
    // Cell by cell, with a place made only for a cell that is wrong: a matrix of a thousand cores
    // has a million cells.
    if (!at.value->is_array())
        expected(at, "a list");
    const json& rows = *at.value;
    // The whole list is looked through before any cell is read, because the form decides whether a
    // cell is mirrored. One row of the wrong length makes it no triangle, and the row test below
    // then reports it unless every row has n cells.
    const bool triangle = !rows.empty() && lower_triangle(rows);
    const size_t n = rows.size();
    if (n != cores.size())
        malformed(at, "a matrix of " + std::to_string(cores.size()) + " cores");
    // No rows at all is a map left empty, as the writers take it.
    if (n == 0)
        return {};
    latency_matrix_t m{cores, std::vector<std::vector<double>>(n, std::vector<double>(n, std::nan("")))};
    for (size_t i = 0; i < n; ++i) {
        const json& row = rows[i];
        // Builds the path text that an error shows, such as the matrix's own path followed by
        // [2][1].
        auto place = [&](const json& v, const std::string& where) { return json_place_t{&v, at.path + where}; };
        if (!row.is_array())
            expected(place(row, "[" + std::to_string(i) + "]"), "a list");
        if (!triangle && row.size() != n)
            malformed(at, "a lower triangle or a square matrix of " + std::to_string(n) + " cores");
        for (size_t j = 0; j < row.size(); ++j) {
            const json& cell = row[j];
            // A finite number takes the first branch and costs no string. Only the other cells,
            // null among them, have their path built and go through number_or_null, whose empty
            // result becomes NaN.
            const double v = cell.is_number() && std::isfinite(cell.get<double>())
                                 ? cell.get<double>()
                                 : number_or_null(place(cell, "[" + std::to_string(i) + "][" + std::to_string(j) + "]"))
                                       .value_or(std::nan(""));
            m.ns[i][j] = v;
            // The mirrored cell lets the users of the matrix look up [row][column] in either
            // order, as the report and the heatmap do once they have rearranged the cores.
            if (triangle)
                m.ns[j][i] = v;
        }
    }
    if (!triangle)
        check_one_figure_a_pair(at, m);
    return m;
}

// A fastest or median matrix, empty where the file holds null for the figures again.
latency_matrix_t matrix_or_same(const json_place_t& at, const std::vector<int>& cores)
{
    // The null is tested here because matrix_from takes a list only. The empty result does not
    // mean that nothing was measured: it stands for the figures.
    return at.value->is_null() ? latency_matrix_t{} : matrix_from(at, cores);
}

pair_record_t pair_from(const json_place_t& at)
{
    // The values are matched to the record's fields by position, not by name, so their order must
    // follow the order of the fields in pair_record_t. The braces also fix the order of reading,
    // from a to samples_ns.
    return {int_in(at, "a"),   int_in(at, "b"),
            number_in(at, "min_ns"),                number_in(at, "median_ns"),
            number_in(at, "max_ns"),                number_in(at, "mean_ns"),
            list_of<double>(member_of(at, "samples_ns"), number_of)};
}

// Writes the schedule with the checks and the time model behind it. schedule_from reads the same
// keys, and takes all of them as required except model_basis.
json schedule_json(const pairs_schedule_t& s)
{
    json checks = json::array();
    for (const schedule_check_t& c : s.checks) {
        // Every check keeps its pairs with the full lists of samples, alone and within a round, so
        // the ratios can be worked out again from the document.
        json pairs = json::array();
        for (const schedule_check_pair_t& p : c.pairs)
            pairs.push_back({{"a", p.a},
                             {"b", p.b},
                             {"alone_ns", p.alone_ns},
                             {"in_round_ns", p.in_round_ns},
                             {"ratio", p.ratio},
                             {"raised", p.raised}});
        checks.push_back({{"round_size", c.round_size},
                          {"pairs", pairs},
                          {"ratio", to_json(c.ratio)},
                          {"raised_pairs", c.raised_pairs},
                          {"pair_s", c.pair_s},
                          {"round_s", c.round_s},
                          {"speedup", c.speedup},
                          {"undisturbed", c.undisturbed},
                          {"holds", c.holds}});
    }
    json model = json::array();
    for (const schedule_model_t& m : s.model)
        model.push_back({{"cpus", m.cpus},
                         {"pairs", m.pairs},
                         {"rounds", m.rounds},
                         {"serial_s", json_or_null(m.serial_s)},
                         {"concurrent_s", json_or_null(m.concurrent_s)}});
    json schedule = {{"schedule", s.schedule},
            {"by_default", s.by_default},
            {"round_size", s.round_size},
            {"rounds_per_repeat", s.rounds_per_repeat},
            {"checks", checks},
            {"note", s.note},
            {"measuring_s", s.measuring_s},
            {"step_s", s.step_s},
            {"model", model}};
    // An older file has no basis; it is written back as it was.
    if (!s.model_basis.empty())
        schedule["model_basis"] = s.model_basis;
    return schedule;
}

schedule_check_pair_t check_pair_from(const json_place_t& at)
{
    // Filled by position, like pair_from: a and b are both integers and alone_ns and in_round_ns
    // both lists, so two of them swapped would still compile.
    return {int_in(at, "a"),
            int_in(at, "b"),
            list_of<double>(member_of(at, "alone_ns"), number_of),
            list_of<double>(member_of(at, "in_round_ns"), number_of),
            number_in(at, "ratio"),
            flag_in(at, "raised")};
}

schedule_check_t check_from(const json_place_t& at)
{
    // Positional again; pair_s, round_s and speedup are neighbours of the same type and must keep
    // the order of the struct.
    return {int_in(at, "round_size"), list_of<schedule_check_pair_t>(member_of(at, "pairs"), check_pair_from),
            spread_from_json(member_of(at, "ratio")), int_in(at, "raised_pairs"), number_in(at, "pair_s"),
            number_in(at, "round_s"), number_in(at, "speedup"), flag_in(at, "undisturbed"), flag_in(at, "holds")};
}

schedule_model_t model_from(const json_place_t& at)
{
    return {integer_in(at, "cpus"), integer_in(at, "pairs"), integer_in(at, "rounds"),
            number_or_null(member_of(at, "serial_s")), number_or_null(member_of(at, "concurrent_s"))};
}

pairs_schedule_t schedule_from(const json_place_t& at)
{
    pairs_schedule_t s;
    s.schedule = text_in(at, "schedule");
    // Any other name is refused here because the report branches on these two strings:
    // schedule_line describes whatever is not "serial" as concurrent.
    if (s.schedule != "serial" && s.schedule != "concurrent")
        malformed(member_of(at, "schedule"), "\"serial\" or \"concurrent\"");
    s.by_default = flag_in(at, "by_default");
    s.round_size = int_in(at, "round_size");
    s.rounds_per_repeat = integer_in(at, "rounds_per_repeat");
    s.checks = list_of<schedule_check_t>(member_of(at, "checks"), check_from);
    s.note = text_in(at, "note");
    s.measuring_s = number_in(at, "measuring_s");
    s.step_s = number_in(at, "step_s");
    s.model = list_of<schedule_model_t>(member_of(at, "model"), model_from);
    if (const std::optional<json_place_t> basis = optional_member_of(at, "model_basis"))
        s.model_basis = text_of(*basis);
    return s;
}

pairs_repeat_t repeat_from(const json_place_t& at)
{
    pairs_repeat_t r;
    r.index = int_in(at, "index");
    r.complete = flag_in(at, "complete");
    for (const std::vector<int>& p : int_lists_of(member_of(at, "order"))) {
        // Each entry is a list of two cores, such as [0, 4]; the length is tested before p[0] and
        // p[1] are read.
        if (p.size() != 2)
            malformed(member_of(at, "order"), "pairs of cores");
        r.order.emplace_back(p[0], p[1]);
    }
    r.pairs = list_of<pair_record_t>(member_of(at, "pairs"), pair_from);
    return r;
}

core_group_t group_from(const json_place_t& at)
{
    return {int_list_of(member_of(at, "cores")), range_from(at, "inside_ns"), flag_in(at, "chained")};
}

std::optional<int> optional_count(const json_place_t& at, const std::string& key)
{
    const std::optional<json_place_t> c = optional_member_of(at, key);
    return c ? std::optional<int>(static_cast<int>(integer_of(*c))) : std::nullopt;
}

json level_json(const pairs_level_t& l)
{
    // Shared by the contrary and the outlying pairs, which are written in the same form;
    // level_from reads both with its pair_of.
    const auto pairs_json = [](const std::vector<contrary_pair_t>& pairs) {
        json out = json::array();
        for (const contrary_pair_t& c : pairs)
            out.push_back({{"a", c.a}, {"b", c.b}, {"ns", c.ns}});
        return out;
    };
    json out = {{"threshold_ns", l.threshold_ns},
                {"groups", l.groups},
                {"new_groups", l.new_groups},
                {"covered", l.covered},
                {"coverage", l.coverage},
                {"near_ns", range_json(l.near_ns)},
                {"near_pairs", l.near_pairs},
                {"far_ns", range_json(l.far_ns)},
                {"far_pairs", l.far_pairs},
                {"contrary", pairs_json(l.contrary)},
                {"kind", l.kind},
                {"kind_guess", l.kind_guess},
                {"boundaries", l.boundaries},
                {"agrees", l.agrees ? json(*l.agrees) : json(nullptr)},
                {"reported", l.reported},
                {"check", l.check},
            {"finding", l.finding}};
    // Written only where there are some: a file of a level without them reads back as it was.
    if (!l.outliers.empty())
        out["outliers"] = pairs_json(l.outliers);
    return out;
}

// The lists of groups, the ranges and the check are taken as the file gives them; nothing is
// inferred again from the matrix. Only outliers and agrees may be missing.
pairs_level_t level_from(const json_place_t& at)
{
    pairs_level_t l;
    l.threshold_ns = number_in(at, "threshold_ns");
    l.groups = int_lists_of(member_of(at, "groups"));
    l.new_groups = int_lists_of(member_of(at, "new_groups"));
    l.covered = int_list_of(member_of(at, "covered"));
    l.coverage = text_in(at, "coverage");
    l.near_ns = range_from(at, "near_ns");
    l.near_pairs = int_in(at, "near_pairs");
    l.far_ns = range_from(at, "far_ns");
    l.far_pairs = int_in(at, "far_pairs");
    const auto pair_of = [](const json_place_t& c) { return contrary_pair_t{int_in(c, "a"), int_in(c, "b"), number_in(c, "ns")}; };
    l.contrary = list_of<contrary_pair_t>(member_of(at, "contrary"), pair_of);
    if (const std::optional<json_place_t> o = optional_member_of(at, "outliers"))
        l.outliers = list_of<contrary_pair_t>(*o, pair_of);
    l.kind = text_in(at, "kind");
    l.kind_guess = text_in(at, "kind_guess");
    l.boundaries = int_list_of(member_of(at, "boundaries"));
    // Unset is a third state beside true and false: levels_text then calls the kind a guess with
    // nothing to check it against, where false prints the check in yellow.
    if (const std::optional<json_place_t> a = optional_member_of(at, "agrees"))
        l.agrees = flag_of(*a);
    l.reported = text_in(at, "reported");
    l.check = text_in(at, "check");
    l.finding = text_in(at, "finding");
    return l;
}

pairs_groups_t groups_from(const json_place_t& at)
{
    pairs_groups_t g;
    g.method = text_in(at, "method");
    g.inferred = flag_in(at, "inferred");
    g.consistent = flag_in(at, "consistent");
    g.note = text_in(at, "note");
    g.threshold_ns = number_or_null(member_of(at, "threshold_ns"));
    g.groups = list_of<core_group_t>(member_of(at, "groups"), group_from);
    g.near_ns = range_from(at, "near_ns");
    g.near_pairs = optional_count(at, "near_pairs");
    g.far_ns = range_from(at, "far_ns");
    g.far_pairs = optional_count(at, "far_pairs");
    g.between_ns = range_from(at, "between_ns");
    g.order = int_list_of(member_of(at, "order"));
    if (const std::optional<json_place_t> b = optional_member_of(at, "by_repeat"))
        g.by_repeat = list_of<std::vector<std::vector<int>>>(*b, int_lists_of);
    g.reported = int_lists_of(member_of(at, "reported"));
    if (const std::optional<json_place_t> a = optional_member_of(at, "agrees"))
        g.agrees = flag_of(*a);
    g.differences = text_list_of(member_of(at, "differences"));
    // A stored layout is all or nothing: once display_order is there, boundaries and grouping are
    // required too. Without it g.layout stays unset and pairs_layout_of works the layout out from
    // the groups.
    if (const std::optional<json_place_t> order = optional_member_of(at, "display_order")) {
        pairs_layout_t layout;
        layout.order = int_list_of(*order);
        layout.boundaries = int_list_of(member_of(at, "boundaries"));
        const json_place_t grouping = member_of(at, "grouping");
        const std::string name = text_of(grouping);
        // An unknown name matches no kind, so layout.grouping keeps its initial value, whose name
        // differs from the one read, and the test below refuses it. A new grouping_t has to be
        // added to this list as well as to grouping_name.
        for (grouping_t kind : {grouping_t::groups, grouping_t::none, grouping_t::incomplete, grouping_t::inconsistent})
            if (name == grouping_name(kind))
                layout.grouping = kind;
        if (name != grouping_name(layout.grouping))
            malformed(grouping, "\"groups\", \"none\", \"incomplete\" or \"inconsistent\"");
        g.layout = layout;
    }
    g.levels = optional_list_of<pairs_level_t>(at, "levels", level_from);
    // Keeps a document without levels apart from one whose list of levels is empty. For the first
    // levels_text prints nothing, for the second that no step sets groups of cores apart.
    g.has_levels = optional_member_of(at, "levels").has_value();
    return g;
}

// Absent members stay empty, as an older file may lack them; an absent object is all empty.
pairs_recorded_t recorded_from(const json_place_t& study)
{
    // The settings come from the place settings_of finds for the study, not from the members of
    // the study itself.
    const json_place_t at = settings_of(study);
    pairs_recorded_t s;
    s.cores = optional_core_list_of(at, "cores").value_or(std::vector<int>{});
    s.mode = optional_text_of(at, "mode");
    s.samples = optional_int_of(at, "samples");
    s.round_trips = optional_int_of(at, "round_trips");
    s.repeats = optional_int_of(at, "repeats");
    s.seed = optional_seed_of(at, "seed");
    s.schedule = optional_text_of(at, "schedule");
    if (const std::optional<json_place_t> imported = optional_member_of(at, "imported"))
        s.imported = flag_of(*imported);
    return s;
}

}  // namespace

// These names are part of the document format: to_json writes them and groups_from compares
// against them, so renaming one makes documents that hold the old name unreadable.
const char* grouping_name(grouping_t g)
{
    switch (g) {
    case grouping_t::groups: return "groups";
    case grouping_t::none: return "none";
    case grouping_t::incomplete: return "incomplete";
    case grouping_t::inconsistent: return "inconsistent";
    }
    return "none";
}

// Chooses the display order and says what it rests on. The order is valid in every case;
// boundaries are filled only when groups were found.
pairs_layout_t pairs_layout(const std::vector<int>& matrix_cores, const std::vector<int>& group_order,
                            const std::vector<std::vector<int>>& groups, bool inferred, bool consistent)
{
    pairs_layout_t l;
    // The groups' order when it names every core of the matrix once, else the matrix's own.
    const bool whole = std::is_permutation(group_order.begin(), group_order.end(), matrix_cores.begin(), matrix_cores.end());
    l.order = whole ? group_order : matrix_cores;
    // The first case that holds wins: a matrix that is incomplete is reported so even if
    // consistent is false as well, and the groups are looked at only when both flags are true.
    l.grouping = !inferred      ? grouping_t::incomplete
                 : !consistent  ? grouping_t::inconsistent
                 : groups.empty() ? grouping_t::none
                                  : grouping_t::groups;
    if (l.grouping != grouping_t::groups)
        return l;
    // Boundaries are positions in l.order, the order actually drawn, and not in group_order, which
    // may have been turned down above.
    l.boundaries = group_boundaries(l.order, groups);
    return l;
}

// A boundary is a position whose core is in another group than the core before it. The order 0, 4,
// 1, 5 with the groups {0, 4} and {1, 5} gives {2}. Position 0 is never one, as the loop starts at
// 1, and an order of one core or none gives an empty list.
std::vector<int> group_boundaries(const std::vector<int>& order, const std::vector<std::vector<int>>& groups)
{
    std::vector<int> boundaries;
    for (size_t i = 1; i < order.size(); ++i)
        if (group_of(groups, order[i]) != group_of(groups, order[i - 1]))
            boundaries.push_back(static_cast<int>(i));
    return boundaries;
}

std::vector<int> nested_order(const std::vector<int>& cores, const std::vector<pairs_level_t>& levels)
{
    std::vector<std::pair<std::vector<int>, int>> keyed;
    for (int core : cores) {
        std::vector<int> key;
        // The levels are held innermost first, so walking them backwards puts the outermost group
        // at the front of the key. Sorting then compares outer groups before inner ones: key {0,
        // 1} comes before {1, 0}, which keeps the cores of an outer group together.
        for (auto l = levels.rbegin(); l != levels.rend(); ++l)
            key.push_back(group_of(l->groups, core));
        keyed.emplace_back(key, core);
    }
    // Cores with equal keys fall back to the second member of the pair, the core number, so the
    // result does not depend on the order of the input.
    std::sort(keyed.begin(), keyed.end());
    std::vector<int> order;
    for (const auto& [key, core] : keyed)
        order.push_back(core);
    return order;
}

// Returns a reference into m, which must outlive its use. An empty min_ns falls back to the
// figures.
const latency_matrix_t& fastest_matrix(const pairs_matrix_t& m)
{
    return m.min_ns.ns.empty() ? m.figure_ns : m.min_ns;
}

const latency_matrix_t& median_matrix(const pairs_matrix_t& m)
{
    return m.median_ns.ns.empty() ? m.figure_ns : m.median_ns;
}

pairs_layout_t pairs_layout_of(const pairs_result& r)
{
    const std::vector<int> cores = r.matrix ? r.matrix->cores : std::vector<int>{};
    // A result without groups is passed as inferred and consistent but with no groups, which gives
    // the matrix's own order, grouping none and no boundaries.
    if (!r.groups)
        return pairs_layout(cores, {}, {}, true, true);
    // The report and the heatmap both take their layout from here, which keeps their order of
    // cores the same. Without a matrix, cores is empty, so a stored order that names cores is
    // turned down and the resulting order is empty too.
    const pairs_groups_t& g = *r.groups;
    // Only a layout of exactly the matrix's cores can be drawn as it is.
    if (g.layout && std::is_permutation(g.layout->order.begin(), g.layout->order.end(), cores.begin(), cores.end()))
        return *g.layout;
    std::vector<std::vector<int>> members;
    for (const core_group_t& c : g.groups)
        members.push_back(c.cores);
    return pairs_layout(cores, g.order, members, g.inferred, g.consistent);
}

// Empty when no mode was recorded; the heatmap's title then leaves the handoff out.
std::string pairs_mode(const pairs_result& r)
{
    return r.settings.mode.value_or("");
}

// Only the cores are written unconditionally; recorded_from reads the other settings as optional.
json to_json(const pairs_recorded_t& s)
{
    json j = {{"cores", s.cores}};
    put_if_any(j, "mode", s.mode);
    put_if_any(j, "samples", s.samples);
    put_if_any(j, "round_trips", s.round_trips);
    put_if_any(j, "repeats", s.repeats);
    put_if_any(j, "seed", s.seed);
    put_if_any(j, "schedule", s.schedule);
    put_if_any(j, "imported", s.imported);
    return j;
}

json to_json(const pairs_groups_t& g)
{
    json groups = json::array();
    for (const core_group_t& c : g.groups)
        groups.push_back({{"cores", c.cores}, {"inside_ns", range_json(c.inside_ns)}, {"chained", c.chained}});
    // An unset threshold, range or agreement has its key written all the same, while an unset pair
    // count becomes 0. by_repeat, levels and the layout are left out altogether when they are not
    // set.
    json j = {{"method", g.method},
              {"inferred", g.inferred},
              {"consistent", g.consistent},
              {"note", g.note},
              {"threshold_ns", json_or_null(g.threshold_ns)},
              {"groups", groups},
              {"near_ns", range_json(g.near_ns)},
              {"near_pairs", g.near_pairs.value_or(0)},
              {"far_ns", range_json(g.far_ns)},
              {"far_pairs", g.far_pairs.value_or(0)},
              {"between_ns", range_json(g.between_ns)},
              {"order", g.order},
              {"reported", g.reported},
              {"agrees", g.agrees ? json(*g.agrees) : json(nullptr)},
              {"differences", g.differences}};
    if (g.by_repeat)
        j["by_repeat"] = *g.by_repeat;
    if (g.has_levels) {
        json levels = json::array();
        for (const pairs_level_t& l : g.levels)
            levels.push_back(level_json(l));
        j["levels"] = levels;
    }
    if (g.layout)
        j.update({{"display_order", g.layout->order},
                  {"boundaries", g.layout->boundaries},
                  {"grouping", grouping_name(g.layout->grouping)}});
    return j;
}

json to_json(const pairs_result& r)
{
    // Starts as an object, so that a result with nothing optional still gives an object and not
    // null.
    json study = json::object();
    add_common_json(study, r.common);
    if (r.imported)
        study["imported"] = {{"source", r.imported->source},
                             {"format", r.imported->format},
                             {"checksum", r.imported->checksum},
                             {"name", r.imported->name}};
    json repeats = json::array();
    for (const pairs_repeat_t& rep : r.repeats) {
        json pairs = json::array();
        for (const pair_record_t& p : rep.pairs)
            pairs.push_back({{"a", p.a},
                             {"b", p.b},
                             {"min_ns", p.min_ns},
                             {"median_ns", p.median_ns},
                             {"max_ns", p.max_ns},
                             {"mean_ns", p.mean_ns},
                             {"samples_ns", p.samples_ns}});
        repeats.push_back({{"index", rep.index}, {"complete", rep.complete}, {"order", rep.order}, {"pairs", pairs}});
    }
    study["repeats"] = repeats;
    if (r.matrix) {
        const pairs_matrix_t& m = *r.matrix;
        // The figures are converted first because the other two matrices may copy that JSON, and
        // are moved into the study only after both are made; moved earlier, the copies would be
        // taken from an emptied value.
        json figure = matrix_json(m.figure_ns);
        json min = matrix_json_like(m.min_ns, m.figure_ns, figure);
        json median = matrix_json_like(m.median_ns, m.figure_ns, figure);
        study["matrix"] = json::object();
        study["matrix"]["cores"] = m.cores;
        study["matrix"]["figure_ns"] = std::move(figure);
        study["matrix"]["min_ns"] = std::move(min);
        study["matrix"]["median_ns"] = std::move(median);
    }
    if (r.groups)
        study["groups"] = to_json(*r.groups);
    if (r.timing)
        study["timing"] = {{"samples_s", r.timing->samples_s}, {"total_s", r.timing->total_s}};
    if (r.schedule)
        study["schedule"] = schedule_json(*r.schedule);
    if (r.load_before)
        study["load_before"] = *r.load_before;
    if (r.load_after)
        study["load_after"] = *r.load_after;
    if (!r.other_modes.empty()) {
        json others = json::array();
        // Each other mode is written by this same function, with its own repeats, matrix and
        // groups.
        for (const pairs_result& other : r.other_modes)
            others.push_back(to_json(other));
        study["other_modes"] = others;
    }
    return study;
}

pairs_result pairs_from_json(const json_place_t& at)
{
    pairs_result r;
    r.common = common_from_json(at);
    r.settings = recorded_from(at);
    if (const std::optional<json_place_t> i = optional_member_of(at, "imported"))
        r.imported = import_source_t{text_in(*i, "source"), text_in(*i, "format"), text_in(*i, "checksum"),
                                    text_in(*i, "name")};
    r.repeats = optional_list_of<pairs_repeat_t>(at, "repeats", repeat_from);
    if (const std::optional<json_place_t> m = optional_member_of(at, "matrix")) {
        pairs_matrix_t matrix;
        // The cores must be read before the matrices, each of which is checked to have one row per
        // core and takes its core list from here.
        matrix.cores = core_list_of(member_of(*m, "cores"));
        // A document written before each pair had a figure of its own has none: its writers show
        // the fastest samples instead.
        if (const std::optional<json_place_t> figure = optional_member_of(*m, "figure_ns"))
            matrix.figure_ns = matrix_from(*figure, matrix.cores);
        // The key min_ns is asked for even where its value may be null; only figure_ns may be
        // missing altogether.
        matrix.min_ns = matrix_or_same(member_of(*m, "min_ns"), matrix.cores);
        matrix.median_ns = matrix_or_same(member_of(*m, "median_ns"), matrix.cores);
        r.matrix = std::move(matrix);
    }
    if (const std::optional<json_place_t> g = optional_member_of(at, "groups"))
        r.groups = groups_from(*g);
    if (const std::optional<json_place_t> t = optional_member_of(at, "timing"))
        r.timing = pairs_timing_t{number_in(*t, "samples_s"), number_in(*t, "total_s")};
    if (const std::optional<json_place_t> sc = optional_member_of(at, "schedule"))
        r.schedule = schedule_from(*sc);
    r.load_before = load_from(at, "load_before");
    r.load_after = load_from(at, "load_after");
    // Reads each nested mode with this same function, the counterpart of the recursion in to_json.
    r.other_modes = optional_list_of<pairs_result>(at, "other_modes", pairs_from_json);
    return r;
}

// One decimal and the unit, so 21.728 gives "21.7 ns". The CSV has its own form with three
// decimals and no unit.
std::string ns_text(double ns)
{
    return decimals_text(ns, 1) + " ns";
}

}  // namespace survey
