// The dialog framework with a dialog of the test's own: message maps, modal runs and
// keys, controls, message boxes in nested loops, the system menu and the layout.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialog/framework.h"
#include "platform/dialog/testing.h"
#include "ui_test_support.h"

namespace {

namespace dt = korvane::dialog::testing;
using korvane::dialog::ControlKind;
using korvane::dialog::ControlTemplate;
using korvane::dialog::DialogTemplate;
using korvane::uitest::BoxRecorder;
using korvane::uitest::DialogScript;
using korvane::uitest::kStillOpen;

// Also the key under which the script finds the action for this dialog.
constexpr UINT kTestDialog = 500;
// Values from WM_USER up are free for an application's own messages.
constexpr UINT kTestMessage = WM_USER + 7;
constexpr int kButton = 2000;
constexpr int kEdit = 2001;
constexpr int kCombo = 2002;
constexpr int kHiddenButton = 2003;
constexpr int kBadComboButton = 2004;
constexpr int kBoxButton = 2005;

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
// The order is the tab order, and the focus starts on the first tab stop. The combo box has no
// CBS_SORT, so its items stay in the order added. Positions and sizes are in dialog units.
constexpr ControlTemplate kControls[] = {
    {IDOK, ControlKind::Button, "确定", 10, 10, 50, 14, kChild | WS_TABSTOP | BS_DEFPUSHBUTTON},
    {kButton, ControlKind::Button, "按钮", 10, 30, 50, 14, kChild | WS_TABSTOP},
    {kEdit, ControlKind::Edit, "", 70, 10, 80, 14,
     kChild | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL},
    {kCombo, ControlKind::ComboBox, "", 70, 30, 80, 60,
     kChild | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST},
    {IDC_STATIC, ControlKind::Static, "标签文字", 10, 52, 40, 8, kChild | WS_GROUP},
    {kHiddenButton, ControlKind::Button, "隐藏", 10, 70, 50, 14, kChild | WS_TABSTOP},
    {kBadComboButton, ControlKind::Button, "坏组合框", 70, 70, 50, 14, kChild | WS_TABSTOP},
    {kBoxButton, ControlKind::Button, "消息框", 130, 70, 50, 14, kChild | WS_TABSTOP},
};
// WS_MINIMIZEBOX without a maximize box or a sizing frame decides which items the system menu has,
// and the system menu test expects exactly those.
constexpr DialogTemplate kTemplate{
    kTestDialog,
    "测试对话框",
    0,
    0,
    190,
    95,
    DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
    0,
    "宋体",
    9,
    kControls};
constexpr const DialogTemplate* kDialogs[] = {&kTemplate};
const korvane::dialog::ResourceModule kModule{.dialogs = kDialogs};
// Registered during static initialization, before main runs, so CDialog(kTestDialog) finds its
// template. It must stay below kModule, which has to be initialized first.
const korvane::dialog::ResourceRegistration kRegistration{kModule};

// The handlers write what they see into log and the tests compare it after the modal run; the
// order of entries shows the order of calls. The object outlives its window, so it can be run
// again and read afterwards.
class CTestDlg : public CDialog {
public:
    CTestDlg() : CDialog(kTestDialog) {}

    CString m_strEdit;
    std::vector<std::string> log;

protected:
    // Runs in both directions: the member fills the edit at the start, and OK copies the edit back
    // into the member.
    void DoDataExchange(CDataExchange* dx) override { DDX_Text(dx, kEdit, m_strEdit); }
    // The base call comes first and does the initial data exchange. TRUE leaves the focus to the
    // framework, which puts it on the first tab stop.
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        GetDlgItem(kHiddenButton)->ShowWindow(SW_HIDE);
        return TRUE;
    }
    void OnButton() { log.push_back("base " + std::to_string(kButton)); }
    // The result 42 lets a test see that SendMessage hands back the handler's own value. When
    // asked, it closes the open message box from inside that box's modal loop.
    LRESULT OnTestMessage(WPARAM wParam, LPARAM lParam) {
        log.push_back("message " + std::to_string(wParam) + " " + std::to_string(lParam));
        if (closeBoxOnMessage)
            dt::CloseMessageBox();
        return 42;
    }
    // Logs before passing the command on, because the base class acts on it: SC_CLOSE ends the
    // dialog there.
    void OnSysCommand(UINT id, LPARAM lParam) {
        log.push_back("syscommand " + std::to_string(id));
        CDialog::OnSysCommand(id, lParam);
    }
    // Index -1 has no text and GetLBText throws, so "after" is not logged. The exception leaves
    // the handler and the framework reports it in a message box.
    void OnBadCombo() {
        log.push_back("before");
        CString text;
        static_cast<CComboBox*>(GetDlgItem(kCombo))->GetLBText(-1, text);
        log.push_back("after");
    }
    // MessageBox returns when the box is closed, so whatever is logged while it is open comes
    // before "after box".
    void OnBox() {
        MessageBox("盒子");
        log.push_back("after box");
    }

public:
    // Off by default, since the handler also runs in tests that have no box open.
    bool closeBoxOnMessage = false;

