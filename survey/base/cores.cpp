/*
 * Turns core lists between text and numbers, reads which cores are online and which the calling
 * thread may run on, and picks and pins cores for measuring. choose_cores ties most of it
 * together: it takes a parsed list or the affinity mask, checks each core against both system
 * lists, then thins the result through spread_sample. Core lists are held in ascending order,
 * because membership is tested by binary search. Bad input is thrown as survey_error, while
 * pin_self hands its failure back as text.
 */
#include "cores.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>

#include "survey_error.h"

namespace survey {

// Largest core number a list may name; far beyond any machine, small enough for a cpu_set_t.
static constexpr int max_core = CPU_SETSIZE - 1;

static int parse_number(const std::string& piece, const std::string& whole, int largest)
{
    int value = 0;
    const char* end = piece.data() + piece.size();
    auto [at, error] = std::from_chars(piece.data(), end, value);
    // from_chars leaves value untouched on overflow, so a number too long for an int is recognised
    // by its error code. Requiring at == end keeps this message for pieces that are digits
    // throughout; "99999999999x" falls through to the next check.
    if (error == std::errc::result_out_of_range && at == end)
        throw survey_error("core list \"" + whole + "\": core " + piece + " is out of range (0 to " +
                           std::to_string(largest) + ")");
    if (piece.empty() || error != std::errc() || at != end)
        throw survey_error("core list \"" + whole + "\": \"" + piece + "\" is not a core number");
    // As with counts: 08 may be meant as octal, or as core 8; neither is guessed.
    if (piece.size() > 1 && piece[0] == '0')
        throw survey_error("core list \"" + whole + "\": \"" + piece + "\" has a leading zero (write it without)");
    // A negative number can still arrive here as the upper end of a range: "3--4" splits at its
    // first dash into "3" and "-4".
    if (value < 0 || value > largest)
        throw survey_error("core list \"" + whole + "\": core " + piece + " is out of range (0 to " +
                           std::to_string(largest) + ")");
    return value;
}

std::vector<int> parse_core_list(const std::string& text)
{
    return parse_core_list(text, max_core);
}

std::vector<int> parse_core_list(const std::string& text, int largest)
{
    if (text.empty())
        throw survey_error("core list is empty");
    // The set sorts the entries, so "5,1-3" gives 1, 2, 3, 5, and its insert exposes a core named
    // twice, as in "1-3,2".
    std::set<int> cores;
    size_t from = 0;
    // The bound is <= so that a trailing comma is caught: in "3," the next piece starts at the end
    // of the text, comes out empty and throws.
    while (from <= text.size()) {
        size_t comma = text.find(',', from);
        std::string piece = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (piece.empty())
            throw survey_error("core list \"" + text + "\" has an empty entry");
        if (piece[0] == '-')
            throw survey_error("core list \"" + text + "\": \"" + piece + "\" is not a core number (cores count from 0)");
        size_t dash = piece.find('-');
        int lo = parse_number(piece.substr(0, dash), text, largest);
        int hi = dash == std::string::npos ? lo : parse_number(piece.substr(dash + 1), text, largest);
        if (hi < lo)
            throw survey_error("core list \"" + text + "\": range " + piece + " runs backwards");
        for (int c = lo; c <= hi; ++c)
            if (!cores.insert(c).second)
                throw survey_error("core list \"" + text + "\" names core " + std::to_string(c) + " twice");
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    return {cores.begin(), cores.end()};
}

std::string format_core_list(const std::vector<int>& cores)
{
    std::string text;
    for (size_t i = 0; i < cores.size();) {
        size_t j = i;
        // Extends j to the last core of a consecutive run. Three or more become a range and two
        // stay a pair, so 0, 1, 2, 3, 5, 6, 8 is written "0-3,5,6,8".
        while (j + 1 < cores.size() && cores[j + 1] == cores[j] + 1)
            ++j;
        if (!text.empty())
            text += ',';
        text += std::to_string(cores[i]);
        if (j > i)
            text += (j == i + 1 ? "," : "-") + std::to_string(cores[j]);
        i = j + 1;
    }
    return text;
}

std::vector<int> online_cores()
{
    // The instrument counts the online processors and numbers its cores from 0 below that count;
    // /sys says which of those are online when there are holes.
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<int> listed;
    std::ifstream in("/sys/devices/system/cpu/online");
    std::string line;
    if (in && std::getline(in, line) && !line.empty()) {
        // A line that does not parse leaves listed empty, and then all numbers below the count are
        // taken as online.
        try {
            listed = parse_core_list(line);
        } catch (const survey_error&) {
        }
    }
    std::vector<int> cores;
    for (int c = 0; c < count; ++c)
        if (listed.empty() || std::binary_search(listed.begin(), listed.end(), c))
            cores.push_back(c);
    return cores;
}

std::vector<int> allowed_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    // Pid 0 means the calling thread. If the mask cannot be read, the online cores stand in for
    // it.
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return online_cores();
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            cores.push_back(c);
    return cores;
}

static bool contains(const std::vector<int>& cores, int c)
{
    return std::binary_search(cores.begin(), cores.end(), c);
}

// Round-robin over the groups, each group's cores in order, so a sample covers every group.
static std::vector<int> spread_sample(const std::vector<int>& cores, int sample,
                                      const std::vector<std::vector<int>>& groups)
{
    std::vector<std::vector<int>> lists;
    std::vector<int> placed;
    for (const auto& g : groups) {
        std::vector<int> in;
        for (int c : g)
            if (contains(cores, c) && !contains(placed, c))
                in.push_back(c);
        // Kept sorted on insertion because contains searches it. A core that appears in several
        // groups belongs to the first one listed.
        for (int c : in)
            placed.insert(std::upper_bound(placed.begin(), placed.end(), c), c);
        if (!in.empty())
            lists.push_back(in);
    }
    std::vector<int> rest;
    for (int c : cores)
        if (!contains(placed, c))
            rest.push_back(c);
    if (!rest.empty())
        lists.push_back(rest);
    std::vector<int> picked;
    if (lists.size() <= 1) {
        // No groups to take turns over: spread the sample evenly over the cores.
        for (int i = 0; i < sample; ++i)
            picked.push_back(cores[static_cast<size_t>(i) * cores.size() / static_cast<size_t>(sample)]);
        return picked;
    }
    // With groups 0-3 and 4-7 and a sample of 3, round 0 takes 0 and 4 and round 1 takes 1. The
    // loop ends only if the lists hold at least sample cores, which choose_cores checks
    // beforehand.
    for (size_t round = 0; static_cast<int>(picked.size()) < sample; ++round)
        for (const auto& list : lists)
            if (round < list.size() && static_cast<int>(picked.size()) < sample)
                picked.push_back(list[round]);
    std::sort(picked.begin(), picked.end());
    return picked;
}

std::vector<int> choose_cores(const std::string& list, int sample, int at_least,
                              const std::vector<std::vector<int>>& groups)
{
    const std::vector<int> online = online_cores();
    const std::vector<int> allowed = allowed_cores();
    std::vector<int> cores = list.empty() ? allowed : parse_core_list(list);
    for (int c : cores) {
        if (!contains(online, c))
            throw survey_error("core " + std::to_string(c) + " is not online (online: " + format_core_list(online) + ")");
        if (!contains(allowed, c))
            throw survey_error("core " + std::to_string(c) + " is not one this process may run on (allowed: " +
                               format_core_list(allowed) + ")");
    }
    if (sample < 0)
        throw survey_error("--sample must not be negative");
    if (sample > 0) {
        if (sample > static_cast<int>(cores.size()))
            throw survey_error("--sample " + std::to_string(sample) + " asks for more cores than the " +
                               std::to_string(cores.size()) + " chosen");
        cores = spread_sample(cores, sample, groups);
    }
    // Tested after sampling, so a sample smaller than at_least is refused even when the list
    // itself was long enough.
    if (static_cast<int>(cores.size()) < at_least)
        throw survey_error("needs at least " + std::to_string(at_least) + " cores, " +
                           std::to_string(cores.size()) + " chosen (" + format_core_list(cores) + ")");
    return cores;
}

// Finds the longest run of cores spaced 1 or 2 apart by trying every core as the start. For 0, 2,
// 4, 5 stride 1 reaches two cores (4, 5) and stride 2 reaches three (0, 2, 4), so the result is
// first 0, stride 2, count 3. On a tie the earlier find stays, which favours stride 1 and then the
// lowest start.
placement_run_t largest_placement_run(const std::vector<int>& cores)
{
    placement_run_t best;
    for (int stride : {1, 2}) {
        for (int first : cores) {
            int count = 0;
            while (contains(cores, first + count * stride))
                ++count;
            if (count > best.count)
                best = {first, stride, count};
        }
    }
    return best;
}

std::vector<int> run_cores(const placement_run_t& run)
{
    std::vector<int> cores;
    for (int i = 0; i < run.count; ++i)
        cores.push_back(run.first + i * run.stride);
    return cores;
}

std::string pin_self(int core)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    const int rc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    // The pthread call returns its error number instead of setting errno, so rc goes to strerror.
    return rc == 0 ? "" : "cannot pin a thread to core " + std::to_string(core) + ": " + strerror(rc);
}

}  // namespace survey
