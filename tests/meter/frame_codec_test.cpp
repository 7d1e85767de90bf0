/*
 * Checks the byte-level building blocks of the meter protocol: the CRC, the float encoding, the
 * request frames and the two rules that turn an integer into a float. Fixed expected bytes pin the
 * formats, while random buffers and bit patterns are compared with BitwiseCrc16 or sent through a
 * round trip. The parts build on each other, since a write request carries an encoded float and
 * each request ends in the CRC, so a fault in a lower part shows up in the builder tests too.
 */
#include "meter/frame_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string_view>
#include <vector>

#include "tests/meter/test_support.h"

namespace korvane::meter {
namespace {

using testing::BitwiseCrc16;
using testing::Hex;
using testing::ToHex;

// 0x4B37 is the published check value of CRC-16/MODBUS for these nine digits. Over no bytes the
// result is the starting value 0xFFFF, also for an empty span, whose pointer may be null.
TEST(Crc16, CheckValues) {
    constexpr std::string_view kDigits = "123456789";
    const auto* digits = reinterpret_cast<const std::uint8_t*>(kDigits.data());
    EXPECT_EQ(Crc16(digits, 9), 0x4B37);
    EXPECT_EQ(Crc16(digits, 0), 0xFFFF);
    EXPECT_EQ(Crc16(std::span(digits, 9)), 0x4B37);
    EXPECT_EQ(Crc16(std::span<const std::uint8_t>()), 0xFFFF);
}

TEST(Crc16, MatchesBitwiseCrcOnRandomBuffers) {
    // A fixed seed makes a failing buffer come back on the next run.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    // Includes the empty buffer, and stays below 65536 so that the cast to a 16-bit length further
    // down loses nothing.
    std::uniform_int_distribution<int> size(0, 1100);
    for (int round = 0; round < 500; ++round) {
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size(rng)));
        for (auto& b : buffer)
            b = static_cast<std::uint8_t>(byte(rng));
        const std::uint16_t expected = BitwiseCrc16(buffer);
        ASSERT_EQ(Crc16(buffer.data(), static_cast<std::uint16_t>(buffer.size())), expected)
            << "size " << buffer.size();
        ASSERT_EQ(Crc16(buffer), expected) << "size " << buffer.size();
    }
}

