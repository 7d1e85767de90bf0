// What a command came to, as a value: the layers below the program's edge pass it up, and
// only main turns it into an exit status (cli/output/exit_status.h).
#pragma once

namespace korvane::cli {

enum class Result {
    Ok,
    Sent,         // a broadcast went out; no meter answers one, so no reply tells how it went
    Failed,       // the port went away or failed after opening, or the output failed
    Usage,        // the command line (or a plan) cannot be used; nothing was sent
    PortFailed,   // the port could not be opened
    NoReply,      // the meter did not answer in time
    BadFrame,     // what came back is not a whole, valid reply
    Refused,      // the meter answered with a refusal
    // A Modbus TCP gateway's own exceptions: the meter behind it was not reached (0x0A,
    // no path to it) or did not answer the gateway (0x0B).
    GatewayPath,
    GatewayNoReply,
    Interrupted,  // a stop signal cut the command short
};

}  // namespace korvane::cli
