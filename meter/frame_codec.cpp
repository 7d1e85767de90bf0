#include "meter/frame_codec.h"

#include <bit>

#include "meter/framing.h"
#include "meter/hex_text.h"

namespace korvane::meter {
namespace {

// Entry i is four one-bit steps of the reflected polynomial applied to i.
constexpr std::array<std::uint16_t, 16> MakeNibbleTable() {
    std::array<std::uint16_t, 16> table{};
    for (unsigned i = 0; i < table.size(); ++i) {
        std::uint16_t value = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 4; ++bit)
            value = (value & 1u) ? static_cast<std::uint16_t>((value >> 1) ^ 0xA001u)
                                 : static_cast<std::uint16_t>(value >> 1);
        table[i] = value;
    }
    return table;
}

constexpr std::array<std::uint16_t, 16> kNibbleTable = MakeNibbleTable();
// Stops the build if the polynomial or the step count changes. Entry 8 shifts down to 1 in three
// steps, and the fourth gives 0xA001.
static_assert(kNibbleTable[1] == 0xCC01 && kNibbleTable[8] == 0xA001 && kNibbleTable[15] == 0x4400);

inline std::uint16_t CrcStep(std::uint16_t crc, std::uint8_t byte) {
    // The low half of the byte goes first, and the high half must meet the CRC already updated by
    // it. From 0xFFFF, byte 0x01 picks entry 14 (0x8801) twice: 0x0FFF ^ 0x8801 = 0x87FE, then
    // 0x087F ^ 0x8801 = 0x807E.
    crc = static_cast<std::uint16_t>((crc >> 4) ^ kNibbleTable[(crc ^ byte) & 0x0Fu]);
    return static_cast<std::uint16_t>((crc >> 4) ^ kNibbleTable[(crc ^ (byte >> 4)) & 0x0Fu]);
}

}  // namespace

std::uint16_t Crc16(const std::uint8_t* bytes, std::uint16_t length) {
    std::uint16_t crc = 0xFFFF;
    while (length-- != 0)
        crc = CrcStep(crc, *bytes++);
    return crc;
}

std::uint16_t Crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : bytes)
        crc = CrcStep(crc, b);
    return crc;
}

bool CrcHolds(std::span<const std::uint8_t> frame) {
    const std::size_t n = frame.size();
    // The length test comes first so that n - 2 cannot wrap.
    return n >= 2 && Crc16(frame.first(n - 2)) == (frame[n - 2] | frame[n - 1] << 8);
}

// The CRC of all but the last two bytes, stored in those two.
void StoreCrc(std::span<std::uint8_t> frame) {
    // The frame must hold at least two bytes, or n - 2 wraps around.
    const std::size_t n = frame.size();
    const std::uint16_t crc = Crc16(frame.first(n - 2));
    frame[n - 2] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[n - 1] = static_cast<std::uint8_t>(crc >> 8);
}

void AppendCrc(std::vector<std::uint8_t>& frame) {
    // Growing the vector may move its bytes, so spans and pointers into it taken earlier no longer
    // hold.
    frame.resize(frame.size() + 2);
    StoreCrc(frame);
}

void EncodeFloat(float value, std::uint8_t* out) {
    // Shifting the integer makes the order independent of the host's: 1.0f is 0x3F800000 and gives
    // 3F 80 00 00.
    const auto bits = std::bit_cast<std::uint32_t>(value);
    out[0] = static_cast<std::uint8_t>(bits >> 24);
    out[1] = static_cast<std::uint8_t>(bits >> 16);
    out[2] = static_cast<std::uint8_t>(bits >> 8);
    out[3] = static_cast<std::uint8_t>(bits);
}

float DecodeFloat(const std::uint8_t* in) {
    // Each byte is widened before its shift, so a set top bit in in[0] does not land in the sign
    // of an int.
    const std::uint32_t bits = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
                               (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
    return std::bit_cast<float>(bits);
}

ReadPdu BuildReadPdu(std::uint8_t function, std::uint16_t first_register) {
    return {function, static_cast<std::uint8_t>(first_register >> 8),
            static_cast<std::uint8_t>(first_register & 0xFF), 0x00, kValueRegisters};
}

WritePdu BuildWritePdu(std::uint16_t first_register, float value) {
    WritePdu pdu{FC_WRITE_MULTIPLE,
                 static_cast<std::uint8_t>(first_register >> 8),
                 static_cast<std::uint8_t>(first_register & 0xFF),
                 0x00,
                 kValueRegisters,
                 kValueBytes};
    EncodeFloat(value, &pdu[6]);
    return pdu;
}

VendorPdu BuildVendorPdu(std::uint8_t sub_code) {
    return {FC_VENDOR, sub_code};
}

ReadRequest BuildReadRequest(std::uint8_t address, std::uint8_t function,
                             std::uint16_t first_register) {
    return RtuFrame(address, BuildReadPdu(function, first_register));
}

WriteRequest BuildWriteRequest(std::uint8_t address, std::uint16_t first_register, float value) {
    return RtuFrame(address, BuildWritePdu(first_register, value));
}

VendorRequest BuildVendorRequest(std::uint8_t address, std::uint8_t sub_code) {
    return RtuFrame(address, BuildVendorPdu(sub_code));
}

float ByteRuleValue(std::int32_t n) {
    return static_cast<float>(static_cast<std::uint8_t>(n));
}

float UnsignedRuleValue(std::int32_t n) {
    // Above 2^24 not every integer has a float of its own: 16777217 becomes 16777216.
    return static_cast<float>(static_cast<std::uint32_t>(n));
}

std::string FrameHex(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        // The space goes before every byte but the first, so none trails.
        if (!text.empty())
            text += ' ';
        text += kHexDigits[b >> 4];
        text += kHexDigits[b & 0x0F];
    }
    return text;
}

}  // namespace korvane::meter
