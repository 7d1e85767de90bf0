// The dialog framework on the Win32 user interface, under Wine: templates built in memory
// and run by the system's dialog manager, message maps, data exchange, keys, the system
// menu and its accelerator, timers, posted notifications, message boxes, icons, the
// owner-data list and the chart's PNG.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialog/framework.h"
#include "platform/dialog/resources.h"
#include "platform/dialog/testing.h"
#include "platform/windows/utf16.h"

namespace {

namespace dialog = korvane::dialog;
namespace dt = korvane::dialog::testing;
using dialog::ControlKind;
using dialog::ControlTemplate;
using dialog::DialogTemplate;

constexpr UINT IDD_TEST = 9001;
constexpr UINT IDD_LIST = 9002;
constexpr int IDC_NAME = 1001;
constexpr int IDC_PRESS = 1002;
constexpr int IDC_LIST = 1003;
constexpr int IDC_CHART = 1004;
// OnSysCommand masks off the low four bits of a command, so this value must keep them zero: 0x0150
// & 0xFFF0 is 0x0150 again. It also lies below 0xF000, where the system's own SC_ commands begin.
constexpr UINT IDM_EXTRA = 0x0150;
constexpr UINT IDR_KEYS = 9003;
constexpr UINT IDI_TEST = 9004;
// From the WM_APP range, which neither the system nor its dialog manager uses for messages of its
// own.
constexpr UINT WM_TEST_NOTE = WM_APP + 7;

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
// The order here is the tab order the first test expects. The static control has no WS_TABSTOP and
// is passed over, so five controls give four stops. Places are in dialog units: the edit at 40, 7
// with size 70 by 14 spans 40, 7 to 110, 21.
constexpr ControlTemplate kControls[] = {
    {IDOK, ControlKind::Button, "确定", 120, 7, 50, 14, kChild | WS_TABSTOP | BS_DEFPUSHBUTTON},
    {IDC_STATIC, ControlKind::Static, "名称", 7, 9, 30, 8, kChild | SS_LEFT},
    {IDC_NAME, ControlKind::Edit, "", 40, 7, 70, 14,
     kChild | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL},
    {IDC_PRESS, ControlKind::Button, "按下", 120, 25, 50, 14, kChild | WS_TABSTOP},
    {IDCANCEL, ControlKind::Button, "取消", 120, 43, 50, 14, kChild | WS_TABSTOP},
};
// WS_SYSMENU gives the window the system menu and close box that the tests use. DS_SETFONT makes
// the font below count, and with it the base units that turn the template's places into pixels.
constexpr DialogTemplate kDialog{
    .id = IDD_TEST,
    .caption = "测试对话框",
    .x = 0,
    .y = 0,
    .cx = 180,
    .cy = 64,
    .style = DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU |
             WS_MINIMIZEBOX,
    .exStyle = 0,
    .fontName = "宋体",
    .pointSize = 9,
    .controls = kControls,
};

// LVS_OWNERDATA makes the list keep a row count but no texts; it asks its parent for a cell's text
// through LVN_GETDISPINFO, which ListDlg answers.
constexpr ControlTemplate kListControls[] = {
    {IDC_LIST, ControlKind::ListView, "", 7, 7, 300, 100,
     kChild | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_OWNERDATA | LVS_NOSORTHEADER},
    {IDC_CHART, ControlKind::Chart, "", 7, 110, 300, 80, kChild | WS_BORDER},
};
// There is no WS_VISIBLE here, so a test that needs the window on the screen calls ShowWindow
// after Create.
constexpr DialogTemplate kListDialog{
    .id = IDD_LIST,
    .caption = "列表",
    .x = 0,
    .y = 0,
    .cx = 320,
    .cy = 200,
    .style = DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME,
    .exStyle = 0,
    .fontName = "宋体",
    .pointSize = 9,
    .controls = kListControls,
};

// With FVIRTKEY the key is a virtual-key code, which for a letter is its upper-case character. The
// command is the system menu item's, so TranslateAccelerator turns Ctrl+M into WM_SYSCOMMAND
// instead of WM_COMMAND.
constexpr ACCEL kKeys[] = {{FVIRTKEY | FCONTROL, 'M', IDM_EXTRA}};
constexpr dialog::AcceleratorTable kAccelerators[] = {{IDR_KEYS, kKeys}};

// A 2-by-2 icon in two sizes, enough to tell the images apart.
const char* const kIcon16[] = {
    "16 16 2 1",        ". c #FF0000",      "  c None",         "................",
    "................", "................", "................", "................",
    "................", "................", "................", "................",
    "................", "................", "................", "................",
    "................", "................", "................"};
// The header line gives width, height, number of colours and characters per pixel; 32 rows of 32
// characters must follow it.
const char* const kIcon32[] = {"32 32 1 1",
                               "x c #00FF00",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"};
// The number beside each image has to agree with the size in its XPM header.
constexpr dialog::IconImage kIconImages[] = {{16, kIcon16}, {32, kIcon32}};
constexpr dialog::IconResource kIcons[] = {{IDI_TEST, kIconImages}};

const DialogTemplate* const kDialogs[] = {&kDialog, &kListDialog};
const dialog::ResourceModule kModule{
    .dialogs = kDialogs, .icons = kIcons, .accelerators = kAccelerators};
// Objects of one file are initialised in the order of their definitions, so this must stay below
// kModule. It is what lets the dialogs, icons and keys be found by number.
const dialog::ResourceRegistration kRegistration{kModule};

// A dialog that records what reaches it, for the tests to read during the run or after it. A test
// sets onInit and onPress before DoModal, since the dialog calls them from its own handlers.
class TestDlg : public CDialog {
public:
    TestDlg() : CDialog(IDD_TEST) {}

    // The edit's text on both sides of the run: shown when the dialog opens and replaced on OK,
    // while a cancelled dialog leaves it as it was.
    CString m_name = "初值";
    int presses = 0;
    int timerTicks = 0;
    // The commands as they came, before masking; a reader masks the low four bits again before
    // comparing.
    std::vector<UINT> sysCommands;
    std::vector<std::pair<WPARAM, DWORD>> notes;  // value, thread
    std::function<void(TestDlg&)> onInit;
    std::function<void(TestDlg&)> onPress;
    // Null until OnInitDialog has loaded the table; PreTranslateMessage checks for that, as
    // messages can come earlier.
    HACCEL keys = nullptr;

    BOOL PreTranslateMessage(MSG* msg) override {
        // The accelerators go first, before the base class treats the key as a dialog key. TRUE
        // says the message is used up, so the focused control does not get the keystroke as well.
        if (keys && TranslateAccelerator(m_hWnd, keys, msg))
            return TRUE;
        return CDialog::PreTranslateMessage(msg);
    }

protected:
    // One function for both directions: dx says whether the member goes to the control, as when
    // the dialog opens, or the control to the member, as on OK.
    void DoDataExchange(CDataExchange* dx) override {
        CDialog::DoDataExchange(dx);
        DDX_Text(dx, IDC_NAME, m_name);
    }
    BOOL OnInitDialog() override {
        // The base class comes first: it runs the data exchange that puts m_name into the edit, so
        // onInit finds the controls filled.
        CDialog::OnInitDialog();
        keys = LoadAcceleratorsResource(IDR_KEYS);
        if (onInit)
            onInit(*this);
        // TRUE leaves the focus to the dialog manager, which gives it to the first tab stop, the
        // OK button. The first test relies on this.
        return TRUE;
    }
    void OnPress() {
        // Counted before onPress runs, so a press is recorded even when onPress throws.
        ++presses;
        if (onPress)
            onPress(*this);
    }
    void OnTimer(UINT_PTR) { ++timerTicks; }
    void OnSysCommand(UINT id, LPARAM lParam) {
        // The system uses the low four bits of a WM_SYSCOMMAND for itself, so they are cleared
        // before comparing. A command of 0x0153 would still count as IDM_EXTRA.
        if ((id & 0xFFF0) == IDM_EXTRA) {
            sysCommands.push_back(id);
            return;
        }
        // What is not the test's own item must go on to the base class, or closing, moving and
        // minimizing by the system menu would stop working.
        CDialog::OnSysCommand(id, lParam);
    }
    LRESULT OnNote(WPARAM wParam, LPARAM) {
        // The thread is noted here, in the handler, to show where the message was dispatched and
        // not where it was posted.
        notes.emplace_back(wParam, GetCurrentThreadId());
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(TestDlg, CDialog)
ON_BN_CLICKED(IDC_PRESS, &TestDlg::OnPress)
ON_WM_TIMER()
ON_WM_SYSCOMMAND()
ON_MESSAGE(WM_TEST_NOTE, &TestDlg::OnNote)
END_MESSAGE_MAP()

// Runs the dialog modally, calling body once it shows; the dialog's end code.
INT_PTR RunModal(TestDlg& dlg, const std::function<void(TestDlg&)>& body) {
    // The hook is set before DoModal because that call does not return until the dialog has ended.
    // So body has to end the dialog itself, by a button, a key or EndDialog.
    dt::SetDialogShownHook([&](CDialog&) { body(dlg); });
    const INT_PTR result = dlg.DoModal();
    // The hook refers to this call's body and dialog, so it must be gone before they are.
    dt::SetDialogShownHook(nullptr);
    return result;
}

TEST(Win32Dialog, TemplateBuiltInMemoryHasItsCaptionControlsPlacesAndTabOrder) {
    TestDlg dlg;
    RunModal(dlg, [](TestDlg& d) {
        EXPECT_EQ(dt::FrameTitle(d), "测试对话框");
        CString text;
        d.GetDlgItemText(IDC_PRESS, text);
        EXPECT_EQ(text, "按下");
        // Places are the template's dialog units in the dialog font's base units.
        RECT expected{40, 7, 110, 21};
        // Turns the edit's template rectangle from dialog units into pixels, in place: right is 40
        // + 70 = 110 and bottom 7 + 14 = 21 before the conversion.
        d.MapDialogRect(&expected);
        const RECT got = dt::ControlRect(*d.GetDlgItem(IDC_NAME));
        EXPECT_EQ(got.left, expected.left);
        EXPECT_EQ(got.top, expected.top);
        EXPECT_EQ(got.right, expected.right);
        EXPECT_EQ(got.bottom, expected.bottom);
        EXPECT_EQ(dt::TabOrder(d), (std::vector<int>{IDOK, IDC_NAME, IDC_PRESS, IDCANCEL}));
        // The static text counts here, though the tab order above leaves it out.
        EXPECT_EQ(dt::Controls(d).size(), std::size(kControls));
        // The first tab stop has the focus; the edit shows the member through data exchange.
        EXPECT_EQ(CWnd::GetFocus(), d.GetDlgItem(IDOK));
        d.GetDlgItemText(IDC_NAME, text);
        EXPECT_EQ(text, "初值");
        EXPECT_TRUE(dt::FontCovers(*d.GetDlgItem(IDC_PRESS), "按下确定取消"))
            << dt::FontFamily(*d.GetDlgItem(IDC_PRESS));
        d.EndDialog(IDCANCEL);
    });
}

TEST(Win32Dialog, ButtonsEnterAndEscapeRunTheMessageMapAndDataExchange) {
    {
        TestDlg dlg;
        const INT_PTR result = RunModal(dlg, [](TestDlg& d) {
            dt::Click(*d.GetDlgItem(IDC_PRESS));
            dt::Click(*d.GetDlgItem(IDC_PRESS));
            EXPECT_EQ(d.presses, 2);
            d.SetDlgItemText(IDC_NAME, "新的名字");
            // Enter is to arrive while the edit has the focus, which shows that the default button
            // answers from another control.
            d.GetDlgItem(IDC_NAME)->SetFocus();
            // Enter in the edit presses the default button: OnOK reads the controls.
            dt::PressKey(*d.GetDlgItem(IDC_NAME), dt::Key::Enter);
        });
        EXPECT_EQ(result, IDOK);
        EXPECT_EQ(dlg.m_name, "新的名字");
    }
    {
        TestDlg dlg;
        const INT_PTR result = RunModal(dlg, [](TestDlg& d) {
            d.SetDlgItemText(IDC_NAME, "不要");
            dt::PressKey(d, dt::Key::Escape);
        });
        EXPECT_EQ(result, IDCANCEL);
        // Cancelling runs no data exchange back, so the text typed into the edit is dropped with
        // the window.
        EXPECT_EQ(dlg.m_name, "初值");
    }
    {
        TestDlg dlg;
        EXPECT_EQ(RunModal(dlg, [](TestDlg& d) { dt::CloseBox(d); }), IDCANCEL);
    }
}

TEST(Win32Dialog, SystemMenuItemAndItsAcceleratorReachOnSysCommandUnlessGreyed) {
    TestDlg dlg;
    // The item is added while the dialog initialises, so it is in place before the body presses
    // its key.
    dlg.onInit = [](TestDlg& d) {
        CMenu* menu = d.GetSystemMenu(FALSE);
        ASSERT_NE(menu, nullptr);
        menu->AppendMenu(MF_SEPARATOR);
        menu->AppendMenu(MF_STRING, IDM_EXTRA, "额外(&E)...");
    };
    RunModal(dlg, [](TestDlg& d) {
        // The system's menu holds the framework's items, in the window's language.
        HMENU system = ::GetSystemMenu(d.m_hWnd, FALSE);
        wchar_t text[64] = {};
        GetMenuStringW(system, IDM_EXTRA, text, 64, MF_BYCOMMAND);
        EXPECT_STREQ(text, L"额外(&E)...");
        // GetMenuState gives -1 for an item that does not exist, so this checks that adding an
        // item left the system's own Close in the menu.
        EXPECT_NE(GetMenuState(system, SC_CLOSE, MF_BYCOMMAND), static_cast<UINT>(-1));

        // The key goes to the edit, not to the dialog: the accelerator has to work from a child
        // control too.
        dt::PressCtrlKey(*d.GetDlgItem(IDC_NAME), 'M');
        // Stops before the element is read when no command came.
        ASSERT_EQ(d.sysCommands.size(), 1u);
        EXPECT_EQ(d.sysCommands[0] & 0xFFF0, IDM_EXTRA);
        // Greyed through the framework's menu, the item must be greyed for the system as well:
        // TranslateAccelerator then sends no command, and the count below stays at 1.
        d.GetSystemMenu(FALSE)->EnableMenuItem(IDM_EXTRA, MF_BYCOMMAND | MF_GRAYED);
        dt::PressCtrlKey(d, 'M');
        EXPECT_EQ(d.sysCommands.size(), 1u);
        d.EndDialog(IDOK);
    });
}

TEST(Win32Dialog, TimersTickUntilKilledAndPostsFromOtherThreadsArriveOnTheWindowsThread) {
    TestDlg dlg;
    RunModal(dlg, [](TestDlg& d) {
        EXPECT_EQ(d.SetTimer(5, 10), 5u);
        EXPECT_TRUE(dt::RunEventsUntil([&] { return d.timerTicks >= 3; }, 5000));
        EXPECT_TRUE(d.KillTimer(5));
        const int ticks = d.timerTicks;
        // The condition is never true, so events run for the full 100 ms, about ten periods of the
        // 10 ms timer. One that was still alive would raise the count.
        dt::RunEventsUntil([] { return false; }, 100);
        EXPECT_EQ(d.timerTicks, ticks);

        HWND window = d.m_hWnd;
        DWORD poster = 0;
        // Posting does not wait for the receiver, so the thread can be joined while this one
        // handles no events; the 50 messages wait in the queue. Sending them would hang both
        // threads. After the join, poster can be read without a lock.
        std::thread([&] {
            poster = GetCurrentThreadId();
            for (WPARAM i = 0; i < 50; ++i)
                PostMessageA(window, WM_TEST_NOTE, i, 0);
        }).join();
        ASSERT_TRUE(dt::RunEventsUntil([&] { return d.notes.size() == 50; }, 5000));
        for (size_t i = 0; i < d.notes.size(); ++i) {
            EXPECT_EQ(d.notes[i].first, i);  // in posting order
            EXPECT_EQ(d.notes[i].second, GetCurrentThreadId());
            EXPECT_NE(d.notes[i].second, poster);
        }
        d.EndDialog(IDOK);
    });
}

TEST(Win32Dialog, MessageBoxesAreSeenAnsweredAndKeepDispatchingPostedWork) {
    std::vector<dt::MessageBoxRecord> seen;
    TestDlg dlg;
    int answer = 0;
    dlg.onPress = [&](TestDlg& d) {
        // A post that arrives while the box is open is handled then.
        d.PostMessage(WM_TEST_NOTE, 42, 0);
        // Blocks inside the button's handler until the box is answered, while the box's own
        // message loop dispatches the note posted just before.
        answer = d.MessageBox("要保存吗？", "问题", MB_YESNOCANCEL | MB_ICONQUESTION);
    };
    dt::SetMessageBoxHook([&](const dt::MessageBoxRecord& box) {
        seen.push_back(box);
        // The note is already there although OnPress has not returned, so it was the box's loop
        // that delivered it.
        EXPECT_EQ(dlg.notes.size(), 1u);
        // #32770 is the window class of the system's dialogs, message boxes among them; the
        // caption picks out this one.
        HWND shown = FindWindowW(L"#32770", L"问题");
        wchar_t label[32] = {};
        GetDlgItemTextW(shown, IDYES, label, 32);
        EXPECT_STREQ(label, L"是");
        EXPECT_TRUE(dt::AnswerMessageBox(IDNO));
        // The box has just been answered with No, so the hook does not ask for it to be closed.
        return false;
    });
    RunModal(dlg, [](TestDlg& d) {
        // Returns only when the box inside onPress has been answered, so answer is set before the
        // dialog ends.
        dt::Click(*d.GetDlgItem(IDC_PRESS));
        d.EndDialog(IDOK);
    });
    dt::SetMessageBoxHook(nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "要保存吗？");
    EXPECT_EQ(seen[0].caption, "问题");
    EXPECT_FALSE(seen[0].hasOkOnly);
    EXPECT_EQ(answer, IDNO);
}

TEST(Win32Dialog, AHandlersFrameworkExceptionIsReportedAndTheWindowGoesOn) {
    std::vector<std::string> boxes;
    dt::SetMessageBoxHook([&](const dt::MessageBoxRecord& box) {
        // The texts are gathered here and compared at the end; returning true then closes the box,
        // without which the click would not come back.
        boxes.push_back(box.text);
        return true;
    });
    TestDlg dlg;
    // Thrown out of a message handler: the framework has to catch it before it reaches the
    // system's code that called the window procedure, and shows its text in a message box.
    dlg.onPress = [](TestDlg&) { throw CInvalidArgException(); };
    RunModal(dlg, [](TestDlg& d) {
        dt::Click(*d.GetDlgItem(IDC_PRESS));
        // The second click shows that the window still handles messages after the first exception.
        // Both presses count, because OnPress counts before it calls onPress.
        dt::Click(*d.GetDlgItem(IDC_PRESS));
        EXPECT_EQ(d.presses, 2);
        d.EndDialog(IDOK);
    });
    dt::SetMessageBoxHook(nullptr);
    EXPECT_EQ(boxes, (std::vector<std::string>{"参数无效。", "参数无效。"}));
}

TEST(Win32Dialog, IconsKeepAnImageForEachSizeFromTheirXpm) {
    HICON icon = LoadIconResource(IDI_TEST);
    ASSERT_NE(icon, nullptr);
    // Asking again for the same number gives the same handle, not a second icon; a number that is
    // not registered gives null.
    EXPECT_EQ(LoadIconResource(IDI_TEST), icon);
    EXPECT_EQ(LoadIconResource(IDI_TEST + 1), nullptr);
    TestDlg dlg;
    RunModal(dlg, [icon](TestDlg& d) {
        // TRUE sets the large icon and FALSE the small one. The same handle goes to both, and the
        // framework picks the 32 or the 16 pixel image from it.
        d.SetIcon(icon, TRUE);
        d.SetIcon(icon, FALSE);
        EXPECT_TRUE(dt::WindowIconMatches(d, icon, 32));
        EXPECT_TRUE(dt::WindowIconMatches(d, icon, 16));
        // Gives the width of the icon's colour bitmap, by which the two images are told apart.
        const auto colourAt = [](HICON shown) {
            ICONINFO info{};
            GetIconInfo(shown, &info);
            BITMAP bitmap{};
            GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap);
            // GetIconInfo makes new bitmaps that the caller has to delete. The width is still
            // there afterwards, since GetObjectW copied it into bitmap.
            DeleteObject(info.hbmColor);
            DeleteObject(info.hbmMask);
            return bitmap.bmWidth;
        };
        EXPECT_EQ(colourAt(d.GetIcon(TRUE)), 32);
        EXPECT_EQ(colourAt(d.GetIcon(FALSE)), 16);
        d.EndDialog(IDOK);
    });
}

class ListDlg : public CDialog {
public:
    ListDlg() : CDialog(IDD_LIST) {}
    int asked = 0;
    int doubleClicks = 0;
    // Holds the text of the last cell asked for. It is a member because the list reads it through
    // pszText after the handler has returned; the next request overwrites it.
    std::string m_cell;

protected:
    void OnDoubleClick(NMHDR*, LRESULT*) { ++doubleClicks; }
    void OnGetDispInfo(NMHDR* header, LRESULT*) {
        // NMHDR is the first member of the larger structure, so the header's address is also the
        // address of the whole.
        auto* info = reinterpret_cast<NMLVDISPINFO*>(header);
        ++asked;
        m_cell =
            "行" + std::to_string(info->item.iItem) + "列" + std::to_string(info->item.iSubItem);
        info->item.pszText = m_cell.data();
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ListDlg, CDialog)
ON_NOTIFY(LVN_GETDISPINFO, IDC_LIST, &ListDlg::OnGetDispInfo)
ON_NOTIFY(NM_DBLCLK, IDC_LIST, &ListDlg::OnDoubleClick)
END_MESSAGE_MAP()

TEST(Win32Dialog, OwnerDataListAsksItsParentInUtf8AndHoldsAHundredThousandRows) {
    ListDlg dlg;
    ASSERT_TRUE(dlg.Create(IDD_LIST, nullptr));
    auto* list = static_cast<CListCtrl*>(dlg.GetDlgItem(IDC_LIST));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->InsertColumn(0, "时间", LVCFMT_LEFT, 80), 0);
    EXPECT_EQ(list->InsertColumn(1, "方向", LVCFMT_LEFT, 60), 1);
    EXPECT_EQ(list->GetColumnCount(), 2);
    char heading[32] = {};
    LVCOLUMN column{};
    column.mask = LVCF_TEXT;
    column.pszText = heading;
    // The size includes the terminating zero; the heading takes six bytes in UTF-8 and fits.
    column.cchTextMax = sizeof heading;
    ASSERT_TRUE(list->GetColumn(1, &column));
    EXPECT_STREQ(heading, "方向");
    // Sets the count alone; no row is stored, which is why a hundred thousand cost nothing here.
    list->SetItemCountEx(100000);
    EXPECT_EQ(list->GetItemCount(), 100000);
    // The text is not in the list: the call goes through OnGetDispInfo, which builds it from row
    // 99999 and column 1.
    EXPECT_EQ(list->GetItemText(99999, 1), "行99999列1");
    EXPECT_TRUE(list->EnsureVisible(99999, FALSE));
    dt::ProcessEvents();
    // Only the rows in view are asked for.
    EXPECT_LT(dlg.asked, 1000);
    // Shows that the list scrolled to its end. If six rows fitted, the top row would be 99994, and
    // the sum 100000.
    EXPECT_GE(list->GetTopIndex() + list->GetCountPerPage(), 99999);
    EXPECT_TRUE(list->DeleteAllItems());
    EXPECT_EQ(list->GetItemCount(), 0);
    EXPECT_TRUE(dlg.DestroyWindow());
    EXPECT_EQ(dlg.m_hWnd, nullptr);
}

TEST(Win32Dialog, AListsSelectionIsSetAndReadAndADoubleClickOnARowTellsItsParent) {
    ListDlg dlg;
    ASSERT_TRUE(dlg.Create(IDD_LIST, nullptr));
    auto* list = static_cast<CListCtrl*>(dlg.GetDlgItem(IDC_LIST));
    ASSERT_NE(list, nullptr);
    list->InsertColumn(0, "名称", LVCFMT_LEFT, 80);
    list->SetItemCountEx(10);
    // A search from -1 starts before the first row, and a result of -1 means that no row matched.
    EXPECT_EQ(list->GetNextItem(-1, LVNI_SELECTED), -1);
    EXPECT_TRUE(list->SetItemState(4, LVIS_SELECTED, LVIS_SELECTED));
    EXPECT_EQ(list->GetNextItem(-1, LVNI_SELECTED), 4);
    // The search starts after the row given, so row 4 does not find itself.
    EXPECT_EQ(list->GetNextItem(4, LVNI_SELECTED), -1);
    // Row -1 stands for all rows. The mask names the selected bit and the new state is 0, so just
    // that bit is cleared.
    EXPECT_TRUE(list->SetItemState(-1, 0, LVIS_SELECTED));
    EXPECT_EQ(list->GetNextItem(-1, LVNI_SELECTED), -1);
    // A double click on the first row, where the system's list view puts it.
    RECT row{};
    // On the way in, left tells the list view which rectangle is wanted; on the way out the
    // structure holds the rectangle itself.
    row.left = LVIR_BOUNDS;
    ASSERT_TRUE(::SendMessageW(list->m_hWnd, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&row)));
    const LPARAM at = MAKELPARAM((row.left + row.right) / 2, (row.top + row.bottom) / 2);
    ::SendMessageW(list->m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, at);
    ::SendMessageW(list->m_hWnd, WM_LBUTTONUP, 0, at);
    ::SendMessageW(list->m_hWnd, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
    ::SendMessageW(list->m_hWnd, WM_LBUTTONUP, 0, at);
    // The clicks above follow the system's order of down, up, double click, up. The first press
    // selects the row, and the double click then reaches OnDoubleClick through the parent's
    // message map.
    dt::ProcessEvents();
    EXPECT_EQ(dlg.doubleClicks, 1);
    EXPECT_EQ(list->GetNextItem(-1, LVNI_SELECTED), 0);
    EXPECT_TRUE(dlg.DestroyWindow());
}

TEST(Win32Dialog, ChartKeepsItsCapZoomsAndSavesAPngOfItsSize) {
    ListDlg dlg;
    ASSERT_TRUE(dlg.Create(IDD_LIST, nullptr));
    auto* chart = static_cast<CChartCtrl*>(dlg.GetDlgItem(IDC_CHART));
    ASSERT_NE(chart, nullptr);
    chart->SetSeriesName(0, "电量");
    chart->SetPointCap(3);
    for (int i = 0; i < 5; ++i)
        chart->AddPoint(0, 1'700'000'000'000 + i * 1000, i * 1.5);
    // Five points went in with a cap of 3, so those for i = 0 and 1 were dropped. The first one
    // left is i = 2, with time 1'700'000'002'000 and value 2 * 1.5 = 3.0.
    EXPECT_EQ(chart->GetPointCount(0), 3);
    std::int64_t t = 0;
    double v = 0;
    ASSERT_TRUE(chart->GetPoint(0, 0, &t, &v));
    EXPECT_EQ(t, 1'700'000'002'000);
    EXPECT_DOUBLE_EQ(v, 3.0);
    // Index 3 is one past the three points kept, and series 2 has been given none; both are
    // refused.
    EXPECT_FALSE(chart->GetPoint(0, 3, &t, &v));
    EXPECT_FALSE(chart->GetPoint(2, 0, &t, &v));
    // The last series is the right axis's; a point that is not a number breaks its line.
    chart->AddPoint(CChartCtrl::kSeries - 1, 1'700'000'003'000, 2.0);
    chart->AddPoint(CChartCtrl::kSeries - 1, 1'700'000'004'000, std::nan(""));
    // The point that is not a number is stored and counted like the other.
    EXPECT_EQ(chart->GetPointCount(CChartCtrl::kSeries - 1), 2);
    EXPECT_FALSE(chart->GetPoint(CChartCtrl::kSeries, 0, &t, &v));

    RECT rect;
    chart->GetClientRect(&rect);
    // A drag across the plot zooms; a double click shows every point again.
    const LPARAM from =
        MAKELPARAM(static_cast<WORD>(rect.right / 3), static_cast<WORD>(rect.bottom / 2));
    // Same height as the start, from one third of the width to two thirds, so the drag is purely
    // horizontal.
    const LPARAM to =
        MAKELPARAM(static_cast<WORD>(rect.right * 2 / 3), static_cast<WORD>(rect.bottom / 2));
    chart->ShowWindow(SW_SHOW);
    // The template leaves the dialog hidden, so it is shown and its pending messages are handled
    // before the mouse messages come.
    dlg.ShowWindow(SW_SHOW);
    dt::ProcessEvents();
    chart->SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, from);
    chart->SendMessage(WM_MOUSEMOVE, MK_LBUTTON, to);
    chart->SendMessage(WM_LBUTTONUP, 0, to);
    EXPECT_TRUE(chart->IsZoomed());
    chart->SendMessage(WM_LBUTTONDBLCLK, MK_LBUTTON, to);
    EXPECT_FALSE(chart->IsZoomed());

    // Into the temporary folder: the working directory may be the source tree.
    char folder[MAX_PATH];
    // GetTempPathA gives 0 when it fails. The path ends in a backslash, so the file name can
    // follow directly.
    ASSERT_GT(GetTempPathA(MAX_PATH, folder), 0u);
    const std::string path = std::string(folder) + "korvane_chart_test.png";
    ASSERT_TRUE(chart->SaveImage(path.c_str()));
    // Binary, because text mode would change the line ends that are part of the PNG signature.
    std::ifstream file(path, std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // 33 bytes are the 8 of the signature and the 25 of the header chunk, so the reads below stay
    // within the data.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Reads a big-endian 32-bit number, as PNG stores them: the bytes 00 00 01 2C give 300. The
    // casts keep a byte of 0x80 or more from turning negative.
    const auto word = [&](size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) |
               (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) |
               static_cast<unsigned char>(png[at + 3]);
    };
    // The header chunk has the width at offset 16 and the height at 20. A client rectangle starts
    // at 0, 0, so right and bottom are the chart's size.
    EXPECT_EQ(word(16), static_cast<unsigned>(rect.right));
    EXPECT_EQ(word(20), static_cast<unsigned>(rect.bottom));
    std::remove(path.c_str());
    EXPECT_FALSE(chart->SaveImage(""));
    chart->DeleteAllPoints();
    EXPECT_EQ(chart->GetPointCount(0), 0);
    dlg.DestroyWindow();
}

// The system's save dialog, answered as an operator would: a name typed without its
// extension gets the default one, and the path chosen comes back in UTF-8.
TEST(Win32Dialog, TheSystemsSaveDialogGivesThePathWithTheDefaultExtension) {
    wchar_t folder[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, folder);
    // Static because the timer's callback is a plain function pointer: its lambda can capture
    // nothing, but it can reach a static.
    static std::wstring typed;
    typed = std::wstring(folder) + L"\\通讯记录";
    TestDlg dlg;
    CString chosen;
    INT_PTR answer = 0;
    dlg.onPress = [&](TestDlg& d) {
        // Once the dialog shows: the name typed into it, then its OK.
        SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR id, DWORD) {
            // The timer fires every 50 ms, and the callback returns without effect until the save
            // dialog exists.
            HWND box = FindWindowW(L"#32770", L"另存为");
            if (!box)
                return;
            // From here the dialog is found, so the timer stops and the name is entered a single
            // time.
            KillTimer(nullptr, id);
            HWND name = GetDlgItem(box, 0x47C);  // the explorer-style dialog's name field
            if (!name)
                name = GetDlgItem(box, 0x480);
            SetWindowTextW(name, typed.c_str());
            // Posted, not sent: the callback returns first, and the dialog handles its OK from its
            // own message loop.
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        });
        CFileDialog dialog(FALSE, "csv", "x.csv", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                           "CSV 文件 (*.csv)|*.csv|所有文件 (*.*)|*.*||", &d);
        // Runs its own message loop, which is what lets the timer set above fire while this call
        // waits.
        answer = dialog.DoModal();
        chosen = dialog.GetPathName();
    };
    RunModal(dlg, [](TestDlg& d) {
        dt::Click(*d.GetDlgItem(IDC_PRESS));
        d.EndDialog(IDOK);
    });
    EXPECT_EQ(answer, IDOK);
    // The name was typed without an extension, so the "csv" handed to CFileDialog is added: 通讯记录
    // becomes 通讯记录.csv.
    const std::string expected = korvane::platform::Utf8(typed) + ".csv";
    EXPECT_EQ(chosen.str(), expected);
}

