// korvane-cli against an independent Modbus RTU slave (libmodbus) over a socat pair: what
// it sends is real Modbus, and it reads real Modbus replies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/output/record.h"
#include "meter/reply_decoder.h"
#include "tests/cli/cli_test_support.h"
#include "tests/tools/sim_process.h"

namespace korvane::clitest {
namespace {

namespace fs = std::filesystem;

const std::string kSuccess(korvane::cli::kDoneText);

// The libmodbus slave on one end of a socat pair, korvane-cli's port the other end.
class CliAgainstModbusSlave : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string cli_end = dir.path() + "/cli-end", slave_end = dir.path() + "/slave-end";
        // Without socat (scripts/install-deps.sh --test installs it) this throws and the test
        // fails.
        socat = std::make_unique<ChildProcess>(std::vector<std::string>{
            "socat", "pty,raw,echo=0,link=" + cli_end, "pty,raw,echo=0,link=" + slave_end});
        for (int i = 0; i < 500 && !(fs::is_symlink(cli_end) && fs::is_symlink(slave_end)); ++i)
            std::this_thread::sleep_for(milliseconds(20));
        ASSERT_TRUE(fs::is_symlink(cli_end) && fs::is_symlink(slave_end));
        slave = std::make_unique<ChildProcess>(
            std::vector<std::string>{KORVANE_MODBUS_SLAVE, slave_end, "1"});
        ASSERT_EQ(slave->ReadLine(), "ready");
        port = fs::read_symlink(cli_end).string();
    }

    Finished Registers(std::vector<std::string> args) {
        args.insert(args.begin(), "registers");
        return RunCli(Cli(port, std::move(args)));
    }

    korvane::testing::TempDir dir;
    std::unique_ptr<ChildProcess> socat;
    std::unique_ptr<ChildProcess> slave;
    std::string port;
};

// The slave holds baud rate 9600, parity code 1 (ODD), cycle time 7 and energy 4321.5 at
// address 1. It knows no function 0xAA and ignores broadcasts, so only reads and writes
// of registers are asked of it.
TEST_F(CliAgainstModbusSlave, ReadsAndWritesItsFloatRegisters) {
    const std::pair<std::vector<std::string>, std::string> steps[] = {
        {{"read", "energy"}, "4321.5"},
        {{"read", "baud"}, "9600."},
        {{"read", "parity"}, "ODD"},
        {{"read", "cycle"}, "7."},
        {{"set", "cycle", "12"}, kSuccess},
        {{"read", "cycle"}, "12."},
        {{"set", "parity", "EVEN"}, kSuccess},
        {{"read", "parity"}, "EVEN"},
        {{"set", "baud", "2400"}, kSuccess},
        {{"read", "baud"}, "2400."},
        {{"relay", "trip", "--yes"}, kSuccess},
    };
    for (const auto& [args, shown] : steps) {
        const Finished ran = RunCli(Cli(port, args));
        EXPECT_EQ(ran.exit_code, 0) << args[0] << " " << args[1] << "\n" << ran.err;
        EXPECT_EQ(ran.out, shown + "\n") << args[0] << " " << args[1];
    }
}

// What mbpoll, a second reader, reads at a register as a 32-bit type ("int" or "float"),
// with the most significant word first (ABCD) or last (CDAB).
std::string MbpollReads(const std::string& port, int reference, const char* type, bool abcd) {
    std::vector<std::string> argv = {"mbpoll",
                                     "-m",
                                     "rtu",
                                     "-a",
                                     "1",
                                     "-b",
                                     "9600",
                                     "-P",
                                     "none",
                                     "-0",
                                     "-1",
                                     "-o",
                                     "2",
                                     "-t",
                                     std::string("4:") + type,
                                     "-r",
                                     std::to_string(reference)};
    if (abcd)
        argv.push_back("-B");
    argv.push_back(port);
    const Finished ran = ChildProcess(argv).Finish();
    const std::string tag = "[" + std::to_string(reference) + "]:";
    const auto at = ran.out.find(tag);
    if (at == std::string::npos)
        return "(mbpoll: " + ran.out + ran.err + ")";
    std::istringstream rest(ran.out.substr(at + tag.size()));
    std::string value;
    rest >> value;
    return value;
}

