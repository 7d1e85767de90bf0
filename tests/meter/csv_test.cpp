// The CSV reader and writer: spreadsheet quoting both ways, line numbers for messages, and
// where a record cut short begins.
#include "meter/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/csv.h"

namespace korvane::meter {
namespace {

using Cells = std::vector<std::string>;

// A failed read is recorded as a test failure with the reader's message, and an empty list comes
// back, so the calling test runs on. Callers must check the size before they index the result.
std::vector<CsvRecord> ReadOk(std::string_view text) {
    std::string error;
    auto records = ReadCsv(text, &error);
    EXPECT_TRUE(records) << error;
    return records ? *records : std::vector<CsvRecord>{};
}

TEST(BatchCsv, ReadsCellsAsSpreadsheetsWriteThem) {
    struct Case {
        std::string text;
        std::vector<Cells> records;
    };
    // The byte order mark stands in its own literal because a hex escape takes every hex digit
    // after it, and the "a" would join \xBF. Blank lines give no record, while ",,” gives one of
    // three empty cells.
    for (const Case& c : std::vector<Case>{
             {"a,b\n", {{"a", "b"}}},
             {"a,b", {{"a", "b"}}},
             {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
             {"\xEF\xBB\xBF"
              "a\n",
              {{"a"}}},
             {",,\n", {{"", "", ""}}},
             {"\n\r\n\na\n\n", {{"a"}}},
             {"\"a,b\",\"say \"\"hi\"\"\"\n", {{"a,b", "say \"hi\""}}},
             {"\"two\nlines\",x\n", {{"two\nlines", "x"}}},
             {"\"cr\r\nlf\"\n", {{"cr\r\nlf"}}},
             {" a , b \n", {{" a ", " b "}}},
             {"a\rb\n", {{"a\rb"}}},
         }) {
        std::vector<Cells> cells;
        for (const CsvRecord& record : ReadOk(c.text))
            cells.push_back(record.cells);
        EXPECT_EQ(cells, c.records) << c.text;
    }
}

TEST(BatchCsv, EachRecordKnowsTheLineItStartsOn) {
    const auto records = ReadOk("h\n\n\"a\nb\nc\",x\r\nd\n");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].line, 1u);
    EXPECT_EQ(records[1].line, 3u);
    EXPECT_EQ(records[2].line, 6u);

    std::string error;
    EXPECT_FALSE(ReadCsv("h\nok\n\"open,\nx\n", &error));
    EXPECT_EQ(error, "line 3: a quoted cell is never closed");
}

// What the writer writes, the reader reads back as it was, and so does an independent
// reader (the one the process tests use).
TEST(BatchCsv, WrittenLinesReadBackAsTheyWere) {
    struct Case {
        Cells cells;
        std::string line;
    };
    // Spaces force quotes only at a cell's edge, and a lone carriage return forces them too.
    for (const Case& c : std::vector<Case>{
             {{"a", "b"}, "a,b\n"},
             {{"", "", ""}, ",,\n"},
             {{"a,b"}, "\"a,b\"\n"},
             {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
             {{"two\nlines"}, "\"two\nlines\"\n"},
             {{"cr\r"}, "\"cr\r\"\n"},
             {{" lead", "trail "}, "\" lead\",\"trail \"\n"},
             {{"in side"}, "in side\n"},
             {{"电表 1"}, "电表 1\n"},
         }) {
        EXPECT_EQ(CsvLine(c.cells), c.line);
        const auto records = ReadOk(c.line);
        // Stops the test here, since records[0] does not exist after a failed read.
        ASSERT_EQ(records.size(), 1u) << c.line;
        EXPECT_EQ(records[0].cells, c.cells) << c.line;
        EXPECT_EQ(testsupport::ParseCsv(c.line), std::vector<Cells>{c.cells}) << c.line;
    }
}

TEST(BatchCsv, WholeRecordsEndAtTheLastLineEndNoCellHolds) {
    struct Case {
        std::string text;
        std::size_t whole;
    };
    // A doubled quote leaves its cell open: after q"" the newline is still inside, so only "h\n"
    // counts, 2 bytes. With q""" the third quote closes the cell and all 13 count. A lone \r ends
    // no record.
    for (const Case& c : std::vector<Case>{
             {"", 0},
             {"h\n", 2},
             {"h\nrow,cut", 2},
             {"h\n\"a\nb\",x\n", 10},
             {"h\n\"a\nb", 2},
             {"h\n\"a \"\"\nq\"\"\n", 2},
             {"h\n\"a \"\"\nq\"\"\"\n", 13},
             {"h\r\nx\r", 3},
         })
        EXPECT_EQ(WholeRecordsLength(c.text), c.whole) << c.text;
}

}  // namespace
}  // namespace korvane::meter
