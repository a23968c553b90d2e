// Checking what the command line names before anything is measured or written: output paths
// (what they are, that none is another output or an input), values that look like options, and
// numbers given as text.
#pragma once

#include <string>
#include <vector>

#include <CLI/Error.hpp>  // Validators.hpp uses it without including it
#include <CLI/Validators.hpp>

namespace survey {

// A path with the option or argument that named it ("--json", "A"), for messages.
struct named_path_t {
    std::string option;
    std::string path;
};

// True for a value that starts with '-' ("-", "--quiet", "-x.json"): given to an option that takes
// a path it is far more likely a forgotten value than a file's name. Values written after "--"
// reach positional arguments without this check.
bool looks_like_option(const std::string& value);

// A CLI11 check for options whose value is a path to write: refuses an empty value and one that
// looks like an option, with "--json: ..." as CLI11 prefixes it.
CLI::Validator output_path_value();

// Whether two paths name one file: the same resolved folder and name, or, when both exist, the
// same device and inode (hard links and symbolic links count).
bool same_file(const std::string& a, const std::string& b);

// Checks, before anything is measured, every file the run will write: each one writable and, where
// it exists, a regular file (so a device, FIFO, socket or folder is never replaced), no two of
// them the same file, and none of them one of `inputs`. Throws survey_error naming the options.
void check_output_files(const std::vector<named_path_t>& outputs, const std::vector<named_path_t>& inputs = {});

// `text` as a whole number from `lo` to `hi`: optional '-', then decimal digits and nothing else
// (no '+', spaces, hex, exponent or fraction), without leading zeros, which C and CLI11 read as
// octal ("010" is 8). Throws survey_error "OPTION: expected a whole number from LO to HI, got
// 'TEXT'".
long long whole_number(const std::string& text, long long lo, long long hi, const std::string& option);

// The same rule as a CLI11 check (attach it with ->check(); what it lets through CLI11 converts
// to the same number).
CLI::Validator whole_number_value(long long lo, long long hi);

// A CLI11 check for a decimal number from `lo` to `hi` ("20", "0.5", "1e3"): refuses hex, inf,
// nan, a leading '+' and anything around the number, which a range check alone lets through
// (a NaN compares false against both bounds).
CLI::Validator decimal_value(double lo, double hi);

}  // namespace survey
