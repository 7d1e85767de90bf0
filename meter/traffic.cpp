#include "meter/traffic.h"

#include <algorithm>

#include "meter/frame_codec.h"
#include "meter/hex_text.h"
#include "meter/meter_commands.h"

namespace korvane::meter {
namespace {

// Address, function and CRC.
constexpr std::size_t kShortestFrame = 4;

// Registers travel high byte first: 0x00 0x10 is 16. The caller must make sure that both bytes
// exist.
std::uint16_t Word(std::span<const std::uint8_t> frame, std::size_t at) {
    return static_cast<std::uint16_t>(frame[at] << 8 | frame[at + 1]);
}

std::string AddressText(std::uint8_t address, const TrafficWords& words) {
    return address == 0 ? std::string(words.broadcast)
                        : FillIn(words.meter, std::to_string(address));
}

// A value the way an operator typed it: "2400", not the dialog's "2400.".
std::string WrittenValueText(float value) {
    std::string text = ValueText(value);
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

// Whether the frame has the exact shape and target of the command.
bool IsCommand(const MeterCommandInfo& command, std::span<const std::uint8_t> frame) {
    // The address is not compared, so a read of the meter number sent to address 5 still counts as
    // that command. The frame must hold at least 2 bytes here.
    if (frame[1] != command.function)
        return false;
    // In each case the length is tested first, and the short-circuit keeps the later indexes
    // inside the frame. The constant is compared because trip and close write the same register
    // and differ only in the value, 1 or 2.
    switch (command.shape) {
        case RequestShape::Read:
            return frame.size() == kReadRequestLength && Word(frame, 2) == command.first_register &&
                   Word(frame, 4) == kValueRegisters;
        case RequestShape::Write:
            return frame.size() == kWriteRequestLength &&
                   Word(frame, 2) == command.first_register && Word(frame, 4) == kValueRegisters &&
                   frame[6] == kValueBytes &&
                   (command.rule != ValueRule::Constant ||
                    DecodeFloat(&frame[7]) == command.constant);
        case RequestShape::Vendor:
            return frame.size() == kVendorRequestLength && frame[2] == command.sub_code;
    }
    return false;
}

std::string CommandText(const MeterCommandInfo& command, std::span<const std::uint8_t> frame,
                        const TrafficWords& words) {
    std::string text(words.command_name ? words.command_name(command.tag) : command.name);
    if (command.shape == RequestShape::Write && command.rule != ValueRule::Constant) {
        const float value = DecodeFloat(&frame[7]);
        // ParityName works by ranges and would call 7 "NONE". Only the exact codes get a name; any
        // other value is shown as the number it is.
        const bool parity_code =
            command.rule == ValueRule::Parity && (value == 0.0f || value == 1.0f || value == 2.0f);
        text += ' ';
        text += parity_code ? std::string(ParityName(value)) : WrittenValueText(value);
    }
    return text;
}

std::string GenericText(std::span<const std::uint8_t> frame, const TrafficWords& words) {
    const std::uint8_t function = frame[1];
    // Address, function, register and CRC make 6 bytes. In a shorter frame the register word would
    // overlap the CRC, so the text falls back to the function code.
    const bool has_register = frame.size() >= 6;
    switch (function) {
        case FC_READ_HOLDING:
            if (has_register)
                return FillIn(words.read_holding, "0x" + HexNumber(Word(frame, 2), 4));
            break;
        case FC_READ_INPUT:
            if (has_register)
                return FillIn(words.read_input, "0x" + HexNumber(Word(frame, 2), 4));
            break;
        case FC_WRITE_MULTIPLE:
            if (has_register)
                return FillIn(words.write_registers, "0x" + HexNumber(Word(frame, 2), 4));
            break;
        case FC_VENDOR:
            // With fewer than 5 bytes, byte 2 would be part of the CRC rather than a sub-code.
            if (frame.size() >= 5)
                return FillIn(words.vendor, "0x" + HexNumber(frame[2], 2));
            break;
    }
    return FillIn(words.function, "0x" + HexNumber(function, 2));
}

}  // namespace

std::string FillIn(std::string_view pattern, std::string_view detail) {
    std::string text(pattern);
    // The search resumes after the inserted detail, so a detail that itself contains "%1" is not
    // expanded again and the loop ends.
    for (std::size_t at = text.find("%1"); at != std::string::npos;
         at = text.find("%1", at + detail.size()))
        text.replace(at, 2, detail);
    return text;
}

RequestMeaning DescribeRequest(std::span<const std::uint8_t> frame, const TrafficWords& words) {
    if (frame.size() < 2)
        return {MC_NONE, std::string(words.too_short)};
    if (!CrcHolds(frame))
        return {MC_NONE, std::string(words.bad_crc)};
    // Comes after the CRC test, so a 2- or 3-byte frame is called too short only if its CRC holds.
    // From here on bytes 0 and 1 are address and function, not CRC, as the helpers below require.
    if (frame.size() < kShortestFrame)
        return {MC_NONE, std::string(words.too_short)};
    const std::string address = AddressText(frame[0], words);
    const auto command =
        std::find_if(kMeterCommands.begin(), kMeterCommands.end(),
                     [frame](const MeterCommandInfo& c) { return IsCommand(c, frame); });
    if (command == kMeterCommands.end())
        return {MC_NONE, GenericText(frame, words) + ' ' + address};
    return {command->tag, CommandText(*command, frame, words) + ' ' + address};
}

std::string VerdictText(const ReplyOutcome& outcome, const TrafficWords& words) {
    switch (outcome.kind) {
        case ReplyOutcome::Kind::Nothing:
            return std::string(words.no_command);
        case ReplyOutcome::Kind::BadFrame:
            return std::string(words.bad_crc);
        case ReplyOutcome::Kind::TooShort:
            return std::string(words.too_short);
        case ReplyOutcome::Kind::Mismatch:
            return std::string(words.mismatch);
        case ReplyOutcome::Kind::Exception:
            if (outcome.exception_code && IsGatewayException(*outcome.exception_code)) {
                const std::uint8_t code = *outcome.exception_code;
                return FillIn(words.exception,
                              HexNumber(code, 2) + " " +
                                  std::string(FindModbusException(code).*words.exception_words));
            }
            if (outcome.exception_code)
                return FillIn(words.exception, HexNumber(*outcome.exception_code, 2));
            return std::string(words.failure);
        case ReplyOutcome::Kind::Success:
            return std::string(words.success);
        case ReplyOutcome::Kind::Failure:
            return std::string(words.failure);
        case ReplyOutcome::Kind::Value:
        case ReplyOutcome::Kind::Parity:
            break;
    }
    return outcome.text;
}

std::string_view LineParityName(LineParity parity) {
    switch (parity) {
        case LineParity::Even:
            return "EVEN";
        case LineParity::Odd:
            return "ODD";
        default:
            return "NONE";
    }
}

std::optional<LineParity> ParseLineParity(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    if (upper == "NONE" || upper == "N")
        return LineParity::None;
    if (upper == "EVEN" || upper == "E")
        return LineParity::Even;
    if (upper == "ODD" || upper == "O")
        return LineParity::Odd;
    return std::nullopt;
}

int BitsPerByte(LineParity parity) {
    return parity == LineParity::None ? 10 : 11;
}

std::size_t ExpectedReplyLength(std::int32_t tag) {
    const MeterCommandInfo* command = FindCommand(tag);
    if (!command)
        return 0;
    switch (command->shape) {
        case RequestShape::Read:
            return 3 + kValueBytes + 2;
        case RequestShape::Write:
            return 6 + 2;
        case RequestShape::Vendor:
            return kVendorRequestLength;
    }
    return 0;
}

std::chrono::milliseconds LineTime(std::size_t bytes, std::uint32_t baud, LineParity parity) {
    if (baud == 0)
        return std::chrono::milliseconds(0);
    // Widened to 64 bits before multiplying, so that the scaling to milliseconds below has ample
    // room for frame-sized counts.
    const std::uint64_t bits =
        std::uint64_t{bytes} * static_cast<std::uint64_t>(BitsPerByte(parity));
    constexpr std::uint64_t kPerSecond = std::chrono::milliseconds(std::chrono::seconds(1)).count();
    // Adding baud - 1 rounds up. Nine bytes without parity at 2400 baud are 90 bits or 37.5 ms:
    // (90000 + 2399) / 2400 gives 38.
    return std::chrono::milliseconds((bits * kPerSecond + baud - 1) / baud);
}

std::chrono::milliseconds ReplyTimeoutOf(std::size_t reply_bytes, std::uint32_t baud,
                                         LineParity parity) {
    return LineTime(reply_bytes, baud, parity) + kReplyAllowance;
}

std::chrono::milliseconds ReplyTimeout(std::int32_t tag, std::uint32_t baud, LineParity parity) {
    return ReplyTimeoutOf(ExpectedReplyLength(tag), baud, parity);
}

void ReplyWatch::Sent(std::int32_t tag, Clock::time_point at, std::chrono::milliseconds timeout) {
    // Tag and deadline are replaced together, so a wait still running is dropped without being
    // reported as expired.
    m_tag = tag;
    m_deadline = at + timeout;
}

void ReplyWatch::Received(Clock::time_point at) {
    // A reply exactly at the deadline is late, matching Expired, which counts that same moment as
    // run out. The bytes are not examined: any arrival in time ends the wait.
    if (m_deadline && at < *m_deadline)
        m_deadline.reset();
}

std::optional<std::int32_t> ReplyWatch::Expired(Clock::time_point now) {
    if (!m_deadline || now < *m_deadline)
        return std::nullopt;
    // Clearing the deadline makes the expiry report itself once, however often the caller polls.
    // The tag may stay, since it is read only while a deadline is set.
    m_deadline.reset();
    return m_tag;
}

std::optional<ReplyWatch::Clock::time_point> ReplyWatch::Deadline() const {
    return m_deadline;
}

}  // namespace korvane::meter
