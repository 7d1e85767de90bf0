// korvane-cli's exit statuses and the JSON status words, each mapped from a result value.
#pragma once

#include <string_view>

#include "cli/session/result.h"

namespace korvane::cli {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,  // the port went away or failed after opening, or output failed
                       // before the meter was sent anything
    kExitUsage = 2,
    kExitPort = 3,
    kExitNoReply = 4,
    kExitBadFrame = 5,
    kExitRefused = 6,
    kExitGatewayPath = 7,
    kExitGatewayNoReply = 8,
    kExitInterrupted = 130,
};

constexpr ExitCode ExitStatus(Result result) {
    switch (result) {
        case Result::Ok:
        case Result::Sent:
            return kExitOk;
        case Result::Usage:
            return kExitUsage;
        case Result::PortFailed:
            return kExitPort;
        case Result::NoReply:
            return kExitNoReply;
        case Result::BadFrame:
            return kExitBadFrame;
        case Result::Refused:
            return kExitRefused;
        case Result::GatewayPath:
            return kExitGatewayPath;
        case Result::GatewayNoReply:
            return kExitGatewayNoReply;
        case Result::Interrupted:
            return kExitInterrupted;
        case Result::Failed:
            break;
    }
    return kExitFailure;
}

// "ok", "no-reply", "bad-frame", "refused", "gateway-path", "gateway-no-reply" or "failed".
constexpr std::string_view StatusWord(Result result) {
    switch (result) {
        case Result::Ok:
            return "ok";
        case Result::Sent:
            return "sent";
        case Result::NoReply:
            return "no-reply";
        case Result::BadFrame:
            return "bad-frame";
        case Result::Refused:
            return "refused";
        case Result::GatewayPath:
            return "gateway-path";
        case Result::GatewayNoReply:
            return "gateway-no-reply";
        default:
            return "failed";
    }
}

}  // namespace korvane::cli
