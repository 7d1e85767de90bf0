// The tool's dialogs: template 102 and 100 as data, the main dialog's start state, opening
// and closing a port, its keys and system menu, the About box, painting when minimised and
// the application's start and end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "meter/reply_decoder.h"
#include "platform/dialog/framework.h"
#include "platform/dialog/testing.h"
#include "tests/common/child_process.h"
#include "ui/about_dlg.h"
#include "ui/command_controls.h"
#include "ui/korvane_app.h"
#include "ui/korvane_dlg.h"
#include "ui/resource.h"
#include "ui_test_support.h"

namespace {

namespace dt = korvane::dialog::testing;
using korvane::dialog::ControlKind;
using korvane::dialog::ControlTemplate;
using korvane::dialog::DialogTemplate;
using korvane::uitest::BoxRecorder;
using korvane::uitest::DialogScript;
using korvane::uitest::PortFixture;
using korvane::uitest::Pty;

// One-letter aliases that keep each row of kExpectedMain on one line. B and S are used again
// further down, for the kind of a command's button and to leave the static texts out of the
// expected tab order.
constexpr ControlKind B = ControlKind::Button;
constexpr ControlKind E = ControlKind::Edit;
constexpr ControlKind C = ControlKind::ComboBox;
constexpr ControlKind S = ControlKind::Static;

// Packs four numbers into one comparable value, so a wrong rectangle fails as one check that
// prints all four numbers. The short fields of the templates widen to int here.
std::array<int, 4> Rect4(int x, int y, int cx, int cy) {
    return {x, y, cx, cy};
}
// The same for a position alone. The About box's two text lines are checked this way, which leaves
// their width and height open.
std::array<int, 2> Pair(int x, int y) {
    return {x, y};
}

// One row of the expected layout. The caption is compared with EXPECT_STREQ, which tells a null
// pointer from an empty string, so a control without text must carry "" in the template too.
// IDC_STATIC occurs in several rows, which is why rows are matched by position and not by id.
struct ExpectedControl {
    int id;
    ControlKind kind;
    const char* caption;
    short x, y, cx, cy;
};

// Dialog 102 as the tool's layout gives it, in template (and tab) order.
constexpr ExpectedControl kExpectedMain[] = {
    {IDOK, B, "退出", 297, 16, 50, 55},
    {IDC_OPEN_CLOSE, B, "打开", 131, 17, 41, 54},
    {IDC_SEND_TEXT, E, "", 19, 269, 225, 14},
    {IDC_SEND, B, "发送", 249, 269, 50, 14},
    {IDC_RECEIVE_TEXT, E, "", 19, 288, 280, 14},
    {IDC_PORT, C, "", 55, 17, 58, 54},
    {IDC_BAUD_RATE, C, "", 55, 37, 58, 54},
    {IDC_STATIC, S, "串口号", 17, 21, 25, 8},
    {IDC_STATIC, S, "波特率", 17, 41, 25, 8},
    {IDC_PARITY, C, "", 55, 57, 58, 54},
    {IDC_STATIC, S, "校验位", 17, 61, 25, 8},
    {IDC_READ_METER_NUMBER, B, "读表号", 16, 155, 50, 14},
    {IDC_METER_NUMBER, E, "", 72, 155, 52, 14},
    {IDC_SET_METER_NUMBER, B, "设置表号", 140, 155, 50, 14},
    {IDC_NEW_METER_NUMBER, E, "", 196, 155, 52, 14},
    {IDC_ADDRESS, E, "", 72, 105, 52, 14},
    {IDC_STATIC, S, "表号", 30, 107, 17, 8},
    {IDC_SET_BAUD_RATE, B, "设波特率", 141, 179, 50, 14},
    {IDC_SET_PARITY, B, "设校验位", 141, 203, 50, 14},
    {IDC_SET_CYCLE_TIME, B, "设轮显时间", 141, 225, 50, 14},
    {IDC_NEW_CYCLE_TIME, E, "", 197, 225, 52, 14},
    {IDC_READ_BAUD_RATE, B, "读波特率", 16, 179, 50, 14},
    {IDC_BAUD_RATE_RESULT, E, "", 72, 179, 52, 14},
    {IDC_READ_PARITY, B, "读校验位", 16, 203, 50, 14},
    {IDC_PARITY_RESULT, E, "", 72, 203, 52, 14},
    {IDC_READ_CYCLE_TIME, B, "读轮显时间", 16, 227, 50, 14},
    {IDC_CYCLE_TIME_RESULT, E, "", 72, 227, 52, 14},
    {IDC_READ_ENERGY, B, "读电量", 16, 131, 50, 14},
    {IDC_ENERGY, E, "", 72, 131, 52, 14},
    {IDC_CLEAR_ENERGY, B, "清零", 140, 131, 50, 14},
    {IDC_CLEAR_STATUS, S, "静态", 202, 135, 17, 8},
    {IDC_SET_METER_NUMBER_STATUS, S, "静态", 259, 158, 17, 8},
    {IDC_SET_BAUD_RATE_STATUS, S, "静态", 259, 183, 17, 8},
    {IDC_SET_PARITY_STATUS, S, "静态", 259, 207, 17, 8},
    {IDC_SET_CYCLE_TIME_STATUS, S, "静态", 259, 229, 17, 8},
    {IDC_METER_PARITY, C, "", 197, 204, 51, 54},
    {IDC_METER_BAUD_RATE, C, "", 197, 180, 51, 54},
    {IDC_RELAY_TRIP, B, "拉闸", 299, 131, 50, 14},
    {IDC_RELAY_TRIP_STATUS, S, "静态", 358, 135, 17, 8},
    {IDC_RELAY_CLOSE, B, "合闸", 300, 155, 50, 14},
    {IDC_RELAY_CLOSE_STATUS, S, "静态", 358, 159, 17, 8},
    {IDC_INIT_METER, B, "初始化表", 300, 179, 50, 14},
    {IDC_INIT_METER_STATUS, S, "静态", 358, 183, 17, 8},
};

// Compares control by control in template order, so swapping two controls fails even when both are
// otherwise right: the order also decides the tab order. A wrong count ends this function before
// the loop, which would otherwise index past the shorter list.
void ExpectControls(const DialogTemplate& dialog, std::span<const ExpectedControl> expected) {
    ASSERT_EQ(dialog.controls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const ControlTemplate& actual = dialog.controls[i];
        const ExpectedControl& want = expected[i];
        // Names the row in every failure below. The index is needed beside the id because several
        // rows share IDC_STATIC.
        SCOPED_TRACE("control " + std::to_string(i) + " (" + std::to_string(want.id) + ")");
        EXPECT_EQ(actual.id, want.id);
        EXPECT_EQ(actual.kind, want.kind);
        EXPECT_STREQ(actual.text, want.caption);
        EXPECT_EQ(Rect4(actual.x, actual.y, actual.cx, actual.cy),
                  Rect4(want.x, want.y, want.cx, want.cy));
        EXPECT_TRUE(actual.style & WS_VISIBLE);
        switch (want.kind) {
            case ControlKind::Button:
                EXPECT_TRUE(actual.style & WS_TABSTOP);
                // The low four bits hold the button type. Two truth values are compared, so the
                // check works both ways: the IDOK button must be the default one, and another
                // button that is the default fails as well. For IDC_OPEN_CLOSE both sides are
                // false.
                EXPECT_EQ((actual.style & 0x0F) == BS_DEFPUSHBUTTON, want.id == IDOK);
                break;
            case ControlKind::Edit:
                // ES_READONLY is in the mask but not in the expected value, so the check also
                // proves that the bit is clear. The style checks that follow use the same pattern:
                // a flag named only on the left must be absent.
                EXPECT_EQ(actual.style & (WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL | ES_READONLY),
                          WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL);
                break;
            case ControlKind::ComboBox:
                // CBS_SORT must be clear because the tests, and the settings they choose, go by
                // list index. Sorted, the parity list would read EVEN, NONE, ODD and index 0 would
                // no longer be NONE. The 0x0F takes in the whole type field, so a list type that
                // merely shares a bit with CBS_DROPDOWNLIST fails.
                EXPECT_EQ(actual.style & (WS_TABSTOP | WS_VSCROLL | 0x0F | CBS_SORT),
                          WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST);
                break;
            case ControlKind::Static:
                EXPECT_FALSE(actual.style & WS_TABSTOP);
                break;
            case ControlKind::ListView:
                EXPECT_EQ(actual.style & (WS_TABSTOP | LVS_REPORT | LVS_OWNERDATA),
                          WS_TABSTOP | LVS_REPORT | LVS_OWNERDATA);
                break;
            case ControlKind::Chart:
                EXPECT_TRUE(actual.style & WS_TABSTOP);
                break;
        }
    }
}

TEST(Resources, MainDialogTemplate) {
    const DialogTemplate* dialog = korvane::dialog::FindDialogTemplate(IDD_KORVANE_DIALOG);
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(dialog->caption, "简单上位机通讯工具");
    EXPECT_EQ(Rect4(dialog->x, dialog->y, dialog->cx, dialog->cy), Rect4(0, 0, 389, 325));
    EXPECT_STREQ(dialog->fontName, "宋体");
    EXPECT_EQ(dialog->pointSize, 9);
    // The maximize box, the sizing border and DS_CENTER are only in the mask, so they must be off.
    // The start test looks at the same rule from the other side, on the real window frame: fixed
    // size, and no maximize button.
    EXPECT_EQ(
        dialog->style & (WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX |
                         WS_THICKFRAME | DS_MODALFRAME | WS_VISIBLE | DS_CENTER),
        WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | WS_VISIBLE);
    EXPECT_TRUE(dialog->exStyle & WS_EX_APPWINDOW);
    ExpectControls(*dialog, kExpectedMain);
}

// The traffic monitor names commands as the buttons do.
TEST(Resources, CommandButtonsCarryTheirCommandsNames) {
    const DialogTemplate* dialog = korvane::dialog::FindDialogTemplate(IDD_KORVANE_DIALOG);
    ASSERT_NE(dialog, nullptr);
    // Goes from the button's id to the template and from the command's tag to the decoder's table,
    // then compares the two names. Renaming a command in one of the two places alone fails here.
    for (const CommandControls& command : kCommandControls) {
        const auto button =
            std::find_if(dialog->controls.begin(), dialog->controls.end(),
                         [&](const ControlTemplate& c) { return c.id == command.button; });
        // Stops the test before the iterator is dereferenced when the template has no such button.
        ASSERT_NE(button, dialog->controls.end()) << command.button;
        EXPECT_EQ(button->kind, B) << command.button;
        EXPECT_EQ(button->text, korvane::meter::FindCommand(command.tag)->name) << button->text;
    }
}

TEST(Resources, AboutBoxStringIconAndVersion) {
    const DialogTemplate* about = korvane::dialog::FindDialogTemplate(IDD_ABOUTBOX);
    ASSERT_NE(about, nullptr);
    EXPECT_STREQ(about->caption, "关于 Korvane");
    EXPECT_EQ(Rect4(about->x, about->y, about->cx, about->cy), Rect4(0, 0, 235, 55));
    EXPECT_EQ(about->style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX |
                              DS_MODALFRAME | WS_VISIBLE | DS_CENTER),
              WS_CAPTION | WS_SYSMENU | DS_MODALFRAME);
    // Guards the indexing below, which reads controls 0 to 3 by position: the icon, two text lines
    // and the button.
    ASSERT_EQ(about->controls.size(), 4u);
    EXPECT_EQ(about->controls[0].style & SS_TYPEMASK, SS_ICON);
    EXPECT_EQ(about->controls[0].image, IDR_MAINFRAME);
    EXPECT_EQ(Rect4(about->controls[0].x, about->controls[0].y, about->controls[0].cx,
                    about->controls[0].cy),
              Rect4(11, 17, 20, 20));
    EXPECT_STREQ(about->controls[1].text, "Korvane 1.0 版");
    EXPECT_EQ(Pair(about->controls[1].x, about->controls[1].y), Pair(40, 10));
    EXPECT_EQ(Pair(about->controls[2].x, about->controls[2].y), Pair(40, 25));
    const ControlTemplate& ok = about->controls[3];
    EXPECT_EQ(ok.id, IDOK);
    EXPECT_STREQ(ok.text, "确定");
    EXPECT_EQ(Rect4(ok.x, ok.y, ok.cx, ok.cy), Rect4(178, 7, 50, 16));
    EXPECT_EQ(ok.style & (0x0F | WS_TABSTOP), BS_DEFPUSHBUTTON | WS_TABSTOP);

