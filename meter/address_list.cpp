#include "meter/address_list.h"

#include <algorithm>
#include <charconv>

#include "meter/printable.h"

namespace korvane::meter {

namespace {

std::string RangeText(std::uint8_t lowest) {
    return "an address from " + std::to_string(lowest) + " to " + std::to_string(kHighestAddress);
}

}  // namespace

std::optional<std::uint8_t> ParseAddress(std::string_view text, std::uint8_t lowest) {
    // At most three digits keep the number within 999, so from_chars cannot overflow and its
    // result needs no check. Leading zeros pass: "007" is 7.
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    if (n < lowest || n > kHighestAddress)
        return std::nullopt;
    return static_cast<std::uint8_t>(n);
}

std::optional<std::vector<std::uint8_t>> ParseAddressList(std::string_view text,
                                                          std::uint8_t lowest, std::string* error) {
    std::vector<std::uint8_t> addresses;
    bool seen[kHighestAddress + 1] = {};
    const auto fail = [&](std::string reason) {
        *error = std::move(reason);
        return std::nullopt;
    };
    // The <= lets an empty text or a trailing comma yield an empty item, which ParseAddress
    // rejects: "1," has size 2, and start is 2 after its first item.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        const std::string_view item = text.substr(start, end - start);
        start = end + 1;
        const std::size_t colon = item.find(':');
        const std::string_view first_text = item.substr(0, colon);
        const auto first = ParseAddress(first_text, lowest);
        if (!first)
            return fail(Quoted(first_text) + " is not " + RangeText(lowest));
        std::uint8_t last = *first;
        if (colon != item.npos) {
            const std::string_view last_text = item.substr(colon + 1);
            const auto parsed = ParseAddress(last_text, lowest);
            if (!parsed)
                return fail(Quoted(last_text) + " is not " + RangeText(lowest));
            if (*parsed < *first)
                return fail(Quoted(item) + " is not a range from low to high");
            last = *parsed;
        }
        // A std::uint8_t counter would wrap from 255 to 0 and never get past a last of 255.
        for (unsigned a = *first; a <= last; ++a) {
            if (seen[a])
                return fail("address " + std::to_string(a) + " is listed twice");
            seen[a] = true;
            addresses.push_back(static_cast<std::uint8_t>(a));
        }
    }
    // Checked after the loop because 0 may come before or after the others: "0:2" and "3,0" both
    // fail here.
    if (seen[kBroadcastAddress] && addresses.size() > 1)
        return fail("the broadcast address 0 reaches every meter and cannot be part of a list");
    return addresses;
}

}  // namespace korvane::meter
