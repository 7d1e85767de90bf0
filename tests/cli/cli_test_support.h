// Running korvane-cli (or a peer such as jq) as a child process, and playing the line at
// the far end of the port it opens.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/common/child_process.h"
#include "tests/common/pty_pair.h"

namespace korvane::clitest {

using std::chrono::milliseconds;
using testsupport::ChildProcess;
using testsupport::Finished;
using testsupport::PtyPair;

// The program under test: the one built here, or what KORVANE_TEST_CLI names, such as
// korvane-cli.exe under Wine behind tests/windows/korvane-cli-wine.
inline const char* CliProgram() {
    const char* other = std::getenv("KORVANE_TEST_CLI");
    return other != nullptr && *other != '\0' ? other : KORVANE_CLI_BUILT;
}

// Waits until `korvane-cli listen` on the port of line (whose terminal side the test holds,
// so that it outlives the program's close) prints what the line sends: a byte sent
// before the port is open is dropped with the open, so it is sent again until one shows.
// Later lines may still show such a byte.
inline bool WaitUntilListening(ChildProcess& listener, const PtyPair& line) {
    for (int i = 0; i < 50; ++i) {
        if (!line.Send("\x55"))
            return false;
        if (!listener.ReadLine(milliseconds(200)).empty())
            return true;
    }
    return false;
}

// What a run came to, for a failing check's message.
inline std::string Describe(const Finished& ran) {
    return "exit " + std::to_string(ran.exit_code) + "\nstdout: " + ran.out +
           "\nstderr: " + ran.err;
}

// args for the port.
inline std::vector<std::string> Cli(const std::string& port, std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", port});
    return args;
}

// Runs korvane-cli with args to its end.
inline Finished RunCli(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KORVANE_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess(argv).Finish();
}

}  // namespace korvane::clitest
