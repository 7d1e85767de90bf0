// The plan as read from its text: the header by names, each cell's reading and its edges,
// and rows that cannot be carried out kept apart with their reasons.
#include "cli/batch/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/batch/report.h"

namespace korvane::batchtest {
namespace {

using cli::Plan;

// The report's own column names go in as well, which is what makes a plan column called "status"
// an error.
std::optional<Plan> Read(const std::string& text, std::string* error) {
    return cli::ReadPlan(text, cli::kReportColumns, error);
}

// On failure the test is marked failed and goes on with an empty plan, so callers need no check
// before they use the result.
Plan ReadOk(const std::string& text) {
    std::string error;
    auto plan = Read(text, &error);
    EXPECT_TRUE(plan) << error;
    return plan ? *plan : Plan{};
}

// One row under the usual header: its reading, or the reason it is bad.
std::string RowReason(const std::string& cells) {
    // Eight columns, so a row needs seven commas outside quotes to match the header. ReadOk also
    // demands that a bad row does not fail the whole plan.
    const Plan plan =
        ReadOk("port,address,number,baud,parity,cycle,energy_min,energy_max\n" + cells + "\n");
    if (!plan.bad_rows.empty())
        return plan.bad_rows.front().reason;
    // A text that gives neither a good nor a bad row shows up as "(no row)" and so cannot pass for
    // "ok".
    return plan.rows.empty() ? "(no row)" : "ok";
}

// Limits are tried from both sides: baud 50 and 4000000 pass, while 49 and 4000001 do not. To find
// the column a case is about, count its commas: in "p,1,,49,,,," three come before the 49, which
// makes it the baud.
TEST(BatchPlan, EachCellIsReadToItsEdgesAndNoFurther) {
    struct Case {
        const char* cells;
        std::string reason;  // "ok" or why the row is bad
    };
    // Each case is read as a plan of its own, so the same cells can stand here twice without
    // counting as a repeated row. The quotes keep "1,5" one cell; without them the row would have
    // nine. The forms 1e3, inf and nan are ones that std::stod would take, but a plan must not.
    for (const Case& c : std::vector<Case>{
             {"p,1,,,,,,", "ok"},
             {"p,255,255,4000000,odd,255,-1.5,+2", "ok"},
             {" p ,\t7 , 1 , 50 , E , 0 , 0 , 0 ", "ok"},
             {",1,,,,,,", "it names no port"},
             {"p,0,,,,,,", "address \"0\" is not an address from 1 to 255"},
             {"p,256,,,,,,", "address \"256\" is not an address from 1 to 255"},
             {"p,0x10,,,,,,", "address \"0x10\" is not an address from 1 to 255"},
             {"p,1,0,,,,,", "number \"0\" is not a meter number from 1 to 255"},
             {"p,1,,49,,,,", "baud \"49\" is not a line speed from 50 to 4000000"},
             {"p,1,,4000001,,,,", "baud \"4000001\" is not a line speed from 50 to 4000000"},
             {"p,1,,9600.0,,,,", "baud \"9600.0\" is not a line speed from 50 to 4000000"},
             {"p,1,,,MARK,,,", "parity \"MARK\" is not a parity (NONE, EVEN or ODD)"},
             {"p,1,,,,256,,", "cycle \"256\" is not a cycle time from 0 to 255"},
             {"p,1,,,,-1,,", "cycle \"-1\" is not a cycle time from 0 to 255"},
             {"p,1,,,,,\"1,5\",", "energy_min \"1,5\" is not a number"},
             {"p,1,,,,,1e3,", "energy_min \"1e3\" is not a number"},
             {"p,1,,,,,,inf", "energy_max \"inf\" is not a number"},
             {"p,1,,,,,,nan", "energy_max \"nan\" is not a number"},
             {"p,1,,,,,2,1", "energy_min is above energy_max"},
             {"p,1,,,,,,", "ok"},
             {"p,1,,,,,", "it has 7 cells, the header 8"},
             {"p,1,,,,,,,", "it has 9 cells, the header 8"},
             {"p\xff,1,,,,,,", "a cell is not UTF-8 text"},
             // A control character in a cell is quoted printably in the reason.
             {"p,1\x1b,,,,,,", "address \"1\\x1b\" is not an address from 1 to 255"},
         })
        EXPECT_EQ(RowReason(c.cells), c.reason) << c.cells;
}

// The first row fills every column and the second only port and address, to show that an empty
// cell leaves its value unset.
TEST(BatchPlan, ValuesAreReadIntoTheRow) {
    const Plan plan = ReadOk(
        "port,address,number,baud,parity,cycle,energy_min,energy_max\n"
        " l/bp ,3,9,19200,even,0,-0.5,12.25\nl/bp,4,,,,,,\n");
    ASSERT_EQ(plan.rows.size(), 2u);
    const cli::PlanRow& row = plan.rows[0];
    EXPECT_EQ(row.line, 2u);
    EXPECT_EQ(row.port, "l/bp");
    EXPECT_EQ(row.address, 3);
    EXPECT_EQ(row.number, 9);
    // The address the meter ends up with: the new number, 9, when the row gives one, otherwise the
    // present address, as with the 4 of the bare row.
    EXPECT_EQ(row.FinalAddress(), 9);
    EXPECT_EQ(row.baud, 19200u);
    EXPECT_EQ(row.parity, meter::LineParity::Even);
    // A cycle of 0 is a value that was given, and must stay distinct from an empty cell.
    EXPECT_EQ(row.cycle, 0);
    EXPECT_EQ(row.energy_min, -0.5);
    EXPECT_EQ(row.energy_max, 12.25);
    EXPECT_EQ(row.energy_max_text, "12.25");
    const cli::PlanRow& bare = plan.rows[1];
    EXPECT_FALSE(bare.number || bare.baud || bare.parity || bare.cycle || bare.energy_min ||
                 bare.energy_max);
    EXPECT_EQ(bare.FinalAddress(), 4);
}

// The header names its columns in any order; the plan's own may be left out but port and
// address, and the user's own are kept where they stand.
TEST(BatchPlan, TheHeaderIsReadByNames) {
    // Lines end in CRLF here, and the last column shows that no carriage return stays in a cell:
    // the name is "number" and its value 12.
    const Plan plan = ReadOk(
        "label,cycle,address,port,number\r\n"
        "\"cab 1, left\",6,2,l/bp,12\r\n");
    EXPECT_EQ(plan.header,
              (std::vector<std::string>{"label", "cycle", "address", "port", "number"}));
    ASSERT_EQ(plan.rows.size(), 1u);
    const cli::PlanRow& row = plan.rows[0];
    EXPECT_EQ(row.port, "l/bp");
    EXPECT_EQ(row.address, 2);
    EXPECT_EQ(row.number, 12);
    EXPECT_EQ(row.cycle, 6);
    EXPECT_FALSE(row.baud || row.parity || row.energy_min || row.energy_max);
    // All cells are kept in the header's order, the user's own among them, with the quotes taken
    // off and the comma inside them left in.
    EXPECT_EQ(row.cells, (std::vector<std::string>{"cab 1, left", "6", "2", "l/bp", "12"}));

    struct Case {
        std::string header;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"port,number", "line 1: the header has no column \"address\""},
             {"address,number,baud", "line 1: the header has no column \"port\""},
             {"port,address,,x", "line 1: column 3 has no name"},
             {"port,address,x,x", "line 1: column \"x\" is there twice"},
             {"port,address,port", "line 1: column \"port\" is there twice"},
             {"port,address,status", "line 1: column \"status\" is the report's own; rename it"},
             {"port,address,\"a\nb\",\"c", "line 1: a quoted cell is never closed"},
         }) {
        std::string error;
        EXPECT_FALSE(Read(c.header + "\np,1,,\n", &error)) << c.header;
        // Only the start of the message is compared, so it may go on after the expected text.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.header;
    }
    std::string error;
    // A byte order mark and blank lines do not count as a header.
    EXPECT_FALSE(Read("\xEF\xBB\xBF\r\n\n", &error));
    EXPECT_EQ(error, "the plan is empty: it needs a header line");
}

TEST(BatchPlan, BadRowsAreKeptApartWithTheirLines) {
    const Plan plan = ReadOk(
        "port,address,note\n"
        "p,1,\"two\nlines\"\n"
        "\n"
        "p,300,x\n"
        "p,1,\"two\nlines\"\n"
        "p,2,x\n");
    ASSERT_EQ(plan.rows.size(), 2u);
    EXPECT_EQ(plan.rows[0].line, 2u);
    EXPECT_EQ(plan.rows[1].line, 8u);
    ASSERT_EQ(plan.bad_rows.size(), 2u);
    EXPECT_EQ(plan.bad_rows[0].line, 5u);
    EXPECT_EQ(plan.bad_rows[1].line, 6u);
    // The reason points to the line where the earlier row starts; that row itself stays good.
    EXPECT_EQ(plan.bad_rows[1].reason, "it repeats line 2");
    EXPECT_EQ(plan.bad_rows[1].cells, (std::vector<std::string>{"p", "1", "two\nlines"}));
}

}  // namespace
}  // namespace korvane::batchtest
