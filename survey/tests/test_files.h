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

// A made-up server's latency matrix as a lower-triangle CSV (row i: CPU i against CPUs 0 .. i-1):
// `sockets` of `cores` cores, two threads per core (CPU c and c + sockets * cores); 8 ns between
// threads of a core, 52 inside a socket, 135 between, each a little apart.
inline std::string server_matrix_csv(int sockets, int cores)
{
    const int physical = sockets * cores, n = 2 * physical;
    std::string text;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const int ci = i % physical, cj = j % physical;
            const double base = ci == cj ? 8 : ci / cores == cj / cores ? 52 : 135;
            text += (j ? "," : "") + (j < i ? std::to_string(base * (1 + 0.01 * ((i * 7 + j * 13) % 5))) : "");
        }
        text += "\n";
    }
    return text;
}
