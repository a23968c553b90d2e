// Latency matrices that other tools wrote, read into the survey's matrix: one-way ns, symmetric,
// NaN on the diagonal and for pairs not measured. Every refusal is a survey_error of one line that
// says where ("FILE, row R, column C: …") and why.
#pragma once

#include <string>
#include <vector>

#include "groups.h"
#include "json_input.h"
#include "study_result.h"

namespace survey {

// The formats, by the names that select them:
//   "core-to-core-latency-csv": one row per CPU, no header, row i holding CPU i's figures with
//       CPUs 0 … i-1 and nothing from the diagonal on (the first row empty);
//   "c2clat-text": a header row "CPU 0 1 …", then a row per CPU starting with its number, a figure
//       per CPU of the header, 0 on the diagonal;
//   "c2clat-gnuplot": a gnuplot script holding such a matrix in a data block ($name << EOD … EOD),
//       with or without the row of CPU numbers and the column of them;
//   "survey-pairs-csv": the pairs CSV the survey writes; a pair's figure is the median over repeats
//       of its fastest sample (min_ns), as in the survey's own matrix; in the CSV of an imported
//       map, which has no repeats, its one figure (figure_ns).
// An empty cell (or "-" where cells are set apart by blanks) is a pair not measured; where both
// halves of a square matrix hold a figure for a pair, the pair's figure is their mean.
std::vector<std::string> matrix_formats();

// The format that `text` is written in, recognised from its content; empty when none fits.
std::string recognise_format(const std::string& text);

struct imported_matrix {
    latency_matrix_t matrix;
    std::string source;    // the file's name as given
    std::string format;    // one of matrix_formats()
    std::string checksum;  // "fnv1a64:" and 16 hex digits, over the bytes as read
    // What reading had to decide, for the study's flags: halves of a square matrix that disagree
    // ("asymmetric_matrix", with its worst pair), a script with more data blocks than the one read
    // ("data_blocks").
    std::vector<flag_t> notes;
};

// Reads `text` (the bytes of `source`) in `format`, or in the format recognised when it is empty.
// Refuses an unknown or unrecognised format naming the known ones, an empty file, a ragged or
// non-square matrix, text where a number belongs, negative, NaN or infinite figures, a pair's
// figure outside what any machine can take (min_pair_ns to max_pair_ns; 0 off the diagonal among
// them), duplicate CPU numbers, more than max_cpus CPUs, a matrix without a measured pair. One
// byte order mark is skipped, two are refused.
imported_matrix read_matrix(const std::string& text, const std::string& source, const std::string& format = "");

// read_matrix over the bytes of the file at `path`; refuses a file that cannot be read, or one
// larger than `limits` allows (its `what` is taken as "matrix file").
imported_matrix import_matrix_file(const std::string& path, const std::string& format = "",
                                   const input_limits_t& limits = {});

constexpr int max_cpus = 4096;

// The bounds of a one-way figure between two CPUs: faster than a tenth of a nanosecond is less
// than a cycle of any clock, slower than a second is a stalled machine, not a latency.
constexpr double min_pair_ns = 0.1;
constexpr double max_pair_ns = 1e9;

// No figure of a survey (ns, ns per call, a ratio, a share) comes near this: a result file that
// holds one is damaged, and would be printed in hundreds of digits.
constexpr double max_figure = 1e12;

// Halves of a square matrix further apart than this share of the smaller one are flagged.
constexpr double asymmetry_flagged = 0.1;

// FNV-1a, 64 bits, as "fnv1a64:%016x": enough to tell whether two imports read the same bytes.
std::string fnv1a64_text(const std::string& bytes);

}  // namespace survey
