// The pairs study: which cores share a cache? For every pair of the chosen cores, the one-way
// latency of handing a cache line between them; from that matrix, the groups of cores that are
// near each other, how they compare with the cache sharing the system reports, and how steady the
// figures were.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <utility>

#include "cores.h"
#include "format.h"
#include "groups.h"
#include "hierarchy.h"
#include "json_input.h"
#include "pair_schedule.h"
#include "pairs_result.h"
#include "parallel.h"
#include "pingpong.h"
#include "placement.h"
#include "runner.h"
#include "stats.h"
#include "pairs_study.h"
#include "study_json.h"
#include "survey_error.h"

namespace survey {

int fallback_round_size(const std::vector<schedule_check_t>& checks)
{
    const schedule_check_t* best = nullptr;
    for (const schedule_check_t& c : checks)
        if (c.undisturbed && c.speedup > 1 && (best == nullptr || c.speedup > best->speedup))
            best = &c;
    return best == nullptr ? 0 : best->round_size;
}

// The check of one round size: it holds when pairs at once leave the figures within their spread
// and a round saves at least half the time its pairs at once could (on a busy machine, spinning
// threads that outnumber the free cores lose them for whole time slices, and a round waits for
// its slowest pair).
schedule_check_t check_record(int round_size, const check_run_t& run)
{
    const check_verdict_t v = judge_check(run.pairs);
    schedule_check_t c{round_size, {}, {v.ratio.median, v.ratio.min, v.ratio.max}, v.raised_pairs, 0, 0, 0, false, false};
    for (const check_pair_t& p : run.pairs)
        c.pairs.push_back({p.a, p.b, p.alone_ns, p.in_round_ns, std::round(check_ratio(p) * 1e4) / 1e4, raised(p)});
    if (run.times > 0 && run.rounds_s > 0) {
        c.pair_s = run.alone_s / run.times;
        c.round_s = run.rounds_s / run.times;
        c.speedup = std::round(run.alone_s / run.times * run.round_pairs / run.rounds_s * 100) / 100;
    }
    c.undisturbed = v.holds;
    const double pairs_a_round = run.times > 0 ? run.round_pairs / run.times : 1;
    c.holds = c.undisturbed && c.speedup >= std::max(1.0, pairs_a_round / 2);
    return c;
}

using nlohmann::json;

namespace {

using pair_list_t = std::vector<std::pair<int, int>>;
using load_t = std::array<double, 3>;

// ---- Measuring --------------------------------------------------------------------------------

// Figures keep a thousandth of a nanosecond, far below what the clock resolves over a sample.
double rounded(double ns)
{
    return std::round(ns * 1000) / 1000;
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void check_settings(const pairs_settings_t& s)
{
    const std::set<int> distinct(s.cores.begin(), s.cores.end());
    if (distinct.size() < 2 || distinct.size() != s.cores.size())
        throw survey_error("the pairs study needs at least two different cores, got \"" + format_core_list(s.cores) +
                           "\"");
    if (s.samples < 1 || s.round_trips < 1 || s.repeats < 1)
        throw survey_error("the pairs study needs at least one sample, one round trip and one repeat");
}

pair_list_t all_pairs(std::vector<int> cores)
{
    std::sort(cores.begin(), cores.end());
    pair_list_t pairs;
    for (size_t i = 0; i < cores.size(); ++i)
        for (size_t j = i + 1; j < cores.size(); ++j)
            pairs.emplace_back(cores[i], cores[j]);
    return pairs;
}

// Seconds one step takes, from one short pair whose wall time covers waking the threads and two
// samples (the warm-up and one kept): a pair of the serial schedule, a round of the concurrent one.
double step_seconds(pingpong_crew_t& crew, const pairs_settings_t& s)
{
    const auto started = std::chrono::steady_clock::now();
    const pingpong_result_t probe = measure_pair(crew, s.cores[0], s.cores[1], s.mode, 1, s.round_trips);
    return seconds_since(started) + (s.samples - 1) * probe.timed_s;
}

pair_record_t pair_record(int a, int b, const pingpong_result_t& r)
{
    const summary_t s = summarize(r.one_way_ns);
    std::vector<double> samples;
    for (double ns : r.one_way_ns)
        samples.push_back(rounded(ns));
    return {a, b, rounded(s.min), rounded(s.median), rounded(s.max), rounded(s.mean), samples};
}

struct repeat_t {
    pairs_repeat_t record;
    latency_matrix_t min_ns;     // each pair's figure
    latency_matrix_t median_ns;  // each pair's median
    double samples_s = 0;
    long steps = 0;              // pairs measured one at a time, or rounds
};

// One whole matrix planned in `order` (the first core of a pair initiates), of which the first
// `measured` were measured; a pair cut short by a stop keeps the samples it has.
repeat_t repeat_of(const pairs_settings_t& s, int index, const pair_list_t& order,
                   const std::vector<pingpong_result_t>& measured)
{
    repeat_t r{{index, true, order, {}}, empty_matrix(s.cores), empty_matrix(s.cores), 0, 0};
    bool complete = measured.size() == order.size();
    for (size_t i = 0; i < measured.size(); ++i) {
        const auto [a, b] = order[i];
        const pingpong_result_t& m = measured[i];
        r.samples_s += m.timed_s;
        complete = complete && m.complete;
        if (m.one_way_ns.empty())
            continue;
        const pair_record_t p = pair_record(a, b, m);
        r.record.pairs.push_back(p);
        set_pair(r.min_ns, a, b, p.min_ns);
        set_pair(r.median_ns, a, b, p.median_ns);
    }
    r.record.complete = complete;
    return r;
}

// One pair after another. A stop request ends it between samples.
repeat_t measure_repeat(pingpong_crew_t& crew, const pairs_settings_t& s, int index, const pair_list_t& order,
                        progress_t& progress)
{
    repeat_t r = repeat_of(
        s, index, order, measure_pairs(crew, order, s.mode, s.samples, s.round_trips, [&] { progress_step(progress); }));
    r.steps = static_cast<long>(r.record.pairs.size());
    return r;
}

// Round after round, the pairs of each at once; the order records them round by round.
repeat_t measure_round_repeat(pingpong_crew_t& crew, const pairs_settings_t& s, int index, const round_list_t& rounds,
                              progress_t& progress)
{
    const std::vector<round_result_t> measured =
        measure_rounds(crew, rounds, s.mode, s.samples, s.round_trips, [&] { progress_step(progress); });
    pair_list_t order;
    std::vector<pingpong_result_t> results;
    for (size_t k = 0; k < rounds.size(); ++k)
        for (size_t p = 0; p < rounds[k].size(); ++p) {
            order.push_back(rounds[k][p]);
            if (k < measured.size())
                results.push_back(measured[k].pairs[p]);
        }
    repeat_t r = repeat_of(s, index, order, results);
    r.steps = static_cast<long>(measured.size());
    return r;
}

// ---- The schedule ---------------------------------------------------------------------------

constexpr size_t check_pairs = 6;  // per round size, each from a round of its own
constexpr int check_times = 3;     // each figure alone and in its round, interleaved
constexpr int check_ways = 2;      // alone and in the round

// The rounds of one repeat: the cores in a fresh random order, so that who meets whom changes,
// cut to `round_size` pairs, the rounds in a random order.
round_list_t repeat_rounds(const std::vector<int>& cores, int round_size, const std::vector<std::vector<int>>& groups,
                           std::mt19937_64& rng)
{
    std::vector<int> seats = cores;
    std::shuffle(seats.begin(), seats.end(), rng);
    round_list_t rounds = smaller_rounds(round_robin(seats), round_size, groups);
    std::shuffle(rounds.begin(), rounds.end(), rng);
    return rounds;
}

double fastest_ns(const pingpong_result_t& r)
{
    return r.one_way_ns.empty() ? std::nan("") : rounded(*std::min_element(r.one_way_ns.begin(), r.one_way_ns.end()));
}

// A check pair and the round it is measured in.
struct check_slot_t {
    std::vector<core_pair_t> round;
    size_t index = 0;  // of the pair in the round
};

// Check pairs from rounds spread over one repeat's schedule, each measured alone and inside its
// round in turn, which of the two goes first swapped every time, so that a drift of the machine
// falls on both; once only when the rounds saved no time the first time. False when a stop cut it
// short.
bool measure_check(pingpong_crew_t& crew, const pairs_settings_t& s, const round_list_t& rounds, std::mt19937_64& rng,
                   check_run_t& run)
{
    std::vector<check_pair_t>& pairs = run.pairs;
    std::vector<check_slot_t> slots;
    const std::vector<size_t> taken = check_rounds(rounds.size(), check_pairs);
    const size_t n = taken.size();
    for (size_t at : taken) {
        const std::vector<core_pair_t>& round = rounds[at];
        const size_t index = std::uniform_int_distribution<size_t>(0, round.size() - 1)(rng);
        slots.push_back({round, index});
        pairs.push_back({round[index].first, round[index].second, {}, {}});
    }
    for (int t = 0; t < check_times; ++t) {
        // Rounds slower than their pairs one at a time are never taken: no need to look further.
        if (t == 1 && run.alone_s * run.round_pairs < run.rounds_s * static_cast<double>(n))
            break;
        run.times += static_cast<int>(n);
        for (size_t k = 0; k < n; ++k)
            for (int way = 0; way < check_ways; ++way) {
                const bool alone = (way == 0) == (t % 2 == 0);
                check_pair_t& p = pairs[k];
                const auto started = std::chrono::steady_clock::now();
                double ns = 0;
                if (alone) {
                    ns = fastest_ns(measure_pair(crew, p.a, p.b, s.mode, s.samples, s.round_trips));
                    run.alone_s += seconds_since(started);
                } else {
                    ns = fastest_ns(measure_rounds(crew, {slots[k].round}, s.mode, s.samples, s.round_trips, {})
                                        .front()
                                        .pairs[slots[k].index]);
                    run.rounds_s += seconds_since(started);
                    run.round_pairs += static_cast<double>(slots[k].round.size());
                }
                if (stop_requested())
                    return false;
                (alone ? p.alone_ns : p.in_round_ns).push_back(ns);
            }
    }
    return true;
}

std::string check_text(const schedule_check_t& c)
{
    return "at " + std::to_string(c.round_size) + " pairs a round, " + std::to_string(c.raised_pairs) + " of " +
           std::to_string(c.pairs.size()) + " check pairs were slower in their rounds beyond the spread (figure in the "
           "round / alone " + spread_phrase(c.ratio) + "), and a round took " + decimals_text(c.round_s * 1000, 1) +
           " ms against " + decimals_text(c.pair_s * 1000, 1) + " ms a pair alone (" + decimals_text(c.speedup, 2) +
           " times as fast as its pairs one at a time)";
}

std::string checks_text(const std::vector<schedule_check_t>& checks)
{
    std::string text;
    for (size_t k = 0; k < checks.size(); ++k)
        text += (k ? "; " : "") + check_text(checks[k]);
    return text;
}

// What --schedule asks for, or its default for this many cores.
bool wants_concurrent(const pairs_settings_t& s)
{
    return s.schedule.empty() ? concurrent_by_default(static_cast<int>(s.cores.size())) : s.schedule == "concurrent";
}

// How the pairs will be measured. Concurrent tries the largest rounds first and takes the first
// size whose check holds; where none holds the pairs are measured one at a time. `stopped` when a
// stop came during the check.
pairs_schedule_t plan_schedule(pingpong_crew_t& crew, const pairs_settings_t& s,
                               const std::vector<std::vector<int>>& groups, std::mt19937_64& rng, bool& stopped)
{
    pairs_schedule_t p;
    const int n = static_cast<int>(s.cores.size());
    p.by_default = s.schedule.empty();
    const bool concurrent = wants_concurrent(s);
    p.schedule = concurrent ? "concurrent" : "serial";
    if (!concurrent) {
        p.note = p.by_default ? "One pair at a time: the default for 32 cores or fewer (--schedule concurrent measures "
                                "pairs that share no core at once)."
                              : "One pair at a time, as --schedule asked.";
        return p;
    }
    const std::vector<int> sizes = round_sizes(n);
    if (sizes.empty()) {
        p.note = "Rounds of one pair: " + std::to_string(n) + " cores give no two pairs that share no core.";
        return p;
    }
    for (int size : sizes) {
        check_run_t run;
        const bool whole = measure_check(crew, s, repeat_rounds(s.cores, size, groups, rng), rng, run);
        p.checks.push_back(check_record(size, run));
        if (!whole) {
            stopped = true;
            p.note = "The check of pairs at once was stopped before it was done.";
            return p;
        }
        if (p.checks.back().holds) {
            p.round_size = size;
            p.note = "Pairs that share no core were measured at once, in rounds of up to " + std::to_string(size) +
                     " pairs. The check (each check pair alone and inside its round, " + std::to_string(check_times) +
                     " times each, interleaved, once where the rounds saved no time): " + checks_text(p.checks) + ".";
            return p;
        }
    }
    if (const int size = fallback_round_size(p.checks); size > 0) {
        p.round_size = size;
        p.note = "Pairs that share no core were measured at once, in rounds of up to " +
                 std::to_string(p.round_size) + " pairs, the size that saved the most time, though none saved half " +
                 "of what its pairs at once could (" + checks_text(p.checks) + ").";
        return p;
    }
    p.schedule = "serial";
    p.note = "Pairs at once disturbed each other or saved no time at every round size tried (" +
             checks_text(p.checks) + "), so the pairs were measured one at a time.";
    return p;
}

long steps_per_repeat(const pairs_schedule_t& p, long cores)
{
    return p.schedule == "serial" ? pair_count(cores) : round_count(cores, p.round_size);
}

std::string ms_text(double s)
{
    return decimals_text(s * 1000, 2) + " ms";
}

// The check of `size` pairs a round, if the run made one.
const schedule_check_t* check_of(const pairs_schedule_t& p, int size)
{
    for (const schedule_check_t& c : p.checks)
        if (c.round_size == size)
            return &c;
    return nullptr;
}

}  // namespace

// Estimates of a full map of larger machines from what this run measured, and what each rests on
// (p.model_basis): serial from the cost of a pair (this run's step when it measured a pair at a
// time, else a check pair measured alone), concurrent from this run's cost of a round at the size
// it kept, in rounds of that size there. A round of that size elsewhere may cost more (more
// pairs share the machine's links): the estimate says what it assumes rather than guess at it.
// No concurrent estimate where no round was measured, or the check refused every round size.
void model_times(pairs_schedule_t& p, int repeats)
{
    const bool rounds_measured = p.schedule == "concurrent" && p.round_size > 1 && p.step_s > 0;
    std::optional<double> pair_s;
    std::string pair_basis = "not estimated: this run measured no pair alone";
    if (p.step_s > 0 && !rounds_measured) {
        pair_s = p.step_s;
        pair_basis = "from the " + ms_text(p.step_s) + " a pair took in this run";
    } else if (const schedule_check_t* kept = check_of(p, p.round_size); kept != nullptr && kept->pair_s > 0) {
        pair_s = kept->pair_s;
        pair_basis = "from the " + ms_text(kept->pair_s) + " a check pair took alone in this run";
    }
    std::string round_basis = "not estimated: this run measured no round of pairs at once";
    if (rounds_measured)
        round_basis = "from the " + ms_text(p.step_s) + " a round of up to " + std::to_string(p.round_size) +
                      " pairs took in this run, in rounds of that size";
    else if (!p.checks.empty())
        round_basis = "not estimated: this run's check refused rounds of pairs at once";
    p.model_basis = "serial " + pair_basis + "; concurrent " + round_basis;
    p.model.clear();
    for (long cpus : {256L, 1024L}) {
        schedule_model_t m{cpus, pair_count(cpus), rounds_measured ? round_count(cpus, p.round_size) : 0, {}, {}};
        if (pair_s)
            m.serial_s = static_cast<double>(repeats * m.pairs) * *pair_s;
        if (rounds_measured)
            m.concurrent_s = static_cast<double>(repeats * m.rounds) * p.step_s;
        p.model.push_back(m);
    }
}

namespace {

std::string duration_text(double s)
{
    if (s < 120)
        return decimals_text(s, s < 10 ? 2 : 0) + " s";
    if (s < 7200)
        return decimals_text(s / 60, 0) + " minutes";
    return decimals_text(s / 3600, 1) + " hours";
}

}  // namespace

std::string schedule_finding(const pairs_schedule_t& p, int repeats)
{
    std::string text = p.note + " The repeats took " + duration_text(p.measuring_s) + ", " + ms_text(p.step_s) + " a " +
                       (p.schedule == "concurrent" && p.round_size > 1 ? "round" : "pair") + ". Estimated from it, a full map of " +
                       std::to_string(repeats) + (repeats == 1 ? " repeat" : " repeats") + " would take";
    for (size_t k = 0; k < p.model.size(); ++k) {
        const schedule_model_t& m = p.model[k];
        text += std::string(k ? "," : "") + " on " + std::to_string(m.cpus) + " CPUs " +
                (m.serial_s ? "about " + duration_text(*m.serial_s) + " serial (" + std::to_string(m.pairs) + " pairs)"
                            : std::string("an unknown time serial"));
        if (m.concurrent_s)
            text += " or " + duration_text(*m.concurrent_s) + " concurrent (" + std::to_string(m.rounds) + " rounds)";
    }
    return text + " (estimates: " + p.model_basis + ").";
}

namespace {

// ---- Concluding -------------------------------------------------------------------------------

// Per pair over the repeats that measured it: the median, fastest and slowest of the repeats'
// fastest samples (its figure and the figure's range), and the median of their medians. The median
// figure is the one the study reads: one repeat in which the hypervisor happened to place two
// virtual cores together does not make a pair near.
struct combined_t {
    latency_matrix_t figure;
    latency_matrix_t fastest;
    latency_matrix_t slowest;
    latency_matrix_t median;
};

combined_t combined(const std::vector<int>& cores, const std::vector<repeat_t>& repeats)
{
    combined_t c{empty_matrix(cores), empty_matrix(cores), empty_matrix(cores), empty_matrix(cores)};
    for (const auto& [a, b] : all_pairs(cores)) {
        std::vector<double> mins, medians;
        for (const repeat_t& r : repeats)
            if (!std::isnan(pair_ns(r.min_ns, a, b))) {
                mins.push_back(pair_ns(r.min_ns, a, b));
                medians.push_back(pair_ns(r.median_ns, a, b));
            }
        if (mins.empty())
            continue;
        set_pair(c.figure, a, b, rounded(median(mins)));
        const auto [fastest, slowest] = std::minmax_element(mins.begin(), mins.end());
        set_pair(c.fastest, a, b, *fastest);
        set_pair(c.slowest, a, b, *slowest);
        set_pair(c.median, a, b, rounded(median(medians)));
    }
    return c;
}

// What the study concludes from the matrices.
struct conclusions_t {
    combined_t m;
    core_groups_t groups;                  // when not consistent, the cores that near pairs join
    std::vector<std::vector<int>> loose;   // groups that only chains of near pairs hold together
    bool consistent = false;               // groups inferred, and every pair inside each of them near
    std::vector<std::vector<int>> reported;  // the system's last-level cache groups, chosen cores only
    std::vector<std::string> differences;
    std::vector<unstable_pair_t> unstable;
    std::vector<triangle_t> triangles;
    std::vector<std::vector<std::vector<int>>> by_repeat;  // the groups of each complete repeat alone
    bool groups_changed = false;
    int measured_pairs = 0;
    int total_pairs = 0;
    bool moving = false;
    std::vector<sharing_level> levels;  // the whole hierarchy, innermost first
    std::vector<level_check> checks;    // per level against the system's groupings; empty when imported
    double step_ns = 0;                 // the step the figures fall on, 0 for none (hierarchy.h)
    bool imported = false;
};

std::vector<reported_grouping> reported_groupings(const conditions_t& machine)
{
    std::vector<reported_grouping> out;
    for (const core_grouping_t& g : system_groupings(machine))
        out.push_back({g.name, g.groups});
    return out;
}

// The hierarchy of the combined figures, and on a live machine each level's check.
void conclude_levels(conclusions_t& c, const std::vector<reported_grouping>& reported)
{
    c.step_ns = figure_step_ns(c.m.figure);
    c.levels = infer_levels(c.m.figure, c.step_ns);
    if (!c.imported)
        c.checks = kinds_from_system(c.levels, reported);
}

// What the combined figures alone give: the hierarchy, the single split and the triangles.
void conclude_matrix(conclusions_t& c, const std::vector<reported_grouping>& reported)
{
    conclude_levels(c, reported);
    c.groups = infer_groups(c.m.figure);
    c.loose = loose_groups(c.m.figure, c.groups);
    c.consistent = c.groups.inferred && c.loose.empty();
    c.triangles = inconsistent_triangles(c.m.figure, c.groups.threshold_ns);
    const size_t n = c.m.figure.cores.size();
    c.measured_pairs = static_cast<int>(measured_count(c.m.figure));
    c.total_pairs = static_cast<int>(n * (n - 1) / 2);
}

conclusions_t conclude(const pairs_settings_t& s, const std::vector<repeat_t>& repeats, const conditions_t& machine)
{
    conclusions_t c;
    c.m = combined(s.cores, repeats);
    conclude_matrix(c, reported_groupings(machine));
    c.reported = restrict_groups(llc_groups(machine), s.cores);
    if (c.consistent)
        c.differences = group_differences(c.groups.groups, c.reported);
    else if (c.groups.inferred)
        c.differences = pair_differences(c.m.figure, c.groups.threshold_ns, c.reported);
    std::vector<latency_matrix_t> per_repeat;
    for (const repeat_t& r : repeats) {
        per_repeat.push_back(r.min_ns);
        // A repeat cut short gives no groups, which is no change of groups.
        if (r.record.complete)
            c.by_repeat.push_back(infer_groups(r.min_ns).groups);
    }
    for (const auto& g : c.by_repeat)
        c.groups_changed = c.groups_changed || g != c.by_repeat.front();
    c.unstable = unstable_pairs(per_repeat);
    c.moving = c.groups_changed || cores_seem_to_move(static_cast<int>(c.unstable.size()), c.measured_pairs,
                                                      static_cast<int>(c.triangles.size()));
    return c;
}

// ---- The study object -------------------------------------------------------------------------

ns_range_t range_of(const range_t& r)
{
    return r.count == 0 ? ns_range_t() : ns_range_t(std::array<double, 2>{r.lo, r.hi});
}

// A level's ranges keep the thousandth the figures keep (an imported file may hold more).
ns_range_t rounded_range(const range_t& r)
{
    return r.count == 0 ? ns_range_t() : ns_range_t(std::array<double, 2>{rounded(r.lo), rounded(r.hi)});
}

std::string pair_name(int a, int b)
{
    return "cores " + std::to_string(a) + " and " + std::to_string(b);
}

std::string count_text(size_t n, const std::string& one, const std::string& many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What is flagged, naming only the kinds there are ("0 triangles ... inconsistent" says nothing).
std::string flagged_text(const conclusions_t& c)
{
    const std::string unstable = count_text(c.unstable.size(), "pair", "pairs") + " of " +
                                 std::to_string(c.measured_pairs) + " changed by more than 10% between repeats";
    const std::string triangles =
        count_text(c.triangles.size(), "triangle of cores is", "triangles of cores are") + " inconsistent";
    const std::string both = c.triangles.empty()  ? unstable
                             : c.unstable.empty() ? triangles
                                                  : unstable + " and " + triangles;
    return std::string(c.groups_changed ? "the groups changed between repeats, " : "") + both;
}

bool split(const conclusions_t& c)
{
    return !std::isnan(c.groups.threshold_ns);
}

// Why there are no groups to show, or "" when there are.
std::string groups_note(const conclusions_t& c)
{
    if (!c.groups.inferred)
        return "the groups could not be inferred from an incomplete matrix: " + std::to_string(c.measured_pairs) +
               " of the " + std::to_string(c.total_pairs) + " pairs were measured";
    if (!c.consistent)
        return "no consistent grouping: the near pairs do not form groups in which every pair is near";
    return "";
}

// What a level's check says, as a sentence.
std::string check_sentence(const level_check* check)
{
    if (check == nullptr)
        return "The kind is a guess from the pattern: the figures were imported, so there is no system to check it "
               "against.";
    if (check->text.empty())
        return "The system reports no grouping of the cores to check it against.";
    std::string text = check->text;
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text + ".";
}

pairs_level_t level_of(const sharing_level& level, const level_check* check)
{
    pairs_level_t l;
    l.threshold_ns = rounded(level.threshold_ns);
    l.groups = level.groups;
    l.new_groups = level.new_groups;
    l.covered = level.covered;
    l.coverage = coverage_text(level);
    l.near_ns = rounded_range(level.near);
    l.near_pairs = level.near.count;
    l.far_ns = rounded_range(level.far);
    l.far_pairs = level.far.count;
    for (const pair_figure& p : level.contrary)
        l.contrary.push_back({p.a, p.b, rounded(p.ns)});
    for (const pair_figure& p : level.outliers)
        l.outliers.push_back({p.a, p.b, rounded(p.ns)});
    l.kind = level.kind;
    l.kind_guess = level.kind_guess;
    if (check != nullptr && !check->text.empty()) {
        l.agrees = check->agrees;
        l.reported = check->reported;
        l.check = check->text;
    }
    l.finding = level_finding(level) + " " + check_sentence(check);
    return l;
}

// Every group the near pairs join; "chained" marks one that only chains of near pairs hold
// together, "consistent" at the top says that none is. "order" lists the cores group by group.
pairs_groups_t groups_of(const conclusions_t& c)
{
    const latency_matrix_t& m = c.m.figure;
    pairs_groups_t g;
    for (const auto& cores : c.groups.groups) {
        const bool chained = std::find(c.loose.begin(), c.loose.end(), cores) != c.loose.end();
        g.groups.push_back({cores, range_of(range_inside(m, cores)), chained});
        g.order.insert(g.order.end(), cores.begin(), cores.end());
    }
    const near_far_t nf = near_and_far(m, c.groups.threshold_ns);
    g.method = c.groups.method;
    g.inferred = c.groups.inferred;
    g.consistent = c.consistent;
    g.note = groups_note(c);
    if (split(c)) {
        g.threshold_ns = rounded(c.groups.threshold_ns);
        g.near_ns = range_of(nf.near);
        g.far_ns = range_of(nf.far);
    }
    g.near_pairs = split(c) ? nf.near.count : 0;
    g.far_pairs = split(c) ? nf.far.count : 0;
    if (c.consistent)
        g.between_ns = range_of(range_between(m, c.groups.groups));
    g.by_repeat = c.by_repeat;
    g.reported = c.reported;
    if (c.groups.inferred && !c.imported)
        g.agrees = c.differences.empty();
    g.differences = c.differences;
    for (size_t k = 0; k < c.levels.size(); ++k)
        g.levels.push_back(level_of(c.levels[k], k < c.checks.size() ? &c.checks[k] : nullptr));
    // With levels, the cores are shown in their nested order, and the single split's boundaries
    // are drawn in that order.
    const std::vector<int> order = g.levels.empty() ? g.order : nested_order(m.cores, g.levels);
    g.layout = pairs_layout(m.cores, order, c.groups.groups, c.groups.inferred, c.consistent);
    for (pairs_level_t& l : g.levels)
        l.boundaries = group_boundaries(g.layout->order, l.groups);
    return g;
}

std::vector<flag_t> flags_of(const conclusions_t& c, const load_t& before, const load_t& after)
{
    std::vector<flag_t> flags;
    for (const unstable_pair_t& u : c.unstable) {
        const summary_t& s = u.over_repeats;
        flag_t flag{flag_kind::unstable_pair,
                    pair_name(u.a, u.b) + " changed by " + decimals_text(100 * spread(s), 0) + "% between repeats (" +
                        decimals_text(s.min, 1) + "-" + ns_text(s.max) + ")",
                    {{"min_ns", s.min}, {"max_ns", s.max}}};
        flag.spread = spread(s);
        flag.a = u.a;
        flag.b = u.b;
        flags.push_back(flag);
    }
    for (const triangle_t& t : c.triangles) {
        flags.push_back({"inconsistent_triangle",
                         "cores " + format_core_list(t.cores) + ": two pairs are near but " +
                             pair_name(t.far_pair[0], t.far_pair[1]) + " are far (" + ns_text(t.far_ns) + ")",
                         {{"cores", t.cores}, {"far_pair", t.far_pair}, {"far_ns", t.far_ns}}});
    }
    if (c.moving) {
        std::string text = flagged_text(c);
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        flags.push_back({flag_kind::moving_cores,
                         text +
                             ": the cores seem to move under the measurement (a hypervisor moving virtual cores, or "
                             "other programs on the cores); load average " +
                             load_text(before) + " before, " + load_text(after) + " after",
                         {{"groups_changed", c.groups_changed},
                          {"unstable_pairs", c.unstable.size()},
                          {"pairs", c.measured_pairs},
                          {"triangles", c.triangles.size()},
                          {"load_before", before},
                          {"load_after", after}}});
    }
    return flags;
}

// Per pair, its figure in the matrix with the figure's range over the repeats, each derived once
// (combined); "near" and "far" over the pairs on either side of the split when the matrix has one.
std::vector<figure_t> figures_of(const conclusions_t& c, const std::vector<repeat_t>& repeats)
{
    std::vector<figure_t> figures;
    // An imported study has no repeats, and so no figure per pair.
    for (const auto& [a, b] : repeats.empty() ? pair_list_t{} : all_pairs(c.m.figure.cores)) {
        const double figure = pair_ns(c.m.figure, a, b);
        if (std::isnan(figure))
            continue;
        figures.push_back({std::to_string(a) + "-" + std::to_string(b), pair_name(a, b), "ns",
                           {figure, pair_ns(c.m.fastest, a, b), pair_ns(c.m.slowest, a, b)}});
    }
    if (!split(c))
        return figures;
    std::vector<double> near, far;
    for (double v : measured_values(c.m.figure))
        (v <= c.groups.threshold_ns ? near : far).push_back(v);
    if (!near.empty())
        figures.push_back({"near", c.consistent ? "pairs inside a group" : "near pairs", "ns", spread_over(near)});
    if (!far.empty())
        figures.push_back({"far", c.consistent ? "pairs between groups" : "far pairs", "ns", spread_over(far)});
    return figures;
}

// The nearest and the farthest pair.
std::pair<std::pair<int, int>, std::pair<int, int>> extremes(const latency_matrix_t& m)
{
    // By the cores ascending, pairs in the order all_pairs gives them: the first of equal figures wins.
    std::vector<size_t> by_core(m.cores.size());
    std::iota(by_core.begin(), by_core.end(), 0);
    std::sort(by_core.begin(), by_core.end(), [&](size_t x, size_t y) { return m.cores[x] < m.cores[y]; });
    std::pair<size_t, size_t> lo{0, 0}, hi{0, 0};
    double lo_ns = NAN, hi_ns = NAN;
    for (size_t x = 0; x < by_core.size(); ++x)
        for (size_t y = x + 1; y < by_core.size(); ++y) {
            const double v = m.ns[by_core[x]][by_core[y]];
            if (std::isnan(v))
                continue;
            if (std::isnan(lo_ns) || v < lo_ns) {
                lo = {x, y};
                lo_ns = v;
            }
            if (std::isnan(hi_ns) || v > hi_ns) {
                hi = {x, y};
                hi_ns = v;
            }
        }
    if (std::isnan(lo_ns))
        return {{-1, -1}, {-1, -1}};
    const auto core = [&](size_t k) { return m.cores[by_core[k]]; };
    return {{core(lo.first), core(lo.second)}, {core(hi.first), core(hi.second)}};
}

std::string comparison_sentence(const conclusions_t& c)
{
    if (c.differences.empty())
        return "This matches the last-level cache sharing the system reports (" + lists_text(c.reported) + ").";
    std::string text = "This differs from the last-level cache sharing the system reports";
    text += c.reported.empty() ? ": " : " (" + lists_text(c.reported) + "): ";
    for (size_t i = 0; i < c.differences.size(); ++i)
        text += (i ? "; " : "") + c.differences[i];
    return text + ".";
}

std::string stability_sentence(const conclusions_t& c, int repeats)
{
    if (c.moving)
        return "The cores seem to move under the measurement: " + flagged_text(c) + ".";
    if (!c.unstable.empty() || !c.triangles.empty())
        return flagged_text(c) + " (see the flags).";
    if (repeats > 1)
        return "Every pair stayed within 10% across the " + std::to_string(repeats) + " repeats.";
    return "";
}

bool hypervisor_note(const conclusions_t& c, const conditions_t& machine)
{
    return !c.differences.empty() && !c.reported.empty() && !machine.hypervisor.empty();
}

// What the matrix shows of each pair.
std::string figure_phrase(const pairs_settings_t& s, int repeats)
{
    return std::string(mode_name(s.mode)) + " mode; each pair's fastest of " + std::to_string(s.samples) + " samples of " +
           std::to_string(s.round_trips) + " round trips" +
           (repeats > 1 ? ", the median over " + std::to_string(repeats) + " repeats" : "");
}

// The hierarchy in a sentence, then each level's finding.
void add_level_findings(std::vector<std::string>& out, const conclusions_t& c)
{
    const std::vector<sharing_level>& levels = c.levels;
    out.push_back(levels.empty() ? hierarchy_finding(levels)
                                 : "The hierarchy of sharing, innermost first: " + hierarchy_finding(levels));
    for (size_t k = 0; k < levels.size(); ++k)
        out.push_back("Level " + std::to_string(k + 1) + ": " +
                      level_of(levels[k], k < c.checks.size() ? &c.checks[k] : nullptr).finding);
    if (const std::string step = step_finding(c.step_ns); !step.empty())
        out.push_back(step);
}

std::vector<std::string> findings(const std::string& phrase, const conclusions_t& c, const conditions_t& machine,
                                  int repeats_measured, bool complete)
{
    if (c.measured_pairs == 0)
        return {"Nothing was measured: the study was stopped before the first pair."};
    std::vector<std::string> out;
    const latency_matrix_t& m = c.m.figure;
    const auto [lo, hi] = extremes(m);
    out.push_back("The nearest pair is " + pair_name(lo.first, lo.second) + " at " +
                  ns_text(pair_ns(m, lo.first, lo.second)) + " one way, the farthest " + pair_name(hi.first, hi.second) +
                  " at " + ns_text(pair_ns(m, hi.first, hi.second)) + " (" + phrase + ").");
    if (c.imported) {
        add_level_findings(out, c);
        return out;
    }
    out.push_back(groups_finding(c.m.figure, c.groups));
    if (c.groups.inferred)
        out.push_back(comparison_sentence(c));
    add_level_findings(out, c);
    if (hypervisor_note(c, machine))
        out.push_back("The machine runs under a hypervisor (" + machine.hypervisor +
                      "), and the topology a hypervisor reports is often not the real one; the measured figures are "
                      "the better guide to which cores share a cache.");
    if (c.groups_changed) {
        std::string text = "The groups changed from repeat to repeat:";
        for (size_t r = 0; r < c.by_repeat.size(); ++r) {
            text += std::string(r ? ";" : "") + " repeat " + std::to_string(r + 1) + ":";
            for (const auto& g : c.by_repeat[r])
                text += " [" + format_core_list(g) + "]";
        }
        out.push_back(text + ".");
    }
    if (std::string st = stability_sentence(c, repeats_measured); !st.empty())
        out.push_back(st);
    if (!complete)
        out.push_back("The study was stopped early: the figures cover the " +
                      count_text(c.measured_pairs, "pair", "pairs") + " measured before the stop.");
    return out;
}

// How the measurement compares with the reported topology; nothing without groups to compare.
std::string reported_summary(const conclusions_t& c, const conditions_t& machine)
{
    if (!c.groups.inferred)
        return "";
    if (c.differences.empty())
        return " This matches the cache sharing the system reports.";
    return " The system reports " +
           (c.reported.empty() ? std::string("no shared last-level cache") : "last-level caches " + lists_text(c.reported)) +
           ", which the measurement does not bear out" +
           (hypervisor_note(c, machine) ? "; under " + machine.hypervisor + " the reported topology is often not the real one."
                                        : ".");
}

std::string levels_clause(const conclusions_t& c)
{
    return c.levels.empty() ? hierarchy_finding(c.levels)
                            : "The levels of sharing, innermost first: " + hierarchy_finding(c.levels);
}

std::string summary(const pairs_settings_t& s, const conclusions_t& c, const conditions_t& machine, int repeats,
                    bool complete)
{
    if (c.measured_pairs == 0)
        return "The pairs study was stopped before it measured a pair.";
    const std::string pairs = c.measured_pairs == c.total_pairs
                                  ? count_text(c.measured_pairs, "pair", "pairs")
                                  : std::to_string(c.measured_pairs) + " of " + std::to_string(c.total_pairs) + " pairs";
    std::string text = "Handing a cache line between two of the cores " + format_core_list(s.cores) + " takes " +
                       range_text(range_inside(c.m.figure, c.m.figure.cores)) + " one way (" + pairs + ", " +
                       mode_name(s.mode) + " mode, " + count_text(repeats, "repeat", "repeats") + ").";
    text += " " + groups_clause(c.m.figure, c.groups) + reported_summary(c, machine) + " " + levels_clause(c);
    if (c.moving)
        text += " The figures were not steady: the cores seem to move under the measurement.";
    else if (!c.unstable.empty() || !c.triangles.empty())
        text += " Some figures were not steady (" + flagged_text(c) + ").";
    if (!complete)
        text += " The study was stopped early.";
    return text;
}

}  // namespace

pairs_result run_pairs_study(const pairs_settings_t& s, const conditions_t& machine, bool quiet)
{
    check_settings(s);
    const auto started = std::chrono::steady_clock::now();
    const uint64_t seed = resolve_seed(s.seed);
    const load_t load_before = load_average();
    const pair_list_t pairs = all_pairs(s.cores);
    const long cores = static_cast<long>(s.cores.size());
    pingpong_crew crew = start_crew(s.cores);
    const double step_s = step_seconds(*crew, s);

    // The estimate covers the check of the largest rounds; smaller rounds are announced anew.
    pairs_schedule_t planned;
    planned.schedule = wants_concurrent(s) ? "concurrent" : "serial";
    planned.round_size = static_cast<int>(cores / 2);
    const long check_steps =
        planned.schedule == "serial" || cores < 4 ? 0 : check_times * check_ways * static_cast<long>(check_pairs);
    announce_estimate("pairs", step_s * static_cast<double>(steps_per_repeat(planned, cores) * s.repeats + check_steps),
                      quiet);
    const std::vector<std::vector<int>> groups = restrict_groups(llc_groups(machine), s.cores);
    std::mt19937_64 check_rng(seed ^ 0x9e3779b97f4a7c15ULL);
    bool stopped = false;
    pairs_schedule_t schedule = plan_schedule(*crew, s, groups, check_rng, stopped);
    const bool concurrent = schedule.schedule == "concurrent";
    if (!stopped && steps_per_repeat(schedule, cores) != steps_per_repeat(planned, cores))
        announce_estimate("pairs", step_s * static_cast<double>(steps_per_repeat(schedule, cores) * s.repeats), quiet);

    progress_t progress = start_progress("pairs", static_cast<long>(pairs.size()) * s.repeats, quiet);
    std::mt19937_64 shuffle(seed);
    std::vector<repeat_t> repeats;
    double samples_s = 0;
    long steps = 0;
    const auto measuring = std::chrono::steady_clock::now();
    for (int r = 0; r < s.repeats && !stopped; ++r) {
        if (concurrent) {
            repeats.push_back(
                measure_round_repeat(*crew, s, r + 1, repeat_rounds(s.cores, schedule.round_size, groups, shuffle), progress));
        } else {
            pair_list_t order = pairs;
            std::shuffle(order.begin(), order.end(), shuffle);
            repeats.push_back(measure_repeat(*crew, s, r + 1, order, progress));
        }
        samples_s += repeats.back().samples_s;
        steps += repeats.back().steps;
        if (!repeats.back().record.complete)
            break;
    }
    schedule.measuring_s = seconds_since(measuring);
    progress_end(progress);
    crew.reset();
    const load_t load_after = load_average();
    const bool complete =
        !repeats.empty() && static_cast<int>(repeats.size()) == s.repeats && repeats.back().record.complete;
    schedule.rounds_per_repeat = steps_per_repeat(schedule, cores);
    schedule.step_s = steps > 0 ? schedule.measuring_s / static_cast<double>(steps) : 0;
    model_times(schedule, s.repeats);

    conclusions_t c = conclude(s, repeats, machine);
    pairs_result r;
    r.settings = {s.cores, mode_name(s.mode), s.samples, s.round_trips, s.repeats, seed, schedule.schedule, std::nullopt};
    r.common = {"pairs",
                complete,
                to_json(r.settings),
                figures_of(c, repeats),
                flags_of(c, load_before, load_after),
                findings(figure_phrase(s, static_cast<int>(repeats.size())), c, machine,
                         static_cast<int>(repeats.size()), complete),
                summary(s, c, machine, static_cast<int>(repeats.size()), complete)};
    if (steps > 0)
        r.common.findings.push_back(schedule_finding(schedule, s.repeats));
    else
        r.common.findings.push_back(schedule.note);
    for (const repeat_t& rep : repeats)
        r.repeats.push_back(rep.record);
    r.groups = groups_of(c);
    // Last, since everything above reads the maps.
    r.matrix = pairs_matrix_t{s.cores, std::move(c.m.figure), std::move(c.m.fastest), std::move(c.m.median)};
    r.timing = pairs_timing_t{samples_s, seconds_since(started)};
    r.schedule = schedule;
    r.load_before = load_before;
    r.load_after = load_after;
    return r;
}

pairs_result imported_pairs_study(const latency_matrix_t& file, const import_source_t& source, const std::vector<flag_t>& notes)
{
    // The thousandth of a nanosecond the survey keeps of its own figures.
    conclusions_t c;
    c.imported = true;
    c.m.figure = file;
    std::vector<std::vector<double>>& rows = c.m.figure.ns;
    parallel_rows(rows.size(), matrix_rows_each, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            for (double& v : rows[i])
                if (!std::isnan(v))
                    v = rounded(v);
    });
    const latency_matrix_t& m = c.m.figure;
    conclude_matrix(c, {});
    // The file's name and --name are the user's text: escaped here, where prose is made of them.
    const std::string name = printable(source.name);
    const std::string what = "imported from " + printable(source.source) + " (" + source.format + ")";
    std::vector<flag_t> flags = notes;
    for (flag_t& f : flags_of(c, {}, {}))
        flags.push_back(std::move(f));
    pairs_result r;
    r.settings.cores = m.cores;
    r.settings.imported = true;
    r.common = {"pairs",
                true,
                to_json(r.settings),
                // Each pair's figure is the file's, in the matrix; a figure per pair beside it would
                // repeat it (tens of millions of members for the largest files).
                figures_of(c, {}),
                flags,
                findings(what + "; " + (name.empty() ? "" : name + "; ") +
                             "the figures as the file gives them, not measured by this survey",
                         c, {}, 1, true),
                ""};
    r.common.summary = "Figures" + (name.empty() ? "" : " of " + name) + " " + what +
                       ", not measured by this survey: handing a cache line between two of the cores " +
                       format_core_list(m.cores) + " takes " + range_text(range_inside(m, m.cores)) + " one way (" +
                       count_text(c.measured_pairs, "pair", "pairs") + "). " + levels_clause(c);
    r.imported = source;
    r.groups = groups_of(c);
    // The fastest and median matrices would be the figures again: left empty, null in the file.
    // Last, since everything above reads the figures.
    r.matrix = pairs_matrix_t{m.cores, std::move(c.m.figure), {}, {}};
    return r;
}

namespace {

// A mode's figure under `key` ("near", "far"), as "median (min-max)"; empty when it has none.
std::string mode_figure(const pairs_result& r, const std::string& key)
{
    for (const figure_t& f : r.common.figures)
        if (f.key == key && f.value.median && f.value.min && f.value.max)
            return decimals_text(*f.value.median, 1) + " ns (" + decimals_text(*f.value.min, 1) + "-" +
                   decimals_text(*f.value.max, 1) + ")";
    return "";
}

std::string mode_phrase(const pairs_result& r)
{
    const std::string near = mode_figure(r, "near"), far = mode_figure(r, "far");
    if (near.empty() || far.empty())
        return "figures without a near/far split (see its matrix)";
    return near + " near and " + far + " far (median, and range over the pairs)";
}

}  // namespace

pairs_result with_load_store_mode(pairs_result r, const pairs_result& other)
{
    r.common.findings.push_back(
        "The two ping-pong modes model different code. The cas mode is a CAS hand-off: each side takes the line with a "
        "locked compare-and-swap, as a lock or a lock-free queue does; it took " +
        mode_phrase(r) +
        ". The load-store mode is a consumer polling with plain loads for a flag or a sequence number that a producer "
        "stores on its own line; it took " +
        mode_phrase(other) + ". Compare like with like: read the mode that matches the code you are placing.");
    r.other_modes.push_back(other);
    return r;
}

}  // namespace survey
