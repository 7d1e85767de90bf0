/*
 * Checks how meter traffic is put into words and how long a reply is waited for. Request bytes,
 * built by BuildCommandRequest or written out in hex, go through DescribeRequest to a text and a
 * command tag; reply bytes go through DecideReply, whose outcome VerdictText turns into one line.
 * The same paths run again with a caller's own TrafficWords, to show that the wording comes from
 * there. The timing tests work out ReplyTimeout from tag, baud rate and parity, then drive
 * ReplyWatch with made-up time points, so nothing sleeps. Most tests are tables, and a new case is
 * a new row.
 */
#include "meter/traffic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "meter/meter_commands.h"
#include "meter/reply_decoder.h"
#include "tests/meter/test_support.h"

namespace korvane::meter {
namespace {

using std::chrono::milliseconds;
using testing::Hex;
using testing::WithCrc;

// A round trip: DescribeRequest gets only the built bytes, so the name, value and meter in the
// text must all be recovered from the frame.
TEST(DescribeRequest, EachCommandByNameValueAndMeter) {
    struct Case {
        std::int32_t tag;
        std::string_view address;
        std::string_view value;
        std::string text;
    };
    // Rows worth knowing: reading the meter number is described as a broadcast although address 7
    // was given, and an empty address is a broadcast too, while 255 is an ordinary meter. A value
    // of -1 comes back as 255 for a meter number. For a baud rate it comes back as 4294967296,
    // because 4294967295 has no exact float and rounds to 2^32.
    const Case cases[] = {
        {MC_READ_METER_NUMBER, "7", "", "读表号 广播"},
        {MC_SET_METER_NUMBER, "1", "5", "设置表号 5 表号 1"},
        {MC_SET_METER_NUMBER, "1", "-1", "设置表号 255 表号 1"},
        {MC_READ_BAUD_RATE, "1", "", "读波特率 表号 1"},
        {MC_SET_BAUD_RATE, "7", "9600", "设波特率 9600 表号 7"},
        {MC_SET_BAUD_RATE, "1", "-1", "设波特率 4294967296 表号 1"},
        {MC_READ_PARITY, "1", "", "读校验位 表号 1"},
        {MC_SET_PARITY, "1", "EVEN", "设校验位 EVEN 表号 1"},
        {MC_SET_PARITY, "1", "ODD", "设校验位 ODD 表号 1"},
        {MC_SET_PARITY, "1", "NONE", "设校验位 NONE 表号 1"},
        {MC_READ_CYCLE_TIME, "1", "", "读轮显时间 表号 1"},
        {MC_SET_CYCLE_TIME, "1", "3", "设轮显时间 3 表号 1"},
        {MC_READ_ENERGY, "1", "", "读电量 表号 1"},
        {MC_READ_ENERGY, "", "", "读电量 广播"},
        {MC_READ_ENERGY, "255", "", "读电量 表号 255"},
        {MC_CLEAR_ENERGY, "1", "", "清零 表号 1"},
        {MC_RELAY_TRIP, "1", "", "拉闸 表号 1"},
        {MC_RELAY_CLOSE, "1", "", "合闸 表号 1"},
        {MC_INIT_METER, "12", "", "初始化表 表号 12"},
    };
    for (const Case& c : cases) {
        const auto request = BuildCommandRequest(c.tag, c.address, c.value);
        // Stops the test here, since the next line dereferences the request.
        ASSERT_TRUE(request) << c.text;
        const RequestMeaning meaning = DescribeRequest(request->Bytes());
        EXPECT_EQ(meaning.text, c.text);
        EXPECT_EQ(meaning.tag, c.tag) << c.text;
    }
}

TEST(DescribeRequest, OtherFramesByFunctionOrFault) {
    struct Case {
        std::vector<std::uint8_t> frame;
        std::string text;
        // Rows that leave the tag out expect that no command is recognised, even though the frame
        // may be well formed.
        std::int32_t tag = MC_NONE;
    };
    // The last rows fix the order of the checks. A single byte is too short before any CRC is
    // looked at. 01 02 03 fails its CRC and is reported so, though it is just as long as 01 with a
    // valid CRC, which is too short. Two bytes ahead of a valid CRC are enough to name the
    // function code, as with 01 AA.
    const Case cases[] = {
        // Registers and quantities that no command uses.
        {WithCrc(Hex("01 03 00 04 00 02")), "读保持寄存器 0x0004 表号 1"},
        {WithCrc(Hex("01 03 00 00 00 01")), "读保持寄存器 0x0000 表号 1"},
        {WithCrc(Hex("01 04 00 00 00 02")), "读输入寄存器 0x0000 表号 1"},
        {WithCrc(Hex("01 03 01 00 00 02")), "读保持寄存器 0x0100 表号 1"},
        {WithCrc(Hex("01 03 00 08 00 02 00")), "读保持寄存器 0x0008 表号 1"},
        // A relay value that is neither trip nor close.
        {WithCrc(Hex("01 10 00 10 00 02 04 40 40 00 00")), "写寄存器 0x0010 表号 1"},
        {WithCrc(Hex("01 10 00 08 00 01 02 3F 80")), "写寄存器 0x0008 表号 1"},
        // A set command with a value the dialog would never send is still that command.
        {WithCrc(Hex("01 10 00 02 00 02 04 40 A0 00 00")), "设校验位 5 表号 1", MC_SET_PARITY},
        {WithCrc(Hex("01 10 00 00 00 02 04 7F C0 00 00")), "设波特率 nan 表号 1", MC_SET_BAUD_RATE},
        {WithCrc(Hex("01 AA 05")), "厂家命令 0x05 表号 1"},
        {WithCrc(Hex("02 2B 0E 01")), "功能码 0x2B 表号 2"},
        {WithCrc(Hex("01 AA")), "功能码 0xAA 表号 1"},
        {WithCrc(Hex("00 03")), "功能码 0x03 广播"},
        {Hex("01 04 01 00 00 02 70 38"), "CRC 错误"},
        {Hex("01 02 03"), "CRC 错误"},
        {{}, "长度不足"},
        {Hex("01"), "长度不足"},
        {Hex("FF FF"), "长度不足"},  // the CRC of nothing holds
        {WithCrc(Hex("01")), "长度不足"},
    };
    for (const Case& c : cases) {
        const RequestMeaning meaning = DescribeRequest(c.frame);
        // The frame in hex identifies the failing row, because several rows share the same
        // expected text.
        EXPECT_EQ(meaning.text, c.text) << testing::ToHex(c.frame);
        EXPECT_EQ(meaning.tag, c.tag) << testing::ToHex(c.frame);
    }
}

TEST(DescribeRequest, RandomFramesReadOnlyInsideThemselves) {
    // Each frame lives in an allocation of exactly its size, so AddressSanitizer catches an
    // over-read. Most get a valid CRC and a command's function code to get past the checks.
    std::mt19937 rng(2024);
    // Draws int and casts later, since the standard does not allow this distribution to be
    // instantiated with a byte type.
    std::uniform_int_distribution<int> byte(0, 255);
    // Both ends are included, so empty frames and frames too short for a CRC occur as well.
    std::uniform_int_distribution<std::size_t> size(0, 16);
    const std::uint8_t functions[] = {FC_READ_HOLDING, FC_READ_INPUT, FC_WRITE_MULTIPLE, FC_VENDOR};
    for (int round = 0; round < 20000; ++round) {
        const std::size_t n = size(rng);
        auto frame = std::make_unique<std::uint8_t[]>(n);
        for (std::size_t i = 0; i < n; ++i)
            frame[i] = static_cast<std::uint8_t>(byte(rng));
        // One round in four keeps its random function byte. The size check keeps the write inside
        // the allocation.
        if (n >= 2 && round % 4 != 0)
            frame[1] = functions[round % 4];
        // Must follow the function byte, which the CRC covers. Seven rounds in eight get a valid
        // CRC; the others keep random last bytes. The check for two bytes also keeps n - 2 from
        // wrapping round, and at n = 2 the CRC is that of no bytes, FF FF.
        if (n >= 2 && round % 8 != 0) {
            const std::uint16_t crc = testing::BitwiseCrc16({frame.get(), n - 2});
            frame[n - 2] = static_cast<std::uint8_t>(crc & 0xFF);
            frame[n - 1] = static_cast<std::uint8_t>(crc >> 8);
        }
        const RequestMeaning meaning = DescribeRequest({frame.get(), n});
        // Every input has some description, even an empty frame.
        ASSERT_FALSE(meaning.text.empty());
        // A command tag may be given only to a frame of a length that commands really have; noise
        // of another length must stay MC_NONE.
        if (meaning.tag != MC_NONE) {
            ASSERT_TRUE(n == kReadRequestLength || n == kWriteRequestLength ||
                        n == kVendorRequestLength)
                << meaning.text;
        }
    }
}

TEST(VerdictText, OneLinePerOutcome) {
    struct Case {
        std::int32_t tag;
        std::vector<std::uint8_t> chunk;
        std::string text;
    };
    // The readings are big-endian floats: 42 F6 E6 66 is 123.45 and 3F 80 00 00 is 1, shown as
    // ODD. An exception reply has the top bit of the function code set, so 04 becomes 84 and 10
    // becomes 90, and its code is shown as two hex digits; without a code byte it is a plain
    // failure. C5 85 differs from the valid C5 84 in one bit, enough for a CRC error. 01 04 04 42
    // announces four data bytes but carries one, so it is too short.
    const Case cases[] = {
        {MC_READ_ENERGY, Hex("01 04 04 42 F6 E6 66 C5 84"), "123.45"},
        {MC_READ_BAUD_RATE, Hex("01 03 04 46 16 00 00 0E BF"), "9600."},
        {MC_READ_PARITY, Hex("01 03 04 3F 80 00 00 F7 CF"), "ODD"},
        {MC_SET_BAUD_RATE, WithCrc(Hex("01 10 00 00 00 02")), std::string(kSuccessText)},
        {MC_SET_CYCLE_TIME, WithCrc(Hex("01 10 00 80 00 02")), std::string(kFailureText)},
        {MC_SET_METER_NUMBER, Hex("05 90 03 4D C0"), "失败 (异常码 03)"},
        {MC_READ_ENERGY, WithCrc(Hex("01 84 02")), "失败 (异常码 02)"},
        {MC_RELAY_TRIP, WithCrc(Hex("01 90 04")), "失败 (异常码 04)"},
        // A Modbus TCP gateway's own: the meter behind it was not reached.
        {MC_READ_ENERGY, WithCrc(Hex("01 84 0A")), "失败 (异常码 0A 网关路径不可用)"},
        {MC_RELAY_TRIP, WithCrc(Hex("01 90 0B")), "失败 (异常码 0B 网关目标设备无应答)"},
        {MC_SET_BAUD_RATE, WithCrc(Hex("01 90")), std::string(kFailureText)},
        {MC_CLEAR_ENERGY, Hex("01 AA 01 9F 60"), std::string(kSuccessText)},
        {MC_READ_ENERGY, Hex("01 04 04 42 F6 E6 66 C5 85"), "CRC 错误"},
        {MC_READ_ENERGY, WithCrc(Hex("01 04 04 42")), "长度不足"},
        {MC_SET_PARITY, WithCrc(Hex("01")), "长度不足"},
        {MC_READ_ENERGY, Hex("01"), "长度不足"},
        {MC_NONE, Hex("01 04 04 42 F6 E6 66 C5 84"), "无对应命令"},
    };
    for (const Case& c : cases) {
        // The tag says which command the chunk should answer, so the same bytes can be a reading
        // under MC_READ_ENERGY and have no command under MC_NONE.
        const ReplyOutcome outcome = DecideReply(c.tag, c.chunk);
        EXPECT_EQ(VerdictText(outcome), c.text) << testing::ToHex(c.chunk);
        // Where the dialog shows a text, the verdict starts with that very text.
        if (outcome.HasText()) {
            // Searching backwards from position 0 can match only there, which makes this a
            // starts-with test.
            EXPECT_EQ(VerdictText(outcome).rfind(outcome.text, 0), 0u) << c.text;
        }
    }
}

// A window in another language gives its own words: every word of a meaning or verdict
// is one of them, none the library's own.
TEST(TrafficWords, AnotherLanguagesWordsReplaceEveryWord) {
    // %1 marks where the meter, register, code or function goes. exception_words is a pointer to a
    // member of ModbusException and so selects which of its texts is used.
    TrafficWords words{
        .meter = "m%1",
        .broadcast = "all",
        .read_holding = "rh %1",
        .read_input = "ri %1",
        .write_registers = "wr %1",
        .vendor = "v %1",
        .function = "f %1",
        .bad_crc = "crc",
        .too_short = "short",
        .no_command = "none",
        .success = "ok",
        .failure = "bad",
        .exception = "exc %1",
        .exception_words = &ModbusException::en,
        .command_name = [](std::int32_t tag) -> std::string_view {
            // Two distinct names are enough to show that the tag reaches this function. Both are
            // literals, so the returned view stays valid.
            return tag == MC_READ_ENERGY ? "energy" : "cmd";
        },
    };
    // Builds a command's frame and returns a copy of its bytes; value() throws if the command
    // cannot be built.
    const auto command = [](std::int32_t tag, std::string_view address, std::string_view value) {
        // The built frame must outlive the span of its bytes.
        const auto frame = BuildCommandRequest(tag, address, value).value();
        const std::span<const std::uint8_t> bytes = frame.Bytes();
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    };
    // Command names are followed by the value, if there is one, and then the meter: cmd 2400 all.
    // Registers are filled in with four hex digits, function and vendor codes with two.
    const struct {
        std::vector<std::uint8_t> frame;
        std::string text;
    } requests[] = {
        {command(MC_READ_ENERGY, "1", ""), "energy m1"},
        {command(MC_SET_BAUD_RATE, "", "2400"), "cmd 2400 all"},
        {WithCrc(Hex("02 03 00 04 00 02")), "rh 0x0004 m2"},
        {WithCrc(Hex("01 04 00 05 00 02")), "ri 0x0005 m1"},
        {WithCrc(Hex("01 10 00 20 00 02 04 00 00 00 00")), "wr 0x0020 m1"},
        {WithCrc(Hex("01 AA 05")), "v 0x05 m1"},
        {WithCrc(Hex("01 2B")), "f 0x2B m1"},
        {Hex("01 04 01 00"), "crc"},
        {Hex("01"), "short"},
    };
    for (const auto& c : requests)
        EXPECT_EQ(DescribeRequest(c.frame, words).text, c.text);
    // Readings such as 123.45 and ODD are data, not words, and stay as they are. Code 02 gives
    // just the exception text, while 0B adds its explanation from the chosen member.
    const struct {
        std::int32_t tag;
        std::vector<std::uint8_t> chunk;
        std::string text;
    } replies[] = {
        {MC_READ_ENERGY, Hex("01 04 04 42 F6 E6 66 C5 84"), "123.45"},
        {MC_READ_PARITY, Hex("01 03 04 3F 80 00 00 F7 CF"), "ODD"},
        {MC_SET_BAUD_RATE, WithCrc(Hex("01 10 00 00 00 02")), "ok"},
        {MC_SET_CYCLE_TIME, WithCrc(Hex("01 10 00 80 00 02")), "bad"},
        {MC_READ_ENERGY, WithCrc(Hex("01 84 02")), "exc 02"},
        {MC_READ_ENERGY, WithCrc(Hex("01 84 0B")),
         "exc 0B gateway target device failed to respond"},
        {MC_SET_BAUD_RATE, WithCrc(Hex("01 90")), "bad"},
        {MC_READ_ENERGY, Hex("01 04 04 42 F6 E6 66 C5 85"), "crc"},
        {MC_READ_ENERGY, WithCrc(Hex("01 04 04 42")), "short"},
        {MC_NONE, Hex("01 04 04 42 F6 E6 66 C5 84"), "none"},
    };
    for (const auto& c : replies)
        EXPECT_EQ(VerdictText(DecideReply(c.tag, c.chunk), words), c.text) << c.text;
}

TEST(ReplyTimeout, LineTimeOfTheReplyPlusOneSecond) {
    struct Case {
        std::int32_t tag;
        std::uint32_t baud;
        LineParity parity;
        int ms;
    };
    // Each expected value is bytes × bits × 1000 / baud, rounded up, plus 1000. A byte takes 10
    // bits on the line, or 11 with either parity: 8 × 11 × 1000 / 1200 is 73.3, so 1074. A tag
    // with no reply to time, or a baud rate of 0, leaves the second alone. At 4000000000 baud the
    // tiny fraction still rounds up to 1 ms.
    const Case cases[] = {
        // 9 bytes of 10 bits at 9600 baud: 9.375 ms, rounded up.
        {MC_READ_ENERGY, 9600, LineParity::None, 1010},
        // 9 bytes of 11 bits at 1200 baud: 82.5 ms.
        {MC_READ_PARITY, 1200, LineParity::Even, 1083},
        {MC_READ_METER_NUMBER, 2400, LineParity::Odd, 1042},
        // An echo of 8 bytes: 66.7 ms.
        {MC_SET_BAUD_RATE, 1200, LineParity::None, 1067},
        {MC_RELAY_TRIP, 1200, LineParity::Odd, 1074},
        // A vendor echo of 5 bytes: 22.9 ms.
        {MC_CLEAR_ENERGY, 2400, LineParity::Odd, 1023},
        {MC_INIT_METER, 9600, LineParity::Even, 1006},
        // Exact: 9 bytes of 10 bits at 90 baud.
        {MC_READ_ENERGY, 90, LineParity::None, 2000},
        {MC_NONE, 9600, LineParity::None, 1000},
        {14, 1200, LineParity::Even, 1000},
        {MC_READ_ENERGY, 0, LineParity::None, 1000},
        {MC_READ_ENERGY, 4000000000u, LineParity::Odd, 1001},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReplyTimeout(c.tag, c.baud, c.parity), milliseconds(c.ms))
            << "tag " << c.tag << " at " << c.baud;
    // 2^20 bytes of 11 bits at 1 baud take 11534336 seconds. In milliseconds that no longer fits
    // in 32 bits, so the calculation has to be done in a wider type.
    EXPECT_EQ(LineTime(1u << 20, 1, LineParity::Odd), milliseconds(11534336000));
}

// Plays each list of events, in order, against a fresh watch. Sending starts a wait, bytes in time
// end it, and a check reports the tag once the deadline is reached.
TEST(ReplyWatch, ReportsEachMissingReplyOnce) {
    enum class Op { Send, Receive, Check };
    struct Event {
        Op op;
        int at_ms;
        std::int32_t tag = MC_NONE;  // sent, or expected from Check (MC_NONE: none)
    };
    struct Case {
        const char* name;
        std::vector<Event> events;
    };
    constexpr auto R = MC_READ_ENERGY;
    constexpr auto B = MC_READ_BAUD_RATE;
    // The deadline itself counts as too late: bytes at 999 end a wait of 1000, but bytes at 1000
    // do not, and a check at 1000 reports it. When a second command is sent at 500, the first is
    // never reported, and the second is due at 1500.
    const Case cases[] = {
        {"nothing sent", {{Op::Check, 0}, {Op::Receive, 10}, {Op::Check, 100000}}},
        {"no reply",
         {{Op::Send, 0, R}, {Op::Check, 999}, {Op::Check, 1000, R}, {Op::Check, 100000}}},
        {"reply in time", {{Op::Send, 0, R}, {Op::Receive, 999}, {Op::Check, 100000}}},
        {"reply too late", {{Op::Send, 0, R}, {Op::Receive, 1000}, {Op::Check, 1000, R}}},
        {"late reply seen after the check",
         {{Op::Send, 0, R}, {Op::Check, 1500, R}, {Op::Receive, 1600}, {Op::Check, 100000}}},
        {"a later command takes the wait over",
         {{Op::Send, 0, R}, {Op::Send, 500, B}, {Op::Check, 1000}, {Op::Check, 1500, B}}},
        {"bytes before the command do not count",
         {{Op::Receive, 0}, {Op::Send, 10, R}, {Op::Check, 1010, R}}},
        {"every command waits anew",
         {{Op::Send, 0, R},
          {Op::Check, 1000, R},
          {Op::Send, 2000, B},
          {Op::Receive, 2500},
          {Op::Send, 3000, R},
          {Op::Check, 3999},
          {Op::Check, 4000, R}}},
    };
    // Lies well past the clock's epoch, so no event coincides with a default-constructed time
    // point.
    const ReplyWatch::Clock::time_point start{std::chrono::hours(1)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyWatch watch;
        for (const Event& e : c.events) {
            const auto at = start + milliseconds(e.at_ms);
            switch (e.op) {
                case Op::Send:
                    watch.Sent(e.tag, at, milliseconds(1000));
                    // Holds after a repeated send too: the newest command sets the deadline,
                    // whatever was waiting before.
                    EXPECT_EQ(watch.Deadline(), at + milliseconds(1000));
                    break;
                case Op::Receive:
                    watch.Received(at);
                    break;
                case Op::Check:
                    // Asking changes the watch: a tag that is returned is no longer waited for, so
                    // a later check gives nullopt.
                    EXPECT_EQ(watch.Expired(at),
                              e.tag == MC_NONE ? std::nullopt : std::optional(e.tag))
                        << "at " << e.at_ms;
                    break;
            }
        }
        // An hour is far beyond the last event, at 100000 ms, so a wait left open by the case
        // would show up here as a second report.
        EXPECT_EQ(watch.Expired(start + std::chrono::hours(1)), std::nullopt);
        // With nothing waited for there is no deadline either, so a caller has no time to wake up
        // for.
        EXPECT_EQ(watch.Deadline(), std::nullopt);
    }
}

}  // namespace
}  // namespace korvane::meter
