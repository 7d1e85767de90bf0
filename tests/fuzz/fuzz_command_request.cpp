// The request of a command from any address and value texts under any tag, checked byte
// for byte against the meter's register map written out here: length, address, function,
// register or sub-code, the value's bits, and a CRC computed one bit at a time.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

#include "meter/meter_commands.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/meter/test_support.h"

using korvane::fuzz::ReferenceDecimal;
using korvane::meter::BuildCommandRequest;

namespace {

enum class Shape { Read, Write, Vendor };
enum class Value { None, Byte, Unsigned, Parity, One, Two };

struct Expect {
    Shape shape;
    std::uint8_t function;
    std::uint16_t reg;  // read and write
    std::uint8_t sub;   // vendor
    bool broadcast;     // sent to address 0 whatever the address text
    Value value;
};

// One row a tag, from 1.
constexpr Expect kExpect[] = {
    {Shape::Read, 0x03, 0x0008, 0, true, Value::None},
    {Shape::Write, 0x10, 0x0008, 0, false, Value::Byte},
    {Shape::Read, 0x03, 0x0000, 0, false, Value::None},
    {Shape::Write, 0x10, 0x0000, 0, false, Value::Unsigned},
    {Shape::Read, 0x03, 0x0002, 0, false, Value::None},
    {Shape::Write, 0x10, 0x0002, 0, false, Value::Parity},
    {Shape::Read, 0x03, 0x000A, 0, false, Value::None},
    {Shape::Write, 0x10, 0x000A, 0, false, Value::Byte},
    {Shape::Read, 0x04, 0x0100, 0, false, Value::None},
    {Shape::Vendor, 0xAA, 0, 0x01, false, Value::None},
    {Shape::Write, 0x10, 0x0010, 0, false, Value::One},
    {Shape::Write, 0x10, 0x0010, 0, false, Value::Two},
    {Shape::Vendor, 0xAA, 0, 0x03, false, Value::None},
};
// A new command needs its row here as well.
static_assert(std::size(kExpect) == korvane::meter::kMeterCommands.size());

std::optional<float> ParityValue(std::string_view name) {
    if (name == "EVEN")
        return 0.0f;
    if (name == "ODD")
        return 1.0f;
    if (name == "NONE")
        return 2.0f;
    return std::nullopt;
}

}  // namespace

// Input: a tag (see TakeTag), then the address text up to the first zero byte, then the
// value text (zero bytes included).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    const std::int32_t tag = korvane::fuzz::TakeTag(input);
    const std::string_view rest = korvane::fuzz::AsText(input);
    const std::size_t split = rest.find('\0');
    const std::string_view address_text = rest.substr(0, split);
    const std::string_view value_text =
        split == std::string_view::npos ? std::string_view{} : rest.substr(split + 1);

    const auto request = BuildCommandRequest(tag, address_text, value_text);
    if (tag < 1 || tag > static_cast<std::int32_t>(std::size(kExpect))) {
        FUZZ_CHECK(!request);
        return 0;
    }
    const Expect& e = kExpect[tag - 1];

    std::optional<float> value;
    switch (e.value) {
        case Value::None:
            break;
        case Value::Byte:
            value = static_cast<float>(ReferenceDecimal(value_text) & 0xFF);
            break;
        case Value::Unsigned:
            value = static_cast<float>(static_cast<std::uint32_t>(ReferenceDecimal(value_text)));
            break;
        case Value::Parity:
            value = ParityValue(value_text);
            if (!value) {
                FUZZ_CHECK(!request);
                return 0;
            }
            break;
        case Value::One:
            value = 1.0f;
            break;
        case Value::Two:
            value = 2.0f;
            break;
    }
    FUZZ_CHECK(request);

    const auto bytes = request->Bytes();
    const std::size_t expected_length = e.shape == Shape::Read    ? 8
                                        : e.shape == Shape::Write ? 13
                                                                  : 5;
    FUZZ_CHECK(bytes.size() == expected_length);

    const std::uint16_t crc = korvane::testing::BitwiseCrc16(bytes.first(bytes.size() - 2));
    FUZZ_CHECK(bytes[bytes.size() - 2] == (crc & 0xFF));
    FUZZ_CHECK(bytes[bytes.size() - 1] == (crc >> 8));

    const auto address =
        static_cast<std::uint8_t>(e.broadcast ? 0 : ReferenceDecimal(address_text));
    FUZZ_CHECK(bytes[0] == address);
    FUZZ_CHECK(bytes[1] == e.function);

    if (e.shape == Shape::Vendor) {
        FUZZ_CHECK(bytes[2] == e.sub);
        return 0;
    }
    FUZZ_CHECK(bytes[2] == e.reg >> 8 && bytes[3] == (e.reg & 0xFF));
    FUZZ_CHECK(bytes[4] == 0x00 && bytes[5] == 0x02);
    if (e.shape == Shape::Write) {
        FUZZ_CHECK(bytes[6] == 4);
        const auto bits = std::bit_cast<std::uint32_t>(*value);
        FUZZ_CHECK(bytes[7] == (bits >> 24) && bytes[8] == ((bits >> 16) & 0xFF) &&
                   bytes[9] == ((bits >> 8) & 0xFF) && bytes[10] == (bits & 0xFF));
    }
    return 0;
}
