// korvane-cli as a shell meets it: the real program against the simulated meter, an
// independent Modbus slave and plain pseudo-terminals. Each case checks the bytes the
// other end received, the text printed and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/output/record.h"
#include "meter/reply_decoder.h"
#include "tests/cli/cli_test_support.h"
#include "tests/common/reused_terminal.h"
#include "tests/common/scoped_env.h"
#include "tests/tools/sim_process.h"

namespace korvane::clitest {
namespace {

namespace fs = std::filesystem;

const std::string kSuccess(korvane::cli::kDoneText);
using korvane::testing::RunningSim;
using korvane::testing::TempDir;

struct Step {
    std::vector<std::string> args;
    std::string sent;     // the frame the meter must receive
    std::string printed;  // stdout without its newline
    int exit_code;
};

void RunSteps(RunningSim& sim, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        const std::size_t before = sim.Received().size();
        const Finished ran = RunCli(Cli(sim.slave_path, step.args));
        const std::string name = step.args[0] + (step.args.size() > 1 ? " " + step.args[1] : "");
        EXPECT_EQ(ran.exit_code, step.exit_code) << name << "\n" << Describe(ran);
        EXPECT_EQ(ran.out, step.printed + "\n") << name << "\n" << Describe(ran);
        const auto frames = sim.Received();
        ASSERT_EQ(frames.size(), before + 1) << name << "\n" << sim.process.Log();
        EXPECT_EQ(frames.back(), step.sent) << name;
    }
}

TEST(CliAgainstSimulator, EveryCommandSendsItsFrameAndPrintsTheDialogsText) {
    RunningSim sim({"--no-link", "--energy", "123.45", "--rate", "0"});
    RunSteps(
        sim,
        {
            {{"read", "energy"}, "01 04 01 00 00 02 70 37", "123.45", 0},
            {{"read", "number"}, "00 03 00 08 00 02 44 18", "1.", 0},
            {{"read", "baud"}, "01 03 00 00 00 02 C4 0B", "9600.", 0},
            {{"read", "parity"}, "01 03 00 02 00 02 65 CB", "NONE", 0},
            {{"read", "cycle"}, "01 03 00 0A 00 02 E4 09", "3.", 0},
            {{"set", "cycle", "5"}, "01 10 00 0A 00 02 04 40 A0 00 00 66 32", kSuccess, 0},
            {{"read", "cycle"}, "01 03 00 0A 00 02 E4 09", "5.", 0},
            {{"set", "parity", "EVEN"}, "01 10 00 02 00 02 04 00 00 00 00 72 76", kSuccess, 0},
            {{"read", "parity"}, "01 03 00 02 00 02 65 CB", "EVEN", 0},
            {{"set", "baud", "2400"}, "01 10 00 00 00 02 04 45 16 00 00 07 67", kSuccess, 0},
            {{"read", "baud"}, "01 03 00 00 00 02 C4 0B", "2400.", 0},
            {{"relay", "trip", "--yes"}, "01 10 00 10 00 02 04 3F 80 00 00 FF 5F", kSuccess, 0},
            {{"relay", "close"}, "01 10 00 10 00 02 04 40 00 00 00 E7 63", kSuccess, 0},
            {{"clear-energy", "--yes"}, "01 AA 01 9F 60", kSuccess, 0},
            {{"read", "energy"}, "01 04 01 00 00 02 70 37", "0.", 0},
            {{"set", "number", "7"}, "01 10 00 08 00 02 04 40 E0 00 00 E6 3F", kSuccess, 0},
            {{"--address", "7", "read", "cycle"}, "07 03 00 0A 00 02 E4 6F", "5.", 0},
            {{"--address", "7", "init-meter", "--yes"}, "07 AA 03 FE A0", kSuccess, 0},
            {{"read", "cycle"}, "01 03 00 0A 00 02 E4 09", "3.", 0},
            {{"send", "01 04 01 00", "0002", "70:37"},
             "01 04 01 00 00 02 70 37",
             "01 04 04 42 F6 E6 66 C5 84",
             0},
        });
}

TEST(CliAgainstSimulator, RepeatPollsAtTheInterval) {
    RunningSim sim({"--no-link", "--energy", "2.5", "--rate", "0"});
    const Finished ran =
        RunCli(Cli(sim.slave_path, {"read", "energy", "--repeat", "3", "--interval", "50"}));
    EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
    EXPECT_EQ(ran.out, "2.5\n2.5\n2.5\n");
    EXPECT_EQ(sim.Received(), std::vector<std::string>(3, "01 04 01 00 00 02 70 37"));
}

// Any register read as its type: the meter's energy is its float32 input register 0x0100,
// and the meter's own map is built in.
TEST(CliAgainstSimulator, RegistersReadTheMetersMapAsTypedValues) {
    RunningSim sim({"--no-link", "--energy", "123.45", "--rate", "0"});
    const Finished energy = RunCli(
        Cli(sim.slave_path, {"registers", "read", "0x0100", "--input", "--type", "float32"}));
    EXPECT_EQ(energy.exit_code, 0) << Describe(energy);
    EXPECT_EQ(energy.out, "123.45\n");
    const Finished set = RunCli(
        Cli(sim.slave_path, {"registers", "write", "10", "5", "--type", "float32", "--yes"}));
    EXPECT_EQ(set.out, "ok\n") << Describe(set);
    // To every meter at once: sent, and no answer decides anything.
    const Finished broadcast =
        RunCli(Cli(sim.slave_path,
                   {"registers", "write", "10", "5", "--type", "float32", "-a", "0", "--yes"}));
    EXPECT_EQ(broadcast.exit_code, 0) << Describe(broadcast);
    EXPECT_EQ(broadcast.out, std::string(korvane::cli::kSentText) + "\n");
    const Finished poll =
        RunCli(Cli(sim.slave_path, {"registers", "poll", "--repeat", "2", "--interval", "10"}));
    EXPECT_EQ(poll.exit_code, 0) << Describe(poll);
    const std::string pass =
        "baud rate: 9600 baud\nparity: 2\nmeter number: 1\ncycle time: 5 s\nrelay: 2\n"
        "energy: 123.45 kWh\n";
    EXPECT_EQ(poll.out, pass + pass);
    // The same registers as the meter commands read them.
    EXPECT_EQ(sim.Received()[0], "01 04 01 00 00 02 70 37");
}

// One meter's settings move to another that listens at other line settings, at another
// address: written in the order that keeps it reachable, and read back equal to the file.
TEST(CliAgainstSimulator, SettingsMoveFromOneMeterToAnother) {
    TempDir dir;
    const std::string file = dir.path() + "/meter.txt";
    RunningSim old_meter({"--no-link", "--energy", "123.45", "--rate", "0"});
    ASSERT_EQ(RunCli(Cli(old_meter.slave_path, {"set", "cycle", "5"})).exit_code, 0);
    const Finished saved = RunCli(Cli(old_meter.slave_path, {"settings", "save", file}));
    EXPECT_EQ(saved.exit_code, 0) << Describe(saved);
    EXPECT_EQ(saved.out, "number: 1\nbaud: 9600\nparity: NONE\ncycle: 5\nenergy: 123.45\n");

    RunningSim new_meter(
        {"--no-link", "--line", "2400,E", "--address", "7", "--energy", "5", "--rate", "0"});
    const std::vector<std::string> at_start = {"--baud", "2400",      "--parity",
                                               "EVEN",   "--address", "7"};
    std::vector<std::string> args = at_start;
    args.insert(args.end(), {"settings", "diff", file});
    const Finished before = RunCli(Cli(new_meter.slave_path, args));
    EXPECT_EQ(before.exit_code, 0) << Describe(before);
    EXPECT_EQ(before.out,
              "number: 7 (file 1)\nbaud: 2400 (file 9600)\nparity: EVEN (file NONE)\n"
              "cycle: 3 (file 5)\nenergy: 5 (file 123.45, not compared)\n4 setting(s) differ\n");

    args = at_start;
    args.insert(args.end(), {"settings", "restore", file});
    EXPECT_EQ(RunCli(Cli(new_meter.slave_path, args)).exit_code, 2) << "restore needs --yes";
    args.push_back("--yes");
    const Finished restored = RunCli(Cli(new_meter.slave_path, args));
    EXPECT_EQ(restored.exit_code, 0) << Describe(restored);
    EXPECT_NE(restored.out.find("restored: wrote cycle number parity baud"), std::string::npos)
        << restored.out;
    // The writes in that order: cycle time, number, parity, and the baud rate last.
    std::vector<std::string> writes;
    for (const std::string& frame : new_meter.Received())
        if (frame.starts_with("07 10") || frame.starts_with("01 10"))
            writes.push_back(frame.substr(0, 11));
    EXPECT_EQ(writes, (std::vector<std::string>{"07 10 00 0A", "07 10 00 08", "01 10 00 02",
                                                "01 10 00 00"}));

    const Finished after = RunCli(Cli(new_meter.slave_path, {"settings", "diff", file}));
    EXPECT_EQ(after.exit_code, 0) << Describe(after);
    EXPECT_TRUE(after.out.ends_with("the meter holds the file's settings\n")) << after.out;
}

TEST(CliAgainstSimulator, ABadSettingsFileIsNamedByItsLineAndNothingIsSent) {
    TempDir dir;
    const std::string file = dir.path() + "/meter.txt";
    std::ofstream(file) << "# a meter\nnumber=1\nbaud=96OO\nparity=NONE\ncycle=3\n";
    RunningSim sim({"--no-link"});
    const Finished ran = RunCli(Cli(sim.slave_path, {"settings", "restore", file, "--yes"}));
    EXPECT_EQ(ran.exit_code, 2) << Describe(ran);
    EXPECT_NE(ran.err.find("meter.txt: line 3: \"96OO\" is no baud a meter takes"),
              std::string::npos)
        << ran.err;
    // One meter at its own address: a broadcast would set every meter's number at once.
    const Finished everyone =
        RunCli(Cli(sim.slave_path, {"-a", "0", "settings", "restore", file, "--yes"}));
    EXPECT_EQ(everyone.exit_code, 2) << Describe(everyone);
    std::ofstream(file, std::ios::trunc) << "number=1\nbaud=9600\nparity=NONE\n";
    const Finished short_file = RunCli(Cli(sim.slave_path, {"settings", "diff", file}));
    EXPECT_EQ(short_file.exit_code, 2) << Describe(short_file);
    EXPECT_NE(short_file.err.find("no cycle= line"), std::string::npos) << short_file.err;
    // A folder is no file to read: said, not a crash.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"settings", "diff", dir.path()},
          std::vector<std::string>{"registers", "poll", dir.path()}}) {
        const Finished folder = RunCli(Cli(sim.slave_path, args));
        EXPECT_EQ(folder.exit_code, 2) << Describe(folder);
        EXPECT_NE(folder.err.find("it cannot be read"), std::string::npos) << folder.err;
    }
    EXPECT_TRUE(sim.Received().empty());
}

