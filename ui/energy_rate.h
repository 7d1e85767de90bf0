// The load a meter runs under, from its energy readings: the kWh gained per hour (kW).
// Plain C++, tested without a window.
//
// A meter counts in steps (0.01 kWh, say), so at a light load most readings repeat the last
// one and the energy between two readings says little. The rate is taken between the
// moments the count stepped, which the readings catch to within one polling period,
// over at least kWindow and, where that holds fewer than kSteps steps, over up to
// kLongestWindow: a steady load gives a steady rate, at any load the meter can count.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

namespace korvane::ui {

class EnergyRate {
public:
    using Clock = std::chrono::system_clock;
    // Short enough to follow a change of load.
    static constexpr std::chrono::minutes kWindow{5};
    // Enough steps of the count that one step more or less is a small part of the rate.
    static constexpr int kSteps = 10;
    static constexpr std::chrono::minutes kLongestWindow{60};

    // Takes a reading; returns the rate once the count has stepped twice (or 0 when it has
    // not stepped over the longest window). A reading below the last one (the energy was
    // cleared) starts over.
    std::optional<double> Add(Clock::time_point time, double kWh);
    void Clear() { m_steps.clear(); }

private:
    struct Reading {
        Clock::time_point time;
        double kWh;
    };
    // The first reading and each reading at which the count changed, oldest first.
    std::deque<Reading> m_steps;
};

}  // namespace korvane::ui
