#include "meter/exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meter/meter_commands.h"
#include "meter/traffic.h"
#include "tests/meter/test_support.h"

namespace korvane::meter {
namespace {

using std::chrono::milliseconds;
using testing::Hex;
using testing::ToHex;
using Clock = Exchange::Clock;

// Times are offsets from this point and are passed in by the caller, so no test has to sleep.
const Clock::time_point kStart{std::chrono::hours(1)};

const std::string kReadEnergy = "01 04 01 00 00 02 70 37";
const std::string kEnergyReply = "01 04 04 42 F6 E6 66 C5 84";  // 123.45
const std::string kSetMeterNumber = "01 10 00 08 00 02 04 40 A0 00 00 E7 EB";
const std::string kWriteReply = "01 10 00 08 00 02 C0 0A";
const std::string kWriteException = "01 90 03 0C 01";
const std::string kClearEnergy = "01 AA 01 9F 60";        // its reply is the same five bytes
const std::string kRawWrite = "01 06 00 01 00 03 98 0B";  // Modbus 0x06: the reply repeats it

// What an outcome comes to, in one line: "Reply Value 123.45 echo=... reply=..." and so on.
std::string Summary(const ExchangeOutcome& outcome) {
    std::string text;
    switch (outcome.status) {
        case ExchangeOutcome::Status::Echo:
            text = "Echo";
            break;
        case ExchangeOutcome::Status::NoReply:
            text = "NoReply " + outcome.verdict;
            break;
        case ExchangeOutcome::Status::Reply:
            text = std::string("Reply ") + KindName(outcome.decision.kind) + " " + outcome.verdict;
            break;
    }
    // Echo and reply bytes appear only when there are some, so an expected text without "echo="
    // also asserts that no echo was found.
    if (!outcome.echo.empty())
        text += " echo=" + ToHex(outcome.echo);
    if (!outcome.reply.empty())
        text += " reply=" + ToHex(outcome.reply);
    return text;
}

// A chunk received at a time after the send; an empty chunk only lets the time pass.
struct Event {
    // Counted from kStart, the time of the send; the events of a case must be in rising order.
    int at_ms;
    std::string chunk;
};

// Feeds the events in order, asking Expired before each as a caller's loop does, then
// asks Expired once more at end_ms. The first outcome, and when it came.
struct Ended {
    // Stays -1 with an empty summary when no outcome came by end_ms, which matches none of the
    // expected rows.
    int at_ms = -1;
    std::string summary;
};

// Returns at the first outcome and drops the events left over, so a case whose outcome comes too
// early fails on its time as well as its text.
Ended RunGathered(Exchange& exchange, std::int32_t tag, const std::string& request,
                  const std::vector<Event>& events, int timeout_ms, int end_ms) {
    exchange.Sent(tag, Hex(request), kStart, milliseconds(timeout_ms));
    for (const Event& event : events) {
        const Clock::time_point at = kStart + milliseconds(event.at_ms);
        // Asked before the bytes are handed over, so the deadline wins a tie: a reply arriving at
        // 1000 ms under a 1000 ms wait gives NoReply.
        if (auto outcome = exchange.Expired(at))
            return {event.at_ms, Summary(*outcome)};
        if (auto outcome = exchange.Received(Hex(event.chunk), at))
            return {event.at_ms, Summary(*outcome)};
    }
    // Starts again at the last event's time, because its bytes may have moved the deadline, and
    // goes on in steps of 1 ms so that the reported time is exact. A last byte at 5 ms with 100 ms
    // of silence ends at 105.
    for (int ms = events.empty() ? 0 : events.back().at_ms; ms <= end_ms; ++ms) {
        if (auto outcome = exchange.Expired(kStart + milliseconds(ms)))
            return {ms, Summary(*outcome)};
    }
    return {};
}

// Outcomes at a silence come 100 ms after the last byte. By default the line is not known to echo,
// which leaves a lone copy of a vendor request open to both readings.
Exchange::Settings Gather(bool line_echoes = false) {
    return {.framing = Exchange::Framing::Gather,
            .silence = milliseconds(100),
            .line_echoes = line_echoes};
}

// A meter command's reply ends the exchange as soon as it is whole and its CRC holds; anything
// else waits for a deadline. The silence can outlast the wait: a reply begun at 995 ms is judged
// at 1095, although the wait was 1000. A single stray byte does not count as a reply, so an FF at
// 5 ms is dropped and a good reply at 300 ms still decodes. With MC_NONE the length is unknown,
// and even a complete frame waits for the silence.
TEST(GatheredExchange, EndsWhenTheReplyIsWholeOrTheLineFallsSilent) {
    struct Case {
        const char* name;
        // What the exchange is told about the line beforehand. It decides how a lone copy is read:
        // on a line known to echo it is the echo, otherwise it can stand as the reply.
        bool line_echoes;
        std::int32_t tag;
        std::string request;
        std::vector<Event> events;
        int at_ms;  // when the outcome comes: a whole reply ends it at once
        std::string outcome;
        // An echo of a meter command sets this. An echo of raw bytes does not, so the raw case
        // with an echo and a reply still expects false.
        bool echoes_after;  // what the exchange has learned of the line
    };
    // The third byte announces 4 data bytes, so the whole reply is 3 + 4 + 2 = 9 bytes. These four
    // are too few to end the exchange, and the five in the tail complete it.
    const std::string energy_head = "01 04 04 42";
    const std::string energy_tail = "F6 E6 66 C5 84";
    // clang-format off
    const Case cases[] = {
        {"a reply in pieces", false, MC_READ_ENERGY, kReadEnergy,
         {{5, energy_head}, {7, energy_tail}},
         7, "Reply Value 123.45 reply=" + kEnergyReply, false},
        {"a write reply", false, MC_SET_METER_NUMBER, kSetMeterNumber,
         {{5, kWriteReply}}, 5, "Reply Success 成功 reply=" + kWriteReply, false},
        {"an exception reply is whole at five bytes", false, MC_SET_METER_NUMBER,
         kSetMeterNumber, {{5, kWriteException}},
         5, "Reply Exception 失败 (异常码 03) reply=" + kWriteException, false},
        {"an echo in pieces, then the reply", false, MC_READ_ENERGY, kReadEnergy,
         {{2, "01 04 01"}, {3, "00 00 02 70 37 01"}, {9, "04 04 42 F6 E6 66 C5 84"}},
         9, "Reply Value 123.45 echo=" + kReadEnergy + " reply=" + kEnergyReply, true},
        // A copy of a vendor request is its reply or its echo: only what follows tells.
        {"a lone vendor copy on a line not known to echo is the reply at the silence", false,
         MC_CLEAR_ENERGY, kClearEnergy, {{5, kClearEnergy}},
         105, "Reply Success 成功 reply=" + kClearEnergy, false},
        {"a vendor copy with more behind it is the echo", false, MC_CLEAR_ENERGY, kClearEnergy,
         {{1, kClearEnergy}, {60, kClearEnergy}},
         60, "Reply Success 成功 echo=" + kClearEnergy + " reply=" + kClearEnergy, true},
        {"on a line known to echo the copy is the echo and the reply follows", true,
         MC_CLEAR_ENERGY, kClearEnergy, {{1, kClearEnergy}, {40, kClearEnergy}},
         40, "Reply Success 成功 echo=" + kClearEnergy + " reply=" + kClearEnergy, true},
        {"echo and vendor reply together", false, MC_CLEAR_ENERGY, kClearEnergy,
         {{3, kClearEnergy + " " + kClearEnergy}},
         3, "Reply Success 成功 echo=" + kClearEnergy + " reply=" + kClearEnergy, true},
        {"a bad CRC waits for the silence", false, MC_READ_ENERGY, kReadEnergy,
         {{5, "01 04 04 42 F6 E6 66 C5 85"}},
         105, "Reply BadFrame CRC 错误 reply=01 04 04 42 F6 E6 66 C5 85", false},
        {"a reply cut short waits for the silence", false, MC_READ_ENERGY, kReadEnergy,
         {{5, energy_head}}, 105, "Reply BadFrame CRC 错误 reply=" + energy_head, false},
        {"noise before the reply makes one bad frame", false, MC_READ_ENERGY, kReadEnergy,
         {{5, "FF " + kEnergyReply}}, 105,
         "Reply BadFrame CRC 错误 reply=FF " + kEnergyReply, false},
        {"a stray byte, then the reply", false, MC_READ_ENERGY, kReadEnergy,
         {{5, "FF"}, {300, kEnergyReply}}, 300, "Reply Value 123.45 reply=" + kEnergyReply,
         false},
        {"nothing", false, MC_READ_ENERGY, kReadEnergy, {}, 1000, "NoReply 无应答", false},
        {"only the echo", false, MC_READ_ENERGY, kReadEnergy, {{1, kReadEnergy}},
         1000, "NoReply 无应答 echo=" + kReadEnergy, true},
        {"a reply after the wait is none", false, MC_READ_ENERGY, kReadEnergy,
         {{1000, kEnergyReply}}, 1000, "NoReply 无应答", false},
        {"a reply begun in time is judged at the silence", false, MC_READ_ENERGY, kReadEnergy,
         {{995, energy_head}}, 1095, "Reply BadFrame CRC 错误 reply=" + energy_head, false},
        // Raw bytes have no known length: only the silence ends them.
        {"raw bytes", false, MC_NONE, kReadEnergy, {{5, kEnergyReply}},
         105, "Reply Nothing 无对应命令 reply=" + kEnergyReply, false},
        {"raw bytes after their echo", false, MC_NONE, kReadEnergy,
         {{1, kReadEnergy}, {150, kEnergyReply}},
         250, "Reply Nothing 无对应命令 echo=" + kReadEnergy + " reply=" + kEnergyReply, false},
        {"a lone raw copy is the reply when nothing follows", false, MC_NONE, kRawWrite,
         {{5, kRawWrite}}, 1000, "Reply Nothing 无对应命令 reply=" + kRawWrite, false},
        {"a lone raw copy on a line known to echo is its echo", true, MC_NONE, kRawWrite,
         {{5, kRawWrite}}, 1000, "NoReply 无应答 echo=" + kRawWrite, true},
        {"a lone copy of one raw byte is no reply", false, MC_NONE, "01", {{5, "01"}},
         1000, "NoReply 无应答 echo=01", false},
        {"one raw byte that is not the request is no reply", false, MC_NONE, "01", {{5, "AB"}},
         1000, "NoReply 无应答", false},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Built anew for each case, since a line once found to echo would change how the next case
        // reads a copy.
        Exchange exchange(Gather(c.line_echoes));
        // Looking on until 2000 ms leaves room for the latest outcome in the table, at 1095.
        const Ended ended = RunGathered(exchange, c.tag, c.request, c.events, 1000, 2000);
        EXPECT_EQ(ended.summary, c.outcome) << c.name;
        EXPECT_EQ(ended.at_ms, c.at_ms) << c.name;
        EXPECT_EQ(exchange.LineEchoes(), c.echoes_after) << c.name;
        // Once ended, the request is over: late bytes and time change nothing.
        EXPECT_EQ(exchange.Received(Hex(kEnergyReply), kStart + milliseconds(3000)), std::nullopt)
            << c.name;
        EXPECT_EQ(exchange.Expired(kStart + milliseconds(9000)), std::nullopt) << c.name;
        // With no request open there is no deadline, so a caller has nothing to set a timer for.
        EXPECT_EQ(exchange.Deadline(), std::nullopt) << c.name;
    }
}

TEST(GatheredExchange, DeadlineIsTheWaitOrTheSilenceAfterTheLastByte) {
    Exchange exchange(Gather());
    exchange.Sent(MC_READ_ENERGY, Hex(kReadEnergy), kStart, milliseconds(1000));
    // Before any byte arrives the deadline is the full wait, 0 + 1000.
    EXPECT_EQ(exchange.Deadline(), kStart + milliseconds(1000));
    EXPECT_EQ(exchange.Received(Hex("01 04"), kStart + milliseconds(20)), std::nullopt);
    // The first bytes replace the wait with the silence: 20 + 100 = 120, well before 1000.
    EXPECT_EQ(exchange.Deadline(), kStart + milliseconds(120));
    // One millisecond short of the deadline, so the request has to stay open.
    EXPECT_EQ(exchange.Expired(kStart + milliseconds(119)), std::nullopt);
    EXPECT_EQ(exchange.Received(Hex("04 42"), kStart + milliseconds(60)), std::nullopt);
    // Each further piece starts the silence again: 60 + 100 = 160.
    EXPECT_EQ(exchange.Deadline(), kStart + milliseconds(160));
    // A new request starts afresh.
    exchange.Sent(MC_READ_ENERGY, Hex(kReadEnergy), kStart + milliseconds(500), milliseconds(1000));
    // Counted from the new send, 500 + 1000. The four bytes gathered so far must go as well, or
    // they would stand in front of the next reply and spoil its frame.
    EXPECT_EQ(exchange.Deadline(), kStart + milliseconds(1500));
    const auto outcome = exchange.Received(Hex(kEnergyReply), kStart + milliseconds(510));
    ASSERT_TRUE(outcome);
    // The number is the float 42 F6 E6 66 widened to double without rounding, while the verdict
    // text shows it as 123.45.
    EXPECT_EQ(outcome->decision.number, 123.44999694824219);
    EXPECT_TRUE(outcome->in_time);
}

// The bytes with their CRC, as hex.
std::string Framed(const std::string& hex) {
    std::vector<std::uint8_t> frame = Hex(hex);
    AppendCrc(frame);
    return ToHex(frame);
}

// On a bus a whole frame may come from another meter, or answer an earlier request that
// timed out: only the meter asked, answering what was asked, ends the wait.
TEST(GatheredExchange, OnlyAReplyFromTheMeterAskedToWhatWasAskedEndsTheWait) {
    const std::string meter2_energy = Framed("02 04 04 42 F6 E6 66");
    const std::string read_baud = Framed("01 03 00 00 00 02");
    const std::string cycle_reply = Framed("01 03 04 40 A0 00 00");  // same shape as baud's
    const std::string read_number_broadcast = Framed("00 03 00 08 00 02");
    const std::string number_from_5 = Framed("05 03 04 40 A0 00 00");
    const std::string other_register_write = Framed("01 10 00 0A 00 02");
    const std::string other_vendor = Framed("01 AA 03");
    struct Case {
        const char* name;
        std::int32_t tag;
        std::string request;
        std::vector<Event> events;
        int at_ms;
        std::string outcome;
    };
    // clang-format off
    const Case cases[] = {
        {"another meter's reply is passed over, ours ends the wait", MC_READ_ENERGY, kReadEnergy,
         {{5, meter2_energy}, {40, kEnergyReply}}, 40, "Reply Value 123.45 reply=" + kEnergyReply},
        {"both in one chunk", MC_READ_ENERGY, kReadEnergy,
         {{5, meter2_energy + " " + kEnergyReply}}, 5, "Reply Value 123.45 reply=" + kEnergyReply},
        {"another meter's reply alone is no reply", MC_READ_ENERGY, kReadEnergy,
         {{5, meter2_energy}}, 1000, "NoReply 无应答"},
        {"a reply of another function is no reply", MC_READ_BAUD_RATE, read_baud,
         {{5, kEnergyReply}}, 1000, "NoReply 无应答"},
        {"a write's reply for other registers is no reply", MC_SET_METER_NUMBER, kSetMeterNumber,
         {{5, other_register_write}}, 1000, "NoReply 无应答"},
        {"a vendor reply of another sub-code is no reply", MC_CLEAR_ENERGY, kClearEnergy,
         {{5, other_vendor}}, 1000, "NoReply 无应答"},
        {"an exception to the function asked ends it", MC_SET_METER_NUMBER, kSetMeterNumber,
         {{5, kWriteException}}, 5, "Reply Exception 失败 (异常码 03) reply=" + kWriteException},
        {"a broadcast is answered by whichever meter", MC_READ_METER_NUMBER, read_number_broadcast,
         {{5, number_from_5}}, 5, "Reply Value 5. reply=" + number_from_5},
        // A read reply does not name its register: for a reply of the same shape only the
        // wait before the request (korvane-cli's) tells it from a late one.
        {"a read of the same shape is taken", MC_READ_BAUD_RATE, read_baud,
         {{5, cycle_reply}}, 5, "Reply Value 5. reply=" + cycle_reply},
    };
    // clang-format on
    for (const Case& c : cases) {
        Exchange exchange(Gather());
        const Ended ended = RunGathered(exchange, c.tag, c.request, c.events, 1000, 2000);
        EXPECT_EQ(ended.summary, c.outcome) << c.name;
        EXPECT_EQ(ended.at_ms, c.at_ms) << c.name;
    }
}

// Another device that never falls silent would hold the wait open for ever, one silence
// after another; the longest wait ends it.
TEST(GatheredExchange, ALineThatIsNeverQuietEndsAtTheLongestWait) {
    std::vector<Event> chatter;
    for (int ms = 5; ms < 5000; ms += 50)
        chatter.push_back({ms, "FF 00"});
    Exchange::Settings settings = Gather();
    Exchange unbounded(settings);
    EXPECT_EQ(RunGathered(unbounded, MC_READ_ENERGY, kReadEnergy, chatter, 300, 5000).at_ms, -1);
    settings.longest = milliseconds(600);
    Exchange bounded(settings);
    const Ended ended = RunGathered(bounded, MC_READ_ENERGY, kReadEnergy, chatter, 300, 5000);
    EXPECT_EQ(ended.at_ms, 605);
    EXPECT_TRUE(ended.summary.starts_with("Reply BadFrame")) << ended.summary;
    bounded.Sent(MC_READ_ENERGY, Hex(kReadEnergy), kStart, milliseconds(300));
    EXPECT_EQ(bounded.Received(Hex("FF 00"), kStart + milliseconds(250)), std::nullopt);
    EXPECT_EQ(bounded.Deadline(), kStart + milliseconds(350));
    EXPECT_EQ(bounded.Received(Hex("FF 00"), kStart + milliseconds(580)), std::nullopt);
    EXPECT_EQ(bounded.Deadline(), kStart + milliseconds(600));
}

// A flood (a network server that never stops) is more than any frame holds: a meter
// command's wait ends with it as a bad frame at once, not at the longest wait with all of it;
// raw bytes, of no known length, still end at the silence.
TEST(GatheredExchange, MoreBytesThanAnyFrameEndAMeterCommandsWaitAtOnce) {
    std::string flood;
    for (int i = 0; i < 100; ++i)
        flood += "55 55 55 ";
    flood.pop_back();  // 300 bytes
    Exchange command(Gather());
    const Ended ended =
        RunGathered(command, MC_READ_ENERGY, kReadEnergy, {{5, flood}, {6, flood}}, 1000, 2000);
    EXPECT_EQ(ended.at_ms, 5);
    EXPECT_TRUE(ended.summary.starts_with("Reply BadFrame")) << ended.summary;
    Exchange raw(Gather());
    EXPECT_EQ(RunGathered(raw, MC_NONE, kReadEnergy, {{5, flood}, {6, flood}}, 1000, 2000).at_ms,
              106);
}

// Chunk by chunk, as the dialog decides: every chunk under the last command, the echo
// looked for in the first one after a write, and a missing reply told once.
TEST(ChunkExchange, EachChunkIsJudgedWholeUnderTheLastCommand) {
    // Default settings decide chunk by chunk, so every non-empty chunk below yields an outcome at
    // once.
    Exchange exchange;
    exchange.Sent(MC_READ_ENERGY, Hex(kReadEnergy), kStart, milliseconds(1000));
    const auto at = [](int ms) { return kStart + milliseconds(ms); };

    auto outcome = exchange.Received(Hex(kReadEnergy), at(5));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(Summary(*outcome), "Echo echo=" + kReadEnergy);
    EXPECT_EQ(exchange.Deadline(), at(1000)) << "an echo does not end the wait";

    // The same four bytes would be kept for more in the gathering mode; here they are judged alone
    // and fail the CRC.
    outcome = exchange.Received(Hex("01 04 04 42"), at(200));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(Summary(*outcome), "Reply BadFrame CRC 错误 reply=01 04 04 42");
    EXPECT_TRUE(outcome->in_time);
    // A reply chunk ends the wait even when it is a bad frame, so no NoReply can follow it.
    EXPECT_EQ(exchange.Deadline(), std::nullopt);

    // A later chunk is still decided, and a raw write's echo is looked for.
    exchange.Wrote(Hex("01 02"));
    // Wrote changes the bytes looked for as an echo and leaves the command alone: 01 02 is cut
    // off, and the rest is still read as energy.
    outcome = exchange.Received(Hex("01 02 " + kEnergyReply), at(400));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(Summary(*outcome), "Reply Value 123.45 echo=01 02 reply=" + kEnergyReply);
    // 400 ms lies within the original 1000, but the wait was already over at 200, so the reply
    // does not count as in time.
    EXPECT_FALSE(outcome->in_time);

    // Changes the tag without a send. The same energy reply now comes out as Success instead of a
    // value, and no echo is looked for.
    exchange.DecideAs(MC_CLEAR_ENERGY);
    outcome = exchange.Received(Hex(kEnergyReply), at(500));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(Summary(*outcome), "Reply Success 成功 reply=" + kEnergyReply);
    // An empty read is not a chunk and gives no outcome.
    EXPECT_EQ(exchange.Received({}, at(500)), std::nullopt);

    // No reply: told once, at the deadline, and a late reply after it ends nothing.
    exchange.Sent(MC_SET_METER_NUMBER, Hex(kSetMeterNumber), at(1000), milliseconds(300));
    // Sent at 1000 with a wait of 300, so the deadline is 1300 and 1299 is still early.
    EXPECT_EQ(exchange.Expired(at(1299)), std::nullopt);
    outcome = exchange.Expired(at(1300));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(Summary(*outcome), "NoReply 无应答");
    // The missing reply has been reported, and asking again must not report it twice.
    EXPECT_EQ(exchange.Expired(at(1400)), std::nullopt);
    outcome = exchange.Received(Hex(kWriteReply), at(1500));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(Summary(*outcome), "Reply Success 成功 reply=" + kWriteReply);
    // The late reply is still decoded for display, and this flag is what tells it apart from one
    // that met the deadline.
    EXPECT_FALSE(outcome->in_time);
}

}  // namespace
}  // namespace korvane::meter
