// Core placement and the parameter-block factories, in-process, on simulated processor counts.
//
// A placement is written as the cores handed out, in launch order: "R<core>" for a reader,
// "W<core>" for a writer, the main thread's own task first. In the direct walks "-" marks the
// point where the run lowers its pair count (after the main task's partner, then after every
// further pair); plan_tasks() does that itself, so the marks are skipped when comparing with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "zarnith_api.h"

namespace {

// Saves the settings and the core manager that these tests change, and puts them back.
class settings_guard {
public:
    settings_guard()
        : pinmap_(pinmap), data_size_(data_size), readers_(readers_size), writers_(writers_size),
          shift_(core_shift), gap_(core_gap), inc_(coreinc), repeats_(repeats), disjunct_(disjunct_data),
          pairs_(reader_writer_pairs)
    {
    }
    ~settings_guard()
    {
        pinmap = pinmap_;
        data_size = data_size_;
        readers_size = readers_;
        writers_size = writers_;
        core_shift = shift_;
        core_gap = gap_;
        coreinc = inc_;
        repeats = repeats_;
        disjunct_data = disjunct_;
        reader_writer_pairs = pairs_;
    }
    settings_guard(const settings_guard&) = delete;
    settings_guard& operator=(const settings_guard&) = delete;

private:
    pinmap_t pinmap_;
    size_t data_size_;
    int32_t readers_, writers_, shift_, gap_, inc_, repeats_, disjunct_, pairs_;
};

struct placement_case {
    const char* name;
    const char* order;  // expected cores in launch order, with the pair-count marks
    int32_t cores = 8;
    int32_t readers = 2;
    int32_t writers = 1;
    int32_t shift = 0;
    int32_t gap = 0;
    int32_t inc = 1;
    bool pairing = false;
};

std::ostream& operator<<(std::ostream& os, const placement_case& c)
{
    return os << c.name;
}

// The run's set-up before the first core is drawn: the pair count is clamped to the number of
// pairs, then the core manager is started.
void set_up_run(const placement_case& c)
{
    readers_size = c.readers;
    writers_size = c.writers;
    core_shift = c.shift;
    core_gap = c.gap;
    coreinc = c.inc;
    reader_writer_pairs = c.pairing ? std::min(c.readers, c.writers) : 0;
    init_pinmap_cores(c.cores);
}

std::vector<std::string> tokens(const char* order)
{
    std::istringstream in(order);
    std::vector<std::string> out;
    for (std::string t; in >> t;)
        out.push_back(t);
    return out;
}

// Cores drawn one by one from the core manager, following the marked order.
std::string walk(const char* order)
{
    std::string drawn;
    for (const std::string& t : tokens(order)) {
        if (t == "-") {
            EXPECT_GT(reader_writer_pairs, 0) << "the case lowers a pair count that is already 0";
            --reader_writer_pairs;
            continue;
        }
        int32_t core = t[0] == 'R' ? next_reader_core() : next_writer_core();
        drawn += (drawn.empty() ? "" : " ") + std::string(1, t[0]) + std::to_string(core);
    }
    return drawn;
}

std::string without_marks(const char* order)
{
    std::string out;
    for (const std::string& t : tokens(order))
        if (t != "-")
            out += (out.empty() ? "" : " ") + t;
    return out;
}

std::string describe(const std::vector<planned_task_t>& plan)
{
    std::string out;
    for (const planned_task_t& t : plan)
        out += (out.empty() ? "" : " ") + std::string(t.reader ? "R" : "W") + std::to_string(t.core);
    return out;
}

void expect_same_pinmap(const pinmap_t& before)
{
    EXPECT_EQ(pinmap.initialized, before.initialized);
    EXPECT_EQ(pinmap.writer_core, before.writer_core);
    EXPECT_EQ(pinmap.remaining_writers, before.remaining_writers);
    EXPECT_EQ(pinmap.reader_core, before.reader_core);
    EXPECT_EQ(pinmap.remaining_readers, before.remaining_readers);
    EXPECT_EQ(pinmap.max_cores, before.max_cores);
}

class placement : public ::testing::TestWithParam<placement_case> {
protected:
    settings_guard guard_;
};

// The plan of the run, and the same placement drawn directly from the core manager; the plan
// must leave the core manager and the pair count as it found them.
TEST_P(placement, plan_and_direct_draws_follow_launch_order)
{
    const placement_case& c = GetParam();
    set_up_run(c);
    const pinmap_t before = pinmap;
    const int32_t pairs_before = reader_writer_pairs;

    std::vector<planned_task_t> plan = plan_tasks();
    EXPECT_EQ(describe(plan), without_marks(c.order));
    for (const planned_task_t& t : plan)
        EXPECT_EQ(t.offset, 0) << "without disjunct data every block starts at the area";
    expect_same_pinmap(before);
    EXPECT_EQ(reader_writer_pairs, pairs_before);

    set_up_run(c);
    EXPECT_EQ(walk(c.order), without_marks(c.order));
    EXPECT_EQ(pinmap.remaining_readers, 0);
    EXPECT_EQ(pinmap.remaining_writers, 0);
    EXPECT_EQ(reader_writer_pairs, 0);
}

// Each side's step looks at the other side's count, at every call. The run never draws a reader
// while pairs remain but writers don't, so this order is drawn by hand: with the pair count
// still 1, the readers after the only writer step by one core, not two.
TEST(placement_steps, reader_step_looks_at_remaining_writers)
{
    settings_guard guard;
    set_up_run({.name = "pairs_r3_w1_unlowered", .order = "", .readers = 3, .pairing = true});
    EXPECT_EQ(walk("R W R R"), "R0 W1 R2 R3");
}

std::string case_name(const ::testing::TestParamInfo<placement_case>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    worked_examples, placement,
    ::testing::Values(
        placement_case{.name = "defaults", .order = "R0 R1 W2"},
        placement_case{.name = "coreinc_2", .order = "R0 R2 W4", .inc = 2},
        placement_case{.name = "shift_1", .order = "R1 R2 W3", .shift = 1},
        placement_case{.name = "gap_2", .order = "R0 R1 W4", .gap = 2},
        placement_case{.name = "r4_w2", .order = "R0 R1 R2 R3 W4 W5", .readers = 4, .writers = 2},
        placement_case{.name = "r0_w3", .order = "W0 W1 W2", .readers = 0, .writers = 3},
        placement_case{.name = "r0_w2_shift_1_gap_1", .order = "W2 W3", .readers = 0, .writers = 2, .shift = 1,
                       .gap = 1},
        placement_case{.name = "pairs_r2_w2", .order = "R0 W1 - R2 W3 -", .writers = 2, .pairing = true},
        placement_case{.name = "pairs_r2_w2_coreinc_2", .order = "R0 W2 - R4 W6 -", .writers = 2, .inc = 2,
                       .pairing = true},
        placement_case{.name = "pairs_r3_w2", .order = "R0 W1 - R2 W3 - R4", .readers = 3, .writers = 2,
                       .pairing = true},
        placement_case{.name = "pairs_r2_w3", .order = "R0 W1 - R2 W3 - W4", .writers = 3, .pairing = true},
        placement_case{.name = "pairs_r2_w3_gap_2", .order = "R0 W1 - R2 W3 - W6", .writers = 3, .gap = 2,
                       .pairing = true},
        placement_case{.name = "pairs_r2_w1", .order = "R0 W1 - R2", .pairing = true},
        placement_case{.name = "pairs_r3_w3_shift_5", .order = "R5 W6 - R7 W0 - R1 W2 -", .readers = 3,
                       .writers = 3, .shift = 5, .pairing = true},
        placement_case{.name = "pairs_asked_r0_w2", .order = "W0 W1", .readers = 0, .writers = 2,
                       .pairing = true},
        placement_case{.name = "cores4_shift_2_r1_w3", .order = "R2 W3 W0 W1", .cores = 4, .readers = 1,
                       .writers = 3, .shift = 2},
        placement_case{.name = "cores4_pairs_r2_w2_coreinc_2_repeat", .order = "R0 W2 - R0 W2 -", .cores = 4,
                       .writers = 2, .inc = 2, .pairing = true},
        placement_case{.name = "cores4_shift_2_writer_unreduced", .order = "R2 R3 W4", .cores = 4, .shift = 2},
        placement_case{.name = "cores4_coreinc_2_writer_unreduced", .order = "R0 R2 W4", .cores = 4,
                       .inc = 2}),
    case_name);

// Beyond the worked examples: pairs 3R/1W (lone readers after the one pair), the first reader
// left unreduced, the first writer reduced when it is a partner, and a gap that only the lone
// writers see.
INSTANTIATE_TEST_SUITE_P(
    more_orders, placement,
    ::testing::Values(
        placement_case{.name = "pairs_r3_w1", .order = "R0 W1 - R2 R3", .readers = 3, .pairing = true},
        placement_case{.name = "cores4_shift_5_reader_unreduced", .order = "R5 R2 W7", .cores = 4, .shift = 5},
        placement_case{.name = "cores4_pairs_shift_3_partner_reduced", .order = "R3 W0 -", .cores = 4,
                       .readers = 1, .shift = 3, .pairing = true},
        placement_case{.name = "pairs_r1_w3_gap_1", .order = "R0 W1 - W3 W4", .readers = 1, .writers = 3,
                       .gap = 1, .pairing = true}),
    case_name);

// The remainder is signed and truncating: sums below zero stay negative (a floored remainder
// would give 6 for -2 on 8 processors), and the unreduced first writer may be negative too.
INSTANTIATE_TEST_SUITE_P(
    negative_shift, placement,
    ::testing::Values(
        placement_case{.name = "shift_m3", .order = "R-3 R-2 W-1", .shift = -3},
        placement_case{.name = "shift_m3_w3", .order = "R-3 R-2 W-1 W0 W1", .writers = 3, .shift = -3},
        placement_case{.name = "shift_m11_r3", .order = "R-11 R-2 R-1 W-8", .readers = 3, .shift = -11},
        placement_case{.name = "pairs_shift_m3", .order = "R-3 W-2 - R-1 W0 -", .writers = 2, .shift = -3,
                       .pairing = true}),
    case_name);

// ---------------------------------------------------------------------------------------------
// Parameter-block factories

struct block_case {
    const char* name;
    int32_t disjunct;
    int32_t remaining_readers;
    int32_t remaining_writers;
    size_t slice;
    int64_t reader_offset;
    int64_t writer_offset;
};

std::ostream& operator<<(std::ostream& os, const block_case& c)
{
    return os << c.name;
}

class placement_blocks : public ::testing::TestWithParam<block_case> {
protected:
    settings_guard guard_;
};

int64_t offset_in(const parameters_t* p, const data_t* area)
{
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p->data) - reinterpret_cast<uintptr_t>(area));
}

