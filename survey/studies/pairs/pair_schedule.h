// The order in which the pairs study measures its pairs at once: rounds of pairs that share no
// core, and the check that pairs at once do not disturb each other. Pure functions over numbers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "stats.h"

namespace survey {

using core_pair_t = std::pair<int, int>;
using round_list_t = std::vector<std::vector<core_pair_t>>;

// Every pair of `cores` exactly once, in rounds of pairs that share no core (the circle method):
// n - 1 rounds of n/2 pairs for an even count, n rounds of (n - 1)/2 for an odd one. The lower core
// of a pair comes first. Which cores meet in which round follows their order in `cores`.
round_list_t round_robin(const std::vector<int>& cores);

// Each round cut into ceil(size/`size`) rounds of nearly equal size, at most `size` pairs each;
// pairs whose cores lie in the same groups of `groups` (cores in none are groups of their own)
// go to different rounds as far as the count of rounds allows, so that fewer pairs at once share
// a group's links.
round_list_t smaller_rounds(const round_list_t& rounds, int size, const std::vector<std::vector<int>>& groups);

// The round sizes to try for `cores` cores, largest first: the whole round, then halved down to
// two pairs; none below four cores.
std::vector<int> round_sizes(int cores);

// One check pair: its figure (fastest sample, ns) measured alone and inside its round, each
// several times, interleaved.
struct check_pair_t {
    int a = 0;
    int b = 0;
    std::vector<double> alone_ns;
    std::vector<double> in_round_ns;
};

// Median in the round over median alone.
double check_ratio(const check_pair_t& p);

// Slower in its round beyond the spread of both figures: every figure in the round above every
// figure alone.
bool raised(const check_pair_t& p);

// The check of one round size: it holds unless more than a quarter of the check pairs are raised
// (three figures against three are all apart by chance one time in twenty).
struct check_verdict_t {
    bool holds = true;
    int raised_pairs = 0;
    summary_t ratio;  // over the check pairs
};

check_verdict_t judge_check(const std::vector<check_pair_t>& pairs);

// The rounds of a schedule of `rounds` that the check takes its `pairs` pairs from, one a round
// (all of them where there are fewer): spread evenly over the schedule, so that what a repeat
// meets late as well as early falls on the check. Ascending.
std::vector<size_t> check_rounds(size_t rounds, size_t pairs);

// What the check of one round size measured: the check pairs' figures, and the wall times of a
// pair alone and of a round, summed.
struct check_run_t {
    std::vector<check_pair_t> pairs;
    double alone_s = 0;
    double rounds_s = 0;
    double round_pairs = 0;  // pairs of the rounds measured, summed
    int times = 0;           // measurements of each way
};

// The rule for --schedule's default: concurrent above 32 cores.
bool concurrent_by_default(int cores);

// Pairs and rounds of one repeat on `cores` cores at `round_size` pairs a round.
long pair_count(long cores);
long round_count(long cores, long round_size);

}  // namespace survey
