#include "platform/dialog/chart_data.h"

using korvane::dialog::detail::ChartData;
using korvane::dialog::detail::ChartDataOf;
using korvane::dialog::detail::RedrawChart;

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
        data->cap = std::max<std::size_t>(cap, 1);
        for (auto& series : data->series) {
            while (series.points.size() > data->cap)
                series.points.pop_front();
        }
        RedrawChart(*this);
    }
}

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
