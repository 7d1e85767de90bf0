// A commissioning plan: a CSV file whose header starts with exactly
//     port,address,number,baud,parity,cycle,energy_min,energy_max
// and may go on with columns of the user's own, which the report copies. Each row names a
// port, the meter's present address, the settings to write (an empty cell writes
// nothing) and the range its energy must lie in (either bound may be left empty).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meter/traffic.h"

namespace korvane::cli {

inline constexpr std::string_view kPlanColumns[] = {
    "port", "address", "number", "baud", "parity", "cycle", "energy_min", "energy_max",
};

struct PlanRow {
    std::size_t line = 0;            // where the row starts in the file
    std::vector<std::string> cells;  // every cell as written, extra columns included
    std::string port;
    std::uint8_t address = 1;
    std::optional<std::uint8_t> number;
    std::optional<std::uint32_t> baud;
    std::optional<meter::LineParity> parity;
    std::optional<std::uint8_t> cycle;
    std::optional<double> energy_min;
    std::optional<double> energy_max;
};

// A row that cannot be carried out, and why; nothing is sent for it.
struct BadRow {
    std::size_t line = 0;
    std::vector<std::string> cells;
    std::string reason;
};

struct Plan {
    std::vector<std::string> header;  // the plan's own columns, then the extra ones
    std::vector<PlanRow> rows;        // in file order
    std::vector<BadRow> bad_rows;
};

// nullopt with a reason when the file as a whole cannot be used (its header, a quoted cell
// never closed); a bad row only lands in bad_rows.
std::optional<Plan> ReadPlan(std::string_view text, std::string* error);

}  // namespace korvane::cli
