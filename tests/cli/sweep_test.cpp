// The scan's sweep against a fake bus: which questions it asks at which setting, how long
// each waits, and what it finds.
#include "cli/scan/sweep.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "meter/meter_commands.h"

namespace korvane::cli {
namespace {

using meter::LineParity;
using std::chrono::milliseconds;

constexpr LineSetting k2400Even{2400, LineParity::Even};
constexpr LineSetting k9600None{9600, LineParity::None};

struct FakeMeter {
    LineSetting at;
    std::uint8_t address = 1;
    milliseconds turnaround{5};
    bool answers_broadcast = true;
};

// Meters on one line: each answers a question at its own setting, to its address (or a
// broadcast), when its reply begins within the wait; several answers at once collide.
struct FakeBus {
    explicit FakeBus(std::vector<FakeMeter> on_line) : meters(std::move(on_line)) {}

    std::vector<FakeMeter> meters;
    std::map<std::size_t, std::size_t> asked_at;  // setting index -> questions
    std::vector<SweepAsk> asks;

    SweepHeard Answer(const SweepPlan& plan, const SweepAsk& ask) {
        asks.push_back(ask);
        ++asked_at[ask.setting];
        const LineSetting& setting = plan.settings[ask.setting];
        const milliseconds reply = meter::LineTime(9, setting.baud, setting.parity);
        std::vector<const FakeMeter*> answering;
        for (const FakeMeter& m : meters)
            if (m.at == setting && m.turnaround < ask.wait &&
                (ask.address == 0 ? m.answers_broadcast : m.address == ask.address))
                answering.push_back(&m);
        if (answering.empty())
            return {};
        milliseconds slowest{0};
        for (const FakeMeter* m : answering)
            slowest = std::max(slowest, m->turnaround);
        SweepHeard heard;
        heard.kind = answering.size() > 1 ? SweepHeard::Kind::Bytes : SweepHeard::Kind::Meter;
        heard.from = answering.front()->address;
        heard.bytes = 9;
        heard.last_byte_ms = static_cast<double>((slowest + reply).count());
        return heard;
    }

