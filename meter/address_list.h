// Meter addresses as a technician types them on a command line or in a plan: one address,
// or a list such as "1,2,5:8" of addresses and ranges (low:high, both included). Meter
// numbers are bytes: 1 to 255 name one meter (248 to 255 lie outside the Modbus standard
// but are valid for this meter), 0 reaches every meter at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::meter {

inline constexpr std::uint8_t kBroadcastAddress = 0;
inline constexpr std::uint8_t kHighestAddress = 255;

// One address from lowest to 255, whole decimal digits only.
std::optional<std::uint8_t> ParseAddress(std::string_view text, std::uint8_t lowest);

// The addresses of a list in the order given; nullopt with a reason that names the bad
// item. An address may not be listed twice, and a range runs from low to high. The
// broadcast address 0 (allowed when lowest is 0) stands only alone, since every meter
// would answer it.
std::optional<std::vector<std::uint8_t>> ParseAddressList(std::string_view text,
                                                          std::uint8_t lowest, std::string* error);

}  // namespace korvane::meter
