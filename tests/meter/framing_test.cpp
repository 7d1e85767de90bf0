#include "meter/framing.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/meter/test_support.h"

namespace korvane::meter {
namespace {

using testing::Hex;
using testing::ToHex;

TEST(Framing, OnePayloadTravelsAsRtuOrMbap) {
    const ReadPdu pdu = BuildReadPdu(FC_READ_INPUT, REG_ENERGY);
    EXPECT_EQ(ToHex(RtuFrame(1, pdu)), "01 04 01 00 00 02 70 37");
    EXPECT_EQ(ToHex(RtuFrame(1, std::span<const std::uint8_t>(pdu))), "01 04 01 00 00 02 70 37");
    // The unit identifier carries the address; the length counts it and the payload.
    EXPECT_EQ(ToHex(MbapFrame(0x1234, 7, pdu)), "12 34 00 00 00 06 07 04 01 00 00 02");
    EXPECT_EQ(ToHex(MbapFrame(1, 1, BuildVendorPdu(VENDOR_CLEAR_ENERGY))),
              "00 01 00 00 00 03 01 AA 01");
}

TEST(Framing, RtuUnframeTakesTheCheckedPayloadOnly) {
    const auto frame = Hex("05 10 00 08 00 02 04 42 C8 00 00 00 00");
    std::vector<std::uint8_t> sealed = frame;
    AppendCrc(sealed);
    const auto payload = RtuUnframe(sealed);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->address, 5);
    EXPECT_EQ(ToHex(payload->pdu), ToHex(std::span(frame).subspan(1)));

    sealed.back() ^= 1;
    EXPECT_FALSE(RtuUnframe(sealed));
    EXPECT_FALSE(RtuUnframe(Hex("01 81")));  // no room for a function and a CRC
}

TEST(Framing, MbapHeaderIsJudgedBeforeItsPayloadIsAwaited) {
    struct Case {
        const char* bytes;
        bool whole;
        bool bad;
    };
    const Case cases[] = {
        {"00 07 00 00 00 05 01 04 02", true, false},  // the payload may follow later
        {"00 07 00 00 00", false, false},             // the header is not all there yet
        {"00 07 00 01 00 05 01", false, true},        // not Modbus's protocol 0
        {"00 07 00 00 00 01 01", false, true},        // a unit without a function
        {"00 07 00 00 00 FF 01", false, true},        // longer than any Modbus payload
    };
    for (const Case& c : cases) {
        bool bad = false;
        const auto header = ReadMbapHeader(Hex(c.bytes), &bad);
        EXPECT_EQ(header.has_value(), c.whole) << c.bytes;
        EXPECT_EQ(bad, c.bad) << c.bytes;
        if (header) {
            EXPECT_EQ(header->transaction, 7);
            EXPECT_EQ(header->unit, 1);
            EXPECT_EQ(header->PduLength(), 4u);
        }
    }
}

}  // namespace
}  // namespace korvane::meter
