// One exchange on a scripted link, below the process: a reply still arriving when its
// time-out is reached, and a byte after a whole reply. The link's clock is the real one,
// its bytes placed at offsets from the moment the request went out.
#include "cli/session/exchange.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "cli/session/meter_request.h"
#include "meter/frame_codec.h"

namespace korvane::sessiontest {
namespace {

using cli::Chunk;
using cli::Clock;
using cli::Link;
using cli::Result;
using std::chrono::milliseconds;

// Bytes the line brings, at an offset from the send; no bytes: the device goes.
struct Step {
    Chunk bytes;
    milliseconds at{0};
};

// Hands each step over once its time has come, as long as the exchange waits for it; a
// wait that ends first is a time-out at its deadline.
class ScriptedLink final : public Link {
public:
    explicit ScriptedLink(std::vector<Step> steps) : m_steps(steps.begin(), steps.end()) {}

    bool Reconfigure(std::uint32_t, meter::LineParity) override { return true; }
    void DiscardInput() override {}
    bool Send(std::span<const std::uint8_t>) override {
        m_sent = Clock::now();
        return true;
    }
    Event Wait(std::optional<Clock::time_point> deadline) override {
        deadlines.push_back(deadline);
        Event event;
        // An exchange that never ends on its own is stopped, as a stop signal would.
        if (deadlines.size() > 100) {
            event.kind = Event::Kind::Interrupted;
            return event;
        }
        if (!m_steps.empty() && (!deadline || m_sent + m_steps.front().at <= *deadline)) {
            event.kind = m_steps.front().bytes.empty() ? Event::Kind::Gone : Event::Kind::Received;
            if (!m_steps.front().bytes.empty())
                event.chunks.push_back(m_steps.front().bytes);
            event.at = m_sent + m_steps.front().at;
            m_steps.pop_front();
            return event;
        }
        event.kind = Event::Kind::TimedOut;
        // A wait without end on a line that stays silent: the test's own bound.
        event.at = deadline.value_or(m_sent + milliseconds(100000));
        return event;
    }
    bool gone() const override { return false; }
    bool LineEchoes() const override { return false; }
    void NoteEcho() override {}

    Clock::time_point sent() const { return m_sent; }
    std::vector<std::optional<Clock::time_point>> deadlines;  // of each wait

private:
    std::deque<Step> m_steps;
    Clock::time_point m_sent;
};

constexpr int kTimeout = 500;

// Meter 1's reply to read energy: 42.5.
Chunk EnergyReply() {
    Chunk reply = {0x01, 0x04, 0x04, 0, 0, 0, 0};
    meter::EncodeFloat(42.5f, &reply[3]);
    meter::AppendCrc(reply);
    return reply;
}

cli::Outcome ReadEnergy(ScriptedLink& link) {
    const auto request = cli::RequestTo(meter::MC_READ_ENERGY, 1, "");
    return cli::Exchange(link, meter::MC_READ_ENERGY, request->Bytes(), kTimeout);
}

// A reply that began within the time-out is not cut off by it: bytes that follow within
// the silence that ends a reply complete it, and a reply of which the rest never comes is
// a bad frame once the line has fallen silent, not a missing reply.
TEST(SessionExchange, AReplyStillArrivingAtItsTimeOutIsJudgedWhole) {
    const Chunk reply = EnergyReply();
    const Chunk head(reply.begin(), reply.begin() + 4), tail(reply.begin() + 4, reply.end());
    {
        ScriptedLink link(
            {{head, milliseconds(kTimeout - 20)}, {tail, milliseconds(kTimeout + 60)}});
        const cli::Outcome outcome = ReadEnergy(link);
        EXPECT_EQ(outcome.result, Result::Ok) << outcome.problem;
        EXPECT_EQ(outcome.value, 42.5);
        EXPECT_EQ(outcome.received, reply);
    }
    {
        // Byte by byte, each within the silence after the one before, past the time-out (but
        // within the longest wait, twice the time-out, which a line never quiet ends).
        std::vector<Step> steps;
        for (std::size_t i = 0; i < reply.size(); ++i)
            steps.push_back({Chunk{reply[i]}, milliseconds(kTimeout - 10 + 50 * int(i))});
        ScriptedLink link(steps);
        const cli::Outcome outcome = ReadEnergy(link);
        EXPECT_EQ(outcome.result, Result::Ok) << outcome.problem;
        EXPECT_EQ(outcome.received, reply);
    }
    {
        ScriptedLink link({{head, milliseconds(kTimeout - 20)}});
        const cli::Outcome outcome = ReadEnergy(link);
        EXPECT_EQ(outcome.result, Result::BadFrame);
        EXPECT_EQ(outcome.received, head);
        // The wait after the time-out is bounded by the silence after the last byte.
        ASSERT_GE(link.deadlines.size(), 2u);
        ASSERT_TRUE(link.deadlines.back());
        EXPECT_LE(*link.deadlines.back() - link.sent(),
                  milliseconds(kTimeout - 20) + cli::kReplySilence + milliseconds(50));
    }
    {
        // Nothing by the time-out: no reply, and no waiting past it.
        ScriptedLink link({{reply, milliseconds(kTimeout + 60)}});
        EXPECT_EQ(ReadEnergy(link).result, Result::NoReply);
        EXPECT_EQ(link.deadlines.size(), 1u);
    }
}

// A whole reply ends the exchange at once; a stray byte behind it, in the same chunk or
// the next, does not turn it into a bad frame or keep the exchange waiting.
TEST(SessionExchange, AStrayByteAfterAWholeReplyLeavesTheReply) {
    const Chunk reply = EnergyReply();
    {
        Chunk with_stray = reply;
        with_stray.push_back(0x00);
        ScriptedLink link({{with_stray, milliseconds(30)}});
        const cli::Outcome outcome = ReadEnergy(link);
        EXPECT_EQ(outcome.result, Result::Ok) << outcome.problem;
        EXPECT_EQ(outcome.value, 42.5);
    }
    {
        ScriptedLink link({{reply, milliseconds(30)}, {Chunk{0xFF}, milliseconds(40)}});
        const cli::Outcome outcome = ReadEnergy(link);
        EXPECT_EQ(outcome.result, Result::Ok) << outcome.problem;
        EXPECT_EQ(outcome.value, 42.5);
        EXPECT_EQ(link.deadlines.size(), 1u);
    }
}

// A link that goes is the port gone; when the other end said a line of text first (a
// serial server whose line another client holds), its words come with it.
TEST(SessionExchange, APortGoneSaysWhatTheOtherEndSaidBeforeIt) {
    const std::string busy = "Port already in use\r\n";
    const Chunk reply = EnergyReply();
    struct Case {
        Chunk before;
        std::string problem;
    };
    const Case cases[] = {
        {Chunk(busy.begin(), busy.end()),
         std::string(cli::kPortGone) + "; before it went, it said \"Port already in use\""},
        {Chunk(reply.begin(), reply.begin() + 4), cli::kPortGone},  // a reply cut short
        {Chunk{'o', 'k'}, cli::kPortGone},
    };
    for (const Case& c : cases) {
        ScriptedLink link({{c.before, milliseconds(5)}, {{}, milliseconds(6)}});
        const cli::Outcome outcome = ReadEnergy(link);
        EXPECT_EQ(outcome.result, Result::Failed);
        EXPECT_EQ(outcome.problem, c.problem);
    }
}

}  // namespace
}  // namespace korvane::sessiontest