    DECLARE_MESSAGE_MAP()
};

// ON_MESSAGE matches the message alone; ON_BN_CLICKED needs the control's id and the BN_CLICKED
// code together.
BEGIN_MESSAGE_MAP(CTestDlg, CDialog)
ON_BN_CLICKED(kButton, &CTestDlg::OnButton)
ON_MESSAGE(kTestMessage, &CTestDlg::OnTestMessage)
ON_WM_SYSCOMMAND()
ON_BN_CLICKED(kBadComboButton, &CTestDlg::OnBadCombo)
ON_BN_CLICKED(kBoxButton, &CTestDlg::OnBox)
END_MESSAGE_MAP()

class CDerivedDlg : public CTestDlg {
protected:
    // Not virtual and named differently from the base handler, so just the message map can choose
    // it.
    void OnButtonHere() { log.push_back("derived " + std::to_string(kButton)); }
    DECLARE_MESSAGE_MAP()
};

// Naming CTestDlg as the base links the two maps: what finds no entry here is looked up there.
BEGIN_MESSAGE_MAP(CDerivedDlg, CTestDlg)
ON_BN_CLICKED(kButton, &CDerivedDlg::OnButtonHere)
END_MESSAGE_MAP()

TEST(MessageMap, OwnEntriesComeFirstThenTheBaseClassMap) {
    // No window is created: SendMessage goes to the message map while m_hWnd is still null.
    CDerivedDlg dialog;
    dialog.SendMessage(WM_COMMAND, MAKEWPARAM(kButton, BN_CLICKED));
    EXPECT_EQ(dialog.SendMessage(kTestMessage, 5, 6), 42);
    // Same control, other notification: no entry matches.
    dialog.SendMessage(WM_COMMAND, MAKEWPARAM(kButton, CBN_SELCHANGE));
    // A message without an entry in either map gives 0 and leaves no trace in the log.
    EXPECT_EQ(dialog.SendMessage(kTestMessage + 1, 1, 2), 0);
    EXPECT_EQ(dialog.log, (std::vector<std::string>{"derived 2000", "message 5 6"}));
}

TEST(DialogTemplates, AMissingTemplateEndsTheModalRunAtOnce) {
    // No template is registered under this number, so the run ends with -1 before a window exists.
    CDialog dialog(9999);
    EXPECT_EQ(dialog.DoModal(), -1);
    EXPECT_EQ(dialog.m_hWnd, nullptr);
}

class FrameworkDialog : public ::testing::Test {
protected:
    // Runs the test dialog with action on show; returns DoModal's result.
    INT_PTR Run(std::function<void(CTestDlg&)> action) {
        // action is captured by value because the script keeps the lambda after Run has returned.
        // A second Run replaces the entry. The cast holds because the dialog run here under this
        // template is a CTestDlg.
        script.actions[kTestDialog] = [&, action](CDialog& shown) {
            action(static_cast<CTestDlg&>(shown));
        };
        return dialog.DoModal();
    }

    BoxRecorder boxes;
    DialogScript script;
    CTestDlg dialog;
};

// A test's exception inside the event loop fails that test; the program goes on.
TEST_F(FrameworkDialog, AnExceptionInATestsActionFailsTheTestAndEndsTheDialog) {
    INT_PTR result = 0;
    // Takes the failure that the thrown exception reports as the expected one, so the test itself
    // passes. It checks that the message contains the exception's text.
    EXPECT_NONFATAL_FAILURE(
        result = Run([](CTestDlg&) { throw std::runtime_error("the simulator did not start"); }),
        "the simulator did not start");
    // The action threw before it could call EndDialog, so the dialog was ended for it, with
    // kStillOpen instead of an answer from the user.
    EXPECT_EQ(result, kStillOpen);
}

struct EndCase {
    const char* name;
    std::function<void(CTestDlg&)> action;
    INT_PTR result;
};

