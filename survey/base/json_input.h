// Reading JSON that the survey did not write itself (result files, standard input) and handling
// text that came from outside (the instrument's output, labels and keys from files): nothing in
// them may hang the survey, exhaust it, crash it, or reach the user as library text or as
// terminal control sequences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace survey {

// The largest file the survey reads by default, in MiB: above every file it writes for a machine
// of 4,096 CPUs (a result of an imported map is about 50 MiB there) and every matrix another tool
// writes for one (a whole square of figures to the thousandth is about 140 MiB).
inline constexpr int default_max_input_mib = 256;

// What an input file may hold at most. The size bounds reading and parsing; the depth is the
// number of nested arrays and objects (a top-level object is depth 1).
struct input_limits_t {
    size_t max_bytes = size_t{default_max_input_mib} << 20;
    int max_depth = 64;
    std::string raised_by;         // the option that raises max_bytes, named when a file passes it
    std::string what = "result file";  // what the file is, in messages: "result file", "matrix file"
};

// The bytes of `path`, or of standard input for "-". Only a regular file is opened for reading
// (a folder, FIFO, device or socket is refused without blocking on it); a file or stream longer
// than `max_bytes` is refused, and no more than that is ever read. Throws survey_error
// "NAME: ..." where NAME is the path, or "standard input"; `what` says what the file should be.
std::string read_input_bytes(const std::string& path, size_t max_bytes, const std::string& raised_by = "",
                             const std::string& what = "result file");

// `text` without its UTF-8 byte order mark, if it starts with one; a second mark after it is no
// longer an editor's marker but a damaged file, refused as survey_error "NAME: ...".
std::string_view without_byte_order_mark(std::string_view text, const std::string& name);

// `bytes` parsed as JSON, named `name` in messages. A leading UTF-8 byte order mark is skipped
// (what follows is valid JSON). Refused, with line and column counted in characters from 1:
// invalid UTF-8, nesting deeper than `limits.max_depth` (found before the deep part is built),
// and any syntax error, in this program's own words. Out of memory is reported as such. Throws
// survey_error "NAME: ...".
nlohmann::json parse_input_json(const std::string& bytes, const std::string& name, const input_limits_t& limits = {});

// A pairs map's table (figure_ns, min_ns or median_ns under a "matrix") of numbers and nulls, as
// parse_input_json keeps it: one binary value, 8 bytes a cell (NaN for null), where the parsed tree
// would take 16 and a list per row. A table that holds anything else stays a list of lists.
struct packed_table_t {
    const nlohmann::json::binary_t* bytes = nullptr;
    size_t rows() const;
    size_t row_size(size_t i) const;
    double cell(size_t i, size_t j) const;  // NaN for null

private:
    uint64_t word(size_t k) const;
};

// The packed table that `value` is, or nothing for any other value.
std::optional<packed_table_t> packed_table(const nlohmann::json& value);

// Rows of cells, row r being cells[row_starts[r]] up to the next row's start, packed.
nlohmann::json::binary_t pack_table(const std::vector<uint64_t>& row_starts, const std::vector<double>& cells);

// read_input_bytes, then parse_input_json: a result file as a document.
nlohmann::json read_input_json(const std::string& path, const input_limits_t& limits = {});

// What a survey result may claim, checked on a parsed document before anything is built from
// it: a file that lists 20,000 cores, or a million repeats, is refused rather than drawn.
struct count_limits_t {
    size_t max_cores = 4096;      // any list of cores, and a pairs matrix's side
    size_t max_repeats = 1000;    // repeats of a study, runs of one configuration
    size_t max_points = 100000;   // points or configurations of one study
    size_t max_samples = 100000;  // samples of one pair in one repeat
};

// Checks the counts of a survey document: core lists (conditions, settings, the pairs matrix and
// the threads of a run), repeats, points, runs and samples, and that each pairs matrix is square
// with a row per core it lists. Fields that are missing are not checked. Throws survey_error
// "NAME: FIELD.PATH ..." naming the first field over its bound.
void check_counts(const nlohmann::json& document, const std::string& name, const count_limits_t& limits = {});

// Untrusted bytes (the instrument's output) as text that JSON can hold: valid UTF-8 is kept as it
// is, and each byte that is not part of a valid sequence becomes the four characters \xHH. The
// result can always be dumped.
std::string text_for_json(const std::string& bytes);

// Text from a file, safe to print on a terminal: control characters (C0, DEL, C1), the
// direction overrides that reorder what is shown, and invalid UTF-8 bytes are written as
// escapes (\n, \t, \r, \xHH, \uHHHH); everything else is kept.
std::string printable(const std::string& text);

// Dumped JSON with what printable escapes (DEL, C1 controls, direction overrides) written as \uXXXX
// escapes too: the same document, which a terminal shows as it is. (C0 controls are escaped by
// every JSON writer.)
std::string terminal_safe_json(std::string dumped);

// `value` as the library's dump(1) writes it (a space per level of indent, UTF-8 kept, bytes that
// are not UTF-8 replaced), made terminal-safe as terminal_safe_json makes it, but for the lists of
// lists under a member named in `tables` (a matrix), which hold a row per line as dump(-1) writes
// it: a cell per line would make most of a large matrix's file indentation. A figure that is a
// whole number of thousandths, as the survey rounds its figures, is written from its digits: the
// shortest text that reads back as it, which is also the library's, at a fraction of the cost (an
// imported matrix holds millions).
std::string json_document_text(const nlohmann::json& value, const std::vector<std::string>& tables = {});

// A gnuplot string literal that gnuplot reads back as `text`: double-quoted, with double quotes
// and backslashes escaped, and backquotes (command substitution) and @ (macros) as octal escapes, of
// the text as printable shows it (a control character would end the command or break the SVG). Gnuplot's single-quoted strings are not used: it
// misreads a doubled quote that follows another ('a''''b').
std::string gnuplot_string(const std::string& text);

}  // namespace survey
