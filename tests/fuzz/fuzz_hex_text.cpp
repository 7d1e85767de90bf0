// The raw line's hex conversion: any typed text gives exactly the pairs of its hex digits,
// parsed in place without writing past the text; any bytes survive the trip to text and
// back; the text has the fixed shape "01 AB ".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "meter/hex_text.h"
#include "tests/fuzz/fuzz_support.h"

using korvane::meter::BytesToHex;
using korvane::meter::HexToBytes;

namespace {

// Digit value of an ASCII hex digit of either case, or -1.
int DigitValue(std::uint8_t c) {
    static constexpr char kUpper[] = "0123456789ABCDEF";
    static constexpr char kLower[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i)
        if (c == static_cast<std::uint8_t>(kUpper[i]) || c == static_cast<std::uint8_t>(kLower[i]))
            return i;
    return -1;
}

// BytesToHex into a buffer of exactly 3 x count + 1, checked for its shape.
std::vector<char> CheckedHex(const std::uint8_t* bytes, std::uint32_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::vector<char> text(3 * std::size_t{count} + 1);
    BytesToHex(bytes, count, text.data());
    FUZZ_CHECK(std::strlen(text.data()) == 3 * std::size_t{count});
    for (std::uint32_t i = 0; i < count; ++i) {
        FUZZ_CHECK(text[3 * i] == kDigits[bytes[i] >> 4]);
        FUZZ_CHECK(text[3 * i + 1] == kDigits[bytes[i] & 0x0F]);
        FUZZ_CHECK(text[3 * i + 2] == ' ');
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The text up to its first zero byte, in a buffer of exactly its size, so that any
    // write or read past it is caught.
    const std::size_t length = strnlen(reinterpret_cast<const char*>(data), size);
    const auto typed = std::make_unique<char[]>(length + 1);
    std::memcpy(typed.get(), data, length);
    typed[length] = '\0';

    std::vector<std::uint8_t> expected;
    int pending = -1;
    for (std::size_t i = 0; i < length; ++i) {
        const int digit = DigitValue(data[i]);
        if (digit < 0)
            continue;
        if (pending < 0) {
            pending = digit;
        } else {
            expected.push_back(static_cast<std::uint8_t>(pending << 4 | digit));
            pending = -1;
        }
    }

    const std::uint32_t count = HexToBytes(typed.get());
    FUZZ_CHECK(count == expected.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(typed.get());
    FUZZ_CHECK(std::equal(expected.begin(), expected.end(), bytes));
    if (pending >= 0)
        FUZZ_CHECK(bytes[count] == pending << 4);

    // Parsed bytes back to text and to bytes again.
    std::vector<char> text = CheckedHex(bytes, count);
    const auto text_bytes = [&text] { return reinterpret_cast<const std::uint8_t*>(text.data()); };
    FUZZ_CHECK(HexToBytes(text.data()) == count);
    FUZZ_CHECK(std::equal(expected.begin(), expected.end(), text_bytes()));

    // Any bytes at all, zeros included, the same way round.
    const auto raw_count = static_cast<std::uint32_t>(size);
    text = CheckedHex(data, raw_count);
    FUZZ_CHECK(HexToBytes(text.data()) == raw_count);
    FUZZ_CHECK(std::equal(data, data + size, text_bytes()));
    return 0;
}