TEST_F(FrameworkDialog, EndsWithOkOnButtonOneAndEnterAndCancelsOnEscapeAndClose) {
    // Each case ends the dialog by another route. Escape, the close box and the system menu have
    // to agree on IDCANCEL; the OK button and Enter on IDOK.
    const EndCase cases[] = {
        {"button 1", [](CTestDlg& d) { dt::Click(*d.GetDlgItem(IDOK)); }, IDOK},
        {"Enter in the edit",
         [](CTestDlg& d) {
             d.GetDlgItem(kEdit)->SetFocus();
             dt::PressKey(d, dt::Key::Enter);
         },
         IDOK},
        {"Enter in the drop-down list",
         [](CTestDlg& d) {
             d.GetDlgItem(kCombo)->SetFocus();
             dt::PressKey(d, dt::Key::Enter);
         },
         IDOK},
        {"Escape", [](CTestDlg& d) { dt::PressKey(d, dt::Key::Escape); }, IDCANCEL},
        {"Escape in the edit",
         [](CTestDlg& d) {
             d.GetDlgItem(kEdit)->SetFocus();
             dt::PressKey(d, dt::Key::Escape);
         },
         IDCANCEL},
        {"close box", [](CTestDlg& d) { dt::CloseBox(d); }, IDCANCEL},
        {"close item of the system menu",
         [](CTestDlg& d) {
             dt::PressKey(d, dt::Key::Space, /*alt=*/true);
             dt::ChoosePopupMenuItem("关闭(&C)\tAlt+F4");
         },
         IDCANCEL},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The same dialog object runs for each case, so an "abc" that an earlier OK stored must
        // go, or a cancel could not be told from it.
        dialog.m_strEdit = "";
        const INT_PTR result = Run([&](CTestDlg& d) {
            // Changes the control only; the member follows when OK exchanges the data.
            d.SetDlgItemText(kEdit, "abc");
            c.action(d);
        });
        EXPECT_EQ(result, c.result);
        // OK reads the controls first; cancel leaves the members alone.
        EXPECT_EQ(dialog.m_strEdit.str(), c.result == IDOK ? "abc" : "");
    }
}

TEST_F(FrameworkDialog, EnterOnAFocusedButtonPressesThatButton) {
    const INT_PTR result = Run([](CTestDlg& d) {
        d.GetDlgItem(kButton)->SetFocus();
        dt::PressKey(d, dt::Key::Enter);
        // Enter went to the focused button and not to the default one, which would have ended the
        // dialog with IDOK. Escape then ends it.
        EXPECT_TRUE(d.IsWindowVisible());
        dt::PressKey(d, dt::Key::Escape);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(dialog.log, (std::vector<std::string>{"base 2000"}));
}

TEST_F(FrameworkDialog, ClosingIsASystemCommandTheDialogSees) {
    Run([](CTestDlg& d) { dt::CloseBox(d); });
    // The close box arrives as SC_CLOSE in the dialog's own OnSysCommand before the base class
    // ends the run.
    EXPECT_EQ(dialog.log, (std::vector<std::string>{"syscommand " + std::to_string(SC_CLOSE)}));
}

TEST_F(FrameworkDialog, DropDownListKeepsInsertionOrderAndSelectsNothingByItself) {
    Run([](CTestDlg& d) {
        auto* combo = static_cast<CComboBox*>(d.GetDlgItem(kCombo));
        // 9600 before 1200 would change places in any ascending sort, so the indexes 0 and 1 prove
        // insertion order.
        EXPECT_EQ(combo->AddString("9600"), 0);
        EXPECT_EQ(combo->AddString("1200"), 1);
        EXPECT_EQ(combo->AddString("中文"), 2);
        EXPECT_EQ(combo->GetCount(), 3);
        EXPECT_EQ(combo->GetCurSel(), CB_ERR);
        CString text;
        combo->GetLBText(1, text);
        EXPECT_EQ(text.str(), "1200");
        // Two characters of three bytes each.
        EXPECT_EQ(combo->GetLBTextLen(2), 6);  // bytes of UTF-8
        EXPECT_EQ(combo->SetCurSel(2), 2);
        EXPECT_EQ(combo->GetCurSel(), 2);
        // An index without an item clears the selection.
        EXPECT_EQ(combo->SetCurSel(3), CB_ERR);
        // The earlier selection of item 2 is gone too, not kept after the failed call.
        EXPECT_EQ(combo->GetCurSel(), CB_ERR);
        d.EndDialog(IDOK);
    });
}

TEST_F(FrameworkDialog, ReadingTheTextOfNoSelectionIsReportedAndTheDialogGoesOn) {
    const INT_PTR result = Run([&](CTestDlg& d) {
        dt::Click(*d.GetDlgItem(kBadComboButton));
        // The exception ended the button's handler, not the dialog, which still runs and closes
        // normally below.
        EXPECT_TRUE(d.IsWindowVisible());
        d.EndDialog(IDOK);
    });
    EXPECT_EQ(result, IDOK);
    // "after" is missing: the handler stopped at the GetLBText call.
    EXPECT_EQ(dialog.log, (std::vector<std::string>{"before"}));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "参数无效。");
    EXPECT_EQ(boxes.boxes[0].type & MB_ICONMASK, MB_ICONEXCLAMATION);
}

TEST_F(FrameworkDialog, MessageBoxHasTheApplicationNameOkOnlyAndNoIcon) {
    HWND window = nullptr;
    Run([&](CTestDlg& d) {
        // Kept now because m_hWnd is null again once the run has ended.
        window = d.m_hWnd;
        d.MessageBox("文字");
        AfxMessageBox("应用");
        d.EndDialog(IDOK);
    });
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[0].text, "文字");
    EXPECT_EQ(boxes.boxes[0].caption, AfxGetAppName());
    // MB_OK is 0, so equality also excludes every icon and any other button set.
    EXPECT_EQ(boxes.boxes[0].type, MB_OK);
    EXPECT_EQ(boxes.boxes[0].owner, window);
    EXPECT_TRUE(boxes.boxes[0].hasOkOnly);
    // AfxMessageBox was given no type either, yet it adds the exclamation icon, unlike the
    // window's own MessageBox.
    EXPECT_EQ(boxes.boxes[1].type & MB_ICONMASK, MB_ICONEXCLAMATION);
    EXPECT_TRUE(boxes.boxes[1].hasOkOnly);
}

