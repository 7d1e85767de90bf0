// One request and its reply: send, wait up to the time-out, judge what came back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cli/session/link.h"
#include "cli/session/result.h"
#include "meter/meter_commands.h"
#include "meter/registers.h"

namespace korvane::cli {

inline constexpr const char* kPortGone = "the port went away (adapter unplugged?)";

struct Outcome {
    Result result = Result::NoReply;
    std::string text;              // the reply as the dialog shows it (hex for raw bytes)
    std::optional<double> value;   // read commands: the number read
    std::optional<int> exception;  // refused: the Modbus exception code
    std::string problem;           // bad frame: what is wrong with it
    std::string verdict;           // the meter library's one-line verdict on the reply
    Chunk request;
    Chunk received;         // every byte that came, in order, an echo included
    Chunk echo;             // the adapter's echo of the request, when it sent one
    double elapsed_ms = 0;  // from the send to the reply being taken
};

// How long the line stays quiet before bytes that make no whole reply (raw bytes, or a
// malformed reply) are taken as they stand: the dialog's silence.
inline constexpr std::chrono::milliseconds kReplySilence{100};

// Drops what came before, sends the request and waits for its reply (meter/exchange.h): a
// meter command's reply ends as soon as it is whole; raw bytes (tag MC_NONE) end at the
// silence after them. The echo of the request from a half-duplex adapter is recognised
// and not taken for the reply, and what the line taught of its echo is kept on the link.
// The reply must come from the meter asked (any meter, for a broadcast) and answer what
// was asked; after a request that went unanswered, the next one to the same meter with
// the same function first waits out one more time-out, so a late reply cannot answer it.
// However the line behaves, the wait ends by twice the time-out. Bytes the driver already
// held when the time-out was reached count as in time: the meter answered, the program
// was late. A broadcast write gets no reply: its result is Sent.
// A write or vendor command to every meter at once.
bool IsBroadcastWrite(meter::MeterCommand tag, std::span<const std::uint8_t> request);

Outcome Exchange(Link& link, meter::MeterCommand tag, std::span<const std::uint8_t> request,
                 std::uint32_t timeout_ms);

// The same for a register request (meter/registers.h): it ends as soon as its reply is
// whole, and desc decides what the reply comes to.
Outcome ExchangeRegisters(Link& link, const meter::RegisterSpec& desc,
                          std::span<const std::uint8_t> request, std::uint32_t timeout_ms);

}  // namespace korvane::cli