// A length cut to 16 bits would cover only 70000 - 65536 = 4464 bytes and give another CRC.
TEST(Crc16, CountsLengthsBeyondSixteenBitsInTheSpanForm) {
    std::vector<std::uint8_t> buffer(70000);
    for (std::size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(Crc16(buffer), BitwiseCrc16(buffer));
}

// C4 0B at the end stands for the CRC 0x0BC4, so the swapped pair fails. FF FF passes as a frame
// with no content, because the CRC of nothing is 0xFFFF. Fewer than two bytes cannot hold a CRC
// and must be refused without reading before the start.
TEST(Crc16, FrameCheckReadsTheLastTwoBytesLowFirst) {
    struct Case {
        const char* frame;
        bool holds;
    };
    const Case cases[] = {
        {"01 03 00 00 00 02 C4 0B", true},
        {"01 03 00 00 00 02 0B C4", false},
        {"01 03 00 00 00 02 C4 0A", false},
        {"01 AA 01 9F 60", true},
        {"FF FF", true},
        {"FF", false},
        {"", false},
        {"00 03 00 08 00 02 44 18", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CrcHolds(Hex(c.frame)), c.holds) << c.frame;

    std::vector<std::uint8_t> frame = Hex("01 04 01 00 00 02");
    AppendCrc(frame);
    EXPECT_EQ(ToHex(frame), "01 04 01 00 00 02 70 37");
    EXPECT_TRUE(CrcHolds(frame));
    std::vector<std::uint8_t> empty;
    // Nothing precedes the CRC here, so the starting value itself is appended; CrcHolds accepts
    // the same two bytes above.
    AppendCrc(empty);
    EXPECT_EQ(ToHex(empty), "FF FF");
}

TEST(FloatCodec, MostSignificantByteFirst) {
    struct Case {
        float value;
        const char* bytes;
    };
    const Case cases[] = {
        {1.0f, "3F 80 00 00"},  {2.0f, "40 00 00 00"},   {9600.0f, "46 16 00 00"},
        {0.0f, "00 00 00 00"},  {-1.0f, "BF 80 00 00"},  {123.45f, "42 F6 E6 66"},
        {44.0f, "42 30 00 00"}, {255.0f, "43 7F 00 00"}, {4294967296.0f, "4F 80 00 00"},
        {-0.0f, "80 00 00 00"},
    };
    for (const Case& c : cases) {
        std::uint8_t out[4] = {};
        EncodeFloat(c.value, out);
        EXPECT_EQ(ToHex(out), c.bytes) << c.value;
        // Compares bits and not values, since -0.0f == 0.0f would hide a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(DecodeFloat(Hex(c.bytes).data())),
                  std::bit_cast<std::uint32_t>(c.value))
            << c.bytes;
    }
}

// A decoder that passes the value through floating-point arithmetic could turn a signalling NaN
// such as 0x7F800001 into the quiet 0x7FC00001. Moving the bits unchanged avoids that.
TEST(FloatCodec, DecodesEveryBitPatternUnchanged) {
    // Special patterns first, then random ones: NaN payloads and signs must survive.
    std::vector<std::uint32_t> patterns = {0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00001,
                                           0x7F800001, 0x00000001, 0x80000001, 0x7F7FFFFF};
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i)
        patterns.push_back(static_cast<std::uint32_t>(rng()));
    for (std::uint32_t bits : patterns) {
        // Spells the pattern out from the top byte down, independently of the host's byte order.
        const std::uint8_t in[4] = {
            static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
        const float value = DecodeFloat(in);
        // NaN is unequal to itself, so a float comparison would fail even on a correct result.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(value), bits);
        std::uint8_t out[4] = {};
        EncodeFloat(value, out);
        ASSERT_EQ(ToHex(out), ToHex(in));
    }
}

// A read asks for 00 02 registers, which is the four bytes of one float. A write adds the byte
// count 04 and the float before the CRC, 13 bytes in all, and a vendor request has just five.
TEST(RequestBuilders, WorkedRequests) {
    EXPECT_EQ(ToHex(BuildReadRequest(0, FC_READ_HOLDING, REG_METER_NUMBER)),
              "00 03 00 08 00 02 44 18");
    EXPECT_EQ(ToHex(BuildReadRequest(1, FC_READ_HOLDING, REG_BAUD_RATE)),
              "01 03 00 00 00 02 C4 0B");
    EXPECT_EQ(ToHex(BuildReadRequest(1, FC_READ_INPUT, REG_ENERGY)), "01 04 01 00 00 02 70 37");
    EXPECT_EQ(ToHex(BuildWriteRequest(1, REG_BAUD_RATE, 9600.0f)),
              "01 10 00 00 00 02 04 46 16 00 00 07 23");
    EXPECT_EQ(ToHex(BuildWriteRequest(1, REG_RELAY, 1.0f)),
              "01 10 00 10 00 02 04 3F 80 00 00 FF 5F");
    EXPECT_EQ(ToHex(BuildVendorRequest(1, VENDOR_CLEAR_ENERGY)), "01 AA 01 9F 60");
    EXPECT_EQ(ToHex(BuildVendorRequest(1, VENDOR_INIT_METER)), "01 AA 03 1E A1");
}

TEST(RequestBuilders, HighRegisterByteAndEveryAddressCarryTheirCrc) {
    // An int counter, because a std::uint8_t wraps from 255 to 0 and the loop would not end.
    for (int address = 0; address <= 255; ++address) {
        const auto a = static_cast<std::uint8_t>(address);
        // Two different bytes in the register number, so that swapped or dropped halves are
        // noticed.
        const auto read = BuildReadRequest(a, FC_READ_INPUT, 0xABCD);
        EXPECT_EQ(read[0], a);
        EXPECT_EQ(read[2], 0xAB);
        EXPECT_EQ(read[3], 0xCD);
        const auto write = BuildWriteRequest(a, 0x1234, -2.5f);
        EXPECT_EQ(write[2], 0x12);
        EXPECT_EQ(write[3], 0x34);
        const auto vendor = BuildVendorRequest(a, 0x7F);
        EXPECT_EQ(vendor[2], 0x7F);
        // Spans let frames of 8, 13 and 5 bytes share the same check.
        for (std::span<const std::uint8_t> frame :
             {std::span<const std::uint8_t>(read), std::span<const std::uint8_t>(write),
              std::span<const std::uint8_t>(vendor)}) {
            // The CRC covers everything except its own two bytes.
            const std::uint16_t crc = BitwiseCrc16(frame.first(frame.size() - 2));
            ASSERT_EQ(frame[frame.size() - 2], crc & 0xFF) << ToHex(frame);
            ASSERT_EQ(frame[frame.size() - 1], crc >> 8) << ToHex(frame);
        }
    }
}

// Keeps the low eight bits: 300 is 256 + 44 and gives 44, and -1 has all bits set and gives 255.
TEST(IntegerRules, ByteRule) {
    const std::pair<std::int32_t, float> cases[] = {
        {0, 0.0f},
        {1, 1.0f},
        {255, 255.0f},
        {256, 0.0f},
        {300, 44.0f},
        {-1, 255.0f},
        {-256, 0.0f},
        {std::numeric_limits<std::int32_t>::max(), 255.0f},
        {std::numeric_limits<std::int32_t>::min(), 0.0f},
    };
    for (const auto& [n, expected] : cases)
        EXPECT_EQ(ByteRuleValue(n), expected) << n;
}

// The integer is read as unsigned 32-bit and then rounded to a float. -1 becomes 4294967295, whose
// nearest float is 4294967296. Above 2^24 floats are 2 apart, so odd numbers lie halfway between
// two of them.
TEST(IntegerRules, UnsignedRuleRoundsToNearestEven) {
    const std::pair<std::int32_t, float> cases[] = {
        {1200, 1200.0f},
        {9600, 9600.0f},
        {2, 2.0f},
        {-1, 4294967296.0f},
        {std::numeric_limits<std::int32_t>::min(), 2147483648.0f},
        {16777217, 16777216.0f},  // halfway: to the even neighbour below
        {16777219, 16777220.0f},  // halfway: to the even neighbour above
        {16777221, 16777220.0f},
    };
    for (const auto& [n, expected] : cases)
        EXPECT_EQ(UnsignedRuleValue(n), expected) << n;
}

}  // namespace
}  // namespace korvane::meter
