#include "ui/energy_rate.h"

#include <cmath>

namespace korvane::ui {

std::optional<double> EnergyRate::Add(Clock::time_point time, double kWh) {
    if (!std::isfinite(kWh))
        return std::nullopt;
    if (!m_readings.empty() && (kWh < m_readings.back().kWh || time < m_readings.back().time))
        m_readings.clear();
    m_readings.push_back({time, kWh});
    // The oldest reading kept is the last one at or before the window's start, so the
    // rate always spans the whole window once readings do.
    while (m_readings.size() > 2 && m_readings[1].time <= time - kWindow)
        m_readings.pop_front();
    const Reading& first = m_readings.front();
    const std::chrono::duration<double, std::ratio<3600>> hours = time - first.time;
    if (hours.count() <= 0)
        return std::nullopt;
    return (kWh - first.kWh) / hours.count();
}

}  // namespace korvane::ui
