// The load from energy readings, as a meter that counts in steps gives them: steady under
// a steady load at any load it can count, following a change, falling when the load ends,
// started over when the energy is cleared.
#include "ui/energy_rate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

namespace korvane::ui {
namespace {

using namespace std::chrono;
using Time = EnergyRate::Clock::time_point;

constexpr Time kStart{sys_days{2026y / March / 1} + 8h};

// A meter counting in steps of resolution kWh, read every period with a little jitter.
class SteppingMeter {
public:
    SteppingMeter(double kWh, double resolution) : m_kWh(kWh), m_resolution(resolution) {}

    // Runs the load for the time and reads the meter at its end.
    double Run(double kW, duration<double> time) {
        m_kWh += kW * time.count() / 3600;
        return std::floor(m_kWh / m_resolution + 1e-9) * m_resolution;
    }

private:
    double m_kWh;
    double m_resolution;
};

struct Polled {
    std::vector<double> rates;  // each rate given, in order
    int missing = 0;            // readings after the first rate that gave none
};

// Polls for the time at the period under the load, from start; the rate object goes on.
Polled Poll(EnergyRate& rate, SteppingMeter& meter, Time& now, double kW, seconds time,
            milliseconds period) {
    Polled polled;
    for (auto end = now + time; now < end;) {
        // Replies come a little late, now and then.
        const milliseconds jitter((polled.rates.size() * 37) % 90);
        const auto step = period + jitter;
        now += step;
        const std::optional<double> got = rate.Add(now, meter.Run(kW, step));
        if (got)
            polled.rates.push_back(*got);
        else if (!polled.rates.empty())
            ++polled.missing;
    }
    return polled;
}

TEST(EnergyRate, ASteadyLoadIsAFlatLineAtAnyLoadTheMeterCounts) {
    struct Case {
        double kW;
        milliseconds period;
        seconds firstWithin;  // the first rate comes within
    };
    const Case cases[] = {
        {36.0, 1000ms, 10s},    // a step of 0.01 kWh a second
        {2.0, 1000ms, 60s},     // one every 18 s: most readings repeat
        {0.36, 1000ms, 300s},   // one every 100 s
        {0.36, 10000ms, 300s},  // polled every ten seconds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kW);
        EnergyRate rate;
        SteppingMeter meter(1234.56, 0.01);
        Time now = kStart;
        const Polled start = Poll(rate, meter, now, c.kW, c.firstWithin, c.period);
        ASSERT_FALSE(start.rates.empty());
        const Polled run = Poll(rate, meter, now, c.kW, 30min, c.period);
        EXPECT_EQ(run.missing, 0);
        ASSERT_FALSE(run.rates.empty());
        for (double got : run.rates)
            ASSERT_NEAR(got, c.kW, c.kW * 0.05);
    }
}

TEST(EnergyRate, FollowsAChangeOfLoadAndFallsWhenTheLoadEnds) {
    EnergyRate rate;
    SteppingMeter meter(10.0, 0.01);
    Time now = kStart;
    Poll(rate, meter, now, 2.0, 10min, 1000ms);
    Polled after = Poll(rate, meter, now, 0.5, 15min, 1000ms);
    ASSERT_FALSE(after.rates.empty());
    EXPECT_NEAR(after.rates.back(), 0.5, 0.5 * 0.05);
    // Switched off: no step any more, and the rate falls with the time since the last.
    const Polled off = Poll(rate, meter, now, 0.0, 30min, 1000ms);
    ASSERT_FALSE(off.rates.empty());
    EXPECT_LT(off.rates.back(), 0.5 / 5);
    for (std::size_t i = 1; i < off.rates.size(); ++i)
        ASSERT_LE(off.rates[i], off.rates[i - 1] + 1e-9) << i;
}

TEST(EnergyRate, ClearedEnergyStartsOver) {
    EnergyRate rate;
    SteppingMeter meter(50.0, 0.01);
    Time now = kStart;
    ASSERT_FALSE(Poll(rate, meter, now, 36.0, 30s, 1000ms).rates.empty());
    // Cleared to 0: no negative load, and the next rate counts from the clearing.
    EXPECT_EQ(rate.Add(now + 1s, 0.0), std::nullopt);
    SteppingMeter cleared(0.0, 0.01);
    now += 1s;
    const Polled after = Poll(rate, cleared, now, 3.6, 10min, 1000ms);
    ASSERT_FALSE(after.rates.empty());
    for (double got : after.rates)
        ASSERT_GE(got, 0.0);
    EXPECT_NEAR(after.rates.back(), 3.6, 3.6 * 0.05);
    rate.Clear();
    EXPECT_EQ(rate.Add(now + 1s, 0.5), std::nullopt);
}

}  // namespace
}  // namespace korvane::ui
