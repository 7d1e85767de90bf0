// The framework's parts for a window beside a modal dialog: a modeless dialog and its
// life, the owner-data report list, timers, accelerator keys and the file dialog.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialog/framework.h"
#include "platform/dialog/testing.h"
#include "ui_test_support.h"

namespace {

namespace dt = korvane::dialog::testing;
using korvane::dialog::AcceleratorTable;
using korvane::dialog::ControlKind;
using korvane::dialog::ControlTemplate;
using korvane::dialog::DialogTemplate;
using korvane::uitest::BoxRecorder;
using korvane::uitest::DialogScript;

constexpr UINT kOwnerDialog = 600;
constexpr UINT kToolDialog = 601;
constexpr UINT kKeys = 602;
constexpr UINT kFarToolDialog = 603;   // placed far beyond the screen's edge
// Windows keeps the low four bits of a WM_SYSCOMMAND id for itself, so an added item needs them
// clear and must stay below 0xF000. 0x0020 meets both.
constexpr UINT kOpenTool = 0x0020;     // a system menu item of the owner
constexpr UINT kPlainCommand = 40001;  // a command outside the menu
constexpr int kList = 3000;
constexpr int kToolButton = 3001;

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
// WS_VISIBLE lets the modeless window show as soon as it is created, since no test calls
// ShowWindow.
constexpr DWORD kStyle = DS_SETFONT | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU;

constexpr ControlTemplate kOwnerControls[] = {
    {IDOK, ControlKind::Button, "确定", 10, 10, 50, 14, kChild | WS_TABSTOP | BS_DEFPUSHBUTTON},
};
// With LVS_OWNERDATA the list holds a row count but no cell text. It asks for each text through
// LVN_GETDISPINFO, which CToolDlg answers.
constexpr ControlTemplate kToolControls[] = {
    {kList, ControlKind::ListView, "", 5, 5, 180, 80,
     kChild | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_OWNERDATA},
    {kToolButton, ControlKind::Button, "按钮", 5, 90, 50, 14, kChild | WS_TABSTOP},
};
constexpr DialogTemplate kOwnerTemplate{
    kOwnerDialog, "主窗口", 0, 0, 100, 40, kStyle | DS_MODALFRAME, 0, "宋体", 9, kOwnerControls};
constexpr DialogTemplate kToolTemplate{kToolDialog, "工具窗口", 0,      0, 190,          110,
                                       kStyle,      0,          "宋体", 9, kToolControls};
// Shares kToolControls with the normal template, because CToolDlg::OnInitDialog needs kList
// whichever template it is created from.
constexpr DialogTemplate kFarToolTemplate{
    kFarToolDialog, "工具窗口", 3000, 2000, 190, 110, kStyle, 0, "宋体", 9, kToolControls};
constexpr const DialogTemplate* kDialogs[] = {&kOwnerTemplate, &kToolTemplate, &kFarToolTemplate};
// FVIRTKEY entries match key codes, not characters, so letter case plays no part, and the
// modifiers must match exactly.
constexpr ACCEL kKeyEntries[] = {
    {FVIRTKEY | FCONTROL, 'M', kOpenTool},
    {FVIRTKEY | FCONTROL | FSHIFT, 'P', kPlainCommand},
};
constexpr AcceleratorTable kAccelerators[] = {{kKeys, kKeyEntries}};
// Must stay above kRegistration: objects at namespace scope in one file are initialized in the
// order they are defined.
const korvane::dialog::ResourceModule kModule{.dialogs = kDialogs, .accelerators = kAccelerators};
const korvane::dialog::ResourceRegistration kRegistration{kModule};

// A modeless window with a list whose cells read "r<row>c<column>".
class CToolDlg : public CDialog {
public:
    CToolDlg() : CDialog(kToolDialog) {}

    // The result is dereferenced unchecked, so call this only while the window exists. After
    // closing, GetDlgItem(kList) gives null.
    CListCtrl& List() { return *static_cast<CListCtrl*>(GetDlgItem(kList)); }