// A box sized to a short text would have its caption cut short in the frame ("K...e").
TEST_F(FrameworkDialog, MessageBoxIsWideEnoughForItsCaption) {
    const char* captions[] = {"Korvane", "一个比正文长得多的消息框标题，仍要完整显示",
                              "A caption much longer than the text of its box"};
    std::vector<bool> whole;
    // The question has to be asked while the box is on screen, so the hook does it and then
    // returns true to have the box closed.
    dt::SetMessageBoxHook([&](const dt::MessageBoxRecord&) {
        whole.push_back(dt::MessageBoxShowsWholeCaption());
        return true;
    });
    Run([&](CTestDlg& d) {
        for (const char* caption : captions)
            d.MessageBox("好", caption);
        d.EndDialog(IDOK);
    });
    // Comparing the whole vector also checks that the hook ran once for each caption.
    EXPECT_EQ(whole, std::vector<bool>(std::size(captions), true));
}

TEST_F(FrameworkDialog, MessagesPostedFromAnotherThreadRunWhileAMessageBoxIsOpen) {
    boxes.closeAtOnce = false;
    std::thread poster;
    HWND window = nullptr;
    // The box stays open until the posted message's handler closes it, so the handler can
    // only have run inside the box's own modal loop.
    dt::SetMessageBoxHook([&](const dt::MessageBoxRecord&) {
        // The thread gets its own copy of the handle. Starting it from the hook means the message
        // is posted when the box is already coming up.
        poster = std::thread([window] { PostMessageA(window, kTestMessage, 7, 8); });
        return false;
    });
    const INT_PTR result = Run([&](CTestDlg& d) {
        window = d.m_hWnd;
        d.closeBoxOnMessage = true;
        // Does not return until the box is closed, so EndDialog below runs after both log entries
        // are written.
        dt::Click(*d.GetDlgItem(kBoxButton));
        d.EndDialog(IDOK);
    });
    // The message was handled during the run, so this waits just for the thread to finish.
    poster.join();
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(dialog.log, (std::vector<std::string>{"message 7 8", "after box"}));
}

