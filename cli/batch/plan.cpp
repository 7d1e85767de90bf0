#include "cli/batch/plan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "cli/command_line/options.h"
#include "cli/output/utf8.h"
#include "meter/address_list.h"
#include "meter/csv.h"

namespace korvane::cli {

using meter::CsvRecord;
using meter::ReadCsv;

namespace {

constexpr std::size_t kColumns = std::size(kPlanColumns);

std::string Quoted(std::string_view text) {
    std::string quoted(1, '"');
    quoted.append(text).push_back('"');
    return quoted;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A decimal number with an optional sign and point, read the same in every locale.
std::optional<double> Number(std::string_view text) {
    double value = 0;
    if (text.starts_with('+'))
        text.remove_prefix(1);
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<std::string> HeaderProblem(const std::vector<std::string>& header) {
    std::string expected;
    for (const std::string_view column : kPlanColumns)
        expected.append(expected.empty() ? "" : ",").append(column);
    if (header.size() < kColumns ||
        !std::equal(kPlanColumns, kPlanColumns + kColumns, header.begin()))
        return "the header must start with " + expected;
    for (std::size_t i = kColumns; i < header.size(); ++i) {
        if (header[i].empty())
            return "column " + std::to_string(i + 1) + " has no name";
        if (std::find(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(i), header[i]) !=
            header.begin() + static_cast<std::ptrdiff_t>(i))
            return "column " + Quoted(header[i]) + " is there twice";
    }
    return std::nullopt;
}

// The row, or the reason it cannot be carried out.
std::optional<PlanRow> ReadRow(const CsvRecord& record, std::size_t columns, std::string* why) {
    const auto fail = [&](std::string reason) {
        *why = std::move(reason);
        return std::nullopt;
    };
    if (record.cells.size() != columns)
        return fail("it has " + std::to_string(record.cells.size()) + " cells, the header " +
                    std::to_string(columns));
    for (const std::string& cell : record.cells)
        if (!IsUtf8(cell))
            return fail("a cell is not UTF-8 text");
    PlanRow row;
    row.line = record.line;
    row.cells = record.cells;
    const auto cell = [&](std::size_t column) { return Trimmed(record.cells[column]); };
    const auto bad = [&](std::size_t column, const char* what) {
        return fail(std::string(kPlanColumns[column]) + " " + Quoted(cell(column)) + " is not " +
                    what);
    };
    row.port = cell(0);
    if (row.port.empty())
        return fail("it names no port");
    const auto address = meter::ParseAddress(cell(1), 1);
    if (!address)
        return bad(1, "an address from 1 to 255");
    row.address = *address;
    if (!cell(2).empty() && !(row.number = meter::ParseAddress(cell(2), 1)))
        return bad(2, "a meter number from 1 to 255");
    if (!cell(3).empty() && !(row.baud = ParseLineSpeed(cell(3))))
        return bad(3, "a line speed from 50 to 4000000");
    if (!cell(4).empty() && !(row.parity = meter::ParseLineParity(cell(4))))
        return bad(4, "a parity (NONE, EVEN or ODD)");
    if (!cell(5).empty()) {
        const auto cycle = meter::ParseAddress(cell(5), 0);  // any byte
        if (!cycle)
            return bad(5, "a cycle time from 0 to 255");
        row.cycle = *cycle;
    }
    if (!cell(6).empty() && !(row.energy_min = Number(cell(6))))
        return bad(6, "a number");
    if (!cell(7).empty() && !(row.energy_max = Number(cell(7))))
        return bad(7, "a number");
    if (row.energy_min && row.energy_max && *row.energy_min > *row.energy_max)
        return fail("energy_min is above energy_max");
    return row;
}

}  // namespace

std::optional<Plan> ReadPlan(std::string_view text, std::string* error) {
    auto records = ReadCsv(text, error);
    if (!records)
        return std::nullopt;
    if (records->empty()) {
        *error = "the plan is empty: it needs a header line";
        return std::nullopt;
    }
    Plan plan;
    plan.header = records->front().cells;
    if (const auto problem = HeaderProblem(plan.header)) {
        *error = "line " + std::to_string(records->front().line) + ": " + *problem;
        return std::nullopt;
    }
    // Two rows alike would commission one meter twice.
    std::map<std::vector<std::string>, std::size_t> seen;
    for (std::size_t i = 1; i < records->size(); ++i) {
        const CsvRecord& record = (*records)[i];
        std::string why;
        auto row = ReadRow(record, plan.header.size(), &why);
        if (row) {
            const auto [it, added] = seen.emplace(record.cells, record.line);
            if (!added) {
                why = "it repeats line " + std::to_string(it->second);
                row.reset();
            }
        }
        if (row)
            plan.rows.push_back(std::move(*row));
        else
            plan.bad_rows.push_back({record.line, record.cells, why});
    }
    return plan;
}

}  // namespace korvane::cli
