#include "cli/output/failure_text.h"

#include "meter/frame_codec.h"
#include "meter/modbus_exception.h"

namespace korvane::cli {

std::string FailureText(const Outcome& outcome, std::uint32_t timeout_ms) {
    switch (outcome.result) {
        case Result::Ok:
        case Result::Sent:
            return {};
        case Result::NoReply:
            return "no reply within " + std::to_string(timeout_ms) + " ms";
        case Result::BadFrame:
            return "bad frame (" + outcome.problem + "): " + meter::FrameHex(outcome.received);
        case Result::Refused:
            return outcome.exception
                       ? "refused with exception code " + std::to_string(*outcome.exception) +
                             " (" +
                             std::string(meter::FindModbusException(
                                             static_cast<std::uint8_t>(*outcome.exception))
                                             .en) +
                             ")"
                       : "refused";
        default:
            return outcome.problem;
    }
}

}  // namespace korvane::cli
