// Byte level of the meter's Modbus conversation: the CRC that closes every RTU frame, the
// four-byte register value, and the three request shapes the meter commands send, each as
// a payload (meter/framing.h puts it on a line) and as the RTU frame the serial line takes.
//
// Every value is an IEEE 754 single-precision number in two registers, most significant
// byte first. CRCs go on the wire low byte first. Nothing here allocates or keeps state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvane::meter {

inline constexpr std::uint8_t FC_READ_HOLDING = 0x03;
inline constexpr std::uint8_t FC_READ_INPUT = 0x04;
inline constexpr std::uint8_t FC_WRITE_SINGLE = 0x06;
inline constexpr std::uint8_t FC_WRITE_MULTIPLE = 0x10;
inline constexpr std::uint8_t FC_VENDOR = 0xAA;
// Set in the function byte of a Modbus exception reply.
inline constexpr std::uint8_t FC_EXCEPTION_BIT = 0x80;

inline constexpr std::uint16_t REG_BAUD_RATE = 0x0000;
inline constexpr std::uint16_t REG_PARITY = 0x0002;
inline constexpr std::uint16_t REG_METER_NUMBER = 0x0008;
inline constexpr std::uint16_t REG_CYCLE_TIME = 0x000A;
inline constexpr std::uint16_t REG_RELAY = 0x0010;
inline constexpr std::uint16_t REG_ENERGY = 0x0100;

inline constexpr std::uint8_t VENDOR_CLEAR_ENERGY = 0x01;
inline constexpr std::uint8_t VENDOR_INIT_METER = 0x03;

// Registers per value, and value bytes per read or write.
inline constexpr std::uint16_t kValueRegisters = 2;
inline constexpr std::size_t kValueBytes = 4;

inline constexpr std::size_t kReadRequestLength = 8;
inline constexpr std::size_t kWriteRequestLength = 13;
inline constexpr std::size_t kVendorRequestLength = 5;

// A request's payload: the function byte and its data.
using ReadPdu = std::array<std::uint8_t, kReadRequestLength - 3>;
using WritePdu = std::array<std::uint8_t, kWriteRequestLength - 3>;
using VendorPdu = std::array<std::uint8_t, kVendorRequestLength - 3>;

using ReadRequest = std::array<std::uint8_t, kReadRequestLength>;
using WriteRequest = std::array<std::uint8_t, kWriteRequestLength>;
using VendorRequest = std::array<std::uint8_t, kVendorRequestLength>;

// CRC-16/MODBUS of the first length bytes (0xFFFF for none), four bits at a time.
std::uint16_t Crc16(const std::uint8_t* bytes, std::uint16_t length);
// The same over any number of bytes, for buffers longer than a 16-bit count.
std::uint16_t Crc16(std::span<const std::uint8_t> bytes);
// Whether the last two bytes of frame are the CRC of the bytes before them, low byte first.
// Fewer than two bytes hold no CRC.
bool CrcHolds(std::span<const std::uint8_t> frame);
// Stores the CRC of all but the last two bytes of frame (at least two) in those two.
void StoreCrc(std::span<std::uint8_t> frame);
// Closes frame with the CRC of its bytes, low byte first.
void AppendCrc(std::vector<std::uint8_t>& frame);

// Writes the four bytes of value to out[0..3], most significant first.
void EncodeFloat(float value, std::uint8_t* out);
// The value whose four bytes, most significant first, are in[0..3]. Any bit pattern is
// returned as it is, NaN payloads and infinities included.
float DecodeFloat(const std::uint8_t* in);

// Reads two registers from first_register; function is FC_READ_HOLDING or FC_READ_INPUT.
ReadPdu BuildReadPdu(std::uint8_t function, std::uint16_t first_register);
// Writes value into the two registers from first_register.
WritePdu BuildWritePdu(std::uint16_t first_register, float value);
VendorPdu BuildVendorPdu(std::uint8_t sub_code);

// The same payloads as RTU frames to the meter at address.
ReadRequest BuildReadRequest(std::uint8_t address, std::uint8_t function,
                             std::uint16_t first_register);
WriteRequest BuildWriteRequest(std::uint8_t address, std::uint16_t first_register, float value);
VendorRequest BuildVendorRequest(std::uint8_t address, std::uint8_t sub_code);

// Byte rule: the low 8 bits of n (so -1 gives 255), converted exactly.
float ByteRuleValue(std::int32_t n);
// Unsigned rule: n taken as a 32-bit unsigned number (so -1 gives 4294967295), rounded to
// the nearest single-precision value, ties to even.
float UnsignedRuleValue(std::int32_t n);

// "01 AB 00": upper-case hex pairs separated by single spaces, for logs and messages.
std::string FrameHex(std::span<const std::uint8_t> bytes);

}  // namespace korvane::meter
