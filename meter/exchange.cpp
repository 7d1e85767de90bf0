#include "meter/exchange.h"

#include <algorithm>

#include "meter/frame_codec.h"
#include "meter/framing.h"
#include "meter/meter_commands.h"
#include "meter/traffic.h"

namespace korvane::meter {

namespace {

// Address, function with the exception bit, exception code and CRC.
constexpr std::size_t kExceptionReplyLength = 5;
constexpr std::size_t kFunctionByte = 1;

// A stray byte from a failing device is no reply (as DecideReply has it).
constexpr std::size_t kShortestReply = 2;

// Whether the bytes are a frame with a good CRC that DecideReply can read for tag.
bool Readable(std::int32_t tag, std::span<const std::uint8_t> frame) {
    const ReplyOutcome::Kind kind = DecideReply(tag, frame).kind;
    return kind != ReplyOutcome::Kind::BadFrame && kind != ReplyOutcome::Kind::TooShort;
}

// Whether a whole frame of a meter command's reply answers request: the meter asked (any,
// for a broadcast), the function asked (or its exception), and for a write its first
// register and count, for a vendor command its sub-code, for a read the byte count.
bool AnswersRequest(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply) {
    if (request.size() < 4 || reply.size() < 4)
        return false;
    if (request[0] != 0 && reply[0] != request[0])
        return false;
    const std::uint8_t function = request[kFunctionByte];
    // The vendor function has the exception bit set already: its reply repeats it.
    if (function == FC_VENDOR)
        return reply[kFunctionByte] == function && reply[2] == request[2];
    if (reply[kFunctionByte] == (function | FC_EXCEPTION_BIT))
        return true;
    if (reply[kFunctionByte] != function)
        return false;
    if (function == FC_WRITE_MULTIPLE)
        return reply.size() >= 6 && request.size() >= 6 &&
               std::equal(reply.begin() + 2, reply.begin() + 6, request.begin() + 2);
    // A read of count registers holds 2 bytes for each.
    return request.size() >= 6 && reply[2] == 2 * ((request[4] << 8) | request[5]);
}

}  // namespace

void Exchange::Sent(std::int32_t tag, std::span<const std::uint8_t> request, Clock::time_point now,
                    std::chrono::milliseconds timeout) {
    m_tag = tag;
    m_register.reset();
    m_request.assign(request.begin(), request.end());
    m_watch.Sent(tag, now, timeout);
    m_sentAt = now;
    m_filter.Sent(request);
    m_open = true;
    m_awaitingEcho = !request.empty();
    m_loneCopy = false;
    m_echo.clear();
    m_gathered.clear();
}

void Exchange::SentRegisters(const RegisterSpec& desc, std::span<const std::uint8_t> request,
                             Clock::time_point now, std::chrono::milliseconds timeout) {
    Sent(MC_NONE, request, now, timeout);
    m_register = desc;
}

void Exchange::Wrote(std::span<const std::uint8_t> bytes) {
    m_filter.Sent(bytes);
}

std::optional<ExchangeOutcome> Exchange::Received(std::span<const std::uint8_t> chunk,
                                                  Clock::time_point now) {
    if (chunk.empty())
        return std::nullopt;
    return m_settings.framing == Framing::Chunk ? ReceivedChunk(chunk, now)
                                                : ReceivedGathered(chunk, now);
}

std::optional<ExchangeOutcome> Exchange::ReceivedChunk(std::span<const std::uint8_t> chunk,
                                                       Clock::time_point now) {
    EchoSplit split = m_filter.Split(chunk);
    // A register write by 0x06 is answered with its request, like the vendor function.
    if (split.echo_only && m_register && ReplyRepeatsRequest())
        split = {.echo = chunk.first(0), .rest = chunk};
    if (split.echo_only) {
        ExchangeOutcome outcome;
        outcome.status = ExchangeOutcome::Status::Echo;
        outcome.tag = m_tag;
        outcome.echo.assign(split.echo.begin(), split.echo.end());
        return outcome;
    }
    // The echo is the adapter's, not the meter's: only a reply ends the wait, and only
    // one in time; a late one leaves the wait to expire.
    const std::optional<Clock::time_point> deadline = m_watch.Deadline();
    const bool in_time = deadline && now < *deadline;
    ExchangeOutcome outcome = Decided(split.rest, in_time);
    // A frame that answers another request (another meter's, a late one) leaves the wait to
    // the reply asked for, as Gather passes over it.
    if (outcome.decision.kind != ReplyOutcome::Kind::Mismatch)
        m_watch.Received(now);
    outcome.echo.assign(split.echo.begin(), split.echo.end());
    return outcome;
}

std::optional<ExchangeOutcome> Exchange::ReceivedGathered(std::span<const std::uint8_t> chunk,
                                                          Clock::time_point now) {
    if (!m_open)
        return std::nullopt;
    // A reply must begin before the wait runs out.
    const std::optional<Clock::time_point> deadline = m_watch.Deadline();
    if (m_gathered.empty() && deadline && now >= *deadline)
        return std::nullopt;
    m_gathered.insert(m_gathered.end(), chunk.begin(), chunk.end());
    m_lastByte = now;
    return Settle(false);
}

std::optional<ExchangeOutcome> Exchange::Settle(bool silent) {
    if (m_awaitingEcho && !SettleEcho(silent))
        return std::nullopt;
    std::size_t whole = WholeReply();
    while (whole && !m_register && !AnswersRequest(m_request, std::span(m_gathered).first(whole))) {
        m_gathered.erase(m_gathered.begin(),
                         m_gathered.begin() + static_cast<std::ptrdiff_t>(whole));
        whole = WholeReply();
    }
    if (m_gathered.empty())
        return std::nullopt;  // the echo alone, so far
    if (whole) {
        ExchangeOutcome outcome = Decided(std::span(m_gathered).first(whole), true);
        End();
        return outcome;
    }
    // More than any frame holds and no reply at its front: the silence would judge it as it
    // stands all the same, and a link that floods it (a network server) would fill memory
    // and the report first.
    const bool overlong =
        (m_register || FindCommand(m_tag)) && m_gathered.size() > kMaxPduLength + kRtuOverhead;
    if (!silent && !overlong)
        return std::nullopt;
    if (m_gathered.size() < kShortestReply) {
        m_gathered.clear();
        return std::nullopt;
    }
    // Malformed, or raw bytes of no known length: judged as they stand.
    ExchangeOutcome outcome = Decided(m_gathered, true);
    End();
    return outcome;
}

bool Exchange::SettleEcho(bool silent) {
    const std::size_t length = m_request.size();
    const std::size_t compared = std::min(length, m_gathered.size());
    if (!std::equal(m_gathered.begin(), m_gathered.begin() + static_cast<std::ptrdiff_t>(compared),
                    m_request.begin())) {
        m_awaitingEcho = false;  // no echo
        return true;
    }
    if (m_gathered.size() < length) {
        // The start of the request: the rest of the echo may follow, unless the line has
        // gone quiet.
        if (!silent)
            return false;
        m_awaitingEcho = false;
        return true;
    }
    if (m_gathered.size() == length) {
        if (!FindCommand(m_tag) && !m_register) {
            // Raw bytes may be a request whose normal reply repeats it (Modbus 0x05,
            // 0x06): a copy is the echo only when more follows it, or on a line known to
            // echo; a lone copy on another line is the reply when the wait ends.
            if (!silent)
                return false;
            m_loneCopy = !m_settings.line_echoes;
        } else if (ReplyRepeatsRequest() && !m_settings.line_echoes) {
            // The reply is the request byte for byte: on a line not known to echo,
            // the copy is the echo only when more follows it, and the reply once the line
            // has gone quiet behind it.
            if (!silent)
                return false;
            m_awaitingEcho = false;
            return true;
        } else {
            // No reply to 0x03, 0x04 or 0x10 begins with its whole request.
            m_settings.line_echoes = true;
        }
    } else {
        m_settings.line_echoes = true;
    }
    const auto end = m_gathered.begin() + static_cast<std::ptrdiff_t>(length);
    m_echo.assign(m_gathered.begin(), end);
    m_gathered.erase(m_gathered.begin(), end);
    m_awaitingEcho = false;
    return true;
}

bool Exchange::ReplyRepeatsRequest() const {
    const std::uint8_t function = m_request.size() > kFunctionByte ? m_request[kFunctionByte] : 0;
    return m_register ? function == FC_WRITE_SINGLE : function == FC_VENDOR;
}

std::size_t Exchange::WholeReply() const {
    const std::span<const std::uint8_t> gathered(m_gathered);
    if (m_register) {
        const auto whole = [&](std::size_t length) {
            return gathered.size() >= length && CrcHolds(gathered.first(length));
        };
        if (gathered.size() > kFunctionByte &&
            gathered[kFunctionByte] == (m_request[kFunctionByte] | FC_EXCEPTION_BIT))
            return whole(kExceptionReplyLength) ? kExceptionReplyLength : 0;
        const std::size_t expected = RegisterReplyLength(m_request);
        return expected && whole(expected) ? expected : 0;
    }
    const MeterCommandInfo* command = FindCommand(m_tag);
    if (!command)
        return 0;
    if (command->shape != RequestShape::Vendor && gathered.size() >= kExceptionReplyLength &&
        gathered[kFunctionByte] == (command->function | FC_EXCEPTION_BIT) &&
        Readable(m_tag, gathered.first(kExceptionReplyLength)))
        return kExceptionReplyLength;
    const std::size_t expected = ExpectedReplyLength(m_tag);
    if (gathered.size() >= expected && Readable(m_tag, gathered.first(expected)))
        return expected;
    return 0;
}

std::optional<ExchangeOutcome> Exchange::Expired(Clock::time_point now) {
    if (m_settings.framing == Framing::Chunk) {
        if (!m_watch.Expired(now))
            return std::nullopt;
        return NoReply();
    }
    if (!m_open)
        return std::nullopt;
    if (!m_gathered.empty()) {
        // Bytes that have begun a reply hold the wait open until the line goes quiet, or
        // the longest wait is over.
        const bool cut = m_settings.longest && now >= m_sentAt + *m_settings.longest;
        if (now - m_lastByte < m_settings.silence && !cut)
            return std::nullopt;
        if (std::optional<ExchangeOutcome> outcome = Settle(true))
            return outcome;
    }
    if (!m_watch.Expired(now))
        return std::nullopt;
    if (m_loneCopy && m_echo.size() >= kShortestReply) {
        const std::vector<std::uint8_t> copy = std::move(m_echo);
        m_echo.clear();
        ExchangeOutcome outcome = Decided(copy, true);
        End();
        return outcome;
    }
    ExchangeOutcome outcome = NoReply();
    End();
    return outcome;
}

std::optional<Exchange::Clock::time_point> Exchange::Deadline() const {
    if (m_settings.framing == Framing::Chunk)
        return m_watch.Deadline();
    if (!m_open)
        return std::nullopt;
    if (!m_gathered.empty()) {
        const Clock::time_point quiet = m_lastByte + m_settings.silence;
        return m_settings.longest ? std::min(quiet, m_sentAt + *m_settings.longest) : quiet;
    }
    return m_watch.Deadline();
}

ExchangeOutcome Exchange::Decided(std::span<const std::uint8_t> reply, bool in_time) {
    ExchangeOutcome outcome;
    outcome.status = ExchangeOutcome::Status::Reply;
    outcome.tag = m_tag;
    outcome.echo = m_echo;
    outcome.reply.assign(reply.begin(), reply.end());
    outcome.decision =
        m_register ? DecideRegisterReply(*m_register, m_request, reply) : DecideReply(m_tag, reply);
    outcome.verdict = VerdictText(outcome.decision);
    outcome.in_time = in_time;
    return outcome;
}

ExchangeOutcome Exchange::NoReply() {
    ExchangeOutcome outcome;
    outcome.status = ExchangeOutcome::Status::NoReply;
    outcome.tag = m_tag;
    outcome.echo = m_echo;
    outcome.verdict = std::string(kNoReplyText);
    return outcome;
}

void Exchange::End() {
    m_open = false;
    m_watch = {};
    m_awaitingEcho = false;
    m_loneCopy = false;
    m_gathered.clear();
}

}  // namespace korvane::meter
