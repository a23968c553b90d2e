/*
 * Checks command line values before they are used. Paths are reduced to an identity, a resolved
 * name plus device and inode, and compared pairwise; numbers are parsed strictly from text and
 * held to a range. The CLI11 validators report a problem by returning a message, where an empty
 * one means accepted, while whole_number and check_output_files throw survey_error. Both forms of
 * the whole number check share whole_number_problem, so they accept the same text.
 */
#include "paths.h"

#include <sys/stat.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "files.h"
#include "json_input.h"
#include "survey_error.h"

namespace fs = std::filesystem;

namespace survey {

bool looks_like_option(const std::string& value)
{
    return !value.empty() && value[0] == '-';
}

CLI::Validator output_path_value()
{
    return CLI::Validator(
        [](std::string& value) -> std::string {
            if (value.empty())
                return "an empty name names no file";
            if (looks_like_option(value))
                return "'" + printable(value) + "' looks like an option, not a file; for a file of that name write ./" +
                       printable(value);
            return "";
        },
        "PATH", "output path");
}

namespace {

// A path with its folder resolved (symbolic links, "..", ".") and its own name kept, and the file
// it names where there is one.
struct identity_t {
    std::string resolved;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// Only the folder is resolved through the file system, since an output file may not exist yet. A
// link in the last component is covered by stat, which follows it to the target's inode.
identity_t identity_of(const std::string& path)
{
    identity_t id;
    const fs::path p(path);
    // A bare "out.json" has an empty parent path, which canonical could not resolve; "." stands
    // for the current folder.
    const fs::path folder = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    // canonical fails when the folder does not exist; the path is then made absolute and tidied as
    // text, without following links.
    if (ec)
        real = fs::absolute(folder, ec).lexically_normal();
    id.resolved = (real / p.filename()).lexically_normal().string();
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
    }
    return id;
}

bool same_identity(const identity_t& a, const identity_t& b)
{
    // The names settle it for files that do not exist yet; device and inode catch one existing
    // file reached under two names.
    return a.resolved == b.resolved || (a.exists && b.exists && a.device == b.device && a.inode == b.inode);
}

std::string named(const named_path_t& p)
{
    return p.option + " " + printable(p.path);
}

}  // namespace

bool same_file(const std::string& a, const std::string& b)
{
    return same_identity(identity_of(a), identity_of(b));
}

void check_output_files(const std::vector<named_path_t>& outputs, const std::vector<named_path_t>& inputs)
{
    std::vector<identity_t> written;
    for (const named_path_t& out : outputs) {
        if (out.path.empty())
            throw survey_error(out.option + ": an empty name names no file");
        check_writable_file(out.path);
        // Kept in step with `outputs`: written[i] is the identity of outputs[i], which the loops
        // below rely on for their messages.
        written.push_back(identity_of(out.path));
    }
    // With j below i each pair is compared once, and the message names the earlier output first.
    for (size_t i = 0; i < outputs.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (same_identity(written[i], written[j]))
                throw survey_error(named(outputs[j]) + " and " + named(outputs[i]) + " are the same file");
    // Inputs are compared with the outputs only, so the same input may be given twice.
    for (const named_path_t& in : inputs) {
        const identity_t read = identity_of(in.path);
        for (size_t i = 0; i < outputs.size(); ++i)
            if (same_identity(written[i], read))
                throw survey_error(named(outputs[i]) + " is the input " + printable(in.path) +
                                   ": writing it would overwrite what is read");
    }
}

// ---- Numbers

namespace {

std::string shown_value(const std::string& text)
{
    // Cut before escaping, so that no escape sequence is split; the 40 counts bytes of the
    // original text.
    const std::string shown = printable(text.size() > 40 ? text.substr(0, 40) + "..." : text);
    return "'" + shown + "'";
}

// Returns the message, or an empty string when `text` is accepted; `value` is meaningful only in
// that case.
std::string whole_number_problem(const std::string& text, long long lo, long long hi, long long& value)
{
    const std::string expected = "expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    // The sign is set aside for the digit checks only; a lone "-" leaves no digits and is refused.
    const size_t digits_at = !text.empty() && text[0] == '-' ? 1 : 0;
    const std::string digits = text.substr(digits_at);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return expected + ", got " + shown_value(text);
    // "0" and "-0" pass, "007" and "-05" do not.
    if (digits.size() > 1 && digits[0] == '0')
        return expected + ", got " + shown_value(text) + " (write it without leading zeros)";
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    // A number too long for long long comes back as an error from from_chars, so it is refused
    // even when `hi` is the type's maximum.
    if (error != std::errc() || at != end || value < lo || value > hi)
        return expected + ", got " + shown_value(text);
    return "";
}

}  // namespace

long long whole_number(const std::string& text, long long lo, long long hi, const std::string& option)
{
    long long value = 0;
    const std::string problem = whole_number_problem(text, lo, hi, value);
    if (!problem.empty())
        throw survey_error(option + ": " + problem);
    return value;
}

CLI::Validator whole_number_value(long long lo, long long hi)
{
    // The bounds are captured by copy, because the validator outlives this call. The parsed value
    // is dropped here.
    return CLI::Validator(
        [lo, hi](std::string& text) {
            long long value = 0;
            return whole_number_problem(text, lo, hi, value);
        },
        "whole number from " + std::to_string(lo) + " to " + std::to_string(hi), "whole number");
}

CLI::Validator decimal_value(double lo, double hi)
{
    auto bound = [](double v) {
        char buf[32];
        // %g keeps six significant digits, so 1234567 is shown as 1.23457e+06; the comparison
        // itself uses the exact bounds.
        snprintf(buf, sizeof buf, "%g", v);
        return std::string(buf);
    };
    const std::string range = "from " + bound(lo) + " to " + bound(hi);
    return CLI::Validator(
        [lo, hi, range](std::string& text) -> std::string {
            const std::string problem = "expected a decimal number " + range + ", got " + shown_value(text);
            // Digits, a point and an exponent only: from_chars alone would take "inf" and "nan".
            if (text.empty() || text.find_first_not_of("0123456789.eE-+") != std::string::npos || text[0] == '+')
                return problem;
            double value = 0;
            const char* end = text.data() + text.size();
            auto [at, error] = std::from_chars(text.data(), end, value);
            // The character test above still lets "1-2" through; from_chars stops at the '-', so
            // `at` falls short of `end`. "1e999" fails as out of range.
            if (error != std::errc() || at != end || !std::isfinite(value) || value < lo || value > hi)
                return problem;
            return "";
        },
        "decimal number " + range, "decimal number");
}

}  // namespace survey
