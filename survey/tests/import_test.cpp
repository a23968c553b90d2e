// Reading the matrices other tools write: each format read right, recognised from its content,
// and every kind of bad file refused with one line that says where and why.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files.h"
#include "import.h"
#include "report.h"
#include "survey_error.h"
#include "test_files.h"
#include "typed.h"

using namespace survey;

namespace {

using survey::read_matrix;

// The path is only joined, never checked for existence, which the test of a missing file near the
// end relies on.
std::string fixture(const std::string& name)
{
    return std::string(SURVEY_TEST_DATA) + "/import/" + name;
}

std::string published(const std::string& file)
{
    return std::string(SURVEY_TEST_DATA) + "/published/" + file;
}

// The c2clat run over cores 0-5 of this guest, as its text matrix.
const char* const kvm_text =
    " CPU    0    1    2    3    4    5\n"
    "   0    0  122  116  120  122  119\n"
    "   1  122    0  121   10   30   30\n"
    "   2  116  121    0  119  120  118\n"
    "   3  120   10  119    0   29   28\n"
    "   4  122   30  120   29    0   27\n"
    "   5  119   30  118   28   27    0\n";

// Shared by the text and the gnuplot form of the same run, so both are held to identical figures.
// The ASSERT on the CPU list leaves only this helper when it fails, not the calling test; it
// stands first because the lookups below need those CPUs.
void expect_kvm(const latency_matrix_t& m, const std::string& what)
{
    ASSERT_EQ(m.cores, (std::vector<int>{0, 1, 2, 3, 4, 5})) << what;
    EXPECT_EQ(pair_ns(m, 1, 3), 10) << what;
    // Asked with the higher CPU first: row 5, column 2 of the table holds 118. Together with the
    // line below it shows that the order of the two CPUs does not matter.
    EXPECT_EQ(pair_ns(m, 5, 2), 118) << what;
    EXPECT_EQ(pair_ns(m, 0, 1), pair_ns(m, 1, 0)) << what;
    // The input has 0 on the diagonal, so the reader must replace it. NaN compares unequal even to
    // itself, hence isnan and not EXPECT_EQ.
    EXPECT_TRUE(std::isnan(pair_ns(m, 4, 4))) << what << ": the diagonal is no figure";
    // Six CPUs make 6 * 5 / 2 = 15 pairs: each pair counts once, and the diagonal is left out.
    EXPECT_EQ(measured_values(m).size(), 15u) << what;
}

TEST(import_formats, c2clat_text_and_its_gnuplot_script_read_alike)
{
    const survey::imported_matrix text = read_matrix(kvm_text, "kvm.txt");
    EXPECT_EQ(text.format, "c2clat-text");
    expect_kvm(text.matrix, "text");
    const survey::imported_matrix script = survey::import_matrix_file(fixture("kvm-0-5.gp"));
    EXPECT_EQ(script.format, "c2clat-gnuplot");
    EXPECT_EQ(script.source, fixture("kvm-0-5.gp"));
    expect_kvm(script.matrix, "gnuplot script");
}

TEST(import_formats, a_data_block_reads_with_or_without_its_cpu_numbers)
{
    const std::string rows = "0 122 116\n122 0 121\n116 121 0\n";
    // All four blocks carry the same three figures and differ only in how the CPUs are numbered.
    // The second is 4 rows of 4 cells, the shape of a bare matrix of four CPUs, so its size alone
    // does not tell the numbering from the figures.
    struct {
        const char* shape;
        std::string block;
        std::vector<int> cpus;
    } cases[] = {
        {"bare figures", rows, {0, 1, 2}},
        {"a header row after a placeholder", "0 4 5 6\n4 0 122 116\n5 122 0 121\n6 116 121 0\n", {4, 5, 6}},
        {"a header row alone", "4 5 6\n4 0 122 116\n5 122 0 121\n6 116 121 0\n", {4, 5, 6}},
        {"row numbers alone", "4 0 122 116\n5 122 0 121\n6 116 121 0\n", {4, 5, 6}},
    };
    for (const auto& c : cases) {
        // The lines around the block and the comment inside it must not be taken for figures. The
        // opening has no spaces around << and the closing word is END, so neither the spacing nor
        // the word EOD may be assumed.
        const std::string script = "set title 'x'\n$m<<END\n# figures in ns\n" + c.block + "END\nplot $m matrix with image\n";
        const latency_matrix_t m = read_matrix(script, "m.gp").matrix;
        EXPECT_EQ(m.cores, c.cpus) << c.shape;
        // Pairs are looked up by CPU number, not by position: in the last three cases this asks
        // for CPUs 4 and 6.
        EXPECT_EQ(pair_ns(m, c.cpus[0], c.cpus[2]), 116) << c.shape;
        EXPECT_EQ(pair_ns(m, c.cpus[1], c.cpus[2]), 121) << c.shape;
    }
}

TEST(import_formats, the_lower_triangle_csv_of_a_published_machine)
{
    const survey::imported_matrix in = survey::import_matrix_file(published("apple-m1-pro.csv"));
    EXPECT_EQ(in.format, "core-to-core-latency-csv");
    ASSERT_EQ(in.matrix.cores.size(), 8u);
    // EXPECT_DOUBLE_EQ allows only a few units in the last place, so a figure rounded on import
    // fails here.
    EXPECT_DOUBLE_EQ(pair_ns(in.matrix, 0, 1), 52.66673416666668);  // row 2, column 1
    EXPECT_DOUBLE_EQ(pair_ns(in.matrix, 6, 7), 40.166313666666674);
    // 8 * 7 / 2 = 28: each pair of the eight CPUs has a figure.
    EXPECT_EQ(measured_values(in.matrix).size(), 28u);
    // The file is read again and hashed here, so the checksum must cover the raw bytes and not the
    // parsed matrix.
    EXPECT_EQ(in.checksum, survey::fnv1a64_text(read_file(published("apple-m1-pro.csv"))));
}

TEST(import_formats, a_lower_triangle_without_padding_reads_as_the_padded_one)
{
    const latency_matrix_t padded = read_matrix(",,\n1,,\n2,3,\n", "p.csv").matrix;
    // The blank first line is the row of CPU 0, which has no figures below the diagonal. A reader
    // that dropped leading blank lines would see two rows and lose a CPU.
    const latency_matrix_t bare = read_matrix("\n1\n2,3\n", "b.csv").matrix;
    ASSERT_EQ(bare.cores, padded.cores);
    for (const auto& [a, b] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}})
        EXPECT_EQ(pair_ns(bare, a, b), pair_ns(padded, a, b)) << a << "," << b;
    // A row short of its figures is still ragged.
    EXPECT_THROW(read_matrix("\n1\n2\n", "r.csv"), survey_error);
}

