// The traffic monitor beside the real dialog and engine: what it lists for each request
// and reply, the missing reply, saving, its row cap under a noisy line, its buttons, and
// that the main dialog sends and shows the same with it open or closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "meter/frame_codec.h"
#include "meter/meter_commands.h"
#include "platform/dialog/resources.h"
#include "platform/dialog/ui_language.h"
#include "tests/common/csv.h"
#include "tests/e2e/e2e_support.h"
#include "ui/traffic_monitor_dlg.h"

namespace korvane::e2e {
namespace {

using namespace korvane::meter;
namespace dialog = korvane::dialog;
using dialog::LANGID;
using Rows = std::vector<std::vector<std::string>>;

// The row without its time: direction, bytes, meaning.
std::vector<std::string> Row(const char* direction, const std::string& bytes,
                             std::string_view meaning) {
    // Cells come in the order of the list's last three columns, so a row built here compares
    // directly with one that Shown reads without the time.
    return {direction, bytes, std::string(meaning)};
}

// A row of the monitor's own, with no bytes: the port opened or closed, a missing reply.
std::vector<std::string> Note(std::string_view meaning) {
    // The two empty cells are what tells such a row from traffic: tests look for an empty
    // direction where a request would have 发送 and a reply 接收.
    return Row("", "", meaning);
}

// The row of the port opened at the dialog's first settings.
std::vector<std::string> Opened(const std::string& port) {
    return Note("打开 " + port + " 9600 NONE");
}
// The name the simulator's port has in the opening row when no --name argument is given.
constexpr const char* kSimName = "korvane-meter-sim";

// What the monitor's list shows, cell by cell, read through the list as the window draws it.
Rows Shown(CTrafficMonitorDlg& monitor, bool withTime = false) {
    // Reads the list control and not the monitor's log, so a paused or capped list gives what is
    // on screen while the log may hold something else.
    Rows rows;
    // A missing list gives no rows, so a caller fails on a count or a comparison and not on a null
    // pointer.
    auto* list = static_cast<CListCtrl*>(monitor.GetDlgItem(IDC_TRAFFIC_LIST));
    if (!list)
        return rows;
    for (int i = 0; i < list->GetItemCount(); ++i) {
        std::vector<std::string> row;
        // Column 0 is the time. Without it the direction is cell 0 of the result; with it the
        // direction moves to cell 1, and the callers' indexes depend on which form they asked for.
        for (int c = withTime ? 0 : 1; c < 4; ++c)
            row.push_back(list->GetItemText(i, c).str());
        rows.push_back(row);
    }
    return rows;
}

// Flattens rows for failure messages, one line per row with a bar after each cell, so that empty
// cells can still be seen.
std::string Dump(const Rows& rows) {
    std::string text;
    for (const auto& row : rows) {
        for (const auto& cell : row)
            text += cell + " | ";
        text += "\n";
    }
    return text;
}

// Turns a bare frame into the bytes that go on the line. The frame is taken by value, so one
// payload can be sealed several times with different results.
Bytes Sealed(Bytes frame, bool goodCrc = true) {
    // The CRC has to be taken before the first push_back, or it would cover its own low byte.
    const std::uint16_t crc = Crc16(frame);
    // Low byte first: a CRC of 0x3770 is appended as 70 37.
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    // A bad CRC inverts the high byte, so it can never equal the right one: 0x3770 then goes out
    // as 70 C8. The length stays the same, so the CRC is the sole thing wrong.
    frame.push_back(static_cast<std::uint8_t>((crc >> 8) ^ (goodCrc ? 0 : 0xFF)));
    return frame;
}

// A meter holding 123.45 kWh that does not count up while the test runs.
std::vector<std::string> SteadyMeter(std::vector<std::string> more = {}) {
    // With the rate at 0 each reading gives the same bytes, so tests can compare repeated replies
    // with one fixed text.
    std::vector<std::string> args = {"--energy", "123.45", "--rate", "0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Shared steps for the tests below. The tests reach the monitor through the main dialog that owns
// it, so a reference from Open holds only as long as that dialog does.
class TrafficMonitor : public DialogTest {
protected:
    // Ctrl+M in the main dialog.
    static CTrafficMonitorDlg& Open(CKorvaneDlg& d) {
        // Goes through the key and not a direct call, so each test that opens the monitor also
        // passes through the shortcut. Pressing it with the monitor already open keeps the same
        // window.
        dt::PressCtrlKey(d, 'M');
        return d.m_dlgMonitor;
    }

    // A session of its own: a new main dialog (in the language now in force) and no boxes.
    void NewSession() {
        // Inside the fixture, dialog is the member holding the main dialog; before a :: the same
        // word still means the namespace. The language must be set before this call, since the
        // captions are made with the dialog.
        dialog = std::make_unique<CKorvaneDlg>();
        // Earlier boxes go too, because the tests compare the whole list of box texts and not just
        // the latest one.
        boxes.boxes.clear();
    }

    // Waits until the list holds count rows (a fatal failure otherwise).
    static void WaitForRows(CTrafficMonitorDlg& monitor, std::size_t count) {
        // A failed ASSERT leaves just this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE before they index rows. More rows than count also end the wait;
        // a test that needs an exact number checks it afterwards.
        ASSERT_TRUE(WaitFor([&] { return Shown(monitor).size() >= count; }))
            << Dump(Shown(monitor));
    }
};

// Follows one window handle through opening, opening again, closing and Escape. An unchanged
// handle proves that the window is shown and hidden and not made anew.
TEST_F(TrafficMonitor, OpensFromTheSystemMenuAndCtrlMAsOneWindowAndCloses) {
    Run([&](CKorvaneDlg& d) {
        // Made with the dialog, hidden.
        EXPECT_FALSE(d.m_dlgMonitor.IsWindowVisible());
        // Alt+Space brings up the system menu, which must be open before an item can be chosen
        // from it.
        dt::PressKey(d, dt::Key::Space, /*alt=*/true);
        ASSERT_TRUE(dt::ChoosePopupMenuItem("通讯监视(&M)..."));
        CTrafficMonitorDlg& monitor = d.m_dlgMonitor;
        ASSERT_TRUE(WaitFor([&] { return monitor.IsWindowVisible(); }));
        EXPECT_TRUE(monitor.IsWindowVisible());
        // The main dialog stays enabled, so the monitor is not modal and both can be used side by
        // side.
        EXPECT_TRUE(d.IsWindowEnabled());
        CString caption;
        monitor.GetWindowText(caption);
        EXPECT_EQ(caption.str(), "通讯监视");
        for (const auto& [id, text] :
             std::vector<std::pair<int, std::string>>{{IDC_TRAFFIC_CLEAR, "清除"},
                                                      {IDC_TRAFFIC_PAUSE, "暂停"},
                                                      {IDC_TRAFFIC_SAVE, "保存..."},
                                                      {IDC_TRAFFIC_REPEAT, "重复"},
                                                      {IDC_TRAFFIC_REPEAT_SECONDS, "1"}})
            EXPECT_EQ(Text(monitor, id), text) << id;
        auto& list = *static_cast<CListCtrl*>(monitor.GetDlgItem(IDC_TRAFFIC_LIST));
        std::vector<std::string> captions;
        for (int c = 0; c < list.GetColumnCount(); ++c) {
            char text[32] = {};
            // The fields are mask, format, width, text buffer, buffer size and subitem. The mask
            // asks for the text alone, and the list writes it into the local buffer, which is
            // cleared for each column.
            LVCOLUMN column{LVCF_TEXT, 0, 0, text, sizeof text, 0};
            list.GetColumn(c, &column);
            captions.push_back(text);
        }
        EXPECT_EQ(captions, (std::vector<std::string>{"时间", "方向", "数据", "含义"}));
        CString timeout;
        Combo(monitor, IDC_TRAFFIC_TIMEOUT).GetLBText(0, timeout);
        EXPECT_EQ(timeout.str(), "自动");

        // Again, from the menu or the key: the same window, in front.
        const HWND window = monitor.GetSafeHwnd();
        // Puts the main dialog in front first; otherwise the monitor would still be active and the
        // check below would pass without the shortcut doing anything.
        d.SetForegroundWindow();
        Open(d);
        EXPECT_EQ(monitor.GetSafeHwnd(), window);
        EXPECT_TRUE(WaitFor([&] { return CWnd::GetActiveWindow() == &monitor; }));
        // Sends the menu's command straight to the dialog, which covers the menu route with the
        // window already open.
        d.SendMessage(WM_SYSCOMMAND, IDM_TRAFFIC_MONITOR, 0);
        EXPECT_EQ(monitor.GetSafeHwnd(), window);

        // Closing hides the same window.
        dt::CloseBox(monitor);
        ASSERT_TRUE(WaitFor([&] { return !monitor.IsWindowVisible(); }));
        Open(d);
        EXPECT_EQ(monitor.GetSafeHwnd(), window);
        EXPECT_TRUE(monitor.IsWindowVisible());
        dt::PressKey(monitor, dt::Key::Escape);
        EXPECT_TRUE(WaitFor([&] { return !monitor.IsWindowVisible(); }));
        // The handle is still valid after Escape, so the key hid the window and did not destroy
        // it.
        EXPECT_EQ(monitor.GetSafeHwnd(), window);
        EXPECT_TRUE(d.IsWindowVisible());
    });
    // The port list is empty here; the monitor has no box of its own.
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"没有串口!!!"});
}

// Plays the meter by hand over a pseudo-terminal: takes the request off the line, writes a chosen
// reply, and checks the two rows that this adds.
TEST_F(TrafficMonitor, EachReplyGetsTheDecodersVerdictBesideItsRequest) {
    // One button press with the reply to give it. The request's length says how many bytes to take
    // off the line before answering, and the verdict is the meaning expected beside the reply.
    struct Case {
        const char* name;
        int button;
        std::size_t requestLength;
        Bytes reply;  // as written to the line, CRC included
        const char* request;
        std::string_view verdict;
    };
    // Used with a good CRC and with a bad one, so those two cases differ in one byte and the
    // verdict can come from nothing else.
    const Bytes energy = {0x01, 0x04, 0x04, 0x42, 0xF6, 0xE6, 0x66};  // 123.45
    const Case cases[] = {
        {"value", IDC_READ_ENERGY, 8, Sealed(energy), "读电量 表号 1", "123.45"},
        {"write echo", IDC_SET_CYCLE_TIME, 13, Sealed({0x01, 0x10, 0x00, 0x0A, 0x00, 0x02}),
         "设轮显时间 3 表号 1", kSuccessText},
        {"exception", IDC_READ_BAUD_RATE, 8, Sealed({0x01, 0x83, 0x02}), "读波特率 表号 1",
         "失败 (异常码 02)"},
        {"bad CRC", IDC_READ_ENERGY, 8, Sealed(energy, false), "读电量 表号 1", "CRC 错误"},
        {"too short", IDC_READ_ENERGY, 8, Sealed({0x01, 0x04, 0x00}), "读电量 表号 1", "长度不足"},
    };
    PtyLine line;
    // Gives the terminal's path the listed name "line", which is the name the opening row is
    // expected to show.
    ports.LinkPort("line", line.Path());
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, line.Path()));
        CTrafficMonitorDlg& monitor = Open(d);
        // Long enough that no reply here can be late.
        ASSERT_TRUE(Choose(monitor, IDC_TRAFFIC_TIMEOUT, "2000"));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Counted anew for each case: the opening row makes it 1 for the first, then 3, 5 and
            // so on.
            const std::size_t before = Shown(monitor).size();
            Press(d, c.button);
            // The request is read completely before the reply is written, so the reply cannot
            // arrive ahead of the command it answers.
            const Bytes request = line.Receive(c.requestLength);
            ASSERT_EQ(request.size(), c.requestLength);
            ASSERT_TRUE(line.Send(c.reply));
            ASSERT_NO_FATAL_FAILURE(WaitForRows(monitor, before + 2));
            const Rows rows = Shown(monitor);
            EXPECT_EQ(rows[before], Row("发送", FrameHex(request), c.request));
            EXPECT_EQ(rows[before + 1], Row("接收", FrameHex(c.reply), c.verdict));
        }
        // Every command had its reply: no wait runs out afterwards.
        Settle(2500);
        // The opening row and two rows for each of the five cases make 11.
        EXPECT_EQ(Shown(monitor).size(), 1 + 2 * std::size(cases)) << Dump(Shown(monitor));
        EXPECT_EQ(Shown(monitor)[0], Opened("line"));
        const std::regex clock(R"(\d\d:\d\d:\d\d\.\d\d\d)");
        for (const auto& row : Shown(monitor, /*withTime=*/true))
            EXPECT_TRUE(std::regex_match(row[0], clock)) << row[0];
    });
    // One box for five replies: the bad CRC raises it, while the exception and the short frame are
    // told without a box.
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{kBadFrame});
}

