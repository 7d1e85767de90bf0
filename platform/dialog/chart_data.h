// What a chart control holds, shared by both sides of the framework, which draw it each in
// its own way (chart.cpp, win32/chart.cpp); the control's calls on it are chart_data.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dialog/framework.h"

namespace korvane::dialog::detail {

struct ChartPoint {
    std::int64_t timeMs;
    double value;
};

struct ChartSeries {
    std::string name;  // UTF-8
    std::deque<ChartPoint> points;
};

struct ChartData {
    std::array<ChartSeries, CChartCtrl::kSeries> series;
    std::size_t cap = std::numeric_limits<std::size_t>::max();
    // The time span shown while zoomed in; none: every point.
    std::optional<std::pair<std::int64_t, std::int64_t>> zoom;

    // The times shown: the zoom, or from the first point of any series to the last.
    std::pair<std::int64_t, std::int64_t> TimeSpan() const {
        if (zoom)
            return *zoom;
        std::int64_t first = std::numeric_limits<std::int64_t>::max();
        std::int64_t last = std::numeric_limits<std::int64_t>::min();
        for (const ChartSeries& s : series) {
            if (s.points.empty())
                continue;
            first = std::min(first, s.points.front().timeMs);
            last = std::max(last, s.points.back().timeMs);
        }
        if (first > last)
            return {0, 1};
        return {first, std::max(last, first + 1)};
    }
};

// A point of a drawn line: a pixel column and a height in pixels.
struct PlotPoint {
    int x;
    double y;
};

// A series as a plot draws it between the times first and last: at most the lowest, the
// highest and the last point of each pixel column, so 100,000 points cost no more than the
// plot is wide; one line for each stretch between gaps (a value that is not a number).
std::vector<std::vector<PlotPoint>> PlotLines(const ChartSeries& series, std::int64_t first,
                                              std::int64_t last,
                                              const std::function<double(std::int64_t)>& toX,
                                              const std::function<double(double)>& toY);

// Each side: the data of a chart control (null without its window), and its redraw.
ChartData* ChartDataOf(const CChartCtrl& chart);
void RedrawChart(CChartCtrl& chart);

}  // namespace korvane::dialog::detail
