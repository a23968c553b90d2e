// The settings echo line by line: each line shows its own setting. The runs give the settings
// values that differ from each other wherever they can (a size, sweeps, counts, shift and gap
// that no other line holds, one flag at a time), so that a line showing a neighbour's setting,
// or the same setting twice, gets a value it should not have.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

struct settings_t {
    long data_size = 1024;
    int repeats = 100;
    int readers = 2;
    std::string reader_function = "reader";
    int writers = 1;
    std::string writer_function = "writer";
    int shift = 0;
    int gap = 0;
    int pairing = 0;
    int dependent_write = 0;
    int dependent_write_atomic = 0;
    int dependent_write_cas = 0;
    int aligned_only = 0;
    int conditional_cas = 0;
    int cas_condition = 0;
    int disjunct_data = 0;
    std::string hook = "nop()";
};

std::vector<std::string> echo_of(const settings_t& s)
{
    auto n = [](long v) { return std::to_string(v); };
    return {
        "data size:    " + n(s.data_size),
        "repeats:      " + n(s.repeats),
        "readers: " + n(s.readers),
        "reader function: " + s.reader_function,
        "writers: " + n(s.writers),
        "writer function: " + s.writer_function,
        "repeats: " + n(s.repeats),
        "core shift: " + n(s.shift),
        "core gap: " + n(s.gap),
        "pairing: " + n(s.pairing),
        "dependent write: " + n(s.dependent_write),
        "dependent write atomic: " + n(s.dependent_write_atomic),
        "dependent write cas: " + n(s.dependent_write_cas),
        "dependent write access aligned only: " + n(s.aligned_only),
        "conditional cas: " + n(s.conditional_cas),
        "cas condition: " + n(s.cas_condition),
        "disjunct data: " + n(s.disjunct_data),
        "barrier: " + s.hook,
        "cores: " + n(online_cores()),
        "-------",
    };
}

// The 20 lines of the echo at the start of standard error.
std::vector<std::string> echo_part(const std::string& err)
{
    std::vector<std::string> lines = split_lines(err);
    if (lines.size() > 20)
        lines.resize(20);
    return lines;
}

// No reader, two writers on the first two consecutive allowed cores (a shift k beyond them and a
// gap of -k cancel), 4160 bytes, 7 sweeps: every number of the echo differs from every other one
// and from the flags' 0.
settings_t base_settings()
{
    settings_t s;
    s.data_size = 4160;
    s.repeats = 7;
    s.readers = 0;
    s.writers = 2;
    const int first = std::max(allowed_shift(2), 0);
    int k = 5;
    while (first + k == s.repeats || first + k == online_cores())
        ++k;
    s.shift = first + k;
    s.gap = -k;
    return s;
}

std::vector<std::string> base_args()
{
    const settings_t s = base_settings();
    return {"-m", "4160", "-X", "7", "-r", "0", "-w", "2", "-s", std::to_string(s.shift), "-g", std::to_string(s.gap)};
}

struct echo_row_t {
    const char* name;
    std::vector<std::string> args;  // after the base arguments
    void (*change)(settings_t&);    // what they change in the base settings
};

std::ostream& operator<<(std::ostream& os, const echo_row_t& row)
{
    return os << row.name;
}

// One flag at a time (two where -l needs its partner), so that every flag line is the only 1.
const echo_row_t rows[] = {
    {"base", {}, [](settings_t&) {}},
    {"dependent_write", {"-d"},
     [](settings_t& s) {
         s.dependent_write = 1;
         s.reader_function = "reader_dependent_write";
     }},
    {"atomic", {"-a"},
     [](settings_t& s) {
         s.dependent_write_atomic = 1;
         s.writer_function = "writer_atomic_increment";
     }},
    {"cas", {"-c"},
     [](settings_t& s) {
         s.dependent_write_cas = 1;
         s.writer_function = "writer_cas_increment";
     }},
    {"atomic_aligned", {"-a", "-l"},
     [](settings_t& s) {
         s.dependent_write_atomic = 1;
         s.aligned_only = 1;
         s.writer_function = "writer_atomic_increment_aligned";
     }},
    {"cas_aligned", {"-c", "-l"},
     [](settings_t& s) {
         s.dependent_write_cas = 1;
         s.aligned_only = 1;
         s.writer_function = "writer_cas_increment_aligned";
     }},
    // Writers on two neighbouring cores: one of each parity, so the parity runs finish.
    {"conditional_cas", {"-f"},
     [](settings_t& s) {
         s.conditional_cas = 1;
         s.writer_function = "writer_conditional_cas";
     }},
    {"cas_condition", {"-e"},
     [](settings_t& s) {
         s.cas_condition = 1;
         s.writer_function = "writer_cas_condition";
     }},
    {"disjunct_data", {"-j"}, [](settings_t& s) { s.disjunct_data = 1; }},
    {"cross_access", {"-x"},
     [](settings_t& s) {
         s.reader_function = "reader_cross_access";
         s.writer_function = "writer_cross_access";
     }},
    // Without readers there is no pair: the echo shows the clamped count.
    {"pairs_without_readers", {"-p"}, [](settings_t&) {}},
    {"kernels_by_name", {"-R", "writer_global_data", "-W", "reader_cross_access"},
     [](settings_t& s) {
         s.reader_function = "writer_global_data";
         s.writer_function = "reader_cross_access";
     }},
    {"counter_hook", {"-b", "counter"}, [](settings_t& s) { s.hook = "counter()"; }},
};

class echo_lines : public testing::TestWithParam<echo_row_t> {};

TEST_P(echo_lines, every_line_shows_its_own_setting)
{
    NEED_CORES(2);
    std::vector<std::string> args = base_args();
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    settings_t want = base_settings();
    GetParam().change(want);
    run_result_t r = run_zarnith(args, 30);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(echo_part(r.err), echo_of(want));
}

INSTANTIATE_TEST_SUITE_P(echo, echo_lines, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<echo_row_t>& info) { return std::string(info.param.name); });

// The pair count is the smaller of the two counts, so it always equals one of them: two runs, one
// with fewer writers and one with fewer readers, tell the pairing line from both count lines.
TEST(echo_pairs, the_pairing_line_shows_the_pair_count_not_a_thread_count)
{
    NEED_CORES(5);
    struct {
        std::vector<std::string> args;
        int readers, writers;
    } cases[] = {
        {{"-p", "-r", "3", "-w", "2"}, 3, 2},
        {{"-p", "-r", "2", "-w", "3"}, 2, 3},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-m", "4160", "-X", "7"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args[5] + " readers, " + args[7] + " writers");
        args = on_allowed_cores(5, args);
        settings_t want;
        want.data_size = 4160;
        want.repeats = 7;
        want.readers = c.readers;
        want.writers = c.writers;
        want.pairing = 2;
        want.shift = allowed_shift(5);
        run_result_t r = run_zarnith(args, 30);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(echo_part(r.err), echo_of(want));
    }
}

}  // namespace
