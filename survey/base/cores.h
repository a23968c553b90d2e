// Choosing cores: parsing a list, checking it against the machine, spreading a sample over the
// topology, and finding the cores that the instrument's placement can express.
#pragma once

#include <string>
#include <vector>

namespace survey {

// Parses "0-3,8,10-11" into ascending core numbers. Throws survey_error naming the bad piece for
// non-numeric or out-of-range numbers, reversed ranges, empty pieces and repeated cores.
std::vector<int> parse_core_list(const std::string& text);
// The same with cores up to `largest`: the CPUs of a map read from another machine, which this
// process never pins to.
std::vector<int> parse_core_list(const std::string& text, int largest);

// Formats ascending cores back into the shortest list form ("0-3,8").
std::string format_core_list(const std::vector<int>& cores);

// Cores that are online (sysconf and /sys), and those the process may run on (its affinity mask).
std::vector<int> online_cores();
std::vector<int> allowed_cores();

// Pins the calling thread to `core`; an empty string when it worked, else what went wrong (for
// the measuring threads, which report it rather than throw on their own thread).
std::string pin_self(int core);

// The cores a study uses: the parsed list (every allowed core when empty), each checked to be
// online and allowed; with sample > 0, that many cores picked round-robin from `groups` (cache
// or NUMA groups of the topology) so that every group is represented. Throws survey_error for
// unknown, offline or disallowed cores, fewer than `at_least` cores, or a sample out of range.
std::vector<int> choose_cores(const std::string& list, int sample, int at_least,
                              const std::vector<std::vector<int>>& groups);

// A set of cores that the instrument's placement can express: `count` cores from `first` on,
// `stride` apart (1: consecutive, 2: every second core, option -t).
struct placement_run_t {
    int first = 0;
    int stride = 1;
    int count = 0;
};

// The largest such run inside `cores` (consecutive preferred over every second at equal size).
placement_run_t largest_placement_run(const std::vector<int>& cores);

// The cores of a run, in order.
std::vector<int> run_cores(const placement_run_t& run);

}  // namespace survey
