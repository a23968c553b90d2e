// The program the place --run tests run under each placement: it prints the CPUs it may run on,
// its first argument, what the survey put in its environment, and a figure; or fails, hangs or
// stays silent, as its second argument asks.
//
//   place_run_probe ARG count:FILE   figure: the number in FILE (0 when there is none), which it
//                                    then raises by one, so that the figures show the order of the runs
//   place_run_probe ARG fail         says so on standard error and exits with status 3
//   place_run_probe ARG hang:FILE    starts two children (one leaves the process group), writes
//                                    the three pids to FILE and sleeps
//   place_run_probe ARG silent       prints nothing
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string affinity()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return "?";
    std::string list;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            list += (list.empty() ? "" : ",") + std::to_string(c);
    return list;
}

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr ? v : "(unset)";
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 2 ? argv[2] : "";
    if (mode == "silent")
        return 0;
    if (mode == "fail") {
        std::fprintf(stderr, "probe: starting\nprobe: failing on purpose\n");
        return 3;
    }
    if (mode.rfind("hang:", 0) == 0) {
        const pid_t in_group = fork();
        if (in_group == 0) {
            pause();
            _exit(0);
        }
        const pid_t left = fork();
        if (left == 0) {
            setsid();
            pause();
            _exit(0);
        }
        std::ofstream(mode.substr(5)) << getpid() << " " << in_group << " " << left << "\n";
        for (;;)
            pause();
    }
    long n = 0;
    if (mode.rfind("count:", 0) == 0) {
        const std::string file = mode.substr(6);
        std::ifstream(file) >> n;
        std::ofstream(file) << n + 1 << "\n";
    }
    // Each line in full; the survey reads the figure from the last match.
    std::printf("affinity: %s\narg: %s\nenv: %s\nplacement: %s\nservices: %s\nfigure: %ld\n", affinity().c_str(),
                argc > 1 ? argv[1] : "", env("ZARNITH_CORES").c_str(), env("ZARNITH_PLACEMENT").c_str(),
                env("ZARNITH_SERVICES").c_str(), n);
    return 0;
}
