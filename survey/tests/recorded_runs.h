// What the instrument studies' tests share: a short run of the instrument, a stand-in for it that
// logs its starts, and the processes it logged, one line of arguments per start, to compare with
// those a study's JSON records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings.h"
#include "test_files.h"

using namespace survey;

// Runs of 1 ms, 2 repeats, a fixed seed: the study's logic, not its figures.
inline zarnith_settings_t tiny_run(const std::string& zarnith, const std::vector<int>& cores, uint64_t seed)
{
    zarnith_settings_t run;
    run.zarnith = zarnith;
    run.cores = cores;
    run.target_ms = 1;
    run.repeats = 2;
    run.seed = seed;
    return run;
}

// The lines of a report or a CSV.
inline size_t count_lines(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A stand-in for the instrument in `dir` that counts its starts in the file count and logs each
// one's arguments in log; the start that the file stop_at names asks the survey to stop (as Ctrl-C
// would) and hangs. Every other start runs `body`. Returns its path.
inline std::string logging_stand_in(const std::filesystem::path& dir, const std::string& body)
{
    const std::string d = dir.string();
    return stand_in(dir, "zarnith",
                    "n=$(cat '" + d + "/count' 2>/dev/null || echo 0); n=$((n + 1))\n"
                    "echo $n > '" + d + "/count'; echo \"$*\" >> '" + d + "/log'\n"
                    "if [ \"$n\" = \"$(cat '" + d + "/stop_at' 2>/dev/null)\" ]; then\n"
                    "  kill -INT $PPID; exec sleep 1000\n"
                    "fi\n" +
                        body);
}

// The lines of a stand-in's log, one per start.
inline std::multiset<std::string> logged_starts(const std::string& log)
{
    std::multiset<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        lines.insert(line);
    return lines;
}

// The arguments of every process that the study's JSON records, calibration runs included.
inline std::multiset<std::string> recorded(const nlohmann::json& study)
{
    std::multiset<std::string> lines;
    for (const nlohmann::json& config : study["runs"])
        for (const char* list : {"probes", "runs"})
            for (const nlohmann::json& o : config[list]) {
                std::string args;
                for (size_t i = 1; i < o["command"].size(); ++i)
                    args += (i > 1 ? " " : "") + o["command"][i].get<std::string>();
                lines.insert(args);
            }
    return lines;
}