// Every field of a new block, with the slice picked from the core manager's count of the
// block's own role as it stands at the call. The arguments differ from the settings, so a
// factory that reads the settings instead of its arguments shows.
TEST_P(placement_blocks, fill_block_from_arguments_and_counter)
{
    const block_case& c = GetParam();
    disjunct_data = c.disjunct;
    pinmap.remaining_readers = c.remaining_readers;
    pinmap.remaining_writers = c.remaining_writers;
    alignas(64) static data_t area[64];
    pthread_barrier_t barrier;
    const int32_t sweeps = 7;

    parameters_t* r = create_reader_params(area, &barrier, sweeps, c.slice);
    parameters_t* w = create_writer_params(area, &barrier, sweeps, c.slice);
    for (parameters_t* p : {r, w}) {
        SCOPED_TRACE(p == r ? "reader block" : "writer block");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->size, c.slice);
        EXPECT_EQ(p->repeat, sweeps);
        EXPECT_EQ(p->barrier, &barrier);
        EXPECT_EQ(p->value, 0);
    }
    EXPECT_EQ(offset_in(r, area), c.reader_offset);
    EXPECT_EQ(offset_in(w, area), c.writer_offset);
    EXPECT_NE(r, w);
    EXPECT_EQ(pinmap.remaining_readers, c.remaining_readers) << "a factory must not draw";
    EXPECT_EQ(pinmap.remaining_writers, c.remaining_writers) << "a factory must not draw";
}

