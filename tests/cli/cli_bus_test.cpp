// Several meters on one line, and batch commissioning over several lines: the real
// korvane-cli against simulated meters on pseudo-terminals. Each case checks what the
// meters received, what was printed or reported and the exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/output/record.h"
#include "tests/cli/cli_test_support.h"
#include "tests/common/csv.h"
#include "tests/common/file_text.h"
#include "tests/common/scoped_env.h"
#include "tests/tools/sim_process.h"

namespace korvane::clitest {
namespace {

using korvane::testing::RunningSim;
using korvane::testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// The first byte of each frame the meter received, as hex.
std::vector<std::string> Addressed(const RunningSim& sim) {
    // Each result is an uppercase hex pair such as "FA" for address 250, because a received frame
    // is text like "FA 03 00". The list has one entry per frame in arrival order, so an index into
    // it is also an index into Received().
    std::vector<std::string> addresses;
    for (const std::string& frame : sim.Received())
        addresses.push_back(frame.substr(0, 2));
    return addresses;
}

// The list mixes single addresses with a range: 5:6 stands for 5 and 6. Meter 6 is not among the
// simulated ones, which puts a silent meter in the middle of the list.
TEST(CliBus, AnAddressListAsksEachMeterInTurn) {
    RunningSim sim({"--no-link", "--address", "1,5,9,250", "--energy", "2.5", "--rate", "0"});
    const Finished energy = RunCli(
        Cli(sim.slave_path, {"--address", "1,5:6,9", "read", "energy", "--timeout", "1000"}));
    // Status 4 is the one for no reply. One silent meter decides it, even though meter 9 was still
    // asked afterwards and answered.
    EXPECT_EQ(energy.exit_code, 4) << Describe(energy);
    EXPECT_EQ(energy.out,
              "meter 1: 2.5\nmeter 5: 2.5\nmeter 6: no reply within 1000 ms\nmeter 9: 2.5\n");
    // The frame for meter 6 is here too: it was sent once, without a retry, and simply got no
    // answer.
    EXPECT_EQ(Addressed(sim), (std::vector<std::string>{"01", "05", "06", "09"}));

    // A chosen meter is asked for its number by its address: a broadcast would reach all.
    const Finished numbers = RunCli(Cli(sim.slave_path, {"--address", "9,250", "read", "number"}));
    EXPECT_EQ(numbers.exit_code, 0) << Describe(numbers);
    EXPECT_EQ(numbers.out, "meter 9: 9.\nmeter 250: 250.\n");
    const auto frames = sim.Received();
    // Received() covers the simulator's whole life: four energy requests from the first run and
    // two number requests from this one. The ASSERT stops the test before frames[4] and frames[5]
    // could be read out of range.
    ASSERT_EQ(frames.size(), 6u);
    // Six bytes as hex pairs with five spaces between them make 17 characters, so the comparison
    // covers address, function, register and count and leaves out the two CRC bytes.
    EXPECT_EQ(frames[4].substr(0, 17), "09 03 00 08 00 02");
    EXPECT_EQ(frames[5].substr(0, 17), "FA 03 00 08 00 02");

    // One address above 247 is a meter like any other.
    const Finished high = RunCli(Cli(sim.slave_path, {"--address", "250", "set", "cycle", "9"}));
    EXPECT_EQ(high.exit_code, 0) << Describe(high);
    EXPECT_EQ(high.out, std::string(korvane::cli::kDoneText) + "\n");
}

TEST(CliBus, ScanPollsEveryAddressWhereABroadcastCollides) {
    RunningSim sim({"--no-link", "--address", "3,7", "--line", "2400,E"});
    const std::vector<std::string> line = {"--bauds", "1200,2400", "--parities", "EVEN"};
    // Both meters answer a broadcast at once, and no frame survives that.
    std::vector<std::string> args = {"scan"};
    args.insert(args.end(), line.begin(), line.end());
    const Finished broadcast = RunCli(Cli(sim.slave_path, args));
    EXPECT_EQ(broadcast.exit_code, 4) << Describe(broadcast);
    EXPECT_NE(sim.process.Log().find("replies collide"), std::string::npos) << sim.process.Log();

    // The probe's garble makes 2400 EVEN live, and so does the garbage this simulator
    // sends back at 1200: bytes of any kind mean someone may listen.
    args.insert(args.end(), {"--addresses", "1:8", "--timeout", "500"});
    const std::size_t before = sim.Received().size();
    const Finished polled = RunCli(Cli(sim.slave_path, args));
    EXPECT_EQ(polled.exit_code, 0) << Describe(polled);
    EXPECT_EQ(polled.out, "2400 EVEN  meter number 3.\n2400 EVEN  meter number 7.\n");
    // A probe and each address at each setting; no progress where stderr is a file.
    EXPECT_EQ(sim.Received().size(), before + 2 * (1 + 8));
    const std::vector<std::string> addresses = Addressed(sim);
    for (std::size_t i = before; i < addresses.size(); ++i)
        EXPECT_EQ(addresses[i] == "00", i == before || i == before + 9) << sim.Received()[i];
    EXPECT_EQ(polled.err.find("scan 1/2"), std::string::npos) << polled.err;

    // On a terminal, one progress line rewritten per question, with its wait and the
    // meters found so far.
    PtyPair terminal;
    args.push_back("--json");
    ChildProcess cli(
        [&] {
            std::vector<std::string> argv = {KORVANE_CLI, "--port", sim.slave_path};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
        }(),
        {}, terminal.TerminalFd());
    const Finished json = cli.Finish();
    EXPECT_EQ(json.exit_code, 0) << Describe(json);
    EXPECT_NE(json.out.find("\"address\":7"), std::string::npos) << json.out;
    const auto bytes = terminal.Receive(100000, milliseconds(500));
    const std::string progress(bytes.begin(), bytes.end());
    EXPECT_NE(progress.find("\r\033[Kscan 2/2: 2400 EVEN, probe, wait 500 ms, 0 found ..."),
              std::string::npos)
        << progress;
    EXPECT_TRUE(std::regex_search(
        progress, std::regex("\r\033\\[Kscan 2/2: 2400 EVEN, address 7 \\(7/8\\), wait [0-9]+ ms, "
                             "1 found \\.\\.\\.")))
        << progress;
}

// --- batch ---------------------------------------------------------------------------

constexpr const char* kHeader = "port,address,number,baud,parity,cycle,energy_min,energy_max";

using testsupport::ReadFile;
using testsupport::WriteFile;

// The report's rows as {column: cell} lookups, the header checked.
struct Report {
    // The report is read once, here. An object made before a second run keeps showing the old
    // state, so the tests build a new one after each run.
    explicit Report(const std::string& path) {
        const Rows all = testsupport::ParseCsv(ReadFile(path));
        if (all.empty())
            return;
        header = all.front();
        // With the header taken off, row 0 is the first result. Row indexes are positions in the
        // report and not plan line numbers, which are in the "line" column.
        rows.assign(all.begin() + 1, all.end());
    }
    // A missing column, row or cell gives a text such as "(no energy in row 3)" and never an
    // access out of range. A comparison with the expected value then fails with a message that
    // says what was absent.
    std::string At(std::size_t row, const std::string& column) const {
        for (std::size_t i = 0; i < header.size(); ++i)
            if (header[i] == column && row < rows.size() && i < rows[row].size())
                return rows[row][i];
        return "(no " + column + " in row " + std::to_string(row) + ")";
    }
    // The statuses by plan line, in report order: "2 ok", "3 failed".
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < rows.size(); ++i)
            lines.push_back(At(i, "line") + " " + At(i, "status"));
        return lines;
    }
    std::vector<std::string> header;
    Rows rows;
};

