// The command line of zarnith-survey: subcommands, their options, and the run of each.
#pragma once

namespace survey {

// Parses the command line and runs what it asks for. Returns the exit status: 0 when done, 1 for
// a refusal or failure (one line on standard error), 2 for bad usage, 130 when a stop request
// ended a study early (what was measured is written, marked incomplete).
int run_cli(int argc, char** argv);

}  // namespace survey
