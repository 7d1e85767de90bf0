// korvane-cli: the meter commands from a shell, for scripts, batch commissioning and for
// finding the line settings of an unknown meter.
#include <signal.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "cli/cli_app.h"
#include "cli/cli_options.h"

int main(int argc, char** argv) {
    using namespace korvane::cli;
    // A closed stdout (a pipe into head) makes the next print fail instead of killing us.
    ::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const ParseResult parsed = ParseArguments(args);
    if (!parsed.invocation) {
        std::fprintf(stderr, "korvane-cli: %s\nTry 'korvane-cli --help'.\n", parsed.error.c_str());
        return kExitUsage;
    }
    switch (parsed.invocation->action) {
        case Action::Help:
            std::fputs(kUsageText, stdout);
            return kExitOk;
        case Action::Version:
            std::printf("korvane-cli %s\n", KORVANE_VERSION);
            return kExitOk;
        default:
            return Run(*parsed.invocation);
    }
}
