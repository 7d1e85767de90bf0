// The tool against an independent Modbus RTU slave (libmodbus), joined by a socat pair of
// pseudo-terminals: its requests are real Modbus, and it reads real Modbus replies.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "meter/meter_commands.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/modbus_slave_fixture.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace korvane::meter;

// The slave holds the meter's registers as floats, and the typed values of its header.
class ModbusInterop : public ModbusSlaveTest {};

// The slave holds baud rate 9600, parity code 1 (ODD), cycle time 7 and energy 4321.5 at
// address 1. It does not know function 0xAA, and like any Modbus slave it does not answer
// a request to address 0, so clearing, initialising and reading the meter number are not
// asked of it.
TEST_F(ModbusInterop, ReadsAndWritesTheSlavesFloatRegisters) {
    // clang-format off
    const CommandStep steps[] = {
        {"read energy", {}, IDC_READ_ENERGY, MC_READ_ENERGY, IDC_ENERGY, "4321.5"},
        {"read baud rate", {}, IDC_READ_BAUD_RATE, MC_READ_BAUD_RATE, IDC_BAUD_RATE_RESULT,
         "9600."},
        {"read parity", {}, IDC_READ_PARITY, MC_READ_PARITY, IDC_PARITY_RESULT, "ODD"},
        {"read cycle time", {}, IDC_READ_CYCLE_TIME, MC_READ_CYCLE_TIME, IDC_CYCLE_TIME_RESULT,
         "7."},
        {"set cycle time", {{IDC_NEW_CYCLE_TIME, "12"}}, IDC_SET_CYCLE_TIME, MC_SET_CYCLE_TIME,
         IDC_SET_CYCLE_TIME_STATUS, kSuccessText},
        {"read new cycle time", {}, IDC_READ_CYCLE_TIME, MC_READ_CYCLE_TIME, IDC_CYCLE_TIME_RESULT,
         "12."},
        {"set baud rate", {{IDC_METER_BAUD_RATE, "2400"}}, IDC_SET_BAUD_RATE, MC_SET_BAUD_RATE,
         IDC_SET_BAUD_RATE_STATUS, kSuccessText},
        {"read new baud rate", {}, IDC_READ_BAUD_RATE, MC_READ_BAUD_RATE, IDC_BAUD_RATE_RESULT,
         "2400."},
        {"set parity EVEN", {{IDC_METER_PARITY, "EVEN"}}, IDC_SET_PARITY, MC_SET_PARITY,
         IDC_SET_PARITY_STATUS, kSuccessText},
        {"read parity EVEN", {}, IDC_READ_PARITY, MC_READ_PARITY, IDC_PARITY_RESULT, "EVEN"},
        {"set parity NONE", {{IDC_METER_PARITY, "NONE"}}, IDC_SET_PARITY, MC_SET_PARITY,
         IDC_SET_PARITY_STATUS, kSuccessText},
        {"read parity NONE", {}, IDC_READ_PARITY, MC_READ_PARITY, IDC_PARITY_RESULT, "NONE"},
        {"set meter number", {{IDC_NEW_METER_NUMBER, "9"}}, IDC_SET_METER_NUMBER,
         MC_SET_METER_NUMBER, IDC_SET_METER_NUMBER_STATUS, kSuccessText},
        {"trip relay", {}, IDC_RELAY_TRIP, MC_RELAY_TRIP, IDC_RELAY_TRIP_STATUS, kSuccessText},
        {"close relay", {}, IDC_RELAY_CLOSE, MC_RELAY_CLOSE, IDC_RELAY_CLOSE_STATUS, kSuccessText},
    };
    // clang-format on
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
