// Half-duplex RS-485 adapters that leave their receiver on send every byte written back
// ahead of the meter's reply. This recognises that echo, so that only the reply is
// decoded; a line without echo comes through unchanged.
//
// The echo is looked for once per send, in the first non-empty chunk received after it:
// - a chunk that begins with the whole frame sent and holds more bytes has the frame taken
//   off its front, and the rest is the reply;
// - a chunk that is exactly the frame is the echo alone, and nothing is decoded; except
//   for the vendor function 0xAA, whose normal reply is the request byte for byte, so the
//   chunk is decoded as a reply (and gives "成功", as the reply would);
// - anything else, and every later chunk, is left whole.
// This is safe because no reply to functions 0x03, 0x04 or 0x10 begins with its request.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane::meter {

// What one received chunk holds: the chunk is echo followed by rest, both spans within it.
struct EchoSplit {
    std::span<const std::uint8_t> echo;  // the frame sent, taken off the front; empty if none
    std::span<const std::uint8_t> rest;  // what is left to decode as the reply
    bool echo_only = false;              // the chunk was the echo and nothing else

    bool HasEcho() const { return !echo.empty(); }
};

class EchoFilter {
public:
    // Remembers the bytes just written (a meter command's request or the raw line's bytes)
    // as the frame whose echo the next chunk may begin with. Writing nothing changes nothing.
    void Sent(std::span<const std::uint8_t> frame);

    // Splits one received chunk, in the order received.
    EchoSplit Split(std::span<const std::uint8_t> chunk);

private:
    std::vector<std::uint8_t> m_frame;
    // True from a send until the first non-empty chunk after it.
    bool m_awaitingEcho = false;
};

}  // namespace korvane::meter
