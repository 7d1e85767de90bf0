#include "cli/exchange.h"

#include "meter/frame_codec.h"
#include "meter/reply_decoder.h"

namespace korvane::cli {

using namespace korvane::meter;

namespace {

// What one chunk comes to; nullopt while the reply is still to come.
std::optional<Outcome> Judge(MeterCommand tag, const Chunk& chunk) {
    Outcome outcome;
    if (tag == MC_NONE) {
        if (chunk.empty())
            return std::nullopt;
        outcome.code = kExitOk;
        outcome.text = FrameHex(chunk);
        return outcome;
    }
    const ReplyOutcome decided = DecideReply(tag, chunk);
    using Kind = ReplyOutcome::Kind;
    switch (decided.kind) {
        case Kind::Nothing:
            return std::nullopt;
        case Kind::TooShort:
            // A stray byte or two is no reply; a whole frame too short for its command is.
            if (chunk.size() < 2)
                return std::nullopt;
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

std::size_t ReplyLength(MeterCommand tag) {
    const MeterCommandInfo* info = FindCommand(tag);
    if (!info)
        return 256;  // raw bytes: the longest Modbus RTU frame
    switch (info->shape) {
        case RequestShape::Read:
            return 5 + kValueBytes;
        case RequestShape::Write:
            return 8;
        case RequestShape::Vendor:
            return kVendorRequestLength;
    }
    return 256;
}

}  // namespace

std::uint32_t DefaultTimeoutMs(MeterCommand tag, std::uint32_t baud, LineParity parity) {
    const std::uint64_t bits = ReplyLength(tag) * (parity == LineParity::None ? 10u : 11u);
    return static_cast<std::uint32_t>((bits * 1000 + baud - 1) / baud) + 1000;
}

Outcome Exchange(MeterLink& link, MeterCommand tag, std::span<const std::uint8_t> request,
                 std::uint32_t timeout_ms) {
    Chunk received;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeout_ms);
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
    for (;;) {
        MeterLink::Event event = link.Wait(deadline);
        if (event.kind == MeterLink::Event::Kind::TimedOut)
            return finish(ended(kExitNoReply), event.at);
        if (event.kind == MeterLink::Event::Kind::Interrupted)
            return finish(ended(kExitInterrupted), event.at);
        for (const Chunk& chunk : event.chunks) {
            received.insert(received.end(), chunk.begin(), chunk.end());
            if (auto judged = Judge(tag, chunk))
                return finish(std::move(*judged), event.at);
        }
    }
}

}  // namespace korvane::cli
