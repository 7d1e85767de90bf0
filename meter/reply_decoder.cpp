/*
 * Judges one received chunk against the last command sent and formats the numbers that replies
 * carry. The checks run from general to specific: room for a CRC, the CRC itself, a known tag, an
 * exception reply, and last the reply kind from the command table. Each step relies on the ones
 * before it, so their order matters. All functions are stateless; the outcome owns its text.
 */
#include "meter/reply_decoder.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <span>

#include "meter/frame_codec.h"
#include "meter/meter_commands.h"

namespace korvane::meter {

// A source read in another encoding would show garbled results and send garbled texts.
static_assert(std::string_view("成") == "\xE6\x88\x90",
              "this file must be compiled with UTF-8 as its execution character set");

namespace {

constexpr std::size_t kStatusByte = 3;
constexpr std::size_t kValueOffset = 3;
constexpr std::size_t kFunctionByte = 1;
constexpr std::size_t kExceptionCodeByte = 2;

// Number and exception code start empty; the caller fills in whichever one its kind carries.
ReplyOutcome Outcome(ReplyOutcome::Kind kind, std::string_view text = {}) {
    return {kind, std::string(text), std::nullopt, std::nullopt};
}

}  // namespace

ReplyOutcome DecideReply(std::int32_t tag, const std::uint8_t* chunk, std::int32_t length) {
    // A negative length must be caught before the cast, which would turn it into a huge unsigned
    // size.
    if (chunk == nullptr || length < 2)
        return Outcome(ReplyOutcome::Kind::TooShort);
    return DecideReply(tag, std::span(chunk, static_cast<std::size_t>(length)));
}

ReplyOutcome DecideReply(std::int32_t tag, std::span<const std::uint8_t> chunk) {
    using Kind = ReplyOutcome::Kind;
    const std::size_t size = chunk.size();
    if (size < 2)
        return Outcome(Kind::TooShort);

    if (!CrcHolds(chunk))
        return Outcome(Kind::BadFrame);

    const MeterCommandInfo* command = FindCommand(tag);
    if (!command)
        return Outcome(Kind::Nothing);

    // Bytes 1 and 2 must lie before the CRC to count as function and exception code.
    if (command->shape != RequestShape::Vendor && size >= kFunctionByte + 3 &&
        chunk[kFunctionByte] == (command->function | FC_EXCEPTION_BIT)) {
        ReplyOutcome outcome = Outcome(Kind::Exception, kFailureText);
        // The code needs 5 bytes: address, function, code and CRC. In a 4-byte exception frame
        // byte 2 already belongs to the CRC, so no code is reported.
        if (size >= kExceptionCodeByte + 3)
            outcome.exception_code = chunk[kExceptionCodeByte];
        return outcome;
    }

    switch (command->reply) {
        case ReplyKind::Value:
        case ReplyKind::Parity: {
            // Keeps the float read at bytes 3..6 inside the chunk.
            if (size < kValueOffset + kValueBytes)
                return Outcome(Kind::TooShort);
            const double value = DecodeFloat(&chunk[kValueOffset]);
            ReplyOutcome outcome = command->reply == ReplyKind::Value
                                       ? Outcome(Kind::Value, ValueText(static_cast<float>(value)))
                                       : Outcome(Kind::Parity, ParityName(value));
            outcome.number = value;
            return outcome;
        }
        case ReplyKind::Status:
            if (size < kStatusByte + 1)
                return Outcome(Kind::TooShort);
            // Only the top bit counts: 0x00 and 0x10 are success, 0x80 and 0x90 failure.
            return (chunk[kStatusByte] & 0x80) ? Outcome(Kind::Failure, kFailureText)
                                               : Outcome(Kind::Success, kSuccessText);
        case ReplyKind::Success:
            break;
    }
    return Outcome(Kind::Success, kSuccessText);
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
    // std::to_chars writes no terminating zero, so the text is bounded by the end pointer it
    // returns.
    std::string text(buffer, result.ptr);
    TrimZeros(text);
    return text;
}

void TrimZeros(std::string& text) {
    // Four is the number of decimals ValueText writes, so zeros before the point are never reached
    // there. A text without a point can lose integer digits: "12000" becomes "12".
    for (int examined = 0; examined < 4 && !text.empty() && text.back() == '0'; ++examined)
        text.pop_back();
}

// The limits lie just below the codes 1 and 2, so a float slightly under a whole code still gets
// its name: 0.95 is "ODD", not "EVEN". Negative values count as "EVEN".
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
