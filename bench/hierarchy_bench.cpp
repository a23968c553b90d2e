// Importing and inferring the hierarchy of a 256-CPU matrix (32,640 pairs): a synthetic
// dual-socket machine, complexes of 8 cores, each core with a sibling half the CPUs above, written
// as a lower-triangle CSV with noise, then read and inferred several times. An argument sets
// another count of CPUs (a multiple of 32). `--write FILE [CPUS]` writes the matrix to FILE
// instead, each figure to a tenth of a nanosecond (4,096 CPUs make 52 MiB), for
// timing the whole program on it (bench/import_bench.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hierarchy.h"
#include "import.h"

namespace {

int cpus = 256;

double figure(int a, int b, std::mt19937_64& rng)
{
    const int cores = cpus / 2;
    const int pa = a % cores, pb = b % cores;
    std::uniform_real_distribution<double> noise(0, 1);
    if (pa == pb)
        return 7 + 0.5 * noise(rng);
    if (pa / 8 == pb / 8)
        return 18 + 6 * noise(rng);
    if (pa / (cores / 2) == pb / (cores / 2))
        return 80 + 15 * noise(rng);
    return 140 + 25 * noise(rng);
}

std::string cell(double ns, bool tenths)
{
    if (!tenths)
        return std::to_string(ns);
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ns);
    return text;
}

std::string lower_triangle_csv(bool tenths)
{
    std::mt19937_64 rng(16);
    std::string text;
    for (int i = 0; i < cpus; ++i) {
        for (int j = 0; j < cpus; ++j) {
            if (j < i)
                text += cell(figure(i, j, rng), tenths);
            text += j + 1 < cpus ? "," : "\n";
        }
    }
    return text;
}

void set_cpus(const char* arg)
{
    cpus = std::max(32, std::atoi(arg) / 32 * 32);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::string(argv[1]) == "--write") {
        if (argc > 3)
            set_cpus(argv[3]);
        std::ofstream(argv[2], std::ios::binary) << lower_triangle_csv(true);
        return 0;
    }
    if (argc > 1)
        set_cpus(argv[1]);
    const std::string text = lower_triangle_csv(false);
    std::vector<double> seconds;
    size_t levels = 0;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const survey::imported_matrix in = survey::read_matrix(text, "synthetic-256.csv");
        levels = survey::infer_levels(in.matrix).size();
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("import and infer, %d CPUs (%d pairs, %zu bytes): %zu levels; fastest %.3f s, median %.3f s of %zu runs\n",
                cpus, cpus * (cpus - 1) / 2, text.size(), levels, seconds.front(), seconds[seconds.size() / 2],
                seconds.size());
    return levels == 3 ? 0 : 1;
}
