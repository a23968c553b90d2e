// Files for the tests: a folder of their own that goes away with the test (the one temporary
// folder of every test), reading a whole file back, and stand-in programs written into it.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

struct temp_dir_t {
    std::filesystem::path path;
    temp_dir_t()
    {
        char pattern[] = "/tmp/survey-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw std::runtime_error("cannot make a temporary folder");
        path = pattern;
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

// The names in `dir`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A stand-in program: `script` as an executable shell script `name` in `dir`; returns its path.
inline std::string stand_in(const std::filesystem::path& dir, const std::string& name, const std::string& script)
{
    const std::filesystem::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << script;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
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

// A file of the test data (survey/tests/data).
inline std::string data_file(const std::string& name)
{
    return std::string(SURVEY_TEST_DATA) + "/" + name;
}

// A stand-in instrument's body: result lines as the instrument would print them for its -r, -s
// and -t (the hooks study's runs), 0.3 ms per sweep.
inline const char* const plausible_lines = "r=2; s=0; t=1; x=1; prev=\n"
                                           "for a in \"$@\"; do\n"
                                           "  case \"$prev\" in -r) r=$a;; -s) s=$a;; -X) x=$a;; esac\n"
                                           "  [ \"$a\" = -t ] && t=2\n"
                                           "  prev=$a\n"
                                           "done\n"
                                           "i=0; while [ $i -lt $r ]; do\n"
                                           "  printf '%02d          reader  1.000         0 %9d\\n' $((s + i * t)) $((x * 300000))\n"
                                           "  i=$((i + 1))\n"
                                           "done\n";