// The adapter sends the request back ahead of the meter's reply. The echo has the same bytes as
// the request and must be told apart by its meaning, without being taken for the reply.
TEST_F(TrafficMonitor, AnAdaptersEchoIsARowOfItsOwnBeforeTheReply) {
    MeterSim meter(SteadyMeter({"--echo"}));
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        CTrafficMonitorDlg& monitor = Open(d);
        Press(d, IDC_READ_ENERGY);
        ASSERT_TRUE(WaitFor([&] { return Text(d, IDC_ENERGY) == "123.45"; })) << meter.Log();
        // Four rows: the opening, the request, its echo and the reply. The dialog's field may be
        // filled before the list has caught up, so the rows get a wait of their own.
        ASSERT_NO_FATAL_FAILURE(WaitForRows(monitor, 4));
        const std::string request = "01 04 01 00 00 02 70 37";
        EXPECT_EQ(Shown(monitor),
                  (Rows{Opened(kSimName), Row("发送", request, "读电量 表号 1"),
                        Row("接收", request, "回显"), Row("接收", meter.Sent().back(), "123.45")}));
    });
}

// Has the meter swallow the requests, first for one press and then under repeat, and checks that
// the monitor alone reports the silence.
TEST_F(TrafficMonitor, ASilentMeterGetsANoReplyRowAndTheDialogStillShowsNothing) {
    MeterSim meter(SteadyMeter({"--silent"}));
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        CTrafficMonitorDlg& monitor = Open(d);
        Press(d, IDC_READ_ENERGY);
        ASSERT_NO_FATAL_FAILURE(WaitForRows(monitor, 3));
        EXPECT_EQ(Shown(monitor),
                  (Rows{Opened(kSimName), Row("发送", "01 04 01 00 00 02 70 37", "读电量 表号 1"),
                        Note("无应答")}));
        EXPECT_EQ(Text(d, IDC_ENERGY), "");

        // Repeated every second, less than the reply time-out: each request still waits
        // out its own time-out before the next goes.
        Press(monitor, IDC_TRAFFIC_REPEAT);
        const auto missing = [&] {
            const Rows rows = Shown(monitor);
            // Includes the missing reply from the single press above, so a count of 2 means that
            // at least one repeated request has also timed out.
            return std::count(rows.begin(), rows.end(), Note("无应答"));
        };
        ASSERT_TRUE(WaitFor([&] { return missing() >= 2; })) << Dump(Shown(monitor));
        const Rows rows = Shown(monitor);
        // Row 0 is the opening; after it requests have odd indexes and missing replies even ones:
        // 1 发送, 2 无应答, 3 发送, 4 无应答. Two requests in a row would break the pattern and show that
        // one went out before the other's time-out had run.
        for (std::size_t i = 1; i < rows.size(); ++i)
            EXPECT_EQ(rows[i][0], i % 2 ? "发送" : "") << i << "\n" << Dump(rows);
    });
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{});
}

