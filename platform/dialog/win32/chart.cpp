// The chart control on GDI: a window class of the framework's own, drawn as on the other
// side (legend above, value axes beside, local clock times below, at most the lowest and
// highest point of each pixel column), zoomed by a drag and shown whole by a double click,
// and saved as PNG (png_writer.h), so that no image library is needed.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <limits>
#include <optional>

#include "platform/dialog/chart_data.h"
#include "platform/dialog/chart_scale.h"
#include "platform/dialog/png_writer.h"
#include "platform/dialog/win32/win32_internal.h"

namespace korvane::dialog::detail {

// The chart's data and what a drag across it has reached.
struct ChartState {
    ChartData data;
    // Set from button down to button up; having a value is what marks a drag in progress.
    std::optional<int> dragFrom;
    int dragTo = 0;
    // The plot area of the last Paint, in client pixels. The mouse code turns pixels into times
    // with it; it is empty until the first paint.
    RECT plot{};
};

namespace {

// One colour for each pair of series (a meter's value and its load); the odd one of a
// pair, on the right axis, is dashed.
const COLORREF kColours[] = {RGB(0, 90, 200), RGB(200, 60, 0), RGB(0, 140, 60), RGB(140, 0, 160)};

// Series 0 and 1 share the first colour, 2 and 3 the second; series 8 starts again, as 8 / 2 % 4
// is 0.
COLORREF ColourOf(std::size_t series) {
    return kColours[(series / 2) % std::size(kColours)];
}

// The result also serves as an index into Paint's axes: 0 for left, 1 for right.
bool RightAxis(std::size_t series) {
    return series % 2 == 1;
}

// A geometric pen, because a cosmetic one can be dashed only at a width of one pixel. Flat caps
// keep the dashes from growing into the gaps. The caller deletes the pen.
HPEN PenOf(std::size_t series, int width) {
    const LOGBRUSH brush{BS_SOLID, ColourOf(series), 0};
    const DWORD style = PS_GEOMETRIC | PS_ENDCAP_FLAT | (RightAxis(series) ? PS_DASH : PS_SOLID);
    return ExtCreatePen(style, static_cast<DWORD>(width), &brush, 0, nullptr);
}

// Null for a null window, before WM_NCCREATE and after WM_NCDESTROY, so callers have to expect it.
ChartState* StateOf(HWND window) {
    return window ? reinterpret_cast<ChartState*>(GetWindowLongPtrW(window, GWLP_USERDATA))
                  : nullptr;
}

std::wstring AxisNumber(double v) {
    // Six significant digits: 0.5 stays "0.5", while 1234567 becomes "1.23457e+06".
    char text[32];
    // %g is locale-independent for the decimal point only in the C locale, which the
    // program keeps for numbers.
    std::snprintf(text, sizeof text, "%.6g", v);
    return Wide(text);
}

int TextWidth(HDC dc, const std::wstring& text) {
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return size.cx;
}

void Line(HDC dc, int x1, int y1, int x2, int y2) {
    MoveToEx(dc, x1, y1, nullptr);
    LineTo(dc, x2, y2);
}

// Draws the whole chart from back to front: background, legend, grid and labels, frame, series,
// drag band. The window's paint and the saved image both come through here. It stores the plot
// area in the chart for the mouse code and puts the original font and pen back before it returns.
void Paint(ChartState& chart, HDC dc, const RECT& client, HFONT font) {
    // The font is selected before anything is measured, since the text height and widths below set
    // the layout.
    HGDIOBJ oldFont = SelectObject(dc, font ? font : GetStockObject(DEFAULT_GUI_FONT));
    HBRUSH white = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    FillRect(dc, &client, white);
    SetBkMode(dc, TRANSPARENT);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    const int textHeight = metrics.tmHeight;
    const int width = client.right;
    const int height = client.bottom;

    const auto [first, last] = chart.data.TimeSpan();
    // One range for each axis, over its series.
    std::array<Range, 2> axes;
    bool second = false;
    for (std::size_t s = 0; s < chart.data.series.size(); ++s) {
        for (const ChartPoint& p : chart.data.series[s].points) {
            // Points outside the time shown are left out, so the value axes fit what can be seen.
            if (p.timeMs >= first && p.timeMs <= last)
                axes[RightAxis(s)].Add(p.value);
        }
        // Looks at all points, not just those in the time shown, so the right axis does not come
        // and go with the part displayed.
        second = second || (RightAxis(s) && !chart.data.series[s].points.empty());
    }
    // toY divides by high minus low, so the ranges that leave this line must not have zero height.
    axes = {axes[0].Padded(), axes[1].FromZero().Padded()};
    const auto rangeOf = [&](std::size_t s) -> const Range& { return axes[RightAxis(s)]; };
    // Measured from a sample text and not from the real labels, so the plot's left edge stays put
    // when the values change.
    const int labelWidth = TextWidth(dc, L"-000000.00") + 6;
    const RECT plot{labelWidth, textHeight + 8, width - (second ? labelWidth : 12),
                    height - textHeight - 8};
    // Stored before the size check, so that the mouse code has the current geometry even if
    // nothing more is drawn.
    chart.plot = plot;
    const int plotWidth = plot.right - plot.left;
    const int plotHeight = plot.bottom - plot.top;
    // Only the font has been changed so far, so it is all that has to be restored.
    if (plotWidth < 10 || plotHeight < 10) {
        SelectObject(dc, oldFont);
        return;
    }

    // Legend: the series that have a name and points, as far as the width goes.
    int x = plot.left;
    for (std::size_t s = 0; s < chart.data.series.size(); ++s) {
        const std::wstring name = Wide(chart.data.series[s].name);
        if (name.empty() || chart.data.series[s].points.empty())
            continue;
        // 16 pixels of line, a gap of 4, the name, and 20 before the next entry. The test below
        // leaves out the last 20, which the final entry does not need.
        const int w = 40 + TextWidth(dc, name);
        if (x + w - 20 > width)
            break;
        HPEN pen = PenOf(s, 2);
        HGDIOBJ old = SelectObject(dc, pen);
        Line(dc, x, textHeight / 2 + 4, x + 16, textHeight / 2 + 4);
        // The pen must leave the device context before it is deleted, as GDI does not delete a
        // selected object. The same order holds for the other pens, brushes and bitmaps here.
        SelectObject(dc, old);
        DeleteObject(pen);
        SetTextColor(dc, RGB(0, 0, 0));
        TextOutW(dc, x + 20, 2, name.c_str(), static_cast<int>(name.size()));
        x += w;
    }

    // At least one millisecond, so that toX does not divide by zero when first and last are equal.
    const double timeSpan = std::max<double>(static_cast<double>(last - first), 1.0);
    const auto toX = [&](std::int64_t t) {
        return plot.left + (static_cast<double>(t - first) / timeSpan) * plotWidth;
    };
    // Pixels count downwards, so values are taken off the bottom: in a range of 0 to 200 and a
    // plot 300 high, 50 lies 75 pixels above it.
    const auto toY = [&](const Range& r, double v) {
        return plot.bottom - (v - r.low) / (r.high - r.low) * plotHeight;
    };

    // Grid and value labels: the left axis is series 0's, the right one series 1's.
    HPEN grid = CreatePen(PS_SOLID, 1, RGB(225, 225, 225));
    // The pen the context came with; it is kept until the end, while the pens replaced in between
    // are dropped.
    HGDIOBJ oldPen = SelectObject(dc, grid);
    const std::vector<double> leftTicks = Ticks(axes[0], 5);
    for (double v : leftTicks) {
        const int y = static_cast<int>(std::lround(toY(axes[0], v)));
        Line(dc, plot.left, y, plot.right, y);
    }
    SetTextColor(dc, RGB(0, 0, 0));
    for (double v : leftTicks) {
        const std::wstring text = AxisNumber(v);
        const int y = static_cast<int>(std::lround(toY(axes[0], v)));
        // Centred on the tick's height and ending 4 pixels left of the plot.
        RECT box{0, y - textHeight / 2, labelWidth - 4, y + textHeight / 2 + 1};
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box,
                  DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOCLIP);
    }
    // Only labels on this side; grid lines come from the left axis, whose ticks lie at other
    // heights.
    if (second) {
        for (double v : Ticks(axes[1], 5)) {
            const std::wstring text = AxisNumber(v);
            const int y = static_cast<int>(std::lround(toY(axes[1], v)));
            RECT box{plot.right + 4, y - textHeight / 2, plot.right + labelWidth,
                     y + textHeight / 2 + 1};
            DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box,
                      DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOCLIP);
        }
    }

