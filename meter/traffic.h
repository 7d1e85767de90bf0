// What a watcher of the line says about its traffic: the meaning of a request frame, the
// verdict on a reply, and when a missing reply counts as none. The traffic monitor and the
// command-line program both print these, so they agree with each other and, through
// DecideReply, with what the dialog shows. Pure code: the time is always passed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "meter/modbus_exception.h"
#include "meter/reply_decoder.h"

namespace korvane::meter {

inline constexpr std::string_view kNoReplyText = "无应答";

// The words in which DescribeRequest and VerdictText say what they found; "%1" marks where
// a number goes. The defaults are the library's own, which the command-line program prints;
// a window in another language passes its own.
struct TrafficWords {
    std::string_view meter = "表号 %1";
    std::string_view broadcast = "广播";
    std::string_view read_holding = "读保持寄存器 %1";
    std::string_view read_input = "读输入寄存器 %1";
    std::string_view write_registers = "写寄存器 %1";
    std::string_view vendor = "厂家命令 %1";
    std::string_view function = "功能码 %1";
    std::string_view bad_crc = "CRC 错误";
    std::string_view too_short = "长度不足";
    std::string_view mismatch = "应答与请求不符";
    std::string_view no_command = "无对应命令";
    std::string_view success = kSuccessText;
    std::string_view failure = kFailureText;
    std::string_view exception = "失败 (异常码 %1)";
    // A gateway's own exception (0x0A, 0x0B) is no refusal of the meter's: its words, in
    // this language, follow its code, "失败 (异常码 0A 网关路径不可用)".
    std::string_view ModbusException::*exception_words = &ModbusException::zh;
    // A meter command's name by its tag; null: the name in kMeterCommands.
    std::string_view (*command_name)(std::int32_t tag) = nullptr;
};
inline constexpr TrafficWords kTrafficWords{};

// The pattern with each "%1" replaced by the detail.
std::string FillIn(std::string_view pattern, std::string_view detail);

struct RequestMeaning {
    std::int32_t tag = 0;  // the meter command the frame is, or MC_NONE
    std::string text;      // UTF-8
};

// What a frame sent to the meter asks for:
// - one of the meter commands, whole and with a valid CRC: its name, the value a write
//   sends, and the meter: "读电量 表号 1", "设波特率 2400 表号 1", "设校验位 EVEN 表号 1",
//   "读表号 广播" (address 0 reaches every meter);
// - another frame with a valid CRC: what its function code names, e.g.
//   "读保持寄存器 0x0004 表号 1", "写寄存器 0x0010 表号 1", "厂家命令 0x05 表号 1",
//   "功能码 0x2B 表号 1";
// - "CRC 错误" when its last two bytes are not the CRC of the rest, and "长度不足" for
//   fewer than 4 bytes (address, function and CRC).
RequestMeaning DescribeRequest(std::span<const std::uint8_t> frame,
                               const TrafficWords& words = kTrafficWords);

// The verdict on an outcome of DecideReply, as one line of text: the value text ("123.45",
// "9600."), the parity name, "成功", "失败", "失败 (异常码 02)" for an exception reply,
// "CRC 错误", "长度不足" (no room for a CRC, or a valid frame too short for its
// command), "应答与请求不符" (a register reply that answers another request), or "无对应命令" for a
// whole frame while no command was sent. The outcome itself carries the number of a read and the
// exception code.
std::string VerdictText(const ReplyOutcome& outcome, const TrafficWords& words = kTrafficWords);

enum class LineParity { None, Even, Odd };

// Where a line runs: its speed and parity (8 data bits and one stop bit always).
struct LineSetting {
    std::uint32_t baud = 9600;
    LineParity parity = LineParity::None;

    bool operator==(const LineSetting&) const = default;
};

// "NONE", "EVEN" or "ODD", as the dialog lists them.
std::string_view LineParityName(LineParity parity);
// "NONE", "EVEN", "ODD" or their first letters, in either case.
std::optional<LineParity> ParseLineParity(std::string_view text);

// Bits one byte takes on the line: start bit, 8 data bits, the parity bit if any, one
// stop bit.
int BitsPerByte(LineParity parity);

// Bytes of the normal reply to a command: 9 for a read (address, function, byte count,
// value, CRC), 8 for the echo of a write, 5 for a vendor command; 0 for a tag that
// names no command.
std::size_t ExpectedReplyLength(std::int32_t tag);

// Time the bytes take on the line, rounded up to a whole millisecond; zero at baud 0,
// which names no speed.
std::chrono::milliseconds LineTime(std::size_t bytes, std::uint32_t baud, LineParity parity);

// Allowed for the meter to start answering, beyond the reply's own line time.
inline constexpr std::chrono::milliseconds kReplyAllowance = std::chrono::seconds(1);

// How long to wait for a reply of reply_bytes: its line time plus kReplyAllowance.
std::chrono::milliseconds ReplyTimeoutOf(std::size_t reply_bytes, std::uint32_t baud,
                                         LineParity parity);
// How long to wait for the reply to a command: ReplyTimeoutOf its normal reply.
std::chrono::milliseconds ReplyTimeout(std::int32_t tag, std::uint32_t baud, LineParity parity);

// Tells when a meter command got no reply in time. As in the dialog, only the latest
// command waits: one sent while another still waits takes its place.
class ReplyWatch {
public:
    using Clock = std::chrono::steady_clock;

    // A command went out at `at`; any reply before at + timeout is in time.
    void Sent(std::int32_t tag, Clock::time_point at, std::chrono::milliseconds timeout);
    // Bytes arrived at `at`. In time they end the wait; late ones leave it to expire.
    void Received(Clock::time_point at);
    // The tag of the command whose wait ran out by `now`, once; nullopt otherwise. Asking
    // before handing over bytes received at the same moment keeps events in time order.
    std::optional<std::int32_t> Expired(Clock::time_point now);

    // When the current wait runs out; nullopt when nothing waits.
    std::optional<Clock::time_point> Deadline() const;

private:
    std::int32_t m_tag = 0;
    std::optional<Clock::time_point> m_deadline;
};

}  // namespace korvane::meter