// Presses save three times with different answers from the file dialog, then parses the written
// file and compares it cell by cell with what the list showed.
TEST_F(TrafficMonitor, SavesTheRowsAsCsvThatReadsBackAndSaysWhenASaveFails) {
    TempDir folder;
    std::vector<dt::FileDialogRecord> asked;
    // The hook returns whatever this holds at the moment of the press, and an empty optional
    // stands for a cancelled dialog. Changing it between presses steers one save after another.
    std::optional<std::string> answer;
    dt::SetFileDialogHook([&](const dt::FileDialogRecord& record) {
        asked.push_back(record);
        return answer;
    });
    MeterSim meter(SteadyMeter());
    Rows shown;
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        CTrafficMonitorDlg& monitor = Open(d);
        Press(d, IDC_READ_ENERGY);
        ASSERT_NO_FATAL_FAILURE(WaitForRows(monitor, 3));
        // A register no command reads; the meter answers with an exception.
        d.SetDlgItemText(IDC_SEND_TEXT,
                         FrameHex(Sealed({0x01, 0x03, 0x00, 0x04, 0x00, 0x02})).c_str());
        Press(d, IDC_SEND);
        ASSERT_NO_FATAL_FAILURE(WaitForRows(monitor, 5));
        // Taken once all five rows are in, and with the time, so that it can serve both for the
        // check after saving and for comparing the file's time column.
        shown = Shown(monitor, /*withTime=*/true);

        // Cancelled: nothing written, nothing said.
        Press(monitor, IDC_TRAFFIC_SAVE);
        // The folder "missing" is never made, so this save has to fail and say so.
        answer = folder.path() + "/missing/traffic.csv";
        Press(monitor, IDC_TRAFFIC_SAVE);
        answer = folder.path() + "/traffic.csv";
        Press(monitor, IDC_TRAFFIC_SAVE);
        // Neither the cancel, the failure nor the successful save changes the rows in the window.
        EXPECT_EQ(Shown(monitor, true), shown);
    });
    // The hook refers to locals of this test, so it must be removed before they go out of scope.
    dt::SetFileDialogHook(nullptr);

    // All three presses asked for a file, the cancelled one included. This has to hold before
    // asked[0] is read.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_FALSE(asked[0].open);
    EXPECT_EQ(asked[0].defaultExtension, "csv");
    EXPECT_TRUE(asked[0].fileName.starts_with("通讯记录-")) << asked[0].fileName;
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{
                                 "保存失败：文件夹不存在。记录仍在窗口中，可以换个位置再保存。"});

    // Binary mode passes the bytes to the parser as written, with no translation of line ends.
    std::ifstream in(folder.path() + "/traffic.csv", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const Rows saved = korvane::testsupport::ParseCsv(text.str());
    // One more than the rows shown, for the header.
    ASSERT_EQ(saved.size(), shown.size() + 1) << text.str();
    EXPECT_EQ(saved[0], (std::vector<std::string>{"时间", "方向", "数据", "含义"}));
    // The group catches the time of day with its milliseconds. The file adds the date and the
    // offset from UTC, so just this part can be compared with the list's time cell.
    const std::regex iso(R"(\d{4}-\d\d-\d\dT(\d\d:\d\d:\d\d\.\d\d\d)[+-]\d\d:\d\d)");
    for (std::size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE(i);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(saved[i + 1][0], match, iso)) << saved[i + 1][0];
        EXPECT_EQ(match[1].str(), shown[i][0]);
        // Cell 0 is left out, as the time is written differently in the file and was compared
        // above.
        EXPECT_EQ(std::vector<std::string>(saved[i + 1].begin() + 1, saved[i + 1].end()),
                  std::vector<std::string>(shown[i].begin() + 1, shown[i].end()));
    }
    // The file shows where the session began.
    EXPECT_EQ(std::vector<std::string>(saved[1].begin() + 1, saved[1].end()), Opened(kSimName));
    // Index 0 is the header, 1 the opening, 2 and 3 the energy request and its reply, 4 the raw
    // request and 5 the exception sent back for it.
    EXPECT_EQ(saved[4][3], "读保持寄存器 0x0004 表号 1");
    // Judged, as the dialog judges it, as the reply to the last command, 读电量.
    EXPECT_EQ(saved[5][3], "长度不足");
    // The failed save did not create the folder on its own.
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/missing"));
}

