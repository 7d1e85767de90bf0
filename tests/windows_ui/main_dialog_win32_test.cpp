// The tool's main dialog on the Win32 user interface, under Wine: its language from the
// user's interface language, every button against the simulated meter on a Wine COM port
// (scripts/test-wine.sh: KORVANE_TEST_SIM_COM), the monitor by Ctrl+M with its rows and
// their CSV, and the box for a port that goes away, once, and the port opening again when
// it is back, a COM port and a tcp:// port whose server is switched off and on
// (tests/windows_ui/with-dialog-port.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "meter/meter_commands.h"
#include "platform/dialog/framework.h"
#include "platform/dialog/testing.h"
#include "platform/dialog/ui_language.h"
#include "tests/windows/linux_command.h"
#include "ui/command_controls.h"
#include "ui/korvane_dlg.h"
#include "ui/resource.h"

namespace {

namespace dialog = korvane::dialog;
namespace dt = korvane::dialog::testing;

const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

std::string Text(CWnd& dlg, int id) {
    CString text;
    dlg.GetDlgItemText(id, text);
    return text.str();
}

bool HasChinese(const std::string& text) {
    // Every CJK character is three bytes in UTF-8, led by 0xE3 to 0xE9.
    for (unsigned char c : text) {
        if (c >= 0xE3 && c <= 0xE9)
            return true;
    }
    return false;
}

// Runs the main dialog modally with body once it shows; every message box is recorded
// and answered with OK (or 取消).
struct DialogRun {
    std::vector<std::string> boxes;
    std::function<void(CDialog&)> others;  // for each other modal dialog as it shows

