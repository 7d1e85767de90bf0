// Carries out a parsed command line: opens the port, runs the command (repeated when asked),
// prints the results on stdout and the reasons for failures on stderr, and returns the
// exit status.
#pragma once

#include "cli/cli_options.h"

namespace korvane::cli {

int Run(const Invocation& invocation);

}  // namespace korvane::cli
