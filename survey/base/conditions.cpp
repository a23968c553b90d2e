/*
 * Records the machine and its load around a survey and gives the record as JSON, as text and as
 * groups of cores. read_conditions fills a conditions_t, leaving empty what cannot be read;
 * note_other_work then merges samples into it and finish_conditions adds the closing load and
 * time. The topology comes from hwloc or else from /sys, and both are cut down to the online cores
 * by the same steps. The functions at the end derive cache sizes and groupings from that record
 * alone, so they work equally on one read back from JSON.
 */
#include "conditions.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include <hwloc.h>
#include <sys/utsname.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "cores.h"
#include "format.h"
#include "survey_error.h"
#include "survey_version.h"

#ifndef SURVEY_VERSION
// Takes effect when neither the build nor an included header defines the name.
#define SURVEY_VERSION "unknown"
#endif
#ifndef SURVEY_COMPILER
#define SURVEY_COMPILER "unknown"
#endif

namespace survey {

namespace {

using groups_t = std::vector<std::vector<int>>;

std::string trim(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r\n");
    // A blank string has to leave here, because substr throws when it starts at npos.
    if (first == std::string::npos)
        return "";
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// The first line of a small /proc or /sys file, trimmed; empty when it cannot be read.
std::string read_first_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return trim(line);
}

std::string cpu_dir(int cpu)
{
    return "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
}

// Runs one reading; a failure leaves that part empty instead of losing the rest.
template <class F>
auto or_empty(F f) -> decltype(f())
{
    // The result type needs an empty value: "" for a text, no elements for a list, and false for a
    // bool, which read_topology takes as the sign to try /sys. What `f` had already stored through
    // a reference stays.
    try {
        return f();
    } catch (...) {
        return {};
    }
}

// Drops the cores that are not online (the topology may list more than the system lets run,
// and a simulated machine may report fewer), then the groups left empty.
groups_t keep_online(const groups_t& groups, const std::vector<int>& online)
{
    groups_t kept;
    for (const auto& g : groups) {
        std::vector<int> cores;
        std::copy_if(g.begin(), g.end(), std::back_inserter(cores), [&](int cpu) {
            return std::find(online.begin(), online.end(), cpu) != online.end();
        });
        if (!cores.empty())
            kept.push_back(cores);
    }
    return kept;
}

// A kind that is neither data nor instruction sorts last, with the unified caches.
int kind_order(const std::string& kind)
{
    return kind == "data" ? 0 : kind == "instruction" ? 1 : 2;
}

// Caches ordered by level, then data, instruction, unified; groups in core order.
void sort_caches(std::vector<cache_t>& caches)
{
    // The groups are sorted inside each entry first, then the entries. Size is the last key, so
    // two entries of one level and kind, as on a machine with two sorts of core, still come in a
    // fixed order.
    for (auto& c : caches)
        std::sort(c.shared_by.begin(), c.shared_by.end());
    std::sort(caches.begin(), caches.end(), [](const cache_t& a, const cache_t& b) {
        return std::tuple(a.level, kind_order(a.kind), a.size) <
               std::tuple(b.level, kind_order(b.kind), b.size);
    });
}

// Adds one instance to the entry of its level, kind and size.
void add_cache_instance(std::vector<cache_t>& caches, int level, const std::string& kind,
                        uint64_t size, const std::vector<int>& cores)
{
    // Level, kind and size make the entry. Two 32 KiB L1 data caches of cores 0 and 1 become one
    // entry with the groups {0} and {1}, while a 48 KiB one beside them gets an entry of its own.
    auto same = [&](const cache_t& c) { return c.level == level && c.kind == kind && c.size == size; };
    auto it = std::find_if(caches.begin(), caches.end(), same);
    if (it == caches.end()) {
        caches.push_back({level, kind, size, {}});
        it = caches.end() - 1;
    }
    // /sys shows one cache under each core that shares it, so a cache of cores 0-7 arrives eight
    // times. Kept once, the number of groups is the number of caches, which cache_text prints as
    // "x2".
    if (std::find(it->shared_by.begin(), it->shared_by.end(), cores) == it->shared_by.end())
        it->shared_by.push_back(cores);
}

// --- topology through hwloc ---

std::vector<int> os_cpus(hwloc_const_cpuset_t set)
{
    // The bitmap is walked from the lowest index up, so the list comes out sorted and two lists of
    // the same cores compare equal.
    std::vector<int> cpus;
    unsigned i;
    hwloc_bitmap_foreach_begin(i, set) { cpus.push_back(static_cast<int>(i)); }
    hwloc_bitmap_foreach_end();
    return cpus;
}

std::string hwloc_cache_kind(hwloc_obj_cache_type_t type)
{
    switch (type) {
    case HWLOC_OBJ_CACHE_DATA: return "data";
    case HWLOC_OBJ_CACHE_INSTRUCTION: return "instruction";
    default: return "unified";
    }
}

groups_t hwloc_groups(hwloc_topology_t t, hwloc_obj_type_t type)
{
    groups_t groups;
    // A null `o` asks for the first object, and null comes back after the last.
    for (hwloc_obj_t o = nullptr; (o = hwloc_get_next_obj_by_type(t, type, o));)
        groups.push_back(os_cpus(o->cpuset));
    return groups;
}

std::vector<cache_t> hwloc_caches(hwloc_topology_t t)
{
    std::vector<cache_t> caches;
    // Caches of different levels lie at different depths of the hwloc tree, so the walk covers
    // each depth and picks the caches by their type.
    for (int depth = 0; depth < hwloc_topology_get_depth(t); ++depth)
        for (hwloc_obj_t o = nullptr; (o = hwloc_get_next_obj_by_depth(t, depth, o));)
            if (hwloc_obj_type_is_cache(o->type))
                add_cache_instance(caches, static_cast<int>(o->attr->cache.depth),
                                   hwloc_cache_kind(o->attr->cache.type), o->attr->cache.size,
                                   os_cpus(o->cpuset));
    return caches;
}

// Fills caches, SMT siblings and NUMA nodes of the whole machine; false when hwloc cannot load
// it or reports no cache at all (then the kernel's own files are read instead).
bool read_hwloc_topology(conditions_t& c)
{
    hwloc_topology_t t;
    if (hwloc_topology_init(&t) != 0)
        return false;
    // Flags and filters take effect only between init and load. The flag keeps cores this process
    // may not use, so that the record covers the whole machine, and the filters keep instruction
    // caches, which hwloc leaves out by default.
    hwloc_topology_set_flags(t, HWLOC_TOPOLOGY_FLAG_INCLUDE_DISALLOWED);
    hwloc_topology_set_cache_types_filter(t, HWLOC_TYPE_FILTER_KEEP_ALL);
    hwloc_topology_set_icache_types_filter(t, HWLOC_TYPE_FILTER_KEEP_ALL);
    const bool loaded = hwloc_topology_load(t) == 0;
    if (loaded) {
        // The lists are copied into `c` before hwloc_topology_destroy frees the objects they are
        // read from.
        c.caches = hwloc_caches(t);
        c.smt_siblings = hwloc_groups(t, HWLOC_OBJ_CORE);
        c.numa_nodes = hwloc_groups(t, HWLOC_OBJ_NUMANODE);
    }
    hwloc_topology_destroy(t);
    // Without a cache this is false even though siblings and nodes may already be filled;
    // read_sysfs_topology clears them before it starts.
    return loaded && !c.caches.empty();
}

// --- topology from /sys ---

// The core list in a /sys file, empty when absent or unreadable.
std::vector<int> sysfs_core_list(const std::string& path)
{
    const std::string text = read_first_line(path);
    // An exception from the parser ends in an empty list here, so one odd file does not stop the
    // reading of the others.
    return text.empty() ? std::vector<int>{} : or_empty([&] { return parse_core_list(text); });
}

// "32K", "32768K", "1M" as the kernel writes cache sizes.
uint64_t sysfs_size(const std::string& text)
{
    char* end = nullptr;
    const uint64_t n = std::strtoull(text.c_str(), &end, 10);
    // strtoull leaves `end` at the first character after the digits: "32K" gives 32 and then 32 <<
    // 10 = 32768 bytes. A plain number is taken as bytes, and an empty text gives 0.
    switch (*end) {
    case 'K': return n << 10;
    case 'M': return n << 20;
    case 'G': return n << 30;
    default: return n;
    }
}

std::string sysfs_cache_kind(const std::string& type)
{
    return type == "Data" ? "data" : type == "Instruction" ? "instruction" : "unified";
}

void read_sysfs_caches(conditions_t& c, int cpu)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // With `ec` passed, a missing folder gives an empty loop instead of an exception.
    for (const auto& entry : fs::directory_iterator(cpu_dir(cpu) + "/cache", ec)) {
        const std::string dir = entry.path().string();
        // rfind at position 0 tests for a prefix; the folder can hold entries other than the
        // caches.
        if (entry.path().filename().string().rfind("index", 0) != 0)
            continue;
        const std::string level = read_first_line(dir + "/level");
        const std::vector<int> cores = sysfs_core_list(dir + "/shared_cpu_list");
        // Level and cores identify a cache, so an entry without either is skipped, whereas an
        // unreadable size is recorded as 0.
        if (level.empty() || cores.empty())
            continue;
        add_cache_instance(c.caches, std::atoi(level.c_str()),
                           sysfs_cache_kind(read_first_line(dir + "/type")),
                           sysfs_size(read_first_line(dir + "/size")), cores);
    }
}

void read_sysfs_topology(conditions_t& c)
{
    // A failed hwloc reading may have filled some of these, and the two sources must not be mixed.
    c.caches.clear();
    c.smt_siblings.clear();
    c.numa_nodes.clear();
    for (int cpu : c.online) {
        read_sysfs_caches(c, cpu);
        const auto siblings = sysfs_core_list(cpu_dir(cpu) + "/topology/thread_siblings_list");
        // Both threads of a core list the same pair, so cores 0 and 4 each give {0, 4}, which is
        // kept once.
        if (!siblings.empty() &&
            std::find(c.smt_siblings.begin(), c.smt_siblings.end(), siblings) == c.smt_siblings.end())
            c.smt_siblings.push_back(siblings);
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/node", ec)) {
        const std::string name = entry.path().filename().string();
        // The folder also holds files about all nodes, so a digit must follow "node".
        if (name.rfind("node", 0) == 0 && name.size() > 4 && std::isdigit(static_cast<unsigned char>(name[4])))
            c.numa_nodes.push_back(sysfs_core_list(entry.path().string() + "/cpulist"));
    }
    // A folder is listed in no set order; sorting puts the nodes in the order of their cores. A
    // node without cores gives an empty list, which keep_online drops later.
    std::sort(c.numa_nodes.begin(), c.numa_nodes.end());
}

void read_topology(conditions_t& c)
{
    // An exception from the hwloc reading counts as false and leads to /sys as well. The second
    // lambda returns true only because or_empty needs a value to return.
    if (!or_empty([&] { return read_hwloc_topology(c); }))
        or_empty([&] { read_sysfs_topology(c); return true; });
    // The order matters from here: groups lose their offline cores, caches left without a group
    // go, and only then is the rest sorted.
    for (auto& cache : c.caches)
        cache.shared_by = keep_online(cache.shared_by, c.online);
    std::erase_if(c.caches, [](const cache_t& cache) { return cache.shared_by.empty(); });
    sort_caches(c.caches);
    c.smt_siblings = keep_online(c.smt_siblings, c.online);
    // Runs after the cut to online cores: {0, 4} with core 4 offline has shrunk to {0}, which is
    // no longer a sibling pair.
    std::erase_if(c.smt_siblings, [](const std::vector<int>& g) { return g.size() < 2; });
    std::sort(c.smt_siblings.begin(), c.smt_siblings.end());
    c.numa_nodes = keep_online(c.numa_nodes, c.online);
}

// --- the rest of the machine ---

// The value of the first "key : value" line of /proc/cpuinfo with that key.
std::string cpuinfo_field(const std::string& key)
{
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        // The whole trimmed key must match, so "model" does not find "model name". The file
        // repeats its fields for each core, and the first one is enough.
        if (colon != std::string::npos && trim(line.substr(0, colon)) == key)
            return trim(line.substr(colon + 1));
    }
    return "";
}