// jq, an independent JSON reader, takes each line apart.
std::string Jq(const std::string& json, const std::string& filter) {
    TempDir dir;
    const std::string file = dir.path() + "/line.json";
    std::ofstream(file) << json;
    const Finished ran = ChildProcess({"jq", "-r", filter, file}).Finish();
    return ran.exit_code == 0 ? ran.out : "jq failed: " + ran.err + " on " + json;
}

TEST(CliAgainstSimulator, JsonCarriesTextNumberFramesAndTime) {
    RunningSim sim({"--no-link", "--energy", "123.45", "--rate", "0"});
    const Finished read = RunCli(Cli(sim.slave_path, {"--json", "read", "energy"}));
    EXPECT_EQ(read.exit_code, 0) << Describe(read);
    EXPECT_EQ(Jq(read.out,
                 "[.port, .command, .address, .text, .value, .unit, .request, .reply, .status]"
                 " | @tsv"),
              sim.slave_path +
                  "\tread energy\t1\t123.45\t123.45\tkWh\t01 04 01 00 00 02 70 37\t"
                  "01 04 04 42 F6 E6 66 C5 84\tok\n");
    EXPECT_EQ(Jq(read.out, ".elapsed_ms > 0 and .elapsed_ms < 10000"), "true\n") << read.out;

    // A value is a number without the dialog's trailing point, or a parity's name.
    const Finished baud = RunCli(Cli(sim.slave_path, {"--json", "read", "baud"}));
    EXPECT_EQ(Jq(baud.out, "[.text, (.value | tojson), .unit] | @tsv"), "9600.\t9600\tbaud\n");
    const Finished parity = RunCli(Cli(sim.slave_path, {"--json", "read", "parity"}));
    EXPECT_EQ(Jq(parity.out, "[.text, (.value | tojson), .unit] | @tsv"), "NONE\t\"NONE\"\t\n");

    const Finished refused = RunCli(Cli(sim.slave_path, {"--json", "set", "number", "0", "--yes"}));
    EXPECT_EQ(refused.exit_code, 6) << Describe(refused);
    EXPECT_EQ(Jq(refused.out, "[.text, .status, .value, .reply, .error] | @tsv"),
              "refused\trefused\t0\t01 90 03 0C 01\trefused with exception code 3 (illegal data "
              "value)\n");

    const Finished none = RunCli(
        Cli(sim.slave_path, {"--json", "--address", "5", "read", "cycle", "--timeout", "200"}));
    EXPECT_EQ(none.exit_code, 4) << Describe(none);
    EXPECT_EQ(Jq(none.out,
                 "[.status, .address, .unit, .error, .reply == null, .text == null]"
                 " | @tsv"),
              "no-reply\t5\ts\tno reply within 200 ms\ttrue\ttrue\n");
}

