// The dialog and the monitor through a technician's day: port names that can be read
// whole, the monitor placed beside the dialog, and the chart of a polled value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "meter/reply_decoder.h"
#include "platform/comm/port_open.h"
#include "platform/dialog/placement.h"
#include "ui/traffic_monitor_dlg.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

bool Overlap(const RECT& a, const RECT& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// The text holds the four edges, so two equal texts mean equal rectangles. That lets a test
// compare rectangles as strings and have the coordinates printed on a mismatch.
std::string Describe(const RECT& r) {
    std::ostringstream text;
    text << r.left << "," << r.top << " - " << r.right << "," << r.bottom;
    return text.str();
}

class WorkingDay : public DialogTest {
protected:
    // Each box is recorded in asked and answered with answer as it stands then.
    static void AnswerBoxes(std::vector<std::string>& asked, const int& answer) {
        dt::SetMessageBoxHook([&](const dt::MessageBoxRecord& box) {
            asked.push_back(box.text);
            dt::AnswerMessageBox(answer);
            return false;
        });
    }

    // Opens the monitor with the dialog's own shortcut and returns the dialog's member object. The
    // reference therefore outlives a closing of the monitor's window, and a second call after such
    // a closing shows the same object again.
    static CTrafficMonitorDlg& Monitor(CKorvaneDlg& d) {
        dt::PressCtrlKey(d, 'M');
        return d.m_dlgMonitor;
    }
    // The pointer is dereferenced unchecked, so the monitor's window must have been created first.
    // Callers get the monitor from Monitor() before they come here.
    static CChartCtrl& Chart(CTrafficMonitorDlg& monitor) {
        return *static_cast<CChartCtrl*>(monitor.GetDlgItem(IDC_TRAFFIC_CHART));
    }
};

// Two kinds of port are listed because their tool tips differ: a linked port has nothing but its
// name to show, while a USB adapter adds a line each for manufacturer, product and serial number.
TEST_F(WorkingDay, PortNamesReadWholeInTheListAndTheBoxsToolTip) {
    PtyLine line;
    const std::string longName = "korvane-meter-sim-bench-2";
    ports.LinkPort(longName, line.Path());
    ports.AddUsbAdapter("ttyUSB0", "FTDI", "FT232R USB UART", "A10K5ZQ");
    Run([&](CKorvaneDlg& d) {
        CWnd& box = *d.GetDlgItem(IDC_PORT);
        const dt::DropDownWidths widths = dt::MeasureDropDown(box);
        // Guards the two checks below, which would also hold if the measuring had found no text
        // and returned zeros.
        EXPECT_GT(widths.widestText, 0);
        // The list must be as wide as its widest text unless the screen is narrower. A text of 300
        // on a screen of 1280 needs at least 300, and a text of 1500 needs exactly 1280 because of
        // the next check.
        EXPECT_GE(widths.list, std::min(widths.widestText, widths.screen));
        EXPECT_LE(widths.list, widths.screen);

        ASSERT_TRUE(Choose(d, IDC_PORT, longName));
        EXPECT_EQ(dt::BoxToolTip(box), longName);
        ASSERT_TRUE(Choose(d, IDC_PORT, "/dev/ttyUSB0"));
        const std::string tip = dt::BoxToolTip(box);
        EXPECT_EQ(tip, "/dev/ttyUSB0\n制造商：FTDI\n产品：FT232R USB UART\n序列号：A10K5ZQ");
        // A value that fits, with nothing more to say, has no tool tip.
        EXPECT_EQ(dt::BoxToolTip(*d.GetDlgItem(IDC_BAUD_RATE)), "");
    });
}

// The first place of the monitor, from the sizes of the real windows with a window
// manager's frame, on the screens technicians' laptops have: beside the centred dialog where
// there is room, else covering the least of it that any place on the screen can, and never
// off the screen.
TEST_F(WorkingDay, TheMonitorsFirstPlaceOnEachScreen) {
    struct Screen {
        int width, height;
    };
    const Screen screens[] = {{2560, 1440}, {1920, 1080}, {1280, 900}, {1366, 768},
                              {1024, 768},  {800, 600},   {640, 480}};
    // A title bar and borders as window managers draw them.
    constexpr int kTitle = 28, kBorder = 2;
    Run([&](CKorvaneDlg& d) {
        CTrafficMonitorDlg& monitor = Monitor(d);
        RECT main, beside;
        d.GetClientRect(&main);
        monitor.GetClientRect(&beside);
        const int dialogWidth = main.right + 2 * kBorder, dialogHeight = main.bottom + kTitle;
        const int width = beside.right + 2 * kBorder, height = beside.bottom + kTitle;
        for (const Screen& screen : screens) {
            const RECT work{0, 0, screen.width, screen.height};
            const LONG left = (screen.width - dialogWidth) / 2;
            const LONG top = std::max(0, (screen.height - dialogHeight) / 2);
            const RECT anchor{left, top, left + dialogWidth, top + dialogHeight};
            const RECT place = dialog::PlaceBeside(anchor, width, height, work);
            SCOPED_TRACE(std::to_string(screen.width) + "x" + std::to_string(screen.height) +
                         ": dialog " + Describe(anchor) + ", monitor " + Describe(place));
            EXPECT_GE(place.left, 0);
            EXPECT_GE(place.top, 0);
            EXPECT_LE(place.right, work.right);
            EXPECT_LE(place.bottom, work.bottom);
            EXPECT_EQ(place.right - place.left, std::min(width, screen.width));
            EXPECT_EQ(place.bottom - place.top, std::min(height, screen.height));
            // The least any place on the screen covers: the least across times the least down.
            const auto least = [](LONG from, LONG to, LONG size, LONG a, LONG b) {
                LONG best = size;
                for (LONG x = from; x + size <= to; ++x)
                    best = std::min<LONG>(
                        best, std::max<LONG>(0, std::min(x + size, b) - std::max(x, a)));
                return best;
            };
            const LONG across =
                least(0, screen.width, place.right - place.left, anchor.left, anchor.right);
            const LONG down =
                least(0, screen.height, place.bottom - place.top, anchor.top, anchor.bottom);
            const auto covered = [&] {
                const LONG x =
                    std::min(place.right, anchor.right) - std::max(place.left, anchor.left);
                const LONG y =
                    std::min(place.bottom, anchor.bottom) - std::max(place.top, anchor.top);
                return x > 0 && y > 0 ? static_cast<long long>(x) * y : 0LL;
            };
            EXPECT_EQ(covered(), static_cast<long long>(across) * down);
            if (anchor.right + width <= screen.width) {
                // To its right, level with it.
                EXPECT_EQ(place.left, anchor.right);
                EXPECT_EQ(place.top, anchor.top);
            }
        }
    });
}

TEST_F(WorkingDay, TheMonitorOpensBesideTheDialogWithinTheScreen) {
    Run([&](CKorvaneDlg& d) {
        CTrafficMonitorDlg& monitor = Monitor(d);
        ASSERT_NE(monitor.GetSafeHwnd(), nullptr);
        RECT main, beside;
        d.GetWindowRect(&main);
        monitor.GetWindowRect(&beside);
        const RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        const int width = beside.right - beside.left;
        const int height = beside.bottom - beside.top;
        const bool room = screen.right - (main.right - main.left) >= width ||
                          screen.bottom - (main.bottom - main.top) >= height;
        SCOPED_TRACE("dialog " + Describe(main) + ", monitor " + Describe(beside) + ", screen " +
                     Describe(screen));
        if (room) {
            EXPECT_FALSE(Overlap(main, beside));
        }
        EXPECT_GE(beside.left, 0);
        EXPECT_GE(beside.top, 0);
        EXPECT_LE(beside.right, screen.right);
        EXPECT_LE(beside.bottom, screen.bottom);

        // A window of its own: the dialog can be raised above it.
        EXPECT_FALSE(dt::KeptAboveOwner(monitor));
        EXPECT_TRUE(WaitFor([&] { return CWnd::GetActiveWindow() == &monitor; }));
        d.SetForegroundWindow();
        EXPECT_TRUE(WaitFor([&] { return CWnd::GetActiveWindow() == &d; }));

        // Made larger and moved, closed and opened again: where and as large as it was, the
        // list filling it.
        ASSERT_TRUE(monitor.MoveWindow(10, 20, width + 40, height + 30));
        RECT moved;
        monitor.GetWindowRect(&moved);
        EXPECT_EQ(moved.right - moved.left, width + 40);
        dt::PressKey(monitor, dt::Key::Escape);
        ASSERT_TRUE(WaitFor([&] { return !monitor.IsWindowVisible(); }));
        Monitor(d);
        RECT again;
        monitor.GetWindowRect(&again);
        EXPECT_EQ(Describe(again), Describe(moved));
        const RECT list = dt::ControlRect(*monitor.GetDlgItem(IDC_TRAFFIC_LIST));
        RECT client;
        monitor.GetClientRect(&client);
        EXPECT_EQ(client.right - list.right, list.left) << Describe(list);
    });
}

TEST_F(WorkingDay, TheChartHoldsTheValuesReceivedAndTheLoadOfTheEnergy) {
    TempDir folder;
    std::optional<std::string> answer = folder.path() + "/chart.png";
    dt::SetFileDialogHook([&](const dt::FileDialogRecord&) { return answer; });
    // 0.5 kWh a second is 1800 kW.
    MeterSim meter({"--energy", "100", "--rate", "0.5"});
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        CTrafficMonitorDlg& monitor = Monitor(d);
        CChartCtrl& chart = Chart(monitor);
        std::vector<std::string> shown;
        for (int i = 0; i < 4; ++i) {
            d.SetDlgItemText(IDC_ENERGY, "");
            Press(d, IDC_READ_ENERGY);
            ASSERT_TRUE(WaitFor([&] { return !Text(d, IDC_ENERGY).empty(); })) << meter.Log();
            shown.push_back(Text(d, IDC_ENERGY));
            Settle(400);
        }
        // A reply of another command is not the chart's.
        d.SetDlgItemText(IDC_BAUD_RATE_RESULT, "");
        Press(d, IDC_READ_BAUD_RATE);
        ASSERT_TRUE(WaitFor([&] { return Text(d, IDC_BAUD_RATE_RESULT) == "9600."; }));

        ASSERT_EQ(chart.GetPointCount(0), static_cast<int>(shown.size()));
        for (int i = 0; i < chart.GetPointCount(0); ++i) {
            double value = 0;
            ASSERT_TRUE(chart.GetPoint(0, i, nullptr, &value));
            EXPECT_EQ(korvane::meter::ValueText(static_cast<float>(value)),
                      shown[static_cast<std::size_t>(i)]);
        }
        // The load once the count has stepped twice after the first reading.
        ASSERT_EQ(chart.GetPointCount(1), static_cast<int>(shown.size()) - 2);
        for (int i = 0; i < chart.GetPointCount(1); ++i) {
            double load = 0;
            ASSERT_TRUE(chart.GetPoint(1, i, nullptr, &load));
            // Bounds wide enough for a loaded machine's late replies.
            EXPECT_GT(load, 1800 / 3.0) << i;
            EXPECT_LT(load, 1800 * 3.0) << i;
        }

        // "曲线" shows the chart in the list's place, and back.
        EXPECT_FALSE(chart.IsWindowVisible());
        Press(monitor, IDC_TRAFFIC_VIEW);
        EXPECT_TRUE(chart.IsWindowVisible());
        EXPECT_FALSE(monitor.GetDlgItem(IDC_TRAFFIC_LIST)->IsWindowVisible());
        EXPECT_EQ(Text(monitor, IDC_TRAFFIC_VIEW), "列表");

        Press(monitor, IDC_TRAFFIC_SAVE_IMAGE);
        std::ifstream png(*answer, std::ios::binary);
        std::string signature(8, '\0');
        png.read(signature.data(), 8);
        EXPECT_EQ(signature, "\x89PNG\r\n\x1A\n");

        Press(monitor, IDC_TRAFFIC_VIEW);
        EXPECT_FALSE(chart.IsWindowVisible());
        EXPECT_TRUE(monitor.GetDlgItem(IDC_TRAFFIC_LIST)->IsWindowVisible());

        // The rows were never saved: 清除 asks first, and 否 lets them go.
        std::vector<std::string> asked;
        const int no = IDNO;
        AnswerBoxes(asked, no);
        Press(monitor, IDC_TRAFFIC_CLEAR);
        EXPECT_EQ(asked, std::vector<std::string>{"通讯记录尚未保存，是否保存？"});
        EXPECT_EQ(chart.GetPointCount(0), 0);
        EXPECT_EQ(chart.GetPointCount(1), 0);
    });
    dt::SetFileDialogHook(nullptr);
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{});
}