// No --port is passed, because each plan row names its own port. Running it again with the same
// two paths is how the tests resume a batch.
Finished RunBatch(const std::string& plan, const std::string& report,
                  std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"batch", plan, "--report", report};
    args.insert(args.end(), more.begin(), more.end());
    return RunCli(args);
}

TEST(CliBatch, TwoPortsSideBySideWithAFailingRow) {
    RunningSim a({"--no-link", "--address", "1,2", "--line", "9600,N", "--rate", "0"});
    RunningSim b({"--no-link", "--energy", "123.45", "--rate", "0"});
    TempDir dir;
    const std::string plan = dir.path() + "/plan.csv";
    const std::string report = dir.path() + "/report.csv";
    // With a byte order mark, CRLF line ends and a column of the user's own.
    WriteFile(plan, "\xEF\xBB\xBF" + std::string(kHeader) + ",label\r\n" + a.slave_path +
                        ",1,11,19200,,5,,,\"cab 1, left\"\r\n" + a.slave_path +
                        ",2,12,,EVEN,,,,cab 1 right\r\n" + b.slave_path +
                        ",1,21,,,7,0,100,cab 2\r\n");
    const Finished ran = RunBatch(plan, report);
    EXPECT_EQ(ran.exit_code, 1) << Describe(ran);

    const Report r(report);
    // The plan's nine columns come back in their order, the user's own label included, followed by
    // six result columns from line to finished.
    EXPECT_EQ(r.header,
              (std::vector<std::string>{"port", "address", "number", "baud", "parity", "cycle",
                                        "energy_min", "energy_max", "label", "line", "status",
                                        "written", "energy", "detail", "finished"}));
    ASSERT_EQ(r.rows.size(), 3u) << ReadFile(report);
    // Rows are matched by plan line and not by position, since the two ports run side by side and
    // either may finish first.
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const std::string line = r.At(i, "line");
        if (line == "2") {
            EXPECT_EQ(r.At(i, "status"), "ok") << r.At(i, "detail");
            // The order of writing matters: the line settings come last, because once the baud
            // rate has changed the meter no longer understands requests at the old one. Parity is
            // blank in the plan, so it was not written.
            EXPECT_EQ(r.At(i, "written"), "cycle number baud");
            EXPECT_EQ(r.At(i, "label"), "cab 1, left");
        } else if (line == "3") {
            EXPECT_EQ(r.At(i, "status"), "ok") << r.At(i, "detail");
            EXPECT_EQ(r.At(i, "written"), "number parity");
        } else {
            EXPECT_EQ(line, "4");
            EXPECT_EQ(r.At(i, "status"), "failed");
            // The settings are written before the energy is judged and are not taken back when
            // that check fails. The read of meter 21 further down confirms that its new cycle
            // stayed.
            EXPECT_EQ(r.At(i, "written"), "cycle number");
            EXPECT_EQ(r.At(i, "energy"), "123.45");
            EXPECT_NE(r.At(i, "detail").find("above 100"), std::string::npos) << r.At(i, "detail");
        }
    }
    // The meters now answer at their new numbers and line settings, and only there.
    EXPECT_EQ(
        RunCli(Cli(a.slave_path, {"--baud", "19200", "--address", "11", "read", "cycle"})).out,
        "5.\n");
    EXPECT_EQ(
        RunCli(Cli(a.slave_path, {"--parity", "EVEN", "--address", "12", "read", "parity"})).out,
        "EVEN\n");
    // Meter 11 now talks at 19200 and this request goes out without --baud. The result is 5, a bad
    // frame, and not 4, because something does come back but cannot be read.
    EXPECT_EQ(RunCli(Cli(a.slave_path, {"--address", "11", "read", "cycle", "--timeout", "1000"}))
                  .exit_code,
              5);
    EXPECT_EQ(RunCli(Cli(b.slave_path, {"--address", "21", "read", "cycle"})).out, "7.\n");

    // Again: the two rows done are skipped, the failing one is tried once more (and the
    // meter is found at its new number).
    const std::size_t a_before = a.Received().size();
    const Finished again = RunBatch(plan, report);
    EXPECT_EQ(again.exit_code, 1) << Describe(again);
    EXPECT_EQ(a.Received().size(), a_before);
    EXPECT_NE(again.err.find("2 of 3 rows reported ok before"), std::string::npos) << again.err;
    EXPECT_EQ(Report(report).Lines().back(), "4 failed");
}

