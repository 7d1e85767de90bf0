#include "meter/registers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "meter/csv.h"
#include "meter/framing.h"
#include "meter/hex_text.h"
#include "meter/printable.h"

namespace korvane::meter {

namespace {

struct TypeRow {
    RegisterType type;
    std::string_view name;
    std::uint16_t registers;  // 0: the description's count
};

constexpr auto kTypes = std::to_array<TypeRow>({
    {RegisterType::UInt16, "uint16", 1},
    {RegisterType::Int16, "int16", 1},
    {RegisterType::UInt32, "uint32", 2},
    {RegisterType::Int32, "int32", 2},
    {RegisterType::Float32, "float32", 2},
    {RegisterType::Float64, "float64", 4},
    {RegisterType::Hex, "hex", 0},
});

struct OrderRow {
    ByteOrder order;
    std::string_view name;
    bool registers_reversed;
    bool bytes_swapped;
};

constexpr auto kOrders = std::to_array<OrderRow>({
    {ByteOrder::ABCD, "ABCD", false, false},
    {ByteOrder::CDAB, "CDAB", true, false},
    {ByteOrder::BADC, "BADC", false, true},
    {ByteOrder::DCBA, "DCBA", true, true},
});

constexpr std::size_t kFunctionByte = 1;
constexpr std::size_t kExceptionReplyLength = 5;
constexpr std::size_t kReadHeader = 3;  // address, function, byte count
constexpr std::size_t kWriteReplyLength = 8;
constexpr std::size_t kCrcLength = 2;

bool SameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

const TypeRow& RowOf(RegisterType type) {
    return *std::find_if(kTypes.begin(), kTypes.end(),
                         [type](const TypeRow& row) { return row.type == type; });
}

std::uint16_t Word(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void PutWord(std::vector<std::uint8_t>& bytes, std::uint16_t word) {
    bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

// The bytes, most significant first, as one unsigned number.
std::uint64_t BigEndian(std::span<const std::uint8_t> bytes) {
    std::uint64_t n = 0;
    for (const std::uint8_t b : bytes)
        n = n << 8 | b;
    return n;
}

std::vector<std::uint8_t> BigEndianBytes(std::uint64_t n, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = size; i-- > 0; n >>= 8)
        bytes[i] = static_cast<std::uint8_t>(n & 0xFF);
    return bytes;
}

template <typename T>
std::string Shortest(T value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

std::string Scaled(double value) {
    if (!std::isfinite(value))
        return Shortest(value);
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::general, 15);
    return std::string(buffer.data(), result.ptr);
}

std::string HexWords(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        if (!text.empty())
            text += ' ';
        text += HexNumber(Word(bytes, i), 4);
    }
    return text;
}

bool IsSigned(RegisterType type) {
    return type == RegisterType::Int16 || type == RegisterType::Int32;
}

// A whole number as typed: an optional sign, then decimal digits or 0x and hex digits.
std::optional<double> ParseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
        return std::nullopt;
    const auto value = static_cast<double>(n);
    return negative ? -value : value;
}

std::optional<double> ParseNumber(std::string_view text) {
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    double value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::vector<std::uint8_t>> EncodeHex(const RegisterSpec& desc, std::string_view text,
                                                   std::string* error) {
    std::vector<std::uint8_t> bytes;
    unsigned high = 0;
    bool half = false;  // high holds the first digit of a byte
    for (const char c : text) {
        if (c == ' ' || c == '\t') {
            if (half) {
                *error = "hex words are whole bytes: " + Quoted(text);
                return std::nullopt;
            }
            continue;
        }
        const std::optional<unsigned> digit = HexDigitValue(c);
        if (!digit) {
            *error = "not hex: " + Quoted(text);
            return std::nullopt;
        }
        if (!half) {
            high = *digit;
            half = true;
            continue;
        }
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | *digit));
        half = false;
    }
    const std::size_t wanted = std::size_t{desc.Registers()} * 2;
    if (half || bytes.size() != wanted) {
        *error = "hex for " + std::to_string(desc.Registers()) + " register(s) has " +
                 std::to_string(wanted * 2) + " digits: " + Quoted(text);
        return std::nullopt;
    }
    return Reordered(bytes, desc.order);
}

}  // namespace

