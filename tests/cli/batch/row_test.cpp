// One plan row against fake meters: what is sent in which order and at which line, what
// each read-back catches, and where the energy's range ends.
#include "cli/batch/row.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/batch/fake_meters.h"

namespace korvane::batchtest {
namespace {

using cli::PlanRow;
using cli::RowEnd;
using namespace korvane::meter;

constexpr LineSetting k9600N{9600, LineParity::None};

PlanRow Row(std::uint8_t address) {
    PlanRow row;
    row.line = 2;
    row.port = "l/bp";
    row.address = address;
    return row;
}

RowEnd Commission(FakeMeters& meters, const PlanRow& row, LineSetting& port_line) {
    return cli::CommissionRow(meters, row, k9600N, port_line, std::nullopt);
}

TEST(BatchRow, WritesInAnOrderThatKeepsTheMeterReachableThenReadsEverythingBack) {
    FakeMeters meters({FakeMeter{.address = 1}});
    PlanRow row = Row(1);
    row.cycle = 9;
    row.number = 5;
    row.parity = LineParity::Even;
    row.baud = 19200;
    LineSetting port_line = k9600N;
    const RowEnd end = Commission(meters, row, port_line);
    EXPECT_EQ(end.kind, RowEnd::Kind::Done);
    EXPECT_EQ(end.result.status, "ok") << end.result.detail;
    EXPECT_EQ(end.result.written, "cycle number parity baud");
    EXPECT_EQ(end.result.energy, "123.45");

    const LineSetting even{9600, LineParity::Even};
    const LineSetting fast{19200, LineParity::Even};
    EXPECT_EQ(meters.asked, (std::vector<Asked>{
                                {MC_READ_METER_NUMBER, 1, "", k9600N},
                                {MC_SET_CYCLE_TIME, 1, "9", k9600N},
                                {MC_SET_METER_NUMBER, 1, "5", k9600N},
                                {MC_SET_PARITY, 5, "EVEN", k9600N},
                                {MC_SET_BAUD_RATE, 5, "19200", even},
                                {MC_READ_METER_NUMBER, 5, "", fast},
                                {MC_READ_BAUD_RATE, 5, "", fast},
                                {MC_READ_PARITY, 5, "", fast},
                                {MC_READ_CYCLE_TIME, 5, "", fast},
                                {MC_READ_ENERGY, 5, "", fast},
                            }));
    // The port stays where the meter now is, for the rows after it.
    EXPECT_EQ(port_line, fast);
    EXPECT_EQ(meters.line(), fast);
    // Each wait is the reply's own time-out at the line it went out at.
    ASSERT_EQ(meters.timeouts.size(), meters.asked.size());
    for (std::size_t i = 0; i < meters.asked.size(); ++i)
        EXPECT_EQ(meters.timeouts[i], ReplyTimeout(meters.asked[i].tag, meters.asked[i].line.baud,
                                                   meters.asked[i].line.parity)
                                          .count())
            << i;
}

// Each setting is read back after the writes: a meter that acknowledges a write but keeps
// its old value, or says another value than it took, fails the row.
TEST(BatchRow, EverySettingIsReadBackAndAnIgnoredWriteFailsTheRow) {
    struct Case {
        const char* setting;
        FakeMeter meter;
        std::string detail;  // how the row ends, or how it begins
    };
    const auto ignoring = [](MeterCommand tag) {
        return FakeMeter{.address = 1, .ignores = {tag}};
    };
    const auto saying = [](MeterCommand tag, double value) {
        return FakeMeter{.address = 1, .misreports = std::pair{tag, value}};
    };
    for (const Case& c : std::vector<Case>{
             {"cycle", ignoring(MC_SET_CYCLE_TIME), "read cycle back: 4. instead of 9."},
             {"cycle", saying(MC_READ_CYCLE_TIME, 8), "read cycle back: 8. instead of 9."},
             // A number or line not taken: nothing answers where the meter should be.
             {"number", ignoring(MC_SET_METER_NUMBER), "read number: no reply within "},
             {"number", saying(MC_READ_METER_NUMBER, 4), "read number back: 4. instead of 5."},
             {"parity", ignoring(MC_SET_PARITY), "read parity: no reply within "},
             {"parity", saying(MC_READ_PARITY, 1), "read parity back: ODD instead of EVEN"},
             {"baud", ignoring(MC_SET_BAUD_RATE), "read baud: no reply within "},
             {"baud", saying(MC_READ_BAUD_RATE, 9600), "read baud back: 9600. instead of 19200."},
         }) {
        const std::string setting = c.setting;
        FakeMeters meters({c.meter});
        PlanRow row = Row(1);
        if (setting == "cycle")
            row.cycle = 9;
        if (setting == "number")
            row.number = 5;
        if (setting == "parity")
            row.parity = LineParity::Even;
        if (setting == "baud")
            row.baud = 19200;
        LineSetting port_line = k9600N;
        const RowEnd end = Commission(meters, row, port_line);
        EXPECT_EQ(end.kind, RowEnd::Kind::Done) << setting;
        EXPECT_EQ(end.result.status, "failed") << setting;
        EXPECT_EQ(end.result.written, setting);
        EXPECT_EQ(end.result.detail.substr(0, c.detail.size()), c.detail) << setting;
        EXPECT_TRUE(end.result.energy.empty()) << setting;
    }
}

// The meter holds its energy as a single-precision number; a bound written as it shows
// the energy is met, the next value either side of it is not.
TEST(BatchRow, TheEnergyRangeHoldsItsBoundsAndNothingPastThem) {
    struct Case {
        const char* min;
        const char* max;
        std::string detail;  // empty: ok
    };
    for (const Case& c : std::vector<Case>{
             {"123.45", "123.45", ""},
             {"", "", ""},
             {"-1", "1e9", ""},
             {"123.4501", "", "energy 123.45 is below 123.4501"},
             {"", "123.4499", "energy 123.45 is above 123.4499"},
             {"0", "0", "energy 123.45 is above 0"},
         }) {
        FakeMeters meters({FakeMeter{.address = 1, .energy = 123.45}});
        PlanRow row = Row(1);
        row.energy_min_text = c.min;
        row.energy_max_text = c.max;
        if (*c.min)
            row.energy_min = std::stod(c.min);
        if (*c.max)
            row.energy_max = std::stod(c.max);
        LineSetting port_line = k9600N;
        const RowEnd end = Commission(meters, row, port_line);
        EXPECT_EQ(end.result.status, c.detail.empty() ? "ok" : "failed") << c.min << " " << c.max;
        EXPECT_EQ(end.result.detail, c.detail);
        EXPECT_EQ(end.result.energy, "123.45");
    }
}

// A run cut short after the number or a line setting leaves the meter at its new place;
// the row looks there and finishes what is left.
TEST(BatchRow, AMeterLeftAtItsNewSettingsIsFoundThere) {
    FakeMeters meters({FakeMeter{.address = 5, .line = {9600, LineParity::Even}}});
    PlanRow row = Row(1);
    row.number = 5;
    row.parity = LineParity::Even;
    row.baud = 19200;
    LineSetting port_line = k9600N;
    const RowEnd end = Commission(meters, row, port_line);
    EXPECT_EQ(end.result.status, "ok") << end.result.detail;
    EXPECT_EQ(end.result.written, "baud");
    EXPECT_EQ(meters.meter(0).line, (LineSetting{19200, LineParity::Even}));
    // Looked for at 1 and 5 at the old line, then at 5 with the new parity.
    ASSERT_GE(meters.asked.size(), 3u);
    EXPECT_EQ(meters.asked[0], (Asked{MC_READ_METER_NUMBER, 1, "", k9600N}));
    EXPECT_EQ(meters.asked[1], (Asked{MC_READ_METER_NUMBER, 5, "", k9600N}));
    EXPECT_EQ(meters.asked[2], (Asked{MC_READ_METER_NUMBER, 5, "", {9600, LineParity::Even}}));
}

TEST(BatchRow, NoMeterTheLossOfThePortAndAStopEachEndTheRowTheirWay) {
    {
        FakeMeters meters({FakeMeter{.address = 2}});
        PlanRow row = Row(1);
        row.number = 7;
        LineSetting port_line = k9600N;
        const RowEnd end = cli::CommissionRow(meters, row, k9600N, port_line, 300);
        EXPECT_EQ(end.kind, RowEnd::Kind::Done);
        EXPECT_EQ(end.result.status, "failed");
        EXPECT_EQ(end.result.detail,
                  "no meter answers at address 1, 9600 NONE: no reply within 300 ms (nor at its "
                  "new settings)");
        EXPECT_EQ(meters.asked.size(), 2u);  // at 1, then at 7
    }
    for (const auto& [code, kind, status] :
         std::vector<std::tuple<cli::Result, RowEnd::Kind, std::string>>{
             {cli::Result::Failed, RowEnd::Kind::Gone, "failed"},
             {cli::Result::Interrupted, RowEnd::Kind::Interrupted, "interrupted"},
         }) {
        FakeMeters meters({FakeMeter{.address = 1}});
        meters.next_result = code;
        PlanRow row = Row(1);
        row.cycle = 3;
        LineSetting port_line = k9600N;
        const RowEnd end = Commission(meters, row, port_line);
        EXPECT_EQ(end.kind, kind);
        EXPECT_EQ(end.result.status, status);
        // Nothing more is tried once the port is gone or a stop came.
        EXPECT_EQ(meters.asked.size(), 1u);
    }
}

}  // namespace
}  // namespace korvane::batchtest
