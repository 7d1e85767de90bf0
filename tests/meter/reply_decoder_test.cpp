/*
 * Feeds hand-written and random reply bytes to the decoder and checks the kind, text, number and
 * exception code that come back. Chunks are mostly spelled in hex, completed by WithCrc where the
 * case leaves the CRC out, passed through Decide and compared through Shown. Together the cases
 * pin the order of the checks: room for a CRC, the CRC itself, whether the tag names a command, an
 * exception reply, and last the length that the command's value or status needs. One test changes
 * the process-wide locale and must restore it, since the printf comparison depends on the C
 * locale.
 */
#include "meter/reply_decoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <locale>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "meter/frame_codec.h"
#include "meter/meter_commands.h"
#include "tests/meter/test_support.h"

namespace korvane::meter {
namespace {

using testing::Hex;
using testing::WithCrc;

const std::string kSuccess(kSuccessText);
const std::string kFailure(kFailureText);
using Kind = ReplyOutcome::Kind;

// Uses the overload with a signed 32-bit length; the chunks here are far too short for the cast to
// lose anything.
ReplyOutcome Decide(std::int32_t tag, const std::vector<std::uint8_t>& chunk) {
    return DecideReply(tag, chunk.data(), static_cast<std::int32_t>(chunk.size()));
}

// Kind and text, which is all the dialog acts on.
std::pair<Kind, std::string> Shown(const ReplyOutcome& outcome) {
    return {outcome.kind, outcome.text};
}

TEST(DecideReply, WorkedChunks) {
    struct Case {
        std::int32_t tag;
        const char* chunk;
        Kind kind;
        std::string text;
    };
    // In the first chunk 42 F6 E6 66, after address, function and count, is the big-endian float
    // 123.45, and C5 84 is the CRC, low byte first. Ending in 85 instead, the same chunk is a
    // BadFrame without text.
    const Case cases[] = {
        {9, "01 04 04 42 F6 E6 66 C5 84", Kind::Value, "123.45"},
        {3, "01 03 04 46 16 00 00 0E BF", Kind::Value, "9600."},
        {5, "01 03 04 3F 80 00 00 F7 CF", Kind::Parity, "ODD"},
        {5, "01 03 04 00 00 00 00 FA 33", Kind::Parity, "EVEN"},
        {2, "01 10 00 08 00 02 C0 0A", Kind::Success, kSuccess},
        {9, "01 04 04 42 F6 E6 66 C5 85", Kind::BadFrame, ""},
        {0, "01 03 04 3F 80 00 00 F7 CF", Kind::Nothing, ""},
        // The same reply means what the latest tag says.
        {1, "01 03 04 3F 80 00 00 F7 CF", Kind::Value, "1."},
        {7, "01 03 04 3F 80 00 00 F7 CF", Kind::Value, "1."},
        {14, "01 03 04 3F 80 00 00 F7 CF", Kind::Nothing, ""},
        {-1, "01 03 04 3F 80 00 00 F7 CF", Kind::Nothing, ""},
        // Address, function and byte count are not examined.
        {9, "07 03 04 7F C0 00 00 85 DB", Kind::Value, "nan"},
    };
    for (const Case& c : cases) {
        const ReplyOutcome outcome = Decide(c.tag, Hex(c.chunk));
        EXPECT_EQ(Shown(outcome), std::pair(c.kind, c.text)) << c.chunk;
        EXPECT_EQ(outcome.HasText(), !c.text.empty()) << c.chunk;
        EXPECT_EQ(outcome.exception_code, std::nullopt) << c.chunk;
    }
}

TEST(DecideReply, ReadsCarryTheirNumber) {
    const std::pair<std::int32_t, const char*> cases[] = {
        {MC_READ_ENERGY, "01 04 04 42 F6 E6 66 C5 84"},
        {MC_READ_BAUD_RATE, "01 03 04 46 16 00 00 0E BF"},
        {MC_READ_PARITY, "01 03 04 3F 80 00 00 F7 CF"},
    };
    // The reply holds a 32-bit float, so the first number is 123.45f widened to double; the double
    // 123.45 differs slightly and would fail this exact comparison.
    const double numbers[] = {123.45f, 9600.0, 1.0};
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(Decide(cases[i].first, Hex(cases[i].second)).number, numbers[i])
            << cases[i].second;
    // NaN is unequal to itself, so it cannot go through the loop above. The ASSERT guards the
    // dereference, which is undefined for an empty optional.
    const ReplyOutcome nan = Decide(MC_READ_ENERGY, Hex("07 03 04 7F C0 00 00 85 DB"));
    ASSERT_TRUE(nan.number);
    EXPECT_TRUE(std::isnan(*nan.number));
    EXPECT_EQ(Decide(MC_SET_BAUD_RATE, Hex("01 10 00 08 00 02 C0 0A")).number, std::nullopt);
}

// Bytes count from zero, so the status is the fourth one. 0x0A is 0000 1010 with bit 7 clear, a
// success; 0x80 and 0xFF have it set, a failure. The body 01 10 00 FF shows that nothing after the
// status byte is needed.
TEST(DecideReply, WriteStatusIsBitSevenOfByteThree) {
    struct Case {
        std::int32_t tag;
        const char* body;
        Kind kind;
    };
    const Case cases[] = {
        {MC_SET_BAUD_RATE, "01 10 00 00 00 02", Kind::Success},
        {MC_SET_PARITY, "01 10 00 02 00 02", Kind::Success},
        {MC_SET_METER_NUMBER, "05 10 00 08 00 02", Kind::Success},
        {MC_SET_CYCLE_TIME, "01 10 00 0A 00 02", Kind::Success},
        {MC_SET_CYCLE_TIME, "01 10 00 80 00 02", Kind::Failure},
        {MC_SET_METER_NUMBER, "01 10 00 FF", Kind::Failure},
        // Relay replies are not judged at all.
        {MC_RELAY_TRIP, "01 10 00 80 00 02", Kind::Success},
        {MC_RELAY_CLOSE, "01 10 00 10 00 02", Kind::Success},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Shown(Decide(c.tag, WithCrc(Hex(c.body)))),
                  std::pair(c.kind, c.kind == Kind::Success ? kSuccess : kFailure))
            << c.body;
}

// An exception reply repeats the command's function code with the top bit set, so 0x10 becomes
// 0x90. The vendor code 0xAA already has that bit: setting it changes nothing, and such a reply
// looks like an ordinary echo. Hence the two vendor commands report success and no code.
TEST(DecideReply, ExceptionReplyFailsEveryCommandButVendorOnes) {
    for (const MeterCommandInfo& command : kMeterCommands) {
        const std::uint8_t function = command.function | FC_EXCEPTION_BIT;
        for (std::uint8_t code : {0x01, 0x02, 0x04}) {
            const auto chunk = WithCrc({0x01, function, code});
            const bool vendor = command.tag == MC_CLEAR_ENERGY || command.tag == MC_INIT_METER;
            const ReplyOutcome outcome = Decide(command.tag, chunk);
            EXPECT_EQ(Shown(outcome), vendor ? std::pair(Kind::Success, kSuccess)
                                             : std::pair(Kind::Exception, kFailure))
                << "tag " << command.tag << ": " << testing::ToHex(chunk);
            EXPECT_EQ(outcome.exception_code, vendor ? std::nullopt : std::optional(code))
                << "tag " << command.tag;
        }
    }
    // Relay replies skip the status bit but not the exception check.
    EXPECT_EQ(Decide(MC_RELAY_TRIP, Hex("01 90 02 CD C1")).exception_code, 0x02);
    EXPECT_EQ(Shown(Decide(MC_CLEAR_ENERGY, Hex("01 AA 01 9F 60"))),
              std::pair(Kind::Success, kSuccess));
    // Four bytes: the function is there, the code would be the CRC's.
    const ReplyOutcome bare = Decide(MC_SET_BAUD_RATE, WithCrc(Hex("01 90")));
    EXPECT_EQ(Shown(bare), std::pair(Kind::Exception, kFailure));
    EXPECT_EQ(bare.exception_code, std::nullopt);
    // An exception to another function is not this command's: too short for a value.
    EXPECT_EQ(Decide(MC_READ_ENERGY, Hex("01 83 02 C0 F1")).kind, Kind::TooShort);
    EXPECT_EQ(Decide(MC_READ_BAUD_RATE, Hex("01 84 02 C2 C1")).kind, Kind::TooShort);
}

// Length comes before the tag: -1, 0 and 14 name no command and get Nothing for a whole frame, yet
// here they give TooShort like the rest.
TEST(DecideReply, ChunksWithoutRoomForACrcAreTooShort) {
    const std::uint8_t bytes[] = {0xFF, 0xFF};
    for (std::int32_t tag = -1; tag <= 14; ++tag) {
        // A negative length has to count as too short instead of turning into a huge size.
        for (std::int32_t length : {0, 1, -5})
            EXPECT_EQ(DecideReply(tag, bytes, length).kind, Kind::TooShort) << tag << " " << length;
        EXPECT_EQ(DecideReply(tag, nullptr, 9).kind, Kind::TooShort) << tag;
        EXPECT_EQ(DecideReply(tag, std::span(bytes, 1)).kind, Kind::TooShort) << tag;
    }
}

TEST(DecideReply, ValidButShortChunksAreTooShortForWhatTheyCannotRead) {
    // Bodies of 0, 1, 2, 3 and 4 bytes: enough for a status byte from 2 on, for a value only
    // from 5 on (the value then overlaps the CRC, which is still inside the chunk).
    const std::vector<std::vector<std::uint8_t>> chunks = {Hex("FF FF"),
                                                           WithCrc(Hex("01")),
                                                           WithCrc(Hex("01 10")),
                                                           WithCrc(Hex("01 10 00")),
                                                           WithCrc(Hex("01 04 04 42")),
                                                           WithCrc(Hex("01 04 04 42 F6"))};
    for (const MeterCommandInfo& command : kMeterCommands) {
        for (const auto& chunk : chunks) {
            const ReplyOutcome outcome = Decide(command.tag, chunk);
            // These lengths include the CRC. A value lies in bytes 3 to 6, hence 7; a status is
            // byte 3, hence 4; the other commands need no more than a frame that holds, hence 2.
            const std::size_t needed =
                command.reply == ReplyKind::Value || command.reply == ReplyKind::Parity ? 7
                : command.reply == ReplyKind::Status                                    ? 4
                                                                                        : 2;
            // At just the needed length, CRC bytes get decoded: 01 10 plus its CRC is 4 bytes, and
            // byte 3 is the CRC's high byte. The verdict is then arbitrary, so the test asks only
            // for some text.
            if (chunk.size() < needed)
                EXPECT_EQ(Shown(outcome), std::pair(Kind::TooShort, std::string()))
                    << "tag " << command.tag << ": " << testing::ToHex(chunk);
            else
                EXPECT_TRUE(outcome.HasText())
                    << "tag " << command.tag << ": " << testing::ToHex(chunk);
        }
    }
}

// The CRC must fit the chunk as a whole. A doubled reply fails because the running CRC is 0 after
// a frame and its own CRC, not the 0xFFFF that a fresh frame starts from.
TEST(DecideReply, AnythingButOneWholeFrameIsBad) {
    const auto reply = Hex("01 04 04 42 F6 E6 66 C5 84");
    std::vector<std::uint8_t> twice = reply;
    twice.insert(twice.end(), reply.begin(), reply.end());
    const std::vector<std::vector<std::uint8_t>> chunks = {
        twice,
        {reply.begin(), reply.begin() + 4},
        {reply.begin() + 4, reply.end()},
        {reply.begin(), reply.end() - 1},
        Hex("00 00"),
    };
    // Tag 0 names no command and still gets BadFrame, so the CRC is judged before the tag.
    for (std::int32_t tag = 0; tag <= 13; ++tag)
        for (const auto& chunk : chunks)
            EXPECT_EQ(Decide(tag, chunk).kind, Kind::BadFrame)
                << "tag " << tag << ": " << testing::ToHex(chunk);
}

TEST(ValueText, FormatsWithFourDecimalsThenTrims) {
    struct Case {
        float value;
        const char* text;
    };
    // Rounding comes first: 1.23456 gives 1.2346 and 0.00004 gives 0.0000, which trims to "0."
    // with its point. As at most four zeros go, the integer zeros of 9600 survive. Negative zero
    // keeps its sign, but NaN does not: 0xFFC00001 has the sign bit set and reads "nan".
    const Case cases[] = {
        {123.45f, "123.45"},
        {9600.0f, "9600."},
        {0.0f, "0."},
        {-0.0f, "-0."},
        {-0.5f, "-0.5"},
        {1.23456f, "1.2346"},
        {0.00004f, "0."},
        {0.00006f, "0.0001"},
        {1e-45f, "0."},
        {1e10f, "10000000000."},
        {-1e9f, "-1000000000."},
        {std::numeric_limits<float>::max(), "340282346638528859811704183484516925440."},
        {-std::numeric_limits<float>::max(), "-340282346638528859811704183484516925440."},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
        {std::bit_cast<float>(0xFFC00001u), "nan"},
        {std::bit_cast<float>(0x7F800001u), "nan"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ValueText(c.value), c.text) << c.text;
}

TEST(ValueText, AgreesWithPrintfInTheCLocale) {
    // printf("%.4f") rounds the exact binary value, ties to even; the formatter must too.
    const auto printed = [](float value) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.4f", static_cast<double>(value));
        std::string text = buffer;
        TrimZeros(text);
        return text;
    };
    std::vector<float> values = {-0.00001f, 0.00005f, -0.00005f, 0.00015f, 9.99995f};
    // Exact ties at the fifth decimal: k/32 and k/2048 for odd k.
    for (int k = -4001; k <= 4001; k += 2) {
        // For odd k, k/32 times 10000 is k times 312.5, exactly halfway: 1/32 is 0.03125 and goes
        // to 0.0312, 3/32 is 0.09375 and goes to 0.0938.
        values.push_back(static_cast<float>(k) / 32.0f);
        values.push_back(static_cast<float>(k) / 2048.0f);
    }
    std::mt19937 rng(936);
    for (int i = 0; i < 200000; ++i) {
        // Random bits instead of random numbers, so that tiny and huge magnitudes both turn up.
        // The cast is there because rng() may return a wider type and bit_cast demands equal
        // sizes.
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        // printf may print a sign on NaN where ValueText has none, so NaN is left to the table
        // above.
        if (std::isfinite(value))
            values.push_back(value);
    }
    // snprintf takes its decimal point from LC_NUMERIC, so the comparison means something only in
    // the C locale. Passing nullptr just queries the name.
    ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    for (float value : values)
        ASSERT_EQ(ValueText(value), printed(value)) << std::hexfloat << value;
}

// Trimming counts zeros at the end of the text and does not look for a decimal point, so "1000"
// shrinks to "1" and "0" to nothing. It keeps the number right only for text with four decimals,
// as "%.4f" prints it.
TEST(TrimZeros, RemovesAtMostFourTrailingZeros) {
    const std::pair<std::string, std::string> cases[] = {
        {"123.4500", "123.45"},
        {"12.3400", "12.34"},
        {"0.5000", "0.5"},
        {"5.0000", "5."},
        {"100.0000", "100."},
        {"9600.0000", "9600."},
        {"0.0000", "0."},
        {"1.2345", "1.2345"},
        {"", ""},
        {"0", ""},
        {"00000", "0"},
        {"1000", "1"},
        {"10.", "10."},
    };
    for (auto [text, trimmed] : cases) {
        const std::string original = text;
        TrimZeros(text);
        EXPECT_EQ(text, trimmed) << original;
    }
}

// Below 0.9 is EVEN, from there to below 1.9 is ODD, and the rest is NONE. NaN, for which no
// less-than comparison holds, ends as NONE too.
TEST(ParityName, Thresholds) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "EVEN"},
        {-1.0, "EVEN"},
        {0.8999, "EVEN"},
        {static_cast<double>(0.9f), "EVEN"},  // 0.9f widens to just under 0.9
        {0.9, "ODD"},
        {1.0, "ODD"},
        {1.8999, "ODD"},
        {1.9, "NONE"},
        {2.0, "NONE"},
        {3.0, "NONE"},
        {-std::numeric_limits<double>::infinity(), "EVEN"},
        {std::numeric_limits<double>::infinity(), "NONE"},
        {std::numeric_limits<double>::quiet_NaN(), "NONE"},
        {-std::numeric_limits<double>::quiet_NaN(), "NONE"},
    };
    for (const auto& [value, name] : cases)
        EXPECT_EQ(ParityName(value), name) << value;
}