    // Time labels in local clock time.
    SelectObject(dc, GetStockObject(BLACK_PEN));
    SetTextColor(dc, RGB(0, 0, 0));
    // Allows each label twice its width: a plot of 600 with labels of 48 gives 6 steps and so 7
    // labels, since both ends get one.
    const int labels = std::max(1, plotWidth / (TextWidth(dc, L"00:00:00") * 2));
    // Without a span there are no time labels, since all of them would fall on one spot.
    for (int i = 0; i <= labels && last > first; ++i) {
        const std::int64_t t = first + static_cast<std::int64_t>(timeSpan * i / labels);
        const std::time_t seconds = static_cast<std::time_t>(t / 1000);
        std::tm local{};
        localtime_s(&local, &seconds);
        wchar_t text[16];
        std::swprintf(text, 16, L"%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
        const int at = static_cast<int>(std::lround(toX(t)));
        Line(dc, at, plot.bottom, at, plot.bottom + 4);
        const int w = TextWidth(dc, text);
        // Keeps the outer labels inside the window. The inner max holds the upper bound at 0 or
        // more in a narrow window, because clamp needs its bounds in order.
        TextOutW(dc, std::clamp(at - w / 2, 0, std::max(0, width - w)), plot.bottom + 6, text,
                 static_cast<int>(wcslen(text)));
    }
    HPEN frame = CreatePen(PS_SOLID, 1, RGB(128, 128, 128));
    SelectObject(dc, frame);
    // An empty brush, so that Rectangle draws the outline without covering the grid.
    SelectObject(dc, GetStockObject(NULL_BRUSH));
    // Rectangle leaves out its right and bottom edge, hence the added pixel; the clip region below
    // is enlarged the same way.
    Rectangle(dc, plot.left, plot.top, plot.right + 1, plot.bottom + 1);

    // The lines, at most the lowest and highest point of each pixel column.
    HRGN clip = CreateRectRgn(plot.left, plot.top, plot.right + 1, plot.bottom + 1);
    // Keeps thick lines and dots at the edge from running over the labels. The context works with
    // a copy of the region.
    SelectClipRgn(dc, clip);
    for (std::size_t s = 0; s < chart.data.series.size(); ++s) {
        HPEN pen = PenOf(s, 2);
        SelectObject(dc, pen);
        const auto toSeriesY = [&](double v) { return toY(rangeOf(s), v); };
        // One series can yield several separate lines, and each is drawn on its own.
        for (const auto& plotted : PlotLines(chart.data.series[s], first, last, toX, toSeriesY)) {
            std::vector<POINT> line;
            for (const PlotPoint& p : plotted)
                line.push_back({p.x, static_cast<LONG>(std::lround(p.y))});
            // A line of one point would leave nothing to see, so it becomes a dot 5 pixels across:
            // from -2 up to, but not including, +3.
            if (line.size() == 1) {
                HBRUSH fill = CreateSolidBrush(ColourOf(s));
                HGDIOBJ oldBrush = SelectObject(dc, fill);
                Ellipse(dc, line[0].x - 2, line[0].y - 2, line[0].x + 3, line[0].y + 3);
                SelectObject(dc, oldBrush);
                DeleteObject(fill);
            } else {
                Polyline(dc, line.data(), static_cast<int>(line.size()));
            }
        }
        // Selecting the frame pen frees the series' pen for deletion.
        SelectObject(dc, frame);
        DeleteObject(pen);
    }
    SelectClipRgn(dc, nullptr);
    DeleteObject(clip);

    if (chart.dragFrom) {
        // A drag can run in either direction, so its ends are put in order first.
        const int left = std::min(*chart.dragFrom, chart.dragTo);
        const int right = std::max(*chart.dragFrom, chart.dragTo);
        RECT band{left, plot.top, right, plot.bottom};
        HBRUSH shade = CreateSolidBrush(RGB(220, 230, 247));
        const int oldMode = SetROP2(dc, R2_MASKPEN);
        FillRect(dc, &band, shade);
        SetROP2(dc, oldMode);
        DeleteObject(shade);
    }
    // Takes the frame pen out of the context, so that both pens can be deleted.
    SelectObject(dc, oldPen);
    DeleteObject(grid);
    DeleteObject(frame);
    SelectObject(dc, oldFont);
}

// The chart drawn at its size into top-down 24-bit RGB rows.
std::vector<BYTE> Render(HWND window, int* width, int* height) {
    RECT client;
    GetClientRect(window, &client);
    *width = std::max<int>(1, client.right);
    *height = std::max<int>(1, client.bottom);
    const RECT area{0, 0, *width, *height};
    // Needs a window that has its state; SaveImage checks that before it calls Render. Paint sets
    // the plot area again here, but from the same client size, so the mouse code is not disturbed.
    return DrawToRgb(*width, *height, [&](HDC dc) {
        Paint(*StateOf(window), dc, area,
              reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0)));
    });
}

}  // namespace