// The distinct values of one cpufreq file over the online cores, joined by commas.
std::string cpufreq_value(const std::vector<int>& online, const std::string& file)
{
    std::vector<std::string> values;
    for (int cpu : online) {
        const std::string v = read_first_line(cpu_dir(cpu) + "/cpufreq/" + file);
        // Cores that agree give one word; a mixed machine gives "performance,powersave" in the
        // order first met.
        if (!v.empty() && std::find(values.begin(), values.end(), v) == values.end())
            values.push_back(v);
    }
    std::string joined;
    for (const auto& v : values)
        joined += (joined.empty() ? "" : ",") + v;
    return joined;
}

std::string hypervisor_name(const std::string& signature)
{
    static const std::map<std::string, std::string> names = {
        {"KVMKVMKVM", "KVM"},         {"Microsoft Hv", "Hyper-V"}, {"VMwareVMware", "VMware"},
        {"XenVMMXenVMM", "Xen"},      {"TCGTCGTCGTCG", "QEMU"},   {"VBoxVBoxVBox", "VirtualBox"},
        {"lrpepyh  vr", "Parallels"}, {"ACRNACRNACRN", "ACRN"},   {"bhyve bhyve", "bhyve"},
    };
    const auto it = names.find(signature);
    // A signature not in the table is passed on as it stands.
    return it != names.end() ? it->second : signature;
}

