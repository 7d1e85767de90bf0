// What one received chunk comes to, as a pure decision over (tag of the last command,
// chunk, length). The dialog shows the outcome's text in the command's result control; the
// traffic monitor and the command-line program print the same outcome (meter/traffic.h).
//
// In order:
// - A chunk of 0 or 1 byte (or a negative length, or no chunk) is too short: it holds no
//   CRC, and raising a message box for every stray byte from a failing device would bury
//   the operator in boxes.
// - A chunk whose last two bytes (low byte first) are not the CRC of the bytes before them
//   is a bad frame, whatever the tag.
// - A tag that names no command gives nothing.
// - A Modbus exception reply (byte 1 is the request's function code with bit 7 set, 0x83,
//   0x84 or 0x90) means the command failed: "失败", for every command but the two vendor
//   ones. Their function 0xAA already has bit 7 set, so an exception cannot be told from a
//   normal reply there, and they keep "成功".
// - A chunk with a valid CRC that is too short for what its tag reads (fewer than 7 bytes
//   for a value, fewer than 4 for a write's status byte) is too short; nothing past the
//   chunk is read.
// - Otherwise: read commands give the value text of bytes 3..6 (read parity gives its
//   name), writes give "失败" if bit 7 of byte 3 is set and "成功" if not, vendor and relay
//   commands give "成功".
// Address, byte count and length are never compared with what was asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::meter {

// UTF-8 texts shown for a command's result.
inline constexpr std::string_view kSuccessText = "成功";
inline constexpr std::string_view kFailureText = "失败";

struct ReplyOutcome {
    enum class Kind {
        Nothing,    // a whole frame, but no command to read it by
        BadFrame,   // the CRC does not hold: tell the operator
        TooShort,   // no room for a CRC, or a valid frame too short for what the tag reads
        Mismatch,   // a valid frame that answers another request (meter/registers.h)
        Value,      // text is the value text, number the value
        Parity,     // text is the parity name, number the value it was read from
        Success,    // text is "成功"
        Failure,    // text is "失败": bit 7 of a write reply's status byte
        Exception,  // text is "失败": a Modbus exception reply, with its code if it has one
    };
    Kind kind = Kind::Nothing;
    std::string text;  // UTF-8; what the command's result control shows
    std::optional<double> number;
    std::optional<std::uint8_t> exception_code;

    // True for the kinds that the command's result control shows.
    bool HasText() const { return kind >= Kind::Value; }

    bool operator==(const ReplyOutcome&) const = default;
};

ReplyOutcome DecideReply(std::int32_t tag, const std::uint8_t* chunk, std::int32_t length);
ReplyOutcome DecideReply(std::int32_t tag, std::span<const std::uint8_t> chunk);

// "%.4f" of the value widened to double, then TrimZeros, whatever the C or C++ locale:
// 123.45, 9600., -0.5. Large values are written out whole (3.4e38 takes 45 characters).
// Infinities are "inf" and "-inf", and every NaN is "nan".
std::string ValueText(float value);

// Removes '0's from the end until another character, looking at the last four characters
// at most: "5.0000" -> "5.", "123.4500" -> "123.45", "100.0000" -> "100.".
void TrimZeros(std::string& text);

// The parity name of a value read from the meter: below 0.9 "EVEN", below 1.9 "ODD",
// otherwise (and for NaN) "NONE".
std::string_view ParityName(double value);

}  // namespace korvane::meter
