#include "json_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "parallel.h"
#include "survey_error.h"

using nlohmann::json;

namespace survey {

namespace {

// ---- UTF-8

bool continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// The length of the valid UTF-8 sequence that starts at `at` (1 to 4), or 0 if there is none:
// the table of RFC 3629, so no overlong forms, surrogates or code points beyond U+10FFFF, the
// same that JSON writers accept.
size_t utf8_length(std::string_view s, size_t at)
{
    auto byte = [&](size_t k) -> unsigned { return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0u; };
    const unsigned char c = byte(0);
    auto in = [&](size_t k, unsigned lo, unsigned hi) { return at + k < s.size() && byte(k) >= lo && byte(k) <= hi; };
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        return in(1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// The code point of a valid sequence of `length` bytes at `at`.
unsigned code_point(std::string_view s, size_t at, size_t length)
{
    static const unsigned lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    unsigned cp = static_cast<unsigned char>(s[at]) & lead_mask[length];
    for (size_t k = 1; k < length; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
    return cp;
}

std::string hex_escape(unsigned char c)
{
    char buf[8];
    snprintf(buf, sizeof buf, "\\x%02X", c);
    return buf;
}

// ---- Messages

std::string byte_text(unsigned char c)
{
    char buf[8];
    snprintf(buf, sizeof buf, "0x%02X", c);
    return buf;
}

// Line and column of a byte offset, both from 1; columns count characters, not bytes.
std::string position_text(std::string_view text, size_t offset)
{
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if (!continuation(static_cast<unsigned char>(text[i]))) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string size_text(size_t bytes)
{
    if (bytes >= (size_t{1} << 20)) {
        char buf[32];
        snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
        return buf;
    }
    return std::to_string(bytes) + " bytes";
}

[[noreturn]] void refuse(const std::string& name, const std::string& what)
{
    throw survey_error(printable(name) + ": " + what);
}

// ---- Reading

std::string kind_of(mode_t mode, const std::string& what)
{
    if (S_ISDIR(mode))
        return "it is a folder, not a " + what;
    if (S_ISFIFO(mode))
        return "it is a FIFO, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "it is a device, not a regular file";
    if (S_ISSOCK(mode))
        return "it is a socket, not a regular file";
    return "it is not a regular file";
}

// `size` is 0 for a stream, whose size is known only once the limit is passed.
std::string too_large(size_t size, size_t limit, const std::string& raised_by, const std::string& what)
{
    return "it is " + (size > 0 ? size_text(size) + ", more than " : "larger than ") + size_text(limit) +
           ", the most a " + what + " may be" + (raised_by.empty() ? "" : " (" + raised_by + " raises it)");
}

// Reads `fd` to its end, refusing more than `max_bytes`. A descriptor left non-blocking (standard
// input can be) is waited on rather than read in a busy loop.
std::string read_bounded(int fd, const std::string& name, size_t max_bytes, size_t expected,
                         const std::string& raised_by, const std::string& what)
{
    std::string bytes;
    bytes.reserve(std::min(expected, max_bytes));
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, -1);
            continue;
        }
        if (n < 0)
            refuse(name, std::string("cannot read it (") + strerror(errno) + ")");
        if (n == 0)
            return bytes;
        if (bytes.size() + static_cast<size_t>(n) > max_bytes)
            refuse(name, too_large(0, max_bytes, raised_by, what));
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

struct fd_guard_t {
    int fd;
    ~fd_guard_t() { close(fd); }
};

// ---- Parsing

struct too_deep_t {};

// The parser that builds the document, refusing an array or object as it opens beyond
// `max_depth`, so that a deep document is never built. (The parser's callback form would do the
// same, but it walks the enclosing array at each object's end: quadratic in a long list.)
//
// A pairs map's table (figure_ns, min_ns, median_ns under a "matrix") of numbers and nulls is kept
// packed (packed_table_t) rather than as a tree, which takes 16 bytes a cell and a list per row:
// millions of cells at thousands of CPUs. Anything else in such a table (text, an object, a
// deeper list) puts what was gathered back into the tree as it came, and it is read as it is.
struct depth_limited_sax_t {
    nlohmann::detail::json_sax_dom_parser<json> dom;
    int max_depth = 0;
    int depth = 0;
    std::vector<std::string> keys;  // per open container, the key it stands under ("" in a list)
    std::string key_now;            // the key of the value that comes next
    bool packing = false;           // inside a table being packed
    bool in_row = false;
    std::vector<uint64_t> row_starts;
    std::vector<double> cells;

    bool null() { return packing && in_row ? cell(std::nan("")) : (unpack(), dom.null()); }
    bool boolean(bool v) { return unpack(), dom.boolean(v); }
    bool number_integer(json::number_integer_t v)
    {
        return packing && in_row ? cell(static_cast<double>(v)) : (unpack(), dom.number_integer(v));
    }
    bool number_unsigned(json::number_unsigned_t v)
    {
        return packing && in_row ? cell(static_cast<double>(v)) : (unpack(), dom.number_unsigned(v));
    }
    bool number_float(json::number_float_t v, const std::string& s)
    {
        return packing && in_row ? cell(v) : (unpack(), dom.number_float(v, s));
    }
    bool string(std::string& v) { return unpack(), dom.string(v); }
    bool binary(json::binary_t& v) { return unpack(), dom.binary(v); }
    bool key(std::string& v)
    {
        unpack();
        key_now = v;
        return dom.key(v);
    }
    bool start_object(std::size_t n)
    {
        unpack();
        return opened() && dom.start_object(n);
    }
    bool start_array(std::size_t n)
    {
        if (packing && !in_row) {
            in_row = true;
            row_starts.push_back(cells.size());
            return opened();
        }
        unpack();
        if (keys.size() >= 1 && keys.back() == "matrix" &&
            (key_now == "figure_ns" || key_now == "min_ns" || key_now == "median_ns")) {
            packing = true;
            row_starts.clear();
            cells.clear();
            return opened();
        }
        return opened() && dom.start_array(n);
    }
    bool end_object()
    {
        closed();
        return dom.end_object();
    }
    bool end_array()
    {
        if (packing && in_row) {
            in_row = false;
            closed();
            return true;
        }
        closed();
        if (packing) {
            packing = false;
            json::binary_t packed = pack_table(row_starts, cells);
            return dom.binary(packed);
        }
        return dom.end_array();
    }
    template <typename Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& e) { return dom.parse_error(at, token, e); }

    bool cell(double v)
    {
        cells.push_back(v);
        return true;
    }
    bool opened()
    {
        if (++depth > max_depth)
            throw too_deep_t{};
        opened_key();
        return true;
    }
    void opened_key()
    {
        if (keys.size() < static_cast<size_t>(depth))
            keys.push_back(key_now);
        key_now.clear();
    }
    void closed()
    {
        --depth;
        keys.pop_back();
        key_now.clear();
    }
    // What was packed of a table that turns out to hold something else, back into the tree as the
    // parser would have built it: the table opened, its whole rows, and the row under way left open.
    void unpack()
    {
        if (!packing)
            return;
        packing = false;
        dom.start_array(static_cast<std::size_t>(-1));
        for (size_t r = 0; r < row_starts.size(); ++r) {
            dom.start_array(static_cast<std::size_t>(-1));
            const size_t end = r + 1 < row_starts.size() ? row_starts[r + 1] : cells.size();
            for (size_t k = row_starts[r]; k < end; ++k)
                std::isnan(cells[k]) ? dom.null() : dom.number_float(cells[k], "");
            if (r + 1 < row_starts.size() || !in_row)
                dom.end_array();
        }
        in_row = false;
    }
};

// The offset of the bracket that opens level `max_depth` + 1, outside strings; the text up to
// there has parsed, so brackets and strings are well formed before it.
size_t too_deep_offset(std::string_view text, int max_depth)
{
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth)
                return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return text.size();
}

// What nlohmann's parser stopped at, in our words: the character at `offset` (1-based, as the
// library counts), or the end of the text.
std::string syntax_error_text(std::string_view text, size_t offset)
{
    if (offset == 0 || offset > text.size())
        return "the text ends before the JSON value is complete (is the file cut short?) at " +
               position_text(text, text.size());
    const size_t at = offset - 1;
    const size_t length = std::max<size_t>(1, utf8_length(text, at));
    return "unexpected '" + printable(std::string(text.substr(at, length))) + "' at " + position_text(text, at);
}

}  // namespace

// The layout of a packed table: the row count, where each row starts in the cells and where the
// last ends, then the cells, each a double.
constexpr std::uint64_t packed_subtype = 0x7a;

json::binary_t pack_table(const std::vector<uint64_t>& row_starts, const std::vector<double>& cells)
{
    const uint64_t rows = row_starts.size();
    json::binary_t packed(std::vector<std::uint8_t>((rows + 2) * 8 + cells.size() * 8), packed_subtype);
    std::uint8_t* at = packed.data();
    std::memcpy(at, &rows, 8);
    if (rows > 0)
        std::memcpy(at + 8, row_starts.data(), rows * 8);
    const uint64_t end = cells.size();
    std::memcpy(at + 8 + rows * 8, &end, 8);
    if (!cells.empty())
        std::memcpy(at + (rows + 2) * 8, cells.data(), cells.size() * 8);
    return packed;
}

std::optional<packed_table_t> packed_table(const json& value)
{
    if (!value.is_binary() || !value.get_binary().has_subtype() || value.get_binary().subtype() != packed_subtype)
        return std::nullopt;
    return packed_table_t{&value.get_binary()};
}

uint64_t packed_table_t::word(size_t k) const
{
    uint64_t w = 0;
    std::memcpy(&w, bytes->data() + k * 8, 8);
    return w;
}

size_t packed_table_t::rows() const
{
    return word(0);
}

size_t packed_table_t::row_size(size_t i) const
{
    return word(i + 2) - word(i + 1);
}

double packed_table_t::cell(size_t i, size_t j) const
{
    double v = 0;
    std::memcpy(&v, bytes->data() + (rows() + 2 + word(i + 1) + j) * 8, 8);
    return v;
}

std::string read_input_bytes(const std::string& path, size_t max_bytes, const std::string& raised_by,
                             const std::string& what)
{
    if (path == "-") {
        struct stat st {};
        const size_t expected = fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
        return read_bounded(STDIN_FILENO, "standard input", max_bytes, expected, raised_by, what);
    }
    if (path.empty())
        refuse("\"\"", "an empty name is no file");
    // Told by stat first, so that a FIFO or device is not even opened; then confirmed on the open
    // descriptor, which O_NONBLOCK keeps from waiting should the name have been swapped meanwhile.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        refuse(path, std::string("cannot read it (") + strerror(errno) + ")");
    if (!S_ISREG(st.st_mode))
        refuse(path, kind_of(st.st_mode, what));
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        refuse(path, std::string("cannot read it (") + strerror(errno) + ")");
    fd_guard_t guard{fd};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        refuse(path, kind_of(st.st_mode, what));
    if (static_cast<unsigned long long>(st.st_size) > max_bytes)
        refuse(path, too_large(static_cast<size_t>(st.st_size), max_bytes, raised_by, what));
    return read_bounded(fd, path, max_bytes, static_cast<size_t>(st.st_size), raised_by, what);
}

std::string_view without_byte_order_mark(std::string_view text, const std::string& name)
{
    constexpr std::string_view mark = "\xEF\xBB\xBF";
    if (!text.starts_with(mark))
        return text;
    text.remove_prefix(mark.size());
    if (text.starts_with(mark))
        refuse(name, "it starts with two byte order marks (U+FEFF); an editor writes at most one");
    return text;
}

json parse_input_json(const std::string& bytes, const std::string& name, const input_limits_t& limits)
{
    const std::string_view text = without_byte_order_mark(bytes, name);
    for (size_t i = 0; i < text.size();) {
        // Most of a result is ASCII, eight bytes of which are told at once.
        for (uint64_t word = 0; i + 8 <= text.size(); i += 8) {
            std::memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ull)
                break;
        }
        if (i == text.size())
            break;
        const size_t n = utf8_length(text, i);
        if (n == 0)
            refuse(name, "invalid UTF-8 (byte " + byte_text(static_cast<unsigned char>(text[i])) + ") at " +
                             position_text(text, i) + "; a result file is UTF-8 text");
        i += n;
    }
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        refuse(name, text.empty() ? "it is empty" : "it holds only white space, no JSON value");
    const int max_depth = limits.max_depth;
    try {
        json document;
        depth_limited_sax_t sax{nlohmann::detail::json_sax_dom_parser<json>(document, true), max_depth, 0, {}, {},
                                false, false, {}, {}};
        json::sax_parse(text.begin(), text.end(), &sax);
        return document;
    } catch (const too_deep_t&) {
        refuse(name, "it nests arrays and objects more than " + std::to_string(max_depth) + " levels deep, at " +
                         position_text(text, too_deep_offset(text, max_depth)));
    } catch (const json::parse_error& e) {
        refuse(name, "not valid JSON: " + syntax_error_text(text, e.byte));
    } catch (const json::out_of_range&) {
        // The one range error of parsing: a number beyond what a double holds (1e400).
        refuse(name, "not valid JSON: it holds a number too large to be read");
    } catch (const json::exception&) {
        refuse(name, "not valid JSON");
    } catch (const std::bad_alloc&) {
        refuse(name, "out of memory while reading it");
    }
}

json read_input_json(const std::string& path, const input_limits_t& limits)
{
    try {
        return parse_input_json(read_input_bytes(path, limits.max_bytes, limits.raised_by, limits.what),
                                path == "-" ? "standard input" : path, limits);
    } catch (const std::bad_alloc&) {
        refuse(path == "-" ? "standard input" : path, "out of memory while reading it");
    }
}

// ---- Counts

namespace {

struct count_rule_t {
    const char* path;  // dotted, "*" for every key or index
    const char* noun;
    size_t (*limit)(const count_limits_t&);
};

size_t cores_limit(const count_limits_t& l) { return l.max_cores; }
size_t pairs_limit(const count_limits_t& l) { return l.max_cores * (l.max_cores - 1) / 2; }
size_t repeats_limit(const count_limits_t& l) { return l.max_repeats; }
size_t points_limit(const count_limits_t& l) { return l.max_points; }
size_t samples_limit(const count_limits_t& l) { return l.max_samples; }

const count_rule_t count_rules[] = {
    {"conditions.online", "cores", cores_limit},
    {"conditions.allowed", "cores", cores_limit},
    {"studies.*.settings.cores", "cores", cores_limit},
    {"studies.*.matrix.cores", "cores", cores_limit},
    {"studies.*.groups.groups", "groups", cores_limit},
    {"studies.*.groups.order", "cores", cores_limit},
    {"studies.*.repeats", "repeats", repeats_limit},
    {"studies.*.repeats.*.pairs", "pairs", pairs_limit},
    {"studies.*.repeats.*.order", "pairs", pairs_limit},
    {"studies.*.repeats.*.pairs.*.samples_ns", "samples", samples_limit},
    {"studies.*.points", "points", points_limit},
    {"studies.*.points.*.per_thread_ns", "repeats", repeats_limit},
    {"studies.*.points.*.per_thread_ns.*", "threads", cores_limit},
    {"studies.*.configurations", "configurations", points_limit},
    {"studies.*.sizes", "sizes", points_limit},
    {"studies.*.kernels", "kernels", points_limit},
    {"studies.*.hooks", "hooks", points_limit},
    {"studies.*.threads", "thread counts", cores_limit},
    {"studies.*.runs", "configurations", points_limit},
    {"studies.*.runs.*.runs", "runs", repeats_limit},
    {"studies.*.runs.*.probes", "runs", repeats_limit},
    {"studies.*.runs.*.runs.*.threads", "threads", cores_limit},
    {"studies.*.runs.*.probes.*.threads", "threads", cores_limit},
};

std::vector<std::string> split_path(const std::string& path)
{
    std::vector<std::string> parts;
    for (size_t at = 0; at <= path.size();) {
        const size_t dot = std::min(path.find('.', at), path.size());
        parts.push_back(path.substr(at, dot - at));
        at = dot + 1;
    }
    return parts;
}

// Calls `visit(node, concrete path)` for every node the pattern reaches.
template <typename Visit>
void for_each_at(const json& node, const std::vector<std::string>& parts, size_t i, const std::string& path,
                 const Visit& visit)
{
    if (i == parts.size()) {
        visit(node, path);
        return;
    }
    const std::string& part = parts[i];
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it)
            if (part == "*" || it.key() == part)
                for_each_at(*it, parts, i + 1, path + (path.empty() ? "" : ".") + printable(it.key()), visit);
    } else if (node.is_array() && part == "*") {
        for (size_t k = 0; k < node.size(); ++k)
            for_each_at(node[k], parts, i + 1, path + "[" + std::to_string(k) + "]", visit);
    }
}

