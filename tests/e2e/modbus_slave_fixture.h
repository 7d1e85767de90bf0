// The dialog's tests against the libmodbus slave (tests/e2e/modbus_rtu_slave.cpp) at
// address 1, joined to the dialog by a socat pair of pseudo-terminals.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace korvane::e2e {

inline bool WaitForLinks(const std::vector<std::string>& links) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        bool all = true;
        for (const auto& link : links)
            all = all && std::filesystem::is_symlink(link);
        if (all)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// One end of the pair is listed in the dialog's port directory, the slave opens the other:
// exactly one reader on each end.
class ModbusSlaveTest : public DialogTest {
protected:
    void SetUp() override {
        const std::string toolEnd = ports.portDir() + "/modbus-slave";
        const std::string slaveEnd = dir.path() + "/slave-end";
        // Without socat (scripts/install-deps.sh --test installs it) this throws and the test
        // fails.
        socat = std::make_unique<ChildProcess>(std::vector<std::string>{
            "socat", "pty,raw,echo=0,link=" + toolEnd, "pty,raw,echo=0,link=" + slaveEnd});
        ASSERT_TRUE(WaitForLinks({toolEnd, slaveEnd})) << socat->Log();
        toolDevice = std::filesystem::read_symlink(toolEnd).string();
        slave = std::make_unique<ChildProcess>(
            std::vector<std::string>{KORVANE_MODBUS_SLAVE, slaveEnd, "1"});
        ASSERT_EQ(slave->ReadLine(), "ready") << slave->Log();
    }

    TempDir dir;
    std::unique_ptr<ChildProcess> socat;
    std::unique_ptr<ChildProcess> slave;
    std::string toolDevice;
};

}  // namespace korvane::e2e
