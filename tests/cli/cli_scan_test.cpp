// korvane-cli scan against simulated buses on pseudo-terminals: where it asks (counted in
// the simulator's log by the line setting each request came at), what it finds, how long
// it chose to wait, several ports at once, and a stop in the middle.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/cli/cli_test_support.h"
#include "tests/common/pty_pair.h"
#include "tests/common/scoped_env.h"
#include "tests/common/temp_dir.h"
#include "tests/tools/sim_process.h"

namespace korvane::clitest {
namespace {

using korvane::testing::RunningSim;
using Counts = std::map<std::string, std::size_t>;

// The 9 default settings as the simulator logs them.
const std::vector<std::string> kSettings = {"1200,N", "1200,E", "1200,O", "2400,N", "2400,E",
                                            "2400,O", "9600,N", "9600,E", "9600,O"};

// The wait of the last address asked, from the summary on stderr.
int LastWait(const std::string& err) {
    std::smatch match;
    if (!std::regex_search(err, match, std::regex("the last waited ([0-9]+) ms")))
        return -1;
    return std::stoi(match[1]);
}

// A full sweep of a bus with three meters at one setting: one probe at each of the other
// eight, the addresses asked only at the live one, and every meter found.
TEST(CliScan, AFullSweepAsksAddressesOnlyWhereMetersListen) {
    RunningSim sim(
        {"--no-link", "--address", "3,7,200", "--line", "2400,E", "--mismatch", "silent"});
    // About 17 s of waiting: 8 probes of 200 ms and 247 addresses of about 60 ms.
    ChildProcess cli({KORVANE_CLI, "--port", sim.slave_path, "scan", "--all", "--addresses",
                      "1:247", "--timeout", "200"});
    const Finished ran = cli.Finish(milliseconds(90000));
    EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
    EXPECT_EQ(ran.out,
              "2400 EVEN  meter number 3.\n2400 EVEN  meter number 7.\n"
              "2400 EVEN  meter number 200.\n");
    Counts expected;
    for (const std::string& setting : kSettings)
        expected[setting] = setting == "2400,E" ? 1 + 247 : 1;
    EXPECT_EQ(sim.RequestsByLine(), expected) << ran.err;
    // The probe at each setting is a broadcast, and nothing else is.
    const auto frames = sim.Received();
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                            [](const std::string& f) { return f.starts_with("00 "); }),
              9)
        << sim.process.Log();
    EXPECT_NE(
        ran.err.find("9 settings probed, 1 live, 247 addresses asked (2400 EVEN: the last waited "),
        std::string::npos)
        << ran.err;
    // A fast bus: each silent address waited far less than the 200 ms limit.
    const int wait = LastWait(ran.err);
    EXPECT_GT(wait, 0) << ran.err;
    EXPECT_LT(wait, 100) << ran.err;
}

// A meter that keeps quiet at address 0 gives the probe nothing to hear where it is alone;
// --no-probe asks every address and finds it. The summary says no setting was live.
TEST(CliScan, AMeterThatIgnoresBroadcastsIsFoundOnlyWithoutTheProbe) {
    RunningSim sim({"--no-link", "--address", "5", "--ignore-broadcast", "5", "--line", "9600,N",
                    "--mismatch", "silent"});
    const std::vector<std::string> scan = {"scan",    "--addresses", "1:8",
                                           "--bauds", "2400,9600",   "--parities",
                                           "NONE",    "--timeout",   "300"};
    const Finished probed = RunCli(Cli(sim.slave_path, scan));
    EXPECT_EQ(probed.exit_code, 4) << Describe(probed);
    EXPECT_TRUE(probed.out.empty()) << probed.out;
    EXPECT_NE(probed.err.find("2 settings probed, 0 live, 0 addresses asked;"), std::string::npos)
        << probed.err;
    EXPECT_EQ(sim.RequestsByLine(), (Counts{{"2400,N", 1}, {"9600,N", 1}}));

    std::vector<std::string> exhaustive = scan;
    exhaustive.push_back("--no-probe");
    const Finished all = RunCli(Cli(sim.slave_path, exhaustive));
    EXPECT_EQ(all.exit_code, 0) << Describe(all);
    EXPECT_EQ(all.out, "9600 NONE  meter number 5.\n");
    // Without --all it ends with the setting where the meter was found.
    EXPECT_EQ(sim.RequestsByLine(), (Counts{{"2400,N", 1 + 8}, {"9600,N", 1 + 8}}));
    // Without the probe the waits stay whole, as in the scans before it.
    EXPECT_EQ(LastWait(all.err), 300) << all.err;
}

