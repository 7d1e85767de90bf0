// CSV as spreadsheets write it: cells separated by commas, records by LF or CRLF; a cell in
// double quotes may hold commas, line ends and doubled quotes. Each record remembers the
// line of the file it starts on, for messages a technician can find in the file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::meter {

struct CsvRecord {
    std::size_t line = 0;  // from 1
    std::vector<std::string> cells;
};

// The records of text, blank lines left out. A UTF-8 byte order mark at the start is
// dropped. nullopt with a reason when a quoted cell is never closed, since the rest of the
// file would then be read as one cell.
std::optional<std::vector<CsvRecord>> ReadCsv(std::string_view text, std::string* error);

// text without the blanks and tabs around it, as a hand-edited cell may have them.
std::string_view TrimBlanks(std::string_view text);

// The length of text's whole records: up to the end of its last line end that no quoted
// cell holds. What follows is a record cut short (a write that did not finish).
std::size_t WholeRecordsLength(std::string_view text);

// One record as a line, with its line end; a cell is quoted when it holds a comma, a
// quote or a line end, or starts or ends with a blank.
std::string CsvLine(const std::vector<std::string>& cells);

}  // namespace korvane::meter
