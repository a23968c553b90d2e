// zarnith-survey: studies over the zarnith instrument and a core-pair map, with their statistics,
// the machine's conditions and results in text, JSON and CSV.
#include "cli.h"

int main(int argc, char** argv)
{
    return survey::run_cli(argc, argv);
}