TEST_F(FrameworkDialog, SystemMenuOpensOnAltSpaceAndOnTheBackgroundOnly) {
    // The empty text is the separator. There is no restore, size or maximize item, as the template
    // has no style for them.
    const std::vector<std::string> standard{"移动(&M)", "最小化(&N)", "", "关闭(&C)\tAlt+F4"};
    Run([&](CTestDlg& d) {
        dt::PressKey(d, dt::Key::Space, /*alt=*/true);
        EXPECT_EQ(dt::PopupMenuItems(), standard);
        dt::ClosePopupMenu();

        const RECT button = dt::ControlRect(*d.GetDlgItem(kButton));
        // Two pixels inside the button's corner: a right click on a control must not open the
        // dialog's menu.
        dt::RightClick(d, button.left + 2, button.top + 2);
        EXPECT_TRUE(dt::PopupMenuItems().empty());

        RECT client;
        d.GetClientRect(&client);
        // The lowest button ends at 180 x 84 dialog units in a dialog of 190 x 95, so this corner
        // is bare background.
        dt::RightClick(d, client.right - 2, client.bottom - 2);
        EXPECT_EQ(dt::PopupMenuItems(), standard);
        dt::ChoosePopupMenuItem("移动(&M)");
        // The chosen command may arrive after the menu has closed, so events are run until it is
        // logged, for two seconds at most.
        dt::RunEventsUntil([&] { return !d.log.empty(); }, 2000);
        d.EndDialog(IDOK);
    });
    // One entry: opening the menu, and closing it without a choice, sent the dialog no command.
    EXPECT_EQ(dialog.log, (std::vector<std::string>{"syscommand " + std::to_string(SC_MOVE)}));
}

TEST_F(FrameworkDialog, LayoutIsInDialogUnitsOfTheCjkFont) {
    Run([&](CTestDlg& d) {
        // The template asks for "宋体"; this is the family that stands in for it here, and the
        // measurements below depend on it.
        EXPECT_EQ(dt::FontFamily(d), "AR PL UMing CN");
        for (const ControlTemplate& control : kControls)
            EXPECT_TRUE(dt::FontCovers(d, control.text)) << control.text;
        EXPECT_TRUE(dt::FontCovers(d, kTemplate.caption));

        // One character cell is 4 x 8 dialog units.
        RECT cell{0, 0, 4, 8};
        // Dialog units scale by a quarter of the cell's width and an eighth of its height, so 4 x
        // 8 units map to exactly one cell in pixels.
        d.MapDialogRect(&cell);
        EXPECT_EQ(cell.bottom, dt::FontPixelHeight(d));
        EXPECT_GE(cell.right, 5);
        EXPECT_LE(cell.right, 8);

        RECT client;
        d.GetClientRect(&client);
        RECT size{0, 0, kTemplate.cx, kTemplate.cy};
        d.MapDialogRect(&size);
        // The template's size is that of the client area; caption and frame come on top of it.
        EXPECT_EQ(client.right, size.right);
        EXPECT_EQ(client.bottom, size.bottom);
        for (const ControlTemplate& control : kControls) {
            // Labels share this id, so it does not identify one control for GetDlgItem.
            if (control.id == IDC_STATIC)
                continue;
            // The edges are mapped, not the width and height, so position and size round together:
            // the edit's right edge comes from 70 + 80 = 150 units.
            RECT expected{control.x, control.y, control.x + control.cx, control.y + control.cy};
            d.MapDialogRect(&expected);
            const RECT actual = dt::ControlRect(*d.GetDlgItem(control.id));
            EXPECT_EQ(actual.left, expected.left) << control.id;
            EXPECT_EQ(actual.top, expected.top) << control.id;
            EXPECT_EQ(actual.right, expected.right) << control.id;
            // A drop-down list's template height includes its opened list.
            if (control.kind == ControlKind::ComboBox)
                EXPECT_LT(actual.bottom, expected.bottom) << control.id;
            else
                EXPECT_EQ(actual.bottom, expected.bottom) << control.id;
        }
        d.EndDialog(IDOK);
    });
}

TEST_F(FrameworkDialog, FocusStartsOnTheFirstTabStopAndTabFollowsTheTemplate) {
    Run([&](CTestDlg& d) {
        // Guards the dereference on the next line.
        ASSERT_NE(CWnd::GetFocus(), nullptr);
        EXPECT_EQ(CWnd::GetFocus()->GetDlgCtrlID(), IDOK);
        // The hidden button is skipped; the label is no tab stop.
        EXPECT_EQ(dt::TabOrder(d),
                  (std::vector<int>{IDOK, kButton, kEdit, kCombo, kBadComboButton, kBoxButton}));
        d.EndDialog(IDOK);
    });
}

TEST_F(FrameworkDialog, TheWindowIsGoneAfterTheModalRun) {
    HWND window = nullptr;
    Run([&](CTestDlg& d) {
        window = d.m_hWnd;
        EXPECT_TRUE(IsWindow(window));
        d.EndDialog(IDOK);
    });
    EXPECT_EQ(dialog.m_hWnd, nullptr);
    EXPECT_EQ(dialog.GetDlgItem(IDOK), nullptr);
    // Uses the handle saved during the run, since the dialog no longer holds it. A post to a
    // destroyed window has to fail rather than be queued.
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(PostMessageA(window, kTestMessage, 0, 0));
}

}  // namespace
