// What one received chunk comes to, as a pure decision over (tag of the last command,
// chunk, length). The dialog only carries the outcome out.
//
// In order:
// - A chunk of 0 or 1 byte (or a negative length, or no chunk) is ignored: it holds no
//   CRC, and raising a message box for every stray byte from a failing device would bury
//   the operator in boxes.
// - A chunk whose last two bytes (low byte first) are not the CRC of the bytes before them
//   is a bad frame, whatever the tag.
// - A tag outside 1..13 gives nothing.
// - A Modbus exception reply (byte 1 is the request's function code with bit 7 set, 0x83,
//   0x84 or 0x90) means the command failed: "失败" in the command's result control, for
//   every command but the two vendor ones. Their function 0xAA already has bit 7 set, so
//   an exception cannot be told from a normal reply there, and they keep "成功".
// - A chunk with a valid CRC that is too short for what its tag reads (fewer than 7 bytes
//   for a value, fewer than 4 for a write's status byte) gives nothing; nothing past the
//   chunk is read.
// - Otherwise: read commands show the value text of bytes 3..6 (read parity shows its
//   name), writes show "失败" if bit 7 of byte 3 is set and "成功" if not, vendor and relay
//   commands show "成功".
// Address, byte count and length are never compared with what was asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::meter {

// UTF-8 texts shown in the result controls.
inline constexpr std::string_view kSuccessText = "成功";
inline constexpr std::string_view kFailureText = "失败";

struct ReplyOutcome {
    enum class Kind {
        Nothing,   // leave every control as it is
        BadFrame,  // the CRC does not hold: tell the operator
        SetText,   // put text (UTF-8) into control
    };
    Kind kind = Kind::Nothing;
    int control = 0;
    std::string text;

    static ReplyOutcome Nothing() { return {}; }
    static ReplyOutcome BadFrame() { return {Kind::BadFrame, 0, {}}; }
    static ReplyOutcome SetText(int control, std::string text) {
        return {Kind::SetText, control, std::move(text)};
    }

    bool operator==(const ReplyOutcome&) const = default;
};

ReplyOutcome DecideReply(std::int32_t tag, const std::uint8_t* chunk, std::int32_t length);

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
