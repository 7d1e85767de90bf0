#include "meter/csv.h"

namespace korvane::meter {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool Blank(const CsvRecord& record) {
    return record.cells.size() == 1 && record.cells[0].empty();
}

}  // namespace

std::optional<std::vector<CsvRecord>> ReadCsv(std::string_view text, std::string* error) {
    if (text.starts_with(kByteOrderMark))
        text.remove_prefix(kByteOrderMark.size());
    std::vector<CsvRecord> records;
    std::size_t line = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        CsvRecord record{line, {}};
        std::string cell;
        bool quoted = false;
        bool ended = false;
        while (!ended) {
            if (i >= text.size()) {
                if (quoted) {
                    *error =
                        "line " + std::to_string(record.line) + ": a quoted cell is never closed";
                    return std::nullopt;
                }
                break;
            }
            const char c = text[i++];
            if (quoted) {
                if (c == '"' && i < text.size() && text[i] == '"') {
                    cell += '"';
                    ++i;
                } else if (c == '"') {
                    quoted = false;
                } else {
                    line += c == '\n';
                    cell += c;
                }
            } else if (c == '"') {
                quoted = true;
            } else if (c == ',') {
                record.cells.push_back(std::move(cell));
                cell.clear();
            } else if (c == '\n') {
                ++line;
                ended = true;
            } else if (c == '\r' && i < text.size() && text[i] == '\n') {
                continue;
            } else {
                cell += c;
            }
        }
        record.cells.push_back(std::move(cell));
        if (!Blank(record))
            records.push_back(std::move(record));
    }
    return records;
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::size_t WholeRecordsLength(std::string_view text) {
    // Every quote opens or closes a quoted part, a doubled one closes and opens again, so
    // a line end is outside any cell when an even number of quotes came before it.
    bool quoted = false;
    std::size_t whole = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        quoted ^= text[i] == '"';
        if (text[i] == '\n' && !quoted)
            whole = i + 1;
    }
    return whole;
}

std::string CsvLine(const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const std::string& cell = cells[i];
        const bool quote = cell.find_first_of(",\"\r\n") != std::string::npos ||
                           (!cell.empty() && (cell.front() == ' ' || cell.back() == ' '));
        if (i > 0)
            line += ',';
        if (!quote) {
            line += cell;
            continue;
        }
        line += '"';
        for (const char c : cell)
            line += c == '"' ? std::string("\"\"") : std::string(1, c);
        line += '"';
    }
    return line + "\n";
}

}  // namespace korvane::meter
