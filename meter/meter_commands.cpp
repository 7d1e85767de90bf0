#include "meter/meter_commands.h"

#include <algorithm>
#include <limits>

namespace korvane::meter {

namespace {

constexpr MeterCommandInfo Read(MeterCommand tag, int button, std::uint8_t function,
                                std::uint16_t reg, int result, ReplyKind reply = ReplyKind::Value) {
    return {tag,          button, RequestShape::Read, function, reg,    0,
            kAddressEdit, 0,      ValueRule::None,    0.0f,     result, reply};
}

constexpr MeterCommandInfo Write(MeterCommand tag, int button, std::uint16_t reg, int source,
                                 ValueRule rule, int result, float constant = 0.0f) {
    return {tag,
            button,
            RequestShape::Write,
            FC_WRITE_MULTIPLE,
            reg,
            0,
            kAddressEdit,
            source,
            rule,
            constant,
            result,
            ReplyKind::Status};
}

constexpr MeterCommandInfo Vendor(MeterCommand tag, int button, std::uint8_t sub_code, int result) {
    return {tag,          button, RequestShape::Vendor, FC_VENDOR, 0,      sub_code,
            kAddressEdit, 0,      ValueRule::None,      0.0f,      result, ReplyKind::Success};
}

constexpr std::array<MeterCommandInfo, 13> MakeTable() {
    auto table = std::array<MeterCommandInfo, 13>{
        Read(MC_READ_METER_NUMBER, 1008, FC_READ_HOLDING, REG_METER_NUMBER, 1003),
        Write(MC_SET_METER_NUMBER, 1010, REG_METER_NUMBER, kMeterNumberEdit, ValueRule::Byte, 1019),
        Read(MC_READ_BAUD_RATE, 1026, FC_READ_HOLDING, REG_BAUD_RATE, 1027),
        Write(MC_SET_BAUD_RATE, 1012, REG_BAUD_RATE, kBaudRateCombo, ValueRule::Unsigned, 1020),
        Read(MC_READ_PARITY, 1028, FC_READ_HOLDING, REG_PARITY, 1029, ReplyKind::Parity),
        Write(MC_SET_PARITY, 1022, REG_PARITY, kParityCombo, ValueRule::Parity, 1021),
        Read(MC_READ_CYCLE_TIME, 1030, FC_READ_HOLDING, REG_CYCLE_TIME, 1031),
        Write(MC_SET_CYCLE_TIME, 1024, REG_CYCLE_TIME, kCycleTimeEdit, ValueRule::Byte, 1032),
        Read(MC_READ_ENERGY, 1014, FC_READ_INPUT, REG_ENERGY, 1015),
        Vendor(MC_CLEAR_ENERGY, 1016, VENDOR_CLEAR_ENERGY, 1018),
        Write(MC_RELAY_TRIP, 1034, REG_RELAY, 0, ValueRule::Constant, 1035, 1.0f),
        Write(MC_RELAY_CLOSE, 1036, REG_RELAY, 0, ValueRule::Constant, 1037, 2.0f),
        Vendor(MC_INIT_METER, 1038, VENDOR_INIT_METER, 1039),
    };
    // The meter number is read by broadcast: whatever the meter's number, it answers.
    table[MC_READ_METER_NUMBER - 1].address_control = 0;
    // Relay replies say "成功" whatever they hold.
    table[MC_RELAY_TRIP - 1].reply = ReplyKind::Success;
    table[MC_RELAY_CLOSE - 1].reply = ReplyKind::Success;
    return table;
}

}  // namespace

constexpr std::array<MeterCommandInfo, 13> kMeterCommandTable = MakeTable();
static_assert([] {
    for (std::size_t i = 0; i < kMeterCommandTable.size(); ++i)
        if (kMeterCommandTable[i].tag != static_cast<std::int32_t>(i + 1))
            return false;
    return true;
}());
const std::array<MeterCommandInfo, 13> kMeterCommands = kMeterCommandTable;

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