TEST(CliBatch, BadRowsAndABadHeaderSendNothing) {
    RunningSim sim({"--no-link", "--address", "1,2", "--rate", "0"});
    TempDir dir;
    const std::string plan = dir.path() + "/plan.csv";
    const std::string report = dir.path() + "/report.csv";
    for (const std::string header :
         {"port,number,baud,parity,cycle,energy_min,energy_max", "",
          "port,address,number,baud,parity,cycle,energy_min,energy_max,x,x",
          "port,address,number,status"}) {
        WriteFile(plan, header + "\n" + sim.slave_path + ",1,5,,,,,\n");
        const Finished ran = RunBatch(plan, report);
        EXPECT_EQ(ran.exit_code, 2) << header << "\n" << Describe(ran);
        EXPECT_NE(ran.err.find("nothing was sent"), std::string::npos) << ran.err;
        EXPECT_FALSE(std::filesystem::exists(report)) << header;
    }
    const Finished missing = RunBatch(dir.path() + "/missing\x1b[2J.csv", report);
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_NE(missing.err.find("plan " + dir.path() + "/missing\\x1b[2J.csv: No such file"),
              std::string::npos)
        << missing.err;
    // A port cell that cannot be opened is named escaped in its row's failure too.
    WriteFile(plan, "port,address\n\x1b[2Jnowhere,1\n");
    const Finished unopened = RunBatch(plan, dir.path() + "/unopened.csv");
    EXPECT_EQ(unopened.exit_code, 1) << Describe(unopened);
    EXPECT_EQ(unopened.err.find('\x1b'), std::string::npos) << Describe(unopened);
    EXPECT_NE(unopened.err.find("failed: port \\x1b[2Jnowhere: does not exist"), std::string::npos)
        << unopened.err;
    EXPECT_TRUE(sim.Received().empty()) << sim.process.Log();

    WriteFile(plan, std::string(kHeader) + "\n" + sim.slave_path + ",300,5,,,,,\n" +
                        sim.slave_path + ",1,5,fast,,,,\n" + sim.slave_path + ",1,5,,,,10,1\n" +
                        sim.slave_path + ",2,,,,4,,\n" + sim.slave_path + ",1,5,,,,\n" +
                        sim.slave_path + ",2,,,,4,,\n");
    const Finished ran = RunBatch(plan, report);
    EXPECT_EQ(ran.exit_code, 1) << Describe(ran);
    for (const std::string says : {"plan line 2: address \"300\"", "plan line 3: baud \"fast\"",
                                   "plan line 4: energy_min is above", "plan line 6: it has 7",
                                   "plan line 7: it repeats line 5"})
        EXPECT_NE(ran.err.find(says), std::string::npos) << says << "\n" << ran.err;
    EXPECT_EQ(Report(report).Lines(),
              (std::vector<std::string>{"2 bad-row", "3 bad-row", "4 bad-row", "6 bad-row",
                                        "7 bad-row", "5 ok"}));
    // Only the good row reached the line: meter 2 alone was asked.
    EXPECT_EQ(Addressed(sim), std::vector<std::string>(sim.Received().size(), "02"));
    EXPECT_FALSE(sim.Received().empty());

    // A report written for another plan is refused before anything is sent.
    const std::size_t before = sim.Received().size();
    WriteFile(plan, std::string(kHeader) + ",label\n" + sim.slave_path + ",2,,,,4,,,x\n");
    const Finished other = RunBatch(plan, report);
    EXPECT_EQ(other.exit_code, 2) << Describe(other);
    EXPECT_NE(other.err.find("other columns"), std::string::npos) << other.err;
    EXPECT_EQ(sim.Received().size(), before);
}

