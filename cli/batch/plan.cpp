#include "cli/batch/plan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>

#include "cli/command_line/options.h"
#include "cli/output/printable.h"
#include "cli/output/utf8.h"
#include "meter/address_list.h"
#include "meter/csv.h"
#include "platform/comm/net/network_port.h"

namespace korvane::cli {

using meter::CsvRecord;
using meter::ReadCsv;

namespace {

// A decimal number with an optional sign and point, read the same in every locale.
std::optional<double> DecimalNumber(std::string_view text) {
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

constexpr std::size_t kColumns = std::size(kPlanColumns);

// Where each of the plan's columns is in the header; kColumns past the end for one it
// does not have.
using ColumnIndex = std::array<std::size_t, kColumns>;

std::optional<std::string> HeaderProblem(const std::vector<std::string>& header,
                                         std::span<const std::string_view> reserved,
                                         ColumnIndex* index) {
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i].empty())
            return "column " + std::to_string(i + 1) + " has no name";
        if (!IsUtf8(header[i]))
            return "column " + std::to_string(i + 1) + " has a name that is not UTF-8 text";
        if (std::find(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(i), header[i]) !=
            header.begin() + static_cast<std::ptrdiff_t>(i))
            return "column " + Quoted(header[i]) + " is there twice";
        if (std::find(reserved.begin(), reserved.end(), header[i]) != reserved.end())
            return "column " + Quoted(header[i]) + " is the report's own; rename it";
    }
    for (std::size_t c = 0; c < kColumns; ++c) {
        const auto at = std::find(header.begin(), header.end(), kPlanColumns[c]);
        (*index)[c] = static_cast<std::size_t>(at - header.begin());
        if (c < kRequiredPlanColumns && at == header.end())
            return "the header has no column " + Quoted(kPlanColumns[c]) +
                   " (a plan needs port and address; number, baud, parity, cycle, energy_min "
                   "and energy_max may be left out)";
    }
    return std::nullopt;
}

// The row, or the reason it cannot be carried out.
std::optional<PlanRow> ReadRow(const CsvRecord& record, std::size_t columns,
                               const ColumnIndex& index, std::string* why) {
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
    // A column the plan leaves out reads as an empty cell: nothing to write or check.
    const auto cell = [&](PlanColumn column) {
        const std::size_t at = index[static_cast<std::size_t>(column)];
        return at < columns ? meter::TrimBlanks(record.cells[at]) : std::string_view();
    };
    const auto bad = [&](PlanColumn column, const char* what) {
        return fail(std::string(kPlanColumns[static_cast<std::size_t>(column)]) + " " +
                    Quoted(cell(column)) + " is not " + what);
    };
    using enum PlanColumn;
    row.port = cell(Port);
    if (row.port.empty())
        return fail("it names no port");
    const auto address = meter::ParseAddress(cell(Address), 1);
    if (!address)
        return bad(Address, "an address from 1 to 255");
    row.address = *address;
    if (!cell(Number).empty() && !(row.number = meter::ParseAddress(cell(Number), 1)))
        return bad(Number, "a meter number from 1 to 255");
    if (!cell(Baud).empty() && !(row.baud = ParseLineSpeed(cell(Baud))))
        return bad(Baud, "a line speed from 50 to 4000000");
    if (!cell(Parity).empty() && !(row.parity = meter::ParseLineParity(cell(Parity))))
        return bad(Parity, "a parity (NONE, EVEN or ODD)");
    // The meter would be left at a line its server never follows.
    if ((row.baud || row.parity) && !platform::ReachOf(row.port).sets_line)
        return fail("port " + Quoted(row.port) +
                    " is a server whose line keeps its own speed: the meter's baud rate and "
                    "parity cannot be changed through it (rfc2217:// can, where the server "
                    "speaks RFC 2217)");
    if (!cell(Cycle).empty()) {
        const auto cycle = meter::ParseAddress(cell(Cycle), 0);  // any byte
        if (!cycle)
            return bad(Cycle, "a cycle time from 0 to 255");
        row.cycle = *cycle;
    }
    row.energy_min_text = cell(EnergyMin);
    row.energy_max_text = cell(EnergyMax);
    if (!row.energy_min_text.empty() && !(row.energy_min = DecimalNumber(row.energy_min_text)))
        return bad(EnergyMin, "a number");
    if (!row.energy_max_text.empty() && !(row.energy_max = DecimalNumber(row.energy_max_text)))
        return bad(EnergyMax, "a number");
    if (row.energy_min && row.energy_max && *row.energy_min > *row.energy_max)
        return fail("energy_min is above energy_max");
    return row;
}

}  // namespace

std::optional<Plan> ReadPlan(std::string_view text, std::span<const std::string_view> reserved,
                             std::string* error) {
    auto records = ReadCsv(text, error);
    if (!records)
        return std::nullopt;
    if (records->empty()) {
        *error = "the plan is empty: it needs a header line";
        return std::nullopt;
    }
    Plan plan;
    plan.header = records->front().cells;
    ColumnIndex index{};
    if (const auto problem = HeaderProblem(plan.header, reserved, &index)) {
        *error = "line " + std::to_string(records->front().line) + ": " + *problem;
        return std::nullopt;
    }
    // Two rows alike would commission one meter twice.
    std::map<std::vector<std::string>, std::size_t> seen;
    for (std::size_t i = 1; i < records->size(); ++i) {
        const CsvRecord& record = (*records)[i];
        std::string why;
        auto row = ReadRow(record, plan.header.size(), index, &why);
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