// The hypervisor's CPUID signature, when the processor says it runs under one.
std::string cpuid_hypervisor()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    // Bit 31 of ECX in leaf 1 says that a hypervisor is present; without it leaf 0x40000000 has no
    // defined content.
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 31)))
        return "";
    // The plain __cpuid is needed because __get_cpuid checks a leaf against the highest basic one
    // and would refuse this number. The signature comes in EBX, ECX, EDX order, four bytes each,
    // and the thirteenth byte of `sig` stays zero to end the text.
    __cpuid(0x40000000, a, b, c, d);
    char sig[13] = {};
    std::copy_n(reinterpret_cast<const char*>(&b), 4, sig);
    std::copy_n(reinterpret_cast<const char*>(&c), 4, sig + 4);
    std::copy_n(reinterpret_cast<const char*>(&d), 4, sig + 8);
    const std::string name = hypervisor_name(trim(sig));
    return name.empty() ? "unknown" : name;
#else
    return "";
#endif

}

std::string read_hypervisor()
{
    // The sources go from the most telling to the least: CPUID and /sys can name the hypervisor,
    // while the flag in /proc/cpuinfo only shows that there is one, hence "unknown". An empty
    // result means that none was found.
    if (std::string name = cpuid_hypervisor(); !name.empty())
        return name;
    if (std::string type = read_first_line("/sys/hypervisor/type"); !type.empty())
        return type;
    // Splitting at blanks compares whole flags, so a longer flag that contains the word does not
    // match.
    std::istringstream flags(" " + cpuinfo_field("flags") + " ");
    for (std::string flag; flags >> flag;)
        if (flag == "hypervisor")
            return "unknown";
    return "";
}

