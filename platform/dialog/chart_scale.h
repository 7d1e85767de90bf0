// The chart's scales, shared by both sides of the framework: the value range a series
// spans and the ticks along an axis.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace korvane::dialog::detail {

struct Range {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    bool Empty() const { return !(low <= high); }
    void Add(double v) {
        if (!std::isfinite(v))
            return;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    // The range of rates and loads: from zero when no value is negative, so that a steady
    // load is drawn as the flat line it is rather than its jitter magnified to the height.
    Range FromZero() const {
        Range range = *this;
        if (!Empty() && low >= 0)
            range.low = 0;
        return range;
    }
    // A range of one value (or none) gets room around it, so that a flat line is drawn in
    // the middle, not along an edge.
    Range Padded() const {
        if (Empty())
            return {0, 1};
        const double span = high - low;
        const double pad = span > 0 ? span * 0.05 : std::max(std::abs(high) * 0.05, 0.5);
        return {low - pad, high + pad};
    }
};

// Tick values of a range: 1, 2 or 5 times a power of ten apart, about count of them.
inline std::vector<double> Ticks(const Range& range, int count) {
    std::vector<double> ticks;
    const double span = range.high - range.low;
    if (!(span > 0) || count < 1)
        return ticks;
    const double rough = span / count;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    double step = power;
    for (double factor : {1.0, 2.0, 5.0, 10.0}) {
        step = factor * power;
        if (step >= rough)
            break;
    }
    for (double v = std::ceil(range.low / step) * step; v <= range.high + step * 1e-9; v += step)
        ticks.push_back(std::abs(v) < step * 1e-9 ? 0.0 : v);
    return ticks;
}

}  // namespace korvane::dialog::detail