    void operator()(const std::function<void(CKorvaneDlg&)>& body) {
        dt::SetMessageBoxHook([this](const dt::MessageBoxRecord& box) {
            boxes.push_back(box.text);
            return true;
        });
        CKorvaneDlg dlg;
        dt::SetDialogShownHook([&](CDialog& shown) {
            if (&shown != &dlg) {
                if (others)
                    others(shown);
                return;
            }
            body(dlg);
            // No question about rows never saved: the test ends the dialog itself.
            dlg.EndDialog(IDCANCEL);
        });
        dlg.DoModal();
        dt::SetDialogShownHook(nullptr);
        dt::SetMessageBoxHook(nullptr);
    }
};

// Chooses the port named name in the port list; false when it is not listed.
bool ChoosePort(CKorvaneDlg& dlg, const std::string& name) {
    auto* ports = static_cast<CComboBox*>(dlg.GetDlgItem(IDC_PORT));
    for (int i = 0; i < ports->GetCount(); ++i) {
        CString item;
        ports->GetLBText(i, item);
        if (item == name.c_str()) {
            ports->SetCurSel(i);
            return true;
        }
    }
    return false;
}

TEST(Win32MainDialog, SpeaksTheUsersInterfaceLanguageAndTheEnglishWindowHasNoChinese) {
    const char* expected = Env("KORVANE_EXPECT_LANG");
    if (!expected)
        GTEST_SKIP() << "KORVANE_EXPECT_LANG (zh or en) names the language Wine was given";
    const dialog::LANGID language = dialog::LanguageFromUserInterface(
        [](const char* name) { return Env(name); }, GetUserDefaultUILanguage());
    const bool chinese = std::string(expected) == "zh";
    ASSERT_EQ(language, chinese ? dialog::kChineseLanguage : dialog::kEnglishLanguage)
        << GetUserDefaultUILanguage();
    dt::ScopedLanguage scoped(language);
    DialogRun run;
    run([&](CKorvaneDlg& d) {
        EXPECT_EQ(dt::FrameTitle(d), chinese ? "简单上位机通讯工具" : "Simple Meter Tool");
        EXPECT_EQ(Text(d, IDC_OPEN_CLOSE), chinese ? "打开" : "Open");
        std::vector<std::string> shown{dt::FrameTitle(d)};
        for (CWnd* control : dt::Controls(d)) {
            CString text;
            control->GetWindowText(text);
            shown.push_back(text.str());
            EXPECT_TRUE(dt::FontCovers(*control, text.str())) << text.str();
        }
        HMENU menu = GetSystemMenu(d.m_hWnd, FALSE);
        for (int i = 0; i < GetMenuItemCount(menu); ++i) {
            wchar_t item[128] = {};
            GetMenuStringW(menu, static_cast<UINT>(i), item, 128, MF_BYPOSITION);
            char utf8[512] = {};
            WideCharToMultiByte(CP_UTF8, 0, item, -1, utf8, sizeof utf8, nullptr, nullptr);
            shown.push_back(utf8);
        }
        if (!chinese) {
            for (const std::string& text : shown)
                EXPECT_FALSE(HasChinese(text)) << text;
        }
        // The fonts resolve "宋体" to a face that has the Chinese texts' glyphs.
        EXPECT_TRUE(dt::FontCovers(d, "简单上位机通讯工具打开读电量"));
    });
    EXPECT_TRUE(run.boxes.empty());
}

TEST(Win32MainDialog, CtrlMAndTheSystemMenuShowTheMonitor) {
    dt::ScopedLanguage scoped(dialog::kChineseLanguage);
    DialogRun run;
    run([](CKorvaneDlg& d) {
        HMENU menu = GetSystemMenu(d.m_hWnd, FALSE);
        wchar_t item[64] = {};
        GetMenuStringW(menu, IDM_TRAFFIC_MONITOR, item, 64, MF_BYCOMMAND);
        EXPECT_STREQ(item, L"通讯监视(&M)...");
        EXPECT_FALSE(d.m_dlgMonitor.IsWindowVisible());
        dt::PressCtrlKey(*d.GetDlgItem(IDC_ADDRESS), 'M');
        EXPECT_TRUE(d.m_dlgMonitor.IsWindowVisible());
        d.m_dlgMonitor.ShowWindow(SW_HIDE);
        d.SendMessage(WM_SYSCOMMAND, IDM_TRAFFIC_MONITOR, 0);
        EXPECT_TRUE(d.m_dlgMonitor.IsWindowVisible());
    });
}

bool Overlap(const RECT& a, const RECT& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Whether the dialog's caption and every control have room for their texts in the fonts
// the system drew them with, and no two controls shown overlap.
void ExpectTextsFit(CDialog& shown, const std::string& where) {
    const dt::TextRoom caption = dt::RoomForText(shown);
    EXPECT_TRUE(caption.Fits()) << where << " caption \"" << dt::FrameTitle(shown) << "\" needs "
                                << caption.neededWidth << " of " << caption.width;
    const std::vector<CWnd*> controls = dt::Controls(shown);
    ASSERT_FALSE(controls.empty()) << where;
    for (CWnd* control : controls) {
        CString text;
        control->GetWindowText(text);
        const dt::TextRoom room = dt::RoomForText(*control);
        EXPECT_TRUE(room.Fits()) << where << " control " << control->GetDlgCtrlID() << " \""
                                 << text.str() << "\" needs " << room.neededWidth << "x"
                                 << room.neededHeight << ", has " << room.width << "x"
                                 << room.height;
    }
    for (std::size_t i = 0; i < controls.size(); ++i) {
        for (std::size_t k = i + 1; k < controls.size(); ++k) {
            if (!controls[i]->IsWindowVisible() || !controls[k]->IsWindowVisible())
                continue;
            EXPECT_FALSE(Overlap(dt::ControlRect(*controls[i]), dt::ControlRect(*controls[k])))
                << where << " controls " << controls[i]->GetDlgCtrlID() << " and "
                << controls[k]->GetDlgCtrlID();
        }
    }
}

class Win32TextFit : public ::testing::TestWithParam<dialog::LANGID> {};

TEST_P(Win32TextFit, EveryTextOfEveryWindowFitsItsControl) {
    dt::ScopedLanguage scoped(GetParam());
    const std::string name = GetParam() == dialog::kEnglishLanguage ? "English" : "Chinese";
    bool aboutShown = false;
    DialogRun run;
    run.others = [&](CDialog& shown) {
        if (shown.TemplateId() != IDD_ABOUTBOX)
            return;
        aboutShown = true;
        ExpectTextsFit(shown, name + " About box");
        shown.EndDialog(IDOK);
    };
    run([&](CKorvaneDlg& d) {
        ExpectTextsFit(d, name + " main dialog");
        d.SetDlgItemText(IDC_OPEN_CLOSE, dialog::FrameworkText(IDS_CLOSE));
        for (UINT verdict : {IDS_RESULT_SUCCESS, IDS_RESULT_FAILURE}) {
            for (const CommandControls& command : kCommandControls)
                d.SetDlgItemText(command.result, dialog::FrameworkText(verdict));
            ExpectTextsFit(d, name + " main dialog with results");
        }
        d.SendMessage(WM_SYSCOMMAND, IDM_TRAFFIC_MONITOR, 0);
        ExpectTextsFit(d.m_dlgMonitor, name + " traffic monitor");
        d.SendMessage(WM_SYSCOMMAND, IDM_REGISTERS, 0);
        ExpectTextsFit(d.m_dlgRegisters, name + " register window");
        d.SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    });
    EXPECT_TRUE(aboutShown);
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, Win32TextFit,
                         ::testing::Values(dialog::kChineseLanguage, dialog::kEnglishLanguage));

// What each button shows from the simulated meter (123.45 kWh, number 1, 9600 baud, no
// parity, 3 s cycle); the settings are written back as they are, so the line stays as it
// is. The hidden 初始化表 is left out: a click cannot reach a hidden button.
TEST(Win32MainDialog, EveryButtonAgainstTheSimulatedMeterThroughAWineComPort) {
    const char* port = Env("KORVANE_TEST_SIM_COM");
    if (!port)
        GTEST_SKIP() << "scripts/test-wine.sh gives the simulated meter's port";
    dt::ScopedLanguage scoped(dialog::kChineseLanguage);
    DialogRun run;
    std::string csv;
    run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(ChoosePort(d, port)) << port;
        dt::Click(*d.GetDlgItem(IDC_OPEN_CLOSE));
        ASSERT_EQ(Text(d, IDC_OPEN_CLOSE), "关闭");
        const struct {
            int button;
            int result;
            const char* expected;
        } presses[] = {
            {IDC_READ_ENERGY, IDC_ENERGY, "123.45"},
            {IDC_READ_METER_NUMBER, IDC_METER_NUMBER, "1."},
            {IDC_READ_BAUD_RATE, IDC_BAUD_RATE_RESULT, "9600."},
            {IDC_READ_PARITY, IDC_PARITY_RESULT, "NONE"},
            {IDC_READ_CYCLE_TIME, IDC_CYCLE_TIME_RESULT, "3."},
            {IDC_SET_CYCLE_TIME, IDC_SET_CYCLE_TIME_STATUS, "成功"},
            {IDC_SET_METER_NUMBER, IDC_SET_METER_NUMBER_STATUS, "成功"},
            {IDC_SET_BAUD_RATE, IDC_SET_BAUD_RATE_STATUS, "成功"},
            {IDC_SET_PARITY, IDC_SET_PARITY_STATUS, "成功"},
            {IDC_RELAY_TRIP, IDC_RELAY_TRIP_STATUS, "成功"},
            {IDC_RELAY_CLOSE, IDC_RELAY_CLOSE_STATUS, "成功"},
            {IDC_CLEAR_ENERGY, IDC_CLEAR_STATUS, "成功"},
            {IDC_READ_ENERGY, IDC_ENERGY, "0."},
        };
        for (const auto& press : presses) {
            d.SetDlgItemText(press.result, "");
            dt::Click(*d.GetDlgItem(press.button));
            EXPECT_TRUE(dt::RunEventsUntil([&] { return !Text(d, press.result).empty(); }, 5000))
                << press.button;
            EXPECT_EQ(Text(d, press.result), press.expected) << press.button;
        }
        // The raw line: a request typed in hex goes out as it is, the reply comes back in hex.
        d.SetDlgItemText(IDC_SEND_TEXT, "01 04 01 00 00 02 70 37");
        dt::Click(*d.GetDlgItem(IDC_SEND));
        EXPECT_TRUE(dt::RunEventsUntil([&] { return !Text(d, IDC_RECEIVE_TEXT).empty(); }, 5000));
        EXPECT_EQ(Text(d, IDC_RECEIVE_TEXT).substr(0, 8), "01 04 04");

        // The monitor kept a row for each request and each reply, and saves them as CSV.
        const auto& log = d.m_dlgMonitor.Log();
        EXPECT_GE(log.size(), 2 * std::size(presses));
        dt::SetFileDialogHook(
            [](const dt::FileDialogRecord& request) -> std::optional<std::string> {
                EXPECT_FALSE(request.open);
                EXPECT_EQ(request.defaultExtension, "csv");
                return "monitor_test.csv";
            });
        EXPECT_TRUE(d.m_dlgMonitor.SaveAs());
        dt::SetFileDialogHook(nullptr);
        std::ifstream file("monitor_test.csv", std::ios::binary);
        csv.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        EXPECT_FALSE(d.m_dlgMonitor.HasUnsavedRows());

        dt::Click(*d.GetDlgItem(IDC_OPEN_CLOSE));
        EXPECT_EQ(Text(d, IDC_OPEN_CLOSE), "打开");
    });
    EXPECT_TRUE(run.boxes.empty()) << run.boxes.front();
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ(csv.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_NE(csv.find("时间,方向,数据,含义\r\n"), std::string::npos);
    EXPECT_NE(csv.find("读电量 表号 1"), std::string::npos);
    std::remove("monitor_test.csv");
}

TEST(Win32MainDialog, TheRegisterWindowPollsTheMetersMapAndADoubleClickEditsAValue) {
    const char* port = Env("KORVANE_TEST_SIM_COM");
    if (!port)
        GTEST_SKIP() << "scripts/test-wine.sh gives the simulated meter's port";
    dt::ScopedLanguage scoped(dialog::kChineseLanguage);
    DialogRun run;
    std::vector<std::string> valueDialog;
    run.others = [&](CDialog& shown) {
        if (shown.TemplateId() != IDD_REGISTER_VALUE)
            return;
        valueDialog = {Text(shown, IDC_VALUE_REGISTER), Text(shown, IDC_VALUE_TEXT)};
        shown.EndDialog(IDCANCEL);
    };
    run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(ChoosePort(d, port)) << port;
        dt::Click(*d.GetDlgItem(IDC_OPEN_CLOSE));
        ASSERT_EQ(Text(d, IDC_OPEN_CLOSE), "关闭");
        HMENU menu = GetSystemMenu(d.m_hWnd, FALSE);
        wchar_t item[64] = {};
        GetMenuStringW(menu, IDM_REGISTERS, item, 64, MF_BYCOMMAND);
        EXPECT_STREQ(item, L"寄存器(&R)...");
        d.SendMessage(WM_SYSCOMMAND, IDM_REGISTERS, 0);
        CRegisterDlg& window = d.m_dlgRegisters;
        ASSERT_TRUE(window.IsWindowVisible());
        ASSERT_EQ(window.Rows().size(), 6u);
        dt::Click(*window.GetDlgItem(IDC_REG_POLL));
        EXPECT_TRUE(dt::RunEventsUntil(
            [&] {
                for (const auto& row : window.Rows())
                    if (row.time.empty())
                        return false;
                return true;
            },
            10000));
        dt::Click(*window.GetDlgItem(IDC_REG_POLL));
        auto* list = static_cast<CListCtrl*>(window.GetDlgItem(IDC_REG_LIST));
        EXPECT_EQ(list->GetItemText(0, 5), "9600");
        for (int row = 0; row < 6; ++row)
            EXPECT_EQ(list->GetItemText(row, 7), "成功") << row;
        EXPECT_GE(d.m_dlgMonitor.Log().size(), 12u);

        // A double click on the baud rate's row opens its value dialog.
        RECT rect{};
        rect.left = LVIR_BOUNDS;
        ASSERT_TRUE(
            ::SendMessageW(list->m_hWnd, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&rect)));
        const LPARAM at = MAKELPARAM((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
        ::SendMessageW(list->m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, at);
        ::SendMessageW(list->m_hWnd, WM_LBUTTONUP, 0, at);
        ::SendMessageW(list->m_hWnd, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
        ::SendMessageW(list->m_hWnd, WM_LBUTTONUP, 0, at);
        dt::ProcessEvents();
        EXPECT_EQ(valueDialog, (std::vector<std::string>{"波特率 (0x0000 float32 ABCD)", "9600"}));
        dt::Click(*d.GetDlgItem(IDC_OPEN_CLOSE));
    });
    EXPECT_TRUE(run.boxes.empty()) << run.boxes.front();
}

using korvane::wintest::StartLinux;

TEST(Win32MainDialog, APortThatGoesAwayClosesWithOneBoxAndOpensAgainWhenBack) {
    const char* port = Env("KORVANE_TEST_DIALOG_COM");
    const char* unplug = Env("KORVANE_TEST_DIALOG_UNPLUG");
    const char* replug = Env("KORVANE_TEST_DIALOG_REPLUG");
    if (!port || !unplug || !replug)
        GTEST_SKIP() << "tests/windows_ui/with-dialog-port.sh gives a port it can pull";
    dt::ScopedLanguage scoped(dialog::kChineseLanguage);
    DialogRun run;
    run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(ChoosePort(d, port)) << port;
        dt::Click(*d.GetDlgItem(IDC_OPEN_CLOSE));
        ASSERT_EQ(Text(d, IDC_OPEN_CLOSE), "关闭");
        // The far end goes: the terminal hangs up under the open port.
        ASSERT_TRUE(StartLinux(unplug)) << unplug << ": " << GetLastError();
        EXPECT_TRUE(dt::RunEventsUntil([&] { return Text(d, IDC_OPEN_CLOSE) == "打开"; }, 10000));
        // However long it stays gone, the box came once.
        dt::RunEventsUntil([] { return false; }, 500);
        EXPECT_EQ(run.boxes.size(), 1u);
        // Back under the same name, it opens again.
        ASSERT_TRUE(StartLinux(replug)) << replug << ": " << GetLastError();
        EXPECT_TRUE(dt::RunEventsUntil(
            [&] {
                if (Text(d, IDC_OPEN_CLOSE) == "打开") {
                    ChoosePort(d, port);
                    dt::Click(*d.GetDlgItem(IDC_OPEN_CLOSE));
                }
                return Text(d, IDC_OPEN_CLOSE) == "关闭";
            },
            10000));
        dt::Click(*d.GetDlgItem(IDC_OPEN_CLOSE));
    });
    // One box said it went; a try before it was back may have said that the open failed.
    const std::string gone = dialog::FrameworkText(IDS_PORT_GONE);
    const std::string failed = dialog::FrameworkText(IDS_OPEN_FAILED);
    EXPECT_EQ(std::count(run.boxes.begin(), run.boxes.end(), gone), 1);
    for (const std::string& box : run.boxes)
        EXPECT_TRUE(box == gone || box.starts_with(failed.substr(0, failed.find('%')))) << box;
}

