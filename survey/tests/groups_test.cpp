// Group inference, the comparison with the reported topology and the stability flags, on
// synthetic matrices whose answer is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "groups.h"
#include "test_matrices.h"

using namespace survey;

namespace {

using groups_t = std::vector<std::vector<int>>;

// A fixed noise in [0, 1) per pair, so that the cases are noisy but repeatable.
double noise(int a, int b)
{
    // The two cores get different multipliers, so the order of the arguments matters: noise(1, 2)
    // and noise(2, 1) need not be equal. The products rely on unsigned arithmetic wrapping, which
    // is well defined; with signed ints they could overflow.
    unsigned h = (static_cast<unsigned>(a) * 73856093u) ^ (static_cast<unsigned>(b) * 19349663u);
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    // Gives 0.000 to 0.999 in thousandths. A band written as 20 + noise(a, b) therefore stays
    // below 21 and cannot touch one that starts at 90.
    return (h % 1000) / 1000.0;
}

// One row of the table: a set of cores, a function that makes up the figure of each pair, and the
// answer expected from infer_groups.
struct inference_case_t {
    const char* fault;  // what is wrong if this case fails
    std::vector<int> cores;
    // Called with two core numbers, not with positions in the list, so {3, 9} works as well as a
    // run from 0.
    std::function<double(int, int)> ns;
    groups_t groups;
    // True when a near/far threshold is expected. False goes with one group holding all the cores,
    // and then the threshold must be NaN.
    bool split;
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the struct. Without it a failing parameter would be printed as raw bytes, since the struct
// has no stream operator.
void PrintTo(const inference_case_t& c, std::ostream* os)
{
    *os << c.fault;
}

// Holds no state; it only ties the TEST_P body to the parameter type.
class inference : public testing::TestWithParam<inference_case_t> {};

TEST_P(inference, finds_the_groups_in_the_data)
{
    const inference_case_t& c = GetParam();
    // The matrix is built afresh for each row, so no row can affect another.
    const core_groups_t g = infer_groups(matrix_of(c.cores, c.ns));
    EXPECT_EQ(g.groups, c.groups) << c.fault;
    // NaN is how infer_groups says that it found no split, so the presence of a split is read from
    // the threshold and not from the number of groups.
    EXPECT_EQ(!std::isnan(g.threshold_ns), c.split) << c.fault;
    // Finding one group is still an inference. The flag is false only for the incomplete matrices
    // tested further down.
    EXPECT_TRUE(g.inferred) << c.fault;
    EXPECT_FALSE(g.method.empty());
}

// True when both cores lie on the same side of 4: (1, 3) and (4, 7) are, (3, 4) is not. It sits at
// namespace scope, so lambdas without captures can call it.
const auto by_half = [](int a, int b) { return (a < 4) == (b < 4); };

// Where the figures have three levels, the expected split is at the larger ratio, not the larger
// difference. With 20, 80 and 200 ns the ratios are 4 and 2.5, so the pairs win although 80 to 200
// is the wider gap in ns; with 8, 25 and 100 ns they are 3.1 and 4, so the fours win. Among the
// rows without a split, 30 to 35 is a rise of only 16.7%, and in the narrow-gap row just the pairs
// 0,5 and 1,5 stand at 50 above figures spread over 20-39.
INSTANTIATE_TEST_SUITE_P(
    synthetic, inference,
    testing::Values(
        inference_case_t{"two clear groups are not told apart", span(0, 7),
                         [](int a, int b) { return by_half(a, b) ? 20 + noise(a, b) : 90 + noise(a, b); },
                         {span(0, 3), span(4, 7)}, true},
        inference_case_t{"noise inside and between groups hides a clear split", span(0, 7),
                         [](int a, int b) { return by_half(a, b) ? 18 + 12 * noise(a, b) : 70 + 50 * noise(a, b); },
                         {span(0, 3), span(4, 7)}, true},
        inference_case_t{"groups are assumed to be runs of consecutive cores", span(0, 7),
                         [](int a, int b) { return a % 3 == b % 3 ? 25 : 100; }, {{0, 3, 6}, {1, 4, 7}, {2, 5}}, true},
        inference_case_t{"one core far from all others is not a group of its own", span(0, 3),
                         [](int a, int b) { return a == 3 || b == 3 ? 80 : 20; }, {{0, 1, 2}, {3}}, true},
        inference_case_t{"the socket level is taken for the cache level", span(0, 7),
                         [](int a, int b) { return a / 2 == b / 2 ? 20 : by_half(a, b) ? 80 : 200; },
                         {{0, 1}, {2, 3}, {4, 5}, {6, 7}}, true},
        inference_case_t{"pairs on one physical core hide the cache level above them", span(0, 7),
                         [](int a, int b) { return a / 2 == b / 2 ? 8 : a / 4 == b / 4 ? 25 : 100; },
                         {span(0, 3), span(4, 7)}, true},
        inference_case_t{"uniform noise is split into groups", span(0, 9),
                         [](int a, int b) { return 40 + 20 * noise(a, b); }, {span(0, 9)}, false},
        inference_case_t{"a gap narrower than the spread below it is taken for a split", span(0, 5),
                         [](int a, int b) { return b == 5 && a < 2 ? 50 : 20 + 19 * noise(a, b); }, {span(0, 5)}, false},
        inference_case_t{"a step below 20% is taken for a split", span(0, 5),
                         [](int a, int b) { return a / 3 == b / 3 ? 30 : 35; }, {span(0, 5)}, false},
        inference_case_t{"a single pair is split", {3, 9}, [](int, int) { return 50; }, {{3, 9}}, false}));

// A study stopped early leaves pairs without a figure: a core with none would pass for a group
// alone, and a missing pair could join two groups or split one, so no groups are inferred at all.
struct partial_case_t {
    // Printed as the parameter's name and with each failed expectation.
    const char* fault;
    std::vector<int> cores;
    // Each inner vector must hold three numbers. The core numbers are kept as doubles beside the
    // figure and cast back to int when the pair is set.
    std::vector<std::vector<double>> pairs;  // a, b, ns: the pairs that were measured
};

// Same role as the overload above: each parameter type needs its own for readable failures.
void PrintTo(const partial_case_t& c, std::ostream* os)
{
    *os << c.fault;
}

class partial_matrix : public testing::TestWithParam<partial_case_t> {};

// Checks that all four results agree on giving nothing: the flag, the groups, the threshold, and
// the two functions that take the result further.
TEST_P(partial_matrix, gives_no_groups)
{
    const partial_case_t& c = GetParam();
    // Starts with no pair measured; the loop fills in only the listed ones, so whatever the row
    // leaves out stays unmeasured.
    latency_matrix_t m = empty_matrix(c.cores);
    for (const auto& p : c.pairs)
        set_pair(m, static_cast<int>(p[0]), static_cast<int>(p[1]), p[2]);
    const core_groups_t g = infer_groups(m);
    EXPECT_FALSE(g.inferred) << c.fault;
    EXPECT_TRUE(g.groups.empty()) << c.fault;
    // The NaN threshold is passed on in the next check. A comparison with NaN is false, so no pair
    // counts as near or far and no triangle can contradict anything.
    EXPECT_TRUE(std::isnan(g.threshold_ns)) << c.fault;
    EXPECT_TRUE(inconsistent_triangles(m, g.threshold_ns).empty()) << c.fault;
    // With no groups inferred there is nothing that could be loose, even though the matrix holds
    // near figures such as 22.4 ns.
    EXPECT_TRUE(loose_groups(m, g).empty()) << c.fault;
}

// The rows run from nearly complete to empty. The third lacks just the pair 1,3 out of 6, so one
// gap is enough to give up; the first has 4 of 6 pairs, the second 5 of the 105 that 15 cores
// make, the last none of 3.
INSTANTIATE_TEST_SUITE_P(
    stopped, partial_matrix,
    testing::Values(
        partial_case_t{"a core without figures is taken for a group of its own",
                       span(0, 3),
                       {{0, 1, 20}, {0, 2, 21}, {1, 2, 22}, {2, 3, 90}}},
        partial_case_t{"the unmeasured cores of a stopped run pass for groups near no other core",
                       span(0, 14),
                       {{3, 9, 109.8}, {4, 9, 109.9}, {8, 10, 108.1}, {11, 12, 22.4}, {11, 13, 108.5}}},
        partial_case_t{"one missing pair between two clean groups is taken as far",
                       span(0, 3),
                       {{0, 1, 20}, {2, 3, 21}, {0, 2, 90}, {0, 3, 91}, {1, 2, 92}}},
        partial_case_t{"a matrix with nothing measured is taken as one group", span(0, 2), {}}));

// The counterpart of the partial rows: one pair is all that two cores have, so a single figure
// makes the matrix complete. One figure cannot show a gap, hence one group. The parameterized
// tests run under the name synthetic/inference, so this plain test is a separate suite.
TEST(inference, a_complete_matrix_of_two_cores_is_one_group)
{
    latency_matrix_t m = empty_matrix({3, 9});
    set_pair(m, 3, 9, 50);
    const core_groups_t g = infer_groups(m);
    EXPECT_TRUE(g.inferred);
    EXPECT_EQ(g.groups, (groups_t{{3, 9}}));
}

// Groups are joined through near pairs, so 0 and 3 land in one group although they are 110 ns
// apart. loose_groups then has to point at that group, because 0-2, 0-3 and 1-3 inside it are far,
// and leave {4, 5} alone, whose only pair is near.
TEST(consistency, a_group_held_together_by_chains_of_near_pairs_is_loose)
{
    // 0-1, 1-2 and 2-3 near, every other pair among 0-3 far; 4 and 5 near each other only.
    latency_matrix_t chain = matrix_of(span(0, 5), [](int, int) { return 110; });
    // Each call replaces the 110 ns the matrix was filled with; the four near pairs differ, so
    // that the ends of the near range can be told apart below.
    set_pair(chain, 0, 1, 25);
    set_pair(chain, 1, 2, 10);
    set_pair(chain, 2, 3, 27);
    set_pair(chain, 4, 5, 24);
    const core_groups_t g = infer_groups(chain);
    // An assertion that stops the test, since every later check builds on this grouping.
    ASSERT_EQ(g.groups, (groups_t{span(0, 3), {4, 5}}));
    EXPECT_EQ(loose_groups(chain, g), (groups_t{span(0, 3)}));

    // Sorts all 15 pairs by the inferred threshold, whatever group they are in. The 3 far pairs
    // inside the chain therefore count as far, which gives 4 near and 11 far.
    const near_far_t nf = near_and_far(chain, g.threshold_ns);
    EXPECT_EQ(nf.near.count, 4);
    EXPECT_DOUBLE_EQ(nf.near.lo, 10);
    EXPECT_DOUBLE_EQ(nf.near.hi, 27);
    EXPECT_EQ(nf.far.count, 15 - 4);
    EXPECT_DOUBLE_EQ(nf.far.lo, 110);

    // Two fours with every inner pair at 20 ns: the groups are not held together by chains, so
    // none may be reported.
    const latency_matrix_t clean = matrix_of(span(0, 7), [](int a, int b) { return by_half(a, b) ? 20 : 90; });
    EXPECT_TRUE(loose_groups(clean, infer_groups(clean)).empty()) << "clean groups called loose";
    // All figures are equal, so there is no threshold to call a pair far by, and the single group
    // must not be reported either.
    const latency_matrix_t flat = matrix_of(span(0, 3), [](int, int) { return 40; });
    EXPECT_TRUE(loose_groups(flat, infer_groups(flat)).empty()) << "one group without a split called loose";
}

TEST(ranges, inside_and_between_groups)
{
    // Adding a + b makes the figures tell which pairs were taken: 0-1 is 11 and 2-3 is 15 inside
    // the groups; 0-2 is 52, 0-3 and 1-2 are 53, and 1-3 is 54 between them.
    const latency_matrix_t m = matrix_of(span(0, 3), [](int a, int b) { return (a < 2) == (b < 2) ? 10.0 + a + b : 50.0 + a + b; });
    // The group has one pair, so count 1 and a low end of 15 show that 0-1, at 11 ns, was left
    // out.
    const range_t inside = range_inside(m, {2, 3});
    EXPECT_EQ(inside.count, 1);
    EXPECT_DOUBLE_EQ(inside.lo, 15);
    // Two groups of two give 2 x 2 crossing pairs, from 52 to 54 ns.
    const range_t between = range_between(m, {{0, 1}, {2, 3}});
    EXPECT_EQ(between.count, 4);
    EXPECT_DOUBLE_EQ(between.lo, 52);
    EXPECT_DOUBLE_EQ(between.hi, 54);
    // A group of one core has no pair inside and a single group has none between; both give a
    // count of 0, and lo and hi are not looked at.
    EXPECT_EQ(range_inside(m, {1}).count, 0);
    EXPECT_EQ(range_between(m, {span(0, 3)}).count, 0);
}

TEST(reported, restricted_to_the_chosen_cores)
{
    // The group 0-7 is listed twice, as happens when every core reports its own cache. The result
    // must hold it once.
    const groups_t reported = {span(0, 7), span(8, 15), span(0, 7)};
    // The chosen cores come unsorted. The cut leaves {2, 3} from 0-7 and {9} from 8-15; a group
    // cut down to one core is kept, and cores and groups come out in ascending order.
    EXPECT_EQ(restrict_groups(reported, {9, 2, 3}), (groups_t{{2, 3}, {9}}));
    // Core 20 is in no reported group: it gets no group of its own, and groups that lose all their
    // cores vanish.
    EXPECT_EQ(restrict_groups(reported, {20}), groups_t{});
}

// Both partitions are written by hand, so these rows test the wording without any matrix or
// inference.
struct difference_case_t {
    const char* fault;
    groups_t measured;
    groups_t reported;
    // An empty list means that nothing may be said at all, because the number of sentences is
    // compared too.
    std::vector<std::string> must_say;  // each sentence, in order, holds the piece
};

void PrintTo(const difference_case_t& c, std::ostream* os)
{
    *os << c.fault;
}

class differences : public testing::TestWithParam<difference_case_t> {};

// The wording is matched by pieces, the number and order of the sentences exactly.
TEST_P(differences, say_plainly_where_they_differ)
{
    const difference_case_t& c = GetParam();
    const std::vector<std::string> said = group_differences(c.measured, c.reported);
    // Has to stop the test on a mismatch: the loop below uses one index for both lists.
    ASSERT_EQ(said.size(), c.must_say.size()) << c.fault;
    for (size_t i = 0; i < said.size(); ++i)
        EXPECT_NE(said[i].find(c.must_say[i]), std::string::npos) << c.fault << ": " << said[i];
}

// Agreement gives no sentence, while an empty report gives one, so silence cannot be mistaken for
// a missing topology. In the row with {0, 1} reported, the measured group 0-3 reaches beyond it
// only by cores in no reported cache, so the one sentence is about cores 2,3.
INSTANTIATE_TEST_SUITE_P(
    partitions, differences,
    testing::Values(
        difference_case_t{"equal partitions are reported as different", {{0, 1}, {2, 3}}, {{0, 1}, {2, 3}}, {}},
        difference_case_t{"a reported group that measures as two goes unsaid",
                          {span(0, 6), span(7, 14)},
                          {span(0, 14)},
                          {"cores 0-14 as sharing one last-level cache, but they measure as 2 groups: 0-6; 7-14"}},
        difference_case_t{"a measured group spanning reported caches goes unsaid",
                          {span(0, 7)},
                          {span(0, 3), span(4, 7)},
                          {"cores 0-7 measure as one group, but the system reports them in 2 last-level caches: 0-3; 4-7"}},
        difference_case_t{"cores without a reported cache go unsaid",
                          {span(0, 3)},
                          {{0, 1}},
                          {"no last-level cache for cores 2,3"}},
        difference_case_t{"a topology with no cache is taken as agreement", {span(0, 3)}, {}, {"nothing to compare"}}));

// Pair by pair, for near pairs that form no consistent groups: cores 0-3 in a chain 0-1-2-3 of
// near pairs (every other pair far), cores 4 and 5 near each other.
latency_matrix_t chained_matrix()
{
    // Built on each call, so a caller may change its copy. Of the 15 pairs 4 are near, at 10 to 27
    // ns, and 11 far, at 110 ns; the expected sentences below count on these numbers.
    latency_matrix_t m = matrix_of(span(0, 5), [](int, int) { return 110; });
    set_pair(m, 0, 1, 25);
    set_pair(m, 1, 2, 10);
    set_pair(m, 2, 3, 27);
    set_pair(m, 4, 5, 24);
    return m;
}

// The matrix is the same for every row, so only the reported groups vary.
struct pair_difference_case_t {
    const char* fault;
    groups_t reported;
    std::vector<std::string> must_say;  // each sentence, in order, holds the piece
};

void PrintTo(const pair_difference_case_t& c, std::ostream* os)
{
    *os << c.fault;
}

class pair_differences_of : public testing::TestWithParam<pair_difference_case_t> {};

TEST_P(pair_differences_of, name_the_pairs_that_contradict_the_report)
{
    const pair_difference_case_t& c = GetParam();
    // The threshold is given as 50 ns, anywhere between 27 and 110 being equivalent, so that a
    // change in how thresholds are inferred does not disturb these rows.
    const std::vector<std::string> said = pair_differences(chained_matrix(), 50, c.reported);
    // Prints all the sentences on a mismatch, because the loop that would show them one by one is
    // not reached.
    ASSERT_EQ(said.size(), c.must_say.size()) << c.fault << ": " << testing::PrintToString(said);
    for (size_t i = 0; i < said.size(); ++i)
        EXPECT_NE(said[i].find(c.must_say[i]), std::string::npos) << c.fault << ": " << said[i];
}

// The fourth row traces every kind: 0,2 and 1,3 are far inside one cache each; 0-1, 1-2 and 2-3
// are near across the two, so 3 pairs at 10.0-27.0 ns. The near pair 4,5 is not a fourth one,
// since core 5 has no reported cache to be different from, and is named in the last sentence. In
// the third row 0-3 has 6 pairs, 3 of them far.
INSTANTIATE_TEST_SUITE_P(
    chains, pair_differences_of,
    testing::Values(
        pair_difference_case_t{"far pairs inside one reported cache go unsaid",
                               {span(0, 5)},
                               {"cores 0-5 as sharing one last-level cache, but 11 of the 15 pairs among them are far "
                                "(110.0 ns)"}},
        pair_difference_case_t{"a near pair across reported caches goes unsaid",
                               {{0, 1}, {2, 3}, {4, 5}},
                               {"1 pair of cores that the system reports in different last-level caches is near "
                                "(10.0 ns)"}},
        pair_difference_case_t{"cores without a reported cache go unsaid",
                               {span(0, 3)},
                               {"cores 0-3 as sharing one last-level cache, but 3 of the 6 pairs among them are far",
                                "no last-level cache for cores 4,5"}},
        pair_difference_case_t{"every kind of contradiction is not said at once",
                               {{0, 2}, {1, 3}, {4}},
                               {"cores 0,2 as sharing one last-level cache, but they are far (110.0 ns)",
                                "cores 1,3 as sharing one last-level cache, but they are far (110.0 ns)",
                                "3 pairs of cores that the system reports in different last-level caches are near "
                                "(10.0-27.0 ns)",
                                "no last-level cache for cores 5"}},
        pair_difference_case_t{"a topology with no cache is taken as agreement", {}, {"nothing to compare"}}));

// What the findings and the summary say of the groups, for each kind of matrix.
struct sentence_case_t {
    const char* fault;
    // A function and not a matrix, so that the matrix is made when the test runs, and so that
    // chained_matrix and stopped_matrix can be passed by name.
    std::function<latency_matrix_t()> matrix;
    std::vector<std::string> finding_says;
    std::vector<std::string> clause_says;
    // Pieces that must be missing from the finding and the clause alike; they catch a claim that
    // the matrix does not support.
    std::vector<std::string> neither_says;
};

void PrintTo(const sentence_case_t& c, std::ostream* os)
{
    *os << c.fault;
}

class group_sentences : public testing::TestWithParam<sentence_case_t> {};

TEST_P(group_sentences, say_what_the_matrix_shows_and_no_more)
{
    const sentence_case_t& c = GetParam();
    const latency_matrix_t m = c.matrix();
    const core_groups_t g = infer_groups(m);
    // The same matrix and groups go to the long sentence and to the short clause, so the two
    // cannot be fed different data.
    const std::string finding = groups_finding(m, g), clause = groups_clause(m, g);
    for (const std::string& piece : c.finding_says)
        EXPECT_NE(finding.find(piece), std::string::npos) << c.fault << ": no \"" << piece << "\" in " << finding;
    for (const std::string& piece : c.clause_says)
        EXPECT_NE(clause.find(piece), std::string::npos) << c.fault << ": no \"" << piece << "\" in " << clause;
    // These searches must fail. A misspelt piece would pass unnoticed, so copy the wording from a
    // row that expects it.
    for (const std::string& piece : c.neither_says) {
        EXPECT_EQ(finding.find(piece), std::string::npos) << c.fault << ": \"" << piece << "\" in " << finding;
        EXPECT_EQ(clause.find(piece), std::string::npos) << c.fault << ": \"" << piece << "\" in " << clause;
    }
}

// The same figures as in the second partial_matrix row. Cores 0, 1, 2, 5, 6, 7 and 14 have none at
// all, so they are the ones that could be taken for cores far from all others.
latency_matrix_t stopped_matrix()
{
    // The five pairs a stopped run of 15 cores kept.
    latency_matrix_t m = empty_matrix(span(0, 14));
    set_pair(m, 3, 9, 109.8);
    set_pair(m, 4, 9, 109.9);
    set_pair(m, 8, 10, 108.1);
    set_pair(m, 11, 12, 22.4);
    set_pair(m, 11, 13, 108.5);
    return m;
}

// A range whose ends are equal is written as one figure, 20.0 ns, otherwise as 10.0-27.0 ns. Two
// neighbouring cores are written 4,5 and three or more 0-2. The rows for the chain and the stopped
// run forbid the phrases of clean groups, since neither matrix supports them.
INSTANTIATE_TEST_SUITE_P(
    matrices, group_sentences,
    testing::Values(
        sentence_case_t{"clean groups are not named with their ranges",
                        [] { return matrix_of(span(0, 7), [](int a, int b) { return by_half(a, b) ? 20 : 90; }); },
                        {"The cores form 2 groups that share a cache: 0-3; 4-7", "20.0 ns inside a group",
                         "90.0 ns between groups"},
                        {"They form 2 groups that share a cache (0-3; 4-7): 20.0 ns inside a group, 90.0 ns between"},
                        {"consistent", "near no other"}},
        sentence_case_t{"a core far from all others is not said to be alone",
                        [] { return matrix_of(span(0, 3), [](int a, int b) { return a == 3 || b == 3 ? 80 : 20; }); },
                        {"1 group that shares a cache: 0-2; core 3 is near no other chosen core"},
                        {"(0-2, with 3 alone)"},
                        {}},
        sentence_case_t{"a chain of near pairs is called a group that shares a cache",
                        chained_matrix,
                        {"no consistent grouping", "near pairs (4 pairs, 10.0-27.0 ns)", "far pairs (11 pairs, 110.0 ns)",
                         "cores 0-3 are joined only through chains of near pairs",
                         "cores 4,5 form a group in which every pair is near"},
                        {"no consistent grouping: the near pairs (10.0-27.0 ns) do not form groups in which every pair "
                         "is near; the far pairs take 110.0 ns"},
                        {"group that shares", "groups that share", "inside a group"}},
        sentence_case_t{"a stopped run's unmeasured cores pass for cores near no other, or its pairs for groups",
                        stopped_matrix,
                        {"could not be inferred from an incomplete matrix: 5 of the 105 pairs were measured"},
                        {"The matrix is incomplete, so the groups could not be inferred from it."},
                        {"near no other", "group that shares", "groups that share", "split at"}},
        sentence_case_t{"uniform figures are split into groups",
                        [] { return matrix_of(span(0, 9), [](int a, int b) { return 40 + 20 * noise(a, b); }); },
                        {"There is no clear near/far split: the 45 pairs take", "so the cores behave as one group"},
                        {"There is no clear near/far split, so they behave as one group."},
                        {"share a cache"}}));

// The smallest contradiction: 0 and 2 are each near 1 but far from each other. The far pairs with
// core 3 do not count, because no third core is near to both of their ends.
TEST(triangles, two_near_pairs_and_a_far_one)
{
    // 0-1 and 1-2 near, 0-2 far; core 3 far from all, which forms no triangle.
    latency_matrix_t m = matrix_of(span(0, 3), [](int, int) { return 100; });
    set_pair(m, 0, 1, 20);
    set_pair(m, 1, 2, 21);
    const core_groups_t g = infer_groups(m);
    // Without a threshold the search would return nothing, and the next assertion would fail for a
    // less obvious reason.
    ASSERT_FALSE(std::isnan(g.threshold_ns));
    const std::vector<triangle_t> t = inconsistent_triangles(m, g.threshold_ns);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].cores, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(t[0].far_pair, (std::vector<int>{0, 2}));
    EXPECT_DOUBLE_EQ(t[0].far_ns, 100);
}

// Every far pair that some third core is near to both of, with the lowest such core, found the
// slow way over all triangles; cores out of order and numbered with gaps, some pairs not measured.
TEST(triangles, each_contradicting_pair_once_as_a_search_of_all_triangles_finds_it)
{
    // 17 and 40 have no common factor, so c * 17 + 5 modulo 40 takes every value once. The cores
    // are 1, 4, 7 up to 118, listed as 16, 67, 118, 49 and so on.
    std::vector<int> cores;
    for (int c = 0; c < 40; ++c)
        cores.push_back((c * 17 + 5) % 40 * 3 + 1);
    // About 5% of the pairs are not measured, some 40% are near at 10 ns and the rest far at 100
    // ns, with no groups behind them, so contradictions are plentiful.
    latency_matrix_t m = matrix_of(cores, [](int a, int b) {
        const double v = noise(a, b);
        return v < 0.05 ? std::nan("") : v < 0.45 ? 10 + v : 100 + v;
    });
    const double threshold = 50;
    std::vector<triangle_t> expected;
    // A sorted copy gives a < b for each pair and makes the first third core found the lowest,
    // while the matrix keeps the scrambled order.
    std::vector<int> sorted = cores;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i)
        for (size_t j = i + 1; j < sorted.size(); ++j) {
            const int a = sorted[i], b = sorted[j];
            // Written as a negation so that it skips unmeasured pairs as well as near ones: any
            // comparison with NaN is false. Testing for <= threshold instead would let NaN through
            // as a far pair.
            if (!(pair_ns(m, a, b) > threshold))
                continue;
            for (int c : sorted)
                if (c != a && c != b && pair_ns(m, a, c) <= threshold && pair_ns(m, b, c) <= threshold) {
                    // The third core may lie below, between or above a and b, so the three are
                    // sorted again; the far pair is already in order.
                    std::vector<int> three = {a, b, c};
                    std::sort(three.begin(), three.end());
                    expected.push_back({three, {a, b}, pair_ns(m, a, b)});
                    // One witness per far pair is enough; going on would list the pair again for
                    // each further core near to both.
                    break;
                }
        }
    // The loop collects by far pair, but the results are ordered by their three cores. A triangle
    // with two near sides has only one far side, so no two entries tie.
    std::sort(expected.begin(), expected.end(), [](const triangle_t& x, const triangle_t& y) {
        return std::tie(x.cores, x.far_pair) < std::tie(y.cores, y.far_pair);
    });
    const std::vector<triangle_t> found = inconsistent_triangles(m, threshold);
    // Keeps the comparison from passing on two empty or nearly empty lists.
    ASSERT_GT(expected.size(), 10u);
    ASSERT_EQ(found.size(), expected.size());
    for (size_t k = 0; k < found.size(); ++k) {
        EXPECT_EQ(found[k].cores, expected[k].cores) << k;
        EXPECT_EQ(found[k].far_pair, expected[k].far_pair) << k;
        // Exact equality is meant: both sides should be the stored figure itself, not something
        // computed from it.
        EXPECT_EQ(found[k].far_ns, expected[k].far_ns) << k;
    }
}

