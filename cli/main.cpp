// korvane-cli: the meter commands from a shell, for scripts, batch commissioning and for
// finding the line settings of an unknown meter.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output/exit_status.h"
#include "cli/output/stdout_lines.h"
#include "cli/subcommands.h"
#include "platform/os/standard_streams.h"

int main(int argc, char** argv) {
    using namespace korvane::cli;
    korvane::platform::PrepareStandardStreams();

    // The program name in argv[0] is left out. The views point into argv, which lives as long as
    // the process.
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const ParseResult parsed = ParseArguments(args);
    if (!parsed.invocation) {
        Complain(parsed.error + "\nTry 'korvane-cli --help'.");
        return kExitUsage;
    }
    const Invocation& invocation = *parsed.invocation;
    // The subcommand's result alone decides the exit status here; only help and the version go on
    // to the code below.
    if (invocation.subcommand)
        return ExitStatus(invocation.subcommand->run(invocation));
    Output out(STDOUT_FILENO);
    if (invocation.help) {
        const std::string usage = UsageText(Subcommands());
        out.Line(std::string_view(usage).substr(0, usage.size() - 1));
    } else {
        out.Line(std::string("korvane-cli ") + KORVANE_VERSION);
    }
    // Checked after the line is written, so a script gets a non-zero status when the help or
    // version text was lost, for example on a full disk.
    if (!out.failed())
        return kExitOk;
    Complain("the output could not be written: " + out.FailureText());
    return kExitFailure;
}