std::string kernel_release()
{
    utsname u{};
    return uname(&u) == 0 ? u.release : "";
}

std::string local_time_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[64] = {};
    // When the conversion fails, `text` stays empty, and conditions_text prints an empty start
    // time as "unknown".
    if (localtime_r(&now, &local))
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    return text;
}

// --- text ---

std::string core_groups_text(const groups_t& groups)
{
    std::string text;
    for (const auto& g : groups)
        text += (text.empty() ? "" : " ") + format_core_list(g);
    return text;
}

std::string counted_cores_text(const std::vector<int>& cores)
{
    if (cores.empty())
        return "unknown";
    return format_core_list(cores) + " (" + std::to_string(cores.size()) + ")";
}

std::string cache_label(const cache_t& c)
{
    const char* suffix = c.kind == "data" ? "d" : c.kind == "instruction" ? "i" : "";
    return "L" + std::to_string(c.level) + suffix + " cache";
}

// "32 MiB x2, each shared by 8 cores: 0-7 8-15"; unequal groups give the range of their sizes.
// Groups are separated by spaces, since a core list itself uses commas.
std::string cache_text(const cache_t& c)
{
    // Starting at the largest value lets the first group set the minimum. With no groups it would
    // stay there and print as the start of a range, so it is put back to 0 below.
    size_t fewest = SIZE_MAX, most = 0;
    for (const auto& g : c.shared_by) {
        fewest = std::min(fewest, g.size());
        most = std::max(most, g.size());
    }
    if (c.shared_by.empty())
        fewest = 0;
    std::string text = size_text(c.size) + " x" + std::to_string(c.shared_by.size()) +
                       (c.shared_by.size() == 1 ? ", shared by " : ", each shared by ");
    // Groups of 6 and 8 cores read "6 to 8 cores"; equal groups print one number.
    if (fewest != most)
        text += std::to_string(fewest) + " to ";
    text += std::to_string(most) + (most == 1 ? " core" : " cores");
    // Caches private to one core are only counted, since listing them would just repeat the core
    // list.
    if (most > 1)
        text += ": " + core_groups_text(c.shared_by);
    return text;
}