// The values on the chart, series by series; a gap is NaN.
std::vector<double> Values(CChartCtrl& chart, int series) {
    std::vector<double> values;
    for (int i = 0; i < chart.GetPointCount(series); ++i) {
        double value = 0;
        chart.GetPoint(series, i, nullptr, &value);
        values.push_back(value);
    }
    return values;
}

// Two meters on one bus are two lines, each with its own load; a line breaks where the
// port was lost; a steady load is a flat line.
TEST_F(WorkingDay, TheChartHasALineForEachMeterBrokenWhereThePortWasLost) {
    // 0.01 kWh a second is 36 kW.
    const std::vector<std::string> args = {"--name",   "bus", "--address", "1,2",
                                           "--energy", "100", "--rate",    "0.01"};
    auto meter = std::make_unique<MeterSim>(args);
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter->path()));
        CTrafficMonitorDlg& monitor = Monitor(d);
        CChartCtrl& chart = Chart(monitor);
        const auto read = [&](const char* address) {
            d.SetDlgItemText(IDC_ADDRESS, address);
            d.SetDlgItemText(IDC_ENERGY, "");
            Press(d, IDC_READ_ENERGY);
            ASSERT_TRUE(WaitFor([&] { return !Text(d, IDC_ENERGY).empty(); })) << meter->Log();
            ASSERT_TRUE(WaitFor([&] { return !d.m_exchange.Deadline(); }));
        };
        for (int turn = 0; turn < 4; ++turn) {
            ASSERT_NO_FATAL_FAILURE(read("1"));
            ASSERT_NO_FATAL_FAILURE(read("2"));
            Settle(300);
        }
        EXPECT_EQ(chart.GetPointCount(0), 4);  // meter 1
        EXPECT_EQ(chart.GetPointCount(2), 4);  // meter 2
        for (int load : {1, 3}) {
            const std::vector<double> loads = Values(chart, load);
            ASSERT_EQ(loads.size(), 2u) << load;
            for (double kW : loads)
                EXPECT_NEAR(kW, 36.0, 36.0 * 0.25) << load;
        }

        // Unplugged and back: meter 1's line goes on after a gap.
        meter->Stop();
        ASSERT_TRUE(WaitFor([&] { return !d.m_comm.IsOpen(); }));
        meter = std::make_unique<MeterSim>(args);
        ASSERT_TRUE(OpenPort(d, meter->path())) << meter->Log();
        ASSERT_NO_FATAL_FAILURE(read("1"));
        const std::vector<double> values = Values(chart, 0);
        ASSERT_EQ(values.size(), 6u);
        EXPECT_TRUE(std::isnan(values[4]));
        EXPECT_TRUE(std::isfinite(values[5]));
        // Its load starts over: no load from readings across the gap.
        const std::vector<double> loads = Values(chart, 1);
        ASSERT_EQ(loads.size(), 3u);
        EXPECT_TRUE(std::isnan(loads[2]));
        // No line of a third meter, and none for another command.
        EXPECT_EQ(chart.GetPointCount(4), 0);
    });
}

