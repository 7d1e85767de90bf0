// The decimal reading of control texts agrees with the C library's strtoll clamped to 32
// bits, for any text, and gives back every 32-bit number it is shown.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "meter/meter_commands.h"
#include "tests/fuzz/fuzz_support.h"

using korvane::fuzz::AsText;
using korvane::fuzz::ReferenceDecimal;
using korvane::meter::ParseDecimal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto text = AsText(input);
    FUZZ_CHECK(ParseDecimal(text) == ReferenceDecimal(text));

    // The first four bytes as a number, written out and read back, with the decorations
    // an operator might type around it.
    if (size >= 4) {
        const auto n =
            static_cast<std::int32_t>(std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                                      std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24);
        const std::string plain = std::to_string(n);
        FUZZ_CHECK(ParseDecimal(plain) == n);
        FUZZ_CHECK(ParseDecimal(" \t" + plain + " 7") == n);
        FUZZ_CHECK(ParseDecimal(plain + std::string(text.substr(4))) ==
                   ReferenceDecimal(plain + std::string(text.substr(4))));
        if (n >= 0)
            FUZZ_CHECK(ParseDecimal("+000" + plain) == n);
    }
    return 0;
}