// With clean groups a far pair has its ends in different groups, so no third core can be near to
// both. With a NaN threshold no pair is far.
TEST(triangles, none_in_clean_groups_or_without_a_split)
{
    const latency_matrix_t clean = matrix_of(span(0, 7), [](int a, int b) { return by_half(a, b) ? 20 : 90; });
    EXPECT_TRUE(inconsistent_triangles(clean, infer_groups(clean).threshold_ns).empty());
    EXPECT_TRUE(inconsistent_triangles(clean, std::nan("")).empty());
}

TEST(stability, a_drifting_pair_is_flagged_and_steady_ones_are_not)
{
    const auto base = [](int a, int b) { return by_half(a, b) ? 20 + noise(a, b) : 90 + noise(a, b); };
    latency_matrix_t first = matrix_of(span(0, 7), base);
    latency_matrix_t second = first;
    // Only this repeat changes the pair 2,5, so over the three its figures are x, 1.3x and x.
    set_pair(second, 2, 5, pair_ns(first, 2, 5) * 1.3);
    latency_matrix_t third = first;
    set_pair(third, 0, 1, pair_ns(first, 0, 1) * 1.05);  // within 10%
    const std::vector<unstable_pair_t> u = unstable_pairs({first, second, third});
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].a, 2);
    EXPECT_EQ(u[0].b, 5);
    EXPECT_EQ(u[0].over_repeats.count, 3);
    // The spread is relative to the lowest figure: (1.3x - x) / x = 0.3. Divided by the highest it
    // would be 0.23.
    EXPECT_NEAR(spread(u[0].over_repeats), 0.3, 1e-9);
    // One unstable pair among the 28 of 8 cores is a drifting pair, not a sign that the cores
    // move.
    EXPECT_FALSE(cores_seem_to_move(static_cast<int>(u.size()), 28, 0));
}