// A pairs matrix has a row for every core it lists, each as long: a file that lists many cores
// over a small matrix would otherwise be walked cell by cell.
void check_matrix(const json& matrix, const std::string& name, const std::string& path)
{
    if (!matrix.is_object() || !matrix.contains("cores") || !matrix["cores"].is_array())
        return;
    const size_t cores = matrix["cores"].size();
    for (const char* table : {"figure_ns", "min_ns", "median_ns"}) {
        const json* rows = matrix.contains(table) ? &matrix[table] : nullptr;
        if (rows == nullptr || rows->is_null())
            continue;
        const std::string at = path + "." + table;
        const std::optional<packed_table_t> packed = packed_table(*rows);
        const size_t row_count = packed ? packed->rows() : rows->is_array() ? rows->size() : 0;
        if ((!packed && !rows->is_array()) || row_count != cores)
            refuse(name, at + " has " + std::to_string(row_count) + " rows for the " + std::to_string(cores) +
                             " cores of " + path + ".cores");
        // The entries of row r, or none where it is no list.
        const auto row_size = [&](size_t r) -> size_t {
            return packed ? packed->row_size(r) : (*rows)[r].is_array() ? (*rows)[r].size() : 0;
        };
        const auto is_row = [&](size_t r) { return packed || (*rows)[r].is_array(); };
        // A lower triangle (row r: r entries), as the survey stores a map, or a whole square, as it
        // did before; the first row tells which.
        const bool triangle = cores > 0 && is_row(0) && row_size(0) == 0;
        for (size_t r = 0; r < cores; ++r)
            if (!is_row(r) || row_size(r) != (triangle ? r : cores))
                refuse(name, at + "[" + std::to_string(r) + "] has " + std::to_string(row_size(r)) + " entries for the " +
                                 std::to_string(cores) + " cores of " + path + ".cores");
    }
}

}  // namespace

