// One plan row carried out on an open port: find the meter, write its settings in an order
// that keeps it reachable, read every one back and check its energy.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/batch/plan.h"
#include "cli/batch/report.h"
#include "cli/batch/row_link.h"

namespace korvane::cli {

struct RowEnd {
    enum class Kind { Done, Gone, Interrupted };
    Kind kind = Kind::Done;  // Done: result says whether the row is ok
    RowResult result;
};

// The meter starts at row.address on the line `present`; port_line is what the port is
// set to, before and after. Written in turn: the cycle time, the number (the meter
// answers from then on at its new address), then the parity and last the baud rate, the
// port following each line setting as soon as the meter has taken it. A meter that does
// not answer at its present address and line is looked for where a run cut short may have
// left it: at its new number and at each line setting it passes through.
RowEnd CommissionRow(RowLink& link, const PlanRow& row, const LineSetting& present,
                     LineSetting& port_line, std::optional<std::uint32_t> timeout_ms);

}  // namespace korvane::cli