    // This string is the text that the system menu must show for its last item, which the start
    // test and the About test look for again.
    EXPECT_STREQ(korvane::dialog::FindString(IDS_ABOUTBOX), "关于 Korvane(&A)...");
    const auto* icon = korvane::dialog::FindIcon(IDR_MAINFRAME);
    ASSERT_NE(icon, nullptr);
    std::vector<int> sizes;
    for (const auto& image : icon->images)
        sizes.push_back(image.size);
    // The order counts as well as the set: the icon resource lists its largest image first.
    EXPECT_EQ(sizes, (std::vector<int>{48, 32, 16}));
    const auto* version = korvane::dialog::FindVersionInfo();
    ASSERT_NE(version, nullptr);
    // The two pointers copy the four words of the array into a vector, so that the values are
    // compared and a failure prints them.
    EXPECT_EQ(std::vector<WORD>(version->fileVersion, version->fileVersion + 4),
              (std::vector<WORD>{1, 0, 0, 1}));
    EXPECT_EQ(std::vector<WORD>(version->productVersion, version->productVersion + 4),
              (std::vector<WORD>{1, 0, 0, 1}));
    EXPECT_EQ(version->language, 0x0804);
    EXPECT_EQ(version->codePage, 936);
    EXPECT_STREQ(version->originalFilename, "Korvane.exe");
    EXPECT_STREQ(version->internalName, "Korvane");
}

