// A link to the meters on one line as an exchange sees it: bytes out, what comes back, and
// the line's settings. PortSession is the real one; a test can stand in a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "meter/traffic.h"

namespace korvane::cli {

using Clock = std::chrono::steady_clock;
using Chunk = std::vector<std::uint8_t>;

class Link {
public:
    virtual ~Link() = default;

    struct Event {
        enum class Kind { Received, TimedOut, Interrupted, Gone };
        Kind kind = Kind::TimedOut;
        std::vector<Chunk> chunks;  // Received: in arrival order
        Clock::time_point at;       // when they were taken
        // Received: taken past the deadline, but already held by the driver when it was
        // reached (the program was held up, not the line).
        bool held = false;
    };

    // Changes the line settings without closing the link; false when it cannot.
    virtual bool Reconfigure(std::uint32_t baud, meter::LineParity parity) = 0;
    // Drops whatever has been received and not yet taken.
    virtual void DiscardInput() = 0;
    virtual bool Send(std::span<const std::uint8_t> bytes) = 0;
    // Waits for received bytes until deadline (none: for ever), a stop, or the link's loss.
    virtual Event Wait(std::optional<Clock::time_point> deadline) = 0;
    // The link has been lost since it opened.
    virtual bool gone() const = 0;
    // Whether the line has been seen (or said) to echo what is written.
    virtual bool LineEchoes() const = 0;
    virtual void NoteEcho() = 0;

    // Drops what arrives until `until`, a stop or the link's loss, and says which ended it.
    // A line that is never quiet hands bytes over on every wait, the deadline past or not:
    // the time decides the end, not a silence.
    Event::Kind WaitOut(Clock::time_point until) {
        for (;;) {
            const Event::Kind kind = Wait(until).kind;
            if (kind != Event::Kind::Received || Clock::now() >= until)
                return kind == Event::Kind::Received ? Event::Kind::TimedOut : kind;
        }
    }
    // A request that got no reply in time may still be answered late, and its reply would
    // look like the reply to a request of the same shape: noted here, so that the next
    // such request first waits the line out (WaitOutLateReply).
    void NoteUnanswered(std::span<const std::uint8_t> request, Clock::time_point until) {
        m_unanswered = Unanswered{Chunk(request.begin(), request.end()), until};
    }
    // Before request: when a request of the same meter and function went unanswered, drops
    // what arrives until its late reply can no longer be on its way. The wait's end: a
    // stop or the link's loss (Interrupted, Gone) ends it early, and then nothing is to be
    // sent.
    Event::Kind WaitOutLateReply(std::span<const std::uint8_t> request) {
        if (!m_unanswered)
            return Event::Kind::TimedOut;
        const Unanswered unanswered = std::move(*m_unanswered);
        m_unanswered.reset();
        const auto same = [&](std::size_t i) {
            return i < request.size() && i < unanswered.request.size() &&
                   request[i] == unanswered.request[i];
        };
        if (!same(0) || !same(1) || Clock::now() >= unanswered.until)
            return Event::Kind::TimedOut;
        return WaitOut(unanswered.until);
    }

protected:
    // The line was set to other settings: a late reply sent at the old ones cannot be read
    // as a whole frame at the new (a scan is not slowed by waiting one out).
    void ForgetUnanswered() { m_unanswered.reset(); }

private:
    struct Unanswered {
        Chunk request;
        Clock::time_point until;
    };
    std::optional<Unanswered> m_unanswered;
};

}  // namespace korvane::cli