TEST(import_formats, an_empty_cell_is_a_pair_not_measured)
{
    // Row 3 has an empty first cell and 90 in the second, so the pair 0,2 is missing while its
    // neighbours keep their figures.
    const latency_matrix_t csv = read_matrix(",,\n20,,\n,90,\n", "stopped.csv").matrix;
    EXPECT_EQ(pair_ns(csv, 0, 1), 20);
    EXPECT_TRUE(std::isnan(pair_ns(csv, 0, 2)));
    // In the text form a dash marks the missing pair. Both halves have one here, so there is no
    // other half to take the figure from.
    const latency_matrix_t text = read_matrix("CPU 0 1 2\n0 0 20 -\n1 20 0 90\n2 - 90 0\n", "stopped.txt").matrix;
    EXPECT_TRUE(std::isnan(pair_ns(text, 2, 0)));
    EXPECT_EQ(pair_ns(text, 2, 1), 90);
}

TEST(import_formats, the_two_halves_of_a_square_matrix_are_averaged)
{
    // Three situations in one matrix: 0,1 has 20 and 30 and gives 25; 1,2 has a dash in one half,
    // so the 80 of the other stands alone and is not halved; 2,0 has 90 twice.
    const survey::imported_matrix read = read_matrix("CPU 0 1 2\n0 0 20 90\n1 30 0 -\n2 90 80 0\n", "halves.txt");
    const latency_matrix_t& m = read.matrix;
    EXPECT_EQ(pair_ns(m, 0, 1), 25);
    EXPECT_EQ(pair_ns(m, 1, 2), 80);
    EXPECT_EQ(pair_ns(m, 2, 0), 90);
    // 20 and 30 are 50% apart: said, not averaged in silence.
    ASSERT_EQ(read.notes.size(), 1u);
    // The single note belongs to the pair 0,1. A half that is missing does not count as a
    // disagreement.
    EXPECT_EQ(read.notes[0].kind, "asymmetric_matrix");
}

