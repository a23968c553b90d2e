// The hierarchy of sharing: published matrices of real machines must come out as their
// architecture says, and synthetic ones isolate each rule (a slow sibling pair, outliers, a level
// for part of the machine, a mesh, missing pairs, the numbering of the cores).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "hierarchy.h"
#include "import.h"
#include "test_matrices.h"

using namespace survey;

namespace {

using groups_t = std::vector<std::vector<int>>;
using survey::infer_levels;
using survey::sharing_level;

// Groups of `each` consecutive cores, with their siblings `sibling_offset` above when it is not 0.
groups_t blocks(int from, int count, int each, int sibling_offset = 0)
{
    // For example blocks(0, 16, 4, 16) gives {0-3, 16-19}, {4-7, 20-23} and so on, and blocks(0,
    // 32, 4) gives plain fours. The count has to be a multiple of each, or the last group runs
    // past the end.
    groups_t groups;
    for (int first = from; first < from + count; first += each) {
        std::vector<int> g = span(first, first + each - 1);
        if (sibling_offset)
            for (int c = first; c < first + each; ++c)
                g.push_back(c + sibling_offset);
        // Groups are compared with ==, so the cores inside must be ascending; an offset smaller
        // than the block would otherwise leave them mixed.
        std::sort(g.begin(), g.end());
        groups.push_back(g);
    }
    std::sort(groups.begin(), groups.end());
    return groups;
}

// Puts two lists of groups side by side without merging any group. The first is taken by value, so
// the caller's list is unchanged. Used for machines whose parts are grouped differently, such as
// 0-15 as one group beside fours in 16-31.
groups_t joined(groups_t a, const groups_t& b)
{
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
}

// Keeps the groups and drops kinds and ranges, so that a whole hierarchy is compared, and printed
// on failure, in one expectation.
std::vector<groups_t> partitions_of(const std::vector<sharing_level>& levels)
{
    std::vector<groups_t> out;
    for (const sharing_level& l : levels)
        out.push_back(l.groups);
    return out;
}

// A repeatable noise in [0, 1) per pair.
double jitter(int a, int b)
{
    // Taking the smaller core first makes the value the same for (a, b) and (b, a). Callers that
    // need a second, unrelated draw for the same pair shift one of the numbers, as in jitter(b +
    // 7, a).
    unsigned long long x = static_cast<unsigned long long>(std::min(a, b)) * 1000003u + static_cast<unsigned>(std::max(a, b));
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 32;
    // Gives 0 to 0.9999, so 20 + 4 * jitter(a, b) stays below 24.
    return static_cast<double>(x % 10000) / 10000.0;
}

// 32 CPUs: 16 cores with their siblings 16 above, complexes of 4 cores, two sockets of 2 complexes.
double three_levels(int a, int b)
{
    // Folding by 16 gives a CPU and its sibling the same core number. From CPU 1, for example: 17
    // is its sibling (7-7.4 ns), 18 shares its complex (20-24), 5 shares its socket (50-56) and 9
    // does not (120-135). The tests must run from the innermost outwards, since a pair that shares
    // a core also shares the complex and the socket.
    const int pa = a % 16, pb = b % 16;
    const double n = jitter(a, b);
    if (pa == pb)
        return 7 + 0.4 * n;
    if (pa / 4 == pb / 4)
        return 20 + 4 * n;
    if (pa / 8 == pb / 8)
        return 50 + 6 * n;
    return 120 + 15 * n;
}

// The expected partitions for three_levels, innermost first: 16 groups {c, c + 16}, then 4 such as
// {0-3, 16-19}, then {0-7, 16-23} and {8-15, 24-31}.
const groups_t siblings_of_16 = blocks(0, 16, 1, 16);
const groups_t complexes_of_16 = blocks(0, 16, 4, 16);
const groups_t sockets_of_16 = blocks(0, 16, 8, 16);

// Two dies of 8 cores, each core's siblings 2k and 2k+1, on a clock of `step` ns: siblings one or
// two steps, cores of one die 20-25 ns (the first three of a die 15 ns apart), across the dies
// 70-76 ns; each figure a whole number of steps, off it by up to `off` ns, to a tenth of a ns.
latency_matrix_t stepped_dies(double step, double off)
{
    // Here siblings are neighbours, 2k and 2k+1, and a die is a run of 16 CPUs, unlike in
    // three_levels, where siblings lie 16 apart.
    return matrix_of(span(0, 31), [=](int a, int b) {
        const double n = jitter(a, b);
        // CPUs 0 to 5 within a die are its first three cores. Their 15 ns fills the place between
        // the siblings and the rest of the die, so that the figures climb step by step with no
        // real gap below the 70 ns across the dies.
        const bool first_three = a % 16 < 6 && b % 16 < 6;
        const double ns = a / 2 == b / 2     ? (n < 0.6 ? 5 : 10)
                          : a / 16 == b / 16 ? (first_three ? 15 : 20 + 5 * n)
                                             : 70 + 6 * n;
        // Rounds to whole steps first and only then adds the deviation of -off to +off. With a
        // step of 5.17, 20 ns becomes 4 steps or 20.68, and with off at 0.25 anything from about
        // 20.4 to 20.9. With a step of 5 and no deviation every figure is a multiple of 5.
        const double on_step = std::round(ns / step) * step + off * (2 * jitter(b + 7, a) - 1);
        return std::round(on_step * 10) / 10;
    });
}

// Works on its own copy of the matrix and overwrites the listed pairs, so a row can add outliers
// to a regular machine.
latency_matrix_t with_pairs(latency_matrix_t m, const std::vector<survey::pair_figure>& pairs)
{
    for (const auto& p : pairs)
        set_pair(m, p.a, p.b, p.ns);
    return m;
}

struct synthetic_case_t {
    const char* fault;  // what is wrong if this case fails
    std::function<latency_matrix_t()> matrix;
    // Expected partitions, innermost first. Each one lists every core, with those not yet joined
    // as groups of one.
    std::vector<groups_t> levels;
    // The cores that each level newly joins. It may be shorter than the levels or empty; what it
    // leaves out is not checked.
    std::vector<std::vector<int>> covered;
};

void PrintTo(const synthetic_case_t& c, std::ostream* os)
{
    *os << c.fault;
}

// The instances run as synthetic/hierarchy_rules, a different suite name from the plain
// hierarchy_rules tests in hierarchy_rules_test.cpp.
class hierarchy_rules : public testing::TestWithParam<synthetic_case_t> {};

TEST_P(hierarchy_rules, levels_follow_from_the_figures)
{
    const synthetic_case_t& c = GetParam();
    // No clock step is passed here, in contrast to hierarchy_rules_test.cpp, where the step is
    // given by hand.
    const std::vector<sharing_level> levels = infer_levels(c.matrix());
    EXPECT_EQ(partitions_of(levels), c.levels) << c.fault;
    // Stops at the shorter list: a wrong number of levels has already been reported by the line
    // above and must not lead to reading past the end.
    for (size_t k = 0; k < std::min(levels.size(), c.covered.size()); ++k)
        EXPECT_EQ(levels[k].covered, c.covered[k]) << c.fault << ", level " << k + 1;
}

// Each row pairs a matrix with the hierarchy expected from it. An empty list of levels means that
// nothing may be found, as for the mesh and the uniform noise, and not that the row is unchecked.
INSTANTIATE_TEST_SUITE_P(
    synthetic, hierarchy_rules,
    testing::Values(
        synthetic_case_t{"siblings, complexes and sockets under noise are not all found",
                         [] { return matrix_of(span(0, 31), three_levels); },
                         {siblings_of_16, complexes_of_16, sockets_of_16},
                         {span(0, 31), span(0, 31), span(0, 31)}},
        synthetic_case_t{"a sibling pair measured slower than the others makes a level of its own",
                         [] { return with_pairs(matrix_of(span(0, 31), three_levels), {{0, 16, 13}, {5, 21, 12}}); },
                         {siblings_of_16, complexes_of_16, sockets_of_16},
                         {}},
        synthetic_case_t{"a few outlying pairs split or join groups",
                         [] {
                             // Outliers in both directions. The pairs 1,5, 0,9 and 4,30 are too
                             // fast for their place and could join two groups: 4 and 30 are in
                             // different sockets yet read 52 ns. The pairs 2,3 and 17,18 belong to
                             // one complex but read 125 and 60 ns, and could split it.
                             return with_pairs(matrix_of(span(0, 31), three_levels),
                                               {{1, 5, 21}, {2, 3, 125}, {0, 9, 22}, {4, 30, 52}, {17, 18, 60}});
                         },
                         {siblings_of_16, complexes_of_16, sockets_of_16},
                         {}},
        synthetic_case_t{"a level that holds for one socket only is dropped or forced on the other",
                         [] {
                             // Socket 0-15: complexes of 4 at 20 ns, 70 ns between them. Socket
                             // 16-31: its complexes as far apart as the sockets are.
                             return matrix_of(span(0, 31), [](int a, int b) {
                                 const double n = jitter(a, b);
                                 if (a / 4 == b / 4)
                                     return 20 + 3 * n;
                                 // Only the first socket has a middle band, at 70-76 ns. Inside
                                 // 16-31 the fours are 130-140 ns apart, just as across the
                                 // sockets, so the second level joins 0-15 and leaves the other
                                 // fours as they were; its covered list is 0-15 alone.
                                 if (a < 16 && b < 16)
                                     return 70 + 6 * n;
                                 return 130 + 10 * n;
                             });
                         },
                         {blocks(0, 32, 4), joined({span(0, 15)}, blocks(16, 16, 4))},
                         {span(0, 31), span(0, 15)}},
        synthetic_case_t{"as many new pairs at a slower step as below are folded in as stragglers",
                         [] {
                             // 1,3 at 10 ns; then 4,5 and 0,2 at 27-28 ns: a level of their own.
                             return matrix_of(span(0, 5), [](int a, int b) {
                                 // One pair joins at 10 ns and two at 27 and 28 ns. The later
                                 // joins outnumber the earlier one, so they are a band and not
                                 // late members of it. The second level still shows {1, 3} among
                                 // its groups but covers only 0, 2, 4 and 5, which it joined
                                 // itself. The conditions are written for a < b.
                                 if (a == 1 && b == 3)
                                     return 10.0;
                                 return (a == 4 && b == 5) ? 27.0 : (a == 0 && b == 2) ? 28.0 : 120 + 3 * jitter(a, b);
                             });
                         },
                         {{{0}, {1, 3}, {2}, {4}, {5}}, {{0, 2}, {1, 3}, {4, 5}}},
                         {{1, 3}, {0, 2, 4, 5}}},
        synthetic_case_t{"a slower band of as many joins as the level below is folded in as stragglers",
                         [] {
                             // 0,1 and 2,3 at 10 ns; then 4,5 and 6,7 at 27 and 29 ns: a level of their own.
                             return matrix_of(span(0, 7), [](int a, int b) {
                                 // The pairs 0,1 and 2,3 get 10 ns, 4,5 gets 23 + 4 = 27 and 6,7
                                 // gets 29. Two joins against two is the border case: an equal
                                 // number still makes a level.
                                 if (b == a + 1 && a % 2 == 0)
                                     return a < 4 ? 10.0 : 23.0 + a;
                                 return 120 + 3 * jitter(a, b);
                             });
                         },
                         {{{0, 1}, {2, 3}, {4}, {5}, {6}, {7}}, {{0, 1}, {2, 3}, {4, 5}, {6, 7}}},
                         {span(0, 3), span(4, 7)}},
        synthetic_case_t{"a step less than 1.5 times the spread below it makes a level",
                         [] {
                             // Joins at 10, 11.5 and 13.2 ns (each step under 20%), then 18.5: a
                             // step of 1.21 times their spread, noise rather than a level.
                             return matrix_of(span(0, 5), [](int a, int b) {
                                 // The 1.21 compares ratios on a logarithmic scale: 18.5 / 13.2 is
                                 // 1.40 and 13.2 / 10 is 1.32, whose logarithms are 0.34 and 0.28.
                                 // In plain nanoseconds the step would be 5.3 against a spread of
                                 // 3.2, or 1.66 times, and the row would expect another answer.
                                 const double pair[] = {10.0, 11.5, 13.2};
                                 if (b == a + 1 && a % 2 == 0)
                                     return pair[a / 2];
                                 // Joins 0-3 at 18.5 ns, while everything else is 100 ns or more
                                 // away. The one level expected is therefore {0-3} beside the pair
                                 // {4, 5}, with no separate level for the pairs.
                                 return (a < 4 && b < 4) ? 18.5 : 100 + 3 * jitter(a, b);
                             });
                         },
                         {{{0, 1, 2, 3}, {4, 5}}},
                         {span(0, 5)}},
        synthetic_case_t{"the distance figures of a mesh are taken for levels",
                         [] {
                             return matrix_of(span(0, 63), [](int a, int b) {
                                 // The cores stand on an 8 by 8 grid and the distance is counted
                                 // along rows and columns: 0 and 63 are 7 + 7 = 14 hops apart.
                                 const int hops = std::abs(a % 8 - b % 8) + std::abs(a / 8 - b / 8);
                                 // The figures rise evenly from about 33 ns for neighbours to
                                 // about 65 ns for opposite corners. Neighbours link the whole
                                 // grid at the lowest band, so there is no group to be found.
                                 return 30 + 2.5 * hops + jitter(a, b);
                             });
                         },
                         {},
                         {}},
        synthetic_case_t{"uniform noise is taken for levels",
                         [] { return matrix_of(span(0, 23), [](int a, int b) { return 40 + 15 * jitter(a, b); }); },
                         {},
                         {}},
        synthetic_case_t{"pairs not measured split groups or make levels up",
                         [] {
                             latency_matrix_t m = matrix_of(span(0, 31), three_levels);
                             // Drops about 15% of the pairs, drawn apart from their figures.
                             // Sibling pairs, 16 apart, are spared: such a group has just one
                             // pair, and without it nothing would show that the two belong
                             // together, whereas larger groups have other pairs to go by.
                             for (int a = 0; a < 32; ++a)
                                 for (int b = a + 1; b < 32; ++b)
                                     if (b - a != 16 && jitter(b, a + 100) < 0.15)
                                         set_pair(m, a, b, std::nan(""));
                             return m;
                         },
                         {siblings_of_16, complexes_of_16, sockets_of_16},
                         {}},
        synthetic_case_t{"levels are made of the steps of a coarse clock", [] { return stepped_dies(5, 0); },
                         {{span(0, 15), span(16, 31)}}, {span(0, 31)}},
        synthetic_case_t{"levels are made of the steps of a coarse clock whose figures lie a little off them",
                         [] { return stepped_dies(5.17, 0.25); },
                         {{span(0, 15), span(16, 31)}},
                         {span(0, 31)}},
        synthetic_case_t{"exact ties inside bands break the groups",
                         [] {
                             return matrix_of(span(0, 31), [](int a, int b) {
                                 // Flattens each band: 7 ns becomes 5, 20-24 becomes 25 and 50-56
                                 // becomes 55, while 120-135 falls on 125 or 135. Many joins then
                                 // happen at the same figure, and their order must not matter.
                                 return std::floor(three_levels(a, b) / 10) * 10 + 5;  // 5, 25, 55, 125
                             });
                         },
                         {siblings_of_16, complexes_of_16, sockets_of_16},
                         {}}));

// Guards against any use of the core numbers or their positions in place of the figures.
TEST(hierarchy, do_not_depend_on_the_numbering_or_order_of_the_cores)
{
    // The three-level machine with its cores renamed and listed in another order.
    const auto name = [](int c) { return (c * 7 + 3) % 32 + 100; };
    // 7 and 32 have no common factor, so the 32 names are distinct, from 100 to 131: 0 becomes
    // 103, 1 becomes 110 and 4 becomes 131. Siblings and complexes are no longer regular in the
    // numbers.
    std::vector<int> cores;
    for (int c = 31; c >= 0; --c)
        cores.push_back(name(c));
    // The way back from a name to its place in the machine, needed because the matrix asks for
    // figures by name.
    std::map<int, int> original;
    for (int c = 0; c < 32; ++c)
        original[name(c)] = c;
    const latency_matrix_t m = matrix_of(cores, [&](int a, int b) { return three_levels(original[a], original[b]); });
    const std::vector<sharing_level> levels = infer_levels(m);
    const std::vector<groups_t> expected = {siblings_of_16, complexes_of_16, sockets_of_16};
    // Stops here on a wrong count, as the loop indexes both lists.
    ASSERT_EQ(levels.size(), expected.size());
    for (size_t k = 0; k < levels.size(); ++k) {
        groups_t renamed;
        for (const auto& g : expected[k]) {
            std::vector<int> r;
            for (int c : g)
                r.push_back(name(c));
            // Renaming breaks the order: the siblings 4 and 20 become 131 and 115. Both the cores
            // and, below, the groups are sorted again to match the order of the result.
            std::sort(r.begin(), r.end());
            renamed.push_back(r);
        }
        std::sort(renamed.begin(), renamed.end());
        EXPECT_EQ(levels[k].groups, renamed) << "level " << k + 1;
    }
}

// A step is a claim about the clock that takes levels away, so finding one where there is none is
// as wrong as missing one. The result 0 stands for no step.
TEST(hierarchy, the_step_of_the_figures_is_found_only_where_they_fall_on_one)
{
    EXPECT_DOUBLE_EQ(survey::figure_step_ns(stepped_dies(5, 0)), 5);
    // The figures lie up to 0.25 ns off the steps and are rounded to a tenth, so the step can only
    // be estimated, here to within 0.05 ns.
    EXPECT_NEAR(survey::figure_step_ns(stepped_dies(5.17, 0.25)), 5.17, 0.05);
    EXPECT_EQ(survey::step_finding(5), "The figures fall on a step of 5.0 ns (a coarse clock, or rounded figures): a "
                                       "rise of two steps or less makes no level.");
    // Figures to a thousandth of a nanosecond, and figures so few that any step would fit them.
    EXPECT_EQ(survey::figure_step_ns(matrix_of(span(0, 31), three_levels)), 0);
    // The six figures are 20, 40, 50, 60, 70 and 80 ns, all multiples of 10, yet six are too few
    // to prove a step.
    EXPECT_EQ(survey::figure_step_ns(matrix_of(span(0, 3), [](int a, int b) { return 10.0 * (a + 2 * b); })), 0);
    // No step gives an empty text, so there is no sentence to show.
    EXPECT_EQ(survey::step_finding(0), "");
}

TEST(hierarchy, a_core_without_figures_stays_alone_and_uncovered)
{
    latency_matrix_t m = matrix_of(span(0, 31), three_levels);
    // Removes all 31 pairs of CPU 31, including the one with its sibling 15. In contrast to
    // infer_groups, which gives up on an incomplete matrix, infer_levels must still find the three
    // levels for the rest.
    for (int c = 0; c < 31; ++c)
        set_pair(m, c, 31, std::nan(""));
    EXPECT_EQ(survey::unmeasured_cores(m), std::vector<int>{31});
    const std::vector<sharing_level> levels = infer_levels(m);
    ASSERT_EQ(levels.size(), 3u);
    for (const sharing_level& l : levels) {
        // The core has to appear as a group of one in each level, not be dropped, so that the
        // groups still account for every core.
        EXPECT_NE(std::find(l.groups.begin(), l.groups.end(), std::vector<int>{31}), l.groups.end());
        // The binary search requires covered to be in ascending order.
        EXPECT_FALSE(std::binary_search(l.covered.begin(), l.covered.end(), 31));
    }
    // Core 15 lost its sibling but still joins its complex.
    EXPECT_NE(std::find(levels[1].groups.begin(), levels[1].groups.end(), std::vector<int>({12, 13, 14, 15, 28, 29, 30})),
              levels[1].groups.end());
}

TEST(hierarchy, say_their_figures_kinds_and_the_pairs_against_them)
{
    // One pair too fast, across two complexes, and one too slow, inside a complex: both kinds of
    // evidence against the middle level.
    const latency_matrix_t m = with_pairs(matrix_of(span(0, 31), three_levels), {{1, 5, 21}, {2, 3, 125}});
    const std::vector<sharing_level> levels = infer_levels(m);
    ASSERT_EQ(levels.size(), 3u);
    // With three levels the kinds are distinct: the innermost pairs are siblings, the outermost
    // level is a socket, and what lies between is a cache.
    EXPECT_EQ(levels[0].kind, "siblings");
    EXPECT_EQ(levels[1].kind, "cache");
    EXPECT_EQ(levels[2].kind, "socket");
    // Near and far: the pairs that first join at the level, and those between its groups.
    EXPECT_GE(levels[1].near.lo, 20);
    // Pair 2,3 at 125 ns lies inside a complex but must not stretch the near range to 125.
    EXPECT_LE(levels[1].near.hi, 24);
    // Likewise 1,5 at 21 ns lies between two complexes and must not pull the low end of the far
    // range below 50.
    EXPECT_GE(levels[1].far.lo, 50);
    EXPECT_EQ(levels[1].near.count, 4 * (28 - 4) - 1);  // 4 complexes of 8 threads, less siblings, less 2,3
    // Reduces each contrary figure to its two cores, since std::pair can be compared and printed
    // by googletest as it stands.
    const std::vector<std::pair<int, int>> contrary = [&] {
        std::vector<std::pair<int, int>> out;
        for (const auto& p : levels[1].contrary)
            out.push_back({p.a, p.b});
        return out;
    }();
    EXPECT_EQ(contrary, (std::vector<std::pair<int, int>>{{1, 5}, {2, 3}}));
    const std::string finding = survey::level_finding(levels[1]);
    EXPECT_NE(finding.find("Likely a shared cache"), std::string::npos) << finding;
    // The finding counts both pairs but quotes only one as an example.
    EXPECT_NE(finding.find("2 pairs measured against the grouping, such as 1,5 at 21.0 ns"), std::string::npos) << finding;
}

TEST(hierarchy, coverage_of_part_of_the_machine_is_said_in_words)
{
    // Filled in by hand with only the fields that describe coverage, so the wording is tested
    // without a matrix.
    sharing_level level;
    level.groups = {span(0, 15), span(16, 19), span(20, 23)};
    level.new_groups = {span(0, 15)};
    level.covered = span(0, 15);
    // The cores 16-23 are in groups of four that this level did not make, so they are said to keep
    // them. Cores in groups of one are said to stay alone, as in the next case.
    EXPECT_EQ(survey::coverage_text(level), "cores 0-15 only; 16-23 keep their groups of the level below");
    level.groups = {{0, 1}, {2}, {3}};
    level.new_groups = {{0, 1}};
    level.covered = {0, 1};
    EXPECT_EQ(survey::coverage_text(level), "cores 0,1 only; 2,3 stay alone");
    // Every group is new and every core covered, so no cores are left to name and the text shrinks
    // to two words.
    level.groups = level.new_groups = {{0, 1}, {2, 3}};
    level.covered = span(0, 3);
    EXPECT_EQ(survey::coverage_text(level), "all cores");
}

// ---- Published matrices of real machines -----------------------------------------------------

std::string published(const std::string& file)
{
    // SURVEY_TEST_DATA has to be a string literal defined by the build and naming the test data
    // directory; this only joins the path and does not look for the file.
    return std::string(SURVEY_TEST_DATA) + "/published/" + file;
}

struct published_case_t {
    // The file name inside the data directory. It also serves as the label of the case when it
    // fails.
    const char* file;
    std::vector<groups_t> levels;
    // One kind for each level, in the same order. The whole list is compared, so a row cannot
    // leave a level out.
    std::vector<std::string> kinds;
};

void PrintTo(const published_case_t& c, std::ostream* os)
{
    *os << c.file;
}

class hierarchy_published : public testing::TestWithParam<published_case_t> {};

TEST_P(hierarchy_published, shows_what_the_architecture_says)
{
    const published_case_t& c = GetParam();
    // The matrix is read from the file each time, so these cases cover the import as well as the
    // inference.
    const std::vector<sharing_level> levels = infer_levels(survey::import_matrix_file(published(c.file)).matrix);
    EXPECT_EQ(partitions_of(levels), c.levels);
    std::vector<std::string> kinds;
    for (const sharing_level& l : levels)
        kinds.push_back(l.kind);
    EXPECT_EQ(kinds, c.kinds);
}

// Both ends are included: singles(16, 23) gives the 8 groups {16} to {23}.
groups_t singles(int from, int to)
{
    return blocks(from, to - from + 1, 1);
}

// Where only one level lies above the siblings, or where it is the only level, the figures cannot
// tell a shared cache from a socket, hence cache-or-socket. The row with no levels is a machine in
// which no grouping may be seen. The row of 24 cores has siblings for the first 16 only; the
// others must still be listed, alone.
INSTANTIATE_TEST_SUITE_P(
    machines, hierarchy_published,
    testing::Values(
        published_case_t{"amd-ryzen-9-5950x.csv",
                         {blocks(0, 16, 1, 16), blocks(0, 16, 8, 16)},
                         {"siblings", "cache-or-socket"}},
        published_case_t{"dual-intel-xeon-gold-6242.csv",
                         {blocks(0, 32, 1, 32), blocks(0, 32, 16, 32)},
                         {"siblings", "cache-or-socket"}},
        published_case_t{"apple-m1-pro.csv", {{{0, 1}, {2, 3, 4}, {5, 6, 7}}}, {"cache-or-socket"}},
        published_case_t{"aws-graviton2.csv", {}, {}},
        published_case_t{"amd-threadripper-3960x.csv",
                         {blocks(0, 24, 1, 24), blocks(0, 24, 3, 24)},
                         {"siblings", "cache-or-socket"}},
        published_case_t{"intel-core-i9-12900k.csv", {joined(blocks(0, 16, 2), singles(16, 23))}, {"siblings"}},
        published_case_t{"kvm-epyc-c2clat-0-5.txt",
                         {{{0}, {1, 3}, {2}, {4}, {5}}, {{0}, {1, 3, 4, 5}, {2}}},
                         {"siblings", "cache-or-socket"}}));

TEST(hierarchy_findings, read_as_the_hierarchy_in_one_sentence)
{
    // Reads and infers again on each call, so every expectation stands by itself.
    const auto levels_of = [](const char* file) { return infer_levels(survey::import_matrix_file(published(file)).matrix); };
    // Compared whole: one clause for each level from the inside out, then the range across the
    // outermost groups.
    EXPECT_EQ(survey::hierarchy_finding(levels_of("amd-ryzen-9-5950x.csv")),
              "siblings 7.4-8.0 ns; inside a complex, die or cluster 15.5-20.7 ns; across them 81.9-88.2 ns.");
    // A level that covers part of the machine names its cores in brackets; the machine above,
    // covered throughout, has no such note.
    EXPECT_EQ(survey::hierarchy_finding(levels_of("intel-core-i9-12900k.csv")),
              "siblings 4.3-4.4 ns (cores 0-15); across them 27.7-40.0 ns.");
    EXPECT_NE(survey::hierarchy_finding(levels_of("aws-graviton2.csv")).find("no level of sharing"), std::string::npos);
    // Taking the first level is sound because the published case for this file expects exactly
    // one.
    const std::string partial = survey::level_finding(levels_of("intel-core-i9-12900k.csv")[0]);
    EXPECT_NE(partial.find("for cores 0-15 only; 16-23 stay alone"), std::string::npos) << partial;
    // The efficiency cores' own pairs are kept apart from the pairs across the siblings.
    EXPECT_NE(partial.find("between groups (split at"), std::string::npos) << partial;
    EXPECT_NE(partial.find("27.7-40.0 ns between groups"), std::string::npos) << partial;
    // The pairs among 16-23 take 44.2-50.7 ns, more than the 40.0 ns that ends the range between
    // groups. Merged into that range they would make it read 27.7-50.7 ns and hide that these
    // cores are a case apart.
    EXPECT_NE(partial.find("Inside 16-23 the cores are 44.2-50.7 ns apart, farther than across the groups: no level there"),
              std::string::npos)
        << partial;
}

// ---- Against what the system reports ----------------------------------------------------------

TEST(hierarchy_check_level, agrees_or_says_how_it_differs)
{
    const std::vector<sharing_level> levels = infer_levels(matrix_of(span(0, 31), three_levels));
    ASSERT_EQ(levels.size(), 3u);
    // The three reports stand for the three outcomes: l3 equals the middle level, numa joins
    // everything into one group, and partial_l2 knows only cores 0-7 with their siblings 16-23.
    const survey::reported_grouping l3{"L3 cache", complexes_of_16};
    const survey::reported_grouping numa{"NUMA node", {span(0, 31)}};
    const survey::reported_grouping partial_l2{"L2 cache", blocks(0, 8, 1, 16)};
    EXPECT_TRUE(survey::check_level(levels[1], l3).agrees);
    EXPECT_EQ(survey::check_level(levels[1], l3).text, "agrees with the L3 cache groups the system reports");
    // The outermost level has two groups where the node has one, so the text must name the
    // reported group and the pieces it was measured as.
    const survey::level_check wider = survey::check_level(levels[2], numa);
    EXPECT_FALSE(wider.agrees);
    EXPECT_EQ(wider.text, "differs from the NUMA node groups the system reports: reported 0-31 as one group, measured as "
                          "0-7,16-23; 8-15,24-31");
    // The siblings of 0-7 match their reported groups, but 8-15 and 24-31 have none. A gap in the
    // report counts as a difference, not as agreement on the rest.
    const survey::level_check missing = survey::check_level(levels[0], partial_l2);
    EXPECT_FALSE(missing.agrees);
    EXPECT_EQ(missing.text, "differs from the L2 cache groups the system reports: no L2 cache reported for cores 8-15,24-31");
    // The agreeing grouping wins wherever it is listed; without one, the closest is said.
    EXPECT_EQ(survey::best_check(levels[1], {numa, l3}).reported, "L3 cache");
    // Neither grouping equals the sockets, and the node is listed second, so the choice does not
    // simply fall on the first one.
    EXPECT_EQ(survey::best_check(levels[2], {l3, numa}).reported, "NUMA node");
    // With nothing reported the check comes back with an empty name, which is how a caller can
    // tell that no comparison was made.
    EXPECT_TRUE(survey::best_check(levels[2], {}).reported.empty());
}

// Kinds named from what the system reports, over the three-level machine.
struct system_case_t {
    const char* fault;
    std::vector<survey::reported_grouping> reported;
    std::vector<std::string> kinds;
    // For each level, whether its kind came from a reported grouping. The same value is expected
    // of the level's reported flag and of agrees in its check.
    std::vector<bool> from_system;
    const char* first_check;  // the start of level 1's check
};

TEST(hierarchy_kinds_from_system, name_what_the_system_reports_and_never_what_it_rules_out)
{
    const survey::reported_grouping siblings{"hardware-thread sibling", siblings_of_16};
    // Each of the 32 CPUs is listed alone: the system does speak about siblings, and says there
    // are none. That differs from giving no sibling grouping at all.
    const survey::reported_grouping no_siblings{"hardware-thread sibling", blocks(0, 32, 1)};
    const survey::reported_grouping l3{"L3 cache", complexes_of_16};
    // Caches of two cores with their siblings, {0, 1, 16, 17} and so on, so each complex of four
    // cores meets two of them.
    const survey::reported_grouping small_l3{"L3 cache", blocks(0, 16, 2, 16)};
    const survey::reported_grouping sockets{"NUMA node", sockets_of_16};
    const survey::reported_grouping one_node{"NUMA node", {span(0, 31)}};
    // In the second row the innermost pairs lose the name siblings and become a cache without
    // support from the system. In the third the two halves lie inside one node, so they cannot be
    // sockets. In the fourth the complexes span two reported caches each and become cache-or-node,
    // while the outermost level, with no nodes reported, keeps the socket that the figures
    // suggest.
    const system_case_t cases[] = {
        {"a grouping that agrees does not give the level its kind",
         {siblings, l3, sockets},
         {"siblings", "cache", "socket"},
         {true, true, true},
         "agrees with the hardware-thread sibling groups"},
        {"pairs are called siblings where the system reports none",
         {no_siblings, l3, sockets},
         {"cache", "cache", "socket"},
         {false, true, true},
         "the system reports no hardware-thread siblings, so these are no siblings; differs from the L3 cache"},
        {"groups inside one NUMA node are called sockets",
         {siblings, l3, one_node},
         {"siblings", "cache", "cache"},
         {true, true, false},
         "agrees"},
        {"a level spanning several reported last-level caches is called one cache",
         {siblings, small_l3},
         {"siblings", "cache-or-node", "socket"},
         {true, false, false},
         "agrees"},
    };
    for (const system_case_t& c : cases) {
        // Inferred anew for each row, because kinds_from_system changes the levels it is given;
        // kinds left by one row would leak into the next.
        std::vector<sharing_level> levels = infer_levels(matrix_of(span(0, 31), three_levels));
        ASSERT_EQ(levels.size(), 3u);
        const std::vector<survey::level_check> checks = survey::kinds_from_system(levels, c.reported);
        ASSERT_EQ(checks.size(), 3u) << c.fault;
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(levels[k].kind, c.kinds[k]) << c.fault << ", level " << k + 1;
            EXPECT_EQ(levels[k].reported, c.from_system[k]) << c.fault << ", level " << k + 1;
            EXPECT_EQ(checks[k].agrees, c.from_system[k]) << c.fault << ", level " << k + 1 << ": " << checks[k].text;
        }
        // Searching backwards from position 0 can only match at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(checks[0].text.rfind(c.first_check, 0), 0u) << c.fault << ": " << checks[0].text;
    }
    // The finding says where the kind came from.
    std::vector<sharing_level> levels = infer_levels(matrix_of(span(0, 31), three_levels));
    // The returned checks are not needed here; the call is made for the kinds and flags it writes
    // into the levels, which level_finding then reads.
    survey::kinds_from_system(levels, {siblings, l3, one_node});
    EXPECT_EQ(survey::level_finding(levels[1]).rfind("The L3 cache, as the system reports: 0-3,16-19;", 0), 0u)
        << survey::level_finding(levels[1]);
    // No reported grouping equals this level, so the finding falls back to Likely, and the single
    // node still rules out the word socket.
    EXPECT_EQ(survey::level_finding(levels[2]).rfind("Likely a shared cache, die or cluster inside one NUMA node", 0), 0u)
        << survey::level_finding(levels[2]);
}

}  // namespace

