// One request and its reply: send, wait up to the time-out, judge what came back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cli/cli_options.h"
#include "cli/meter_link.h"
#include "meter/meter_commands.h"

namespace korvane::cli {

inline constexpr const char* kPortGone = "the port went away (adapter unplugged?)";

struct Outcome {
    ExitCode code = kExitNoReply;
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

// tag MC_NONE sends raw bytes and takes the first chunk that comes as the reply. The echo of
// the request from a half-duplex adapter is recognised and not taken for the reply.
Outcome Exchange(MeterLink& link, meter::MeterCommand tag, std::span<const std::uint8_t> request,
                 std::uint32_t timeout_ms);

}  // namespace korvane::cli