TEST_F(WorkingDay, TheLogRunsFromTheStartAndSurvivesClosingTheMonitor) {
    MeterSim meter({"--energy", "123.45", "--rate", "0"});
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        // Sent before the monitor was ever shown.
        Press(d, IDC_READ_ENERGY);
        ASSERT_TRUE(WaitFor([&] { return Text(d, IDC_ENERGY) == "123.45"; })) << meter.Log();
        CTrafficMonitorDlg& monitor = Monitor(d);
        // Three rows are expected: the opening of the port, the request and the reply. The dialog
        // may show the value before the reply's row is in the log, hence the wait.
        ASSERT_TRUE(WaitFor([&] { return monitor.Log().size() >= 3; }));
        auto& list = *static_cast<CListCtrl*>(monitor.GetDlgItem(IDC_TRAFFIC_LIST));
        // Reads the list control anew on each call, joining columns 0 and 3 of a row. The same
        // lambda can thus compare what is displayed before and after the window is closed.
        const auto rows = [&] {
            std::vector<std::string> texts;
            for (int i = 0; i < list.GetItemCount(); ++i)
                texts.push_back(list.GetItemText(i, 0).str() + list.GetItemText(i, 3).str());
            return texts;
        };
        const std::vector<std::string> before = rows();
        ASSERT_EQ(before.size(), 3u);
        // The row text begins with column 0, which this test does not predict, so only the end of
        // the row is compared.
        EXPECT_TRUE(before[0].ends_with("打开 korvane-meter-sim 9600 NONE")) << before[0];
        EXPECT_TRUE(before[2].ends_with("123.45")) << before[2];
        dt::PressKey(monitor, dt::Key::Escape);
        ASSERT_TRUE(WaitFor([&] { return !monitor.IsWindowVisible(); }));
        dt::PressCtrlKey(d, 'M');
        EXPECT_TRUE(monitor.IsWindowVisible());
        // Equality in both columns shows that reopening neither drops rows nor adds or rewrites
        // them.
        EXPECT_EQ(rows(), before);

        // 重复 repeats the command sent before the window opened.
        Press(monitor, IDC_TRAFFIC_REPEAT);
        EXPECT_EQ(Text(monitor, IDC_TRAFFIC_REPEAT), "停止");
        // The three rows so far plus one repeated request and its reply make five, so at least one
        // full repetition has taken place.
        ASSERT_TRUE(WaitFor([&] { return monitor.Log().size() >= 5; }));
        Press(monitor, IDC_TRAFFIC_REPEAT);
    });
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{});
}

