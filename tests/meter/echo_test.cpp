/*
 * Replays scripted writes and received chunks through an EchoFilter and checks where Split cuts
 * each chunk into an echo and the rest. A write goes to Sent, which sets the frame that a later
 * chunk is compared with. The rest is then decoded by DecideReply under the case's tag, so a wrong
 * cut also shows up as a wrong verdict. Order within a script matters, because the filter carries
 * its state from one step to the next.
 */
#include "meter/echo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "meter/meter_commands.h"
#include "meter/reply_decoder.h"
#include "tests/meter/test_support.h"

namespace korvane::meter {
namespace {

using testing::Hex;
using testing::ToHex;

// Requests and the simulated meter's replies at address 1.
const std::string kReadEnergy = "01 04 01 00 00 02 70 37";
// Address, function, a count of 4, the float 42 F6 E6 66 and a two-byte CRC: nine bytes.
const std::string kEnergyReply = "01 04 04 42 F6 E6 66 C5 84";  // 123.45
// Differs from the good reply in the last byte alone, so its length and header still fit and the
// CRC is what fails.
const std::string kEnergyReplyBadCrc = "01 04 04 42 F6 E6 66 C5 85";
const std::string kReadParity = "01 03 00 02 00 02 65 CB";
const std::string kParityReply = "01 03 04 3F 80 00 00 F7 CF";  // ODD
const std::string kSetMeterNumber = "01 10 00 08 00 02 04 40 A0 00 00 E7 EB";
const std::string kWriteReply = "01 10 00 08 00 02 C0 0A";
// Function 0x90 is 0x10 with the top bit set, the Modbus mark of an exception; 03 is the exception
// code.
const std::string kWriteException = "01 90 03 0C 01";
const std::string kClearEnergy = "01 AA 01 9F 60";  // its reply is the same five bytes
const std::string kRawReadBaudRate = "01 03 00 00 00 02 C4 0B";
const std::string kBaudRateReply = "01 03 04 46 16 00 00 0E BF";  // 9600
const std::string kSuccessResult = "Success " + std::string(kSuccessText);
const std::string kExceptionResult = "Exception " + std::string(kFailureText);

std::string Cat(const std::string& a, const std::string& b) {
    return a + " " + b;
}

// One write, or one chunk with the echo expected off its front and what the dialog then
// makes of it: "echo" when nothing is decoded, else the outcome's kind and text.
struct Step {
    bool send = false;
    std::string bytes;
    // Empty means that no echo may be found, so the whole chunk has to come back as the rest.
    std::string echo;
    std::string result;
};

Step Send(const std::string& bytes) {
    return {true, bytes, "", ""};
}
Step Receive(const std::string& chunk, const std::string& echo, const std::string& result) {
    return {false, chunk, echo, result};
}

// An echo with nothing behind it must not reach the decoder: its empty rest would come out as
// "TooShort", the verdict an empty read gets.
std::string Result(std::int32_t tag, const EchoSplit& split) {
    if (split.echo_only)
        return "echo";
    const ReplyOutcome outcome = DecideReply(tag, split.rest);
    std::string text = KindName(outcome.kind);
    if (!outcome.text.empty())
        text += " " + outcome.text;
    return text;
}

// The table fixes when a chunk's front counts as an echo. The whole frame must match from the
// first byte, so a partial copy or a leading 00 leaves the chunk uncut. The first non-empty chunk
// after a send uses up the search, whereas an empty read does not. A vendor request is the
// exception: a lone copy of 01 AA 01 9F 60 is taken as the reply, and the copy is cut off as an
// echo when more bytes follow it in the same chunk.
TEST(EchoFilter, ChunksAfterEachSend) {
    struct Case {
        const char* name;
        std::int32_t tag;  // the last meter command, which the rest is decoded under
        std::vector<Step> steps;
    };
    // clang-format off
    const Case cases[] = {
        {"echo and reply in one chunk", MC_READ_ENERGY,
         {Send(kReadEnergy), Receive(Cat(kReadEnergy, kEnergyReply), kReadEnergy, "Value 123.45")}},
        {"echo alone, then the reply", MC_READ_ENERGY,
         {Send(kReadEnergy), Receive(kReadEnergy, kReadEnergy, "echo"),
          Receive(kEnergyReply, "", "Value 123.45")}},
        {"no echo", MC_READ_ENERGY,
         {Send(kReadEnergy), Receive(kEnergyReply, "", "Value 123.45")}},
        // Without the echo rule this request would be read as a value.
        {"the request again after the reply is not an echo", MC_READ_ENERGY,
         {Send(kReadEnergy), Receive(kEnergyReply, "", "Value 123.45"),
          Receive(kReadEnergy, "", "Value 0.")}},
        {"empty reads before the echo", MC_READ_ENERGY,
         {Send(kReadEnergy), Receive("", "", "TooShort"), Receive(kReadEnergy, kReadEnergy, "echo"),
          Receive(kEnergyReply, "", "Value 123.45")}},
        {"each send looks for its own echo", MC_READ_ENERGY,
         {Send(kReadEnergy), Receive(Cat(kReadEnergy, kEnergyReply), kReadEnergy, "Value 123.45"),
          Send(kReadEnergy), Receive(kReadEnergy, kReadEnergy, "echo"),
          Receive(kEnergyReply, "", "Value 123.45")}},
        {"a later send replaces the frame", MC_READ_PARITY,
         {Send(kReadEnergy), Send(kReadParity),
          Receive(Cat(kReadParity, kParityReply), kReadParity, "Parity ODD")}},
        {"writing nothing keeps the frame", MC_READ_PARITY,
         {Send(kReadParity), Send(""),
          Receive(Cat(kReadParity, kParityReply), kReadParity, "Parity ODD")}},
        {"echo and a write reply", MC_SET_METER_NUMBER,
         {Send(kSetMeterNumber), Receive(Cat(kSetMeterNumber, kWriteReply), kSetMeterNumber,
                                         kSuccessResult)}},
        {"echo and an exception reply", MC_SET_METER_NUMBER,
         {Send(kSetMeterNumber), Receive(Cat(kSetMeterNumber, kWriteException), kSetMeterNumber,
                                         kExceptionResult)}},
        {"0xAA reply without echo", MC_CLEAR_ENERGY,
         {Send(kClearEnergy), Receive(kClearEnergy, "", kSuccessResult)}},
        {"0xAA echo and reply in one chunk", MC_CLEAR_ENERGY,
         {Send(kClearEnergy), Receive(Cat(kClearEnergy, kClearEnergy), kClearEnergy,
                                      kSuccessResult)}},
        {"0xAA echo, then the reply", MC_CLEAR_ENERGY,
         {Send(kClearEnergy), Receive(kClearEnergy, "", kSuccessResult),
          Receive(kClearEnergy, "", kSuccessResult)}},
        // Raw line replies are read under the last meter command's tag.
        {"echo of the raw line's frame and its reply", MC_READ_BAUD_RATE,
         {Send(kRawReadBaudRate), Receive(Cat(kRawReadBaudRate, kBaudRateReply), kRawReadBaudRate,
                                          "Value 9600.")}},
        {"echo of raw bytes that no meter answers", MC_READ_BAUD_RATE,
         {Send("12 34 56"), Receive("12 34 56", "12 34 56", "echo")}},
        {"a chunk that begins with only part of the frame", MC_READ_ENERGY,
         {Send(kReadEnergy), Receive(Cat("01 04 01 00", kEnergyReply), "", "BadFrame")}},
        {"echo and a reply with a bad CRC", MC_READ_ENERGY,
         {Send(kReadEnergy), Receive(Cat(kReadEnergy, kEnergyReplyBadCrc), kReadEnergy,
                                     "BadFrame")}},
        {"bytes before the echo", MC_READ_ENERGY,
         {Send(kReadEnergy), Receive(Cat("00", Cat(kReadEnergy, kEnergyReply)), "", "BadFrame")}},
        {"nothing sent yet", MC_NONE, {Receive(kReadEnergy, "", "Nothing")}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new filter for each case, so that no frame sent in one script can match a chunk in the
        // next.
        EchoFilter filter;
        int chunk = 0;
        for (const Step& step : c.steps) {
            // The split points into this buffer, as the pointer checks below show, so the buffer
            // has to live until the rest is decoded.
            const std::vector<std::uint8_t> bytes = Hex(step.bytes);
            if (step.send) {
                // Empty writes are passed on too: Send("") must leave the earlier frame in place.
                filter.Sent(bytes);
                continue;
            }
            // Counts received chunks and not writes, so a failure names the chunk by its place
            // among the reads.
            SCOPED_TRACE("chunk " + std::to_string(++chunk));
            const EchoSplit split = filter.Split(bytes);
            EXPECT_EQ(ToHex(split.echo), step.echo);
            EXPECT_EQ(split.HasEcho(), !step.echo.empty());
            // The chunk is the echo followed by the rest, both within it.
            EXPECT_EQ(split.echo.data(), bytes.data());
            // Holds without an echo as well, where the rest starts at the chunk's first byte. For
            // a request and reply in one chunk the echo is 8 bytes, the rest starts at offset 8,
            // and 8 + 9 gives the chunk's 17.
            EXPECT_EQ(split.rest.data(), bytes.data() + split.echo.size());
            EXPECT_EQ(split.echo.size() + split.rest.size(), bytes.size());
            // Both conditions are needed: an empty chunk has an empty rest too, but without an
            // echo it must still go to the decoder.
            EXPECT_EQ(split.echo_only, split.rest.empty() && split.HasEcho());
            EXPECT_EQ(Result(c.tag, split), step.result);
        }
    }
}

}  // namespace
}  // namespace korvane::meter