// On a terminal, a line below the rows' own shows the rows done and failed, per port too,
// rewritten in place and cleared at the end.
TEST(CliBatch, ProgressOnATerminal) {
    // The plan asks for meters 1 and 3, but only 1 and 2 are simulated. Meter 3 gives the failed
    // row, and the short timeout below keeps the wait for it brief.
    RunningSim sim({"--no-link", "--address", "1,2", "--rate", "0"});
    TempDir dir;
    const std::string plan = dir.path() + "/plan.csv";
    WriteFile(plan, std::string(kHeader) + "\n" + sim.slave_path + ",1,,,,4,,\n" + sim.slave_path +
                        ",3,,,,4,,\n");
    PtyPair terminal;
    ChildProcess cli(
        {KORVANE_CLI, "batch", plan, "--report", dir.path() + "/report.csv", "--timeout", "300"},
        {}, terminal.TerminalFd());
    const Finished ran = cli.Finish();
    EXPECT_EQ(ran.exit_code, 1) << Describe(ran);
    const auto bytes = terminal.Receive(100000, milliseconds(500));
    const std::string shown(bytes.begin(), bytes.end());
    // The carriage return goes back to the start of the line and the escape sequence erases it to
    // the end, so each state replaces the one before. Searching for the whole sequence proves the
    // rewriting as well as the text.
    EXPECT_NE(shown.find("\r\033[Kbatch: 0/2 rows, 0 failed  " + sim.slave_path + " 0/2"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("\r\033[Kbatch: 2/2 rows, 1 failed  " + sim.slave_path + " 2/2"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("meter 3: failed"), std::string::npos) << shown;
    // The closing summary begins with the same erase sequence, so it takes the place of the last
    // progress line.
    EXPECT_NE(shown.find("\r\033[Kkorvane-cli: batch: 1 ok, 1 failed"), std::string::npos) << shown;
}

// Waits until the report holds count rows beyond its header.
bool WaitForRows(const std::string& report, std::size_t count) {
    // The limit is 1500 rounds of 20 ms, about 30 seconds plus the time for reading. The report is
    // parsed afresh in each round, and more rows than asked for also count, since several may
    // arrive between two looks.
    for (int i = 0; i < 1500; ++i) {
        if (Report(report).rows.size() >= count)
            return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

TEST(CliBatch, AKilledRunResumesWithOnlyTheRest) {
    // The simulated meters insist on 9600 without parity at first, so a row is complete only when
    // its meter has also moved to 2400 ODD.
    RunningSim sim({"--no-link", "--address", "1:4", "--line", "9600,N", "--rate", "0"});
    TempDir dir;
    const std::string plan = dir.path() + "/plan.csv";
    const std::string report = dir.path() + "/report.csv";
    std::string rows = kHeader + std::string("\n");
    for (int meter = 1; meter <= 4; ++meter)
        rows += sim.slave_path + "," + std::to_string(meter) + "," + std::to_string(meter + 20) +
                ",2400,ODD,6,,\n";
    WriteFile(plan, rows);
    {
        ChildProcess cli({KORVANE_CLI, "batch", plan, "--report", report});
        // Killed without warning once the third meter has taken its new number, between
        // that write and the line settings.
        bool taken = false;
        // The simulator's log is watched and not the report, which gets a row only when that row
        // is finished. The pause is just 5 ms because the moment between the two writes is short.
        for (int i = 0; i < 1500 && !taken; ++i) {
            taken = sim.process.Log().find("now meter 23") != std::string::npos;
            if (!taken)
                std::this_thread::sleep_for(milliseconds(5));
        }
        ASSERT_TRUE(taken) << sim.process.Log();
        // SIGKILL cannot be caught, so the program has no chance to add a row or tidy up. What the
        // report holds afterwards is what was written while the batch ran.
        cli.Signal(SIGKILL);
        cli.Finish();
    }
    EXPECT_EQ(Report(report).Lines(), (std::vector<std::string>{"2 ok", "3 ok"}));

    const std::size_t before = sim.Received().size();
    const Finished rest = RunBatch(plan, report);
    // Status 0 also shows that the half-done row was recovered: the plan still lists meter 3,
    // which by now answers as 23 at the old line settings.
    EXPECT_EQ(rest.exit_code, 0) << Describe(rest);
    EXPECT_EQ(Report(report).Lines(), (std::vector<std::string>{"2 ok", "3 ok", "4 ok", "5 ok"}));
    // Nothing went to the two meters done before.
    const std::vector<std::string> addresses = Addressed(sim);
    // The check starts at the frames of the second run, as the first one did address these meters.
    // Both the old and the new numbers are excluded: 1 and 2, and 21 and 22, which are 15 and 16
    // in hex.
    for (std::size_t i = before; i < addresses.size(); ++i)
        EXPECT_TRUE(addresses[i] != "15" && addresses[i] != "16" && addresses[i] != "01" &&
                    addresses[i] != "02")
            << sim.Received()[i];
    // Each meter answers at its new setting.
    for (const std::string meter : {"21", "22", "23", "24"})
        EXPECT_EQ(RunCli(Cli(sim.slave_path, {"--baud", "2400", "--parity", "ODD", "--address",
                                              meter, "read", "cycle"}))
                      .out,
                  "6.\n")
            << meter;
}

// One Ctrl-C stops every port, whichever thread the signal reached, and the rows under
// way say so.
TEST(CliBatch, AStopSignalEndsEveryPort) {
    // The delayed replies stretch the run, so that rows are still open on both ports when the
    // signal arrives.
    RunningSim a({"--no-link", "--address", "1:3", "--delay", "150"});
    RunningSim b({"--no-link", "--address", "1:3", "--delay", "150"});
    TempDir dir;
    const std::string plan = dir.path() + "/plan.csv";
    const std::string report = dir.path() + "/report.csv";
    std::string rows = kHeader + std::string("\n");
    // The rows alternate between the two ports, six in all, three for each.
    for (int meter = 1; meter <= 3; ++meter)
        for (const RunningSim* sim : {&a, &b})
            rows += sim->slave_path + "," + std::to_string(meter) + ",,,,4,,\n";
    WriteFile(plan, rows);
    ChildProcess cli({KORVANE_CLI, "batch", plan, "--report", report});
    // Waiting for a first row makes sure that the signal meets a batch in progress and not a
    // program still starting up.
    ASSERT_TRUE(WaitForRows(report, 1)) << cli.Finish().err;
    cli.Signal(SIGINT);
    const Finished ran = cli.Finish(milliseconds(10000));
    EXPECT_EQ(ran.exit_code, 130) << Describe(ran);
    const Report cut(report);
    // Rows that were never begun are left out of the report, so it stays short of the six in the
    // plan.
    EXPECT_LT(cut.rows.size(), 6u) << ReadFile(report);
    // A row cut off by the signal must not be called failed, since its meter did nothing wrong.
    for (std::size_t i = 0; i < cut.rows.size(); ++i)
        EXPECT_TRUE(cut.At(i, "status") == "ok" || cut.At(i, "status") == "interrupted")
            << ReadFile(report);

    const Finished rest = RunBatch(plan, report);
    // Success here means that interrupted rows are tried again, just like the ones that were never
    // begun.
    EXPECT_EQ(rest.exit_code, 0) << Describe(rest);
}

TEST(CliBatch, AnUnpluggedPortIsReportedAndResumedOnceBack) {
    TempDir dir;
    const std::string ports = dir.path() + "/ports";
    // Set before any program is started, so that the children inherit it. The plan can then use
    // the plain names line-a and line-b, which still fit after the simulator for line-a has been
    // replaced.
    const testsupport::ScopedEnv port_dir("KORVANE_PORT_DIR", ports);
    const std::string plan = dir.path() + "/plan.csv";
    const std::string report = dir.path() + "/report.csv";
    WriteFile(plan, std::string(kHeader) +
                        "\nline-a,1,31,,,,,\nline-a,2,32,,,,,\nline-a,3,33,,,,,\n"
                        "line-b,1,41,,,,,\n");
    const std::vector<std::string> a_args = {"--name", "line-a",  "--address",
                                             "1:3",    "--delay", "100"};
    RunningSim b({"--name", "line-b"}, ports);
    {
        // Held by pointer so that this simulator can be ended in the middle of the batch, while
        // the one on line-b keeps running.
        auto a = std::make_unique<RunningSim>(a_args, ports);
        ChildProcess cli({KORVANE_CLI, "batch", plan, "--report", report});
        // The first row may come from either port, so the checks below do not assume how many rows
        // of line-a were done.
        ASSERT_TRUE(WaitForRows(report, 1)) << cli.Finish().err;
        a.reset();  // the adapter pulled
        const Finished ran = cli.Finish();
        EXPECT_EQ(ran.exit_code, 1) << Describe(ran);
        EXPECT_NE(ran.err.find("went away"), std::string::npos) << ran.err;
    }
    const Report cut(report);
    std::size_t ok = 0, failed = 0;
    for (std::size_t i = 0; i < cut.rows.size(); ++i) {
        ok += cut.At(i, "status") == "ok";
        failed += cut.At(i, "status") == "failed";
    }
    // Exactly one row carries the loss of the port. The rows of line-a still waiting behind it are
    // not reported as failed one by one.
    EXPECT_EQ(failed, 1u) << ReadFile(report);
    EXPECT_LT(ok, 4u) << ReadFile(report);

    // Plugged in again: the rest, and only the rest.
    RunningSim a(a_args, ports);
    const Finished rest = RunBatch(plan, report);
    EXPECT_EQ(rest.exit_code, 0) << Describe(rest);
    const Report done(report);
    std::size_t oks = 0;
    for (std::size_t i = 0; i < done.rows.size(); ++i)
        oks += done.At(i, "status") == "ok";
    // Only ok rows are counted, so a failed row kept from the first run does no harm. A finished
    // row carried out a second time would bring the count to five.
    EXPECT_EQ(oks, 4u) << ReadFile(report);
}

// A meter that acknowledges writes but keeps its settings is caught by the read-back.
TEST(CliBatch, AMeterThatIgnoresAWriteFailsItsRow) {
    RunningSim sim({"--no-link", "--ignore-writes", "--rate", "0"});
    TempDir dir;
    const std::string plan = dir.path() + "/plan.csv";
    const std::string report = dir.path() + "/report.csv";
    WriteFile(plan, "port,address,cycle\n" + sim.slave_path + ",1,9\n");
    const Finished ran = RunBatch(plan, report);
    EXPECT_EQ(ran.exit_code, 1) << Describe(ran);
    const Report r(report);
    ASSERT_EQ(r.rows.size(), 1u) << ReadFile(report);
    EXPECT_EQ(r.At(0, "status"), "failed");
    EXPECT_EQ(r.At(0, "written"), "cycle");
    EXPECT_EQ(r.At(0, "detail"), "read cycle back: 3. instead of 9.");
}

// Rows 1→2, 2→3, 3→4 on a bus of meters 1, 2 and 3 run last first, so that no two meters
// ever answer at one address; numbers that go round in a ring are refused unsent.
TEST(CliBatch, RenumberingOnOneBusNeverPutsTwoMetersOnOneAddress) {
    RunningSim sim({"--no-link", "--address", "1:3", "--rate", "0"});
    TempDir dir;
    const std::string plan = dir.path() + "/plan.csv";
    const std::string report = dir.path() + "/report.csv";
    WriteFile(plan, "port,address,number\n" + sim.slave_path + ",1,2\n" + sim.slave_path +
                        ",2,3\n" + sim.slave_path + ",3,4\n");
    const Finished ran = RunBatch(plan, report);
    EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
    EXPECT_NE(ran.err.find("rows run in the order of lines 4, 3, 2"), std::string::npos) << ran.err;
    EXPECT_EQ(Report(report).Lines(), (std::vector<std::string>{"4 ok", "3 ok", "2 ok"}));
    const Finished numbers =
        RunCli(Cli(sim.slave_path, {"--address", "1:4", "read", "number", "--timeout", "300"}));
    EXPECT_EQ(numbers.out,
              "meter 1: no reply within 300 ms\nmeter 2: 2.\nmeter 3: 3.\nmeter 4: 4.\n")
        << Describe(numbers);

    const std::size_t before = sim.Received().size();
    const std::string ring = dir.path() + "/ring.csv";
    WriteFile(ring,
              "port,address,number\n" + sim.slave_path + ",2,3\n" + sim.slave_path + ",3,2\n");
    const Finished refused = RunBatch(ring, dir.path() + "/ring-report.csv");
    EXPECT_EQ(refused.exit_code, 1) << Describe(refused);
    EXPECT_NE(refused.err.find("plan line 2: lines 2 and 3 renumber meters in a ring"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(Report(dir.path() + "/ring-report.csv").Lines(),
              (std::vector<std::string>{"2 bad-row", "3 bad-row"}));
    EXPECT_EQ(sim.Received().size(), before);
}

// A report whose last line a crash or a full disk cut short, even inside a quoted line
// break of a plan cell, is taken up again and left whole.
TEST(CliBatch, AReportCutShortIsResumedAndLeftWhole) {
    RunningSim sim({"--no-link", "--address", "1,2", "--rate", "0"});
    TempDir dir;
    const std::string plan = dir.path() + "/plan.csv";
    const std::string report = dir.path() + "/report.csv";
    WriteFile(plan, "port,address,cycle,note\n" + sim.slave_path + ",1,6,\"cab 1\nleft\"\n" +
                        sim.slave_path + ",2,6,\"cab 1\nright\"\n");
    ASSERT_EQ(RunBatch(plan, report).exit_code, 0);
    const std::string whole = ReadFile(report);
    const std::size_t cut = whole.rfind("cab 1\nright") + 6;  // just past the quoted break
    WriteFile(report, whole.substr(0, cut));
    const Finished again = RunBatch(plan, report);
    EXPECT_EQ(again.exit_code, 0) << Describe(again);
    EXPECT_NE(again.err.find("its last line was cut short"), std::string::npos) << again.err;
    const Report r(report);
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{"2 ok", "4 ok"})) << ReadFile(report);
    for (const auto& row : r.rows)
        EXPECT_EQ(row.size(), r.header.size()) << ReadFile(report);
    EXPECT_EQ(r.At(1, "note"), "cab 1\nright");
}

// When a row that was to free a number fails, the row that would take that number is not
// sent: the number may still be taken.
TEST(CliBatch, ARowWaitsForTheRowThatFreesItsNumber) {
    RunningSim sim({"--no-link", "--address", "1,2", "--ignore-writes", "--rate", "0"});
    TempDir dir;
    const std::string plan = dir.path() + "/plan.csv";
    const std::string report = dir.path() + "/report.csv";
    WriteFile(plan,
              "port,address,number\n" + sim.slave_path + ",1,2\n" + sim.slave_path + ",2,3\n");
    const Finished ran = RunBatch(plan, report, {"--timeout", "300"});
    EXPECT_EQ(ran.exit_code, 1) << Describe(ran);
    const Report r(report);
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{"3 failed", "2 failed"}));
    EXPECT_EQ(r.At(1, "detail"),
              "not sent: line 3 was to free number 2 first and is not ok; run the batch again");
    for (const std::string& frame : sim.Received())
        EXPECT_NE(frame.substr(0, 2), "01") << frame;
}

// One port named in several ways is opened once, its rows in turn; two rows for one meter
// are both refused, whichever way they name its port.
TEST(CliBatch, OnePortSpelledSeveralWaysIsOneBus) {
    RunningSim sim({"--no-link", "--address", "1:5", "--rate", "0"});
    TempDir dir;
    const std::string link = dir.path() + "/meters";
    std::filesystem::create_symlink(sim.slave_path, link);
    const std::filesystem::path device(sim.slave_path);
    const std::string doubled = device.parent_path().string() + "//" + device.filename().string();
    const std::string dotted = device.parent_path().string() + "/./" + device.filename().string();
    const std::string plan = dir.path() + "/plan.csv";
    const std::string report = dir.path() + "/report.csv";
    WriteFile(plan, "port,address,cycle\n" + sim.slave_path + ",1,6\n" + doubled + ",2,6\n" +
                        dotted + ",3,6\n" + link + ",4,6\n" + link + ",5,7\n" + doubled + ",5,8\n");
    const Finished ran = RunBatch(plan, report);
    EXPECT_EQ(ran.exit_code, 1) << Describe(ran);
    EXPECT_EQ(ran.err.find("busy"), std::string::npos) << ran.err;
    EXPECT_EQ(Report(report).Lines(),
              (std::vector<std::string>{"6 bad-row", "7 bad-row", "2 ok", "3 ok", "4 ok", "5 ok"}));
    EXPECT_EQ(Report(report).At(0, "detail"),
              "lines 6 and 7 both name meter 5 on " + link + ": give each meter one row");
    for (const std::string meter : {"1", "4"})
        EXPECT_EQ(RunCli(Cli(sim.slave_path, {"--address", meter, "read", "cycle"})).out, "6.\n");
    // Meter 5 was sent nothing.
    EXPECT_EQ(RunCli(Cli(sim.slave_path, {"--address", "5", "read", "cycle"})).out, "3.\n");
}

// A batch of rows on ports that do not exist, one port a row, run under an address space
// limit of limit_kib; the plan and report lie in dir.
Finished RunMissingPortsBatch(const TempDir& dir, int ports, int limit_kib) {
    const std::string plan = dir.path() + "/plan.csv";
    std::string rows = "port,address,cycle\n";
    for (int i = 0; i < ports; ++i)
        rows += dir.path() + "/gone-" + std::to_string(i) + ",1,5\n";
    WriteFile(plan, rows);
    ChildProcess cli(
        {"/bin/sh", "-c",
         "ulimit -v " + std::to_string(limit_kib) + " && exec \"$0\" batch \"$1\" --report \"$2\"",
         KORVANE_CLI, plan, dir.path() + "/report.csv"});
    return cli.Finish(milliseconds(60000));
}

std::string Tail(const std::string& text) {
    return text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
}

// On a machine short of memory the threads of some ports cannot start: their rows fail,
// saying why, and the run goes on to report every row rather than aborting.
TEST(CliBatch, PortsWhoseThreadsCannotStartFailTheirRowsAndTheRunGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address space limit";
#endif
    TempDir dir;
    constexpr int kPorts = 200;
    // Room for the program and a few threads' stacks, not for sixteen.
    const Finished ran = RunMissingPortsBatch(dir, kPorts, 300000);
    EXPECT_EQ(ran.exit_code, 1) << Tail(ran.err);
    const Report r(dir.path() + "/report.csv");
    EXPECT_EQ(r.rows.size(), std::size_t{kPorts});
    for (std::size_t i = 0; i < r.rows.size(); ++i)
        EXPECT_EQ(r.At(i, "status"), "failed") << r.At(i, "detail");
}

// A plan of thousands of ports runs them a few at a time: each row is reported, and the
// program's memory stays bounded (here under a limit that a thread per port would pass).
TEST(CliBatch, ThousandsOfPortsAreWorkedAFewAtATime) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address space limit";
#endif
    TempDir dir;
    constexpr int kPorts = 3000;
    const Finished ran = RunMissingPortsBatch(dir, kPorts, 2000000);
    EXPECT_EQ(ran.exit_code, 1) << Tail(ran.err);
    const Report r(dir.path() + "/report.csv");
    EXPECT_EQ(r.rows.size(), std::size_t{kPorts});
    std::size_t failed = 0;
    for (std::size_t i = 0; i < r.rows.size(); ++i)
        failed += r.At(i, "status") == "failed";
    EXPECT_EQ(failed, std::size_t{kPorts});
    EXPECT_NE(ran.err.find("0 ok, 3000 failed, 0 bad, 0 not done"), std::string::npos)
        << Tail(ran.err);
}

// A batch under an open-file limit (ulimit -n) of `files`, one row a port over lines
// nobody answers on; the plan and report lie in dir.
Finished RunSilentPortsBatch(const TempDir& dir, const std::vector<PtyPair>& lines, int files) {
    const std::string plan = dir.path() + "/plan.csv";
    std::string rows = "port,address,cycle\n";
    for (const PtyPair& line : lines)
        rows += line.Path() + ",1,5\n";
    WriteFile(plan, rows);
    ChildProcess cli({"/bin/sh", "-c",
                      "ulimit -n " + std::to_string(files) +
                          " && exec \"$0\" batch \"$1\" --report \"$2\" --timeout 200",
                      KORVANE_CLI, plan, dir.path() + "/report.csv"});
    return cli.Finish(milliseconds(60000));
}

// Under a low open-file limit the ports are worked as few at a time as it has room for,
// and every row is carried out (a port's session short of files aborted the run); with
// room for no port the batch is refused before anything is sent.
TEST(CliBatch, TheOpenFileLimitBoundsThePortsWorkedAtOnce) {
    std::vector<PtyPair> lines(12);
    {
        TempDir dir;
        const Finished ran = RunSilentPortsBatch(dir, lines, 80);
        EXPECT_EQ(ran.exit_code, 1) << Tail(ran.err);
        EXPECT_NE(
            ran.err.find(" at a time, as many as the open-file limit (ulimit -n) has room for"),
            std::string::npos)
            << Tail(ran.err);
        const Report r(dir.path() + "/report.csv");
        ASSERT_EQ(r.rows.size(), lines.size()) << Tail(ran.err);
        for (std::size_t i = 0; i < r.rows.size(); ++i)
            EXPECT_NE(r.At(i, "detail").find("no meter answers at address 1"), std::string::npos)
                << r.At(i, "detail");
        for (const PtyPair& line : lines)
            EXPECT_FALSE(line.Receive(1).empty()) << line.Path() << " was sent nothing";
    }
    TempDir dir;
    lines = std::vector<PtyPair>(lines.size());
    const Finished refused = RunSilentPortsBatch(dir, lines, 12);
    EXPECT_EQ(refused.exit_code, 2) << Tail(refused.err);
    EXPECT_NE(refused.err.find("the open-file limit (ulimit -n) leaves no room for the 16 files a "
                               "port takes; raise it; nothing was sent"),
              std::string::npos)
        << Tail(refused.err);
    for (const PtyPair& line : lines)
        EXPECT_TRUE(line.Receive(1, milliseconds(100)).empty()) << line.Path();
}

// Standard error that nobody reads (a stalled terminal or pipe) holds the batch up for a
// moment at most: every row is still carried out and reported.
TEST(CliBatch, AStderrNobodyReadsDoesNotHoldTheRunUp) {
    TempDir dir;
    const std::string plan = dir.path() + "/plan.csv";
    const std::string report = dir.path() + "/report.csv";
    const std::string fifo = dir.path() + "/err";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Far more lines than a pipe holds.
    constexpr int kRows = 1500;
    std::string rows = "port,address,cycle\n";
    for (int i = 0; i < kRows; ++i)
        rows += dir.path() + "/gone-with-a-long-name-" + std::to_string(i) + ",1,5\n";
    WriteFile(plan, rows);
    ChildProcess cli({"sh", "-c", "exec \"$0\" batch \"$1\" --report \"$2\" 2>" + fifo, KORVANE_CLI,
                      plan, report});
    const Finished ran = cli.Finish(milliseconds(30000));
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_EQ(Report(report).rows.size(), std::size_t{kRows});
    int queued = 0;
    ::ioctl(reader, FIONREAD, &queued);
    EXPECT_GT(queued, 30000);  // the pipe did fill
    ::close(reader);
}

}  // namespace
}  // namespace korvane::clitest