// Reads a control's current text as a std::string, so that a failed comparison prints readable
// text.
std::string Text(CWnd& dialog, int id) {
    CString text;
    dialog.GetDlgItemText(id, text);
    return text.str();
}

// Reads the entries from index 0 up, so comparing the result with a vector checks count, order and
// text at once. The cast is unchecked: the id must belong to a combo box.
std::vector<std::string> Items(CWnd& dialog, int id) {
    auto* combo = static_cast<CComboBox*>(dialog.GetDlgItem(id));
    std::vector<std::string> items;
    for (int i = 0; i < combo->GetCount(); ++i) {
        CString text;
        combo->GetLBText(i, text);
        items.push_back(text.str());
    }
    return items;
}

// Gives the index of the chosen entry, or CB_ERR when nothing is selected, as in an empty list.
// The id must be a combo box here too.
int Selection(CWnd& dialog, int id) {
    return static_cast<CComboBox*>(dialog.GetDlgItem(id))->GetCurSel();
}

bool Enabled(CWnd& dialog, int id) {
    return dialog.GetDlgItem(id)->IsWindowEnabled();
}

// Members are destroyed in reverse order, so the dialog goes first, while the ports, the box
// recorder and the script still exist. The constructor body runs after the dialog object has been
// made but before a test can show it, so the tty class is there by the time the port list is
// filled. It holds no devices until a test adds some.
class MainDialog : public ::testing::Test {
protected:
    MainDialog() { ports.MakeTtyClass(); }

    // Registers the action for the main dialog's template and then shows whatever object the
    // member dialog holds at that moment. DoModal returns only once the dialog has ended, so the
    // action has to end it, by EndDialog or by a key or click that does. A test that calls Run
    // repeatedly puts a new object into dialog between the runs.
    INT_PTR Run(std::function<void(CKorvaneDlg&)> action) {
        script.actions[IDD_KORVANE_DIALOG] = [action](CDialog& shown) {
            action(static_cast<CKorvaneDlg&>(shown));
        };
        return dialog->DoModal();
    }

    // The port open state that the controls show: caption of IDC_OPEN_CLOSE, whether the
    // port, baud rate and parity lists are enabled, whether IDC_SEND is.
    struct PortControls {
        std::string caption;
        bool choices;
        bool send;
        bool operator==(const PortControls&) const = default;
    };
    // The three lists must be enabled or disabled together. The port list supplies the reported
    // value and the other two are checked against it, so a half-switched state fails here even
    // though the result has only one flag for all three.
    static PortControls Controls(CKorvaneDlg& d) {
        const bool choices = Enabled(d, IDC_PORT);
        EXPECT_EQ(Enabled(d, IDC_BAUD_RATE), choices);
        EXPECT_EQ(Enabled(d, IDC_PARITY), choices);
        return {Text(d, IDC_OPEN_CLOSE), choices, Enabled(d, IDC_SEND)};
    }
    // The only two valid states. Comparing against one of them catches mixtures, such as the
    // caption "关闭" while the lists can still be changed. The caption names what the next click
    // does, so a closed port shows "打开".
    static inline const PortControls kClosed{"打开", true, false};
    static inline const PortControls kOpen{"关闭", false, true};

