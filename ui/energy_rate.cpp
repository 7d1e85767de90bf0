#include "ui/energy_rate.h"

#include <algorithm>
#include <cmath>

namespace korvane::ui {

std::optional<double> EnergyRate::Add(Clock::time_point time, double kWh) {
    if (!std::isfinite(kWh))
        return std::nullopt;
    if (!m_steps.empty() && (kWh < m_steps.back().kWh || time < m_steps.back().time))
        m_steps.clear();
    if (m_steps.empty() || kWh != m_steps.back().kWh)
        m_steps.push_back({time, kWh});
    // Steps older than the longest window tell nothing of the load now; the last one before
    // it stays, as the start of a count that has not stepped since.
    while (m_steps.size() > 1 && m_steps[1].time <= time - kLongestWindow)
        m_steps.pop_front();

    const Reading& last = m_steps.back();
    const auto hours = [](Clock::duration span) {
        return std::chrono::duration<double, std::ratio<3600>>(span).count();
    };
    // The first entry may be no step moment (the first reading, or the count stepped long
    // before it): two steps after it are needed.
    if (m_steps.size() < 3) {
        // No step over the whole longest window: less than a step an hour.
        if (m_steps.size() == 1 && time - last.time >= kLongestWindow)
            return 0.0;
        return std::nullopt;
    }
    // From the newest step back: at least kWindow, and at least kSteps steps when the
    // longest window holds them.
    std::size_t first = m_steps.size() - 1;
    while (first > 1 && (last.time - m_steps[first].time < kWindow ||
                         static_cast<int>(m_steps.size() - 1 - first) < kSteps))
        --first;
    const Reading& from = m_steps[first];
    const double span = hours(last.time - from.time);
    if (span <= 0)
        return std::nullopt;
    const int steps = static_cast<int>(m_steps.size() - 1 - first);
    const double rate = (last.kWh - from.kWh) / span;
    // Once twice as long as a step takes has passed without one, the load has fallen: it
    // is below one step in the time since, less the time a step took.
    const double step = (last.kWh - from.kWh) / steps;
    const double late = hours(time - last.time) - span / steps;
    return late > 0 ? std::min(rate, step / late) : rate;
}

}  // namespace korvane::ui
