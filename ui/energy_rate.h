// The load a meter runs under, from its energy readings: the kWh gained per hour (kW)
// over the readings of a sliding window. Plain C++, tested without a window.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

namespace korvane::ui {

class EnergyRate {
public:
    using Clock = std::chrono::system_clock;
    // Long enough that a meter counting in steps of 0.01 kWh shows a steady load of a
    // few hundred watts as a steady rate, short enough to follow a change of load.
    static constexpr std::chrono::minutes kWindow{5};

    // Takes a reading; returns the rate over the window that ends with it, once readings
    // span some time. A reading below the last one (the energy was cleared) starts over.
    std::optional<double> Add(Clock::time_point time, double kWh);
    void Clear() { m_readings.clear(); }

private:
    struct Reading {
        Clock::time_point time;
        double kWh;
    };
    std::deque<Reading> m_readings;
};

}  // namespace korvane::ui
