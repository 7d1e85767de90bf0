// How a Modbus payload travels, kept apart from the payload itself.
//
// A payload (protocol data unit) is the function byte and its data; the request builders of
// frame_codec.h make one and know nothing of the line. On a serial line (RTU) the meter's
// address goes in front and the CRC behind; to a Modbus TCP gateway the 7-byte MBAP header
// goes in front (transaction, protocol 0, length, unit identifier), and TCP's own checks
// stand in for the CRC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "meter/frame_codec.h"

namespace korvane::meter {

// The address in front and the CRC behind.
inline constexpr std::size_t kRtuOverhead = 3;
inline constexpr std::size_t kMbapHeaderLength = 7;
// The longest payload either framing carries (an RTU frame holds at most 256 bytes).
inline constexpr std::size_t kMaxPduLength = 253;

// address, pdu, CRC low byte first.
template <std::size_t N>
std::array<std::uint8_t, N + kRtuOverhead> RtuFrame(std::uint8_t address,
                                                    const std::array<std::uint8_t, N>& pdu) {
    std::array<std::uint8_t, N + kRtuOverhead> frame{address};
    for (std::size_t i = 0; i < N; ++i)
        frame[1 + i] = pdu[i];
    StoreCrc(frame);
    return frame;
}
std::vector<std::uint8_t> RtuFrame(std::uint8_t address, std::span<const std::uint8_t> pdu);

// An RTU frame taken apart: pdu points into the frame it came from.
struct RtuPayload {
    std::uint8_t address = 0;
    std::span<const std::uint8_t> pdu;
};
// The frame's address and payload when it is at least address, function and CRC and the
// CRC holds; nullopt otherwise.
std::optional<RtuPayload> RtuUnframe(std::span<const std::uint8_t> frame);

struct MbapHeader {
    std::uint16_t transaction = 0;
    std::uint16_t length = 0;  // the bytes after the length field: unit and payload
    std::uint8_t unit = 0;
    // The payload's length, which follows the header.
    std::size_t PduLength() const { return length - 1u; }
};
// The MBAP header, then pdu.
std::vector<std::uint8_t> MbapFrame(std::uint16_t transaction, std::uint8_t unit,
                                    std::span<const std::uint8_t> pdu);
// The header at the start of bytes: nullopt while fewer than kMbapHeaderLength bytes are
// there, and for one that no Modbus TCP peer sends (another protocol than 0, a payload
// empty or longer than kMaxPduLength); *bad is set for the latter.
std::optional<MbapHeader> ReadMbapHeader(std::span<const std::uint8_t> bytes, bool* bad);

}  // namespace korvane::meter