// Lets a noisy line push many times the cap through the list, sampling the row count along the
// way.
TEST_F(TrafficMonitor, TheRowCapHoldsOnANoisyLine) {
    constexpr int kCap = 8;
    MeterSim meter({"--noise"});
    Run([&](CKorvaneDlg& d) {
        // Set before the port opens, so the cap applies from the first row of the session.
        d.m_dlgMonitor.SetRowCap(kCap);
        ASSERT_TRUE(OpenPort(d, meter.path()));
        CTrafficMonitorDlg& monitor = Open(d);
        auto& list = *static_cast<CListCtrl*>(monitor.GetDlgItem(IDC_TRAFFIC_LIST));
        int most = 0;
        ASSERT_TRUE(WaitFor([&] {
            // Sampled at each poll of the wait, so a list that went over the cap for a while has a
            // chance of being caught even if it shrinks again later.
            most = std::max(most, list.GetItemCount());
            // More than 24 rows dropped means that the list has been replaced several times over
            // and not just filled once.
            return monitor.Log().dropped() > 3 * kCap;
        })) << monitor.Log().dropped();
        // Equality checks both sides: the list did reach the cap, and no sample went above it.
        EXPECT_EQ(most, kCap);
        EXPECT_EQ(list.GetItemCount(), kCap);
        // The notice about dropped rows is itself a row and counts toward the cap, which leaves 7
        // of the 8 for the newest traffic.
        EXPECT_TRUE(list.GetItemText(0, 3).str().starts_with("已丢弃较早的 "))
            << list.GetItemText(0, 3).str();
        EXPECT_EQ(list.GetItemText(1, 1).str(), "接收");
    });
}

// Takes the three buttons in turn over one session, with the boxes they raise checked in order at
// the end.
TEST_F(TrafficMonitor, PauseFreezesTheListClearEmptiesItAndRepeatPressesTheLastCommand) {
    MeterSim meter(SteadyMeter());
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        CTrafficMonitorDlg& monitor = Open(d);
        Press(d, IDC_READ_ENERGY);
        ASSERT_NO_FATAL_FAILURE(WaitForRows(monitor, 3));

        Press(monitor, IDC_TRAFFIC_PAUSE);
        EXPECT_EQ(Text(monitor, IDC_TRAFFIC_PAUSE), "继续");
        // Overwrites the first reading, so that the wait below ends on the second reply and not on
        // text that was already there.
        d.SetDlgItemText(IDC_ENERGY, "?");
        Press(d, IDC_READ_ENERGY);
        ASSERT_TRUE(WaitFor([&] { return Text(d, IDC_ENERGY) == "123.45"; }));
        // Still the opening, one request and one reply, although the dialog has already shown the
        // second reading.
        EXPECT_EQ(Shown(monitor).size(), 3u);
        Press(monitor, IDC_TRAFFIC_PAUSE);
        EXPECT_EQ(Text(monitor, IDC_TRAFFIC_PAUSE), "暂停");
        // Recorded meanwhile, shown now.
        EXPECT_EQ(Shown(monitor).size(), 5u) << Dump(Shown(monitor));
        // Never saved: 否 lets them go.
        boxes.answer = IDNO;
        Press(monitor, IDC_TRAFFIC_CLEAR);
        boxes.answer = 0;
        EXPECT_EQ(Shown(monitor).size(), 0u);

        // Just outside each end of the range, then an empty field, a fraction and a letter. Each
        // is refused with a box and leaves the button's caption as it was.
        for (const char* bad : {"0", "", "1.5", "3601", "x"}) {
            monitor.SetDlgItemText(IDC_TRAFFIC_REPEAT_SECONDS, bad);
            Press(monitor, IDC_TRAFFIC_REPEAT);
            EXPECT_EQ(Text(monitor, IDC_TRAFFIC_REPEAT), "重复") << bad;
        }
        monitor.SetDlgItemText(IDC_TRAFFIC_REPEAT_SECONDS, "1");
        // Counted before repeat is pressed, so the requests made by hand are not taken for
        // repeated ones.
        const std::size_t requests = meter.Received().size();
        Press(monitor, IDC_TRAFFIC_REPEAT);
        EXPECT_EQ(Text(monitor, IDC_TRAFFIC_REPEAT), "停止");
        // The interval cannot be edited while repeating; the field is enabled again when it stops.
        EXPECT_FALSE(monitor.GetDlgItem(IDC_TRAFFIC_REPEAT_SECONDS)->IsWindowEnabled());
        ASSERT_TRUE(WaitFor([&] { return meter.Received().size() >= requests + 2; }))
            << meter.Log();
        // The meter is asked again on each pass, so a request that arrives during the loop is
        // checked as well.
        for (std::size_t i = requests; i < meter.Received().size(); ++i)
            EXPECT_EQ(meter.Received()[i], "01 04 01 00 00 02 70 37");
        ASSERT_NO_FATAL_FAILURE(WaitForRows(monitor, 4));
        // The list was cleared before repeat was pressed, so row 0 is the first repeated request
        // and not the opening of the port.
        EXPECT_EQ(Shown(monitor)[0], Row("发送", "01 04 01 00 00 02 70 37", "读电量 表号 1"));

        // Closing the port ends the repeating.
        Press(d, IDC_OPEN_CLOSE);
        ASSERT_TRUE(WaitFor([&] { return Text(monitor, IDC_TRAFFIC_REPEAT) == "重复"; }));
        EXPECT_TRUE(monitor.GetDlgItem(IDC_TRAFFIC_REPEAT_SECONDS)->IsWindowEnabled());
        EXPECT_EQ(Shown(monitor).back(), Note("关闭")) << Dump(Shown(monitor));
        // With the port closed the press is refused; this is where the last box in the list below
        // comes from.
        Press(monitor, IDC_TRAFFIC_REPEAT);
        EXPECT_EQ(Text(monitor, IDC_TRAFFIC_REPEAT), "重复");
    });
    const std::string tooLong = "重复间隔请填 1 到 3600 之间的整数秒。";
    // Seven boxes in order: the question about saving, one for each of the five bad intervals, and
    // the refusal on a closed port.
    EXPECT_EQ(boxes.Texts(),
              (std::vector<std::string>{"通讯记录尚未保存，是否保存？", tooLong, tooLong, tooLong,
                                        tooLong, tooLong, kOpenPortFirst}));
}

