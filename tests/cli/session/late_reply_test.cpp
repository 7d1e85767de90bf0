// The wait before a request whose earlier twin went unanswered, on a link of the test's own:
// what it drops, when it is skipped, and that a stop during it sends nothing.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cli/session/exchange.h"
#include "cli/session/meter_request.h"

namespace korvane::sessiontest {
namespace {

using cli::Chunk;
using cli::Clock;
using cli::Link;
using cli::Result;
using std::chrono::milliseconds;

// Silent, but for what the test queues; counts what is sent, and can stop the next wait.
class QuietLink final : public Link {
public:
    bool Reconfigure(std::uint32_t, meter::LineParity) override {
        ForgetUnanswered();
        return true;
    }
    void DiscardInput() override {}
    bool Send(std::span<const std::uint8_t> bytes) override {
        sent.emplace_back(bytes.begin(), bytes.end());
        sent_at.push_back(Clock::now());
        return true;
    }
    Event Wait(std::optional<Clock::time_point> deadline) override {
        Event event;
        if (stop_next) {
            event.kind = Event::Kind::Interrupted;
            return event;
        }
        if (chatter) {
            // Another device that never falls silent: a byte every millisecond, so that
            // every wait hands something over, its deadline past or not. A wait that only
            // ends at silence is stopped after a few seconds, and the test sees the stop.
            std::this_thread::sleep_for(milliseconds(1));
            event.at = Clock::now();
            event.kind =
                ++chatter_waits > kChatterWaits ? Event::Kind::Interrupted : Event::Kind::Received;
            if (event.kind == Event::Kind::Received)
                event.chunks.push_back({0x55});
            return event;
        }
        waits.push_back({sent.size(), deadline});
        event.kind = Event::Kind::TimedOut;
        event.at = deadline.value_or(Clock::now());
        return event;
    }
    bool gone() const override { return false; }
    bool LineEchoes() const override { return false; }
    void NoteEcho() override {}

    // Whether a wait after the n-th request and before the next one lasted until its
    // late reply could no longer come: twice the time-out after it went out.
    bool WaitedOut(std::size_t n, milliseconds timeout) const {
        for (const auto& [sends, deadline] : waits)
            if (sends == n && deadline &&
                *deadline >= sent_at[n - 1] + 2 * timeout - milliseconds(1))
                return true;
        return false;
    }

    std::vector<Chunk> sent;
    std::vector<Clock::time_point> sent_at;
    std::vector<std::pair<std::size_t, std::optional<Clock::time_point>>> waits;
    bool stop_next = false;
    bool chatter = false;
    int chatter_waits = 0;
    static constexpr int kChatterWaits = 3000;
};

Chunk Request(meter::MeterCommand tag, std::uint8_t address) {
    const auto request = cli::RequestTo(tag, address, "");
    return {request->Bytes().begin(), request->Bytes().end()};
}

TEST(LateReply, OnlyTheSameMeterAndFunctionAtTheSameSettingWaitsAndAStopSendsNothing) {
    constexpr std::uint32_t kTimeout = 30;
    {
        QuietLink link;
        EXPECT_EQ(
            Exchange(link, meter::MC_READ_BAUD_RATE, Request(meter::MC_READ_BAUD_RATE, 1), kTimeout)
                .result,
            Result::NoReply);
        // Another meter: its late reply would name the wrong meter, so no wait.
        Exchange(link, meter::MC_READ_CYCLE_TIME, Request(meter::MC_READ_CYCLE_TIME, 2), kTimeout);
        EXPECT_FALSE(link.WaitedOut(1, milliseconds(kTimeout)));
        // The same meter and function: the line is waited out first, then the request goes.
        Exchange(link, meter::MC_READ_CYCLE_TIME, Request(meter::MC_READ_CYCLE_TIME, 2), kTimeout);
        EXPECT_TRUE(link.WaitedOut(2, milliseconds(kTimeout)));
        EXPECT_EQ(link.sent.size(), 3u);
    }
    {
        QuietLink link;
        Exchange(link, meter::MC_READ_BAUD_RATE, Request(meter::MC_READ_BAUD_RATE, 1), kTimeout);
        link.stop_next = true;
        const auto stopped = Exchange(link, meter::MC_READ_CYCLE_TIME,
                                      Request(meter::MC_READ_CYCLE_TIME, 1), kTimeout);
        EXPECT_EQ(stopped.result, Result::Interrupted);
        EXPECT_EQ(link.sent.size(), 1u);  // nothing after the stop
    }
    {
        // Another line setting: a late reply sent at the old one cannot be read at the new.
        QuietLink link;
        Exchange(link, meter::MC_READ_BAUD_RATE, Request(meter::MC_READ_BAUD_RATE, 1), kTimeout);
        link.Reconfigure(2400, meter::LineParity::None);
        link.stop_next = true;  // a wait would be stopped; none comes before the send
        Exchange(link, meter::MC_READ_BAUD_RATE, Request(meter::MC_READ_BAUD_RATE, 1), kTimeout);
        EXPECT_EQ(link.sent.size(), 2u);
        EXPECT_FALSE(link.WaitedOut(1, milliseconds(kTimeout)));
    }
    {
        // A line that is never quiet: the wait-out still ends when the late reply can no
        // longer come, and the request goes.
        QuietLink link;
        Exchange(link, meter::MC_READ_BAUD_RATE, Request(meter::MC_READ_BAUD_RATE, 1), kTimeout);
        link.chatter = true;
        const auto chattered = Exchange(link, meter::MC_READ_BAUD_RATE,
                                        Request(meter::MC_READ_BAUD_RATE, 1), kTimeout);
        EXPECT_NE(chattered.result, Result::Interrupted);
        EXPECT_EQ(link.sent.size(), 2u);
        EXPECT_LT(link.chatter_waits, QuietLink::kChatterWaits);
    }
}

}  // namespace
}  // namespace korvane::sessiontest
