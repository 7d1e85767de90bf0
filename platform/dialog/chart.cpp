// The chart control: values over time drawn with the widget's own painter, so that no chart
// library is needed. Each series keeps at most its cap of points, the oldest going first;
// a paint draws at most two points per pixel column of a series (the lowest and highest
// there), so that a long run draws as fast as a short one.
#include <QDateTime>
#include <QFileInfo>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>

#include "platform/dialog/chart_data.h"
#include "platform/dialog/chart_scale.h"
#include "platform/dialog/qt_internal.h"

namespace korvane::dialog::detail {
namespace {

// Numbers of the axes, in the C locale's form whatever the user's: "0.25", "1200".
QString AxisNumber(double v) {
    // Six significant digits: 1234567 becomes "1.23457e+06".
    return QString::number(v, 'g', 6);
}

// One colour for each pair of series (a meter's value and its load).
const std::array<QColor, CChartCtrl::kSeries / 2> kColours = {
    QColor(0, 90, 200), QColor(200, 60, 0), QColor(0, 140, 60), QColor(140, 0, 160)};

QColor ColourOf(std::size_t series) {
    return kColours[(series / 2) % kColours.size()];
}

bool RightAxis(std::size_t series) {
    return series % 2 == 1;
}

QPen PenOf(std::size_t series, double width) {
    QPen pen(ColourOf(series), width);
    if (RightAxis(series))
        pen.setStyle(Qt::DashLine);
    return pen;
}

class ChartWidget : public QWidget {
public:
    explicit ChartWidget(QWidget* parent) : QWidget(parent) {
        // With this set Qt no longer clears the background, so paintEvent must fill the whole
        // widget first.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setMouseTracking(false);
    }

    ChartData data;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        painter.setRenderHint(QPainter::Antialiasing, false);
        const QFontMetrics metrics(font());
        const int textHeight = metrics.height();

        const auto [first, last] = data.TimeSpan();
        // One range for each axis, over its series.
        std::array<Range, 2> axes;
        bool second = false;
        for (std::size_t s = 0; s < data.series.size(); ++s) {
            for (const ChartPoint& p : data.series[s].points) {
                if (p.timeMs >= first && p.timeMs <= last)
                    axes[RightAxis(s)].Add(p.value);
            }
            second = second || (RightAxis(s) && !data.series[s].points.empty());
        }
        axes = {axes[0].Padded(), axes[1].FromZero().Padded()};
        const auto rangeOf = [&](std::size_t s) -> const Range& { return axes[RightAxis(s)]; };

        // Room for the legend above, the time labels below and the value labels beside.
        const int labelWidth = metrics.horizontalAdvance(QStringLiteral("-000000.00")) + 6;
        const QRect plot(labelWidth, textHeight + 8,
                         width() - labelWidth - (second ? labelWidth : 12),
                         height() - 2 * textHeight - 16);
        if (plot.width() < 10 || plot.height() < 10)
            return;

        // Legend: the series that have a name and points, as far as the width goes.
        int x = plot.left();
        for (std::size_t s = 0; s < data.series.size(); ++s) {
            if (data.series[s].name.empty() || data.series[s].points.empty())
                continue;
            const int w = 40 + metrics.horizontalAdvance(ToQ(data.series[s].name.c_str()));
            if (x + w - 20 > width())
                break;
            painter.setPen(PenOf(s, 2));
            painter.drawLine(x, textHeight / 2 + 4, x + 16, textHeight / 2 + 4);
            painter.setPen(Qt::black);
            painter.drawText(x + 20, 2 + metrics.ascent(), ToQ(data.series[s].name.c_str()));
            x += w;
        }

        const double timeSpan = std::max<double>(static_cast<double>(last - first), 1.0);
        const auto toX = [&](std::int64_t t) {
            return plot.left() + (static_cast<double>(t - first) / timeSpan) * plot.width();
        };
        const auto toY = [&](const Range& r, double v) {
            return plot.bottom() - (v - r.low) / (r.high - r.low) * plot.height();
        };

        // Grid and value labels: the left axis is series 0's, the right one series 1's.
        painter.setPen(QColor(225, 225, 225));
        const std::vector<double> leftTicks = Ticks(axes[0], 5);
        for (double v : leftTicks)
            painter.drawLine(QPointF(plot.left(), toY(axes[0], v)),
                             QPointF(plot.right(), toY(axes[0], v)));
        painter.setPen(Qt::black);
        for (double v : leftTicks) {
            const QString text = AxisNumber(v);
            painter.drawText(
                QRectF(0, toY(axes[0], v) - textHeight / 2.0, labelWidth - 4, textHeight),
                Qt::AlignRight | Qt::AlignVCenter, text);
        }
        if (second) {
            for (double v : Ticks(axes[1], 5))
                painter.drawText(QRectF(plot.right() + 4, toY(axes[1], v) - textHeight / 2.0,
                                        labelWidth - 4, textHeight),
                                 Qt::AlignLeft | Qt::AlignVCenter, AxisNumber(v));
        }

