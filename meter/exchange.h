// One request and what the line brings back for it, as a pure object with the clock passed
// in: the adapter's echo taken off, the reply decided (meter/reply_decoder.h), its verdict
// (meter/traffic.h), and the missing reply told once its time is up. The dialog, the
// traffic monitor and korvane-cli all go through it, so they never disagree on a reply.
//
// Two ways of telling where a reply ends:
// - Framing::Chunk (the dialog): each chunk handed over already ended at a silence on the
//   line and is judged whole, chunk by chunk, under the last command; the echo is looked
//   for in the first chunk after a write (meter/echo.h). Every chunk gives an outcome; one
//   that answers another register request (ReplyOutcome::Kind::Mismatch) leaves the wait on.
// - Framing::Gather (korvane-cli): bytes gather until they make a whole reply: the
//   normal reply's length for the command (ExpectedReplyLength) or a 5-byte exception,
//   with a good CRC, after the echo. A reply that never becomes whole is judged as it
//   stands once the line has been silent for Settings::silence, and raw bytes (no command,
//   so no known length) always end that way. On a line known to echo, the first copy of
//   the request is the echo and the reply must follow it; that is the only way to tell
//   the echo of a vendor command from its reply, which repeats the request; on another
//   line a copy of a vendor request is the echo when more follows it, else the reply
//   once the silence has passed. A whole frame of a meter command that answers another
//   request (another meter's reply, a late reply to an earlier request, a reply to another
//   function or, for a write, to other registers) is passed over: only the meter asked,
//   with what was asked, ends the wait (a broadcast request takes any meter's answer).
// Only one request is outstanding: a new Sent replaces the one before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "meter/echo.h"
#include "meter/registers.h"
#include "meter/reply_decoder.h"
#include "meter/traffic.h"

namespace korvane::meter {

struct ExchangeOutcome {
    enum class Status {
        Echo,     // the chunk was the adapter's echo and nothing else (Framing::Chunk)
        Reply,    // reply holds the bytes decided as the reply
        NoReply,  // the wait ran out with no reply
    };
    Status status = Status::NoReply;
    std::int32_t tag = 0;             // the command the reply was decided for
    std::vector<std::uint8_t> echo;   // the adapter's copy of what was written, if it came
    std::vector<std::uint8_t> reply;  // Reply: the bytes decided
    ReplyOutcome decision;            // Reply: what they come to (DecideReply)
    std::string verdict;              // Reply: VerdictText of the decision; NoReply: kNoReplyText
    bool in_time = false;             // Reply: it ended the request's wait

    bool IsReply() const { return status == Status::Reply; }
};

class Exchange {
public:
    using Clock = ReplyWatch::Clock;

    enum class Framing { Chunk, Gather };

    struct Settings {
        Framing framing = Framing::Chunk;
        // Gather: how long the line must stay silent before bytes that make no whole reply
        // are judged as they stand.
        std::chrono::milliseconds silence{100};
        // Gather: the line is known to echo what is written (an echo has been seen on it).
        bool line_echoes = false;
        // Gather: the wait ends this long after the request at the latest, whatever the line
        // does (another device that never falls silent); none: only the silence ends it.
        std::optional<std::chrono::milliseconds> longest{};
    };

    Exchange() = default;
    explicit Exchange(Settings settings) : m_settings(settings) {}

    // A request went out at now: tag is its meter command (MC_NONE for raw bytes), and a
    // reply that does not begin by now + timeout is none.
    void Sent(std::int32_t tag, std::span<const std::uint8_t> request, Clock::time_point now,
              std::chrono::milliseconds timeout);
    // The same for a register request (meter/registers.h): its reply is whole at
    // RegisterReplyLength and decided by DecideRegisterReply under desc.
    void SentRegisters(const RegisterSpec& desc, std::span<const std::uint8_t> request,
                       Clock::time_point now, std::chrono::milliseconds timeout);
    // Bytes written that start no request of their own (the dialog's raw line): only their
    // echo is looked for, and the outstanding request keeps its wait.
    void Wrote(std::span<const std::uint8_t> bytes);
    // Later chunks are decided as replies to tag, without a new wait. The dialog decides by
    // its last command, which it keeps itself.
    void DecideAs(std::int32_t tag) { m_tag = tag; }

    // A chunk received at now, in the order received. Framing::Chunk: its outcome, for
    // every chunk that is not empty. Framing::Gather: the outcome once the chunk completes
    // the reply; nothing while it is still to come, and nothing for bytes that come after
    // the request has ended (late bytes, which the next request discards).
    std::optional<ExchangeOutcome> Received(std::span<const std::uint8_t> chunk,
                                            Clock::time_point now);
    // What the passing of time ends by now, once: a reply that the silence closes
    // (Framing::Gather), or the wait, with the NoReply outcome. Bytes received before now
    // are to be handed over first, so that events stay in time order.
    std::optional<ExchangeOutcome> Expired(Clock::time_point now);

    // When Expired next has something to tell; nullopt when nothing waits.
    std::optional<Clock::time_point> Deadline() const;
    // Framing::Gather: the echo of a request has been seen since the line was set up.
    bool LineEchoes() const { return m_settings.line_echoes; }
    std::int32_t tag() const { return m_tag; }

private:
    std::optional<ExchangeOutcome> ReceivedChunk(std::span<const std::uint8_t> chunk,
                                                 Clock::time_point now);
    std::optional<ExchangeOutcome> ReceivedGathered(std::span<const std::uint8_t> chunk,
                                                    Clock::time_point now);
    // Gather: the outcome once what has gathered makes a reply; silent: the line has been
    // quiet long enough to judge what is there as it stands.
    std::optional<ExchangeOutcome> Settle(bool silent);
    // Gather: takes the echo off the front of what has gathered, once it can be told;
    // false while the bytes so far could still be the start of it.
    bool SettleEcho(bool silent);
    // Whether the normal reply to the request is the request byte for byte (the vendor
    // function, a register write by 0x06), so that a lone copy may be the reply.
    bool ReplyRepeatsRequest() const;
    // Gather: the length of the whole reply at the front of what has gathered after the
    // echo, or 0 while there is none.
    std::size_t WholeReply() const;
    ExchangeOutcome Decided(std::span<const std::uint8_t> reply, bool in_time);
    ExchangeOutcome NoReply();
    void End();

    Settings m_settings;
    std::int32_t m_tag = 0;
    std::vector<std::uint8_t> m_request;
    std::optional<RegisterSpec> m_register;  // the request reads or writes these registers
    ReplyWatch m_watch;
    // Chunk
    EchoFilter m_filter;
    // Gather
    bool m_open = false;          // a request waits for its reply
    bool m_awaitingEcho = false;  // the echo may still be at the front of m_gathered
    bool m_loneCopy = false;      // raw bytes came back once, alone: the reply, if nothing follows
    std::vector<std::uint8_t> m_echo;
    std::vector<std::uint8_t> m_gathered;
    Clock::time_point m_lastByte;
    Clock::time_point m_sentAt;
};

}  // namespace korvane::meter