TEST(import_formats, halves_that_disagree_are_flagged_with_the_worst_pair)
{
    const survey::imported_matrix read =
        read_matrix("CPU 0 1 2\n0 0 20 90\n1 200 0 50\n2 95 52 0\n", "asymmetric.txt");
    // (20 + 200) / 2 = 110: the flag warns about the figure but does not stop the mean from being
    // used.
    EXPECT_EQ(pair_ns(read.matrix, 0, 1), 110);
    ASSERT_EQ(read.notes.size(), 1u);
    const flag_t& f = read.notes[0];
    EXPECT_EQ(f.details["pairs"], 1) << "5% apart (90 and 95, 50 and 52) is within the tolerance";
    EXPECT_EQ(f.a, 0);
    EXPECT_EQ(f.b, 1);
    // The two halves are reported as they were read, 20 from row 0 and 200 from row 1, since the
    // mean alone hides how far apart they were.
    EXPECT_EQ(f.details["row_a_ns"], 20);
    EXPECT_EQ(f.details["row_b_ns"], 200);
    EXPECT_NE(f.text.find("the mean of its two halves (110 ns there)"), std::string::npos) << f.text;
    // A symmetric matrix, and a lower triangle, have nothing to flag.
    EXPECT_TRUE(read_matrix(kvm_text, "kvm.txt").notes.empty());
    EXPECT_TRUE(read_matrix(",,\n20,,\n90,80,\n", "t.csv").notes.empty());
}

TEST(import_formats, a_script_with_two_data_blocks_names_the_one_read)
{
    const survey::imported_matrix read =
        read_matrix("$first << EOD\n0 20\n20 0\nEOD\n$second << EOD\n0 90\n90 0\nEOD\nplot $first matrix\n", "two.gp");
    EXPECT_EQ(pair_ns(read.matrix, 0, 1), 20);
    ASSERT_EQ(read.notes.size(), 1u);
    EXPECT_EQ(read.notes[0].kind, "data_blocks");
    EXPECT_NE(read.notes[0].text.find("$first (line 1)"), std::string::npos) << read.notes[0].text;
    EXPECT_NE(read.notes[0].text.find("line 5 left unread"), std::string::npos) << read.notes[0].text;
}

TEST(import_formats, one_byte_order_mark_is_skipped_and_kept_in_the_checksum)
{
    const std::string mark = "\xEF\xBB\xBF";
    // One text matrix and one CSV, since the mark sits before the first cell, where it could upset
    // both the recognition of the format and the parsing.
    for (const std::string& text : {std::string(kvm_text), std::string(",,\n20,,\n90,80,\n")}) {
        const survey::imported_matrix marked = read_matrix(mark + text, "marked");
        EXPECT_EQ(marked.checksum, survey::fnv1a64_text(mark + text));
        // Comparing the vectors works because measured_values leaves out the NaN cells; a single
        // NaN would make two equal matrices compare unequal.
        EXPECT_EQ(measured_values(marked.matrix), measured_values(read_matrix(text, "plain").matrix));
    }
}