// The keys of a JSON line as the man page lists them, in its JSON OUTPUT section.
std::vector<std::string> ManPageKeys() {
    std::ifstream man(KORVANE_CLI_MAN);
    std::vector<std::string> keys;
    std::string line;
    bool inSection = false, afterTp = false;
    while (std::getline(man, line)) {
        if (line.starts_with(".SH")) {
            inSection = line == ".SH JSON OUTPUT";
            continue;
        }
        if (inSection && afterTp && line.starts_with(".B "))
            keys.push_back(line.substr(3));
        afterTp = line == ".TP";
    }
    return keys;
}

// Every line of every command, failures included, has the man page's keys in its order,
// each with a value of its type, and the status word that goes with the exit status.
TEST(CliJson, EveryLineOfEveryCommandFollowsTheManPagesSchema) {
    const std::vector<std::string> keys = ManPageKeys();
    ASSERT_GE(keys.size(), 10u) << "no JSON OUTPUT section with .TP/.B keys in " KORVANE_CLI_MAN;
    std::string schema = "[";
    for (const std::string& key : keys)
        schema += (schema.size() > 1 ? ",\"" : "\"") + key + "\"";
    schema += "]";
    const std::string check =
        "if (keys_unsorted == " + schema +
        ") and (.time | test(\"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
        "\\\\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}$\")) and (.port | type == \"string\")"
        " and (.baud | type == \"number\") and (.parity | IN(\"NONE\", \"EVEN\", \"ODD\"))"
        " and (.address | type == \"number\" or . == null) and (.command | type == \"string\")"
        " and (.value | type == \"number\" or type == \"string\" or . == null)"
        " and (.unit | IN(\"kWh\", \"s\", \"baud\", null))"
        " and ([.text, .request, .reply, .error] | all(type == \"string\" or . == null))"
        " and (.elapsed_ms | type == \"number\" or . == null)"
        " and (.status as $s | [\"ok\", \"no-reply\", \"bad-frame\", \"refused\", \"failed\"]"
        " | index($s) != null)"
        " then .status else \"does not fit the schema\" end";
    const std::map<int, std::string> kStatus = {{0, "ok"},       {1, "failed"},    {3, "failed"},
                                                {4, "no-reply"}, {5, "bad-frame"}, {6, "refused"}};

    struct Case {
        std::vector<std::string> sim;  // empty: a port that does not exist
        std::vector<std::string> args;
        int exit_code;
    };
    const std::vector<std::string> meter = {"--energy", "123.45", "--rate", "0"};
    TempDir settings_dir;
    const std::string settings = settings_dir.path() + "/meter.txt";
    const Case cases[] = {
        {meter, {"read", "energy"}, 0},
        {meter, {"read", "number"}, 0},
        {meter, {"read", "baud"}, 0},
        {meter, {"read", "parity"}, 0},
        {meter, {"read", "cycle"}, 0},
        {meter, {"set", "number", "1"}, 0},
        {meter, {"set", "baud", "9600"}, 0},
        {meter, {"set", "parity", "NONE"}, 0},
        {meter, {"set", "cycle", "3"}, 0},
        {meter, {"clear-energy", "--yes"}, 0},
        {meter, {"relay", "trip", "--yes"}, 0},
        {meter, {"relay", "close"}, 0},
        {meter, {"init-meter", "--yes"}, 0},
        {meter, {"send", "01 03 00 0A 00 02 E4 09"}, 0},
        {meter, {"send", "--crc", "01 03 00 0A 00 02"}, 0},
        {meter, {"--address", "1,2", "read", "cycle", "--timeout", "200"}, 4},
        {meter, {"read", "energy", "--repeat", "2", "--interval", "10"}, 0},
        {meter, {"set", "number", "0", "--yes"}, 6},
        {meter, {"scan", "--bauds", "9600", "--parities", "NONE"}, 0},
        {meter, {"registers", "read", "0x0100", "--input", "--type", "float32"}, 0},
        {meter, {"registers", "read", "0x0004"}, 6},
        {meter, {"registers", "write", "0x000A", "4", "--type", "float32", "--yes"}, 0},
        {meter, {"registers", "poll", "--repeat", "1"}, 0},
        {meter, {"settings", "save", settings}, 0},
        {meter, {"settings", "diff", settings}, 0},
        {meter, {"settings", "restore", settings, "--yes"}, 0},
        {{"--bad-crc"}, {"read", "energy"}, 5},
        {{"--silent"}, {"read", "energy", "--timeout", "100"}, 4},
        {{"--silent"}, {"send", "01 02", "--timeout", "100"}, 4},
        {{"--silent"}, {"scan", "--bauds", "9600", "--parities", "NONE", "--timeout", "100"}, 4},
        {{}, {"read", "energy"}, 3},
        {{}, {"listen"}, 3},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& arg : c.args)
            name += arg + " ";
        SCOPED_TRACE(name);
        std::optional<RunningSim> sim;
        std::string port = "/nonexistent/ttyUSB7";
        if (!c.sim.empty()) {
            std::vector<std::string> sim_args = {"--no-link"};
            sim_args.insert(sim_args.end(), c.sim.begin(), c.sim.end());
            sim.emplace(sim_args);
            port = sim->slave_path;
        }
        std::vector<std::string> args = Cli(port, c.args);
        args.push_back("--json");
        const Finished ran = RunCli(args);
        EXPECT_EQ(ran.exit_code, c.exit_code) << Describe(ran);
        ASSERT_FALSE(ran.out.empty()) << Describe(ran);
        const std::string statuses = Jq(ran.out, check);
        // One status a line; a list of meters or a repeat has one line each, the exit
        // status being that of the first that failed.
        std::istringstream lines(statuses);
        std::vector<std::string> seen;
        for (std::string status; std::getline(lines, status);)
            seen.push_back(status);
        EXPECT_EQ(seen.size(),
                  static_cast<std::size_t>(std::count(ran.out.begin(), ran.out.end(), '\n')))
            << statuses;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "does not fit the schema"), 0) << ran.out;
        EXPECT_NE(std::find(seen.begin(), seen.end(), kStatus.at(c.exit_code)), seen.end())
            << ran.out;
    }

    // listen: a line for each chunk that came, then Ctrl-C.
    PtyPair line;
    ChildProcess listener({KORVANE_CLI, "--port", line.Path(), "--json", "listen"});
    ASSERT_TRUE(WaitUntilListening(listener, line));
    ASSERT_TRUE(line.Send("\x01\x02"));
    const std::string heard = listener.ReadLine();
    EXPECT_EQ(Jq(heard, check), "ok\n") << heard;
    listener.Signal(SIGINT);
    const Finished listened = listener.Finish();
    EXPECT_EQ(listened.exit_code, 0) << Describe(listened);
}

