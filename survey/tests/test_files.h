// Files for the end-to-end tests: a folder of their own that goes away with the test, and reading
// a whole file back.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct temp_dir_t {
    std::filesystem::path path;
    temp_dir_t()
    {
        char pattern[] = "/tmp/survey-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~temp_dir_t() { std::filesystem::remove_all(path); }
    temp_dir_t(const temp_dir_t&) = delete;
    temp_dir_t& operator=(const temp_dir_t&) = delete;
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// The whole file as it is, bytes included; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline int line_count(const std::string& text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}
