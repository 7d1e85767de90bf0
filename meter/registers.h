// Any holding or input register, read and written as the type it really holds: 16- or
// 32-bit integers with or without a sign, 32- or 64-bit floats, or raw words shown as hex,
// in any of the four byte orders that devices use. Pure code, like the meter commands:
// a register description gives its request, and the reply's bytes give its value.
//
// Byte orders name where the value's bytes A (most significant) to D stand in the
// registers, as the registers come on the line:
// - ABCD: most significant register first, each register high byte first (Modbus's own);
// - CDAB: the registers in reverse order, each high byte first ("word swapped");
// - BADC: the registers in order, each low byte first ("byte swapped");
// - DCBA: both, the bytes fully reversed (little-endian).
// A 64-bit value follows the same two rules over its four registers, and a 16-bit value
// only the second. Each order is its own inverse, so one step serves reading and writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meter/frame_codec.h"
#include "meter/reply_decoder.h"

namespace korvane::meter {

enum class RegisterType { UInt16, Int16, UInt32, Int32, Float32, Float64, Hex };
enum class ByteOrder { ABCD, CDAB, BADC, DCBA };

// "uint16", "int16", "uint32", "int32", "float32", "float64", "hex".
std::string_view RegisterTypeName(RegisterType type);
// A name as RegisterTypeName gives it, in either case.
std::optional<RegisterType> ParseRegisterType(std::string_view text);
// "ABCD", "CDAB", "BADC", "DCBA".
std::string_view ByteOrderName(ByteOrder order);
std::optional<ByteOrder> ParseByteOrder(std::string_view text);

// A register's number as typed: decimal digits, or 0x and hex digits, up to 65535.
std::optional<std::uint16_t> ParseRegisterNumber(std::string_view text);
// "0x0100".
std::string RegisterNumberText(std::uint16_t first);

// The most registers one request may read or write (Modbus: 125 and 123).
inline constexpr std::uint16_t kMaxReadRegisters = 125;
inline constexpr std::uint16_t kMaxWriteRegisters = 123;

struct RegisterSpec {
    std::string name;                         // UTF-8; may be empty
    std::uint8_t function = FC_READ_HOLDING;  // or FC_READ_INPUT
    std::uint16_t first = 0;
    RegisterType type = RegisterType::UInt16;
    ByteOrder order = ByteOrder::ABCD;
    std::uint16_t count = 1;  // Hex: the registers shown; the other types take their own
    double scale = 1.0;       // the value shown is the register's number times scale
    std::string unit;         // UTF-8; may be empty

    // Registers the value takes: 1, 2 or 4 by type, count for Hex.
    std::uint16_t Registers() const;
    bool Writable() const { return function == FC_READ_HOLDING; }

    bool operator==(const RegisterSpec&) const = default;
};

// Why the description cannot be read, in English; empty when it can: a function other
// than 0x03 and 0x04, a hex count of 0 or beyond 125, registers past 0xFFFF, a scale that
// is 0 or not finite.
std::string SpecProblem(const RegisterSpec& desc);

// The bytes of the value, most significant first, from the bytes as the registers hold
// them, or the other way round (each order is its own inverse).
std::vector<std::uint8_t> Reordered(std::span<const std::uint8_t> bytes, ByteOrder order);

struct RegisterValue {
    // As shown: integers whole ("-5"), floats in the fewest digits that read back the same
    // ("123.45", "inf", "nan"), a scaled value in up to 15 significant digits, hex as
    // register words ("00FF 1234"). Independent of the locale.
    std::string text;
    std::optional<double> number;  // scaled; none for hex
};

// The value of the registers' bytes as they came (2 x Registers() of them).
RegisterValue DecodeRegisterValue(const RegisterSpec& desc, std::span<const std::uint8_t> data);

// The registers' bytes, as they go on the line, for a value typed in the description's unit
// (divided by its scale, and rounded for an integer type): a decimal number, for an integer
// type also 0x and hex digits; for Hex, 4 hex digits a register, blanks allowed between
// words. nullopt with a reason in English for text that is no such value or out of range.
std::optional<std::vector<std::uint8_t>> EncodeRegisterValue(const RegisterSpec& desc,
                                                             std::string_view text,
                                                             std::string* error);

// The payload that reads the registers desc describes (meter/framing.h puts it on a line).
std::vector<std::uint8_t> BuildRegisterReadPdu(const RegisterSpec& desc);
// The same as an RTU frame to address.
std::vector<std::uint8_t> BuildRegisterRead(std::uint8_t address, const RegisterSpec& desc);

enum class WriteFunction {
    Auto,      // 0x06 for one register, 0x10 for more
    Single,    // 0x06; only one register
    Multiple,  // 0x10, even for one register
};

// The payload that writes data (2 bytes a register, as they go on the line) from first.
// nullopt with a reason when Single is asked for more than one register, or data is empty,
// odd or longer than 123 registers.
std::optional<std::vector<std::uint8_t>> BuildRegisterWritePdu(std::uint16_t first,
                                                               std::span<const std::uint8_t> data,
                                                               WriteFunction how,
                                                               std::string* error);
// The same as an RTU frame to address.
std::optional<std::vector<std::uint8_t>> BuildRegisterWrite(std::uint8_t address,
                                                            std::uint16_t first,
                                                            std::span<const std::uint8_t> data,
                                                            WriteFunction how, std::string* error);

// Bytes of the normal reply to a read or write request: 5 + 2 x registers for a read, 8
// for a write; 0 for anything else.
std::size_t RegisterReplyLength(std::span<const std::uint8_t> request);

// What a reply to a register request comes to, in the reply decoder's terms:
// - TooShort, BadFrame as for a meter command;
// - Exception with its code, for the request's function with bit 7 set;
// - Mismatch for a whole frame that answers another request: another address (unless
//   the request went to address 0), another function, a byte count or length that is not
//   what was asked for, or a write's echo that differs from the request;
// - Value with the text and number of DecodeRegisterValue, for a read;
// - Success for a write.
ReplyOutcome DecideRegisterReply(const RegisterSpec& desc, std::span<const std::uint8_t> request,
                                 std::span<const std::uint8_t> reply);

}  // namespace korvane::meter
