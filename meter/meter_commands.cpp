#include "meter/meter_commands.h"

#include <algorithm>
#include <limits>

namespace korvane::meter {

// Button, request and controls of each command, in tag order.
// clang-format off
constexpr std::array<MeterCommandInfo, 13> kMeterCommands = {{
    // The meter number is read by broadcast: whatever its number, the meter answers.
    {.tag = MC_READ_METER_NUMBER, .button = 1008, .function = FC_READ_HOLDING,
     .first_register = REG_METER_NUMBER, .address_control = 0, .result_control = 1003},
    {.tag = MC_SET_METER_NUMBER, .button = 1010, .shape = RequestShape::Write,
     .function = FC_WRITE_MULTIPLE, .first_register = REG_METER_NUMBER,
     .value_control = kMeterNumberEdit, .rule = ValueRule::Byte, .result_control = 1019,
     .reply = ReplyKind::Status},
    {.tag = MC_READ_BAUD_RATE, .button = 1026, .function = FC_READ_HOLDING,
     .first_register = REG_BAUD_RATE, .result_control = 1027},
    {.tag = MC_SET_BAUD_RATE, .button = 1012, .shape = RequestShape::Write,
     .function = FC_WRITE_MULTIPLE, .first_register = REG_BAUD_RATE,
     .value_control = kBaudRateCombo, .rule = ValueRule::Unsigned, .result_control = 1020,
     .reply = ReplyKind::Status},
    {.tag = MC_READ_PARITY, .button = 1028, .function = FC_READ_HOLDING,
     .first_register = REG_PARITY, .result_control = 1029, .reply = ReplyKind::Parity},
    {.tag = MC_SET_PARITY, .button = 1022, .shape = RequestShape::Write,
     .function = FC_WRITE_MULTIPLE, .first_register = REG_PARITY,
     .value_control = kParityCombo, .rule = ValueRule::Parity, .result_control = 1021,
     .reply = ReplyKind::Status},
    {.tag = MC_READ_CYCLE_TIME, .button = 1030, .function = FC_READ_HOLDING,
     .first_register = REG_CYCLE_TIME, .result_control = 1031},
    {.tag = MC_SET_CYCLE_TIME, .button = 1024, .shape = RequestShape::Write,
     .function = FC_WRITE_MULTIPLE, .first_register = REG_CYCLE_TIME,
     .value_control = kCycleTimeEdit, .rule = ValueRule::Byte, .result_control = 1032,
     .reply = ReplyKind::Status},
    {.tag = MC_READ_ENERGY, .button = 1014, .function = FC_READ_INPUT,
     .first_register = REG_ENERGY, .result_control = 1015},
    {.tag = MC_CLEAR_ENERGY, .button = 1016, .shape = RequestShape::Vendor,
     .function = FC_VENDOR, .sub_code = VENDOR_CLEAR_ENERGY, .result_control = 1018,
     .reply = ReplyKind::Success},
    // Relay replies count as success whatever they hold.
    {.tag = MC_RELAY_TRIP, .button = 1034, .shape = RequestShape::Write,
     .function = FC_WRITE_MULTIPLE, .first_register = REG_RELAY, .rule = ValueRule::Constant,
     .constant = 1.0f, .result_control = 1035, .reply = ReplyKind::Success},
    {.tag = MC_RELAY_CLOSE, .button = 1036, .shape = RequestShape::Write,
     .function = FC_WRITE_MULTIPLE, .first_register = REG_RELAY, .rule = ValueRule::Constant,
     .constant = 2.0f, .result_control = 1037, .reply = ReplyKind::Success},
    {.tag = MC_INIT_METER, .button = 1038, .shape = RequestShape::Vendor,
     .function = FC_VENDOR, .sub_code = VENDOR_INIT_METER, .result_control = 1039,
     .reply = ReplyKind::Success},
}};
// clang-format on

static_assert([] {
    for (std::size_t i = 0; i < kMeterCommands.size(); ++i)
        if (kMeterCommands[i].tag != static_cast<std::int32_t>(i + 1))
            return false;
    return true;
}());

const MeterCommandInfo* FindCommand(std::int32_t tag) {
    if (tag < 1 || tag > static_cast<std::int32_t>(kMeterCommands.size()))
        return nullptr;
    return &kMeterCommands[static_cast<std::size_t>(tag - 1)];
}

const MeterCommandInfo* FindCommandByButton(int button) {
    const auto it =
        std::find_if(kMeterCommands.begin(), kMeterCommands.end(),
                     [button](const MeterCommandInfo& c) { return c.button == button; });
    return it == kMeterCommands.end() ? nullptr : &*it;
}

std::int32_t ParseDecimal(std::string_view text) {
    auto it = text.begin();
    const auto end = text.end();
    // White space as the "C" locale knows it; the user's locale plays no part.
    while (it != end && (*it == ' ' || (*it >= '\t' && *it <= '\r')))
        ++it;
    bool negative = false;
    if (it != end && (*it == '+' || *it == '-'))
        negative = *it++ == '-';
    // Accumulate the magnitude in 64 bits and stop growing once past the 32-bit range.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; it != end && *it >= '0' && *it <= '9'; ++it)
        magnitude = std::min(magnitude * 10 + (*it - '0'), kLimit);
    const std::int64_t value = negative ? -magnitude : magnitude;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::optional<std::int32_t> MeterParityCode(std::string_view name) {
    if (name == "EVEN")
        return 0;
    if (name == "ODD")
        return 1;
    if (name == "NONE")
        return 2;
    return std::nullopt;
}

std::optional<CommandRequest> BuildCommandRequest(std::int32_t tag, std::string_view address_text,
                                                  std::string_view value_text) {
    const MeterCommandInfo* command = FindCommand(tag);
    if (!command)
        return std::nullopt;

    const auto address = static_cast<std::uint8_t>(
        command->address_control != 0 ? ParseDecimal(address_text) & 0xFF : 0);

    float value = 0.0f;
    switch (command->rule) {
        case ValueRule::None:
            break;
        case ValueRule::Byte:
            value = ByteRuleValue(ParseDecimal(value_text));
            break;
        case ValueRule::Unsigned:
            value = UnsignedRuleValue(ParseDecimal(value_text));
            break;
        case ValueRule::Parity: {
            const auto code = MeterParityCode(value_text);
            if (!code)
                return std::nullopt;
            value = UnsignedRuleValue(*code);
            break;
        }
        case ValueRule::Constant:
            value = command->constant;
            break;
    }

    CommandRequest request;
    const auto store = [&request](const auto& frame) {
        std::copy(frame.begin(), frame.end(), request.bytes.begin());
        request.length = frame.size();
    };
    switch (command->shape) {
        case RequestShape::Read:
            store(BuildReadRequest(address, command->function, command->first_register));
            break;
        case RequestShape::Write:
            store(BuildWriteRequest(address, command->first_register, value));
            break;
        case RequestShape::Vendor:
            store(BuildVendorRequest(address, command->sub_code));
            break;
    }
    return request;
}

}  // namespace korvane::meter