    // Belongs to the object, not the window, so the count carries on when the window is closed and
    // opened again.
    int ticks = 0;
    int lastTick = 0;  // stop the timer at this tick (0: never)
    std::vector<std::string> log;

protected:
    // Runs for every new window. The columns go with the old list control, so they have to be
    // inserted each time.
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        List().InsertColumn(0, "甲", LVCFMT_LEFT, 60);
        List().InsertColumn(1, "乙", LVCFMT_LEFT, 60);
        return TRUE;
    }
    // Escape and the close box both end up here. A modeless window has no modal loop to end, so it
    // is destroyed, while the object and its log remain readable.
    void OnCancel() override {
        log.push_back("cancel");
        DestroyWindow();
    }
    // Builds the text from the row and column asked for: row 7, column 1 gives "r7c1". Column 0 is
    // copied into the list's buffer, cut to cchTextMax; other columns hand over a pointer.
    void OnGetDispInfo(NMHDR* header, LRESULT* result) {
        auto* info = reinterpret_cast<NMLVDISPINFO*>(header);
        // Kept in a member because pszText may still point at it after this handler returns. A
        // local string would leave that pointer dangling.
        m_text = std::string("r")
                     .append(std::to_string(info->item.iItem))
                     .append("c")
                     .append(std::to_string(info->item.iSubItem));
        // Both ways a parent may answer: into the list's buffer, or with a text of its own.
        if (info->item.iSubItem == 0)
            std::snprintf(info->item.pszText, static_cast<size_t>(info->item.cchTextMax), "%s",
                          m_text.c_str());
        else
            info->item.pszText = m_text.data();
        *result = 0;
    }
    void OnTimer(UINT_PTR id) {
        ++ticks;
        // The count is raised before this test, so it is at least 1 here and a lastTick of 0 never
        // matches. With lastTick 3, the third tick stops the timer from inside its own handler.
        if (ticks == lastTick)
            KillTimer(id);
    }
    void OnButton() { log.push_back("button"); }

    DECLARE_MESSAGE_MAP()

private:
    // Overwritten by each request, so a pointer handed out earlier is good only until the next
    // cell is asked for.
    std::string m_text;
};

BEGIN_MESSAGE_MAP(CToolDlg, CDialog)
ON_NOTIFY(LVN_GETDISPINFO, kList, &CToolDlg::OnGetDispInfo)
ON_WM_TIMER()
ON_BN_CLICKED(kToolButton, &CToolDlg::OnButton)
END_MESSAGE_MAP()

// A modal dialog that owns the tool window, opened from its system menu or Ctrl+M.
class COwnerDlg : public CDialog {
public:
    COwnerDlg() : CDialog(kOwnerDialog) {}

    // Held by value, so its counters and log can still be read after the modal run, and the same
    // object can be opened again.
    CToolDlg tool;
    std::vector<std::string> log;

    // Sees each message before normal dialog handling; a nonzero result means the key was used up.
    // An id found in the system menu arrives as WM_SYSCOMMAND, another id as WM_COMMAND, so Ctrl+M
    // reaches OnSysCommand and Ctrl+Shift+P reaches OnPlain.
    BOOL PreTranslateMessage(MSG* msg) override {
        return TranslateAccelerator(m_hWnd, LoadAcceleratorsResource(kKeys), msg);
    }

protected:
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        // FALSE asks for the window's own changeable copy of the menu; TRUE would reset it. Ctrl+M
        // depends on this item being there.
        GetSystemMenu(FALSE)->AppendMenu(MF_STRING, kOpenTool, "工具(&T)");
        return TRUE;
    }
    void OnSysCommand(UINT id, LPARAM lParam) {
        if (id != kOpenTool) {
            // Moving, closing and the other standard system commands need the base class to act on
            // them.
            CDialog::OnSysCommand(id, lParam);
            return;
        }
        // Logged before the check for an open window, so the log counts requests, not windows
        // created.
        log.push_back("open tool");
        // The object can hold one window at a time, so a second request leaves the open one alone.
        if (!tool.GetSafeHwnd())
            tool.Create(kToolDialog, this);
    }
    void OnPlain() { log.push_back("plain command"); }

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(COwnerDlg, CDialog)
ON_WM_SYSCOMMAND()
ON_COMMAND(kPlainCommand, &COwnerDlg::OnPlain)
END_MESSAGE_MAP()