TEST(ValueText, IgnoresADecimalCommaLocale) {
    const char* german = nullptr;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8"})
        if (std::setlocale(LC_ALL, name)) {
            german = name;
            break;
        }
    if (!german)
        GTEST_SKIP() << "de_DE.UTF-8 locale is not installed";
    // Setting a named global C++ locale also sets the C one, so a comma would show whichever of
    // the two the formatter consulted.
    std::locale::global(std::locale(german));
    // The locale really is a decimal-comma one, or this test proves nothing.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.2f", 1.5);
    const std::string probed = probe;

    // Results are gathered under the comma locale and compared after it is put back, because the
    // locale belongs to the whole process and other tests expect "C".
    const std::string text = ValueText(123.45f);
    const ReplyOutcome outcome = Decide(MC_READ_ENERGY, Hex("01 04 04 42 F6 E6 66 C5 84"));
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");

    EXPECT_EQ(probed, "1,50");
    EXPECT_EQ(text, "123.45");
    EXPECT_EQ(Shown(outcome), std::pair(Kind::Value, std::string("123.45")));
}

TEST(DecideReply, RandomChunksReadOnlyInsideThemselves) {
    // Each chunk lives in its own allocation of exactly its size, so an over-read is caught
    // by AddressSanitizer. Half the chunks are given a valid CRC to reach the decoding.
    std::mt19937 rng(1642);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> tag(-1, 15);
    std::uniform_int_distribution<int> small(0, 12);
    std::uniform_int_distribution<int> large(0, 1023);
    for (int round = 0; round < 20000; ++round) {
        // Odd rounds draw short chunks, around the length limits; even rounds go up to 1023 bytes.
        const auto size = static_cast<std::size_t>(round % 2 ? small(rng) : large(rng));
        auto chunk = std::make_unique<std::uint8_t[]>(size);
        for (std::size_t i = 0; i < size; ++i)
            chunk[i] = static_cast<std::uint8_t>(byte(rng));
        if (size >= 2 && round % 4 < 2) {
            const std::uint16_t crc = testing::BitwiseCrc16({chunk.get(), size - 2});
            chunk[size - 2] = static_cast<std::uint8_t>(crc & 0xFF);
            chunk[size - 1] = static_cast<std::uint8_t>(crc >> 8);
        }
        const std::int32_t t = tag(rng);
        const ReplyOutcome outcome = DecideReply(t, chunk.get(), static_cast<std::int32_t>(size));

        if (size < 2) {
            ASSERT_EQ(outcome.kind, Kind::TooShort);
            continue;
        }
        // Computed afresh, not remembered from above, because random bytes can match their CRC by
        // chance.
        const bool crc_ok = testing::BitwiseCrc16({chunk.get(), size - 2}) ==
                            (chunk[size - 2] | chunk[size - 1] << 8);
        if (!crc_ok) {
            ASSERT_EQ(outcome.kind, Kind::BadFrame);
        } else if (!FindCommand(t)) {
            ASSERT_EQ(outcome.kind, Kind::Nothing);
        } else if (outcome.HasText()) {
            ASSERT_FALSE(outcome.text.empty());
        } else {
            ASSERT_EQ(outcome.kind, Kind::TooShort) << "tag " << t << " size " << size;
            // Seven bytes satisfy the most demanding reply, a value, so a longer valid frame for a
            // known command must yield text.
            ASSERT_LT(size, 7u);
        }
    }
}

}  // namespace
}  // namespace korvane::meter
