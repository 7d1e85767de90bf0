/*
 * Sent keeps a copy of the frame written, and Split compares it with the start of the next
 * non-empty chunk. The spans Split returns point into the caller's chunk, so they last only as
 * long as its bytes do.
 */
#include "meter/echo.h"

#include <algorithm>
#include <cstddef>

#include "meter/frame_codec.h"

namespace korvane::meter {

namespace {

constexpr std::size_t kFunctionByte = 1;

}  // namespace

void EchoFilter::Sent(std::span<const std::uint8_t> frame) {
    if (frame.empty())
        return;
    m_frame.assign(frame.begin(), frame.end());
    m_awaitingEcho = true;
}

EchoSplit EchoFilter::Split(std::span<const std::uint8_t> chunk) {
    const EchoSplit split{.echo = chunk.first(0), .rest = chunk};
    // An empty read carries nothing, so the echo may still come in the next one.
    if (!m_awaitingEcho || chunk.empty())
        return split;
    // Cleared before the comparison, so a mismatch or a chunk shorter than the frame also uses up
    // the one attempt.
    m_awaitingEcho = false;
    const std::size_t length = m_frame.size();
    if (chunk.size() < length || !std::equal(m_frame.begin(), m_frame.end(), chunk.begin()))
        return split;
    if (chunk.size() == length) {
        if (length > kFunctionByte && m_frame[kFunctionByte] == FC_VENDOR)
            return split;
        return {.echo = chunk, .rest = chunk.subspan(length), .echo_only = true};
    }
    return {.echo = chunk.first(length), .rest = chunk.subspan(length)};
}

}  // namespace korvane::meter
