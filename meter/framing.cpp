#include "meter/framing.h"

#include <algorithm>

namespace korvane::meter {

std::vector<std::uint8_t> RtuFrame(std::uint8_t address, std::span<const std::uint8_t> pdu) {
    std::vector<std::uint8_t> frame;
    frame.reserve(pdu.size() + kRtuOverhead);
    frame.push_back(address);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    AppendCrc(frame);
    return frame;
}

std::optional<RtuPayload> RtuUnframe(std::span<const std::uint8_t> frame) {
    if (frame.size() < kRtuOverhead + 1 || !CrcHolds(frame))
        return std::nullopt;
    return RtuPayload{frame[0], frame.subspan(1, frame.size() - kRtuOverhead)};
}

std::vector<std::uint8_t> MbapFrame(std::uint16_t transaction, std::uint8_t unit,
                                    std::span<const std::uint8_t> pdu) {
    const auto length = static_cast<std::uint16_t>(pdu.size() + 1);
    // Sized once and filled in place: growing a vector built from the header's list makes
    // GCC 12 warn of a copy out of bounds that is not there.
    std::vector<std::uint8_t> frame(kMbapHeaderLength + pdu.size());
    frame[0] = static_cast<std::uint8_t>(transaction >> 8);
    frame[1] = static_cast<std::uint8_t>(transaction & 0xFF);
    frame[4] = static_cast<std::uint8_t>(length >> 8);
    frame[5] = static_cast<std::uint8_t>(length & 0xFF);
    frame[6] = unit;
    std::copy(pdu.begin(), pdu.end(), frame.begin() + kMbapHeaderLength);
    return frame;
}

std::optional<MbapHeader> ReadMbapHeader(std::span<const std::uint8_t> bytes, bool* bad) {
    *bad = false;
    if (bytes.size() < kMbapHeaderLength)
        return std::nullopt;
    MbapHeader header;
    header.transaction = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    const unsigned protocol = bytes[2] << 8 | bytes[3];
    header.length = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    header.unit = bytes[6];
    if (protocol != 0 || header.length < 2 || header.PduLength() > kMaxPduLength) {
        *bad = true;
        return std::nullopt;
    }
    return header;
}

}  // namespace korvane::meter
