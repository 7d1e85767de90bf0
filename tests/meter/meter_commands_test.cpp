/*
 * Checks how a command tag and the texts of the address and value edits become a request frame,
 * and when no frame is made. BuildCommandRequest is compared byte for byte for each listed
 * command. The number and parity parsers are also tested alone, because their handling of odd
 * input decides which address and value reach the meter.
 */
#include "meter/meter_commands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

#include "tests/meter/test_support.h"

namespace korvane::meter {
namespace {

using testing::ToHex;

// Gives "(none)" for a refused request, a text that no frame can produce, so a refusal fails the
// comparison instead of reading an empty optional.
std::string RequestHex(std::int32_t tag, std::string_view address, std::string_view value) {
    const auto request = BuildCommandRequest(tag, address, value);
    return request ? ToHex(request->Bytes()) : "(none)";
}

// The same text can give different values, because each setting has its own integer rule. The
// meter number keeps the low byte, so -1 is sent as 255.0 (43 7F 00 00); the baud rate takes all
// 32 bits as unsigned, so -1 is sent as 4294967296.0 (4F 80 00 00).
TEST(CommandRequest, EachCommandSendsItsFrame) {
    struct Case {
        std::int32_t tag;
        std::string_view address;
        std::string_view value;
        std::string_view bytes;
    };
    const Case cases[] = {
        // Read meter number goes to address 0 whatever the address edit holds.
        {MC_READ_METER_NUMBER, "7", "", "00 03 00 08 00 02 44 18"},
        {MC_SET_METER_NUMBER, "1", "300", "01 10 00 08 00 02 04 42 30 00 00 E6 7E"},
        {MC_SET_METER_NUMBER, "1", "-1", "01 10 00 08 00 02 04 43 7F 00 00 D6 55"},
        {MC_READ_BAUD_RATE, "1", "", "01 03 00 00 00 02 C4 0B"},
        {MC_SET_BAUD_RATE, "1", "9600", "01 10 00 00 00 02 04 46 16 00 00 07 23"},
        {MC_SET_BAUD_RATE, "1", "-1", "01 10 00 00 00 02 04 4F 80 00 00 E4 93"},
        // Beyond 32 bits: saturates at 2147483647, sent as 2147483648.0.
        {MC_SET_BAUD_RATE, "1", "99999999999", "01 10 00 00 00 02 04 4F 00 00 00 E5 7B"},
        {MC_READ_PARITY, "1", "", "01 03 00 02 00 02 65 CB"},
        {MC_SET_PARITY, "1", "EVEN", "01 10 00 02 00 02 04 00 00 00 00 72 76"},
        {MC_READ_CYCLE_TIME, "1", "", "01 03 00 0A 00 02 E4 09"},
        {MC_SET_CYCLE_TIME, "1", "3", "01 10 00 0A 00 02 04 40 40 00 00 67 C4"},
        {MC_READ_ENERGY, "1", "", "01 04 01 00 00 02 70 37"},
        {MC_CLEAR_ENERGY, "1", "", "01 AA 01 9F 60"},
        {MC_RELAY_TRIP, "1", "", "01 10 00 10 00 02 04 3F 80 00 00 FF 5F"},
        {MC_RELAY_CLOSE, "1", "", "01 10 00 10 00 02 04 40 00 00 00 E7 63"},
        {MC_INIT_METER, "1", "", "01 AA 03 1E A1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RequestHex(c.tag, c.address, c.value), c.bytes)
            << "tag " << c.tag << " address \"" << c.address << "\" value \"" << c.value << "\"";
}

TEST(CommandRequest, ParityNamesGiveTheMetersCodes) {
    // Each byte takes three characters, so the float at byte 7 starts at 7 * 3 = 21, and its four
    // bytes span 11 characters without the last space.
    EXPECT_EQ(RequestHex(MC_SET_PARITY, "1", "ODD").substr(21, 11), "3F 80 00 00");
    EXPECT_EQ(RequestHex(MC_SET_PARITY, "1", "NONE").substr(21, 11), "40 00 00 00");
    EXPECT_EQ(MeterParityCode("EVEN"), 0);
    EXPECT_EQ(MeterParityCode("ODD"), 1);
    EXPECT_EQ(MeterParityCode("NONE"), 2);
    // Names must match exactly, in case and spacing. A near miss gives no request at all, so a
    // typing slip cannot set some default parity.
    for (std::string_view bad : {"even", "NONE ", " ODD", "", "MARK"}) {
        EXPECT_EQ(MeterParityCode(bad), std::nullopt) << '"' << bad << '"';
        EXPECT_EQ(BuildCommandRequest(MC_SET_PARITY, "1", bad), std::nullopt) << bad;
    }
}

// The text is parsed as a decimal number and its low byte is kept, so 257 gives 1. Oversized
// numbers saturate first: 99999999999 becomes 0x7FFFFFFF and ends in FF, while its negative
// becomes 0x80000000 and ends in 00.
TEST(CommandRequest, AddressTextBecomesLowByte) {
    const std::pair<std::string_view, std::uint8_t> cases[] = {
        {"", 0},   {"abc", 0},     {"257", 1}, {"-1", 255},           {"  7x", 7},
        {"+5", 5}, {"\t\n12", 12}, {"- 5", 0}, {"99999999999", 0xFF}, {"-99999999999", 0x00},
    };
    for (const auto& [text, address] : cases) {
        // Starts after the read of the meter number, which goes to address 0 whatever the text
        // says.
        for (std::int32_t tag = MC_SET_METER_NUMBER; tag <= MC_INIT_METER; ++tag) {
            // "EVEN" is a value that the parity command accepts, and the other commands still
            // build a frame with it.
            const auto request = BuildCommandRequest(tag, text, "EVEN");
            // Stops here on a refused request, since the next line reads the frame.
            ASSERT_TRUE(request) << tag;
            EXPECT_EQ(request->bytes[0], address) << "tag " << tag << " text \"" << text << '"';
        }
    }
}

TEST(CommandRequest, UnknownTagsGiveNoRequest) {
    // The + 0 turns MC_NONE into a plain integer, as the elements of this braced list must share
    // one type.
    for (std::int32_t tag : {MC_NONE + 0, -1, 14, std::numeric_limits<std::int32_t>::min()}) {
        EXPECT_EQ(BuildCommandRequest(tag, "1", "1"), std::nullopt) << tag;
        EXPECT_EQ(FindCommand(tag), nullptr) << tag;
    }
}

// Leading white space and one sign are skipped, then digits are read up to the first other
// character; without digits the result is 0. So "0x10" stops at the x and gives 0, and "--1" fails
// at its second sign. Results outside 32 bits stick at the nearer limit instead of wrapping. It is
// the value that counts and not the length: a long run of zeros before 12 is still 12.
TEST(ParseDecimal, Texts) {
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    const std::pair<std::string_view, std::int32_t> cases[] = {
        {"", 0},
        {"abc", 0},
        {"+", 0},
        {"-", 0},
        {" \t", 0},
        {"42", 42},
        {"  -17", -17},
        {"+8x", 8},
        {"\v\f\r 3", 3},
        {"1 2", 1},
        {"--1", 0},
        {"0x10", 0},
        {"００７", 0},  // full-width digits are not decimal digits here
        {"2147483647", kMax},
        {"2147483648", kMax},
        {"-2147483648", kMin},
        {"-2147483649", kMin},
        {"000000000000000000000000012", 12},
        {"99999999999999999999999999999999", kMax},
        {"-99999999999999999999999999999999", kMin},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(ParseDecimal(text), value) << '"' << text << '"';
}

}  // namespace
}  // namespace korvane::meter
