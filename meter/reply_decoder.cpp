#include "meter/reply_decoder.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <span>

#include "meter/frame_codec.h"
#include "meter/meter_commands.h"

namespace korvane::meter {

static_assert(kSuccessText.size() == 6 && kFailureText.size() == 6,
              "the result texts must be compiled as UTF-8");

namespace {

constexpr std::size_t kStatusByte = 3;
constexpr std::size_t kValueOffset = 3;
constexpr std::size_t kFunctionByte = 1;

}  // namespace

ReplyOutcome DecideReply(std::int32_t tag, const std::uint8_t* chunk, std::int32_t length) {
    if (chunk == nullptr || length < 2)
        return ReplyOutcome::Nothing();
    const auto size = static_cast<std::size_t>(length);

    const std::uint16_t received =
        static_cast<std::uint16_t>(chunk[size - 2] | (chunk[size - 1] << 8));
    if (Crc16(std::span(chunk, size - 2)) != received)
        return ReplyOutcome::BadFrame();

    const MeterCommandInfo* command = FindCommand(tag);
    if (!command)
        return ReplyOutcome::Nothing();
    const int control = command->result_control;

    // Byte 1 must lie before the CRC to count as a function code.
    const bool has_function = size >= kFunctionByte + 3;
    if (command->shape != RequestShape::Vendor && has_function &&
        chunk[kFunctionByte] == (command->function | FC_EXCEPTION_BIT))
        return ReplyOutcome::SetText(control, std::string(kFailureText));

    switch (command->reply) {
        case ReplyKind::Value:
            if (size < kValueOffset + kValueBytes)
                return ReplyOutcome::Nothing();
            return ReplyOutcome::SetText(control, ValueText(DecodeFloat(chunk + kValueOffset)));
        case ReplyKind::Parity:
            if (size < kValueOffset + kValueBytes)
                return ReplyOutcome::Nothing();
            return ReplyOutcome::SetText(
                control, std::string(ParityName(DecodeFloat(chunk + kValueOffset))));
        case ReplyKind::Status:
            if (size < kStatusByte + 1)
                return ReplyOutcome::Nothing();
            return ReplyOutcome::SetText(
                control, std::string((chunk[kStatusByte] & 0x80) ? kFailureText : kSuccessText));
        case ReplyKind::Success:
            break;
    }
    return ReplyOutcome::SetText(control, std::string(kSuccessText));
}

std::string ValueText(float value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // The largest float has 39 integer digits; with sign, point and four decimals 45.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                      std::chars_format::fixed, 4);
    std::string text(buffer, result.ptr);
    TrimZeros(text);
    return text;
}

void TrimZeros(std::string& text) {
    for (int examined = 0; examined < 4 && !text.empty() && text.back() == '0'; ++examined)
        text.pop_back();
}

std::string_view ParityName(double value) {
    if (std::isnan(value))
        return "NONE";
    if (value < 0.9)
        return "EVEN";
    if (value < 1.9)
        return "ODD";
    return "NONE";
}

}  // namespace korvane::meter
