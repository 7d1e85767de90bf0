// The dialog on a real USB serial adapter with the simulated meter at its far end, as
// scripts/test-drivers.sh runs it in a guest:
//   KORVANE_TEST_METER_DEVICE   the adapter's device, e.g. /dev/ttyUSB0, with meter 1 behind
//                               it at 9600 baud, no parity, 123.45 kWh that do not count up
//   KORVANE_TEST_METER_UNPLUG, KORVANE_TEST_METER_REPLUG
//                               shell commands that pull the adapter and plug it back, each
//                               returning once the device node has gone or come back
// Without them the tests skip themselves. The port list is the machine's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "meter/meter_commands.h"
#include "tests/common/scoped_env.h"
#include "tests/e2e/e2e_support.h"

namespace korvane::e2e {
namespace {

using namespace korvane::meter;
using testsupport::ScopedEnv;

const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

class OnAdapter : public DialogTest {
protected:
    void SetUp() override {
        if (!Env("KORVANE_TEST_METER_DEVICE"))
            GTEST_SKIP() << "no adapter named in KORVANE_TEST_METER_DEVICE";
        device = Env("KORVANE_TEST_METER_DEVICE");
    }

    // Chooses the adapter by its device path and opens it.
    bool Open(CKorvaneDlg& d) {
        if (!Choose(d, IDC_PORT, device))
            return false;
        Press(d, IDC_OPEN_CLOSE);
        return d.m_comm.IsOpen();
    }

    static void RunCommand(const char* variable) {
        const char* command = Env(variable);
        ASSERT_NE(command, nullptr) << variable;
        ASSERT_EQ(std::system(command), 0) << command;
    }

    // The machine's own /sys, not the fixture's empty one.
    ScopedEnv realSysfs{"KORVANE_SYSFS_ROOT", std::nullopt};
    std::string device;
};

const CommandStep kReadEnergy = {"read energy",  {},         IDC_READ_ENERGY,
                                 MC_READ_ENERGY, IDC_ENERGY, "123.45"};

TEST_F(OnAdapter, ListsItWithItsMakerAndEveryButtonWorksThroughIt) {
    // clang-format off
    const CommandStep steps[] = {
        // From the meter's start values, whatever ran on it before.
        {"initialise meter", {{IDC_ADDRESS, "1"}}, IDC_INIT_METER, MC_INIT_METER,
         IDC_INIT_METER_STATUS, "成功"},
        kReadEnergy,
        {"read meter number", {}, IDC_READ_METER_NUMBER, MC_READ_METER_NUMBER, IDC_METER_NUMBER,
         "1."},
        {"set meter number", {{IDC_NEW_METER_NUMBER, "1"}}, IDC_SET_METER_NUMBER,
         MC_SET_METER_NUMBER, IDC_SET_METER_NUMBER_STATUS, "成功"},
        {"read baud rate", {}, IDC_READ_BAUD_RATE, MC_READ_BAUD_RATE, IDC_BAUD_RATE_RESULT,
         "9600."},
        {"set baud rate", {{IDC_METER_BAUD_RATE, "9600"}}, IDC_SET_BAUD_RATE, MC_SET_BAUD_RATE,
         IDC_SET_BAUD_RATE_STATUS, "成功"},
        {"read parity", {}, IDC_READ_PARITY, MC_READ_PARITY, IDC_PARITY_RESULT, "NONE"},
        {"set parity", {{IDC_METER_PARITY, "NONE"}}, IDC_SET_PARITY, MC_SET_PARITY,
         IDC_SET_PARITY_STATUS, "成功"},
        {"read cycle time", {}, IDC_READ_CYCLE_TIME, MC_READ_CYCLE_TIME, IDC_CYCLE_TIME_RESULT,
         "3."},
        {"set cycle time", {{IDC_NEW_CYCLE_TIME, "12"}}, IDC_SET_CYCLE_TIME, MC_SET_CYCLE_TIME,
         IDC_SET_CYCLE_TIME_STATUS, "成功"},
        {"clear energy", {}, IDC_CLEAR_ENERGY, MC_CLEAR_ENERGY, IDC_CLEAR_STATUS, "成功"},
        {"read cleared energy", {}, IDC_READ_ENERGY, MC_READ_ENERGY, IDC_ENERGY, "0."},
        {"trip relay", {}, IDC_RELAY_TRIP, MC_RELAY_TRIP, IDC_RELAY_TRIP_STATUS, "成功"},
        {"close relay", {}, IDC_RELAY_CLOSE, MC_RELAY_CLOSE, IDC_RELAY_CLOSE_STATUS, "成功"},
        {"initialise meter again", {}, IDC_INIT_METER, MC_INIT_METER, IDC_INIT_METER_STATUS,
         "成功"},
    };
    // clang-format on
    Run([&](CKorvaneDlg& d) {
        CComboBox& ports = Combo(d, IDC_PORT);
        std::vector<std::string> listed;
        std::string tip;
        for (int i = 0; i < ports.GetCount(); ++i) {
            CString name;
            ports.GetLBText(i, name);
            listed.push_back(name.str());
            if (name.str() == device)
                tip = dt::ItemToolTip(ports, i);
        }
        EXPECT_NE(std::find(listed.begin(), listed.end(), device), listed.end());
        for (const char* part : {"QEMU", "QEMU USB SERIAL", "METER123"})
            EXPECT_NE(tip.find(part), std::string::npos) << part << " not in \"" << tip << '"';

        ASSERT_TRUE(Open(d)) << device;
        for (const CommandStep& step : steps) {
            SCOPED_TRACE(step.name);
            ASSERT_NO_FATAL_FAILURE(RunStep(d, step));
        }
    });
    EXPECT_TRUE(boxes.Texts().empty());
}

TEST_F(OnAdapter, PulledOneBoxClosesThePortAndTheSameNameWorksWhenItIsBack) {
    if (!Env("KORVANE_TEST_METER_UNPLUG") || !Env("KORVANE_TEST_METER_REPLUG"))
        GTEST_SKIP() << "no KORVANE_TEST_METER_UNPLUG and _REPLUG to pull the adapter";
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(Open(d)) << device;
        ASSERT_NO_FATAL_FAILURE(RunStep(d, kReadEnergy));
        ASSERT_NO_FATAL_FAILURE(RunCommand("KORVANE_TEST_METER_UNPLUG"));
        ASSERT_TRUE(WaitFor([&] { return !d.m_comm.IsOpen(); })) << "the port stays open";
        Settle(500);  // room for a second box, which must not come
        EXPECT_EQ(Text(d, IDC_OPEN_CLOSE), "打开");
        EXPECT_EQ(Text(d, IDC_ENERGY), "123.45");

        ASSERT_NO_FATAL_FAILURE(RunCommand("KORVANE_TEST_METER_REPLUG"));
        // The list is read again when it drops down; the dialog does that before opening.
        dt::DropDown(Combo(d, IDC_PORT));
        ASSERT_TRUE(Open(d)) << device << " after the replug";
        d.SetDlgItemText(IDC_ENERGY, "");
        ASSERT_NO_FATAL_FAILURE(RunStep(d, kReadEnergy));
    });
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{kPortGone});
}

}  // namespace
}  // namespace korvane::e2e
