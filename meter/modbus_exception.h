// The Modbus exception codes in words, in Chinese for the window and in English for
// korvane-cli, so that a refusal tells the technician what the device objects to rather
// than a bare number.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace korvane::meter {

struct ModbusException {
    std::uint8_t code = 0;
    std::string_view zh;  // UTF-8
    std::string_view en;
};

// clang-format off
inline constexpr auto kModbusExceptions = std::to_array<ModbusException>({
    {0x01, "非法功能", "illegal function"},
    {0x02, "非法数据地址", "illegal data address"},
    {0x03, "非法数据值", "illegal data value"},
    {0x04, "从站设备故障", "server device failure"},
    {0x05, "已受理，处理中", "acknowledge"},
    {0x06, "从站设备忙", "server device busy"},
    {0x07, "否定应答", "negative acknowledge"},
    {0x08, "存储奇偶校验错误", "memory parity error"},
    {0x0A, "网关路径不可用", "gateway path unavailable"},
    {0x0B, "网关目标设备无应答", "gateway target device failed to respond"},
});
// clang-format on

// Said of a code that Modbus does not define (0, 0x09, 0x0C and above).
inline constexpr ModbusException kUnknownException{0, "未知异常", "unknown exception"};

inline constexpr std::uint8_t kGatewayPathUnavailable = 0x0A;
inline constexpr std::uint8_t kGatewayTargetNoReply = 0x0B;

// Whether the code is a gateway's own (0x0A, 0x0B): the meter behind it said nothing.
constexpr bool IsGatewayException(std::uint8_t code) {
    return code == kGatewayPathUnavailable || code == kGatewayTargetNoReply;
}

// The row of a code; kUnknownException for one without a row.
const ModbusException& FindModbusException(std::uint8_t code);

}  // namespace korvane::meter