// Generous: a few periods of 重复 on a loaded machine.
constexpr int kPollingWaitMs = 30000;

// Rows of the list that are requests and replies, counted against what the meter logged.
void ExpectEveryRequestAndReply(CTrafficMonitorDlg& monitor, const MeterSim& meter) {
    // Call it with no request outstanding. A request still waiting for its reply, or a reply not
    // yet listed, would make the two sides differ by one. The opening row has an empty direction
    // and is in neither count.
    const Rows rows = Shown(monitor);
    const auto count = [&](const char* direction) {
        return static_cast<std::size_t>(std::count_if(
            rows.begin(), rows.end(), [&](const auto& row) { return row[0] == direction; }));
    };
    EXPECT_EQ(count("发送"), meter.Received().size()) << Dump(rows) << meter.Log();
    EXPECT_EQ(count("接收"), meter.Sent().size()) << Dump(rows) << meter.Log();
}

// Pauses in the middle of polling, lets more exchanges pass, then resumes and compares the list
// with the meter's own log.
TEST_F(TrafficMonitor, PausingFreezesTheListAndLosesNoRow) {
    MeterSim meter(SteadyMeter());
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        CTrafficMonitorDlg& monitor = Open(d);
        // Repeat sends the last command again, so one has to be sent by hand first.
        Press(d, IDC_READ_ENERGY);
        Press(monitor, IDC_TRAFFIC_REPEAT);
        ASSERT_TRUE(WaitFor([&] { return meter.Sent().size() >= 2; }, kPollingWaitMs));
        Press(monitor, IDC_TRAFFIC_PAUSE);
        // Read after the pause has taken effect, so it is the exact list that must stay.
        const Rows frozen = Shown(monitor);
        const std::size_t polled = meter.Received().size();
        // Counted from the requests and not the replies, so a reply still on its way at the pause
        // is not taken for one of the three that came during it.
        ASSERT_TRUE(WaitFor([&] { return meter.Sent().size() >= polled + 3; }, kPollingWaitMs))
            << meter.Log();
        EXPECT_EQ(Shown(monitor), frozen);
        Press(monitor, IDC_TRAFFIC_PAUSE);
        Press(monitor, IDC_TRAFFIC_REPEAT);
        // No deadline means that no reply is being waited for. Together with the short settling
        // time it lets the last exchange reach the list before the counts are compared.
        ASSERT_TRUE(WaitFor([&] { return !d.m_exchange.Deadline(); }));
        Settle(300);
        ExpectEveryRequestAndReply(monitor, meter);
        // Saved, the rows are the ones shown.
        EXPECT_EQ(monitor.Log().size(), Shown(monitor).size());
    });
}

// Fills the list beyond a page, then compares the scroll position while new rows arrive, once
// scrolled up and once back at the end.
TEST_F(TrafficMonitor, TheListFollowsNewRowsOnlyWhileTheNewestIsInView) {
    MeterSim meter(SteadyMeter());
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        CTrafficMonitorDlg& monitor = Open(d);
        auto& list = *static_cast<CListCtrl*>(monitor.GetDlgItem(IDC_TRAFFIC_LIST));
        // Until the list is laid out a page may count 0 rows, and the filling loop below would
        // then stop before adding anything.
        ASSERT_TRUE(WaitFor([&] { return list.GetCountPerPage() > 0; }));
        // More rows than a page: raw frames that no meter answers.
        d.SetDlgItemText(IDC_SEND_TEXT, "01 2B 00");
        while (list.GetItemCount() < 3 * list.GetCountPerPage())
            Press(d, IDC_SEND);
        const auto newestInView = [&] {
            // With 30 rows and 10 to a page, the newest is in view from a top index of 20 onward,
            // since 20 + 10 reaches 30.
            return list.GetTopIndex() + list.GetCountPerPage() >= list.GetItemCount();
        };
        ASSERT_TRUE(newestInView());
        // The list has really scrolled. If all rows fitted on one page, the checks below would
        // hold without any following.
        ASSERT_GT(list.GetTopIndex(), 0);

        // Scrolled up to read: new rows come, the place stays.
        list.EnsureVisible(3, FALSE);
        const int top = list.GetTopIndex();
        // Gives repeat a reading command to send; it then provides the new rows while the list
        // stays scrolled up.
        Press(d, IDC_READ_ENERGY);
        Press(monitor, IDC_TRAFFIC_REPEAT);
        // Counted after both presses. Four more rows are then enough to show whether the list
        // moves.
        const int rows = list.GetItemCount();
        ASSERT_TRUE(WaitFor([&] { return list.GetItemCount() >= rows + 4; }, kPollingWaitMs));
        EXPECT_EQ(list.GetTopIndex(), top);
        EXPECT_FALSE(newestInView());

        // Back at the newest row: it follows again.
        list.EnsureVisible(list.GetItemCount() - 1, FALSE);
        const int more = list.GetItemCount();
        ASSERT_TRUE(WaitFor([&] { return list.GetItemCount() >= more + 2; }, kPollingWaitMs));
        EXPECT_TRUE(newestInView());
    });
}