// A level over part of the machine: restricted to its covered cores alone, any grouping that puts
// them together would agree; it must hold them as a whole group of their own.
TEST(hierarchy_check_level, a_level_for_part_of_the_machine_agrees_only_with_whole_groups)
{
    // A level that joined 0 and 1 and left 2 and 3 alone, made by hand because the comparison
    // needs only the groups, the new groups and the covered cores.
    survey::sharing_level level;
    level.groups = {{0, 1}, {2}, {3}};
    level.new_groups = {{0, 1}};
    level.covered = {0, 1};
    // The reported cache holds 0 and 1 together but with 2 and 3 besides, so it is not the group
    // that was measured.
    const survey::level_check inside = survey::check_level(level, {"L3 cache", {{0, 1, 2, 3}}});
    EXPECT_FALSE(inside.agrees);
    // A group inside a larger one splits neither: the text must still say how they differ.
    EXPECT_EQ(inside.text, "differs from the L3 cache groups the system reports: measured as 0,1, reported as 0-3");
    // Here {0, 1} is a reported group of its own, so it agrees. That 2 and 3 are one group in the
    // report and two in the level does not matter, because the level does not cover them.
    EXPECT_TRUE(survey::check_level(level, {"L2 cache", {{0, 1}, {2, 3}}}).agrees);
    // The grouping that disagrees is listed first, so taking the first candidate, or one that
    // merely contains the group, would give the L3 cache.
    EXPECT_EQ(survey::best_check(level, {{"L3 cache", {{0, 1, 2, 3}}}, {"L2 cache", {{0, 1}, {2, 3}}}}).reported,
              "L2 cache");
}