// Time stamps say when each attempt was made: they parse, and they increase.
TEST(CliJson, TimeStampsParseAndIncrease) {
    RunningSim sim({"--no-link", "--energy", "1.5", "--rate", "0"});
    const Finished ran = RunCli(
        Cli(sim.slave_path, {"--json", "read", "energy", "--repeat", "3", "--interval", "50"}));
    EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
    std::istringstream stamps(Jq(ran.out, ".time"));
    std::string stamp;
    long long last = 0;
    int count = 0;
    while (std::getline(stamps, stamp)) {
        // GNU date reads ISO 8601 with milliseconds and the offset.
        const Finished parsed = ChildProcess({"date", "-d", stamp, "+%s%3N"}).Finish();
        ASSERT_EQ(parsed.exit_code, 0) << stamp << ": " << parsed.err;
        const long long ms = std::stoll(parsed.out);
        EXPECT_GT(ms, last) << stamp;
        last = ms;
        ++count;
    }
    EXPECT_EQ(count, 3) << ran.out;
}

// Behind a half-duplex adapter that hears itself, the echo of each request comes first,
// with the reply in the same chunk or (--echo-gap) in one of its own. Clearing's reply
// repeats its request: a copy with more behind it is the echo, but when the reply comes
// long after, only --echo tells the program that the first copy was the echo.
TEST(CliAgainstSimulator, AnEchoingAdapterChangesNothing) {
    for (const std::string gap : {"0", "300"}) {
        RunningSim sim({"--no-link", "--energy", "123.45", "--rate", "0", "--echo-gap", gap});
        const std::vector<std::string> echo =
            gap == "0" ? std::vector<std::string>{} : std::vector<std::string>{"--echo"};
        const auto with_echo = [&](std::vector<std::string> args) {
            args.insert(args.begin(), echo.begin(), echo.end());
            return args;
        };
        const Finished json = RunCli(Cli(sim.slave_path, {"--json", "read", "energy"}));
        EXPECT_EQ(Jq(json.out, "[.reply, .text] | @tsv"),
                  "01 04 01 00 00 02 70 37 01 04 04 42 F6 E6 66 C5 84\t123.45\n")
            << "echo gap " << gap;
        const Finished clear =
            RunCli(Cli(sim.slave_path, with_echo({"--json", "clear-energy", "--yes"})));
        EXPECT_EQ(Jq(clear.out, "[.reply, .status, .elapsed_ms >= " + gap + "] | @tsv"),
                  "01 AA 01 9F 60 01 AA 01 9F 60\tok\ttrue\n")
            << "echo gap " << gap;
        RunSteps(sim, {
                          {with_echo({"clear-energy", "--yes"}), "01 AA 01 9F 60", kSuccess, 0},
                          {with_echo({"set", "cycle", "5"}),
                           "01 10 00 0A 00 02 04 40 A0 00 00 66 32", kSuccess, 0},
                          {with_echo({"read", "cycle"}), "01 03 00 0A 00 02 E4 09", "5.", 0},
                          {with_echo({"relay", "trip", "--yes"}),
                           "01 10 00 10 00 02 04 3F 80 00 00 FF 5F", kSuccess, 0},
                          {with_echo({"send", "01 03 00 0A 00 02 E4 09"}),
                           "01 03 00 0A 00 02 E4 09", "01 03 04 40 A0 00 00 EF D1", 0},
                      });
    }
}

// A meter command ends as soon as its reply is whole. Raw bytes have no known length and
// end at 100 ms of silence, which a command that waited for it could never undercut.
TEST(CliAgainstSimulator, AWholeReplyEndsTheCommandWithoutWaitingForSilence) {
    RunningSim sim({"--no-link", "--energy", "123.45", "--rate", "0"});
    std::string quick;
    for (int run = 0; run < 5; ++run) {
        const Finished read = RunCli(Cli(sim.slave_path, {"--json", "read", "energy"}));
        ASSERT_EQ(read.exit_code, 0) << Describe(read);
        quick += Jq(read.out, ".elapsed_ms < 100");
    }
    // One quick run of five is proof enough on a loaded machine.
    EXPECT_NE(quick.find("true"), std::string::npos) << quick;
    const Finished raw = RunCli(Cli(sim.slave_path, {"--json", "send", "01 04 01 00 00 02 70 37"}));
    EXPECT_EQ(Jq(raw.out, "[.reply, .elapsed_ms >= 100] | @tsv"),
              "01 04 04 42 F6 E6 66 C5 84\ttrue\n");
}

// The program held up (stopped) while a reply comes in pieces: the rest of the reply, or
// the adapter pulled out, is judged by what happened on the line, not by how long the
// program was away. The unplug is the port's loss, the half reply no bad frame.
TEST(CliAgainstSimulator, AHeldUpProgramJudgesTheLineNotItsOwnDelay) {
    struct Case {
        const char* then;
        int exit_code;
        std::string says;  // on stdout for a reply, on stderr for a failure
    };
    const Case cases[] = {{"rest", 0, "123.45\n"}, {"unplug", 1, "went away"}};
    for (const Case& c : cases) {
        PtyPair line;
        ChildProcess cli({KORVANE_CLI, "--port", line.Path(), "read", "energy"});
        ASSERT_EQ(line.Receive(8, ChildProcess::kWait).size(), 8u) << c.then;
        ASSERT_TRUE(line.Send(std::string_view("\x01\x04\x04\x42", 4)));
        // Held up once the program has taken the half reply, for longer than the silence.
        for (int i = 0; i < 500 && line.TerminalInQueue() > 0; ++i)
            std::this_thread::sleep_for(milliseconds(10));
        cli.Signal(SIGSTOP);
        if (c.then == std::string("rest"))
            ASSERT_TRUE(line.Send(std::string_view("\xF6\xE6\x66\xC5\x84", 5)));
        else
            line.HangUp();
        std::this_thread::sleep_for(milliseconds(300));
        cli.Signal(SIGCONT);
        const Finished ran = cli.Finish(milliseconds(10000));
        EXPECT_EQ(ran.exit_code, c.exit_code) << c.then << "\n" << Describe(ran);
        EXPECT_NE((c.exit_code == 0 ? ran.out : ran.err).find(c.says), std::string::npos)
            << c.then << "\n"
            << Describe(ran);
        EXPECT_EQ(ran.err.find("CRC"), std::string::npos) << c.then << "\n" << Describe(ran);
    }
}

