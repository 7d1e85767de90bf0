#include "meter/hex_text.h"

#include <cstddef>
#include <cstring>

namespace korvane::meter {

std::uint32_t HexToBytes(char* text) {
    // The length is taken once: the bytes written over the text may include a zero.
    const std::size_t length = std::strlen(text);
    std::uint32_t count = 0;
    bool half = false;
    for (std::size_t i = 0; i < length; ++i) {
        const auto digit = HexDigitValue(text[i]);
        if (!digit)
            continue;
        const unsigned value = *digit;
        // The write position is at most half the read position, so nothing unread is lost.
        auto& out = reinterpret_cast<unsigned char&>(text[count]);
        if (!half) {
            out = static_cast<unsigned char>(value * 16);
            half = true;
        } else {
            out = static_cast<unsigned char>(out + value);
            ++count;
            half = false;
        }
    }
    return count;
}

std::string HexNumber(unsigned value, int digits) {
    std::string text(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = kHexDigits[value & 0xF];
    return text;
}

void BytesToHex(const std::uint8_t* bytes, std::uint32_t count, char* out) {
    for (std::uint32_t i = 0; i < count; ++i) {
        *out++ = kHexDigits[bytes[i] >> 4];
        *out++ = kHexDigits[bytes[i] & 0x0F];
        *out++ = ' ';
    }
    *out = '\0';
}

}  // namespace korvane::meter
