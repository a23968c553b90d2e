// Rows spread over workers: each row done once, the first failure in row order reported, and the
// matrix read and the document text the same as one core makes them.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cores.h"
#include "import.h"
#include "json_input.h"
#include "parallel.h"
#include "pairs_result.h"
#include "pairs_study.h"
#include "survey_error.h"

using namespace survey;
using nlohmann::json;

namespace {

// What `work` gives with the calling thread (and so every worker count) held to one core.
template <typename T>
T on_one_core(const std::function<T()>& work)
{
    cpu_set_t all, one;
    EXPECT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    CPU_SET(allowed_cores().front(), &one);
    EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    T result = work();
    EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    return result;
}

// A lower-triangle file of `n` CPUs with figures of every shape the reader meets: whole,
// thousandths, long fractions, blanks around them, and pairs not measured.
std::string lower_triangle(size_t n)
{
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            if (j > 0)
                text += ',';
            if (j >= i || (i * 7 + j) % 97 == 0)
                continue;
            const double v = 10 + static_cast<double>((i * 31 + j * 17) % 400) / (j % 3 == 0 ? 1 : j % 3 == 1 ? 8 : 7);
            text += (j % 5 == 0 ? " " : "") + std::to_string(v);
        }
        text += '\n';
    }
    return text;
}

std::string refusal_of(const std::function<void()>& work)
{
    try {
        work();
    } catch (const survey_error& e) {
        return e.what();
    }
    return "";
}

bool same_cells(const latency_matrix_t& a, const latency_matrix_t& b)
{
    if (a.cores != b.cores || a.ns.size() != b.ns.size())
        return false;
    for (size_t i = 0; i < a.ns.size(); ++i)
        if (a.ns[i].size() != b.ns[i].size() ||
            std::memcmp(a.ns[i].data(), b.ns[i].data(), a.ns[i].size() * sizeof(double)) != 0)
            return false;
    return true;
}

void need_two_cores()
{
    if (allowed_cores().size() < 2)
        GTEST_SKIP() << "needs two cores to run on, this process may use " << allowed_cores().size();
}

}  // namespace

TEST(parallel_rows, every_row_is_done_once_in_runs_of_consecutive_rows)
{
    for (const size_t items : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}, size_t{4099}}) {
        std::vector<std::atomic<int>> done(items);
        std::atomic<size_t> runs{0};
        parallel_rows(items, 100, [&](size_t begin, size_t end) {
            EXPECT_LE(begin, end);
            ++runs;
            for (size_t i = begin; i < end; ++i)
                ++done[i];
        });
        for (size_t i = 0; i < items; ++i)
            ASSERT_EQ(done[i], 1) << "row " << i << " of " << items;
        EXPECT_EQ(runs, worker_count(items, 100)) << items << " rows";
    }
}

TEST(parallel_rows, workers_are_the_cores_allowed_capped_and_never_none)
{
    const size_t cores = allowed_cores().size();
    EXPECT_EQ(worker_count(0, 256), 1u);
    EXPECT_EQ(worker_count(255, 256), 1u);
    EXPECT_EQ(worker_count(1u << 20, 256), std::min(cores, max_workers));
    EXPECT_EQ(worker_count(2 * 256, 256), std::min<size_t>(cores, 2));
    EXPECT_EQ(on_one_core<size_t>([] { return worker_count(1u << 20, 1); }), 1u);
}

TEST(parallel_rows, a_sort_over_workers_gives_what_one_sort_gives)
{
    // Sizes on one run and on several, each with runs of one figure repeated across the bounds.
    for (const size_t size : {size_t{0}, size_t{5}, size_t{1} << 17, (size_t{1} << 20) + 7}) {
        std::vector<double> v(size);
        for (size_t i = 0; i < size; ++i)
            v[i] = static_cast<double>((i * 2654435761u) % 5000) / 8;
        std::vector<double> expected = v;
        std::sort(expected.begin(), expected.end());
        parallel_sort(v);
        EXPECT_EQ(v, expected) << size << " figures";
    }
}

TEST(parallel_rows, the_failure_of_the_earliest_row_is_the_one_thrown)
{
    need_two_cores();
    // Rows 300 and 3,000 fail; a loop in order meets 300 first, whichever worker finishes first.
    for (int round = 0; round < 20; ++round)
        try {
            parallel_rows(4000, 100, [](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i)
                    if (i == 300 || i == 3000)
                        throw std::runtime_error("row " + std::to_string(i));
            });
            FAIL() << "nothing thrown";
        } catch (const std::runtime_error& e) {
            ASSERT_STREQ(e.what(), "row 300");
        }
}

TEST(parallel_rows, a_large_matrix_reads_and_writes_as_on_one_core)
{
    need_two_cores();
    const size_t n = 4 * matrix_rows_each;  // rows for four workers
    ASSERT_GE(worker_count(n, matrix_rows_each), 2u);
    const std::string text = lower_triangle(n);
    const imported_matrix many = read_matrix(text, "big.csv");
    const imported_matrix one = on_one_core<imported_matrix>([&] { return read_matrix(text, "big.csv"); });
    EXPECT_TRUE(same_cells(many.matrix, one.matrix));
    EXPECT_TRUE(std::isnan(many.matrix.ns[97][0])) << "the pair left empty";

    json rows = json::array();
    for (const std::vector<double>& row : many.matrix.ns) {
        json& r = rows.emplace_back(json::array());
        for (double v : row)
            r.push_back(std::isnan(v) ? json(nullptr) : json(v));
    }
    const json document = {{"matrix", {{"cores", many.matrix.cores}, {"figure_ns", rows}}}, {"after", {1, 2}}};
    const std::string written = json_document_text(document, {"figure_ns"});
    EXPECT_EQ(written, on_one_core<std::string>([&] { return json_document_text(document, {"figure_ns"}); }));
    EXPECT_EQ(json::parse(written), document);

    // The study made of it, figures rounded and its matrix built row by row.
    const import_source_t source{"big.csv", many.format, many.checksum, ""};
    const json study = to_json(imported_pairs_study(many.matrix, source, {}));
    EXPECT_EQ(study, on_one_core<json>([&] { return to_json(imported_pairs_study(many.matrix, source, {})); }));
    EXPECT_EQ(study.at("matrix").at("figure_ns").size(), n);
}

TEST(parallel_rows, a_bad_cell_is_refused_as_on_one_core)
{
    need_two_cores();
    const size_t n = 1024;
    std::string text = lower_triangle(n);
    // Cells spoiled in row 600 and, later in the file, row 1000: the refusal names row 600.
    const auto spoil = [&](size_t row, const std::string& with) {
        size_t at = 0;
        for (size_t i = 0; i + 1 < row; ++i)
            at = text.find('\n', at) + 1;
        text.replace(at + text.substr(at).find(',') + 1, 0, with);
    };
    spoil(1000, "x");
    spoil(600, "-3");
    const std::string many = refusal_of([&] { read_matrix(text, "big.csv"); });
    EXPECT_NE(many.find("row 600, column 2"), std::string::npos) << many;
    EXPECT_EQ(many, on_one_core<std::string>([&] { return refusal_of([&] { read_matrix(text, "big.csv"); }); }));
}