// Raw bytes whose normal reply repeats them (Modbus 0x06) look like an echo; when nothing
// follows, that copy is the reply.
TEST(CliAgainstSimulator, ARawReplyThatRepeatsTheRequestIsTheReply) {
    PtyPair line;
    ChildProcess cli({KORVANE_CLI, "--port", line.Path(), "--timeout", "500", "send",
                      "01 06 00 01 00 03 98 0B"});
    const std::vector<std::uint8_t> request = line.Receive(8, ChildProcess::kWait);
    ASSERT_EQ(request, (std::vector<std::uint8_t>{0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B}));
    ASSERT_TRUE(line.Send(request));
    const Finished ran = cli.Finish();
    EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
    EXPECT_EQ(ran.out, "01 06 00 01 00 03 98 0B\n");
}

// A single raw byte comes back from an echoing adapter as a lone byte: that is its echo
// and no reply, in text and in JSON alike.
TEST(CliAgainstSimulator, ALoneEchoedByteIsNoReply) {
    RunningSim sim({"--no-link", "--echo"});
    for (const std::string byte : {"01", "AB"}) {
        const Finished text = RunCli(Cli(sim.slave_path, {"--timeout", "300", "send", byte}));
        EXPECT_EQ(text.exit_code, 4) << byte << "\n" << Describe(text);
        EXPECT_EQ(text.out, "") << byte;
        const Finished json =
            RunCli(Cli(sim.slave_path, {"--json", "--timeout", "300", "send", byte}));
        EXPECT_EQ(json.exit_code, 4) << byte << "\n" << Describe(json);
        EXPECT_EQ(Jq(json.out, "[.reply, .status, .text] | @tsv"), byte + "\tno-reply\t\n") << byte;
    }
}

TEST(CliAgainstSimulator, EachFailureHasItsExitStatus) {
    struct Case {
        std::vector<std::string> sim_args;
        std::vector<std::string> cli_args;
        int exit_code;
        std::string printed;
        std::string says;
    };
    const Case cases[] = {
        {{"--silent"}, {"read", "energy", "--timeout", "300"}, 4, "", "no reply within 300 ms"},
        {{"--silent"}, {"read", "energy"}, 4, "", "no reply within 1010 ms"},
        {{"--bad-crc"}, {"read", "energy"}, 5, "", "CRC"},
        {{"--bad-crc"}, {"set", "cycle", "4"}, 5, "", "CRC"},
        {{}, {"set", "number", "0", "--yes"}, 6, "refused\n", "exception code 3"},
        {{}, {"--address", "9", "read", "energy", "--timeout", "300"}, 4, "", "meter 9"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> sim_args = {"--no-link"};
        sim_args.insert(sim_args.end(), c.sim_args.begin(), c.sim_args.end());
        RunningSim sim(sim_args);
        const Finished ran = RunCli(Cli(sim.slave_path, c.cli_args));
        EXPECT_EQ(ran.exit_code, c.exit_code) << c.says << "\n" << Describe(ran);
        EXPECT_EQ(ran.out, c.printed) << c.says;
        EXPECT_NE(ran.err.find(c.says), std::string::npos) << Describe(ran);
        EXPECT_EQ(sim.Received().size(), 1u) << sim.process.Log();
    }
}

// A stop signal ends a wait for a reply at once, with the port closed behind it.
TEST(CliAgainstSimulator, StopSignalEndsTheWaitForAReply) {
    RunningSim sim({"--no-link", "--silent"});
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const std::size_t before = sim.Received().size();
        ChildProcess cli(
            {KORVANE_CLI, "--port", sim.slave_path, "read", "energy", "--timeout", "600000"});
        for (int i = 0; i < 500 && sim.Received().size() == before; ++i)
            std::this_thread::sleep_for(milliseconds(20));
        ASSERT_EQ(sim.Received().size(), before + 1) << sim.process.Log();
        cli.Signal(sig);
        const Finished ran = cli.Finish(milliseconds(5000));
        EXPECT_EQ(ran.exit_code, 130) << sig << "\n" << Describe(ran);
        EXPECT_NE(ran.err.find("interrupted"), std::string::npos) << ran.err;
    }
    // The port was given back each time.
    EXPECT_EQ(RunCli(Cli(sim.slave_path, {"read", "energy", "--timeout", "200"})).exit_code, 4);
}