// Whether the port is open, as the dialog shows it: 发送 is enabled only then, while 打开
// may read 关闭 already during a connect.
bool ShowsOpen(CKorvaneDlg& dlg) {
    return dlg.GetDlgItem(IDC_SEND)->IsWindowEnabled();
}

TEST(Win32MainDialog, ALostNetworkPortClosesWithOneBoxAndConnectsAgainWhenTheServerIsBack) {
    const char* url = Env("KORVANE_TEST_DIALOG_TCP");
    const char* stop = Env("KORVANE_TEST_DIALOG_TCP_STOP");
    const char* start = Env("KORVANE_TEST_DIALOG_TCP_START");
    if (!url || !stop || !start)
        GTEST_SKIP() << "tests/windows_ui/with-dialog-port.sh gives a server it can switch off";
    dt::ScopedLanguage scoped(dialog::kChineseLanguage);
    const std::string gone = dialog::FrameworkText(IDS_PORT_GONE);
    const std::string failed = dialog::FrameworkText(IDS_OPEN_FAILED);
    DialogRun run;
    run([&](CKorvaneDlg& d) {
        // The address itself is a name the open takes.
        auto* ports = static_cast<CComboBox*>(d.GetDlgItem(IDC_PORT));
        ports->AddString(url);
        const auto open = [&] {
            ASSERT_TRUE(ChoosePort(d, url));
            const std::size_t boxes = run.boxes.size();
            dt::Click(*d.GetDlgItem(IDC_OPEN_CLOSE));
            dt::RunEventsUntil([&] { return ShowsOpen(d) || run.boxes.size() > boxes; }, 10000);
        };
        const auto readEnergy = [&] {
            d.SetDlgItemText(IDC_ENERGY, "");
            dt::Click(*d.GetDlgItem(IDC_READ_ENERGY));
            EXPECT_TRUE(dt::RunEventsUntil([&] { return Text(d, IDC_ENERGY) == "123.45"; }, 10000))
                << Text(d, IDC_ENERGY);
        };
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_TRUE(ShowsOpen(d)) << (run.boxes.empty() ? "" : run.boxes.back());
        readEnergy();

        // The server is switched off: its connection goes with it.
        ASSERT_TRUE(StartLinux(stop)) << stop << ": " << GetLastError();
        ASSERT_TRUE(dt::RunEventsUntil(
            [&] { return !ShowsOpen(d) && Text(d, IDC_OPEN_CLOSE) == "打开"; }, 10000));
        dt::RunEventsUntil([] { return false; }, 500);
        EXPECT_EQ(run.boxes, std::vector<std::string>{gone});
        EXPECT_TRUE(d.GetDlgItem(IDC_PORT)->IsWindowEnabled());
        const auto& log = d.m_dlgMonitor.Log();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log.Row(log.size() - 2).meaning, "串口已断开");

        // Nothing listens now: the open says why, and the dialog stays closed.
        ASSERT_NO_FATAL_FAILURE(open());
        EXPECT_FALSE(ShowsOpen(d));
        ASSERT_EQ(run.boxes.size(), 2u);
        EXPECT_TRUE(run.boxes[1].starts_with(failed)) << run.boxes[1];
        EXPECT_NE(run.boxes[1].find("refused the connection"), std::string::npos) << run.boxes[1];

        // Switched on again (Wine gives no handle to wait on): 打开 until it connects.
        ASSERT_TRUE(StartLinux(start)) << start << ": " << GetLastError();
        for (int tries = 0; tries < 20 && !ShowsOpen(d); ++tries) {
            ASSERT_NO_FATAL_FAILURE(open());
            if (!ShowsOpen(d))
                dt::RunEventsUntil([] { return false; }, 250);
        }
        ASSERT_TRUE(ShowsOpen(d)) << run.boxes.back();
        readEnergy();
        dt::Click(*d.GetDlgItem(IDC_OPEN_CLOSE));
    });
    // One box said it went; every other said that nothing listened.
    EXPECT_EQ(std::count(run.boxes.begin(), run.boxes.end(), gone), 1);
    for (std::size_t i = 1; i < run.boxes.size(); ++i)
        EXPECT_NE(run.boxes[i].find("refused the connection"), std::string::npos) << run.boxes[i];
}