// Every control of the main dialog as it stands: text, enabled, visible.
std::vector<std::string> Snapshot(CKorvaneDlg& d) {
    std::vector<std::string> state;
    // Goes by the dialog's template, so a control added to the template later is compared too
    // without a change here.
    const auto* dialog = korvane::dialog::FindDialogTemplate(IDD_KORVANE_DIALOG);
    for (const auto& control : dialog->controls) {
        CWnd* item = d.GetDlgItem(control.id);
        if (!item)
            continue;
        // One line per control: its id, its text in quotes, on or off, and "hidden" when it is not
        // visible. A mismatch therefore names the control and what changed.
        state.push_back(std::to_string(control.id) + " \"" + Text(d, control.id) + "\" " +
                        (item->IsWindowEnabled() ? "on" : "off") +
                        (item->IsWindowVisible() ? "" : " hidden"));
    }
    // The tab order is recorded as well, as it could change while every control still looked the
    // same.
    for (int id : dt::TabOrder(d))
        state.push_back("tab " + std::to_string(id));
    return state;
}

// Runs one script twice, with the monitor closed and then open, and compares the snapshots, the
// requests the meter received and the boxes.
TEST_F(TrafficMonitor, TheMainDialogSendsAndShowsTheSameWithTheMonitorOpenOrClosed) {
    // clang-format off
    const CommandStep steps[] = {
        {"read energy", {}, IDC_READ_ENERGY, MC_READ_ENERGY, IDC_ENERGY, "123.45"},
        {"read meter number", {}, IDC_READ_METER_NUMBER, MC_READ_METER_NUMBER,
         IDC_METER_NUMBER, "1."},
        {"set cycle time", {{IDC_NEW_CYCLE_TIME, "12"}}, IDC_SET_CYCLE_TIME, MC_SET_CYCLE_TIME,
         IDC_SET_CYCLE_TIME_STATUS, kSuccessText},
        {"read cycle time", {}, IDC_READ_CYCLE_TIME, MC_READ_CYCLE_TIME, IDC_CYCLE_TIME_RESULT,
         "12."},
    };
    // clang-format on
    struct Outcome {
        std::vector<std::vector<std::string>> snapshots;
        std::vector<std::string> received;
        std::vector<std::string> boxes;
    };
    // Has a meter and a main dialog of its own in each run, so nothing written in the first can
    // show up in the second.
    const auto session = [&](bool withMonitor) {
        Outcome outcome;
        MeterSim meter(SteadyMeter());
        NewSession();
        Run([&](CKorvaneDlg& d) {
            // Opened before the first snapshot, so that all the snapshots of that run are taken
            // with the monitor in place.
            if (withMonitor)
                Open(d);
            outcome.snapshots.push_back(Snapshot(d));
            ASSERT_TRUE(OpenPort(d, meter.path()));
            for (const CommandStep& step : steps) {
                SCOPED_TRACE(step.name);
                ASSERT_NO_FATAL_FAILURE(RunStep(d, step, [&] { return meter.Log(); }));
                outcome.snapshots.push_back(Snapshot(d));
            }
            // The raw line, and a chunk that is no reply to the last command.
            const std::size_t sent = meter.Sent().size();
            d.SetDlgItemText(IDC_SEND_TEXT, "01 04 01 00 00 02 70 37");
            Press(d, IDC_SEND);
            ASSERT_TRUE(WaitFor([&] {
                return meter.Sent().size() > sent &&
                       Text(d, IDC_RECEIVE_TEXT) == meter.Sent().back() + " ";
            }));
            outcome.snapshots.push_back(Snapshot(d));
            Press(d, IDC_OPEN_CLOSE);
            outcome.snapshots.push_back(Snapshot(d));
            EXPECT_EQ(d.m_dlgMonitor.IsWindowVisible() != FALSE, withMonitor);
            // Recorded either way: each command and its reply, the raw line's, and the open
            // and close of the port.
            EXPECT_EQ(Shown(d.m_dlgMonitor).size(), 2 * std::size(steps) + 4);
        });
        outcome.received = meter.Received();
        outcome.boxes = boxes.Texts();
        return outcome;
    };
    const Outcome closed = session(false);
    const Outcome open = session(true);
    // Seven snapshots: the start, four steps, the raw line and the closed port. A failed ASSERT
    // inside the session leaves just its own lambda, so without this two runs cut short at the
    // same point would compare equal.
    ASSERT_EQ(closed.snapshots.size(), std::size(steps) + 3);
    EXPECT_EQ(open.snapshots, closed.snapshots);
    EXPECT_EQ(open.received, closed.received);
    EXPECT_EQ(open.boxes, closed.boxes);
}

