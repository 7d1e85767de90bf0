/*
 * Turns a command tag and two control texts into the bytes of one request. The tag picks a row of
 * the command table, and that row alone decides which texts are read, how the value is derived and
 * which frame builder runs. Number parsing cannot fail, so a request is refused only for an
 * unknown tag or an unknown parity name. Nothing here keeps state between calls.
 */
#include "meter/meter_commands.h"

#include <algorithm>
#include <limits>

namespace korvane::meter {

const MeterCommandInfo* FindCommand(std::int32_t tag) {
    // Tags start at 1 and the table at 0, so tag 1 is row 0; the range test also keeps MC_NONE and
    // negative tags from becoming an index.
    if (tag < 1 || tag > static_cast<std::int32_t>(kMeterCommands.size()))
        return nullptr;
    return &kMeterCommands[static_cast<std::size_t>(tag - 1)];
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
    // Capped at 2147483648 after each digit, so the next multiplication by ten stays far inside 64
    // bits however long the text is.
    std::int64_t magnitude = 0;
    for (; it != end && *it >= '0' && *it <= '9'; ++it)
        magnitude = std::min(magnitude * 10 + (*it - '0'), kLimit);
    const std::int64_t value = negative ? -magnitude : magnitude;
    // The cap is one above INT32_MAX: negated it is exactly INT32_MIN, while the positive case
    // still has to be clamped to 2147483647.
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

    // Only the low 8 bits survive: "257" addresses meter 1 and "-1" gives 255. Empty text gives 0,
    // the broadcast address.
    const auto address =
        static_cast<std::uint8_t>(command->broadcast ? 0 : ParseDecimal(address_text) & 0xFF);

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
    // The builders return arrays of different lengths. The buffer fits the longest, and the
    // recorded length keeps the unused tail out of Bytes().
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