// A connect that nothing answers holds neither the window nor its end: 关闭 gives it up at
// once and without a box, and so does Esc, which ends the dialog.
TEST(Win32MainDialog, CloseOrEscapeWhileAPortConnectsGiveTheConnectUpAtOnce) {
    const char* url = Env("KORVANE_TEST_DIALOG_UNANSWERED");
    if (!url)
        GTEST_SKIP() << "tests/windows_ui/with-dialog-port.sh gives a server that never answers";
    dt::ScopedLanguage scoped(dialog::kChineseLanguage);
    using Clock = std::chrono::steady_clock;
    DialogRun run;
    bool ended = false;
    run([&](CKorvaneDlg& d) {
        static_cast<CComboBox*>(d.GetDlgItem(IDC_PORT))->AddString(url);
        ASSERT_TRUE(ChoosePort(d, url));
        dt::Click(*d.GetDlgItem(IDC_OPEN_CLOSE));
        EXPECT_EQ(Text(d, IDC_OPEN_CLOSE), "关闭");
        EXPECT_FALSE(d.GetDlgItem(IDC_PORT)->IsWindowEnabled());
        EXPECT_FALSE(ShowsOpen(d));
        // The window goes on handling events, and the connect goes on.
        dt::RunEventsUntil([] { return false; }, 300);
        EXPECT_EQ(Text(d, IDC_OPEN_CLOSE), "关闭");
        auto pressed = Clock::now();
        dt::Click(*d.GetDlgItem(IDC_OPEN_CLOSE));
        // Long before the connect's 3 s.
        EXPECT_LT(Clock::now() - pressed, std::chrono::milliseconds(2000));
        EXPECT_EQ(Text(d, IDC_OPEN_CLOSE), "打开");
        EXPECT_TRUE(d.GetDlgItem(IDC_PORT)->IsWindowEnabled());

        dt::Click(*d.GetDlgItem(IDC_OPEN_CLOSE));
        ASSERT_EQ(Text(d, IDC_OPEN_CLOSE), "关闭");
        pressed = Clock::now();
        dt::PressKey(d, dt::Key::Escape);
        EXPECT_LT(Clock::now() - pressed, std::chrono::milliseconds(2000));
        ended = !d.IsWindowVisible();
        EXPECT_FALSE(d.m_comm.IsOpen());
    });
    EXPECT_TRUE(ended);
    // What the connects given up would have said by themselves never came.
    EXPECT_TRUE(run.boxes.empty()) << run.boxes.front();
}