TEST(import_formats, the_survey_pairs_csv_reads_back_as_the_survey_matrix)
{
    // What the survey writes for a pairs study reads back as that study's matrix.
    const nlohmann::json doc = nlohmann::json::parse(read_file(std::string(SURVEY_TEST_DATA) + "/survey_small.json"));
    const nlohmann::json& study = doc["studies"]["pairs"];
    const latency_matrix_t m = read_matrix(study_csv(typed(study)), "pairs.csv").matrix;
    EXPECT_EQ(nlohmann::json(m.cores), study["matrix"]["cores"]);
    const nlohmann::json& figures = study["matrix"]["figure_ns"];
    for (size_t i = 0; i < m.cores.size(); ++i)
        for (size_t j = 0; j < m.cores.size(); ++j) {
            // This loop walks by position through both halves and the diagonal, so a null in the
            // survey must come back as NaN and not as 0.
            if (map_cell(figures, i, j).is_null())
                EXPECT_TRUE(std::isnan(m.ns[i][j])) << i << "," << j;
            else
                EXPECT_NEAR(m.ns[i][j], map_cell(figures, i, j).get<double>(), 1e-3) << i << "," << j;
        }
    // Over repeats, the median of the fastest samples; a repeat without a figure counts for none.
    const std::string three = "repeat,core_a,core_b,mode,min_ns,median_ns,max_ns,mean_ns,samples\n"
                              "1,0,1,cas,30,31,40,32,100\n2,1,0,cas,20,21,25,22,100\n3,0,1,cas,50,51,60,52,100\n"
                              "1,0,2,cas,90,91,95,92,100\n2,0,2,cas,,,,,0\n1,1,2,cas,,,,,0\n";
    // The pair 0,1 has minimums 30, 20 and 50, whose median is 30; taking the middle repeat
    // without sorting would give 20. Repeat 2 names the pair as 1,0, and it must still join the
    // others. For 0,2 the empty repeat is left out, so 90 stands.
    const latency_matrix_t r = read_matrix(three, "three.csv").matrix;
    EXPECT_EQ(pair_ns(r, 0, 1), 30);
    EXPECT_EQ(pair_ns(r, 0, 2), 90);
    EXPECT_TRUE(std::isnan(pair_ns(r, 1, 2)));
    // Over an even number of repeats, the mean of the middle two.
    const std::string four = "repeat,core_a,core_b,mode,min_ns,median_ns,max_ns,mean_ns,samples\n"
                             "1,0,1,cas,30,31,40,32,100\n2,0,1,cas,20,21,25,22,100\n3,0,1,cas,50,51,60,52,100\n"
                             "4,0,1,cas,40,41,45,42,100\n1,0,2,cas,90,91,95,92,100\n2,0,2,cas,70,71,75,72,100\n";
    // Sorted, 0,1 has 20, 30, 40 and 50, giving (30 + 40) / 2 = 35; 0,2 has 70 and 90, giving 80.
    const latency_matrix_t even = read_matrix(four, "four.csv").matrix;
    EXPECT_EQ(pair_ns(even, 0, 1), 35);
    EXPECT_EQ(pair_ns(even, 0, 2), 80);
}

TEST(import_formats, are_recognised_from_the_content_and_named_ones_override_it)
{
    EXPECT_EQ(survey::recognise_format(kvm_text), "c2clat-text");
    EXPECT_EQ(survey::recognise_format(read_file(fixture("kvm-0-5.gp"))), "c2clat-gnuplot");
    EXPECT_EQ(survey::recognise_format(",,\n1,,\n2,3,\n"), "core-to-core-latency-csv");
    EXPECT_EQ(survey::recognise_format("\n1\n2,3\n"), "core-to-core-latency-csv") << "rows without padding";
    // The header is enough to recognise this format; no data row is needed.
    EXPECT_EQ(survey::recognise_format("repeat,core_a,core_b,mode,min_ns\n"), "survey-pairs-csv");
    EXPECT_EQ(survey::recognise_format("a,b\n1,2\n"), "");
    // A named format is read as such, so a file in another one is refused where it stops fitting.
    try {
        read_matrix(kvm_text, "kvm.txt", "core-to-core-latency-csv");
        ADD_FAILURE() << "a c2clat matrix read as a lower-triangle CSV";
    } catch (const survey_error& e) {
        // The heading and six CPU rows make 7 lines, so a triangle would be 7 cells wide, but the
        // first line has no comma and counts as 1 cell.
        EXPECT_STREQ(e.what(), "kvm.txt, row 1: 1 cells where 7 rows (one per CPU) make the matrix 7 wide");
    }
}

TEST(import_formats, the_checksum_is_fnv1a_over_the_bytes)
{
    // Both expected values are known FNV-1a results, so they test the algorithm and not just that
    // the function agrees with itself.
    EXPECT_EQ(survey::fnv1a64_text(""), "fnv1a64:cbf29ce484222325");
    EXPECT_EQ(survey::fnv1a64_text("a"), "fnv1a64:af63dc4c8601ec8c");
    // The extra newline changes no figure, yet the checksum must differ: it identifies the bytes,
    // not the matrix.
    EXPECT_NE(read_matrix(kvm_text, "a").checksum, read_matrix(std::string(kvm_text) + "\n", "a").checksum);
}

