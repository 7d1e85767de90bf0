// The thirteen meter commands as data, and the pure steps that turn the texts a dialog
// holds into the exact request bytes. A button handler is then: look the command up, read
// the controls it names, call BuildCommandRequest, write the bytes, clear result_control,
// remember the tag.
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

// Dialog control numbers the commands read from.
inline constexpr int kAddressEdit = 1011;
inline constexpr int kMeterNumberEdit = 1005;
inline constexpr int kBaudRateCombo = 1033;
inline constexpr int kParityCombo = 1023;
inline constexpr int kCycleTimeEdit = 1025;

enum class RequestShape { Read, Write, Vendor };

// How the value control's text becomes the value written.
enum class ValueRule {
    None,      // read and vendor commands send no value
    Byte,      // decimal text, low 8 bits
    Unsigned,  // decimal text taken as unsigned 32 bits
    Parity,    // "EVEN", "ODD" or "NONE" as the meter's code, then the unsigned rule
    Constant,  // MeterCommandInfo::constant, no control is read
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
    int button = 0;
    RequestShape shape = RequestShape::Read;
    std::uint8_t function = 0;           // function code of the request
    std::uint16_t first_register = 0;    // read and write commands
    std::uint8_t sub_code = 0;           // vendor commands
    int address_control = kAddressEdit;  // 0: always sent to address 0
    int value_control = 0;               // 0: no control is read for the value
    ValueRule rule = ValueRule::None;
    float constant = 0.0f;   // value for ValueRule::Constant
    int result_control = 0;  // cleared on sending, receives the reply's text
    ReplyKind reply = ReplyKind::Value;
};

// All thirteen, in tag order (kMeterCommands[i].tag == i + 1).
extern const std::array<MeterCommandInfo, 13> kMeterCommands;

// nullptr for a tag outside 1..13 or a button that sends no meter command.
const MeterCommandInfo* FindCommand(std::int32_t tag);
const MeterCommandInfo* FindCommandByButton(int button);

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

// The exact request of a command, given the texts of its address control and value
// control (each ignored when the command reads no such control). nullopt for a tag
// outside 1..13, or a parity command whose text is not one of the three names.
std::optional<CommandRequest> BuildCommandRequest(std::int32_t tag, std::string_view address_text,
                                                  std::string_view value_text);

}  // namespace korvane::meter
