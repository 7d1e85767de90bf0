// The request of a meter command to one chosen meter. Unlike the dialog, which reads the
// meter number by broadcast, a chosen meter is asked for its number by its address, so
// several meters on one bus do not all answer at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "meter/meter_commands.h"

namespace korvane::cli {

std::optional<meter::CommandRequest> RequestTo(meter::MeterCommand tag, std::uint8_t address,
                                               std::string_view value);

}  // namespace korvane::cli