// A slow meter is found with the waits that follow the meter, which then grow past its
// turnaround; a fast one lets them shrink. With --timeout auto, the same holds without
// the probe.
TEST(CliScan, TimeoutAutoFollowsTheMetersTurnaround) {
    RunningSim slow({"--no-link", "--address", "2,5", "--delay", "300"});
    const Finished ran = RunCli(Cli(
        slow.slave_path, {"scan", "--addresses", "1:6", "--bauds", "9600", "--parities", "NONE"}));
    EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
    EXPECT_EQ(ran.out, "9600 NONE  meter number 2.\n9600 NONE  meter number 5.\n");
    EXPECT_GE(LastWait(ran.err), 300) << ran.err;
    EXPECT_LT(LastWait(ran.err), 1010) << ran.err;

    RunningSim fast({"--no-link", "--address", "2"});
    const Finished quick =
        RunCli(Cli(fast.slave_path, {"scan", "--addresses", "1:6", "--bauds", "9600", "--parities",
                                     "NONE", "--no-probe", "--timeout", "auto"}));
    EXPECT_EQ(quick.exit_code, 0) << Describe(quick);
    EXPECT_EQ(quick.out, "9600 NONE  meter number 2.\n");
    EXPECT_LT(LastWait(quick.err), 100) << quick.err;
}

// Two ports swept side by side: a line per meter with its port, in text and in JSON.
TEST(CliScan, SweepsSeveralPortsSideBySide) {
    RunningSim a({"--no-link", "--address", "1,4", "--line", "2400,N", "--mismatch", "silent"});
    RunningSim b({"--no-link", "--address", "9", "--line", "9600,O", "--mismatch", "silent"});
    const std::vector<std::string> scan = {"scan",      "--all",     "--addresses", "1:10",
                                           "--bauds",   "2400,9600", "--parities",  "NONE,ODD",
                                           "--timeout", "200"};
    std::vector<std::string> args = {"--port", a.slave_path, "--port", b.slave_path};
    args.insert(args.end(), scan.begin(), scan.end());
    const Finished text = RunCli(args);
    EXPECT_EQ(text.exit_code, 0) << Describe(text);
    // Each port's meters in its order; the two ports interleave as they come.
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.out.size();) {
        const std::size_t end = text.out.find('\n', start);
        lines.push_back(text.out.substr(start, end - start));
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected = {a.slave_path + "  2400 NONE  meter number 1.",
                                         a.slave_path + "  2400 NONE  meter number 4.",
                                         b.slave_path + "  9600 ODD  meter number 9."};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected) << text.out;
    EXPECT_EQ(a.RequestsByLine(),
              (Counts{{"2400,N", 11}, {"2400,O", 1}, {"9600,N", 1}, {"9600,O", 1}}));

    // A list as one value, and JSON lines that name their port.
    args = {"--port", a.slave_path + "," + b.slave_path, "--json"};
    args.insert(args.end(), scan.begin(), scan.end());
    const Finished json = RunCli(args);
    EXPECT_EQ(json.exit_code, 0) << Describe(json);
    for (const auto& [port, address] : std::vector<std::pair<std::string, int>>{
             {a.slave_path, 1}, {a.slave_path, 4}, {b.slave_path, 9}})
        EXPECT_NE(json.out.find("\"port\":\"" + port + "\",\"baud\":"), std::string::npos)
            << json.out;
    EXPECT_TRUE(std::regex_search(
        json.out, std::regex("\"address\":9,[^\n]*\"command\":\"scan\",\"status\":\"ok\"")))
        << json.out;

    // --first ends every port at the first meter.
    const std::size_t before = a.Received().size() + b.Received().size();
    args = {"--port", a.slave_path, "--port", b.slave_path, "--first"};
    args.insert(args.end(), scan.begin(), scan.end());
    const Finished first = RunCli(args);
    EXPECT_EQ(first.exit_code, 0) << Describe(first);
    EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 1) << first.out;
    EXPECT_LT(a.Received().size() + b.Received().size() - before, 2u * 14u);
}

