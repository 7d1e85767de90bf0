/*
 * Puts the result of an exchange into words, with an empty text for Ok and Sent. Modbus exception
 * codes are spelled out by ExceptionText, whether the code came with the outcome or follows from
 * the kind of gateway failure.
 */
#include "cli/output/failure_text.h"

#include "meter/frame_codec.h"
#include "meter/modbus_exception.h"

namespace korvane::cli {
namespace {

// "exception code 3 (illegal data value)"
std::string ExceptionText(int code) {
    return "exception code " + std::to_string(code) + " (" +
           std::string(meter::FindModbusException(static_cast<std::uint8_t>(code)).en) + ")";
}

}  // namespace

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
            // A refusal may carry no exception code, and then the bare word is all there is to
            // say.
            return outcome.exception ? "refused with " + ExceptionText(*outcome.exception)
                                     : "refused";
        // The gateway's words, not the meter's: it was never reached, or never answered.
        case Result::GatewayPath:
            return "no path to the meter through the gateway: " +
                   ExceptionText(meter::kGatewayPathUnavailable);
        case Result::GatewayNoReply:
            return "the meter did not answer the gateway: " +
                   ExceptionText(meter::kGatewayTargetNoReply);
        // Results such as PortFailed and Failed have no wording of their own here, so the text is
        // empty if the outcome names no problem.
        default:
            return outcome.problem;
    }
}

}  // namespace korvane::cli