// 清除 drops what was never saved only as ending does: after the same question.
TEST_F(WorkingDay, ClearingUnsavedRowsAsksAsEndingDoes) {
    TempDir folder;
    const std::string saved = folder.path() + "/log.csv";
    std::optional<std::string> chosen;
    dt::SetFileDialogHook([&](const dt::FileDialogRecord&) { return chosen; });
    std::vector<std::string> asked;
    int answer = IDCANCEL;
    AnswerBoxes(asked, answer);
    struct Case {
        const char* name;
        int answer;
        std::optional<std::string> file;  // the save dialog's choice
        bool cleared;
    };
    const Case cases[] = {
        {"cancel", IDCANCEL, std::nullopt, false},
        {"yes, then no file chosen", IDYES, std::nullopt, false},
        {"no", IDNO, std::nullopt, true},
        {"yes", IDYES, saved, true},
    };
    MeterSim meter({"--energy", "123.45", "--rate", "0"});
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        CTrafficMonitorDlg& monitor = Monitor(d);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (!monitor.HasUnsavedRows()) {
                const std::size_t before = monitor.Log().size();
                Press(d, IDC_READ_ENERGY);
                ASSERT_TRUE(WaitFor([&] { return monitor.Log().size() >= before + 2; }));
            }
            const std::size_t rows = monitor.Log().size();
            asked.clear();
            answer = c.answer;
            chosen = c.file;
            Press(monitor, IDC_TRAFFIC_CLEAR);
            EXPECT_EQ(asked, std::vector<std::string>{"通讯记录尚未保存，是否保存？"});
            EXPECT_EQ(monitor.Log().size(), c.cleared ? 0u : rows);
            EXPECT_EQ(monitor.HasUnsavedRows(), !c.cleared);
        }
    });
    dt::SetFileDialogHook(nullptr);
    std::ifstream in(saved, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(text.str().find("读电量 表号 1") != std::string::npos) << text.str();
}