    PortFixture ports;
    BoxRecorder boxes;
    DialogScript script;
    std::unique_ptr<CKorvaneDlg> dialog = std::make_unique<CKorvaneDlg>();
};

TEST_F(MainDialog, StartsWithItsListsTextsAndFocusInPlace) {
    Pty meter;
    ports.LinkPort("meter", meter.Path());
    ports.AddTty("ttyUSB0");
    Run([&](CKorvaneDlg& d) {
        // The linked port comes first and under its bare name, while the tty device appears with
        // its full path. Index 0, the preselected entry, is therefore "meter".
        EXPECT_EQ(Items(d, IDC_PORT), (std::vector<std::string>{"meter", "/dev/ttyUSB0"}));
        EXPECT_EQ(Selection(d, IDC_PORT), 0);
        // The port's own list and the list for the meter's new setting start alike. Index 2 is
        // "9600", and in the parity lists below index 0 is "NONE".
        for (int id : {IDC_BAUD_RATE, IDC_METER_BAUD_RATE}) {
            EXPECT_EQ(Items(d, id), (std::vector<std::string>{"1200", "2400", "9600"}));
            EXPECT_EQ(Selection(d, id), 2);
        }
        for (int id : {IDC_PARITY, IDC_METER_PARITY}) {
            EXPECT_EQ(Items(d, id), (std::vector<std::string>{"NONE", "EVEN", "ODD"}));
            EXPECT_EQ(Selection(d, id), 0);
        }
        EXPECT_EQ(Controls(d), kClosed);
        EXPECT_EQ(Text(d, IDC_ADDRESS), "1");
        EXPECT_EQ(Text(d, IDC_NEW_METER_NUMBER), "1");
        EXPECT_EQ(Text(d, IDC_NEW_CYCLE_TIME), "3");
        for (int id : {IDC_CLEAR_STATUS, IDC_SET_METER_NUMBER_STATUS, IDC_SET_BAUD_RATE_STATUS,
                       IDC_SET_PARITY_STATUS, IDC_SET_CYCLE_TIME_STATUS, IDC_RELAY_TRIP_STATUS,
                       IDC_RELAY_CLOSE_STATUS, IDC_INIT_METER_STATUS})
            EXPECT_EQ(Text(d, id), "") << id;
        // The controls for initialising the meter are in the template but must not be seen at
        // start, which is also why the button is left out of the expected tab order below.
        EXPECT_FALSE(d.GetDlgItem(IDC_INIT_METER)->IsWindowVisible());
        EXPECT_FALSE(d.GetDlgItem(IDC_INIT_METER_STATUS)->IsWindowVisible());
        // The meter side stays usable while the port is closed.
        for (int id : {IDC_READ_METER_NUMBER, IDC_SET_METER_NUMBER, IDC_SET_BAUD_RATE,
                       IDC_READ_ENERGY, IDC_CLEAR_ENERGY, IDC_SET_PARITY, IDC_METER_PARITY,
                       IDC_SET_CYCLE_TIME, IDC_READ_BAUD_RATE, IDC_READ_PARITY, IDC_READ_CYCLE_TIME,
                       IDC_METER_BAUD_RATE, IDC_RELAY_TRIP, IDC_RELAY_CLOSE})
            EXPECT_TRUE(Enabled(d, id)) << id;
        ASSERT_NE(CWnd::GetFocus(), nullptr);
        EXPECT_EQ(CWnd::GetFocus()->GetDlgCtrlID(), IDOK);

        std::vector<int> tabOrder;
        for (const ExpectedControl& c : kExpectedMain) {
            // Starts from the template order and drops what Tab cannot reach: static texts, the
            // hidden IDC_INIT_METER, and IDC_SEND, which is disabled while the port is closed.
            if (c.kind != S && c.id != IDC_INIT_METER && c.id != IDC_SEND)
                tabOrder.push_back(c.id);
        }
        EXPECT_EQ(dt::TabOrder(d), tabOrder);

        // Below a separator: the traffic monitor, the register window, then About, last.
        CMenu* menu = d.GetSystemMenu(FALSE);
        ASSERT_NE(menu, nullptr);
        const UINT count = menu->GetMenuItemCount();
        // The items are addressed from the end, because the standard system items before them may
        // differ in number. The lower bound keeps count - 4 from wrapping round, as count is
        // unsigned.
        ASSERT_GE(count, 4u);
        EXPECT_EQ(menu->GetMenuState(count - 4, MF_BYPOSITION) & MF_SEPARATOR, MF_SEPARATOR);
        EXPECT_EQ(menu->GetMenuItemID(static_cast<int>(count - 3)), IDM_TRAFFIC_MONITOR);
        EXPECT_EQ(menu->GetMenuItemID(static_cast<int>(count - 2)), IDM_REGISTERS);
        EXPECT_EQ(menu->GetMenuItemID(static_cast<int>(count - 1)), IDM_ABOUTBOX);
        CString monitor;
        menu->GetMenuString(count - 3, monitor, MF_BYPOSITION);
        EXPECT_EQ(monitor.str(), "通讯监视(&M)...");
        CString registers;
        menu->GetMenuString(count - 2, registers, MF_BYPOSITION);
        EXPECT_EQ(registers.str(), "寄存器(&R)...");
        CString about;
        menu->GetMenuString(count - 1, about, MF_BYPOSITION);
        EXPECT_EQ(about.str(), "关于 Korvane(&A)...");

        // The port object must already know the dialog's window when the dialog has started,
        // before any port is opened.
        EXPECT_EQ(d.m_comm.m_hOwnerWnd.load(), d.m_hWnd);
        EXPECT_EQ(d.GetIcon(TRUE), d.m_hIcon);
        EXPECT_EQ(d.GetIcon(FALSE), d.m_hIcon);
        EXPECT_TRUE(dt::WindowIconMatches(d, d.m_hIcon, 16));
        EXPECT_TRUE(dt::WindowIconMatches(d, d.m_hIcon, 32));
        CString caption;
        d.GetWindowText(caption);
        EXPECT_EQ(caption.str(), "简单上位机通讯工具");
        EXPECT_EQ(dt::FrameTitle(d), "简单上位机通讯工具");  // nothing appended by the frame
        const dt::FrameButtons frame = dt::FrameOf(d);
        EXPECT_TRUE(frame.minimize);
        EXPECT_FALSE(frame.maximize);
        EXPECT_TRUE(frame.close);
        EXPECT_TRUE(frame.fixedSize);
        d.EndDialog(IDOK);
    });
    // With ports in the list, starting and ending must be silent. The message about missing ports
    // belongs to an empty list.
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(dialog->m_nLastCommand, 0);
}

