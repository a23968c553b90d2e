// zarnith-survey: studies over the zarnith instrument and a core-pair map, with their statistics,
// the machine's conditions and results in text, JSON and CSV.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "cli.h"
#include "runner.h"

namespace {

// Memory held back for the way out of an allocation that fails: unwinding frees a half-built
// document, and the JSON library allocates while it does (in a destructor, where a second failure
// would abort the program). The first failure releases it and then fails as usual.
constexpr size_t reserve_bytes = size_t{64} << 20;
char* reserve = nullptr;

void release_reserve()
{
    std::free(reserve);
    reserve = nullptr;
    std::set_new_handler(nullptr);
    throw std::bad_alloc();
}

}  // namespace

int main(int argc, char** argv)
{
    // Address space, not memory in use: what a limit on it (ulimit -v) counts is freed for the way
    // out, while pages never touched cost nothing.
    reserve = static_cast<char*>(std::malloc(reserve_bytes));
    if (reserve != nullptr)
        std::set_new_handler(release_reserve);
    const int status = survey::run_cli(argc, argv);
    // Work a stop left running must not meet the teardown of the libraries it uses.
    if (survey::work_abandoned()) {
        fflush(nullptr);
        _exit(status);
    }
    return status;
}
