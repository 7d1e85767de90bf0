// The meter commands as data, and the pure steps that turn an address text and a
// value text into the exact request bytes. Which controls hold those texts is the user
// interface's business (ui/command_controls.h); the protocol knows only tags.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "meter/frame_codec.h"

namespace korvane::meter {

// Tag of a meter command; 0 means none has been sent yet.
enum MeterCommand : std::int32_t {
    MC_NONE = 0,
    MC_READ_METER_NUMBER = 1,
    MC_SET_METER_NUMBER = 2,
    MC_READ_BAUD_RATE = 3,
    MC_SET_BAUD_RATE = 4,
    MC_READ_PARITY = 5,
    MC_SET_PARITY = 6,
    MC_READ_CYCLE_TIME = 7,
    MC_SET_CYCLE_TIME = 8,
    MC_READ_ENERGY = 9,
    MC_CLEAR_ENERGY = 10,
    MC_RELAY_TRIP = 11,
    MC_RELAY_CLOSE = 12,
    MC_INIT_METER = 13,
};

enum class RequestShape { Read, Write, Vendor };

// How the value text becomes the value written.
enum class ValueRule {
    None,      // read and vendor commands send no value
    Byte,      // decimal text, low 8 bits
    Unsigned,  // decimal text taken as unsigned 32 bits
    Parity,    // "EVEN", "ODD" or "NONE" as the meter's code, then the unsigned rule
    Constant,  // MeterCommandInfo::constant; no text is read
};

// What the reply to the command comes to.
enum class ReplyKind {
    Value,    // a number read at bytes 3..6
    Parity,   // a parity name from the number at bytes 3..6
    Status,   // "成功" or "失败" from bit 7 of byte 3
    Success,  // "成功" for any frame with a valid CRC
};

struct MeterCommandInfo {
    MeterCommand tag = MC_NONE;
    std::string_view name;  // UTF-8, as on the dialog's button: "读电量"
    RequestShape shape = RequestShape::Read;
    std::uint8_t function = 0;         // function code of the request
    std::uint16_t first_register = 0;  // read and write commands
    std::uint8_t sub_code = 0;         // vendor commands
    bool broadcast = false;            // always sent to address 0; no address text is read
    ValueRule rule = ValueRule::None;
    float constant = 0.0f;  // value for ValueRule::Constant
    ReplyKind reply = ReplyKind::Value;
    // The unit of the value read or written, in English ("kWh", "s", "baud"); empty: none.
    std::string_view unit{};
    // ValueRule::Byte and ValueRule::Unsigned: the values the meter takes.
    std::uint32_t lowest = 0;
    std::uint32_t highest = 0;
    // What cannot be undone, said as the reason to confirm it; empty for the others.
    std::string_view irreversible{};
};

// Every whole number up to 2^24 converts to a single-precision value exactly, so a meter
// speed above it could not be written as typed.
inline constexpr std::uint32_t kHighestMeterBaud = 1u << 24;

// All of them, in tag order (kMeterCommands[i].tag == i + 1).
// clang-format off
inline constexpr auto kMeterCommands = std::to_array<MeterCommandInfo>({
    // The meter number is read by broadcast: whatever its number, the meter answers.
    {.tag = MC_READ_METER_NUMBER, .name = "读表号", .function = FC_READ_HOLDING,
     .first_register = REG_METER_NUMBER, .broadcast = true},
    {.tag = MC_SET_METER_NUMBER, .name = "设置表号", .shape = RequestShape::Write,
     .function = FC_WRITE_MULTIPLE, .first_register = REG_METER_NUMBER, .rule = ValueRule::Byte,
     .reply = ReplyKind::Status, .highest = 255},
    {.tag = MC_READ_BAUD_RATE, .name = "读波特率", .function = FC_READ_HOLDING,
     .first_register = REG_BAUD_RATE, .unit = "baud"},
    {.tag = MC_SET_BAUD_RATE, .name = "设波特率", .shape = RequestShape::Write,
     .function = FC_WRITE_MULTIPLE, .first_register = REG_BAUD_RATE, .rule = ValueRule::Unsigned,
     .reply = ReplyKind::Status, .unit = "baud", .lowest = 1, .highest = kHighestMeterBaud},
    {.tag = MC_READ_PARITY, .name = "读校验位", .function = FC_READ_HOLDING,
     .first_register = REG_PARITY, .reply = ReplyKind::Parity},
    {.tag = MC_SET_PARITY, .name = "设校验位", .shape = RequestShape::Write,
     .function = FC_WRITE_MULTIPLE, .first_register = REG_PARITY, .rule = ValueRule::Parity,
     .reply = ReplyKind::Status},
    {.tag = MC_READ_CYCLE_TIME, .name = "读轮显时间", .function = FC_READ_HOLDING,
     .first_register = REG_CYCLE_TIME, .unit = "s"},
    {.tag = MC_SET_CYCLE_TIME, .name = "设轮显时间", .shape = RequestShape::Write,
     .function = FC_WRITE_MULTIPLE, .first_register = REG_CYCLE_TIME, .rule = ValueRule::Byte,
     .reply = ReplyKind::Status, .unit = "s", .highest = 255},
    {.tag = MC_READ_ENERGY, .name = "读电量", .function = FC_READ_INPUT,
     .first_register = REG_ENERGY, .unit = "kWh"},
    {.tag = MC_CLEAR_ENERGY, .name = "清零", .shape = RequestShape::Vendor, .function = FC_VENDOR,
     .sub_code = VENDOR_CLEAR_ENERGY, .reply = ReplyKind::Success,
     .irreversible = "sets the meter's energy to 0"},
    // Relay replies count as success whatever they hold.
    {.tag = MC_RELAY_TRIP, .name = "拉闸", .shape = RequestShape::Write,
     .function = FC_WRITE_MULTIPLE, .first_register = REG_RELAY, .rule = ValueRule::Constant,
     .constant = 1.0f, .reply = ReplyKind::Success,
     .irreversible = "cuts the power behind the meter"},
    {.tag = MC_RELAY_CLOSE, .name = "合闸", .shape = RequestShape::Write,
     .function = FC_WRITE_MULTIPLE, .first_register = REG_RELAY, .rule = ValueRule::Constant,
     .constant = 2.0f, .reply = ReplyKind::Success},
    {.tag = MC_INIT_METER, .name = "初始化表", .shape = RequestShape::Vendor, .function = FC_VENDOR,
     .sub_code = VENDOR_INIT_METER, .reply = ReplyKind::Success,
     .irreversible = "resets the meter to its start-up values"},
});
// clang-format on

static_assert(
    [] {
        for (std::size_t i = 0; i < kMeterCommands.size(); ++i)
            if (kMeterCommands[i].tag != static_cast<std::int32_t>(i + 1))
                return false;
        return true;
    }(),
    "kMeterCommands must list the commands in tag order, from 1 without gaps");

// nullptr for a tag that names no command.
const MeterCommandInfo* FindCommand(std::int32_t tag);

// Decimal integer of a control's text: leading white space, an optional sign, then digits
// up to the first other character; no digits gives 0. A number beyond the 32-bit range
// gives INT32_MAX or INT32_MIN rather than wrapping.
std::int32_t ParseDecimal(std::string_view text);

// The meter's own parity code of a name, compared whole and case-sensitively:
// "EVEN" 0, "ODD" 1, "NONE" 2; nullopt for anything else.
std::optional<std::int32_t> MeterParityCode(std::string_view name);

// A request of 8, 13 or 5 bytes.
struct CommandRequest {
    std::array<std::uint8_t, kWriteRequestLength> bytes{};
    std::size_t length = 0;

    std::span<const std::uint8_t> Bytes() const { return {bytes.data(), length}; }
};

// The exact request of a command, given its address text and value text (each ignored
// when the command takes no such text). nullopt for a tag that names no command, or a parity
// command whose text is not one of the three names.
std::optional<CommandRequest> BuildCommandRequest(std::int32_t tag, std::string_view address_text,
                                                  std::string_view value_text);

}  // namespace korvane::meter