std::optional<std::uint16_t> ParseRegisterNumber(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    unsigned n = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || n > 0xFFFF)
        return std::nullopt;
    return static_cast<std::uint16_t>(n);
}

std::string RegisterNumberText(std::uint16_t first) {
    return "0x" + HexNumber(first, 4);
}

std::string_view RegisterTypeName(RegisterType type) {
    return RowOf(type).name;
}

std::optional<RegisterType> ParseRegisterType(std::string_view text) {
    for (const TypeRow& row : kTypes)
        if (SameLetters(row.name, text))
            return row.type;
    return std::nullopt;
}

std::string_view ByteOrderName(ByteOrder order) {
    return std::find_if(kOrders.begin(), kOrders.end(),
                        [order](const OrderRow& row) { return row.order == order; })
        ->name;
}

std::optional<ByteOrder> ParseByteOrder(std::string_view text) {
    for (const OrderRow& row : kOrders)
        if (SameLetters(row.name, text))
            return row.order;
    return std::nullopt;
}

std::uint16_t RegisterSpec::Registers() const {
    const std::uint16_t own = RowOf(type).registers;
    return own ? own : count;
}

std::string SpecProblem(const RegisterSpec& desc) {
    if (desc.function != FC_READ_HOLDING && desc.function != FC_READ_INPUT)
        return "the function is 0x03 (holding) or 0x04 (input), not 0x" +
               HexNumber(desc.function, 2);
    if (desc.type == RegisterType::Hex && (desc.count == 0 || desc.count > kMaxReadRegisters))
        return "hex shows 1 to " + std::to_string(kMaxReadRegisters) + " registers, not " +
               std::to_string(desc.count);
    if (std::uint32_t{desc.first} + desc.Registers() > 0x10000)
        return "the registers run past 0xFFFF";
    if (!std::isfinite(desc.scale) || desc.scale == 0)
        return "the scale is a finite number other than 0";
    return {};
}

std::vector<std::uint8_t> Reordered(std::span<const std::uint8_t> bytes, ByteOrder order) {
    const OrderRow& row = *std::find_if(kOrders.begin(), kOrders.end(),
                                        [order](const OrderRow& r) { return r.order == order; });
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    const std::size_t words = out.size() / 2;
    if (row.registers_reversed)
        for (std::size_t i = 0; i < words / 2; ++i)
            std::swap_ranges(out.begin() + 2 * i, out.begin() + 2 * i + 2,
                             out.begin() + 2 * (words - 1 - i));
    if (row.bytes_swapped)
        for (std::size_t i = 0; i < words; ++i)
            std::swap(out[2 * i], out[2 * i + 1]);
    return out;
}

RegisterValue DecodeRegisterValue(const RegisterSpec& desc, std::span<const std::uint8_t> data) {
    const std::vector<std::uint8_t> bytes = Reordered(data, desc.order);
    if (desc.type == RegisterType::Hex)
        return {HexWords(bytes), std::nullopt};
    const std::uint64_t bits = BigEndian(bytes);
    double number = 0;
    std::string text;
    switch (desc.type) {
        case RegisterType::UInt16:
        case RegisterType::UInt32:
            number = static_cast<double>(bits);
            text = std::to_string(bits);
            break;
        case RegisterType::Int16:
            number = static_cast<std::int16_t>(bits);
            text = std::to_string(static_cast<std::int16_t>(bits));
            break;
        case RegisterType::Int32:
            number = static_cast<std::int32_t>(bits);
            text = std::to_string(static_cast<std::int32_t>(bits));
            break;
        case RegisterType::Float32: {
            const auto value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
            number = value;
            text = desc.scale == 1.0 ? Shortest(value)
                                     : Shortest(static_cast<float>(value * desc.scale));
            break;
        }
        case RegisterType::Float64:
            number = std::bit_cast<double>(bits);
            text = Shortest(number);
            break;
        case RegisterType::Hex:
            break;
    }
    if (desc.scale != 1.0) {
        number *= desc.scale;
        if (desc.type != RegisterType::Float32)
            text = Scaled(number);
    }
    return {text, number};
}