    std::vector<SweepFound> Run(Sweep& sweep) {
        while (const auto ask = sweep.Next())
            sweep.Took(Answer(sweep.plan(), *ask));
        return sweep.found();
    }
};

std::vector<std::uint8_t> Range(int low, int high) {
    std::vector<std::uint8_t> addresses;
    for (int a = low; a <= high; ++a)
        addresses.push_back(static_cast<std::uint8_t>(a));
    return addresses;
}

const std::vector<std::uint32_t> kBauds = {1200, 2400, 9600};
const std::vector<LineParity> kParities = {LineParity::None, LineParity::Even, LineParity::Odd};

SweepPlan FullSweep() {
    SweepPlan plan;
    plan.settings = EverySetting(kBauds, kParities);
    plan.addresses = Range(1, 247);
    plan.all = true;
    return plan;
}

std::size_t IndexOf(const SweepPlan& plan, const LineSetting& setting) {
    return static_cast<std::size_t>(std::find(plan.settings.begin(), plan.settings.end(), setting) -
                                    plan.settings.begin());
}

std::vector<int> Addresses(const std::vector<SweepFound>& found) {
    std::vector<int> addresses;
    for (const SweepFound& f : found)
        addresses.push_back(f.address);
    return addresses;
}

TEST(Sweep, EverySettingIsEachSpeedWithEachParity) {
    const auto settings = EverySetting(kBauds, kParities);
    ASSERT_EQ(settings.size(), 9u);
    EXPECT_EQ(settings[0], (LineSetting{1200, LineParity::None}));
    EXPECT_EQ(settings[4], k2400Even);
    EXPECT_EQ(settings[8], (LineSetting{9600, LineParity::Odd}));
}

// Three meters at one setting: the probes at the other eight hear nothing, and only the
// live setting has its addresses asked.
TEST(Sweep, AsksAddressesOnlyWhereTheProbeHearsSomething) {
    FakeBus bus{{{k2400Even, 3}, {k2400Even, 7}, {k2400Even, 200}}};
    Sweep sweep(FullSweep());
    const auto found = bus.Run(sweep);
    EXPECT_EQ(Addresses(found), (std::vector<int>{3, 7, 200}));
    const std::size_t live = IndexOf(sweep.plan(), k2400Even);
    for (const SweepFound& f : found)
        EXPECT_EQ(f.setting, live);
    for (std::size_t s = 0; s < 9; ++s)
        EXPECT_EQ(bus.asked_at[s], s == live ? 1u + 247u : 1u) << s;
    EXPECT_EQ(sweep.probes(), 9u);
    EXPECT_EQ(sweep.live_settings(), 1u);
    EXPECT_EQ(sweep.addresses_asked(), 247u);
    // The line is set once per setting, at its first question.
    std::size_t sets = 0;
    for (const SweepAsk& ask : bus.asks)
        sets += ask.new_setting;
    EXPECT_EQ(sets, 9u);
}

// A meter that keeps quiet at address 0 is missed by the probe where it is alone, and
// found without it, at the price of every address at every setting.
TEST(Sweep, AMeterDeafToBroadcastsNeedsNoProbe) {
    for (const bool probe : {true, false}) {
        FakeBus bus{{{k9600None, 12, milliseconds(5), false}}};
        SweepPlan plan = FullSweep();
        plan.probe = probe;
        Sweep sweep(plan);
        const auto found = bus.Run(sweep);
        EXPECT_EQ(Addresses(found), probe ? std::vector<int>{} : std::vector<int>{12});
        EXPECT_EQ(bus.asks.size(), probe ? 9u : 9u * 247u);
        EXPECT_EQ(sweep.live_settings(), probe ? 0u : 9u);
    }
    // Beside a meter that answers, it is found: the setting is live all the same.
    FakeBus mixed{{{k9600None, 12, milliseconds(5), false}, {k9600None, 40}}};
    Sweep sweep(FullSweep());
    EXPECT_EQ(Addresses(mixed.Run(sweep)), (std::vector<int>{12, 40}));
}

// The waits at the live setting, once the probe has answered.
std::vector<milliseconds> WaitsAfterTheProbe(const FakeBus& bus, std::size_t setting) {
    std::vector<milliseconds> waits;
    for (const SweepAsk& ask : bus.asks)
        if (ask.setting == setting && ask.kind == SweepAsk::Kind::Address)
            waits.push_back(ask.wait);
    return waits;
}

TEST(Sweep, WaitsFollowTheSlowestTurnaroundSeen) {
    const milliseconds reply_9600 = meter::LineTime(9, 9600, LineParity::None);
    const milliseconds timeout_9600 =
        meter::ReplyTimeout(meter::MC_READ_METER_NUMBER, 9600, LineParity::None);
    const struct Case {
        const char* name;
        std::vector<FakeMeter> meters;
        bool follow;
        std::optional<milliseconds> limit;
        std::vector<int> found;
        milliseconds wait;  // of every address question
    } cases[] = {
        // A fast bus: the floor, far below the 100 ms limit that the probe waits.
        {"fast",
         {{{19200, LineParity::None}, 1, milliseconds(2)}},
         true,
         milliseconds(100),
         {1},
         kSweepWaitFloor},
        {"ordinary",
         {{k9600None, 1, milliseconds(40)}},
         true,
         std::nullopt,
         {1},
         reply_9600 + milliseconds(40 + 20)},
        // A slow meter is still found, with half its turnaround to spare.
        {"slow",
         {{k9600None, 1, milliseconds(300)}, {k9600None, 9, milliseconds(300)}},
         true,
         std::nullopt,
         {1, 9},
         reply_9600 + milliseconds(300 + 150)},
        // Of two meters, the probe's garble ends with the slower one, and its wait holds.
        {"mixed",
         {{k9600None, 1, milliseconds(5)}, {k9600None, 9, milliseconds(80)}},
         true,
         std::nullopt,
         {1, 9},
         reply_9600 + milliseconds(80 + 40)},
        {"never above the limit",
         {{k9600None, 1, milliseconds(300)}},
         true,
         milliseconds(400),
         {1},
         milliseconds(400)},
        {"fixed", {{k9600None, 1, milliseconds(2)}}, false, std::nullopt, {1}, timeout_9600},
    };
    for (const Case& c : cases) {
        FakeBus bus{c.meters};
        const LineSetting at = c.meters.front().at;
        SweepPlan plan;
        plan.settings = {at};
        plan.addresses = Range(1, 20);
        plan.follow = c.follow;
        plan.limit = c.limit;
        Sweep sweep(plan);
        EXPECT_EQ(Addresses(bus.Run(sweep)), c.found) << c.name;
        ASSERT_FALSE(bus.asks.empty()) << c.name;
        EXPECT_EQ(bus.asks.front().kind, SweepAsk::Kind::Probe) << c.name;
        EXPECT_EQ(bus.asks.front().wait, c.limit.value_or(meter::ReplyTimeout(
                                             meter::MC_READ_METER_NUMBER, at.baud, at.parity)))
            << c.name;
        const auto waits = WaitsAfterTheProbe(bus, 0);
        ASSERT_EQ(waits.size(), 20u) << c.name;
        for (const milliseconds wait : waits)
            EXPECT_EQ(wait.count(), c.wait.count()) << c.name;
    }
}

// Without a probe, the first address waits the whole limit and the first answer sets the
// rest; a slow line's own line time counts too.
TEST(Sweep, TheFirstAnswerSetsTheWaitWithoutAProbe) {
    const LineSetting slow_line{1200, LineParity::Even};
    FakeBus bus{{{slow_line, 4, milliseconds(10)}}};
    SweepPlan plan;
    plan.settings = {slow_line};
    plan.addresses = Range(1, 8);
    plan.probe = false;
    Sweep sweep(plan);
    EXPECT_EQ(Addresses(bus.Run(sweep)), std::vector<int>{4});
    const milliseconds limit =
        meter::ReplyTimeout(meter::MC_READ_METER_NUMBER, 1200, LineParity::Even);
    const milliseconds reply = meter::LineTime(9, 1200, LineParity::Even);
    const auto waits = WaitsAfterTheProbe(bus, 0);
    ASSERT_EQ(waits.size(), 8u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(waits[i], limit) << i;
    for (std::size_t i = 4; i < 8; ++i)
        EXPECT_EQ(waits[i], reply + milliseconds(10 + 20)) << i;
}

// An answer that comes during the next address's wait names its own address: that meter
// is found, the wait grows past its turnaround, and the next address is asked again.
TEST(Sweep, ALateAnswerIsCountedAndTheWaitGrows) {
    SweepPlan plan;
    plan.settings = {k9600None};
    plan.addresses = {1, 2, 3};
    plan.probe = false;
    plan.limit = milliseconds(1000);
    Sweep sweep(plan);
    auto ask = sweep.Next();
    ASSERT_TRUE(ask && ask->address == 1);
    sweep.Took({SweepHeard::Kind::Meter, 1, 9, 15});
    ask = sweep.Next();
    ASSERT_TRUE(ask && ask->address == 2);
    const milliseconds short_wait = ask->wait;
    EXPECT_LT(short_wait, milliseconds(100));
    sweep.Took({});
    ask = sweep.Next();
    ASSERT_TRUE(ask && ask->address == 3);
    // Meter 2 answers 10 ms into meter 3's wait: its turnaround was the whole short wait
    // and more.
    sweep.Took({SweepHeard::Kind::Meter, 2, 9, 10});
    ask = sweep.Next();
    ASSERT_TRUE(ask && ask->address == 3);
    EXPECT_GT(ask->wait, short_wait + milliseconds(10)) << short_wait.count();
    // Once more a foreign answer: it is taken, and the sweep goes on rather than asking
    // for ever.
    sweep.Took({SweepHeard::Kind::Meter, 2, 9, 10});
    EXPECT_FALSE(sweep.Next());
    EXPECT_EQ(Addresses(sweep.found()), (std::vector<int>{1, 2}));
}

TEST(Sweep, EndsAtTheFirstSettingOrMeterWhenAsked) {
    const LineSetting k1200Odd{1200, LineParity::Odd};
    const std::vector<FakeMeter> meters = {{k1200Odd, 5}, {k1200Odd, 6}, {k9600None, 9}};
    {
        // Without --all: every address of the first live setting with a meter, then stop.
        FakeBus bus{meters};
        SweepPlan plan = FullSweep();
        plan.all = false;
        Sweep sweep(plan);
        EXPECT_EQ(Addresses(bus.Run(sweep)), (std::vector<int>{5, 6}));
        EXPECT_EQ(bus.asks.back().address, 247);
        EXPECT_EQ(bus.asks.back().setting, IndexOf(plan, k1200Odd));
    }
    {
        FakeBus bus{meters};
        SweepPlan plan = FullSweep();
        plan.first = true;
        Sweep sweep(plan);
        EXPECT_EQ(Addresses(bus.Run(sweep)), (std::vector<int>{5}));
        EXPECT_EQ(bus.asks.back().address, 5);
    }
    {
        // No addresses: the broadcast read is each setting's one question; a garbled one
        // finds nobody, a whole one its meter.
        FakeBus bus{meters};
        SweepPlan plan = FullSweep();
        plan.addresses.clear();
        Sweep sweep(plan);
        EXPECT_EQ(Addresses(bus.Run(sweep)), (std::vector<int>{9}));
        EXPECT_EQ(bus.asks.size(), 9u);
        for (const SweepAsk& ask : bus.asks)
            EXPECT_EQ(ask.kind, SweepAsk::Kind::Broadcast);
        EXPECT_EQ(sweep.live_settings(), 2u);
    }
    {
        // A setting the port cannot take is passed over; a stop ends it all.
        FakeBus bus{meters};
        SweepPlan plan = FullSweep();
        Sweep sweep(plan);
        std::size_t unreachable = IndexOf(plan, k1200Odd);
        while (const auto ask = sweep.Next()) {
            if (ask->setting == unreachable) {
                sweep.Unreachable();
                continue;
            }
            sweep.Took(bus.Answer(sweep.plan(), *ask));
            if (ask->setting == IndexOf(plan, k9600None) && ask->address == 100)
                sweep.Stop();
        }
        EXPECT_EQ(Addresses(sweep.found()), (std::vector<int>{9}));
        EXPECT_EQ(bus.asked_at.count(unreachable), 0u);
        EXPECT_EQ(bus.asks.back().address, 100);
    }
}

}  // namespace
}  // namespace korvane::cli