// A network port named in the user's file of them is listed by its name after the COM
// ports, once however often the file names it, and opens and reads the meter by that name.
TEST(Win32MainDialog, ANetworkPortNamedInTheFileIsListedByNameAndReadsTheMeter) {
    const char* url = Env("KORVANE_TEST_DIALOG_TCP");
    const char* start = Env("KORVANE_TEST_DIALOG_TCP_START");
    if (!url || !start)
        GTEST_SKIP() << "tests/windows_ui/with-dialog-port.sh gives a tcp:// server";
    // The server takes one connection, and the test before used it.
    ASSERT_TRUE(StartLinux(start)) << start << ": " << GetLastError();
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring folder =
        std::wstring(temp) + L"korvane-named-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring file = folder + L"\\network-ports";
    const std::string lines = std::string("# the panel\r\npanel-9 ") + url +
                              "\r\npanel-9 tcp://127.0.0.1:1\r\nbroken tcp://\r\n";
    HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(out, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
    CloseHandle(out);
    wchar_t before[MAX_PATH];
    const DWORD beforeLength = GetEnvironmentVariableW(L"KORVANE_PORT_DIR", before, MAX_PATH);
    ASSERT_TRUE(SetEnvironmentVariableW(L"KORVANE_PORT_DIR", folder.c_str()));

    dt::ScopedLanguage scoped(dialog::kChineseLanguage);
    DialogRun run;
    run([&](CKorvaneDlg& d) {
        auto* ports = static_cast<CComboBox*>(d.GetDlgItem(IDC_PORT));
        std::vector<std::string> listed;
        for (int i = 0; i < ports->GetCount(); ++i) {
            CString item;
            ports->GetLBText(i, item);
            listed.push_back(item.str());
        }
        ASSERT_FALSE(listed.empty());
        EXPECT_EQ(listed.back(), "panel-9");
        EXPECT_EQ(std::count(listed.begin(), listed.end(), "panel-9"), 1);
        EXPECT_EQ(std::count(listed.begin(), listed.end(), "broken"), 0);

        ASSERT_TRUE(ChoosePort(d, "panel-9"));
        // Wine gives no handle to wait on for the server's start: 打开 until it connects.
        for (int tries = 0; tries < 20 && !ShowsOpen(d); ++tries) {
            const std::size_t boxes = run.boxes.size();
            dt::Click(*d.GetDlgItem(IDC_OPEN_CLOSE));
            dt::RunEventsUntil([&] { return ShowsOpen(d) || run.boxes.size() > boxes; }, 10000);
            if (!ShowsOpen(d))
                dt::RunEventsUntil([] { return false; }, 250);
        }
        ASSERT_TRUE(ShowsOpen(d)) << (run.boxes.empty() ? "" : run.boxes.back());
        dt::Click(*d.GetDlgItem(IDC_READ_ENERGY));
        EXPECT_TRUE(dt::RunEventsUntil([&] { return Text(d, IDC_ENERGY) == "123.45"; }, 10000))
            << Text(d, IDC_ENERGY);
        dt::Click(*d.GetDlgItem(IDC_OPEN_CLOSE));
    });
    // Any box said only that the server was not up yet.
    for (const std::string& box : run.boxes)
        EXPECT_NE(box.find("refused the connection"), std::string::npos) << box;
    SetEnvironmentVariableW(L"KORVANE_PORT_DIR",
                            beforeLength > 0 && beforeLength < MAX_PATH ? before : nullptr);
    DeleteFileW(file.c_str());
    RemoveDirectoryW(folder.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    dt::Application application(argc, argv);
    return RUN_ALL_TESTS();
}
