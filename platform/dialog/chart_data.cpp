/*
 * Stores the chart's series and turns them into drawable polylines. The control's methods look up
 * the ChartData behind the window on each call, change it and ask for a redraw; when there is
 * none, setters do nothing and getters return 0 or FALSE. PlotLines works apart from the control:
 * it takes one series, a time span and two mapping functions, and returns pixel coordinates.
 */
#include "platform/dialog/chart_data.h"

#include <cmath>

using korvane::dialog::detail::ChartData;
using korvane::dialog::detail::ChartDataOf;
using korvane::dialog::detail::RedrawChart;

namespace korvane::dialog::detail {

// Walks the points in stored order without sorting, merging neighbours that round to the same
// pixel column. Each returned inner vector is one unbroken line, and a lone point gives a line of
// size 1.
std::vector<std::vector<PlotPoint>> PlotLines(const ChartSeries& series, std::int64_t first,
                                              std::int64_t last,
                                              const std::function<double(std::int64_t)>& toX,
                                              const std::function<double(double)>& toY) {
    std::vector<std::vector<PlotPoint>> lines;
    std::vector<PlotPoint> line;
    int column = std::numeric_limits<int>::min();
    double low = 0, high = 0, lastY = 0;
    // Closes the open column, with INT_MIN meaning none is open. Heights 40, 10, 25 in column 7
    // become (7,10), (7,40), (7,25): the extremes, then the last height, so that the stroke to the
    // next column leaves from where the data ended.
    const auto flush = [&] {
        if (column == std::numeric_limits<int>::min())
            return;
        line.push_back({column, low});
        if (high != low)
            line.push_back({column, high});
        if (lastY != high)
            line.push_back({column, lastY});
        column = std::numeric_limits<int>::min();
    };
    const auto end = [&] {
        flush();
        if (!line.empty())
            lines.push_back(std::move(line));
        // A moved-from vector has an unspecified state, so it is cleared before the next line
        // reuses it.
        line.clear();
    };
    for (const ChartPoint& p : series.points) {
        if (p.timeMs < first || p.timeMs > last)
            continue;
        // A gap: the line was lost or started over there.
        if (!std::isfinite(p.value)) {
            end();
            continue;
        }
        const int px = static_cast<int>(std::lround(toX(p.timeMs)));
        const double py = toY(p.value);
        if (px != column) {
            flush();
            column = px;
            low = high = py;
        } else {
            low = std::min(low, py);
            high = std::max(high, py);
        }
        lastY = py;
    }
    end();
    return lines;
}

}  // namespace korvane::dialog::detail

namespace {

bool ValidSeries(int series) {
    return series >= 0 && series < CChartCtrl::kSeries;
}

}  // namespace

void CChartCtrl::SetSeriesName(int series, const char* name) {
    if (ChartData* data = ChartDataOf(*this); data && ValidSeries(series)) {
        data->series[static_cast<std::size_t>(series)].name = name ? name : "";
        RedrawChart(*this);
    }
}

void CChartCtrl::SetPointCap(std::size_t cap) {
    if (ChartData* data = ChartDataOf(*this)) {
        // A cap of 0 becomes 1, so the newest point is kept.
        data->cap = std::max<std::size_t>(cap, 1);
        for (auto& series : data->series) {
            while (series.points.size() > data->cap)
                series.points.pop_front();
        }
        RedrawChart(*this);
    }
}

// A non-finite value is stored like any other; it counts towards the cap and GetPointCount, and
// PlotLines breaks the line there.
void CChartCtrl::AddPoint(int series, std::int64_t timeMs, double value) {
    if (ChartData* data = ChartDataOf(*this); data && ValidSeries(series)) {
        auto& points = data->series[static_cast<std::size_t>(series)].points;
        points.push_back({timeMs, value});
        while (points.size() > data->cap)
            points.pop_front();
        RedrawChart(*this);
    }
}

int CChartCtrl::GetPointCount(int series) const {
    const ChartData* data = ChartDataOf(*this);
    if (!data || !ValidSeries(series))
        return 0;
    return static_cast<int>(data->series[static_cast<std::size_t>(series)].points.size());
}

// Index 0 is the oldest point still kept, so indices shift once the cap drops points. Either
// output pointer may be null.
BOOL CChartCtrl::GetPoint(int series, int index, std::int64_t* timeMs, double* value) const {
    const ChartData* data = ChartDataOf(*this);
    if (!data || !ValidSeries(series) || index < 0 || index >= GetPointCount(series))
        return FALSE;
    const auto& point =
        data->series[static_cast<std::size_t>(series)].points[static_cast<std::size_t>(index)];
    if (timeMs)
        *timeMs = point.timeMs;
    if (value)
        *value = point.value;
    return TRUE;
}

// Series names and the cap survive; only points and zoom go.
void CChartCtrl::DeleteAllPoints() {
    if (ChartData* data = ChartDataOf(*this)) {
        for (auto& series : data->series)
            series.points.clear();
        data->zoom.reset();
        RedrawChart(*this);
    }
}

void CChartCtrl::ZoomToFit() {
    if (ChartData* data = ChartDataOf(*this)) {
        data->zoom.reset();
        RedrawChart(*this);
    }
}

BOOL CChartCtrl::IsZoomed() const {
    const ChartData* data = ChartDataOf(*this);
    return data && data->zoom ? TRUE : FALSE;
}
