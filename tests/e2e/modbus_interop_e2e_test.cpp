// The tool against an independent Modbus RTU slave (libmodbus), joined by a socat pair of
// pseudo-terminals: its requests are real Modbus, and it reads real Modbus replies.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

bool WaitForLinks(const std::vector<std::string>& links) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        bool all = true;
        for (const auto& link : links)
            all = all && fs::is_symlink(link);
        if (all)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// One end of the pair is listed in the dialog's port directory, the slave opens the other:
// exactly one reader on each end.
class ModbusInterop : public DialogTest {
protected:
    void SetUp() override {
        const std::string toolEnd = ports.portDir() + "/modbus-slave";
        const std::string slaveEnd = dir.path() + "/slave-end";
        // Without socat (scripts/install-deps.sh installs it) this throws and the test fails.
        socat = std::make_unique<ChildProcess>(std::vector<std::string>{
            "socat", "pty,raw,echo=0,link=" + toolEnd, "pty,raw,echo=0,link=" + slaveEnd});
        ASSERT_TRUE(WaitForLinks({toolEnd, slaveEnd})) << socat->Log();
        toolDevice = fs::read_symlink(toolEnd).string();
        slave = std::make_unique<ChildProcess>(
            std::vector<std::string>{KORVANE_MODBUS_SLAVE, slaveEnd, "1"});
        ASSERT_EQ(slave->ReadLine(), "ready") << slave->Log();
    }

    TempDir dir;
    std::unique_ptr<ChildProcess> socat;
    std::unique_ptr<ChildProcess> slave;
    std::string toolDevice;
};

// The slave holds baud rate 9600, parity code 1 (ODD), cycle time 7 and energy 4321.5 at
// address 1. It does not know function 0xAA, and like any Modbus slave it does not answer
// a request to address 0, so clearing, initialising and reading the meter number are not
// asked of it.
TEST_F(ModbusInterop, ReadsAndWritesTheSlavesFloatRegisters) {
    const CommandStep steps[] = {
        {"read energy", {}, 1014, 9, 1015, "4321.5"},
        {"read baud rate", {}, 1026, 3, 1027, "9600."},
        {"read parity", {}, 1028, 5, 1029, "ODD"},
        {"read cycle time", {}, 1030, 7, 1031, "7."},
        {"set cycle time", {{1025, "12"}}, 1024, 8, 1032, "成功"},
        {"read new cycle time", {}, 1030, 7, 1031, "12."},
        {"set baud rate", {{1033, "2400"}}, 1012, 4, 1020, "成功"},
        {"read new baud rate", {}, 1026, 3, 1027, "2400."},
        {"set parity EVEN", {{1023, "EVEN"}}, 1022, 6, 1021, "成功"},
        {"read parity EVEN", {}, 1028, 5, 1029, "EVEN"},
        {"set parity NONE", {{1023, "NONE"}}, 1022, 6, 1021, "成功"},
        {"read parity NONE", {}, 1028, 5, 1029, "NONE"},
        {"set meter number", {{1005, "9"}}, 1010, 2, 1019, "成功"},
        {"trip relay", {}, 1034, 11, 1035, "成功"},
        {"close relay", {}, 1036, 12, 1037, "成功"},
    };
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, toolDevice));
        for (const CommandStep& step : steps) {
            SCOPED_TRACE(step.name);
            ASSERT_NO_FATAL_FAILURE(RunStep(d, step, [&] { return slave->Log(); }));
        }
        // The energy reply byte for byte, float most significant word first.
        Press(d, IDC_READ_ENERGY);
        EXPECT_TRUE(WaitFor([&] {
            return Text(d, IDC_RECEIVE_TEXT) == "01 04 04 45 87 0C 00 5B A1 ";
        })) << Text(d, IDC_RECEIVE_TEXT);
    });
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvane::e2e