void check_counts(const json& document, const std::string& name, const count_limits_t& limits)
{
    for (const count_rule_t& rule : count_rules) {
        const size_t limit = rule.limit(limits);
        for_each_at(document, split_path(rule.path), 0, "", [&](const json& node, const std::string& path) {
            if (node.is_structured() && node.size() > limit)
                refuse(name, path + " holds " + std::to_string(node.size()) + " " + rule.noun + "; at most " +
                                 std::to_string(limit) + " are accepted");
        });
    }
    for_each_at(document, split_path("studies.*.matrix"), 0, "",
                [&](const json& matrix, const std::string& path) { check_matrix(matrix, name, path); });
}

// ---- Untrusted text

std::string text_for_json(const std::string& bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = utf8_length(bytes, i);
        if (n == 0) {
            text += hex_escape(static_cast<unsigned char>(bytes[i]));
            ++i;
        } else {
            text.append(bytes, i, n);
            i += n;
        }
    }
    return text;
}

namespace {

// Shown as other text than it is: controls a terminal acts on, and marks that reorder a line.
bool hidden_in_print(unsigned cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

std::string escape_of(unsigned cp)
{
    switch (cp) {
    case '\n': return "\\n";
    case '\t': return "\\t";
    case '\r': return "\\r";
    }
    char buf[16];
    snprintf(buf, sizeof buf, cp < 0x80 ? "\\x%02X" : "\\u%04X", cp);
    return buf;
}

}  // namespace

std::string printable(const std::string& text)
{
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_length(text, i);
        if (n == 0) {
            shown += hex_escape(static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        const unsigned cp = code_point(text, i, n);
        if (hidden_in_print(cp))
            shown += escape_of(cp);
        else
            shown.append(text, i, n);
        i += n;
    }
    return shown;
}

std::string terminal_safe_json(std::string dumped)
{
    const auto plain = [](char c) { return static_cast<unsigned char>(c) < 0x7F; };
    // Numbers, keys and most text are plain ASCII: a document without anything else (a big
    // matrix, say) goes through untouched, and runs of it are copied whole.
    auto first = std::find_if_not(dumped.begin(), dumped.end(), plain);
    if (first == dumped.end())
        return dumped;
    std::string safe;
    safe.reserve(dumped.size());
    for (size_t i = 0; i < dumped.size();) {
        const size_t run = static_cast<size_t>(std::find_if_not(dumped.begin() + static_cast<long>(i), dumped.end(), plain) -
                                               dumped.begin());
        safe.append(dumped, i, run - i);
        if (run == dumped.size())
            break;
        i = run;
        const size_t n = std::max<size_t>(utf8_length(dumped, i), 1);
        const unsigned cp = n > 1 || static_cast<unsigned char>(dumped[i]) < 0x80 ? code_point(dumped, i, n) : 0;
        // Outside strings JSON is ASCII without DEL: every such code point lies in a string.
        if (cp >= 0x7F && hidden_in_print(cp)) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", cp);
            safe += buf;
        } else {
            safe.append(dumped, i, n);
        }
        i += n;
    }
    return safe;
}

namespace {

// Appends a figure of whole thousandths as "18.5", "7.0" or "0.025"; false for any other number
// (and for zero, whose sign the library keeps), which the library writes instead.
bool append_thousandths(double x, std::string& out)
{
    if (!(std::abs(x) >= 0.001 && std::abs(x) < 1e9))
        return false;
    const long long k = std::llround(x * 1000);
    if (static_cast<double>(k) / 1000 != x)
        return false;
    const unsigned long long units = static_cast<unsigned long long>(k < 0 ? -k : k);
    char text[32];
    char* end = text;
    if (k < 0)
        *end++ = '-';
    end = std::to_chars(end, text + sizeof text, units / 1000).ptr;
    *end++ = '.';
    const unsigned thousandths = static_cast<unsigned>(units % 1000);
    const char digits[3] = {char('0' + thousandths / 100), char('0' + thousandths / 10 % 10), char('0' + thousandths % 10)};
    int kept = 3;
    while (kept > 1 && digits[kept - 1] == '0')
        --kept;
    end = std::copy(digits, digits + kept, end);
    out.append(text, static_cast<size_t>(end - text));
    return true;
}

void append_scalar(const nlohmann::json& v, std::string& out)
{
    if (v.is_number_float() && append_thousandths(v.get<double>(), out))
        return;
    const std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += v.is_string() ? terminal_safe_json(text) : text;
}

// A row of a table on one line, as dump(-1) writes it.
void append_compact(const nlohmann::json& v, std::string& out)
{
    if (v.is_object()) {
        out += terminal_safe_json(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return;
    }
    if (!v.is_array()) {
        append_scalar(v, out);
        return;
    }
    // Most cells of a matrix: written here without a call deeper, from the array itself (the
    // library's iterators check every step), into room taken once.
    const nlohmann::json::array_t& cells = v.get_ref<const nlohmann::json::array_t&>();
    out.reserve(out.size() + 8 * cells.size() + 2);
    out += '[';
    for (size_t k = 0; k < cells.size(); ++k) {
        if (k > 0)
            out += ',';
        const nlohmann::json& cell = cells[k];
        const double* x = cell.get_ptr<const nlohmann::json::number_float_t*>();
        if (cell.is_null())
            out += "null";
        else if (x == nullptr || !append_thousandths(*x, out))
            append_compact(cell, out);
    }
    out += ']';
}

void append_json(const nlohmann::json& v, size_t depth, const std::vector<std::string>& tables, bool table,
                 std::string& out);

// An element of an array at `depth`, on its own line: a table's rows compact.
void append_element(const nlohmann::json& e, size_t depth, const std::vector<std::string>& tables, bool table,
                    std::string& out)
{
    out.append(depth + 1, ' ');
    if (table && e.is_array())
        append_compact(e, out);
    else
        append_json(e, depth + 1, tables, false, out);
}

// A table's rows, each written apart (by several workers for a large matrix: 4,096 rows of 4,096
// figures) and then joined in order, so the text is the same however many wrote it.
void append_table(const nlohmann::json& rows, size_t depth, const std::vector<std::string>& tables, std::string& out)
{
    std::vector<std::string> lines(rows.size());
    parallel_rows(rows.size(), matrix_rows_each, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            append_element(rows[i], depth, tables, true, lines[i]);
    });
    size_t size = out.size();
    for (const std::string& line : lines)
        size += line.size() + 2;
    out.reserve(size);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += ",\n";
        out += lines[i];
    }
}

void append_json(const nlohmann::json& v, size_t depth, const std::vector<std::string>& tables, bool table,
                 std::string& out)
{
    if (!v.is_structured() || v.empty()) {
        append_scalar(v, out);
        return;
    }
    const bool object = v.is_object();
    out += object ? "{\n" : "[\n";
    if (table && !object)
        append_table(v, depth, tables, out);
    else
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it != v.begin())
                out += ",\n";
            if (object) {
                out.append(depth + 1, ' ');
                append_scalar(nlohmann::json(it.key()), out);
                out += ": ";
                const bool rows = it->is_array() && std::find(tables.begin(), tables.end(), it.key()) != tables.end();
                append_json(*it, depth + 1, tables, rows, out);
            } else {
                append_element(*it, depth, tables, table, out);
            }
        }
    out += '\n';
    out.append(depth, ' ');
    out += object ? '}' : ']';
}

}  // namespace

std::string json_document_text(const nlohmann::json& value, const std::vector<std::string>& tables)
{
    std::string text;
    append_json(value, 0, tables, false, text);
    return text;
}

std::string gnuplot_string(const std::string& text)
{
    std::string quoted = "\"";
    // printable first: what a plot shows of a text is what a terminal and the page show of it.
    for (char c : printable(text)) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '`' || c == '@') {
            // Octal (\140, \100): gnuplot reads three digits after a 1, but four after a 0.
            char buf[8];
            snprintf(buf, sizeof buf, "\\%03o", u);
            quoted += buf;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

}  // namespace survey