// A missing glyph would show as an empty box without failing any text comparison, so coverage of
// the dialog's font is checked on its own.
TEST_F(MainDialog, EveryTextItShowsHasGlyphsInItsFont) {
    Run([&](CKorvaneDlg& d) {
        for (const ExpectedControl& c : kExpectedMain)
            EXPECT_TRUE(dt::FontCovers(d, c.caption)) << c.caption;
        // These texts are not captions in the template: they are set or shown while the program
        // runs, so the loop over kExpectedMain does not reach them.
        const std::string_view texts[] = {"简单上位机通讯工具",
                                          "关于 Korvane(&A)...",
                                          "没有串口!!!",
                                          "打开串口失败",
                                          "没有选择串口！",
                                          "关闭",
                                          "请先打开串口！",
                                          "收到错误帧！",
                                          korvane::meter::kSuccessText,
                                          korvane::meter::kFailureText};
        for (const std::string_view text : texts)
            EXPECT_TRUE(dt::FontCovers(d, text)) << text;
        d.EndDialog(IDOK);
    });
}

// The long name has 252 bytes. Alone with its zero it takes 253 and fits the buffer, but with
// "/dev/" it needs 252 + 5 + 1 = 258, more than 256. The cases tell apart a missing key, which is
// silent, and a key that yields no usable port, which brings the message even if a value was
// present but skipped.
TEST_F(MainDialog, PortListFromTheRegistry) {
    // A device name that leaves no room in the 256-byte data buffer for "/dev/" and the
    // terminating zero: the value is skipped, not cut into the path of another device.
    const std::string tooLong = "tty" + std::string(249, 'X');
    struct Case {
        const char* name;
        bool keyExists;
        std::vector<std::string> devices;
        std::vector<std::string> items;
        std::vector<std::string> boxes;
    };
    const Case cases[] = {
        {"no key: empty list, no message", false, {}, {}, {}},
        {"key without values", true, {}, {}, {"没有串口!!!"}},
        {"a value too long among others", true, {tooLong, "ttyUSB0"}, {"/dev/ttyUSB0"}, {}},
        {"only a value too long", true, {tooLong}, {}, {"没有串口!!!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own ports, recorder and dialog object, so neither list entries nor
        // boxes carry over from the case before. The fixture's own dialog is not shown in this
        // test.
        PortFixture fixture;
        if (c.keyExists)
            fixture.MakeTtyClass();
        for (const std::string& device : c.devices)
            fixture.AddTty(device);
        BoxRecorder record;
        CKorvaneDlg d;
        script.actions[IDD_KORVANE_DIALOG] = [&c](CDialog& shown) {
            EXPECT_EQ(Items(shown, IDC_PORT), c.items);
            // The first port is preselected whenever there is one. An empty list has no selection,
            // which is the state the next test clicks the open button in.
            EXPECT_EQ(Selection(shown, IDC_PORT), c.items.empty() ? CB_ERR : 0);
            shown.EndDialog(IDOK);
        };
        EXPECT_EQ(d.DoModal(), IDOK);
        EXPECT_EQ(record.Texts(), c.boxes);
        for (const auto& box : record.boxes) {
            EXPECT_EQ(box.caption, "Korvane");
            EXPECT_EQ(box.type & MB_ICONMASK, MB_ICONEXCLAMATION);
        }
    }
}

// The tty class exists without devices, so two boxes are due in this order: one while the dialog
// starts, and one from the click, which finds nothing selected.
TEST_F(MainDialog, OpenWithAnEmptyPortListSaysSoAndStaysClosed) {
    Run([&](CKorvaneDlg& d) {
        dt::Click(*d.GetDlgItem(IDC_OPEN_CLOSE));
        EXPECT_EQ(Controls(d), kClosed);
        EXPECT_FALSE(d.m_comm.IsOpen());
        d.EndDialog(IDOK);
    });
    EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{"没有串口!!!", "没有选择串口！"}));
    EXPECT_EQ(boxes.boxes.back().type, MB_OK);
    // A refused open must leave the port's options at these two flags. They are read after the
    // dialog has ended, from the object that outlives its window.
    EXPECT_EQ(dialog->m_comm.m_dwOptions, OPT_MONITOR_THREAD | OPT_OVERLAPPED);
}

