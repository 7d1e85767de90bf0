#include "cli/session/exchange.h"

#include <functional>

#include "meter/address_list.h"
#include "meter/exchange.h"
#include "meter/frame_codec.h"
#include "meter/meter_commands.h"
#include "meter/modbus_exception.h"
#include "meter/reply_decoder.h"
#include "meter/traffic.h"

namespace korvane::cli {

using meter::ExchangeOutcome;
using meter::FrameHex;
using meter::MC_NONE;
using meter::MeterCommand;
using meter::ReplyOutcome;

namespace {

// The port's loss, and what the other end said before it, when that was a line of text: a
// serial server whose line another client holds says "Port already in use" and closes.
std::string GoneText(const Chunk& received) {
    constexpr std::size_t kLongest = 80;
    std::string text;
    for (std::uint8_t b : received) {
        if (b == '\r' || b == '\n') {
            if (!text.empty() && text.back() != ' ')
                text += ' ';
        } else if (b < 0x20 || b > 0x7E) {
            return kPortGone;
        } else {
            text += static_cast<char>(b);
        }
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    if (text.size() < 4)
        return kPortGone;
    if (text.size() > kLongest)
        text = text.substr(0, kLongest) + "...";
    return std::string(kPortGone) + "; before it went, it said \"" + text + "\"";
}

// What the exchange's outcome means for the program: its status and words. raw: the
// request was raw bytes, whose reply is what came.
Outcome Judged(const ExchangeOutcome& decided, bool raw) {
    Outcome outcome;
    outcome.verdict = decided.verdict;
    outcome.echo = decided.echo;
    if (decided.status != ExchangeOutcome::Status::Reply)
        return outcome;  // no reply
    using Kind = ReplyOutcome::Kind;
    const ReplyOutcome& reply = decided.decision;
    if (raw) {
        // Raw bytes: the reply is what came, and the verdict says whether it is a whole
        // frame.
        outcome.result = Result::Ok;
        outcome.text = FrameHex(decided.reply);
        return outcome;
    }
    switch (reply.kind) {
        case Kind::TooShort:
            outcome.result = Result::BadFrame;
            outcome.problem = "too short";
            return outcome;
        case Kind::Mismatch:
            outcome.result = Result::BadFrame;
            outcome.problem = "the reply answers another request";
            return outcome;
        case Kind::BadFrame:
        case Kind::Nothing:
            outcome.result = Result::BadFrame;
            outcome.problem = "CRC error";
            return outcome;
        case Kind::Failure:
            outcome.result = Result::Refused;
            break;
        case Kind::Exception:
            outcome.result =
                reply.exception_code == meter::kGatewayPathUnavailable ? Result::GatewayPath
                : reply.exception_code == meter::kGatewayTargetNoReply ? Result::GatewayNoReply
                                                                       : Result::Refused;
            break;
        case Kind::Value:
        case Kind::Parity:
        case Kind::Success:
            outcome.result = Result::Ok;
            break;
    }
    outcome.text = reply.text;
    outcome.value = reply.number;
    outcome.exception = reply.exception_code;
    return outcome;
}

// The exchange of request, which start tells the meter library about; broadcast_write:
// no reply is to come.
Outcome Run(Link& link, std::span<const std::uint8_t> request, std::uint32_t timeout_ms, bool raw,
            bool broadcast_write,
            const std::function<void(meter::Exchange&, Clock::time_point,
                                     std::chrono::milliseconds)>& sent);

}  // namespace

bool IsBroadcastWrite(MeterCommand tag, std::span<const std::uint8_t> request) {
    const meter::MeterCommandInfo* info = meter::FindCommand(tag);
    return info && !request.empty() && request[0] == meter::kBroadcastAddress &&
           info->shape != meter::RequestShape::Read;
}

Outcome Exchange(Link& link, MeterCommand tag, std::span<const std::uint8_t> request,
                 std::uint32_t timeout_ms) {
    return Run(
        link, request, timeout_ms, tag == MC_NONE, IsBroadcastWrite(tag, request),
        [&](meter::Exchange& exchange, Clock::time_point at, std::chrono::milliseconds timeout) {
            exchange.Sent(tag, request, at, timeout);
        });
}

Outcome ExchangeRegisters(Link& link, const meter::RegisterSpec& desc,
                          std::span<const std::uint8_t> request, std::uint32_t timeout_ms) {
    const bool broadcast_write =
        request.size() > 1 && request[0] == meter::kBroadcastAddress &&
        (request[1] == meter::FC_WRITE_SINGLE || request[1] == meter::FC_WRITE_MULTIPLE);
    return Run(
        link, request, timeout_ms, false, broadcast_write,
        [&](meter::Exchange& exchange, Clock::time_point at, std::chrono::milliseconds timeout) {
            exchange.SentRegisters(desc, request, at, timeout);
        });
}

namespace {

Outcome Run(Link& link, std::span<const std::uint8_t> request, std::uint32_t timeout_ms, bool raw,
            bool broadcast_write,
            const std::function<void(meter::Exchange&, Clock::time_point,
                                     std::chrono::milliseconds)>& sent) {
    const Link::Event::Kind waited = link.WaitOutLateReply(request);
    // What came before the request is no reply to it.
    link.DiscardInput();
    Chunk received;
    const auto start = Clock::now();
    const auto finish = [&](Outcome result, Clock::time_point at) {
        result.request.assign(request.begin(), request.end());
        result.received = std::move(received);
        result.elapsed_ms = std::chrono::duration<double, std::milli>(at - start).count();
        return result;
    };
    const auto ended = [&](Result code, std::string problem = {}) {
        Outcome result;
        result.result = code;
        result.problem = std::move(problem);
        return result;
    };
    // A stop, or the port's loss, while the line was waited out: nothing is sent.
    if (waited == Link::Event::Kind::Interrupted)
        return finish(ended(Result::Interrupted), Clock::now());
    if (waited == Link::Event::Kind::Gone)
        return finish(ended(Result::Failed, kPortGone), Clock::now());
    if (!link.Send(request))
        return finish(
            ended(Result::Failed,
                  link.gone() ? kPortGone : "the request could not be written to the port"),
            Clock::now());
    const std::chrono::milliseconds timeout(timeout_ms);
    meter::Exchange exchange({.framing = meter::Exchange::Framing::Gather,
                              .silence = kReplySilence,
                              .line_echoes = link.LineEchoes(),
                              .longest = 2 * timeout});
    sent(exchange, start, timeout);
    const Clock::time_point reply_by = start + timeout;
    const auto done = [&](const ExchangeOutcome& decided, Clock::time_point at) {
        if (exchange.LineEchoes())
            link.NoteEcho();
        Outcome outcome = Judged(decided, raw);
        // Every meter takes a broadcast and none should answer it: whatever comes back
        // decides nothing.
        if (broadcast_write)
            outcome.result = Result::Sent;
        else if (outcome.result == Result::NoReply)
            link.NoteUnanswered(request, start + 2 * timeout);
        return finish(std::move(outcome), at);
    };
    bool held_taken = false;
    for (;;) {
        Link::Event event = link.Wait(exchange.Deadline());
        if (event.kind == Link::Event::Kind::Interrupted)
            return finish(ended(Result::Interrupted), event.at);
        // A reply cut short by an unplug is the port's loss, not a bad frame.
        if (event.kind == Link::Event::Kind::Gone)
            return finish(ended(Result::Failed, GoneText(received)), event.at);
        // The bytes taken came before the moment they were taken: they go first, and only
        // then is the time up.
        // Bytes the driver held at the time-out were there in time, however late this
        // program took them.
        Clock::time_point taken = event.at;
        if (event.held && !held_taken && taken >= reply_by) {
            taken = reply_by - Clock::duration(1);
            held_taken = true;
        }
        for (const Chunk& chunk : event.chunks) {
            received.insert(received.end(), chunk.begin(), chunk.end());
            if (auto decided = exchange.Received(chunk, taken))
                return done(*decided, event.at);
        }
        if (auto decided = exchange.Expired(event.at))
            return done(*decided, event.at);
    }
}

}  // namespace

}  // namespace korvane::cli