class Modeless : public ::testing::Test {
protected:
    // Runs the owner modally with action once it shows, then ends it.
    void Run(const std::function<void(COwnerDlg&)>& action) {
        // Capturing by reference works because DoModal returns only after this action has run. The
        // action gets the fixture's owner, whose type gives access to tool and log.
        script.actions[kOwnerDialog] = [&](CDialog& shown) {
            action(owner);
            // A failed ASSERT in a test's lambda leaves only that lambda, so this line is still
            // reached and the modal loop ends.
            shown.EndDialog(IDOK);
        };
        owner.DoModal();
    }

    BoxRecorder boxes;
    DialogScript script;
    COwnerDlg owner;
};

TEST_F(Modeless, OpensBesideItsEnabledOwnerTakesInputAndClosesOnEscapeAndTheCloseBox) {
    const std::vector<std::pair<const char*, std::function<void(CToolDlg&)>>> closings = {
        {"Escape", [](CToolDlg& t) { dt::PressKey(t, dt::Key::Escape); }},
        {"close box", [](CToolDlg& t) { dt::CloseBox(t); }},
    };
    Run([&](COwnerDlg& d) {
        for (const auto& [name, close] : closings) {
            SCOPED_TRACE(name);
            // SendMessage returns after OnSysCommand has finished, so the handle can be checked at
            // once.
            d.SendMessage(WM_SYSCOMMAND, kOpenTool, 0);
            ASSERT_NE(d.tool.GetSafeHwnd(), nullptr);
            EXPECT_TRUE(d.tool.IsWindowVisible());
            EXPECT_TRUE(d.IsWindowEnabled());
            EXPECT_EQ(d.tool.GetParent(), &d);
            // The modal owner does not keep input from the window it owns.
            dt::Click(*d.tool.GetDlgItem(kToolButton));
            EXPECT_EQ(d.tool.log, std::vector<std::string>{"button"});
            close(d.tool);
            // Lets events run until the window is gone, for at most 3000 ms, so the close need not
            // finish within the call.
            ASSERT_TRUE(dt::RunEventsUntil([&] { return !d.tool.GetSafeHwnd(); }, 3000));
            EXPECT_EQ(d.tool.log, (std::vector<std::string>{"button", "cancel"}));
            // The second round uses the same object and expects a log starting with "button".
            d.tool.log.clear();
            EXPECT_TRUE(d.IsWindowVisible());
        }
    });
}

TEST_F(Modeless, TheOwnersEndTakesTheOpenWindowAlong) {
    Run([&](COwnerDlg& d) {
        d.SendMessage(WM_SYSCOMMAND, kOpenTool, 0);
        ASSERT_NE(d.tool.GetSafeHwnd(), nullptr);
        d.tool.List().SetItemCountEx(3);
        // Left running on purpose: the checks after the run show that it stops with the window.
        d.tool.SetTimer(1, 10);
    });
    EXPECT_EQ(owner.tool.GetSafeHwnd(), nullptr);
    EXPECT_EQ(owner.tool.GetDlgItem(kList), nullptr);
    // Nothing of it runs any more, and it can be opened again.
    const int ticks = owner.tool.ticks;
    // The condition is never true, so this handles events for the full 100 ms, time enough for
    // several ticks of a surviving 10 ms timer.
    dt::RunEventsUntil([] { return false; }, 100);
    EXPECT_EQ(owner.tool.ticks, ticks);
    Run([&](COwnerDlg& d) {
        d.SendMessage(WM_SYSCOMMAND, kOpenTool, 0);
        EXPECT_NE(d.tool.GetSafeHwnd(), nullptr);
        // The count of 3 set in the first run belonged to the destroyed list control.
        EXPECT_EQ(d.tool.List().GetItemCount(), 0);
    });
    EXPECT_EQ(owner.log, (std::vector<std::string>{"open tool", "open tool"}));
}

