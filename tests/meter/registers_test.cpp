// Typed registers. The expected register bytes were written by Python's struct module
// (">H", ">h", ">I", ">i", ">f", ">d" for ABCD, "<" for DCBA, and its words reversed or
// byte-swapped for CDAB and BADC), not by the code under test.
#include "meter/registers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "meter/exchange.h"
#include "meter/modbus_exception.h"
#include "tests/meter/test_support.h"

namespace korvane::meter {
namespace {

using korvane::testing::Hex;
using korvane::testing::ToHex;
using korvane::testing::WithCrc;

struct TypedCase {
    RegisterType type;
    ByteOrder order;
    const char* registers;  // as they come on the line
    const char* text;
};

// clang-format off
const TypedCase kTypedCases[] = {
    {RegisterType::UInt16, ByteOrder::ABCD, "BE EF", "48879"},
    {RegisterType::UInt16, ByteOrder::CDAB, "BE EF", "48879"},
    {RegisterType::UInt16, ByteOrder::BADC, "EF BE", "48879"},
    {RegisterType::UInt16, ByteOrder::DCBA, "EF BE", "48879"},
    {RegisterType::Int16, ByteOrder::ABCD, "FF FE", "-2"},
    {RegisterType::Int16, ByteOrder::CDAB, "FF FE", "-2"},
    {RegisterType::Int16, ByteOrder::BADC, "FE FF", "-2"},
    {RegisterType::Int16, ByteOrder::DCBA, "FE FF", "-2"},
    {RegisterType::UInt32, ByteOrder::ABCD, "B2 D0 5E 00", "3000000000"},
    {RegisterType::UInt32, ByteOrder::CDAB, "5E 00 B2 D0", "3000000000"},
    {RegisterType::UInt32, ByteOrder::BADC, "D0 B2 00 5E", "3000000000"},
    {RegisterType::UInt32, ByteOrder::DCBA, "00 5E D0 B2", "3000000000"},
    {RegisterType::Int32, ByteOrder::ABCD, "F8 A4 32 EB", "-123456789"},
    {RegisterType::Int32, ByteOrder::CDAB, "32 EB F8 A4", "-123456789"},
    {RegisterType::Int32, ByteOrder::BADC, "A4 F8 EB 32", "-123456789"},
    {RegisterType::Int32, ByteOrder::DCBA, "EB 32 A4 F8", "-123456789"},
    {RegisterType::Float32, ByteOrder::ABCD, "42 F6 E6 66", "123.45"},
    {RegisterType::Float32, ByteOrder::CDAB, "E6 66 42 F6", "123.45"},
    {RegisterType::Float32, ByteOrder::BADC, "F6 42 66 E6", "123.45"},
    {RegisterType::Float32, ByteOrder::DCBA, "66 E6 F6 42", "123.45"},
    {RegisterType::Float64, ByteOrder::ABCD, "40 C8 1C D6 C8 B4 39 58", "12345.678"},
    {RegisterType::Float64, ByteOrder::CDAB, "39 58 C8 B4 1C D6 40 C8", "12345.678"},
    {RegisterType::Float64, ByteOrder::BADC, "C8 40 D6 1C B4 C8 58 39", "12345.678"},
    {RegisterType::Float64, ByteOrder::DCBA, "58 39 B4 C8 D6 1C C8 40", "12345.678"},
    // Raw words follow the same two rules over all their registers.
    {RegisterType::Hex, ByteOrder::ABCD, "01 02 03 04 05 06", "0102 0304 0506"},
    {RegisterType::Hex, ByteOrder::CDAB, "01 02 03 04 05 06", "0506 0304 0102"},
    {RegisterType::Hex, ByteOrder::BADC, "01 02 03 04 05 06", "0201 0403 0605"},
    {RegisterType::Hex, ByteOrder::DCBA, "01 02 03 04 05 06", "0605 0403 0201"},
};
// clang-format on

RegisterSpec Desc(RegisterType type, ByteOrder order = ByteOrder::ABCD, double scale = 1.0) {
    RegisterSpec desc;
    desc.type = type;
    desc.order = order;
    desc.count = 3;  // hex only
    desc.scale = scale;
    return desc;
}

TEST(Registers, DecodesAndEncodesEveryTypeInEveryOrder) {
    for (const TypedCase& c : kTypedCases) {
        const RegisterSpec desc = Desc(c.type, c.order);
        SCOPED_TRACE(std::string(RegisterTypeName(c.type)) + " " +
                     std::string(ByteOrderName(c.order)));
        const std::vector<std::uint8_t> registers = Hex(c.registers);
        ASSERT_EQ(registers.size(), 2u * desc.Registers());
        const RegisterValue value = DecodeRegisterValue(desc, registers);
        EXPECT_EQ(value.text, c.text);
        EXPECT_EQ(value.number.has_value(), c.type != RegisterType::Hex);
        if (value.number && c.type != RegisterType::Float32) {
            EXPECT_EQ(*value.number, std::stod(c.text));
        }

        std::string error;
        const auto encoded = EncodeRegisterValue(desc, c.text, &error);
        ASSERT_TRUE(encoded) << error;
        EXPECT_EQ(ToHex(*encoded), ToHex(registers));
    }
}

// What is shown reads back as the same registers, for any bit pattern but a NaN's (whose
// payload no text holds): a value shown with too few digits, or in the wrong order, would
// be written back as another.
TEST(Registers, EveryShownValueWritesBackTheSameRegisters) {
    std::mt19937 random(20240501);
    for (const RegisterType type :
         {RegisterType::UInt16, RegisterType::Int16, RegisterType::UInt32, RegisterType::Int32,
          RegisterType::Float32, RegisterType::Float64, RegisterType::Hex})
        for (const ByteOrder order :
             {ByteOrder::ABCD, ByteOrder::CDAB, ByteOrder::BADC, ByteOrder::DCBA}) {
            const RegisterSpec desc = Desc(type, order);
            for (int sample = 0; sample < 500; ++sample) {
                std::vector<std::uint8_t> registers(2u * desc.Registers());
                for (std::uint8_t& byte : registers)
                    byte = static_cast<std::uint8_t>(random());
                const RegisterValue value = DecodeRegisterValue(desc, registers);
                if (value.text == "nan" || value.text == "-nan")
                    continue;
                std::string error;
                const auto written = EncodeRegisterValue(desc, value.text, &error);
                ASSERT_TRUE(written) << value.text << ": " << error;
                ASSERT_EQ(ToHex(*written), ToHex(registers))
                    << RegisterTypeName(type) << " " << ByteOrderName(order) << " " << value.text;
            }
        }
}

TEST(Registers, ShowsSpecialFloatsAndScaledValues) {
    struct Case {
        RegisterSpec desc;
        const char* registers;
        const char* text;
    };
    const Case cases[] = {
        {Desc(RegisterType::Float32), "7F C0 00 00", "nan"},
        {Desc(RegisterType::Float32), "FF 80 00 00", "-inf"},
        {Desc(RegisterType::Float32), "80 00 00 00", "-0"},
        {Desc(RegisterType::Float64), "7F F0 00 00 00 00 00 00", "inf"},
        // 1234 tenths, -5 tens, 123.45 halved: the scale multiplies.
        {Desc(RegisterType::UInt16, ByteOrder::ABCD, 0.1), "04 D2", "123.4"},
        {Desc(RegisterType::Int16, ByteOrder::ABCD, 10), "FF FB", "-50"},
        {Desc(RegisterType::Float32, ByteOrder::ABCD, 0.5), "42 F6 E6 66", "61.725"},
        {Desc(RegisterType::UInt32, ByteOrder::CDAB, 0.001), "E2 40 00 01", "123.456"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registers);
        EXPECT_EQ(DecodeRegisterValue(c.desc, Hex(c.registers)).text, c.text);
    }
    // Typed in the unit, a scaled value is written as the device's whole number.
    std::string error;
    const auto tenths =
        EncodeRegisterValue(Desc(RegisterType::UInt16, ByteOrder::ABCD, 0.1), "123.4", &error);
    ASSERT_TRUE(tenths) << error;
    EXPECT_EQ(ToHex(*tenths), "04 D2");
}

TEST(Registers, RefusesValuesThatDoNotFitTheirType) {
    struct Case {
        RegisterSpec desc;
        const char* text;
        const char* why;
    };
    const Case cases[] = {
        {Desc(RegisterType::UInt16), "65536", "beyond 0 to 65535"},
        {Desc(RegisterType::UInt16), "-1", "beyond 0 to 65535"},
        {Desc(RegisterType::Int16), "-32769", "beyond -32768 to 32767"},
        {Desc(RegisterType::Int32), "2147483648", "beyond"},
        {Desc(RegisterType::UInt32), "abc", "not a number"},
        {Desc(RegisterType::UInt16), "12,5", "not a number"},
        {Desc(RegisterType::UInt16), "", "not a number"},
        {Desc(RegisterType::Float32), "1e39", "beyond the range of float32"},
        {Desc(RegisterType::Float32), "0x10", "not a number"},
        {Desc(RegisterType::Hex), "0102 0304", "has 12 digits"},
        {Desc(RegisterType::Hex), "0102 0304 05G6", "not hex"},
        {Desc(RegisterType::Hex), "0102 0304 050 6", "whole bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(EncodeRegisterValue(c.desc, c.text, &error));
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    // Hex digits of an integer type, and blanks around any value, are fine.
    std::string error;
    EXPECT_EQ(ToHex(*EncodeRegisterValue(Desc(RegisterType::UInt16), " 0xBEEF ", &error)), "BE EF");
    EXPECT_EQ(ToHex(*EncodeRegisterValue(Desc(RegisterType::Int16), "-0x2", &error)), "FF FE");
}

TEST(Registers, NamesReadBackInEitherCase) {
    for (const RegisterType type :
         {RegisterType::UInt16, RegisterType::Int16, RegisterType::UInt32, RegisterType::Int32,
          RegisterType::Float32, RegisterType::Float64, RegisterType::Hex}) {
        std::string upper(RegisterTypeName(type));
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(ParseRegisterType(upper), type) << upper;
    }
    for (const ByteOrder order :
         {ByteOrder::ABCD, ByteOrder::CDAB, ByteOrder::BADC, ByteOrder::DCBA})
        EXPECT_EQ(ParseByteOrder(ByteOrderName(order)), order);
    EXPECT_EQ(ParseByteOrder("cdab"), ByteOrder::CDAB);
    EXPECT_FALSE(ParseRegisterType("float"));
    EXPECT_FALSE(ParseByteOrder("ABDC"));
}

TEST(Registers, BuildsTheModbusRequests) {
    // The frames of the Modbus application protocol's own examples, with CRCs from a
    // bitwise CRC written apart from the library's.
    RegisterSpec desc = Desc(RegisterType::Hex);
    desc.first = 0x006B;
    EXPECT_EQ(ToHex(BuildRegisterRead(0x11, desc)), ToHex(WithCrc(Hex("11 03 00 6B 00 03"))));
    desc = Desc(RegisterType::Float32);
    desc.function = FC_READ_INPUT;
    desc.first = 0x0100;
    EXPECT_EQ(ToHex(BuildRegisterRead(7, desc)), "07 04 01 00 00 02 70 51");

    struct Case {
        const char* data;
        WriteFunction how;
        const char* request;  // without its CRC; empty: refused
    };
    const Case cases[] = {
        {"00 03", WriteFunction::Auto, "11 06 00 01 00 03"},
        {"00 03", WriteFunction::Single, "11 06 00 01 00 03"},
        {"00 03", WriteFunction::Multiple, "11 10 00 01 00 01 02 00 03"},
        {"00 0A 01 02", WriteFunction::Auto, "11 10 00 01 00 02 04 00 0A 01 02"},
        {"00 0A 01 02", WriteFunction::Multiple, "11 10 00 01 00 02 04 00 0A 01 02"},
        {"00 0A 01 02", WriteFunction::Single, ""},
        {"", WriteFunction::Auto, ""},
        {"00 0A 01", WriteFunction::Auto, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        std::string error;
        const auto request = BuildRegisterWrite(0x11, 0x0001, Hex(c.data), c.how, &error);
        if (*c.request == '\0') {
            EXPECT_FALSE(request);
            EXPECT_FALSE(error.empty());
            continue;
        }
        ASSERT_TRUE(request) << error;
        EXPECT_EQ(ToHex(*request), ToHex(WithCrc(Hex(c.request))));
    }
    std::string error;
    EXPECT_FALSE(
        BuildRegisterWrite(1, 0, std::vector<std::uint8_t>(2 * 124), WriteFunction::Auto, &error));
    EXPECT_TRUE(
        BuildRegisterWrite(1, 0, std::vector<std::uint8_t>(2 * 123), WriteFunction::Auto, &error));
}

TEST(Registers, DecidesTheReplyAgainstItsRequest) {
    using Kind = ReplyOutcome::Kind;
    RegisterSpec int32 = Desc(RegisterType::Int32, ByteOrder::CDAB);
    int32.first = 0x0020;
    const std::vector<std::uint8_t> read = BuildRegisterRead(5, int32);
    std::string error;
    const std::vector<std::uint8_t> single =
        *BuildRegisterWrite(5, 0x0020, Hex("AB CD"), WriteFunction::Auto, &error);
    const std::vector<std::uint8_t> multiple =
        *BuildRegisterWrite(5, 0x0020, Hex("AB CD"), WriteFunction::Multiple, &error);
    struct Case {
        const char* what;
        const std::vector<std::uint8_t>* request;
        std::vector<std::uint8_t> reply;
        Kind kind;
        const char* text;
    };
    std::vector<std::uint8_t> bad_crc = WithCrc(Hex("05 03 04 32 EB F8 A4"));
    bad_crc.back() ^= 1;
    const Case cases[] = {
        {"value", &read, WithCrc(Hex("05 03 04 32 EB F8 A4")), Kind::Value, "-123456789"},
        {"exception", &read, WithCrc(Hex("05 83 02")), Kind::Exception, "失败"},
        {"bad CRC", &read, bad_crc, Kind::BadFrame, ""},
        {"one byte", &read, Hex("05"), Kind::TooShort, ""},
        {"cut short", &read, WithCrc(Hex("05 03 04 32 EB")), Kind::TooShort, ""},
        {"another meter", &read, WithCrc(Hex("06 03 04 32 EB F8 A4")), Kind::Mismatch, ""},
        {"another function", &read, WithCrc(Hex("05 04 04 32 EB F8 A4")), Kind::Mismatch, ""},
        {"byte count", &read, WithCrc(Hex("05 03 02 32 EB F8 A4")), Kind::Mismatch, ""},
        {"too long", &read, WithCrc(Hex("05 03 04 32 EB F8 A4 00")), Kind::Mismatch, ""},
        {"0x06 echo", &single, WithCrc(Hex("05 06 00 20 AB CD")), Kind::Success, "成功"},
        {"0x06 other value", &single, WithCrc(Hex("05 06 00 20 AB CE")), Kind::Mismatch, ""},
        {"0x10 echo", &multiple, WithCrc(Hex("05 10 00 20 00 01")), Kind::Success, "成功"},
        {"0x10 other register", &multiple, WithCrc(Hex("05 10 00 21 00 01")), Kind::Mismatch, ""},
        {"0x10 exception", &multiple, WithCrc(Hex("05 90 04")), Kind::Exception, "失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ReplyOutcome outcome = DecideRegisterReply(int32, *c.request, c.reply);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.text, c.text);
    }
    EXPECT_EQ(DecideRegisterReply(int32, read, WithCrc(Hex("05 83 02"))).exception_code, 2);
    // A broadcast request is answered under the meter's own address.
    const std::vector<std::uint8_t> broadcast = BuildRegisterRead(0, int32);
    EXPECT_EQ(DecideRegisterReply(int32, broadcast, WithCrc(Hex("09 03 04 32 EB F8 A4"))).kind,
              Kind::Value);
    EXPECT_EQ(RegisterReplyLength(read), 9u);
    EXPECT_EQ(RegisterReplyLength(single), 8u);
    EXPECT_EQ(RegisterReplyLength(multiple), 8u);
}

TEST(Registers, SpecProblemsAreNamed) {
    RegisterSpec desc = Desc(RegisterType::Float64);
    EXPECT_EQ(SpecProblem(desc), "");
    desc.first = 0xFFFD;
    EXPECT_NE(SpecProblem(desc).find("past 0xFFFF"), std::string::npos);
    desc = Desc(RegisterType::Hex);
    desc.count = 126;
    EXPECT_NE(SpecProblem(desc).find("1 to 125"), std::string::npos);
    desc = Desc(RegisterType::UInt16);
    desc.function = 0x10;
    EXPECT_NE(SpecProblem(desc).find("0x03"), std::string::npos);
    desc = Desc(RegisterType::UInt16, ByteOrder::ABCD, 0);
    EXPECT_NE(SpecProblem(desc).find("scale"), std::string::npos);
}

TEST(ModbusExceptions, EveryCodeFromOneToElevenHasItsWords) {
    std::set<std::string_view> zh, en;
    for (std::uint8_t code = 1; code <= 11; ++code) {
        const ModbusException& words = FindModbusException(code);
        if (code == 9) {
            // Modbus defines no code 9.
            EXPECT_EQ(&words, &kUnknownException);
            continue;
        }
        EXPECT_EQ(words.code, code);
        EXPECT_TRUE(zh.insert(words.zh).second) << int{code};
        EXPECT_TRUE(en.insert(words.en).second) << int{code};
    }
    EXPECT_EQ(FindModbusException(2).en, "illegal data address");
    EXPECT_EQ(FindModbusException(0x0B).en, "gateway target device failed to respond");
    EXPECT_EQ(&FindModbusException(0), &kUnknownException);
    EXPECT_EQ(&FindModbusException(0x0C), &kUnknownException);
}

// The exchange knows a register reply's length, so korvane-cli ends at its last byte.
class RegisterExchange : public ::testing::Test {
protected:
    using Clock = Exchange::Clock;
    Exchange exchange{
        {.framing = Exchange::Framing::Gather, .silence = std::chrono::milliseconds(100)}};
    Clock::time_point t0 = Clock::now();
    std::chrono::milliseconds timeout{1000};

    Clock::time_point At(int ms) { return t0 + std::chrono::milliseconds(ms); }
};

TEST_F(RegisterExchange, AReadEndsAtItsLengthAndAnExceptionAtFiveBytes) {
    RegisterSpec desc = Desc(RegisterType::Float64);
    const std::vector<std::uint8_t> request = BuildRegisterRead(1, desc);
    const std::vector<std::uint8_t> reply = WithCrc(Hex("01 03 08 40 C8 1C D6 C8 B4 39 58"));
    exchange.SentRegisters(desc, request, At(0), timeout);
    EXPECT_FALSE(exchange.Received(std::span(reply).first(9), At(5)));
    const auto decided = exchange.Received(std::span(reply).subspan(9), At(6));
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->decision.kind, ReplyOutcome::Kind::Value);
    EXPECT_EQ(decided->verdict, "12345.678");

    exchange.SentRegisters(desc, request, At(100), timeout);
    const auto refused = exchange.Received(WithCrc(Hex("01 83 0B")), At(105));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->decision.exception_code, 0x0B);
    EXPECT_EQ(refused->verdict, "失败 (异常码 0B 网关目标设备无应答)");
}

TEST_F(RegisterExchange, AWriteBySixIsAnsweredWithItsOwnBytes) {
    std::string error;
    const RegisterSpec desc = Desc(RegisterType::UInt16);
    const std::vector<std::uint8_t> request =
        *BuildRegisterWrite(1, 0, Hex("00 07"), WriteFunction::Auto, &error);
    // Without a known echo, a lone copy is the reply once the line is quiet, long before
    // the time-out.
    exchange.SentRegisters(desc, request, At(0), timeout);
    EXPECT_FALSE(exchange.Received(request, At(10)));
    EXPECT_FALSE(exchange.Expired(At(50)));
    auto decided = exchange.Expired(At(110));
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->decision.kind, ReplyOutcome::Kind::Success);
    // A copy followed by more is the echo, and the line is known to echo from then on.
    exchange.SentRegisters(desc, request, At(200), timeout);
    std::vector<std::uint8_t> both = request;
    both.insert(both.end(), request.begin(), request.end());
    decided = exchange.Received(both, At(210));
    ASSERT_TRUE(decided);
    EXPECT_EQ(ToHex(decided->echo), ToHex(request));
    EXPECT_EQ(decided->decision.kind, ReplyOutcome::Kind::Success);
    EXPECT_TRUE(exchange.LineEchoes());
}

TEST(RegisterExchangeChunks, AChunkThatRepeatsASixWriteIsItsReply) {
    Exchange exchange;  // the dialog's chunks
    std::string error;
    const std::vector<std::uint8_t> request =
        *BuildRegisterWrite(1, 0, Hex("00 07"), WriteFunction::Auto, &error);
    exchange.SentRegisters(Desc(RegisterType::UInt16), request, Exchange::Clock::now(),
                           std::chrono::seconds(1));
    const auto decided = exchange.Received(request, Exchange::Clock::now());
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->status, ExchangeOutcome::Status::Reply);
    EXPECT_EQ(decided->decision.kind, ReplyOutcome::Kind::Success);
}

TEST(RegisterExchangeChunks, AFrameForAnotherRequestLeavesTheWaitForTheOneAsked) {
    Exchange exchange;  // the dialog's chunks
    const RegisterSpec desc = Desc(RegisterType::UInt16);
    const std::vector<std::uint8_t> request = BuildRegisterRead(1, desc);
    const auto t0 = Exchange::Clock::now();
    const auto at = [t0](int ms) { return t0 + std::chrono::milliseconds(ms); };
    exchange.SentRegisters(desc, request, at(0), std::chrono::milliseconds(1000));
    const auto other = exchange.Received(WithCrc(Hex("02 03 02 12 34")), at(10));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->decision.kind, ReplyOutcome::Kind::Mismatch);
    EXPECT_FALSE(exchange.Expired(at(500)));
    const auto own = exchange.Received(WithCrc(Hex("01 03 02 56 34")), at(600));
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->in_time);
    EXPECT_EQ(own->verdict, "22068");
    // Its reply ended the wait: nothing more is told when the time-out passes.
    EXPECT_FALSE(exchange.Expired(at(2000)));
    // Without its own reply, the wait runs out after the other frame.
    exchange.SentRegisters(desc, request, at(3000), std::chrono::milliseconds(1000));
    ASSERT_TRUE(exchange.Received(WithCrc(Hex("02 03 02 12 34")), at(3010)));
    const auto none = exchange.Expired(at(4001));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, ExchangeOutcome::Status::NoReply);
}

}  // namespace
}  // namespace korvane::meter