std::optional<std::vector<std::uint8_t>> EncodeRegisterValue(const RegisterSpec& desc,
                                                             std::string_view text,
                                                             std::string* error) {
    text = TrimBlanks(text);
    if (desc.type == RegisterType::Hex)
        return EncodeHex(desc, text, error);
    const bool floating = desc.type == RegisterType::Float32 || desc.type == RegisterType::Float64;
    std::optional<double> typed = ParseNumber(text);
    if (!typed && !floating)
        typed = ParseInteger(text);
    if (!typed || (!floating && !std::isfinite(*typed))) {
        *error = "not a number: " + Quoted(text);
        return std::nullopt;
    }
    const double raw = *typed / desc.scale;
    const std::size_t size = std::size_t{desc.Registers()} * 2;
    std::vector<std::uint8_t> bytes;
    if (desc.type == RegisterType::Float32) {
        const auto value = static_cast<float>(raw);
        if (std::isinf(value) && std::isfinite(raw)) {
            *error = Quoted(text) + " is beyond the range of float32";
            return std::nullopt;
        }
        bytes = BigEndianBytes(std::bit_cast<std::uint32_t>(value), size);
    } else if (desc.type == RegisterType::Float64) {
        bytes = BigEndianBytes(std::bit_cast<std::uint64_t>(raw), size);
    } else {
        const double whole = std::nearbyint(raw);
        const double bits = 8.0 * static_cast<double>(size);
        const double low = IsSigned(desc.type) ? -std::ldexp(1.0, static_cast<int>(bits) - 1) : 0;
        const double high = IsSigned(desc.type) ? std::ldexp(1.0, static_cast<int>(bits) - 1) - 1
                                                : std::ldexp(1.0, static_cast<int>(bits)) - 1;
        if (whole < low || whole > high) {
            *error = Quoted(text) + " is beyond " + Scaled(low * desc.scale) + " to " +
                     Scaled(high * desc.scale) + " for " + std::string(RegisterTypeName(desc.type));
            return std::nullopt;
        }
        const auto n = static_cast<std::int64_t>(whole);
        bytes = BigEndianBytes(static_cast<std::uint64_t>(n), size);
    }
    return Reordered(bytes, desc.order);
}

std::vector<std::uint8_t> BuildRegisterReadPdu(const RegisterSpec& desc) {
    std::vector<std::uint8_t> pdu = {desc.function};
    PutWord(pdu, desc.first);
    PutWord(pdu, desc.Registers());
    return pdu;
}

std::vector<std::uint8_t> BuildRegisterRead(std::uint8_t address, const RegisterSpec& desc) {
    return RtuFrame(address, BuildRegisterReadPdu(desc));
}

std::optional<std::vector<std::uint8_t>> BuildRegisterWritePdu(std::uint16_t first,
                                                               std::span<const std::uint8_t> data,
                                                               WriteFunction how,
                                                               std::string* error) {
    const std::size_t registers = data.size() / 2;
    if (data.empty() || data.size() % 2 != 0 || registers > kMaxWriteRegisters) {
        *error = "a write holds 1 to " + std::to_string(kMaxWriteRegisters) + " whole registers";
        return std::nullopt;
    }
    if (how == WriteFunction::Single && registers != 1) {
        *error = "0x06 writes one register, and the value takes " + std::to_string(registers);
        return std::nullopt;
    }
    std::vector<std::uint8_t> pdu;
    if (how == WriteFunction::Multiple || registers > 1) {
        pdu.push_back(FC_WRITE_MULTIPLE);
        PutWord(pdu, first);
        PutWord(pdu, static_cast<std::uint16_t>(registers));
        pdu.push_back(static_cast<std::uint8_t>(data.size()));
    } else {
        pdu.push_back(FC_WRITE_SINGLE);
        PutWord(pdu, first);
    }
    pdu.insert(pdu.end(), data.begin(), data.end());
    return pdu;
}