// Gets the box once by hand, then polls the same bad reply with the monitor in view, paused and
// hidden, and checks that neither the boxes nor the main dialog change.
TEST_F(TrafficMonitor, WhilePollingABadFrameIsARowAndNoBoxAndThePollingGoesOn) {
    MeterSim meter(SteadyMeter({"--bad-crc"}));
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        CTrafficMonitorDlg& monitor = Open(d);

        // Not polling: the box, as ever.
        Press(d, IDC_READ_ENERGY);
        ASSERT_TRUE(WaitFor([&] { return boxes.boxes.size() == 1; })) << meter.Log();
        // The state after the box is the reference; polling must leave the main dialog exactly
        // like this.
        const std::vector<std::string> afterBox = Snapshot(d);
        ASSERT_EQ(meter.Sent().size(), 1u);
        const std::string reply = meter.Sent().back();

        // Polling: a row with the verdict for each reply, no box, and the next turn comes.
        const std::size_t rows = Shown(monitor).size();
        Press(monitor, IDC_TRAFFIC_REPEAT);
        ASSERT_EQ(Text(monitor, IDC_TRAFFIC_REPEAT), "停止");
        // One reply came from the press by hand, so four mean three polled ones, which are the six
        // new rows awaited next.
        ASSERT_TRUE(WaitFor([&] { return meter.Sent().size() >= 4; }, kPollingWaitMs))
            << meter.Log();
        ASSERT_TRUE(WaitFor([&] { return Shown(monitor).size() >= rows + 6; }))
            << Dump(Shown(monitor));
        EXPECT_EQ(boxes.Texts(), std::vector<std::string>{kBadFrame});
        EXPECT_EQ(Text(monitor, IDC_TRAFFIC_REPEAT), "停止");
        // The dialog's fields as the box left them: the energy empty, the bytes shown.
        EXPECT_EQ(Snapshot(d), afterBox);
        const Rows shown = Shown(monitor);
        for (std::size_t i = rows; i < rows + 6; ++i) {
            // Requests have the parity of the first new row. With three rows before polling they
            // are at 3, 5 and 7, and the replies at 4, 6 and 8.
            EXPECT_EQ(shown[i], i % 2 == rows % 2
                                    ? Row("发送", "01 04 01 00 00 02 70 37", "读电量 表号 1")
                                    : Row("接收", reply, "CRC 错误"))
                << i << "\n"
                << Dump(shown);
        }

        // Paused or hidden, the window still records, so the row is there when it is looked
        // at: no box either, and the polling goes on.
        for (const bool hidden : {false, true}) {
            SCOPED_TRACE(hidden ? "hidden" : "paused");
            if (hidden)
                dt::CloseBox(monitor);
            else
                Press(monitor, IDC_TRAFFIC_PAUSE);
            const std::size_t sent = meter.Sent().size();
            // Two more replies show that polling goes on and did not just finish the turn under
            // way.
            ASSERT_TRUE(WaitFor([&] { return meter.Sent().size() >= sent + 2; }, kPollingWaitMs))
                << meter.Log();
            EXPECT_EQ(boxes.Texts(), std::vector<std::string>{kBadFrame});
            EXPECT_EQ(Snapshot(d), afterBox);
            // Undoes the state just tried, so the hidden pass starts unpaused and the window is in
            // view again after the loop.
            if (hidden)
                Open(d);
            else
                Press(monitor, IDC_TRAFFIC_PAUSE);
        }

        // Stopped: the box again (for the last turn's reply too, when it comes after).
        Press(monitor, IDC_TRAFFIC_REPEAT);
        ASSERT_EQ(Text(monitor, IDC_TRAFFIC_REPEAT), "重复");
        ASSERT_TRUE(WaitFor([&] { return !d.m_exchange.Deadline(); }));
        // Counted when no reply is outstanding any more, so a box raised by the last turn is
        // already included and the next one belongs to the press below.
        const std::size_t before = boxes.boxes.size();
        Press(d, IDC_READ_ENERGY);
        ASSERT_TRUE(WaitFor([&] { return boxes.boxes.size() == before + 1; })) << meter.Log();
    });
    const std::vector<std::string> texts = boxes.Texts();
    EXPECT_GE(texts.size(), 2u);
    // The number of boxes depends on when polling stopped, so the expected list takes its length
    // from the result and just the text is fixed.
    EXPECT_EQ(texts, std::vector<std::string>(texts.size(), kBadFrame));
}

// 清零 pressed every second would clear the meter's energy every second: only commands that
// read are repeated, in either language, and a write pressed by hand while polling is not
// taken up.
TEST_F(TrafficMonitor, RepeatRefusesACommandThatChangesTheMeter) {
    // The write to press, the field that shows it is done, and the refusal expected in that
    // language.
    struct Case {
        LANGID language;
        int button;
        int status;
        std::string box;
    };
    const Case cases[] = {
        {dialog::kChineseLanguage, IDC_CLEAR_ENERGY, IDC_CLEAR_STATUS,
         "“清零”会改写电表，不能重复。重复只发送读取的命令。"},
        {dialog::kChineseLanguage, IDC_RELAY_TRIP, IDC_RELAY_TRIP_STATUS,
         "“拉闸”会改写电表，不能重复。重复只发送读取的命令。"},
        {dialog::kChineseLanguage, IDC_SET_CYCLE_TIME, IDC_SET_CYCLE_TIME_STATUS,
         "“设轮显时间”会改写电表，不能重复。重复只发送读取的命令。"},
        {dialog::kEnglishLanguage, IDC_CLEAR_ENERGY, IDC_CLEAR_STATUS,
         "\"Clear\" changes the meter and is not repeated. Repeat sends reading commands only."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        // Comes before NewSession, as the dialog is made in the language in force; it lasts for
        // one pass of the loop.
        const dt::ScopedLanguage speaking(c.language);
        MeterSim meter(SteadyMeter());
        NewSession();
        Run([&](CKorvaneDlg& d) {
            ASSERT_TRUE(OpenPort(d, meter.path()));
            CTrafficMonitorDlg& monitor = Open(d);
            // Read from the button, because the caption depends on the language of the case.
            const std::string idle = Text(monitor, IDC_TRAFFIC_REPEAT);
            Press(d, c.button);
            // The status appears once the write has been answered, so it is the last command by
            // the time repeat is pressed.
            ASSERT_TRUE(WaitFor([&] { return !Text(d, c.status).empty(); })) << meter.Log();
            Press(monitor, IDC_TRAFFIC_REPEAT);
            EXPECT_EQ(Text(monitor, IDC_TRAFFIC_REPEAT), idle);
            EXPECT_TRUE(monitor.GetDlgItem(IDC_TRAFFIC_REPEAT_SECONDS)->IsWindowEnabled());
            // More than two periods of the one-second interval, so a repeat that had started
            // despite the box would have sent something.
            Settle(2500);
            EXPECT_EQ(meter.Received().size(), 1u) << meter.Log();
        });
        EXPECT_EQ(boxes.Texts(), std::vector<std::string>{c.box});
    }

    MeterSim meter(SteadyMeter());
    NewSession();
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        CTrafficMonitorDlg& monitor = Open(d);
        Press(d, IDC_READ_ENERGY);
        Press(monitor, IDC_TRAFFIC_REPEAT);
        ASSERT_EQ(Text(monitor, IDC_TRAFFIC_REPEAT), "停止");
        ASSERT_TRUE(WaitFor([&] { return meter.Received().size() >= 2; }, kPollingWaitMs));
        // Waits for a gap between polls, so the press does not meet a request that is still
        // unanswered.
        ASSERT_TRUE(WaitFor([&] { return !d.m_exchange.Deadline(); }));
        Press(d, IDC_CLEAR_ENERGY);
        // Built by the same function as the command's frame for meter number 1, to find the write
        // among the polled reads in the log.
        const CommandRequest clear = BuildCommandRequest(MC_CLEAR_ENERGY, "1", "").value();
        std::size_t cleared = 0;
        ASSERT_TRUE(WaitFor(
            [&] {
                const std::vector<std::string> received = meter.Received();
                const auto it =
                    std::find(received.begin(), received.end(), FrameHex(clear.Bytes()));
                // The index just after the write. Found at index 2 it gives 3, and the wait then
                // needs 5 requests in all, two of them after it. When the write is not there yet
                // the value is unusable, and the return below keeps the wait going.
                cleared = static_cast<std::size_t>(it - received.begin()) + 1;
                return it != received.end() && received.size() >= cleared + 2;
            },
            kPollingWaitMs))
            << meter.Log();
        const std::vector<std::string> received = meter.Received();
        // After the write come reads alone: polling went back to its own command and did not take
        // up the one pressed by hand.
        for (std::size_t i = cleared; i < received.size(); ++i)
            EXPECT_EQ(received[i], "01 04 01 00 00 02 70 37") << i << "\n" << meter.Log();
    });
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{});
}