// A port named with a terminal's control characters is shown escaped wherever its name
// leads a line: the meter's own line, and each step of a broadcast scan on stderr.
TEST(CliScan, PortNamesAreShownEscaped) {
    korvane::testsupport::TempDir dir;
    const std::string ports = dir.path() + "/ports";
    const korvane::testsupport::ScopedEnv port_dir("KORVANE_PORT_DIR", ports);
    RunningSim odd({"--name", "m\x1b[2J"}, ports);
    RunningSim plain({"--no-link", "--address", "2"});
    const Finished ran = RunCli({"--port", "m\x1b[2J", "--port", plain.slave_path, "scan",
                                 "--bauds", "9600", "--parities", "NONE", "--all"});
    EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
    EXPECT_NE(ran.out.find("m\\x1b[2J  9600 NONE  meter number 1.\n"), std::string::npos)
        << ran.out;
    EXPECT_NE(ran.err.find("m\\x1b[2J: scan 1/1: 9600 NONE ..."), std::string::npos) << ran.err;
    EXPECT_EQ((ran.out + ran.err).find('\x1b'), std::string::npos) << Describe(ran);
}

// Ctrl-C in the middle of a sweep of two ports: the meters found so far are on stdout,
// a line per port on stderr says where it stopped and what it found, and the status is
// 130, whichever thread the signal reached.
TEST(CliScan, AStopMidSweepSaysWhatWasFound) {
    RunningSim a({"--no-link", "--address", "2", "--delay", "20"});
    RunningSim b({"--no-link", "--address", "5", "--delay", "20"});
    ChildProcess cli({KORVANE_CLI, "--port", a.slave_path, "--port", b.slave_path, "scan",
                      "--addresses", "1:247", "--bauds", "9600", "--parities", "NONE", "--no-probe",
                      "--timeout", "300"});
    std::vector<std::string> lines = {cli.ReadLine(), cli.ReadLine()};
    std::vector<std::string> expected = {a.slave_path + "  9600 NONE  meter number 2.",
                                         b.slave_path + "  9600 NONE  meter number 5."};
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    cli.Signal(SIGINT);
    const Finished ran = cli.Finish();
    EXPECT_EQ(ran.exit_code, 130) << Describe(ran);
    for (const auto& [sim, meter] : {std::pair{&a, "2"}, std::pair{&b, "5"}})
        EXPECT_TRUE(std::regex_search(
            ran.err, std::regex("scan of " + sim->slave_path +
                                ": interrupted at 9600 NONE, address [0-9]+; meters found: "
                                "9600 NONE: " +
                                meter + "\n")))
            << ran.err;
}

// Under a low open-file limit the ports are scanned as few at a time as it has room for,
// and every port is still asked (a scan of many ports ran out of files and aborted); with
// room for no port the scan is refused before anything is sent.
TEST(CliScan, TheOpenFileLimitBoundsThePortsScannedAtOnce) {
    const auto scan = [](const std::vector<PtyPair>& lines, int files) {
        std::string ports;
        for (const PtyPair& line : lines)
            ports += (ports.empty() ? "" : ",") + line.Path();
        ChildProcess cli({"/bin/sh", "-c",
                          "ulimit -n " + std::to_string(files) +
                              " && exec \"$0\" --port \"$1\" scan --addresses 1 --bauds 9600 "
                              "--parities NONE --no-probe --timeout 50",
                          KORVANE_CLI, ports});
        return cli.Finish(std::chrono::milliseconds(60000));
    };
    std::vector<PtyPair> lines(12);
    const Finished ran = scan(lines, 80);
    EXPECT_EQ(ran.exit_code, 4) << Describe(ran);
    EXPECT_NE(ran.err.find(" at a time, as many as the open-file limit (ulimit -n) has room for"),
              std::string::npos)
        << ran.err;
    for (const PtyPair& line : lines)
        EXPECT_FALSE(line.Receive(1).empty()) << line.Path() << " was asked nothing";

    lines = std::vector<PtyPair>(lines.size());
    const Finished refused = scan(lines, 12);
    EXPECT_EQ(refused.exit_code, 2) << Describe(refused);
    EXPECT_NE(refused.err.find("the open-file limit (ulimit -n) leaves no room for the 16 files a "
                               "port takes; raise it; nothing was sent"),
              std::string::npos)
        << refused.err;
    for (const PtyPair& line : lines)
        EXPECT_TRUE(line.Receive(1, std::chrono::milliseconds(100)).empty()) << line.Path();
}

}  // namespace
}  // namespace korvane::clitest