std::string block_name(const ::testing::TestParamInfo<block_case>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    slices, placement_blocks,
    ::testing::Values(
        block_case{"disjunct_r3_w1", 1, 3, 1, 1024, 2048, 0},
        block_case{"disjunct_r1_w3", 1, 1, 3, 1024, 0, 2048},
        block_case{"disjunct_same_count_shares_slice", 1, 2, 2, 96, 96, 96},
        block_case{"disjunct_offset_beyond_32_bits", 1, 4, 2, size_t{3} << 30, int64_t{9} << 30, int64_t{3} << 30},
        block_case{"shared_r3_w2", 0, 3, 2, 1024, 0, 0},
        block_case{"shared_size_0", 0, 1, 1, 0, 0, 0}),
    block_name);

// The run's order: a block is created for a thread right before its core is drawn, so with
// disjunct data 3 readers of 1024 bytes get 2048, 1024, 0, and without it all start at the area.
TEST(placement_blocks_in_launch, reader_blocks_walk_down_the_slices)
{
    settings_guard guard;
    alignas(64) static data_t area[3 * 1024];
    pthread_barrier_t barrier;
    for (int32_t disjunct : {1, 0}) {
        SCOPED_TRACE(disjunct ? "disjunct data" : "shared data");
        disjunct_data = disjunct;
        readers_size = 3;
        writers_size = 0;
        init_pinmap_cores(8);
        std::vector<int64_t> offsets;
        while (pinmap.remaining_readers != 0) {
            offsets.push_back(offset_in(create_reader_params(area, &barrier, 1, 1024), area));
            next_reader_core();
        }
        const std::vector<int64_t> expected = disjunct ? std::vector<int64_t>{2048, 1024, 0} : std::vector<int64_t>(3, 0);
        EXPECT_EQ(offsets, expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Planned slices with disjunct data

struct slice_plan_case {
    const char* name;
    int32_t readers;
    int32_t writers;
    bool pairing;
    size_t slice;
    const char* order;  // "R<offset>" / "W<offset>" in launch order
};

std::ostream& operator<<(std::ostream& os, const slice_plan_case& c)
{
    return os << c.name;
}

class placement_slice_plan : public ::testing::TestWithParam<slice_plan_case> {
protected:
    settings_guard guard_;
};

TEST_P(placement_slice_plan, blocks_start_at_their_slices)
{
    const slice_plan_case& c = GetParam();
    disjunct_data = 1;
    data_size = c.slice;
    set_up_run({.name = c.name, .order = "", .readers = c.readers, .writers = c.writers, .pairing = c.pairing});
    const pinmap_t before = pinmap;
    const int32_t pairs_before = reader_writer_pairs;

    std::string got;
    for (const planned_task_t& t : plan_tasks())
        got += (got.empty() ? "" : " ") + std::string(t.reader ? "R" : "W") + std::to_string(t.offset);
    EXPECT_EQ(got, c.order);
    expect_same_pinmap(before);
    EXPECT_EQ(reader_writer_pairs, pairs_before);
}

std::string slice_plan_name(const ::testing::TestParamInfo<slice_plan_case>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    disjunct, placement_slice_plan,
    ::testing::Values(
        slice_plan_case{"r3_w1", 3, 1, false, 1024, "R2048 R1024 R0 W0"},
        slice_plan_case{"pairs_r2_w2_partners_share", 2, 2, true, 1024, "R1024 W1024 R0 W0"},
        slice_plan_case{"pairs_r3_w1", 3, 1, true, 100, "R200 W0 R100 R0"},
        slice_plan_case{"r0_w3", 0, 3, false, 64, "W128 W64 W0"}),
    slice_plan_name);

}  // namespace
