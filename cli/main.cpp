// korvane-cli: the meter commands from a shell, for scripts, batch commissioning and for
// finding the line settings of an unknown meter.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output/exit_status.h"
#include "cli/output/stdout_lines.h"
#include "cli/subcommands.h"

int main(int argc, char** argv) {
    using namespace korvane::cli;
    // A closed stdout (a pipe into head) makes the next print fail instead of killing us.
    ::signal(SIGPIPE, SIG_IGN);
    // A standard descriptor that was closed would be the next file opened, perhaps the
    // port, and the output would go there: each is held by /dev/null instead, stdout and
    // stderr read-only, so a write to them fails as it would have.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }

    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const ParseResult parsed = ParseArguments(args);
    if (!parsed.invocation) {
        Complain(parsed.error + "\nTry 'korvane-cli --help'.");
        return kExitUsage;
    }
    const Invocation& invocation = *parsed.invocation;
    if (invocation.subcommand)
        return ExitStatus(invocation.subcommand->run(invocation));
    Output out(STDOUT_FILENO);
    if (invocation.help) {
        const std::string usage = UsageText(Subcommands());
        out.Line(std::string_view(usage).substr(0, usage.size() - 1));
    } else {
        out.Line(std::string("korvane-cli ") + KORVANE_VERSION);
    }
    if (!out.failed())
        return kExitOk;
    Complain("the output could not be written: " + out.FailureText());
    return kExitFailure;
}