TEST(Win32Dialog, ModelessDialogIsCentredOverItsOwnerAndGoesWithIt) {
    TestDlg owner;
    RunModal(owner, [](TestDlg& d) {
        ListDlg list;
        ASSERT_TRUE(list.Create(IDD_LIST, &d));
        list.ShowWindow(SW_SHOW);
        RECT a;
        RECT b;
        ::GetWindowRect(d.m_hWnd, &a);
        ::GetWindowRect(list.m_hWnd, &b);
        // Compares the two centres; the 2 pixels allow for halves lost in whole-number division.
        EXPECT_NEAR((a.left + a.right) / 2, (b.left + b.right) / 2, 2);
        EXPECT_FALSE(list.Create(IDD_LIST, &d));  // exists already
        EXPECT_TRUE(list.DestroyWindow());
        // A second destroy finds no window and says so; the object itself stays usable, as the
        // next Create shows.
        EXPECT_FALSE(list.DestroyWindow());
        ASSERT_TRUE(list.Create(IDD_LIST, &d));  // and may come again
        d.EndDialog(IDOK);
    });
}

}  // namespace

// GoogleTest takes its own options out of argc and argv first, so the application object sees what
// remains. That object is a local of main and so lives until all tests have run.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    dt::Application application(argc, argv);
    return RUN_ALL_TESTS();
}
