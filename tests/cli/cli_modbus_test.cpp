// korvane-cli against an independent Modbus RTU slave (libmodbus) over a socat pair: what
// it sends is real Modbus, and it reads real Modbus replies.
#include <gtest/gtest.h>

#include <filesystem>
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

// The slave holds baud rate 9600, parity code 1 (ODD), cycle time 7 and energy 4321.5 at
// address 1. It knows no function 0xAA and ignores broadcasts, so only reads and writes
// of registers are asked of it.
TEST(CliAgainstModbusSlave, ReadsAndWritesItsFloatRegisters) {
    korvane::testing::TempDir dir;
    const std::string cli_end = dir.path() + "/cli-end", slave_end = dir.path() + "/slave-end";
    // Without socat (scripts/install-deps.sh --test installs it) this throws and the test fails.
    ChildProcess socat(
        {"socat", "pty,raw,echo=0,link=" + cli_end, "pty,raw,echo=0,link=" + slave_end});
    for (int i = 0; i < 500 && !(fs::is_symlink(cli_end) && fs::is_symlink(slave_end)); ++i)
        std::this_thread::sleep_for(milliseconds(20));
    ASSERT_TRUE(fs::is_symlink(cli_end) && fs::is_symlink(slave_end));
    ChildProcess slave({KORVANE_MODBUS_SLAVE, slave_end, "1"});
    ASSERT_EQ(slave.ReadLine(), "ready");

    const std::string port = fs::read_symlink(cli_end).string();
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
        std::vector<std::string> cli = {"--port", port};
        cli.insert(cli.end(), args.begin(), args.end());
        const Finished ran = RunCli(cli);
        EXPECT_EQ(ran.exit_code, 0) << args[0] << " " << args[1] << "\n" << ran.err;
        EXPECT_EQ(ran.out, shown + "\n") << args[0] << " " << args[1];
    }
}

}  // namespace
}  // namespace korvane::clitest
