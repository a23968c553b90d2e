// Advice from a 256-CPU imported matrix: a synthetic mesh of four quadrants, each of eight
// clusters of four cores, each core with a sibling half the CPUs above, read as `place --from`
// reads it (import, hierarchy, map), then advised for every pattern several times. An argument
// sets another count of CPUs (a multiple of 64).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "import.h"
#include "place.h"
#include "pairs_study.h"

namespace {

// Read by the matrix generator and the summary line, so main sets it before either runs. At 256
// there are 128 cores in quadrants of 32, eight clusters each.
int cpus = 256;

// Folds each CPU onto its core, then takes the nearest level the two share, so the tests must run
// from core outwards. The noise never makes two levels' ranges overlap. With 256 CPUs, 0 and 128
// are siblings (8 to 8.5), 0 and 3 share a cluster (24 to 28), 0 and 5 a quadrant (60 to 70), and
// 0 and 40 nothing (110 to 130).
double figure(int a, int b, std::mt19937_64& rng)
{
    const int cores = cpus / 2, quadrant = cores / 4;
    const int pa = a % cores, pb = b % cores;
    std::uniform_real_distribution<double> noise(0, 1);
    if (pa == pb)
        return 8 + 0.5 * noise(rng);
    if (pa / 4 == pb / 4)
        return 24 + 4 * noise(rng);
    if (pa / quadrant == pb / quadrant)
        return 60 + 10 * noise(rng);
    return 110 + 20 * noise(rng);
}

// The fixed seed makes the text the same on every run with the same CPU count.
std::string lower_triangle_csv()
{
    std::mt19937_64 rng(24);
    std::string text;
    for (int i = 0; i < cpus; ++i)
        for (int j = 0; j < cpus; ++j) {
            // Cells on and above the diagonal stay empty but keep their separators, so every row
            // has `cpus` fields.
            if (j < i)
                text += std::to_string(figure(i, j, rng));
            text += j + 1 < cpus ? "," : "\n";
        }
    return text;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Needs at least one value; an even count gives the upper of the middle two.
double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    // Rounds down, with 64 as the floor: 200 becomes 192, and text that is no number becomes 64.
    if (argc > 1)
        cpus = std::max(64, std::atoi(argv[1]) / 64 * 64);
    const std::string text = lower_triangle_csv();
    std::vector<double> reading;
    survey::place_map_t map;
    for (int run = 0; run < 3; ++run) {
        // The matrix text is built before the clock starts, so only import and mapping are timed.
        // The last run's map serves the queries below.
        const auto start = std::chrono::steady_clock::now();
        const survey::imported_matrix in = survey::read_matrix(text, "synthetic-mesh.csv");
        map = survey::place_map_of(survey::imported_pairs_study(in.matrix, {in.source, in.format, in.checksum, ""}));
        reading.push_back(seconds_since(start));
    }
    std::printf("%d CPUs (%d pairs), %zu levels: import and hierarchy median %.3f s\n", cpus, cpus * (cpus - 1) / 2,
                map.levels.size(), median_of(reading));
    bool sound = true;
    struct asked_t {
        const char* pattern;
        int threads;
        bool whole;
    };
    // The two sizes add up to the 6 threads the services query asks for.
    const std::vector<int> services{3, 3};
    for (const asked_t& asked : {asked_t{"pair", 2, false}, {"pair", 2, true}, {"group", 4, false}, {"group", 16, false},
                                 {"group", 4, true}, {"apart", 4, false}, {"pipeline", 4, false}, {"services", 6, false}}) {
        const char* pattern = asked.pattern;
        const int threads = asked.threads;
        survey::place_query_t q;
        q.pattern = pattern;
        q.threads = threads;
        q.whole_cores = asked.whole;
        q.siblings = survey::map_siblings(map);
        if (q.pattern == "services")
            q.services = services;
        std::vector<double> seconds;
        survey::place_answer_t a;
        for (int run = 0; run < 3; ++run) {
            const auto start = std::chrono::steady_clock::now();
            a = survey::advise_placement(map, q);
            seconds.push_back(seconds_since(start));
        }
        std::printf("  %-8s --threads %-2d%s: %zu cores, %.1f ns predicted, %d alternatives; advice median %.3f s, "
                    "slowest %.3f s of %zu runs\n",
                    pattern, threads, asked.whole ? " --whole-cores" : "", a.cores.size(), a.predicted_ns.median.value_or(0), a.alternatives_total,
                    median_of(seconds), *std::max_element(seconds.begin(), seconds.end()), seconds.size());
        // Only the core count of the last run's answer decides the exit status; the timings never
        // do.
        sound = sound && int(a.cores.size()) == threads;
    }
    return sound ? 0 : 1;
}