std::string frequency_text(const conditions_t& c)
{
    // One of the two readings is enough for a line; the other then shows as unknown.
    if (c.frequency_driver.empty() && c.governor.empty())
        return "not exposed";
    return (c.frequency_driver.empty() ? "unknown driver" : c.frequency_driver) + ", governor " +
           (c.governor.empty() ? "unknown" : c.governor);
}

std::string or_unknown(const std::string& s)
{
    return s.empty() ? "unknown" : s;
}

// --- JSON ---

template <class T>
void take(const nlohmann::json& j, const char* key, T& out)
{
    // at() throws for a missing key and get_to for a wrong type. Both become one survey_error
    // naming the key, so callers need not catch the JSON library's exceptions.
    try {
        j.at(key).get_to(out);
    } catch (const nlohmann::json::exception&) {
        throw survey_error(std::string("conditions: \"") + key + "\" is missing or malformed");
    }
}

nlohmann::json cache_json(const cache_t& c)
{
    // cache_from_json requires these same four keys, so a renamed one makes saved files
    // unreadable.
    return {{"level", c.level}, {"kind", c.kind}, {"size", c.size}, {"shared_by", c.shared_by}};
}

cache_t cache_from_json(const nlohmann::json& j)
{
    cache_t c;
    take(j, "level", c.level);
    take(j, "kind", c.kind);
    take(j, "size", c.size);
    take(j, "shared_by", c.shared_by);
    return c;
}

} // namespace