TEST_F(WorkingDay, EndingWithUnsavedRowsAsksOnce) {
    TempDir folder;
    const std::string saved = folder.path() + "/log.csv";
    dt::SetFileDialogHook([&](const dt::FileDialogRecord&) { return std::optional(saved); });
    std::vector<std::string> asked;
    int answer = IDCANCEL;
    AnswerBoxes(asked, answer);
    MeterSim meter({"--energy", "123.45", "--rate", "0"});
    const std::string question = "通讯记录尚未保存，是否保存？";
    Run([&](CKorvaneDlg& d) {
        // Nothing recorded yet, nothing unsaved.
        EXPECT_FALSE(d.m_dlgMonitor.HasUnsavedRows());
        ASSERT_TRUE(OpenPort(d, meter.path()));
        Press(d, IDC_READ_ENERGY);
        // The port's open, the request and the reply.
        ASSERT_TRUE(WaitFor([&] { return d.m_dlgMonitor.Log().size() >= 3; }));
        const std::size_t rows = d.m_dlgMonitor.Log().size();

        // 取消, from each way of ending: one question each, and everything stays.
        dt::PressKey(d, dt::Key::Escape);
        dt::PressKey(d, dt::Key::Enter);
        dt::CloseBox(d);
        ASSERT_TRUE(WaitFor([&] { return asked.size() == 3; }));
        EXPECT_TRUE(d.IsWindowVisible());
        EXPECT_TRUE(d.m_comm.IsOpen());
        EXPECT_EQ(d.m_dlgMonitor.Log().size(), rows);
        EXPECT_EQ(asked, std::vector<std::string>(3, question));

        // 是: the save dialog, then the end.
        answer = IDYES;
        dt::PressKey(d, dt::Key::Escape);
    });
    dt::SetFileDialogHook(nullptr);
    EXPECT_EQ(asked.size(), 4u);
    std::ifstream in(saved, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(text.str().find("读电量 表号 1") != std::string::npos) << text.str();
}

TEST_F(WorkingDay, NoQuestionWhenTheRowsAreSavedOrCleared) {
    TempDir folder;
    dt::SetFileDialogHook(
        [&](const dt::FileDialogRecord&) { return std::optional(folder.path() + "/log.csv"); });
    MeterSim meter({"--energy", "123.45", "--rate", "0"});
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        CTrafficMonitorDlg& monitor = Monitor(d);
        const std::size_t before = monitor.Log().size();
        Press(d, IDC_READ_ENERGY);
        ASSERT_TRUE(WaitFor([&] { return monitor.HasUnsavedRows(); }));
        // The request and its reply, so that no row comes after the button.
        ASSERT_TRUE(WaitFor([&] { return monitor.Log().size() >= before + 2; }));
        Press(monitor, IDC_TRAFFIC_SAVE);
        EXPECT_FALSE(monitor.HasUnsavedRows());
        // Saved: 清除 asks nothing either.
        Press(monitor, IDC_TRAFFIC_CLEAR);
        EXPECT_TRUE(monitor.Log().empty());
        // Nothing unsaved: Escape ends the dialog without a question.
        dt::PressKey(d, dt::Key::Escape);
    });
    dt::SetFileDialogHook(nullptr);
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{});
}