// The indexes refer to the order of the lists: {1, 1} picks "2400" and "EVEN", and the opened port
// must then hold 2400 and EVENPARITY. All cases run in one dialog, so each open after the first
// also proves that the close before it released the terminal.
TEST_F(MainDialog, OpensAndClosesAPseudoTerminalWithTheChosenSettings) {
    Pty meter;
    ports.LinkPort("meter", meter.Path());
    struct Case {
        int baudIndex, parityIndex;
        DWORD baud;
        BYTE parity;
    };
    const Case cases[] = {
        {0, 0, 1200, NOPARITY}, {1, 1, 2400, EVENPARITY}, {2, 2, 9600, ODDPARITY}};
    Run([&](CKorvaneDlg& d) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.baud);
            static_cast<CComboBox*>(d.GetDlgItem(IDC_BAUD_RATE))->SetCurSel(c.baudIndex);
            static_cast<CComboBox*>(d.GetDlgItem(IDC_PARITY))->SetCurSel(c.parityIndex);
            dt::Click(*d.GetDlgItem(IDC_OPEN_CLOSE));
            EXPECT_TRUE(d.m_comm.IsOpen());
            EXPECT_EQ(Controls(d), kOpen);
            // Added again on every open, which changes nothing.
            EXPECT_EQ(d.m_comm.m_dwOptions, 7u);
            EXPECT_EQ(d.m_comm.m_dcb.BaudRate, c.baud);
            EXPECT_EQ(d.m_comm.m_dcb.Parity, c.parity);
            dt::Click(*d.GetDlgItem(IDC_OPEN_CLOSE));
            EXPECT_FALSE(d.m_comm.IsOpen());
            EXPECT_EQ(Controls(d), kClosed);
        }
        // Ending with the port open closes it with the dialog.
        dt::Click(*d.GetDlgItem(IDC_OPEN_CLOSE));
        EXPECT_TRUE(d.m_comm.IsOpen());
        d.EndDialog(IDOK);
    });
    EXPECT_TRUE(boxes.boxes.empty());
    // Destroys the dialog object before the lock is tried, so that nothing it owns can still hold
    // the terminal. The Pty stays alive, which keeps its path valid for the open below.
    dialog.reset();
    // Closed: the terminal can be locked again.
    const int fd = ::open(meter.Path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes a lock held elsewhere an immediate failure, where a plain LOCK_EX would wait
    // for it and hang the test.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

// Each case breaks the port only after the dialog has listed it. Broken earlier, it might not be
// listed or selected, and the click would then test the empty selection instead of a failed open.
TEST_F(MainDialog, OpeningAMissingOrBusyPortFailsAndStaysClosed) {
    struct Case {
        const char* name;
        bool closeTerminal;
        bool holdTerminal;
        const char* otherTarget;  // after listing, the link names this instead of the terminal
        const char* cause;        // the box's second line starts so
    };
    const Case cases[] = {{"missing", true, false, nullptr, "设备不存在"},
                          {"busy", false, true, nullptr, "已被其他程序占用"},
                          {"not a terminal", false, false, "/dev/null", "这不是串口"},
                          {"link gone", false, false, "", "设备不存在"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PortFixture fixture;
        Pty meter;
        fixture.LinkPort("meter", meter.Path());
        BoxRecorder record;
        CKorvaneDlg d;
        int held = -1;
        script.actions[IDD_KORVANE_DIALOG] = [&](CDialog& shown) {
            auto& main = static_cast<CKorvaneDlg&>(shown);
            EXPECT_EQ(Items(main, IDC_PORT), std::vector<std::string>{"meter"});
            // Null and empty mean different things: null leaves the link alone, an empty string
            // removes it for good, and any other text makes the link point there. "/dev/null" can
            // be opened but is no terminal, so it gets its own cause.
            if (c.otherTarget) {
                std::filesystem::remove(fixture.portDir() + "/meter");
                if (*c.otherTarget)
                    fixture.LinkPort("meter", c.otherTarget);
            }
            if (c.closeTerminal)
                meter.Close();
            if (c.holdTerminal) {
                // A flock lock belongs to the open file description, not to the process. This
                // second open of the same terminal therefore conflicts with the dialog's, just as
                // another program's would. The descriptor has to stay open until the dialog has
                // ended, so it is closed after DoModal.
                held = ::open(meter.Path().c_str(), O_RDWR | O_NOCTTY);
                EXPECT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
            }
            dt::Click(*main.GetDlgItem(IDC_OPEN_CLOSE));
            EXPECT_FALSE(main.m_comm.IsOpen());
            EXPECT_EQ(Controls(main), kClosed);
            main.EndDialog(IDOK);
        };
        d.DoModal();
        if (held >= 0)
            ::close(held);
        // Exactly one box per failed open. Being fatal, the check also keeps Texts()[0] below
        // within range.
        ASSERT_EQ(record.Texts().size(), 1u);
        // Only the beginning is fixed: the general message, a line break and the cause. What
        // follows the cause is left open.
        EXPECT_TRUE(record.Texts()[0].starts_with(std::string("打开串口失败\n") + c.cause))
            << record.Texts()[0];
        ASSERT_FALSE(record.boxes.empty());
        EXPECT_EQ(record.boxes[0].type, MB_OK);
        EXPECT_EQ(record.boxes[0].caption, "Korvane");
    }
}

TEST_F(MainDialog, EndsWithOneOnExitAndEnterAndWithTwoOnEscapeAndTheCloseBox) {
    Pty meter;
    ports.LinkPort("meter", meter.Path());
    struct Case {
        const char* name;
        std::function<void(CKorvaneDlg&)> action;
        INT_PTR result;
    };
    // Builds an action that moves the focus first, because Enter has to reach the default button
    // from wherever the user is, including an edit field and a list. The id is captured by value,
    // as the action runs after enterIn has returned.
    const auto enterIn = [](int id) {
        return [id](CKorvaneDlg& d) {
            d.GetDlgItem(id)->SetFocus();
            dt::PressKey(d, dt::Key::Enter);
        };
    };
    const Case cases[] = {
        {"button 1", [](CKorvaneDlg& d) { dt::Click(*d.GetDlgItem(IDOK)); }, IDOK},
        {"Enter", enterIn(IDOK), IDOK},
        {"Enter in the send edit", enterIn(IDC_SEND_TEXT), IDOK},
        {"Enter in the port list", enterIn(IDC_PORT), IDOK},
        {"Escape", [](CKorvaneDlg& d) { dt::PressKey(d, dt::Key::Escape); }, IDCANCEL},
        {"close box", [](CKorvaneDlg& d) { dt::CloseBox(d); }, IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKorvaneDlg d;
        script.actions[IDD_KORVANE_DIALOG] = [&](CDialog& shown) {
            auto& main = static_cast<CKorvaneDlg&>(shown);
            // With the port open too: ending never asks.
            dt::Click(*main.GetDlgItem(IDC_OPEN_CLOSE));
            main.SetDlgItemText(IDC_SEND_TEXT, "01 03");
            c.action(main);
        };
        EXPECT_EQ(d.DoModal(), c.result);
        // The text typed into the send field reaches m_strSend only when the dialog ends with
        // IDOK. Escape and the close box discard it, so the member stays empty.
        EXPECT_EQ(d.m_strSend.str(), c.result == IDOK ? "01 03" : "");
    }
    // All cases open the same terminal one after another, so this also shows that each ended
    // dialog had let go of it: a port still in use would have brought up a box.
    EXPECT_TRUE(boxes.boxes.empty());
}

// Windows keeps the low four bits of a system command for itself, so they are cleared before
// comparing. 24 is 0x18 and becomes 0x10, as do 16 to 31, while 15 becomes 0 and 32 stays 0x20.
// 0x0110 keeps its higher bit and must not match, which shows that those bits are compared too.
TEST_F(MainDialog, SystemCommandsSixteenToThirtyOneOpenTheAboutBox) {
    int aboutShown = 0;
    script.actions[IDD_ABOUTBOX] = [&](CDialog& about) {
        ++aboutShown;
        about.EndDialog(IDOK);
    };
    for (UINT id : {0u, 15u, 16u, 17u, 24u, 31u, 32u, 48u, 0x0110u, 0xF100u}) {
        SCOPED_TRACE(id);
        aboutShown = 0;
        Run([&](CKorvaneDlg& d) {
            d.SendMessage(WM_SYSCOMMAND, id, 0);
            EXPECT_TRUE(d.IsWindowVisible());
            d.EndDialog(IDOK);
        });
        EXPECT_EQ(aboutShown, id >= 16 && id <= 31 ? 1 : 0);
        // Run shows the object in the member dialog, so each id gets a new one and starts from an
        // untouched state.
        dialog = std::make_unique<CKorvaneDlg>();
    }
}

TEST_F(MainDialog, AboutItemShowsTheAboutBoxCentredOverTheDisabledMainDialog) {
    bool aboutShown = false;
    RECT mainRect{};
    // Runs while the main dialog is still inside its own action, so mainRect has been filled and
    // the main dialog must be disabled. It ends the box with Enter, which also shows that the
    // button has the focus and works.
    script.actions[IDD_ABOUTBOX] = [&](CDialog& about) {
        aboutShown = true;
        EXPECT_FALSE(dialog->IsWindowEnabled());
        CString caption;
        about.GetWindowText(caption);
        EXPECT_EQ(caption.str(), "关于 Korvane");
        RECT rect;
        about.GetWindowRect(&rect);
        // Compares the centres, not the edges. The integer halves can each lose half a unit, so a
        // difference of one is accepted.
        EXPECT_NEAR((rect.left + rect.right) / 2, (mainRect.left + mainRect.right) / 2, 1);
        EXPECT_NEAR((rect.top + rect.bottom) / 2, (mainRect.top + mainRect.bottom) / 2, 1);
        ASSERT_NE(CWnd::GetFocus(), nullptr);
        EXPECT_EQ(CWnd::GetFocus(), about.GetDlgItem(IDOK));
        EXPECT_EQ(dt::TabOrder(about), std::vector<int>{IDOK});
        dt::PressKey(about, dt::Key::Enter);
    };
    Run([&](CKorvaneDlg& d) {
        d.GetWindowRect(&mainRect);
        // Alt and Space open the system menu as a user would, so this path covers the visible
        // menu, where the test before sends the command directly. The separator appears as an
        // empty string.
        dt::PressKey(d, dt::Key::Space, /*alt=*/true);
        const std::vector<std::string> items = dt::PopupMenuItems();
        ASSERT_GE(items.size(), 4u);
        EXPECT_EQ(items[items.size() - 4], "");
        EXPECT_EQ(items[items.size() - 3], "通讯监视(&M)...");
        EXPECT_EQ(items[items.size() - 2], "寄存器(&R)...");
        EXPECT_EQ(items.back(), "关于 Korvane(&A)...");
        EXPECT_TRUE(dt::ChoosePopupMenuItem("关于 Korvane(&A)..."));
        // The choice is carried out by the event loop, so events are run until the box has
        // appeared, for at most three seconds. Afterwards the main dialog must be usable again.
        dt::RunEventsUntil([&] { return aboutShown; }, 3000);
        EXPECT_TRUE(d.IsWindowEnabled());
        EXPECT_TRUE(d.IsWindowVisible());
        d.EndDialog(IDOK);
    });
    EXPECT_TRUE(aboutShown);
}

// The actions use only the button, keys and close box and never call EndDialog, so the result of
// DoModal comes from the box's own handling. No ports are set up, as the box does not need them.
TEST(AboutBox, EndsWithOkOnItsButtonAndEnterAndCancelsOnEscapeAndClose) {
    BoxRecorder boxes;
    DialogScript script;
    struct Case {
        const char* name;
        std::function<void(CDialog&)> action;
        INT_PTR result;
    };
    const Case cases[] = {
        {"确定", [](CDialog& d) { dt::Click(*d.GetDlgItem(IDOK)); }, IDOK},
        {"Enter", [](CDialog& d) { dt::PressKey(d, dt::Key::Enter); }, IDOK},
        {"Escape", [](CDialog& d) { dt::PressKey(d, dt::Key::Escape); }, IDCANCEL},
        {"close box", [](CDialog& d) { dt::CloseBox(d); }, IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script.actions[IDD_ABOUTBOX] = c.action;
        CAboutDlg about;
        EXPECT_EQ(about.DoModal(), c.result);
    }
    EXPECT_TRUE(boxes.boxes.empty());
}

// The position is (size - 32 + 1) / 2 in whole numbers: 37 gives 6 / 2 = 3, and 36 gives 5 / 2 =
// 2. The case that is not iconic expects an empty list, because the dialog then draws no icon
// itself.
TEST_F(MainDialog, DrawsItsIconInTheMiddleWhenMinimised) {
    struct Case {
        bool iconic;
        int size;
        std::vector<std::pair<int, int>> drawn;
    };
    const Case cases[] = {
        {true, 37, {{3, 3}}},
        {true, 36, {{2, 2}}},
        {true, 30, {{0, 0}}},  // (30 - 32 + 1) / 2 rounds toward zero
        {false, 37, {}},
    };
    Run([&](CKorvaneDlg& d) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.size) + (c.iconic ? " iconic" : ""));
            std::vector<std::pair<int, int>> drawn;
            for (const dt::DrawIconCall& call : dt::PaintAs(d, c.iconic, c.size, c.size)) {
                EXPECT_EQ(call.icon, d.m_hIcon);
                drawn.emplace_back(call.x, call.y);
            }
            EXPECT_EQ(drawn, c.drawn);
        }
        // The system asks for this icon when a minimised window is dragged, and it must be the
        // same one that is painted.
        EXPECT_EQ(reinterpret_cast<HICON>(d.SendMessage(WM_QUERYDRAGICON)), d.m_hIcon);
        d.EndDialog(IDOK);
    });
}