TEST_F(Modeless, APlaceBeyondTheScreenIsPulledBackOntoIt) {
    Run([&](COwnerDlg& d) {
        // The id given to Create picks the template here, although the constructor named
        // kToolDialog.
        ASSERT_TRUE(d.tool.Create(kFarToolDialog, &d));
        RECT rect;
        d.tool.GetWindowRect(&rect);
        EXPECT_GE(rect.left, 0);
        EXPECT_GE(rect.top, 0);
        EXPECT_LE(rect.right, GetSystemMetrics(SM_CXSCREEN));
        EXPECT_LE(rect.bottom, GetSystemMetrics(SM_CYSCREEN));
        // An empty rectangle could pass the four bounds above, so the width is checked too.
        EXPECT_GT(rect.right, rect.left);
    });
}

TEST_F(Modeless, IsPlacedBesideItsOwnerOnTheSideWithRoom) {
    Run([&](COwnerDlg& d) {
        ASSERT_TRUE(d.tool.Create(kToolDialog, &d));
        RECT owner, tool;
        d.GetWindowRect(&owner);
        d.tool.GetWindowRect(&tool);
        const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
        const int ownerWidth = owner.right - owner.left;
        const int toolWidth = tool.right - tool.left;
        // The cases below need a screen wide enough for both windows side by side.
        ASSERT_LT(ownerWidth + toolWidth, screenWidth);
        struct Case {
            const char* name;
            int ownerLeft;
            bool toTheRight;
        };
        // On a screen 1000 wide with an owner 200 wide, the second case puts the owner at 800 to
        // 1000, leaving room only on its left.
        const Case cases[] = {
            {"room on the right", 0, true},
            {"at the right edge", screenWidth - ownerWidth, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            d.MoveWindow(c.ownerLeft, 50, ownerWidth, owner.bottom - owner.top);
            // The owner has just moved, so the placement is asked for again.
            PlaceWindowBeside(d.tool, d);
            d.GetWindowRect(&owner);
            d.tool.GetWindowRect(&tool);
            if (c.toTheRight) {
                EXPECT_GE(tool.left, owner.right);
            } else {
                EXPECT_LE(tool.right, owner.left);
            }
            EXPECT_EQ(tool.top, owner.top);
            EXPECT_GE(tool.left, 0);
            EXPECT_LE(tool.right, screenWidth);
        }
    });
}

TEST_F(Modeless, CtrlKeysOfTheTableChooseTheMenuItemOrSendTheCommand) {
    Run([&](COwnerDlg& d) {
        dt::PressKey(d, dt::Key::Space);  // no accelerator
        dt::PressCtrlKey(d, 'P');         // Ctrl+P: the table wants Ctrl+Shift+P
        EXPECT_EQ(d.log, std::vector<std::string>{});
        // Lower case here and upper case further down: both stand for the same key.
        dt::PressCtrlKey(d, 'm');
        EXPECT_EQ(d.log, std::vector<std::string>{"open tool"});
        EXPECT_NE(d.tool.GetSafeHwnd(), nullptr);

        // Hands the table a bare P key press directly; 0 means that no entry took it.
        MSG msg{d.m_hWnd, WM_KEYDOWN, 'P', 0, 0, {0, 0}};
        EXPECT_EQ(TranslateAccelerator(d.m_hWnd, LoadAcceleratorsResource(kKeys), &msg), 0);
        // This number is also kFarToolDialog, so a dialog's id must not be found as an accelerator
        // table.
        EXPECT_EQ(LoadAcceleratorsResource(kKeys + 1), nullptr);
        // A greyed item takes its key but does nothing.
        d.GetSystemMenu(FALSE)->EnableMenuItem(kOpenTool, MF_GRAYED);
        dt::PressCtrlKey(d, 'M');
        // The tool window is already open, but a second request would still have added a log
        // entry, so the unchanged log shows that OnSysCommand did not run.
        EXPECT_EQ(d.log, std::vector<std::string>{"open tool"});
    });
}

TEST_F(Modeless, OwnerDataListAsksItsParentForEachCell) {
    Run([&](COwnerDlg& d) {
        d.SendMessage(WM_SYSCOMMAND, kOpenTool, 0);
        CListCtrl& list = d.tool.List();
        EXPECT_EQ(list.GetColumnCount(), 2);
        char caption[16] = {};
        // The caller supplies the text buffer and its size; the mask says which fields to fill.
        LVCOLUMN column{LVCF_TEXT | LVCF_WIDTH, 0, 0, caption, sizeof caption, 0};
        ASSERT_TRUE(list.GetColumn(0, &column));
        EXPECT_STREQ(caption, "甲");
        EXPECT_EQ(column.cx, 60);
        EXPECT_FALSE(list.GetColumn(2, &column));

        EXPECT_EQ(list.GetItemCount(), 0);
        list.SetItemCountEx(100000);
        EXPECT_EQ(list.GetItemCount(), 100000);
        // This cell and the next use columns 0 and 1, covering both ways OnGetDispInfo answers.
        EXPECT_EQ(list.GetItemText(99999, 0).str(), "r99999c0");
        EXPECT_EQ(list.GetItemText(7, 1).str(), "r7c1");
        // Rows count from 0, so 100000 is one past the last and gives empty text.
        EXPECT_EQ(list.GetItemText(100000, 0).str(), "");
        EXPECT_TRUE(list.EnsureVisible(99999, FALSE));
        // A loose bound, since the top row depends on how many rows fit on a page.
        EXPECT_GT(list.GetTopIndex(), 99000);
        EXPECT_GT(list.GetCountPerPage(), 0);
        EXPECT_FALSE(list.EnsureVisible(100000, FALSE));
        list.SetItemCountEx(5);
        EXPECT_EQ(list.GetItemCount(), 5);
        list.DeleteAllItems();
        EXPECT_EQ(list.GetItemCount(), 0);
    });
}

TEST_F(Modeless, TimersTickUntilKilledAlsoFromTheirOwnHandler) {
    Run([&](COwnerDlg& d) {
        d.SendMessage(WM_SYSCOMMAND, kOpenTool, 0);
        CToolDlg& tool = d.tool;
        EXPECT_FALSE(tool.KillTimer(7));
        tool.lastTick = 3;
        EXPECT_EQ(tool.SetTimer(7, 1), 7u);
        ASSERT_TRUE(dt::RunEventsUntil([&] { return tool.ticks >= 3; }, 5000));
        // Gives a timer that outlived KillTimer 50 ms to push the count past 3.
        dt::RunEventsUntil([] { return false; }, 50);
        EXPECT_EQ(tool.ticks, 3);
        EXPECT_FALSE(tool.KillTimer(7));
    });
    // Never created, so there is no window to own a timer and SetTimer returns 0.
    CToolDlg closed;
    EXPECT_EQ(closed.SetTimer(1, 10), 0u);
}

TEST(FileDialog, AsksTheHookInsteadOfShowingAndGivesThePathChosen) {
    std::vector<dt::FileDialogRecord> asked;
    std::optional<std::string> answer = "/tmp/out.csv";
    // The hook refers to the locals asked and answer, so it has to be removed before they go out
    // of scope.
    dt::SetFileDialogHook([&](const dt::FileDialogRecord& record) {
        asked.push_back(record);
        return answer;
    });
    CFileDialog save(FALSE, "csv", "记录.csv", OFN_OVERWRITEPROMPT, "CSV 文件 (*.csv)|*.csv||");
    EXPECT_EQ(save.DoModal(), IDOK);
    EXPECT_EQ(save.GetPathName().str(), "/tmp/out.csv");
    // An empty answer stands for the user cancelling; the hook reads it at the next call.
    answer.reset();
    CFileDialog open(TRUE);
    EXPECT_EQ(open.DoModal(), IDCANCEL);
    EXPECT_EQ(open.GetPathName().str(), "");
    dt::SetFileDialogHook(nullptr);

    // Stops the test here if a record is missing, before the indexing below.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_FALSE(asked[0].open);
    EXPECT_EQ(asked[0].defaultExtension, "csv");
    EXPECT_EQ(asked[0].fileName, "记录.csv");
    EXPECT_EQ(asked[0].filter, "CSV 文件 (*.csv)|*.csv||");
    EXPECT_TRUE(asked[1].open);
}

}  // namespace