// Stops the simulator in the middle of polling, looks at the monitor at the moment the box
// appears, and then brings the port back under the same name.
TEST_F(TrafficMonitor, AnUnplugWhilePollingIsARowAndEndsThePolling) {
    const std::vector<std::string> args = SteadyMeter({"--name", "unplugged"});
    // Held by pointer so that it can be stopped and later replaced by a second simulator with the
    // same arguments.
    auto meter = std::make_unique<MeterSim>(args);
    // What the monitor showed while the box was up. Looking after the box would miss the order,
    // since the closing row has been added by then.
    struct UnderTheBox {
        std::string repeat;
        Rows rows;
    } under;
    dt::SetMessageBoxHook([&](const dt::MessageBoxRecord& box) {
        // This hook takes over the recording of boxes too, or the comparison at the end would find
        // none.
        boxes.boxes.push_back(box);
        if (box.text == kPortGone) {
            under.repeat = Text(dialog->m_dlgMonitor, IDC_TRAFFIC_REPEAT);
            under.rows = Shown(dialog->m_dlgMonitor);
        }
        return true;
    });
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter->path()));
        CTrafficMonitorDlg& monitor = Open(d);
        Press(d, IDC_READ_ENERGY);
        Press(monitor, IDC_TRAFFIC_REPEAT);
        ASSERT_TRUE(WaitFor([&] { return meter->Received().size() >= 2; }, kPollingWaitMs))
            << meter->Log();
        meter->Stop();
        ASSERT_TRUE(WaitFor([&] { return !d.m_comm.IsOpen(); })) << "the port stays open";

        // Stopped before the box, with a row that says why.
        EXPECT_EQ(under.repeat, "重复");
        ASSERT_FALSE(under.rows.empty());
        // At the moment of the box the disconnection is the last row; the closing row follows
        // later, as checked below.
        EXPECT_EQ(under.rows.back(), Note("串口已断开")) << Dump(under.rows);
        EXPECT_EQ(Text(monitor, IDC_TRAFFIC_REPEAT), "重复");
        EXPECT_TRUE(monitor.GetDlgItem(IDC_TRAFFIC_REPEAT_SECONDS)->IsWindowEnabled());
        // Then the port closed.
        EXPECT_EQ(Shown(monitor).back(), Note("关闭")) << Dump(Shown(monitor));

        // Back under the same name: opened again, but not polled until 重复 is pressed.
        meter = std::make_unique<MeterSim>(args);
        ASSERT_TRUE(OpenPort(d, meter->path())) << meter->Log();
        // More than two periods, so polling that had survived the disconnection would have reached
        // the new meter by now.
        Settle(2500);
        EXPECT_EQ(meter->Received(), std::vector<std::string>{});
        EXPECT_EQ(Shown(monitor).back(), Opened("unplugged"));
        const Rows rows = Shown(monitor);
        // Opening the port again adds no second disconnection row and leaves the first in place.
        EXPECT_EQ(std::count(rows.begin(), rows.end(), Note("串口已断开")), 1) << Dump(rows);
    });
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{kPortGone});
}

// Opens and closes the port with two sets of settings and then tries one that has gone. The
// monitor stays hidden throughout, so the rows are recorded without it being shown.
TEST_F(TrafficMonitor, EachOpenAndCloseOfThePortIsARowWithItsSettings) {
    PtyLine line;
    ports.LinkPort("line", line.Path());
    // Held by pointer so that it can be destroyed while its name is still linked.
    auto going = std::make_unique<PtyLine>();
    ports.LinkPort("gone", going->Path());
    Run([&](CKorvaneDlg& d) {
        // Done after the dialog has started, so the port is still in its list and can be chosen,
        // but opening it fails.
        going.reset();  // listed, then gone
        ASSERT_TRUE(OpenPort(d, line.Path()));
        // The same button opens and closes. The port is closed here before the baud rate and
        // parity are changed for the second session.
        Press(d, IDC_OPEN_CLOSE);
        ASSERT_TRUE(Choose(d, IDC_BAUD_RATE, "2400"));
        ASSERT_TRUE(Choose(d, IDC_PARITY, "EVEN"));
        ASSERT_TRUE(OpenPort(d, line.Path()));
        Press(d, IDC_OPEN_CLOSE);
        // A port that does not open is no session.
        ASSERT_TRUE(Choose(d, IDC_PORT, "gone"));
        Press(d, IDC_OPEN_CLOSE);
        ASSERT_FALSE(d.m_comm.IsOpen());
        EXPECT_EQ(Shown(d.m_dlgMonitor),
                  (Rows{Opened("line"), Note("关闭"), Note("打开 line 2400 EVEN"), Note("关闭")}));
        // Sessions without traffic are nothing to save: ending asks no question.
        EXPECT_FALSE(d.m_dlgMonitor.HasUnsavedRows());
    });
    // The failure is told by the main dialog's box alone, with a second line giving the reason.
    EXPECT_EQ(boxes.Texts(),
              std::vector<std::string>{"打开串口失败\n设备不存在：适配器是否已插好？"});
}

}  // namespace
}  // namespace korvane::e2e