// Runs draw once on a bitmap in memory and returns 3 bytes per pixel, top row first, without
// padding. The result is empty, and draw is not called, if the bitmap cannot be made.
std::vector<BYTE> DrawToRgb(int width, int height, const std::function<void(HDC)>& draw) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    // Negative for top-down rows, so that the bytes can be read in the order they are returned.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    std::vector<BYTE> rgb;
    if (bitmap) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        draw(memory);
        // GDI may still hold drawing calls back in a batch; they must be finished before the
        // pixels are read directly.
        GdiFlush();
        const auto* pixels = static_cast<const BYTE*>(bits);
        const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
        rgb.reserve(count * 3);
        for (size_t i = 0; i < count; ++i) {
            // Each pixel lies in memory as blue, green, red and an unused byte: RGB(0, 90, 200) is
            // stored as 200, 90, 0 and appended as 0, 90, 200.
            rgb.push_back(pixels[i * 4 + 2]);
            rgb.push_back(pixels[i * 4 + 1]);
            rgb.push_back(pixels[i * 4 + 0]);
        }
        SelectObject(memory, old);
        DeleteObject(bitmap);
    }
    DeleteDC(memory);
    return rgb;
}

namespace {

// Owns the ChartState: made in WM_NCCREATE, deleted in WM_NCDESTROY, reached through the window's
// user data in between. Windows sends some messages before the first of these, so chart may be
// null.
LRESULT CALLBACK ChartProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ChartState* chart = StateOf(window);
    switch (message) {
        case WM_NCCREATE:
            // Leaves the switch for DefWindowProcW, whose result lets the creation go on;
            // returning 0 here would stop it.
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new ChartState));
            break;
        case WM_NCDESTROY:
            delete chart;
            // Cleared so that StateOf gives null, and not the deleted state, for anything that
            // still asks.
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            break;
        case WM_SETFONT:
            // Only the handle is kept; whoever sent the font must keep it alive as long as the
            // chart uses it.
            SetPropW(window, L"KorvaneFont", reinterpret_cast<HANDLE>(wParam));
            if (LOWORD(lParam))
                InvalidateRect(window, nullptr, FALSE);
            return 0;
        case WM_GETFONT:
            return reinterpret_cast<LRESULT>(GetPropW(window, L"KorvaneFont"));
        case WM_ERASEBKGND:
            // Reports the background as erased, since Paint fills the whole area itself; erasing
            // it first would flicker.
            return 1;
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(window, &paint);
            RECT client;
            GetClientRect(window, &client);
            // Drawn off the screen first, so that a paint does not flicker.
            HDC memory = CreateCompatibleDC(dc);
            HBITMAP bitmap = CreateCompatibleBitmap(dc, std::max<LONG>(1, client.right),
                                                    std::max<LONG>(1, client.bottom));
            HGDIOBJ old = SelectObject(memory, bitmap);
            if (chart)
                Paint(*chart, memory, client,
                      reinterpret_cast<HFONT>(GetPropW(window, L"KorvaneFont")));
            BitBlt(dc, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
            SelectObject(memory, old);
            DeleteObject(bitmap);
            DeleteDC(memory);
            EndPaint(window, &paint);
            return 0;
        }
        case WM_LBUTTONDOWN:
            if (chart) {
                // The cast to short keeps the sign: with the mouse captured, a position left of
                // the window is negative.
                chart->dragFrom = chart->dragTo = static_cast<short>(LOWORD(lParam));
                // With the capture the button up arrives here even if the mouse is released
                // outside the window.
                SetCapture(window);
            }
            return 0;
        case WM_MOUSEMOVE:
            if (chart && chart->dragFrom) {
                chart->dragTo = static_cast<short>(LOWORD(lParam));
                InvalidateRect(window, nullptr, FALSE);
            }
            return 0;
        case WM_LBUTTONUP:
            if (chart && chart->dragFrom) {
                ReleaseCapture();
                const int from = std::min(*chart->dragFrom, chart->dragTo);
                const int to = std::max(*chart->dragFrom, chart->dragTo);
                // Ended before the repaint, so that the band is gone; both ends have been read by
                // now.
                chart->dragFrom.reset();
                // The span now on screen, read before the zoom changes, because the drag's pixels
                // refer to it.
                const auto [first, last] = chart->data.TimeSpan();
                const LONG plotWidth = chart->plot.right - chart->plot.left;
                // Less than 4 pixels counts as a click and leaves the zoom alone. The width is
                // tested because at() divides by it.
                if (to - from >= 4 && plotWidth > 0) {
                    const auto at = [&](int px) {
                        // With the plot at 60, 600 wide and showing 0 to 60000 ms, pixel 210 is a
                        // quarter of the way and gives 15000.
                        return first + static_cast<std::int64_t>(
                                           static_cast<double>(px - chart->plot.left) / plotWidth *
                                           static_cast<double>(last - first));
                    };
                    chart->data.zoom = std::make_pair(at(from), at(to));
                }
                InvalidateRect(window, nullptr, FALSE);
            }
            return 0;
        // Comes only because the class has CS_DBLCLKS. The first click has already begun and ended
        // a drag of no width.
        case WM_LBUTTONDBLCLK:
            if (chart) {
                chart->data.zoom.reset();
                InvalidateRect(window, nullptr, FALSE);
            }
            return 0;
        default:
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