        // Time labels in local clock time.
        painter.setPen(Qt::black);
        const int labels = std::max(1, plot.width() / (metrics.horizontalAdvance("00:00:00") * 2));
        for (int i = 0; i <= labels && last > first; ++i) {
            const std::int64_t t = first + static_cast<std::int64_t>(timeSpan * i / labels);
            const QString text =
                QDateTime::fromMSecsSinceEpoch(t).toString(QStringLiteral("HH:mm:ss"));
            const double at = toX(t);
            painter.drawLine(QPointF(at, plot.bottom()), QPointF(at, plot.bottom() + 4));
            const int w = metrics.horizontalAdvance(text);
            painter.drawText(QPointF(std::clamp(at - w / 2.0, 0.0, double(width() - w)),
                                     plot.bottom() + 6 + metrics.ascent()),
                             text);
        }
        painter.setPen(Qt::gray);
        painter.drawRect(plot);

        // The lines, at most the lowest and highest point of each pixel column.
        painter.setClipRect(plot.adjusted(0, 0, 1, 1));
        painter.setRenderHint(QPainter::Antialiasing, true);
        for (std::size_t s = 0; s < data.series.size(); ++s) {
            painter.setPen(PenOf(s, 1.5));
            const auto toSeriesY = [&](double v) { return toY(rangeOf(s), v); };
            for (const auto& line : PlotLines(data.series[s], first, last, toX, toSeriesY)) {
                QPolygonF polygon;
                for (const PlotPoint& p : line)
                    polygon << QPointF(p.x, p.y);
                if (polygon.size() == 1)
                    painter.drawEllipse(polygon.front(), 2, 2);
                else
                    painter.drawPolyline(polygon);
            }
        }

        if (m_dragFrom) {
            painter.setClipping(false);
            const int left = std::min(*m_dragFrom, m_dragTo);
            painter.fillRect(
                QRect(left, plot.top(), std::abs(m_dragTo - *m_dragFrom), plot.height()),
                QColor(0, 90, 200, 40));
        }
        m_plot = plot;
    }

    // A drag across the plot zooms to the times it spans; a double click shows every point.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton)
            m_dragFrom = m_dragTo = event->position().toPoint().x();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (m_dragFrom) {
            m_dragTo = event->position().toPoint().x();
            update();
        }
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (!m_dragFrom || event->button() != Qt::LeftButton)
            return;
        const int from = std::min(*m_dragFrom, m_dragTo);
        const int to = std::max(*m_dragFrom, m_dragTo);
        m_dragFrom.reset();
        const auto [first, last] = data.TimeSpan();
        if (to - from >= 4 && m_plot.width() > 0) {
            const auto at = [&](int px) {
                return first + static_cast<std::int64_t>(static_cast<double>(px - m_plot.left()) /
                                                         m_plot.width() * (last - first));
            };
            data.zoom = std::make_pair(at(from), at(to));
        }
        update();
    }
    void mouseDoubleClickEvent(QMouseEvent*) override {
        data.zoom.reset();
        update();
    }

private:
    std::optional<int> m_dragFrom;
    int m_dragTo = 0;
    QRect m_plot;
};

// Null for a window without a widget or with one of another kind; the CChartCtrl methods then do
// nothing or return 0 or FALSE.
ChartWidget* ChartOf(const CWnd* window) {
    return window->Impl() ? dynamic_cast<ChartWidget*>(window->Impl()->widget.data()) : nullptr;
}

}  // namespace

QWidget* CreateChart(QWidget* parent) {
    return new ChartWidget(parent);
}

ChartData* ChartDataOf(const CChartCtrl& chart) {
    ChartWidget* widget = ChartOf(&chart);
    return widget ? &widget->data : nullptr;
}

void RedrawChart(CChartCtrl& chart) {
    if (ChartWidget* widget = ChartOf(&chart))
        widget->update();
}

}  // namespace korvane::dialog::detail

using korvane::dialog::detail::ChartOf;

BOOL CChartCtrl::SaveImage(const char* path) const {
    auto* chart = ChartOf(this);
    if (!chart || !path || !*path)
        return FALSE;
    // Drawn at the control's size, shown or not.
    QImage image(chart->size(), QImage::Format_RGB32);
    chart->render(&image);
    // Written as PNG whatever the path's ending.
    return image.save(korvane::dialog::detail::ToQ(path), "PNG") ? TRUE : FALSE;
}