// The slave's typed values (tests/e2e/modbus_rtu_slave.cpp), each in every order.
TEST_F(CliAgainstModbusSlave, ReadsEveryTypeInEveryOrderAsMbpollDoes) {
    struct Case {
        const char* reg;
        const char* type;
        const char* order;
        const char* shown;
    };
    const Case cases[] = {
        {"0x0200", "uint16", "ABCD", "48879"},      {"0x0201", "int16", "ABCD", "-2"},
        {"0x0200", "hex", "ABCD", "BEEF"},          {"0x0202", "uint32", "ABCD", "3000000000"},
        {"0x0204", "uint32", "CDAB", "3000000000"}, {"0x0206", "uint32", "BADC", "3000000000"},
        {"0x0208", "uint32", "DCBA", "3000000000"}, {"0x0210", "int32", "ABCD", "-123456789"},
        {"0x0212", "int32", "CDAB", "-123456789"},  {"0x0214", "int32", "BADC", "-123456789"},
        {"0x0216", "int32", "DCBA", "-123456789"},  {"0x0220", "float32", "ABCD", "123.45"},
        {"0x0222", "float32", "CDAB", "123.45"},    {"0x0224", "float32", "BADC", "123.45"},
        {"0x0226", "float32", "DCBA", "123.45"},    {"0x0230", "float64", "ABCD", "12345.678"},
        {"0x0234", "float64", "CDAB", "12345.678"}, {"0x0238", "float64", "BADC", "12345.678"},
        {"0x023C", "float64", "DCBA", "12345.678"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reg) + " " + c.type + " " + c.order);
        const Finished ran = Registers({"read", c.reg, "--type", c.type, "--order", c.order});
        EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
        EXPECT_EQ(ran.out, std::string(c.shown) + "\n");
    }
    // mbpoll reads 32-bit values with either word first.
    EXPECT_EQ(MbpollReads(port, 0x0210, "int", true), "-123456789");
    EXPECT_EQ(MbpollReads(port, 0x0212, "int", false), "-123456789");
    EXPECT_EQ(MbpollReads(port, 0x0220, "float", true), "123.45");
    EXPECT_EQ(MbpollReads(port, 0x0222, "float", false), "123.45");

    // Several values at once, one line each, and as JSON with the exact number.
    const Finished several = Registers({"read", "0x0210", "--type", "int32", "--count", "2"});
    EXPECT_EQ(several.out, "0x0210: -123456789\n0x0212: 854325412\n") << Describe(several);
    const Finished json = Registers({"--json", "read", "0x0202", "--type", "uint32"});
    for (const char* part : {"\"register\":\"0x0202\",\"type\":\"uint32\",\"order\":\"ABCD\",",
                             "\"status\":\"ok\",\"value\":3000000000,"})
        EXPECT_NE(json.out.find(part), std::string::npos) << json.out;
}

