// Hex text and bytes for the raw line: what the operator types becomes bytes, and received
// bytes become text. Both work on plain buffers so that the caller decides the allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvane::meter {

// Upper-case, as the operator sees bytes everywhere in the tool.
inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// The value of a hex digit of either case; nullopt for any other character.
constexpr std::optional<unsigned> HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    return std::nullopt;
}

// The low digits x 4 bits of value as upper-case hex, with leading zeros: "00A5".
std::string HexNumber(unsigned value, int digits);

// Turns the hex digits of a zero-terminated text into bytes in place, from the start of
// the same buffer; returns the number of whole bytes. Every byte that is not a hex digit
// (in UTF-8 that includes every byte of a non-ASCII character) is skipped and does not
// end a pair. A last digit without a partner is left, uncounted, in the byte after them.
std::uint32_t HexToBytes(char* text);

// Writes 3 x count characters ("01 AB ") and a terminating zero into out.
void BytesToHex(const std::uint8_t* bytes, std::uint32_t count, char* out);

}  // namespace korvane::meter