TEST(OpenFailure, EachCauseHasItsSecondLine) {
    using korvane::platform::PortOpenCause;
    using korvane::platform::PortOpenFailure;
    // Pairs a failure as the platform layer reports it with the full text expected for it. The
    // texts are compared whole, so a missing detail must not leave stray brackets or spaces.
    struct Case {
        PortOpenFailure failure;
        const char* text;
    };
    const auto failure = [](PortOpenCause cause) {
        PortOpenFailure f;
        f.cause = cause;
        return f;
    };
    PortOpenFailure noGroup = failure(PortOpenCause::kNoPermission);
    noGroup.owner = "root";
    PortOpenFailure dialout = noGroup;
    // Copied from noGroup, so the owner is still root here. With both set, the text must give the
    // advice about the group and not the sentence about the owner.
    dialout.group = "dialout";
    PortOpenFailure held = failure(PortOpenCause::kInUse);
    held.holder = "socat (pid 4711)";
    PortOpenFailure other = failure(PortOpenCause::kFailed);
    // The error number matters for this cause: the text ends with the system's message for EIO.
    other.errnum = EIO;
    const Case cases[] = {
        {dialout,
         "没有权限：请把用户加入 dialout 组（sudo adduser $USER dialout），然后重新登录。"},
        {noGroup, "没有权限：只有 root 能打开它。"},
        {failure(PortOpenCause::kNoSuchPort), "设备不存在：适配器是否已插好？"},
        {failure(PortOpenCause::kStaleLink), "设备不存在：适配器是否已插好？"},
        {failure(PortOpenCause::kNoDevice), "设备不存在：适配器是否已插好？"},
        {held, "已被其他程序占用（socat (pid 4711)），请先关闭该程序。"},
        {failure(PortOpenCause::kInUse), "已被其他程序占用，请先关闭该程序。"},
        {failure(PortOpenCause::kNotSerialPort), "这不是串口。"},
        {failure(PortOpenCause::kDirectory), "这不是串口。"},
        {other, "系统错误：Input/output error"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OpenFailureText(c.failure).str(), c.text);
}

TEST_F(WorkingDay, AFailedOpenSaysWhyOnItsSecondLine) {
    TempDir files;
    const std::string plain = files.path() + "/notes.txt";
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before a link points at the file.
    std::ofstream(plain) << "not a port";
    PtyLine held, gone, replaced;
    ports.LinkPort("held", held.Path());
    ports.LinkPort("replaced", replaced.Path());
    // Held by pointer so that the line can be ended in the middle of the test while its link stays
    // in the port folder.
    auto going = std::make_unique<PtyLine>();
    ports.LinkPort("gone", going->Path());
    CSerialEngine other;
    // A second engine in the same process keeps this port open for the whole run, so the dialog's
    // attempt meets a port in use.
    ASSERT_TRUE(other.Open(held.Path().c_str(), 9600, NOPARITY));
    Run([&](CKorvaneDlg& d) {
        // Listed while they were ports; now one ends, another's link names a plain file.
        going.reset();
        // The old link must go first, as create_symlink fails when the name already exists.
        fs::remove(ports.portDir() + "/replaced");
        fs::create_symlink(plain, ports.portDir() + "/replaced");
        // The order of the names fixes the order of the boxes, which are checked by index below.
        for (const char* name : {"held", "gone", "replaced"}) {
            ASSERT_TRUE(Choose(d, IDC_PORT, name)) << name;
            Press(d, IDC_OPEN_CLOSE);
            EXPECT_FALSE(d.m_comm.IsOpen()) << name;
        }
    });
    const std::vector<std::string> texts = boxes.Texts();
    ASSERT_EQ(texts.size(), 3u);
    // Compared by its beginning, since the text may go on to name the holder, which differs from
    // run to run. The other two texts are fixed and compared whole.
    EXPECT_TRUE(texts[0].starts_with("打开串口失败\n已被其他程序占用")) << texts[0];
    EXPECT_EQ(texts[1], "打开串口失败\n设备不存在：适配器是否已插好？");
    EXPECT_EQ(texts[2], "打开串口失败\n这不是串口。");
}

}  // namespace
}  // namespace korvane::e2e
