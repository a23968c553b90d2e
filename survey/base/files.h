// Writing result files so that a reader never sees half a file.
#pragma once

#include <string>

namespace survey {

// Writes `content` to a temporary file beside `path`, then renames it over `path`: the file is
// whole or not there at all. Throws survey_error naming the path if it cannot.
void write_file_atomically(const std::string& path, const std::string& content);

// Checks before anything is measured that `path` could be written (its folder exists and is
// writable, and it is not a folder itself). Throws survey_error naming the path.
void check_writable_file(const std::string& path);

// Creates `dir` (and its parents) if needed and checks that it is writable. Throws survey_error.
void prepare_output_dir(const std::string& dir);

// Reads a whole file. Throws survey_error naming the path if it cannot.
std::string read_file(const std::string& path);

}  // namespace survey