std::string load_text(const std::array<double, 3>& load)
{
    char text[96];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

std::array<double, 3> load_average()
{
    double load[3] = {};
    // Fewer than three values count as a failure, and all three are then given as 0.
    if (getloadavg(load, 3) != 3)
        return {};
    return {load[0], load[1], load[2]};
}

conditions_t read_conditions()
{
    conditions_t c;
    c.started_at = local_time_now();
    c.load_start = load_average();
    c.cpu_model = or_empty([] { return cpuinfo_field("model name"); });
    c.online = or_empty([] { return online_cores(); });
    c.allowed = or_empty([] { return allowed_cores(); });
    // Needs c.online filled first: against an empty list keep_online would drop all caches,
    // siblings and nodes.
    read_topology(c);
    c.frequency_driver = or_empty([&] { return cpufreq_value(c.online, "scaling_driver"); });
    c.governor = or_empty([&] { return cpufreq_value(c.online, "scaling_governor"); });
    c.hypervisor = or_empty([] { return read_hypervisor(); });
    c.kernel_release = kernel_release();
    c.version = SURVEY_VERSION;
    c.compiler = SURVEY_COMPILER;
    return c;
}

void finish_conditions(conditions_t& c)
{
    c.load_end = load_average();
    // conditions_text takes an empty `ended_at` as a survey that has not finished, so this also
    // switches on the "at end" load and the "ended" line.
    c.ended_at = local_time_now();
}

void note_other_work(conditions_t& c, const std::vector<other_work_t>& sample)
{
    for (const other_work_t& w : sample) {
        // One entry is kept per core. A core already known is replaced by what larger_of makes of
        // the old and the new entry, passed as lists of one; front() relies on a non-empty result.
        auto known = std::find_if(c.other_work.begin(), c.other_work.end(),
                                  [&](const other_work_t& k) { return k.core == w.core; });
        if (known == c.other_work.end())
            c.other_work.push_back(w);
        else
            *known = larger_of({*known}, {w}).front();
    }
}

namespace {

// Each busy core with its share; neighbours of one share as a range ("0-3: 100%, 9: 45%"); the
// core alone gives its share alone.
std::string busy_shares_text(const std::vector<other_work_t>& work, const std::vector<int>& busy)
{
    std::vector<std::pair<int, int>> shares;  // core, percent
    // Shares are rounded to whole percents before they are compared: 0.456 gives 46, and 0.998 and
    // 1.0 both give 100 and can share a range. A share that was not measured counts as 0.
    for (const other_work_t& w : work)
        if (std::find(busy.begin(), busy.end(), w.core) != busy.end())
            shares.push_back({w.core, static_cast<int>(100 * w.share.value_or(0) + 0.5)});
    std::vector<std::string> parts;
    for (size_t i = 0; i < shares.size();) {
        size_t j = i;
        // The range grows while the next entry has the next core number and the same percentage.
        // Cores 0 to 3 at 100% join and core 9 at 45% stays apart. Only adjacent entries are
        // compared, so the order of `work` decides what can join.
        while (j + 1 < shares.size() && shares[j + 1].first == shares[j].first + 1 && shares[j + 1].second == shares[i].second)
            ++j;
        std::vector<int> run;
        for (size_t k = i; k <= j; ++k)
            run.push_back(shares[k].first);
        // With one busy core the sentence around this text already names it, so only the
        // percentage is given.
        parts.push_back((busy.size() == 1 ? "" : format_core_list(run) + ": ") + std::to_string(shares[i].second) + "%");
        i = j + 1;
    }
    return joined(parts, ", ");
}

}  // namespace

std::string other_work_warning(const std::vector<other_work_t>& work)
{
    const std::vector<int> busy = busy_cores(work);
    // An empty text means that there is nothing to warn of; callers test for it, so it must not
    // become a phrase.
    if (busy.empty())
        return "";
    return std::string(busy.size() == 1 ? "core " : "cores ") + format_core_list(busy) + (busy.size() == 1 ? " was" : " were") +
           " busy with other work (" + busy_shares_text(work, busy) + " of the time) while the survey measured: " +
           (busy.size() == 1 ? "its" : "their") + " figures are suspect";
}

std::string busy_now_text(const std::vector<other_work_t>& work, int sample_ms)
{
    const std::vector<int> busy = busy_cores(work);
    const std::string span = std::to_string(sample_ms) + " ms";
    // The 10% is written out in this text, and again in conditions_text and other_work_phrase,
    // while the test itself is made by busy_cores; they have to change together.
    if (busy.empty())
        return "none: no core was busy with other work over 10% of " + span;
    return std::string(busy.size() == 1 ? "core " : "cores ") + format_core_list(busy) + " (" +
           busy_shares_text(work, busy) + " of " + span + " busy with other work)";
}

std::vector<other_work_t> other_work_from_json(const nlohmann::json& conditions)
{
    std::vector<other_work_t> list;
    // contains() has to come first, because [] on a const object requires the key to exist. A
    // record without the member gives an empty list, which other_work_phrase words as "not
    // sampled".
    if (!conditions.is_object() || !conditions.contains("other_work"))
        return list;
    const nlohmann::json& work = conditions["other_work"];
    if (!work.is_array())
        throw survey_error("conditions: \"other_work\" is not a list");
    for (const nlohmann::json& w : work) {
        // A share may be missing or null, which both mean no figure and leave it empty; a text
        // such as "45%" makes the whole list fail.
        const bool share_ok = w.is_object() && (!w.contains("share") || w["share"].is_null() || w["share"].is_number());
        // A core number written as 2.0 is refused, unlike the counts that integer_of reads.
        if (!share_ok || !w.contains("core") || !w["core"].is_number_integer())
            throw survey_error("conditions: \"other_work\" holds an entry that is not {\"core\": n, \"share\": s}");
        other_work_t entry{w["core"].get<int>(), std::nullopt};
        if (w.contains("share") && w["share"].is_number())
            entry.share = w["share"].get<double>();
        list.push_back(entry);
    }
    return list;
}

nlohmann::json conditions_json(const conditions_t& c)
{
    // Started as an array, so that a machine without known caches is written as [] and not null,
    // which conditions_from_json would refuse.
    nlohmann::json caches = nlohmann::json::array();
    for (const auto& cache : c.caches)
        caches.push_back(cache_json(cache));
    return {
        {"cpu_model", c.cpu_model},
        {"online", c.online},
        {"allowed", c.allowed},
        {"smt_siblings", c.smt_siblings},
        {"caches", caches},
        {"numa_nodes", c.numa_nodes},
        {"frequency_driver", c.frequency_driver},
        {"governor", c.governor},
        {"hypervisor", c.hypervisor},
        {"kernel_release", c.kernel_release},
        {"load_start", c.load_start},
        {"load_end", c.load_end},
        {"version", c.version},
        {"compiler", c.compiler},
        {"started_at", c.started_at},
        {"ended_at", c.ended_at},
        {"other_work", other_work_json(c.other_work)},
    };
}

conditions_t conditions_from_json(const nlohmann::json& j)
{
    conditions_t c;
    take(j, "cpu_model", c.cpu_model);
    take(j, "online", c.online);
    take(j, "allowed", c.allowed);
    take(j, "smt_siblings", c.smt_siblings);
    nlohmann::json caches;
    take(j, "caches", caches);
    // Looping over a JSON object would visit its values as if they were caches, so the type is
    // checked first.
    if (!caches.is_array())
        throw survey_error("conditions: \"caches\" is missing or malformed");
    for (const auto& cache : caches)
        c.caches.push_back(cache_from_json(cache));
    take(j, "numa_nodes", c.numa_nodes);
    take(j, "frequency_driver", c.frequency_driver);
    take(j, "governor", c.governor);
    take(j, "hypervisor", c.hypervisor);
    take(j, "kernel_release", c.kernel_release);
    take(j, "load_start", c.load_start);
    take(j, "load_end", c.load_end);
    take(j, "version", c.version);
    take(j, "compiler", c.compiler);
    take(j, "started_at", c.started_at);
    take(j, "ended_at", c.ended_at);
    // The one member that may be absent; each of the others makes take() throw when it is missing.
    c.other_work = other_work_from_json(j);
    return c;
}

std::string conditions_text(const conditions_t& c)
{
    std::vector<std::pair<std::string, std::string>> lines = {
        {"cpu", or_unknown(c.cpu_model)},
        {"cores online", counted_cores_text(c.online)},
        {"cores allowed", counted_cores_text(c.allowed)},
        {"smt siblings", c.smt_siblings.empty() ? "none" : core_groups_text(c.smt_siblings)},
    };
    for (const auto& cache : c.caches)
        lines.push_back({cache_label(cache), cache_text(cache)});
    lines.push_back({"numa nodes", c.numa_nodes.empty() ? "not reported"
                                                        : std::to_string(c.numa_nodes.size()) + ": " +
                                                              core_groups_text(c.numa_nodes)});
    lines.push_back({"frequency", frequency_text(c)});
    lines.push_back({"hypervisor", c.hypervisor.empty() ? "none" : c.hypervisor});
    lines.push_back({"kernel", or_unknown(c.kernel_release)});
    const bool finished = !c.ended_at.empty();
    lines.push_back({"load average", load_text(c.load_start) + " at start" +
                                         (finished ? ", " + load_text(c.load_end) + " at end" : "")});
    // An empty list gets no line at all, which keeps "not sampled" apart from "sampled and nothing
    // busy".
    if (!c.other_work.empty()) {
        const std::string warning = other_work_warning(c.other_work);
        lines.push_back({"other work", warning.empty() ? "none over 10% on the chosen cores" : warning});
    }
    lines.push_back({"survey version", or_unknown(c.version)});
    lines.push_back({"compiler", or_unknown(c.compiler)});
    lines.push_back({"started", or_unknown(c.started_at)});
    if (finished)
        lines.push_back({"ended", c.ended_at});

    // The width is the longest label plus its colon, and the padding leaves at least one blank.
    // With "survey version" (14) the width is 15, so "cpu:" gets 12 blanks and each value starts
    // after 16 characters.
    size_t width = 0;
    for (const auto& [label, value] : lines)
        width = std::max(width, label.size() + 1);
    std::string text;
    for (const auto& [label, value] : lines)
        text += (label + ":") + std::string(width - label.size(), ' ') + value + "\n";
    return text;
}

uint64_t data_cache_size(const conditions_t& c, int level)
{
    uint64_t size = 0;
    // One level can have several entries of different size; the largest counts, and a level
    // without a data or unified cache gives 0.
    for (const auto& cache : c.caches)
        if (cache.level == level && cache.kind != "instruction")
            size = std::max(size, cache.size);
    return size;
}

namespace {

int llc_level(const conditions_t& c)
{
    // Stays 0 when no data or unified cache is known; llc_size is then 0 and llc_groups empty.
    int level = 0;
    for (const auto& cache : c.caches)
        if (cache.kind != "instruction")
            level = std::max(level, cache.level);
    return level;
}

} // namespace

uint64_t llc_size(const conditions_t& c)
{
    return data_cache_size(c, llc_level(c));
}

std::vector<std::vector<int>> llc_groups(const conditions_t& c)
{
    const int level = llc_level(c);
    groups_t groups;
    // Entries of different size at the last level are put together, so the groups cover the cores
    // of them all.
    for (const auto& cache : c.caches)
        if (cache.level == level && cache.kind != "instruction")
            groups.insert(groups.end(), cache.shared_by.begin(), cache.shared_by.end());
    return groups;
}

uint64_t llc_size_per_core(const conditions_t& c)
{
    // Starting at 1 avoids a division by zero when there are no groups. The largest group decides:
    // 32 MiB shared by 8 cores gives 4 MiB each, even if another group has only 6.
    size_t most = 1;
    for (const auto& g : llc_groups(c))
        most = std::max(most, g.size());
    return llc_size(c) / most;
}

std::vector<core_grouping_t> system_groupings(const conditions_t& c)
{
    std::vector<core_grouping_t> out;
    if (!c.online.empty()) {
        groups_t siblings = c.smt_siblings;
        // The record holds only sibling groups of two or more, so each remaining online core is
        // added as a group of its own. Cores 0-3 with siblings {0, 2} give {0, 2}, {1} and {3}.
        for (int core : c.online)
            if (std::none_of(siblings.begin(), siblings.end(), [&](const std::vector<int>& g) {
                    return std::find(g.begin(), g.end(), core) != g.end();
                }))
                siblings.push_back({core});
        std::sort(siblings.begin(), siblings.end());
        out.push_back({"hardware-thread sibling", siblings});
    }
    // Levels are collected once each and sorted, so the groupings run from the closest sharing to
    // the widest: siblings, L1, L2 and so on, then NUMA nodes.
    std::vector<int> levels;
    for (const auto& cache : c.caches)
        if (cache.kind != "instruction" && std::find(levels.begin(), levels.end(), cache.level) == levels.end())
            levels.push_back(cache.level);
    std::sort(levels.begin(), levels.end());
    for (int level : levels) {
        // A level's entries are merged whatever their size or kind, instruction caches aside, and
        // a group found in two of them is kept once.
        groups_t groups;
        for (const auto& cache : c.caches)
            if (cache.level == level && cache.kind != "instruction")
                for (const auto& g : cache.shared_by)
                    if (std::find(groups.begin(), groups.end(), g) == groups.end())
                        groups.push_back(g);
        std::sort(groups.begin(), groups.end());
        out.push_back({"L" + std::to_string(level) + " cache", groups});
    }
    if (!c.numa_nodes.empty())
        out.push_back({"NUMA node", c.numa_nodes});
    return out;
}

std::string other_work_phrase(const nlohmann::json& conditions)
{
    try {
        const std::vector<other_work_t> work = other_work_from_json(conditions);
        if (work.empty())
            return "not sampled";
        const std::string warning = other_work_warning(work);
        return warning.empty() ? "none over 10% on the chosen cores" : warning;
    } catch (const survey_error& e) {
        // A malformed list is reported as text in place of the phrase, so the caller gets a string
        // and can carry on.
        return e.what();
    }
}

}  // namespace survey
