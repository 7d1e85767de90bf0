#include "cli/exchange.h"

#include "meter/echo.h"
#include "meter/frame_codec.h"
#include "meter/reply_decoder.h"
#include "meter/traffic.h"

namespace korvane::cli {

using namespace korvane::meter;

namespace {

// What one chunk comes to; nullopt while the reply is still to come.
std::optional<Outcome> Judge(MeterCommand tag, std::span<const std::uint8_t> chunk) {
    const ReplyOutcome decided = DecideReply(tag, chunk);
    Outcome outcome;
    outcome.verdict = VerdictText(decided);
    using Kind = ReplyOutcome::Kind;
    if (decided.kind == Kind::TooShort && chunk.size() < 2)
        return std::nullopt;  // a stray byte is no reply
    if (tag == MC_NONE) {
        // Raw bytes: whatever comes first is the reply, and the verdict says whether it is
        // a whole frame.
        outcome.code = kExitOk;
        outcome.text = FrameHex(chunk);
        return outcome;
    }
    switch (decided.kind) {
        case Kind::Nothing:
            return std::nullopt;
        case Kind::TooShort:
            outcome.code = kExitBadFrame;
            outcome.problem = "too short";
            return outcome;
        case Kind::BadFrame:
            outcome.code = kExitBadFrame;
            outcome.problem = "CRC error";
            return outcome;
        case Kind::Failure:
        case Kind::Exception:
            outcome.code = kExitRefused;
            break;
        default:
            outcome.code = kExitOk;
            break;
    }
    outcome.text = decided.text;
    outcome.value = decided.number;
    outcome.exception = decided.exception_code;
    return outcome;
}

}  // namespace

Outcome Exchange(MeterLink& link, MeterCommand tag, std::span<const std::uint8_t> request,
                 std::uint32_t timeout_ms) {
    Chunk received;
    const auto start = Clock::now();
    const auto finish = [&](Outcome result, Clock::time_point at) {
        result.request.assign(request.begin(), request.end());
        result.received = std::move(received);
        result.elapsed_ms = std::chrono::duration<double, std::milli>(at - start).count();
        return result;
    };
    const auto ended = [&](ExitCode code, std::string problem = {}) {
        Outcome result;
        result.code = code;
        result.problem = std::move(problem);
        return result;
    };
    if (!link.Send(request))
        return finish(ended(kExitFailure, "the request could not be written to the port"),
                      Clock::now());
    ReplyWatch watch;
    watch.Sent(tag, start, std::chrono::milliseconds(timeout_ms));
    const Clock::time_point deadline = *watch.Deadline();
    EchoFilter filter;
    filter.Sent(request);
    Chunk echo;
    const auto with_echo = [&](Outcome result) {
        result.echo = echo;
        return result;
    };
    for (;;) {
        MeterLink::Event event = link.Wait(deadline);
        if (event.kind == MeterLink::Event::Kind::Interrupted)
            return finish(ended(kExitInterrupted), event.at);
        if (event.kind == MeterLink::Event::Kind::Gone)
            return finish(ended(kExitFailure, kPortGone), event.at);
        // Bytes taken after the deadline came too late to count as the reply.
        if (watch.Expired(event.at) || event.kind == MeterLink::Event::Kind::TimedOut) {
            // Raw bytes may be a request whose normal reply repeats it (Modbus 0x05, 0x06),
            // so a lone copy of them is the reply when nothing follows it.
            if (tag == MC_NONE && !echo.empty()) {
                Outcome copy = *Judge(tag, echo);
                return finish(std::move(copy), event.at);
            }
            Outcome none = with_echo(ended(kExitNoReply));
            none.verdict = kNoReplyText;
            return finish(std::move(none), event.at);
        }
        watch.Received(event.at);
        for (const Chunk& chunk : event.chunks) {
            received.insert(received.end(), chunk.begin(), chunk.end());
            const EchoSplit split = filter.Split(chunk);
            if (split.HasEcho())
                echo.assign(split.echo.begin(), split.echo.end());
            if (split.echo_only)
                continue;
            if (auto judged = Judge(tag, split.rest))
                return finish(with_echo(std::move(*judged)), event.at);
        }
    }
}

}  // namespace korvane::cli