// Null if the control has no window. The pointer is good until the window is destroyed, and
// changes made through it show only after a repaint, such as RedrawChart asks for.
ChartData* ChartDataOf(const CChartCtrl& chart) {
    ChartState* state = StateOf(chart.m_hWnd);
    return state ? &state->data : nullptr;
}

void RedrawChart(CChartCtrl& chart) {
    chart.Invalidate(FALSE);
}

const wchar_t* ChartClassName() {
    // The initialiser runs once, so the class is registered on the first call and later calls just
    // return the name.
    static const wchar_t* const name = [] {
        WNDCLASSEXW cls{};
        cls.cbSize = sizeof(cls);
        // A change of size repaints the whole window, as every position in the chart depends on
        // it.
        cls.style = CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
        cls.lpfnWndProc = &ChartProc;
        cls.hInstance = GetModuleHandleW(nullptr);
        cls.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_CROSS));
        cls.lpszClassName = L"KorvaneChart";
        RegisterClassExW(&cls);
        return L"KorvaneChart";
    }();
    return name;
}

}  // namespace korvane::dialog::detail

using korvane::dialog::detail::StateOf;

BOOL CChartCtrl::SaveImage(const char* path) const {
    if (!StateOf(m_hWnd) || !path || !*path)
        return FALSE;
    int width = 0;
    int height = 0;
    // Drawing and encoding come before the file is opened, so a failed drawing leaves an existing
    // file untouched.
    const std::vector<BYTE> rgb = korvane::dialog::detail::Render(m_hWnd, &width, &height);
    if (rgb.empty())
        return FALSE;
    const std::vector<BYTE> png = korvane::dialog::EncodePng(rgb, width, height);
    FILE* file = _wfopen(korvane::dialog::detail::Wide(path).c_str(), L"wb");
    if (!file)
        return FALSE;
    const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    // fclose stands first so that the file is closed even after a failed write. Its result counts
    // too, since buffered data may reach the disk only then.
    return (std::fclose(file) == 0 && written) ? TRUE : FALSE;
}