std::optional<std::vector<std::uint8_t>> BuildRegisterWrite(std::uint8_t address,
                                                            std::uint16_t first,
                                                            std::span<const std::uint8_t> data,
                                                            WriteFunction how, std::string* error) {
    std::optional<std::vector<std::uint8_t>> pdu = BuildRegisterWritePdu(first, data, how, error);
    if (!pdu)
        return std::nullopt;
    return RtuFrame(address, *pdu);
}

std::size_t RegisterReplyLength(std::span<const std::uint8_t> request) {
    if (request.size() < 6)
        return 0;
    switch (request[kFunctionByte]) {
        case FC_READ_HOLDING:
        case FC_READ_INPUT:
            return kReadHeader + 2 * std::size_t{Word(request, 4)} + kCrcLength;
        case FC_WRITE_SINGLE:
        case FC_WRITE_MULTIPLE:
            return kWriteReplyLength;
        default:
            return 0;
    }
}

ReplyOutcome DecideRegisterReply(const RegisterSpec& desc, std::span<const std::uint8_t> request,
                                 std::span<const std::uint8_t> reply) {
    using Kind = ReplyOutcome::Kind;
    ReplyOutcome outcome;
    if (reply.size() < kCrcLength) {
        outcome.kind = Kind::TooShort;
        return outcome;
    }
    if (!CrcHolds(reply)) {
        outcome.kind = Kind::BadFrame;
        return outcome;
    }
    if (reply.size() < 4 || request.size() < 6) {
        outcome.kind = Kind::TooShort;
        return outcome;
    }
    const std::uint8_t function = request[kFunctionByte];
    outcome.kind = Kind::Mismatch;
    if (request[0] != 0 && reply[0] != request[0])
        return outcome;
    if (reply[kFunctionByte] == (function | FC_EXCEPTION_BIT)) {
        if (reply.size() != kExceptionReplyLength)
            return outcome;
        outcome.kind = Kind::Exception;
        outcome.text = std::string(kFailureText);
        outcome.exception_code = reply[2];
        return outcome;
    }
    if (reply[kFunctionByte] != function)
        return outcome;
    if (reply.size() != RegisterReplyLength(request)) {
        if (reply.size() < RegisterReplyLength(request))
            outcome.kind = Kind::TooShort;
        return outcome;
    }
    if (function == FC_READ_HOLDING || function == FC_READ_INPUT) {
        const std::size_t bytes = 2 * std::size_t{Word(request, 4)};
        if (reply[2] != bytes || bytes != 2 * std::size_t{desc.Registers()})
            return outcome;
        RegisterValue value = DecodeRegisterValue(desc, reply.subspan(kReadHeader, bytes));
        outcome.kind = Kind::Value;
        outcome.text = std::move(value.text);
        outcome.number = value.number;
        return outcome;
    }
    // 0x06 echoes the whole request; 0x10 its register and count.
    const std::size_t echoed = function == FC_WRITE_SINGLE ? kWriteReplyLength - kCrcLength : 6;
    if (!std::equal(reply.begin() + kFunctionByte,
                    reply.begin() + static_cast<std::ptrdiff_t>(echoed),
                    request.begin() + kFunctionByte))
        return outcome;
    outcome.kind = Kind::Success;
    outcome.text = std::string(kSuccessText);
    return outcome;
}

}  // namespace korvane::meter