// Each write is checked where it lands: the slave prints the registers it holds then.
TEST_F(CliAgainstModbusSlave, WritesWithSixOrSixteenAsTheSlaveSees) {
    struct Case {
        std::vector<std::string> args;
        const char* function;  // of the request sent
        const char* slave;     // how the slave's line of what it holds afterwards begins
    };
    const Case cases[] = {
        {{"0x0240", "0xBEEF"}, "06", "wrote 0x0240 1: BEEF"},
        {{"0x0241", "-2", "--type", "int16", "--multiple"}, "10", "wrote 0x0241 1: FFFE"},
        {{"0x0242", "123.45", "--type", "float32"}, "10", "wrote 0x0242 2: 42F6 E666 float=123.45"},
        {{"0x0244", "-123456789", "--type", "int32", "--order", "CDAB"},
         "10",
         "wrote 0x0244 2: 32EB F8A4"},
        {{"0x0248", "12345.678", "--type", "float64", "--order", "DCBA"},
         "10",
         "wrote 0x0248 4: 5839 B4C8 D61C C840"},
        {{"0x024C", "0102 0304", "--type", "hex"}, "10", "wrote 0x024C 2: 0102 0304"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = {"--json", "write"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--yes");
        const Finished ran = Registers(args);
        EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
        EXPECT_NE(ran.out.find(std::string("\"request\":\"01 ") + c.function + " "),
                  std::string::npos)
            << ran.out;
        EXPECT_NE(ran.out.find("\"text\":\"ok\""), std::string::npos) << ran.out;
        const std::string held = slave->ReadLine();
        EXPECT_TRUE(held.starts_with(c.slave)) << held;
    }
    // And read back through the same type and order.
    const Finished back = Registers({"read", "0x0244", "--type", "int32", "--order", "CDAB"});
    EXPECT_EQ(back.out, "-123456789\n") << Describe(back);
    // 0x06 holds one register: a 32-bit value cannot go with it, and nothing is sent.
    const Finished single =
        Registers({"write", "0x0240", "1", "--type", "uint32", "--single", "--yes"});
    EXPECT_EQ(single.exit_code, 2) << Describe(single);
    EXPECT_NE(single.err.find("0x06 writes one register"), std::string::npos) << single.err;
}

TEST_F(CliAgainstModbusSlave, SaysEachExceptionCodeInWords) {
    const char* const words[] = {"illegal function",
                                 "illegal data address",
                                 "illegal data value",
                                 "server device failure",
                                 "acknowledge",
                                 "server device busy",
                                 "negative acknowledge",
                                 "memory parity error",
                                 "unknown exception",
                                 "gateway path unavailable",
                                 "gateway target device failed to respond"};
    for (int code = 1; code <= 11; ++code) {
        SCOPED_TRACE(code);
        const Finished ran = Registers({"read", "0x030" + std::string(1, "0123456789AB"[code])});
        // A gateway's own codes (10, 11) are no refusal of the meter's.
        EXPECT_EQ(ran.exit_code, code == 10 ? 7 : code == 11 ? 8 : 6) << Describe(ran);
        EXPECT_NE(ran.err.find((code >= 10 ? "exception code " : "refused with exception code ") +
                               std::to_string(code) + " (" + words[code - 1] + ")"),
                  std::string::npos)
            << ran.err;
    }
}

// A map with bad rows: each is named by its line, nothing is sent for it, and the others
// are polled.
TEST_F(CliAgainstModbusSlave, PollsAMapAndNamesItsBadRows) {
    const std::string map = dir.path() + "/map.csv";
    std::ofstream(map) << "\xEF\xBB\xBFname,register,type,order,unit\n"
                          "volts,0x0222,float32,CDAB,V\n"
                          "typo,0x0224,flaot32,,\n"
                          "count,0x0210,int32,,\n"
                          "far,70000,uint16,,\n";
    const Finished ran = Registers({"--json", "poll", map, "--repeat", "1"});
    EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
    EXPECT_NE(ran.err.find("map.csv: line 3: type \"flaot32\""), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("map.csv: line 5: register \"70000\""), std::string::npos) << ran.err;
    std::istringstream lines(ran.out);
    std::vector<std::string> requests;
    for (std::string line; std::getline(lines, line);)
        requests.push_back(line.substr(line.find("\"request\":")));
    ASSERT_EQ(requests.size(), 2u) << ran.out;
    EXPECT_TRUE(requests[0].starts_with("\"request\":\"01 03 02 22 00 02 ")) << requests[0];
    EXPECT_TRUE(requests[1].starts_with("\"request\":\"01 03 02 10 00 02 ")) << requests[1];
    const Finished text = Registers({"poll", map, "--repeat", "1"});
    EXPECT_EQ(text.out, "volts: 123.45 V\ncount: -123456789\n") << Describe(text);
}

}  // namespace
}  // namespace korvane::clitest