// Runs the global theApp, not an object of the test's own. The window and its handle are noted
// while the dialog is shown, since neither can be asked for once it has ended.
TEST(Application, IsNamedKorvaneRunsTheMainDialogAndEnds) {
    PortFixture ports;
    ports.MakeTtyClass();
    BoxRecorder boxes;
    DialogScript script;
    CWnd* mainWindow = nullptr;
    HWND mainHandle = nullptr;
    script.actions[IDD_KORVANE_DIALOG] = [&](CDialog& shown) {
        mainWindow = AfxGetMainWnd();
        mainHandle = shown.m_hWnd;
        EXPECT_EQ(mainWindow, &shown);
        dt::PressKey(shown, dt::Key::Escape);
    };
    EXPECT_STREQ(AfxGetAppName(), "Korvane");
    EXPECT_EQ(AfxGetApp(), &theApp);
    // InitInstance runs the whole dialog and returns false on purpose: with the main dialog gone
    // there is nothing left to do, so the framework must end the program and not enter its message
    // loop. The main window pointer is cleared by then as well.
    EXPECT_FALSE(theApp.InitInstance());
    EXPECT_NE(mainWindow, nullptr);
    EXPECT_EQ(AfxGetMainWnd(), nullptr);
    EXPECT_STREQ(theApp.m_pszRegistryKey, "应用程序向导生成的本地应用程序");
    EXPECT_STREQ(theApp.m_pszProfileName, "Korvane");
    // The tty class has no devices here, so the start itself brings up one box, which serves to
    // check the owner below.
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"没有串口!!!"});
    ASSERT_FALSE(boxes.boxes.empty());
    // Shown while the dialog initialises: owned by the main window already.
    EXPECT_EQ(boxes.boxes[0].owner, mainHandle);
}

TEST(Application, WithoutADisplaySaysItNeedsADesktopSession) {
    // Starts the built program as a process of its own, because a start without a display ends the
    // process. QT_QPA_PLATFORM is listed with the display variables since it could select a Qt
    // platform that needs no display, and the message would then not appear.
    korvane::testsupport::ChildProcess korvane({KORVANE_EXECUTABLE},
                                               {{"DISPLAY", std::nullopt},
                                                {"WAYLAND_DISPLAY", std::nullopt},
                                                {"QT_QPA_PLATFORM", std::nullopt}});
    // Waits for the end first, so that the log read next holds everything the program wrote. The
    // output is added to each failure, as it is the only trace of what the child did.
    const int code = korvane.Wait();
    const std::string output = korvane.Log();
    EXPECT_GT(code, 0) << output;
    EXPECT_NE(output.find("Korvane needs a desktop session"), std::string::npos) << output;
    EXPECT_NE(output.find("ssh -X"), std::string::npos) << output;
}

}  // namespace
