// Which rows run on which port and in which order: one device however its name is
// spelled, one row per meter, and renumbering that never puts two meters on one address.
#include "cli/batch/schedule.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/common/scoped_env.h"
#include "tests/common/temp_dir.h"

namespace korvane::batchtest {
namespace {

using cli::PlanRow;

// A row at plan line `line`: "port:address" or "port:address>number".
PlanRow Row(std::size_t line, const std::string& port, std::uint8_t address,
            std::optional<std::uint8_t> number = std::nullopt) {
    PlanRow row;
    row.line = line;
    row.port = port;
    row.address = address;
    row.number = number;
    row.cells = {port, std::to_string(address), number ? std::to_string(*number) : ""};
    return row;
}

struct Scheduled {
    std::vector<std::vector<std::size_t>> ports;  // the lines of each port, in run order
    std::vector<std::size_t> refused;             // lines
    std::vector<std::string> reasons;
    std::vector<bool> reordered;
    std::map<std::size_t, std::size_t> waits_for;  // line: the line it waits for
};

Scheduled Schedule(const std::vector<PlanRow>& rows, std::set<std::size_t> done = {}) {
    // Port names are the same device when they agree up to case.
    const auto device = [](const std::string& port) {
        std::string key = port;
        for (char& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return key;
    };
    const cli::Schedule schedule = cli::ScheduleRows(
        rows, [&](const PlanRow& row) { return done.contains(row.line); }, device);
    Scheduled result;
    for (const cli::PortRows& port : schedule.ports) {
        result.ports.emplace_back();
        for (const PlanRow* row : port.rows)
            result.ports.back().push_back(row->line);
        result.reordered.push_back(port.reordered);
        for (const auto& [row, first] : port.waits_for)
            result.waits_for[row->line] = first->line;
    }
    for (const cli::RefusedRow& refused : schedule.refused) {
        result.refused.push_back(refused.row->line);
        result.reasons.push_back(refused.reason);
    }
    return result;
}

using Lines = std::vector<std::size_t>;

TEST(BatchSchedule, RowsGoTogetherByTheDeviceTheirPortOpens) {
    const std::vector<PlanRow> rows = {Row(2, "l/bp", 1), Row(3, "other", 1), Row(4, "L/BP", 2),
                                       Row(5, "l/Bp", 3)};
    const Scheduled s = Schedule(rows);
    EXPECT_EQ(s.ports, (std::vector<Lines>{{2, 4, 5}, {3}}));
    EXPECT_TRUE(s.refused.empty());
    EXPECT_EQ(s.reordered, (std::vector<bool>{false, false}));
    // The port keeps its first row's spelling.
    EXPECT_EQ(cli::ScheduleRows(
                  rows, [](const PlanRow&) { return false; },
                  [](const std::string&) { return std::string("one"); })
                  .ports.front()
                  .port,
              "l/bp");
}

TEST(BatchSchedule, ANetworkServerIsOneDeviceHoweverItIsNamed) {
    testsupport::TempDir dir;
    const testsupport::ScopedEnv portDir("KORVANE_PORT_DIR", dir.path());
    { std::ofstream(dir.path() + "/network-ports") << "panel-3 tcp://127.0.0.1:4001\n"; }
    ::chmod((dir.path() + "/network-ports").c_str(), 0600);
    const std::string server = cli::PortDevice("tcp://127.0.0.1:4001");
    // Its name in the file, another transport's scheme, a trailing slash: one line, which
    // two connections at once would share unawares.
    for (const char* same : {"panel-3", "rfc2217://127.0.0.1:4001/", "modbus-tcp://127.0.0.1:4001"})
        EXPECT_EQ(cli::PortDevice(same), server) << same;
    EXPECT_EQ(cli::PortDevice("tcp://LocalHost:4001"), cli::PortDevice("tcp://localhost:4001"));
    for (const char* other :
         {"tcp://127.0.0.1:4002", "tcp://127.0.0.2:4001", "tcp://localhost:4001"})
        EXPECT_NE(cli::PortDevice(other), server) << other;
}

TEST(BatchSchedule, RenumberingRunsInAnOrderThatKeepsEveryMeterApart) {
    struct Case {
        const char* what;
        std::vector<PlanRow> rows;
        std::vector<Lines> ports;
        bool reordered;
    };
    for (const Case& c : std::vector<Case>{
             {"a chain, last first",
              {Row(2, "p", 1, 2), Row(3, "p", 2, 3), Row(4, "p", 3, 4)},
              {{4, 3, 2}},
              true},
             {"already in order",
              {Row(2, "p", 3, 4), Row(3, "p", 2, 3), Row(4, "p", 1, 2)},
              {{2, 3, 4}},
              false},
             {"rows that keep their numbers keep their places",
              {Row(2, "p", 1), Row(3, "p", 2, 3), Row(4, "p", 5, 5), Row(5, "p", 3, 4)},
              {{2, 5, 4, 3}},
              true},
             {"free numbers in plan order",
              {Row(2, "p", 1, 11), Row(3, "p", 2, 12)},
              {{2, 3}},
              false},
             {"the same numbers on another bus are no matter",
              {Row(2, "p", 1, 2), Row(3, "q", 2, 3), Row(4, "q", 1, 9)},
              {{2}, {3, 4}},
              false},
         }) {
        const Scheduled s = Schedule(c.rows);
        EXPECT_EQ(s.ports, c.ports) << c.what;
        EXPECT_TRUE(s.refused.empty()) << c.what << ": " << ::testing::PrintToString(s.reasons);
        EXPECT_EQ(s.reordered.front(), c.reordered) << c.what;
    }
    // A row runs only once the row that frees its number is ok; others wait for nothing.
    EXPECT_EQ(Schedule({Row(2, "p", 1, 2), Row(3, "p", 2, 3), Row(4, "p", 3, 4), Row(5, "p", 7, 8)})
                  .waits_for,
              (std::map<std::size_t, std::size_t>{{2, 3}, {3, 4}}));
}

TEST(BatchSchedule, RowsThatWouldPutTwoMetersOnOneAddressAreRefused) {
    struct Case {
        const char* what;
        std::vector<PlanRow> rows;
        Lines runs;
        Lines refused;
        std::string reason;  // of the first refused row
    };
    for (const Case& c : std::vector<Case>{
             {"one meter named twice",
              {Row(2, "p", 1), Row(3, "p", 4), Row(4, "P", 1, 7)},
              {3},
              {2, 4},
              "lines 2 and 4 both name meter 1 on p: give each meter one row"},
             {"one number given twice",
              {Row(2, "p", 1, 5), Row(3, "p", 2, 5), Row(4, "p", 3)},
              {4},
              {2, 3},
              "lines 2 and 3 both give number 5 on p"},
             {"a number a meter keeps",
              {Row(2, "p", 1), Row(3, "p", 2, 1)},
              {2},
              {3},
              "number 1 is taken on p by the meter of line 2, which keeps it"},
             {"a ring",
              {Row(2, "p", 1, 2), Row(3, "p", 2, 3), Row(4, "p", 3, 1), Row(5, "p", 9)},
              {5},
              {2, 3, 4},
              "lines 2, 3 and 4 renumber meters in a ring (1→2, 2→3, 3→1): in no order are "
              "their numbers free; give one of them a free number first"},
             // A refused row's meter stays, and the number it keeps is no longer free.
             {"a refusal that blocks another",
              {Row(2, "p", 1, 5), Row(3, "p", 2, 5), Row(4, "p", 3, 1)},
              {},
              {2, 3, 4},
              "lines 2 and 3 both give number 5 on p"},
         }) {
        const Scheduled s = Schedule(c.rows);
        EXPECT_EQ(s.ports.empty() ? Lines{} : s.ports.front(), c.runs) << c.what;
        EXPECT_EQ(s.refused, c.refused) << c.what;
        if (!s.reasons.empty()) {
            EXPECT_EQ(s.reasons.front(), c.reason) << c.what;
        }
    }
}

// Rows reported ok before are not run, and their meters are at their new numbers.
TEST(BatchSchedule, MetersOfRowsDoneBeforeAreAtTheirNewNumbers) {
    {
        const Scheduled s = Schedule({Row(2, "p", 1, 5), Row(3, "p", 7, 5)}, {2});
        EXPECT_TRUE(s.ports.empty());
        EXPECT_EQ(s.refused, Lines{3});
        EXPECT_EQ(s.reasons.front(),
                  "number 5 is taken on p by the meter of line 2, which keeps it");
    }
    {
        // The meter done before moves on, and the number it leaves is free then.
        const Scheduled s =
            Schedule({Row(2, "p", 1, 5), Row(3, "p", 7, 5), Row(4, "p", 5, 6)}, {2});
        EXPECT_EQ(s.ports, (std::vector<Lines>{{4, 3}}));
        EXPECT_TRUE(s.refused.empty()) << ::testing::PrintToString(s.reasons);
    }
    {
        // A row done before and a new one for the same meter: only the new one is refused.
        const Scheduled s = Schedule({Row(2, "p", 1, 5), Row(3, "p", 1, 6)}, {2});
        EXPECT_EQ(s.refused, Lines{3});
        EXPECT_TRUE(s.ports.empty());
    }
}

}  // namespace
}  // namespace korvane::batchtest