TEST(CliPort, PortsThatCannotBeOpenedSayWhy) {
    TempDir dir;
    const Finished missing = RunCli(Cli(dir.path() + "/ttyUSB9", {"read", "energy"}));
    EXPECT_EQ(missing.exit_code, 3) << Describe(missing);
    EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;

    RunningSim sim({"--no-link"});
    {
        // Another program holds the port.
        const int holder = ::open(sim.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        const Finished busy = RunCli(Cli(sim.slave_path, {"read", "energy"}));
        ::close(holder);
        EXPECT_EQ(busy.exit_code, 3) << Describe(busy);
        EXPECT_NE(busy.err.find("busy"), std::string::npos) << busy.err;
        EXPECT_NE(busy.err.find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos)
            << busy.err;
    }
    {
        // A second korvane-cli finds it busy while the first listens.
        PtyPair line;
        ChildProcess listener({KORVANE_CLI, "--port", line.Path(), "listen"});
        ASSERT_TRUE(WaitUntilListening(listener, line));
        const Finished busy = RunCli(Cli(line.Path(), {"read", "energy"}));
        EXPECT_EQ(busy.exit_code, 3) << Describe(busy);
        EXPECT_NE(busy.err.find("busy"), std::string::npos) << busy.err;
        listener.Signal(SIGINT);
        EXPECT_EQ(listener.Finish().exit_code, 0);
    }
    EXPECT_TRUE(sim.Received().empty()) << sim.process.Log();

    const std::string plain = dir.path() + "/plain-file";
    std::ofstream(plain) << "x";
    const Finished not_serial = RunCli(Cli(plain, {"read", "energy"}));
    EXPECT_EQ(not_serial.exit_code, 3) << Describe(not_serial);
    EXPECT_NE(not_serial.err.find("not a serial port"), std::string::npos) << not_serial.err;

    fs::create_symlink(dir.path() + "/loop", dir.path() + "/loop");
    ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
    const std::pair<std::string, std::string> more[] = {
        {dir.path(), "a directory"},
        {dir.path() + "/loop", "circle"},
        {dir.path() + "/fifo", "not a serial port (a FIFO)"},
    };
    for (const auto& [path, why] : more) {
        const Finished ran = RunCli(Cli(path, {"read", "energy"}));
        EXPECT_EQ(ran.exit_code, 3) << Describe(ran);
        EXPECT_NE(ran.err.find(why), std::string::npos) << ran.err;
        EXPECT_EQ(ran.err.find("busy"), std::string::npos) << ran.err;
    }
}

// The port list as the dialog shows it: the simulator's link, then a USB adapter in a fake
// /sys with its maker, product and serial number; a listed name opens like a path.
TEST(CliPort, ListsPortsAndOpensThemByName) {
    TempDir sys;
    const std::string usb = sys.path() + "/devices/usb1/1-1";
    const std::string device = usb + "/1-1:1.0/ttyUSB3";
    fs::create_directories(device + "/driver");
    std::ofstream(usb + "/idVendor") << "0403\n";
    std::ofstream(usb + "/manufacturer") << "FTDI\n";
    std::ofstream(usb + "/product") << "FT232R USB UART\n";
    std::ofstream(usb + "/serial") << "A50285BI\n";
    fs::create_directories(sys.path() + "/class/tty/ttyUSB3");
    fs::create_symlink(device, sys.path() + "/class/tty/ttyUSB3/device");

    RunningSim sim({"--energy", "42.5", "--rate", "0"});
    const testsupport::ScopedEnv sysfs("KORVANE_SYSFS_ROOT", sys.path());
    const testsupport::ScopedEnv ports("KORVANE_PORT_DIR", sim.port_dir);

    const Finished list = RunCli({"ports"});
    EXPECT_EQ(list.exit_code, 0) << Describe(list);
    EXPECT_EQ(list.out,
              "korvane-meter-sim  (virtual port)\n"
              "/dev/ttyUSB3  FTDI  FT232R USB UART  A50285BI\n");
    const Finished json = RunCli({"ports", "--json"});
    EXPECT_EQ(Jq(json.out, "[.name, .kind, .maker, .product, .serial] | @tsv"),
              "korvane-meter-sim\tvirtual\t\t\t\n/dev/ttyUSB3\thardware\tFTDI\t"
              "FT232R USB UART\tA50285BI\n");

    const Finished by_name = RunCli(Cli("korvane-meter-sim", {"read", "energy"}));
    EXPECT_EQ(by_name.exit_code, 0) << Describe(by_name);
    EXPECT_EQ(by_name.out, "42.5\n");
    const Finished unknown = RunCli(Cli("no-such-port", {"read", "energy"}));
    EXPECT_EQ(unknown.exit_code, 3) << Describe(unknown);
    EXPECT_NE(unknown.err.find("no-such-port"), std::string::npos) << unknown.err;
}

// A port directory that is not private is left out with the reason on stderr; the other
// ports, and the stable names with the devices they lead to, are listed all the same.
TEST(CliPort, PortsSaysWhyThePortDirectoryWasLeftOutAndListsTheRest) {
    TempDir sys, ports, by_id;
    fs::create_directories(sys.path() + "/devices/platform/ttyAMA0/driver");
    fs::create_directories(sys.path() + "/class/tty/ttyAMA0");
    fs::create_symlink(sys.path() + "/devices/platform/ttyAMA0",
                       sys.path() + "/class/tty/ttyAMA0/device");
    fs::permissions(ports.path(), fs::perms::group_write, fs::perm_options::add);
    PtyPair line;
    fs::create_symlink(line.Path(), by_id.path() + "/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    const testsupport::ScopedEnv sysfs("KORVANE_SYSFS_ROOT", sys.path());
    const testsupport::ScopedEnv dir("KORVANE_PORT_DIR", ports.path());
    const testsupport::ScopedEnv stable("KORVANE_SERIAL_BY_ID", by_id.path());
    const Finished list = RunCli({"ports"});
    EXPECT_EQ(list.exit_code, 0) << Describe(list);
    EXPECT_EQ(list.out, "/dev/ttyAMA0\n" + by_id.path() +
                            "/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 -> " + line.Path() +
                            "\n");
    EXPECT_NE(list.err.find("others can write"), std::string::npos) << list.err;
}

// Stable names (/dev/serial/by-id/...) are links longer than the engine's name field.
TEST(CliPort, LongLinksAreFollowedToTheDevice) {
    RunningSim sim({"--no-link", "--energy", "7.25", "--rate", "0"});
    TempDir dir;
    const std::string folder = dir.path() + "/usb-FTDI_FT232R_USB_UART_A50285BI-if00";
    fs::create_directories(folder);
    const std::string link = folder + "/port0-with-a-name-longer-than-sixty-two-characters";
    fs::create_symlink(sim.slave_path, link);
    const Finished ran = RunCli(Cli(link, {"read", "energy"}));
    EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
    EXPECT_EQ(ran.out, "7.25\n");

    const Finished missing = RunCli(
        Cli(folder + "/port1-with-a-name-longer-than-sixty-two-characters", {"read", "energy"}));
    EXPECT_EQ(missing.exit_code, 3) << Describe(missing);
    EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;
}

// A long link left behind by a program that ended, its terminal number since handed to
// another program: the link is checked as it stands, not the terminal it leads to, so that
// program's terminal is neither switched to raw mode nor written to.
TEST(CliPort, AStaleLongLinkIsNotOpened) {
    TempDir dir;
    const std::string link =
        dir.path() + "/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0-left-behind-by-a-meter";
    testsupport::ReusedTerminal other(testsupport::ReusedTerminal::LinkedAt(link));
    ASSERT_TRUE(other.ok());
    termios before{};
    ASSERT_EQ(::tcgetattr(other.slave(), &before), 0);
    const Finished ran = RunCli(Cli(link, {"read", "energy"}));
    EXPECT_EQ(ran.exit_code, 3) << Describe(ran);
    EXPECT_NE(ran.err.find("stale"), std::string::npos) << ran.err;
    termios after{};
    ASSERT_EQ(::tcgetattr(other.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "switched to raw mode";
    int waiting = 0;
    ASSERT_EQ(::ioctl(other.slave(), FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0);
}

// Root opens anything, so the check drops to an unprivileged user first. Joining a group
// is the remedy only where the group may open the port.
TEST(CliPort, MissingPermissionNamesTheGroupOnlyWhereItWouldHelp) {
    RunningSim sim({"--no-link"});
    const auto run = [&] {
        std::vector<std::string> argv = {KORVANE_CLI, "--port", sim.slave_path, "read", "energy"};
        if (::geteuid() == 0)
            argv.insert(argv.begin(),
                        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
        return ChildProcess(argv).Finish();
    };
    ASSERT_EQ(::chmod(sim.slave_path.c_str(), ::geteuid() == 0 ? 0600 : 0), 0);
    const Finished owner_only = run();
    EXPECT_EQ(owner_only.exit_code, 3) << Describe(owner_only);
    EXPECT_NE(owner_only.err.find("only its owner"), std::string::npos) << owner_only.err;
    EXPECT_EQ(owner_only.err.find("dialout"), std::string::npos) << owner_only.err;
    if (::geteuid() == 0) {
        ASSERT_EQ(::system(("chgrp dialout " + sim.slave_path).c_str()), 0);
        ASSERT_EQ(::chmod(sim.slave_path.c_str(), 0660), 0);
        const Finished group = run();
        EXPECT_EQ(group.exit_code, 3) << Describe(group);
        EXPECT_NE(group.err.find("adduser $USER dialout"), std::string::npos) << group.err;
    }
    EXPECT_TRUE(sim.Received().empty());
}

TEST(CliAgainstSimulator, BadInputSendsNothing) {
    RunningSim sim({"--no-link"});
    const std::vector<std::vector<std::string>> cases = {
        {"--address", "256", "read", "energy"},
        {"--address", "one", "read", "energy"},
        {"set", "number", "12a"},
        {"set", "cycle", "3.5"},
        {"set", "baud", "fast"},
        {"set", "parity", "MARK"},
        {"send", "01 03 00 08 00 02 44 1Z"},
        {"send", "01 03 00 08 00 02 44 1"},
        {"init-meter"},
        {"clear-energy"},
        {"relay", "trip"},
        {"--crc", "read", "energy"},
        {"--timeout", "0", "read", "energy"},
    };
    for (const auto& args : cases) {
        const Finished ran = RunCli(Cli(sim.slave_path, args));
        EXPECT_EQ(ran.exit_code, 2) << Describe(ran);
        EXPECT_TRUE(ran.out.empty()) << ran.out;
        EXPECT_NE(ran.err.find("korvane-cli: "), std::string::npos) << ran.err;
    }
    // A last good command proves the meter was listening all along.
    EXPECT_EQ(RunCli(Cli(sim.slave_path, {"read", "cycle"})).out, "3.\n");
    EXPECT_EQ(sim.Received(), std::vector<std::string>{"01 03 00 0A 00 02 E4 09"});
}

TEST(CliScan, FindsTheMetersLineSettings) {
    RunningSim sim({"--no-link", "--line", "2400,E", "--address", "42"});
    const Finished first = RunCli(Cli(sim.slave_path, {"scan"}));
    EXPECT_EQ(first.exit_code, 0) << Describe(first);
    EXPECT_EQ(first.out, "2400 EVEN  meter number 42.\n");
    // It stopped at the hit: 1200 × 3, then 2400 NONE and EVEN.
    EXPECT_EQ(sim.Received().size(), 5u) << sim.process.Log();

    const Finished all = RunCli(Cli(sim.slave_path, {"scan", "--all", "--json"}));
    EXPECT_EQ(all.exit_code, 0) << Describe(all);
    EXPECT_EQ(Jq(all.out, "[.baud, .parity, .text, .value] | @tsv"), "2400\tEVEN\t42.\t42\n");
    EXPECT_EQ(sim.Received().size(), 5u + 9u);
    // Progress goes to stderr, one line per setting when it is not a terminal.
    EXPECT_NE(all.err.find("9/9"), std::string::npos) << all.err;
}

TEST(CliScan, NoMeterAtAnySettingIsNoReply) {
    RunningSim sim({"--no-link", "--line", "19200,O"});
    const Finished ran =
        RunCli(Cli(sim.slave_path, {"scan", "--bauds", "9600,2400", "--parities", "NONE,ODD"}));
    EXPECT_EQ(ran.exit_code, 4) << Describe(ran);
    EXPECT_TRUE(ran.out.empty());
    EXPECT_NE(ran.err.find("bad frame"), std::string::npos) << ran.err;
    EXPECT_EQ(sim.Received().size(), 4u);

    const Finished wider = RunCli(Cli(sim.slave_path, {"scan", "--bauds", "9600,19200"}));
    EXPECT_EQ(wider.exit_code, 0) << Describe(wider);
    EXPECT_EQ(wider.out, "19200 ODD  meter number 1.\n");
}

// Progress on a terminal is one line, rewritten in place; no step leaves a line behind.
TEST(CliScan, ProgressOnATerminalIsOneLineRewritten) {
    RunningSim sim({"--no-link", "--line", "9600,N"});
    PtyPair terminal;
    ChildProcess cli({KORVANE_CLI, "--port", sim.slave_path, "scan"}, {}, terminal.TerminalFd());
    const Finished ran = cli.Finish();
    EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
    EXPECT_EQ(ran.out, "9600 NONE  meter number 1.\n");
    const auto bytes = terminal.Receive(100000, milliseconds(500));
    const std::string shown(bytes.begin(), bytes.end());
    EXPECT_NE(shown.find("\r\033[Kscan 6/9: 2400 ODD: bad frame"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\r\033[Kscan 7/9: 9600 NONE ..."), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("\r\033[K")) << shown;
}

TEST(CliListen, PrintsEachChunkWithATimeStampUntilInterrupted) {
    PtyPair line;
    ChildProcess listener({KORVANE_CLI, "--port", line.Path(), "--json", "listen"});
    ASSERT_TRUE(WaitUntilListening(listener, line));
    ASSERT_TRUE(line.Send("\x01\xAB\x7F"));
    std::string shown;
    for (int i = 0; i < 10 && shown.find("01 AB 7F") == std::string::npos; ++i)
        shown = listener.ReadLine();
    EXPECT_TRUE(std::regex_match(
        shown, std::regex(R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d",)"
                          R"("port":".*",.*"command":"listen","status":"ok",.*)"
                          R"("reply":"01 AB 7F",.*\})")))
        << shown;
    listener.Signal(SIGINT);
    const Finished ran = listener.Finish();
    EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
}

// A terminal hung up under a running command (an adapter pulled out) ends it with a reason,
// and with --json in a line of its own, whatever the command.
TEST(CliListen, APortThatGoesAwayEndsTheCommand) {
    for (const std::string command : {"listen", "read", "scan"}) {
        for (const bool json : {false, true}) {
            PtyPair line;
            std::vector<std::string> argv = {KORVANE_CLI, "--port", line.Path(), command};
            if (command == "read")
                argv.insert(argv.end(), {"energy", "--timeout", "600000"});
            if (command == "scan")
                argv.insert(argv.end(), {"--timeout", "600000"});
            if (json)
                argv.push_back("--json");
            ChildProcess cli(argv);
            const std::string name = command + (json ? " --json" : "");
            // Hang up once the program has the port: listening, or its request sent.
            if (command == "listen")
                ASSERT_TRUE(WaitUntilListening(cli, line)) << name;
            else
                ASSERT_EQ(line.Receive(8, ChildProcess::kWait).size(), 8u) << name;
            line.HangUp();
            const Finished ran = cli.Finish(milliseconds(10000));
            EXPECT_EQ(ran.exit_code, 1) << name << "\n" << Describe(ran);
            EXPECT_NE(ran.err.find("went away"), std::string::npos) << name << "\n" << ran.err;
            if (!json)
                continue;
            std::string last = ran.out.substr(0, ran.out.size() - 1);
            last = last.substr(last.rfind('\n') + 1);
            EXPECT_EQ(Jq(last, "[.command, .status, (.error | test(\"went away\"))] | @tsv"),
                      command + (command == "read" ? " energy" : "") + "\tfailed\ttrue\n")
                << name << "\n"
                << Describe(ran);
        }
    }
}

// An adapter pulled out during a scan ends it as the port's loss, not as "no meter".
TEST(CliScan, AnUnplugEndsTheScanWithThePortsLoss) {
    PtyPair line;
    ChildProcess cli({KORVANE_CLI, "--port", line.Path(), "scan", "--bauds", "1200,2400,9600"});
    ASSERT_EQ(line.Receive(8, ChildProcess::kWait).size(), 8u);
    line.HangUp();
    const Finished ran = cli.Finish(milliseconds(20000));
    EXPECT_EQ(ran.exit_code, 1) << Describe(ran);
    EXPECT_NE(ran.err.find("went away"), std::string::npos) << Describe(ran);
    EXPECT_EQ(ran.err.find("no meter answered"), std::string::npos) << Describe(ran);
}

// A reader that stops reading must not make the program deaf to a stop signal: listen's
// output fills a pipe nobody reads, then SIGTERM ends it all the same.
TEST(CliListen, AStalledReaderDoesNotBlockAStopSignal) {
    TempDir dir;
    const std::string fifo = dir.path() + "/out";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    PtyPair line;
    ChildProcess cli(
        {"sh", "-c", "exec \"$0\" \"$@\" >" + fifo, KORVANE_CLI, "--port", line.Path(), "listen"});
    const std::string burst(512, '\x5A');
    int queued = 0;
    const auto until = std::chrono::steady_clock::now() + ChildProcess::kRunLimit;
    // A pipe holds 64 KiB, less when lines end part-way into its pages; past 40,000 bytes
    // and a second more of traffic, the program's next line has no room.
    std::optional<std::chrono::steady_clock::time_point> full_since;
    while (std::chrono::steady_clock::now() < until) {
        (void)line.Send(burst);
        ::ioctl(reader, FIONREAD, &queued);
        if (queued >= 40000 && !full_since)
            full_since = std::chrono::steady_clock::now();
        if (full_since && std::chrono::steady_clock::now() - *full_since > milliseconds(1000))
            break;
    }
    ASSERT_TRUE(full_since) << "the pipe never filled: " << queued;
    cli.Signal(SIGTERM);
    const Finished ran = cli.Finish(milliseconds(10000));
    EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
    ::close(reader);
}

// Output that cannot be written is told on stderr; the status is 1 only when the meter
// was not touched, so a script can tell a set that happened from one that did not.
TEST(CliProgram, OutputThatCannotBeWrittenIsToldWithTheRightStatus) {
    RunningSim sim({"--no-link"});
    const auto run = [&](const std::string& redirect, std::vector<std::string> args) {
        std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" " + redirect, KORVANE_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        return ChildProcess(argv).Finish();
    };
    struct Case {
        std::string redirect;
        std::vector<std::string> args;
        int exit_code;
    };
    const Case cases[] = {
        {">/dev/full", {"--version"}, 1},
        {">&-", {"--help"}, 1},
        {">/dev/full", {"ports"}, 1},
        {">&-", {"--port", sim.slave_path, "read", "cycle"}, 0},
        {">/dev/full", {"--port", sim.slave_path, "--json", "set", "cycle", "4"}, 0},
        {">/dev/full", {"--port", sim.slave_path, "set", "number", "0", "--yes"}, 6},
    };
    for (const Case& c : cases) {
        const Finished ran = run(c.redirect, c.args);
        EXPECT_EQ(ran.exit_code, c.exit_code) << c.args[0] << " " << c.redirect << "\n"
                                              << Describe(ran);
        EXPECT_NE(ran.err.find("the output could not be written"), std::string::npos)
            << Describe(ran);
    }
    EXPECT_EQ(sim.Received().size(), 3u) << sim.process.Log();
}

TEST(CliProgram, DoesNotLinkQt) {
    const Finished ldd = ChildProcess({"ldd", KORVANE_CLI}).Finish();
    ASSERT_EQ(ldd.exit_code, 0) << ldd.err;
    EXPECT_NE(ldd.out.find("libc.so"), std::string::npos) << ldd.out;
    EXPECT_EQ(ldd.out.find("libQt"), std::string::npos) << ldd.out;
}

TEST(CliProgram, HelpAndVersion) {
    const Finished help = RunCli({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("scan"), std::string::npos);
    const Finished version = RunCli({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("korvane-cli \\d+\\.\\d+\\.\\d+.*\n")))
        << version.out;
    const Finished none = RunCli({});
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_NE(none.err.find("--help"), std::string::npos);
}

}  // namespace
}  // namespace korvane::clitest
