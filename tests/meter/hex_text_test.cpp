#include "meter/hex_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/meter/test_support.h"

namespace korvane::meter {
namespace {

using testing::ToHex;

// The bytes HexToBytes makes of text, parsed in a buffer sized as the send button sizes it.
std::string TypedBytes(const std::string& text) {
    std::vector<char> buffer(2 * text.size() + 1);
    std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
    const std::uint32_t count = HexToBytes(buffer.data());
    return ToHex({reinterpret_cast<const std::uint8_t*>(buffer.data()), count});
}

TEST(HexToBytes, TypedTexts) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"12 34 56", "12 34 56"},
        {"12-34-56", "12 34 56"},
        {"1 2 3 4 5 6", "12 34 56"},
        {"123456", "12 34 56"},
        {"ab cD eF", "AB CD EF"},
        // A third digit has no partner and is dropped.
        {"abc", "AB"},
        // The 0 of a prefix pairs with the next digit.
        {"0x0102", "00 10"},
        {"", ""},
        {"GG", ""},
        {"zz 7", ""},
        // Bytes of a UTF-8 character are skipped and do not end a pair.
        {"1\xE4\xB8\xAD"
         "2",
         "12"},
        // A zero byte written early must not shorten the text still to be read.
        {"00 00 ff", "00 00 FF"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TypedBytes(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(HexToBytes, OddDigitStaysUncountedAfterTheBytes) {
    char text[] = "12 3";
    ASSERT_EQ(HexToBytes(text), 1u);
    EXPECT_EQ(static_cast<unsigned char>(text[0]), 0x12);
    EXPECT_EQ(static_cast<unsigned char>(text[1]), 0x30);
}

TEST(BytesToHex, ThreeCharactersPerByteThenAZero) {
    const std::uint8_t bytes[] = {0x01, 0xAB, 0x00, 0xFF};
    char out[3 * 4 + 2];
    std::memset(out, '#', sizeof out);
    BytesToHex(bytes, 4, out);
    EXPECT_STREQ(out, "01 AB 00 FF ");
    EXPECT_EQ(out[13], '#');

    char empty[2] = {'#', '#'};
    BytesToHex(bytes, 0, empty);
    EXPECT_EQ(empty[0], '\0');
    EXPECT_EQ(empty[1], '#');
}

TEST(HexText, DigitValuesAndPaddedNumbers) {
    const std::string_view digits = "0123456789abcdefABCDEF";
    for (std::size_t i = 0; i < digits.size(); ++i)
        EXPECT_EQ(HexDigitValue(digits[i]), i < 16 ? i : i - 6) << digits[i];
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', 'x', '\0', '\xB0'})
        EXPECT_FALSE(HexDigitValue(c)) << int(c);

    EXPECT_EQ(HexNumber(0x00A5, 4), "00A5");
    EXPECT_EQ(HexNumber(0xFFFF, 4), "FFFF");
    EXPECT_EQ(HexNumber(0x2, 2), "02");
    // Only the digits asked for: the higher ones are cut, not widened into.
    EXPECT_EQ(HexNumber(0x1AB, 2), "AB");
}

TEST(HexText, EveryByteSurvivesTheRoundTrip) {
    std::vector<std::uint8_t> all(256);
    for (unsigned i = 0; i < all.size(); ++i)
        all[i] = static_cast<std::uint8_t>(i);
    std::vector<char> text(3 * all.size() + 1);
    BytesToHex(all.data(), static_cast<std::uint32_t>(all.size()), text.data());
    ASSERT_EQ(HexToBytes(text.data()), all.size());
    EXPECT_EQ(std::memcmp(text.data(), all.data(), all.size()), 0);
}

}  // namespace
}  // namespace korvane::meter
