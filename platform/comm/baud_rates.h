// The baud rates that termios has a code of its own for, in rising order. Any other rate
// is still set, as a custom rate; these are the rates every driver knows, the ones the
// simulated meter answers at and the range the programs accept.
//
// Free of termios headers, so that code on either the C library's <termios.h> or the
// kernel's <asm/termbits.h> can use it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace korvane::platform {

// clang-format off
inline constexpr auto kStandardBaudRates = std::to_array<std::uint32_t>({
    50,      75,      110,     134,     150,     200,     300,     600,     1200,    1800,
    2400,    4800,    9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
    576000,  921600,  1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
});
// clang-format on

static_assert(std::is_sorted(kStandardBaudRates.begin(), kStandardBaudRates.end()));

constexpr bool IsStandardBaudRate(std::uint32_t rate) {
    return std::binary_search(kStandardBaudRates.begin(), kStandardBaudRates.end(), rate);
}

// The output rate a terminal is set to, standard or custom; nullopt when fd is not a
// terminal.
std::optional<std::uint32_t> TerminalBaudRate(int fd);

}  // namespace korvane::platform