// Filled by position in the table below, so the order of the fields matters. The format comes last
// with a default, so that only cases that name a format have to give one.
struct bad_case_t {
    const char* fault;  // what passes if this case fails
    std::string text;
    // Matched as a part of the message, so a case can pin the place and the reason without
    // repeating the whole line.
    std::string must_say;
    std::string format = "";
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// bad_case_t. Without it a failing case would be printed as raw bytes.
void PrintTo(const bad_case_t& c, std::ostream* os)
{
    *os << c.fault;
}

class import_bad_file : public testing::TestWithParam<bad_case_t> {};

TEST_P(import_bad_file, is_refused_in_one_line_saying_where_and_why)
{
    const bad_case_t& c = GetParam();
    try {
        read_matrix(c.text, "bad", c.format);
        ADD_FAILURE() << c.fault << ": read without a word";
    } catch (const survey_error& e) {
        const std::string said = e.what();
        // rfind with position 0 can match only at the start, so the message must begin with the
        // source name given to read_matrix.
        EXPECT_EQ(said.rfind("bad", 0), 0u) << c.fault << ": " << said;
        EXPECT_NE(said.find(c.must_say), std::string::npos) << c.fault << ": " << said;
        EXPECT_EQ(said.find('\n'), std::string::npos) << c.fault << ": " << said;
    }
}

// Makes a header and no rows: 2 gives "CPU 0 1". With 4097 the expected message is about the
// number of CPUs and not the missing rows, so the limit has to be checked first.
std::string many_cpus_header(int n)
{
    std::string header = "CPU";
    for (int c = 0; c < n; ++c)
        header += " " + std::to_string(c);
    return header + "\n";
}

// Rows and columns in the messages count from 1 and include the header row and the column of CPU
// numbers. In the c2clat case with an off-diagonal zero, row 2 is CPU 0, column 2 its own
// diagonal, and column 3 the pair 0,1: a zero is accepted on the diagonal and refused beside it.
INSTANTIATE_TEST_SUITE_P(
    table, import_bad_file,
    testing::Values(
        bad_case_t{"an empty file is a matrix of no CPUs", " \n\n", "bad: the file is empty"},
        bad_case_t{"a file in no known format is guessed at", "hello\n", "the formats are core-to-core-latency-csv, c2clat-text, c2clat-gnuplot, survey-pairs-csv"},
        bad_case_t{"an unknown format name is ignored", kvm_text, "unknown format \"csv\"", "csv"},
        bad_case_t{"a ragged row is cut or padded", ",,\n1,,\n2,3\n", "bad, row 3: 2 cells where 3 rows"},
        bad_case_t{"text in a cell is taken as a pair not measured", ",,\n1,,\nx,3,\n", "bad, row 3, column 1: \"x\" is not a number"},
        bad_case_t{"a negative figure is taken", ",,\n1,,\n-2,3,\n", "bad, row 3, column 1: the figure -2 is negative"},
        bad_case_t{"a negative figure above -1 is taken", ",,\n1,,\n-0.5,3,\n", "bad, row 3, column 1: the figure -0.5 is negative"},
        bad_case_t{"a NaN figure is taken as not measured", ",,\n1,,\n2,nan,\n", "row 3, column 2: \"nan\" is not a finite figure"},
        bad_case_t{"an infinite figure is taken", "CPU 0 1\n0 0 inf\n1 inf 0\n", "bad, row 2, column 3: \"inf\" is not a finite figure"},
        bad_case_t{"a figure above the diagonal is dropped", ",,5\n1,,\n2,3,\n", "bad, row 1, column 3: a figure above the diagonal"},
        bad_case_t{"a figure just above the diagonal is dropped", ",,\n1,,4\n2,3,\n", "bad, row 2, column 3: a figure above the diagonal"},
        bad_case_t{"a c2clat matrix with rows missing is read as square", "CPU 0 1 2\n0 0 1 2\n1 1 0 3\n", "2 rows for 3 CPUs: the matrix is not square"},
        bad_case_t{"a c2clat row of the wrong length is read", "CPU 0 1 2\n0 0 1 2\n1 1 0\n2 2 3 0\n", "bad, row 3: 3 cells where 3 CPUs and the row's own number make 4"},
        bad_case_t{"a CPU named twice in the header is read", "CPU 0 1 1\n0 0 1 2\n1 1 0 3\n1 2 3 0\n", "bad, row 1, column 4: CPU 1 appears twice"},
        bad_case_t{"a CPU with two rows is read", "CPU 0 1 2\n0 0 1 2\n1 1 0 3\n1 2 3 0\n", "bad, row 4, column 1: CPU 1 has a second row"},
        bad_case_t{"a row for a CPU the header does not name is read", "CPU 0 1 2\n0 0 1 2\n1 1 0 3\n7 2 3 0\n", "bad, row 4, column 1: a row for CPU 7"},
        bad_case_t{"more CPUs than the survey reads are allocated", many_cpus_header(4097), "4097 CPUs, more than the 4096"},
        bad_case_t{"a matrix of zeros is grouped", ",,\n0,,\n0,0,\n", "bad, row 2, column 1: the figure 0 between two different CPUs"},
        bad_case_t{"an off-diagonal zero is reported as the nearest pair", "CPU 0 1 2\n0 0 0 30\n1 0 0 30\n2 30 30 0\n", "bad, row 2, column 3: the figure 0 between"},
        bad_case_t{"a figure of 1e300 is printed in 301 digits", ",,\n1e300,,\n2,3,\n", "bad, row 2, column 1: the figure 1e300 ns is outside what any machine takes"},
        bad_case_t{"a figure faster than a cycle is taken", "repeat,core_a,core_b,min_ns\n1,0,1,0.01\n", "bad, row 2, column 4: the figure 0.01 ns is outside"},
        bad_case_t{"two byte order marks are read", "\xEF\xBB\xBF\xEF\xBB\xBF,,\n1,,\n2,3,\n", "bad: it starts with two byte order marks"},
        bad_case_t{"a cell's control bytes reach the terminal", ",,\n1,,\n\x1B]0;T\a,3,\n", "\"\\x1B]0;T\\x07\" is not a number"},
        bad_case_t{"a matrix without a figure is grouped", ",,\n,,\n,,\n", "no pair of CPUs has a figure"},
        bad_case_t{"a data block that is never closed is read to the end", "$m << EOD\n0 1\n1 0\n", "bad, row 1: the data block opened here is never closed by EOD"},
        bad_case_t{"a script without a data block is taken for a matrix", "plot 'x.dat' matrix\n", "no data block", "c2clat-gnuplot"},
        bad_case_t{"a pair of a CPU with itself is read", "repeat,core_a,core_b,min_ns\n1,2,2,30\n", "bad, row 2, column 3: CPU 2 paired with itself"},
        bad_case_t{"a pair twice in one repeat is averaged", "repeat,core_a,core_b,min_ns\n1,0,1,30\n1,1,0,31\n", "bad, row 3: the pair 0,1 appears twice in repeat 1"},
        bad_case_t{"a pairs CSV without the figures' column is read", "repeat,core_a,core_b,max_ns\n1,0,1,30\n", "bad, row 1: no column min_ns", "survey-pairs-csv"}));

TEST(import_matrix_file, refuses_a_file_it_cannot_read)
{
    EXPECT_THROW(survey::import_matrix_file(fixture("no-such-file.csv")), survey_error);
}

// The default limit of every input, said of a matrix as such. The file is sparse: its size
// refuses it unread.
TEST(import_matrix_file, refuses_a_file_over_256_mib_as_a_matrix_file)
{
    temp_dir_t dir;
    // The stream is a temporary, closed at the end of this statement, before the file is resized.
    // The content is a valid small matrix.
    std::ofstream(dir / "big.csv", std::ios::binary) << ",,\n1,,\n2,3,\n";
    // One byte over the limit, so a comparison that is off by one is caught.
    std::filesystem::resize_file(dir / "big.csv", (size_t{256} << 20) + 1);
    try {
        survey::import_matrix_file(dir / "big.csv");
        ADD_FAILURE() << "a matrix file over 256 MiB is read";
    } catch (const survey_error& e) {
        // The words "a matrix file" are checked too, so a message that gave only the size would
        // fail.
        EXPECT_NE(std::string(e.what()).find("more than 256.0 MiB, the most a matrix file may be"), std::string::npos)
            << e.what();
    }
}

}  // namespace
