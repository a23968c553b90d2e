// What the instrument studies' tests compare: the processes a stand-in logged, one line of
// arguments per start, against the processes a study's JSON records.
#pragma once

#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

using namespace survey;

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
