// A commissioning plan: a CSV file whose header names its columns, in any order:
//     port,address,number,baud,parity,cycle,energy_min,energy_max
// port and address must be there; the others may be left out, and columns of the user's
// own may come anywhere, which the report copies. Each row names a port, the meter's
// present address, the settings to write (an empty cell writes nothing) and the range
// its energy must lie in (either bound may be left empty).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meter/traffic.h"

namespace korvane::cli {

// The columns the plan reads; the first two every plan must have. A new one is a name
// here, a field of PlanRow and its cell's reading in plan.cpp.
enum class PlanColumn { Port, Address, Number, Baud, Parity, Cycle, EnergyMin, EnergyMax };
inline constexpr std::string_view kPlanColumns[] = {
    "port", "address", "number", "baud", "parity", "cycle", "energy_min", "energy_max",
};
inline constexpr std::size_t kRequiredPlanColumns = 2;

struct PlanRow {
    std::size_t line = 0;            // where the row starts in the file
    std::vector<std::string> cells;  // every cell as written, in the header's order
    std::string port;
    std::uint8_t address = 1;
    std::optional<std::uint8_t> number;
    std::optional<std::uint32_t> baud;
    std::optional<meter::LineParity> parity;
    std::optional<std::uint8_t> cycle;
    std::optional<double> energy_min;
    std::optional<double> energy_max;
    std::string energy_min_text;  // the bounds as written, for messages
    std::string energy_max_text;

    // The address the meter answers at once its row is done.
    std::uint8_t FinalAddress() const { return number.value_or(address); }
};

// A row that cannot be carried out, and why; nothing is sent for it.
struct BadRow {
    std::size_t line = 0;
    std::vector<std::string> cells;
    std::string reason;
};

struct Plan {
    std::vector<std::string> header;  // the plan's columns as its header names them
    std::vector<PlanRow> rows;        // in file order
    std::vector<BadRow> bad_rows;
};

// nullopt with a reason when the file as a whole cannot be used (its header, a quoted cell
// never closed); a bad row only lands in bad_rows. reserved: column names the plan may
// not use (the report's own).
std::optional<Plan> ReadPlan(std::string_view text, std::span<const std::string_view> reserved,
                             std::string* error);

}  // namespace korvane::cli