TEST(stability, a_whole_matrix_drifting_means_the_cores_move)
{
    // Every repeat shifts the near pairs: the figures keep changing under the measurement.
    std::vector<latency_matrix_t> repeats;
    // For each pair a + b + r is divisible by 3 in exactly one of the three repeats, so every pair
    // reads 20 once and 90 twice, and all 15 pairs of the 6 cores are unstable.
    for (int r = 0; r < 3; ++r)
        repeats.push_back(matrix_of(span(0, 5), [r](int a, int b) { return (a + b + r) % 3 == 0 ? 20 : 90; }));
    const std::vector<unstable_pair_t> u = unstable_pairs(repeats);
    EXPECT_EQ(u.size(), 15u);
    EXPECT_TRUE(cores_seem_to_move(static_cast<int>(u.size()), 15, 0));
    // One repeat alone cannot be unstable; a pair measured only once is skipped.
    EXPECT_TRUE(unstable_pairs({repeats[0]}).empty());
    // The pair 0,1 has a figure in one repeat and none in the other, so there is nothing to
    // compare it with, however large it is.
    latency_matrix_t partial = empty_matrix(span(0, 5));
    set_pair(partial, 0, 1, 500);
    EXPECT_TRUE(unstable_pairs({partial, empty_matrix(span(0, 5))}).empty());
}

TEST(stability, when_flags_mean_moving_cores)
{
    // Each sign is tried on both sides of its limit with the other at 0, so either alone must be
    // enough. For 105 pairs, 26 unstable ones (24.8%) are tolerated and 27 (25.7%) are not; 3
    // triangles are tolerated and 4 are not.
    struct {
        int unstable, pairs, triangles;
        bool moving;
    } cases[] = {{0, 105, 0, false}, {26, 105, 0, false}, {27, 105, 0, true}, {0, 105, 3, false}, {0, 105, 4, true}};
    for (const auto& c : cases)
        EXPECT_EQ(cores_seem_to_move(c.unstable, c.pairs, c.triangles), c.moving)
            << c.unstable << " unstable of " << c.pairs << ", " << c.triangles << " triangles";
}

}  // namespace
