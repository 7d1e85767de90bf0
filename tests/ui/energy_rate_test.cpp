// The load from energy readings: kWh per hour over a sliding window, started over when the
// energy is cleared.
#include "ui/energy_rate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace korvane::ui {
namespace {

using namespace std::chrono;
using Time = EnergyRate::Clock::time_point;

constexpr Time kStart{sys_days{2026y / March / 1} + 8h};

TEST(EnergyRate, IsTheEnergyGainedPerHourOverTheWindow) {
    struct Reading {
        seconds at;
        double kWh;
        std::optional<double> rate;
    };
    // 2 kW for ten minutes, then 0.5 kW: the window of five minutes follows the change.
    const std::vector<Reading> readings = {
        {0s, 10.0, std::nullopt},    // one reading spans no time
        {0s, 10.0, std::nullopt},    // nor do two at once
        {180s, 10.1, 2.0},           // three minutes
        {300s, 10 + 2.0 / 12, 2.0},  // the whole window
        {600s, 10 + 2.0 / 6, 2.0},   // the window slides
        {900s, 10 + 2.0 / 6 + 0.5 / 12, 0.5},
    };
    EnergyRate rate;
    for (const Reading& r : readings) {
        SCOPED_TRACE(r.at.count());
        const std::optional<double> got = rate.Add(kStart + r.at, r.kWh);
        ASSERT_EQ(got.has_value(), r.rate.has_value());
        if (got) {
            EXPECT_NEAR(*got, *r.rate, 1e-9);
        }
    }
}

TEST(EnergyRate, ClearedEnergyStartsOver) {
    EnergyRate rate;
    rate.Add(kStart, 50.0);
    ASSERT_TRUE(rate.Add(kStart + 60s, 50.1));
    // Cleared to 0: no negative load, and the next rate counts from the clearing.
    EXPECT_EQ(rate.Add(kStart + 120s, 0.0), std::nullopt);
    const std::optional<double> after = rate.Add(kStart + 480s, 0.3);
    ASSERT_TRUE(after);
    EXPECT_NEAR(*after, 3.0, 1e-9);
    rate.Clear();
    EXPECT_EQ(rate.Add(kStart + 600s, 0.4), std::nullopt);
}

}  // namespace
}  // namespace korvane::ui
