// Test support on Windows: the parts of testing.h that the system's windows can answer
// (message boxes, keys, clicks, the close box, tab order, fonts, text room, frames,
// drop-down lists and window images). Qt's popup menus, item tool tips and painting in a
// forced state have no counterpart here and are not built.
#include <algorithm>
#include <cstdio>

#include "platform/dialog/png_writer.h"
#include "platform/dialog/testing.h"
#include "platform/dialog/win32/win32_internal.h"

namespace korvane::dialog::testing {

using namespace korvane::dialog::detail;

// Empty, but it must be complete here: the constructor creates one and the destructor, defaulted
// below for the same reason, deletes it through unique_ptr.
struct Application::State {};

Application::Application(int&, char**) : m_state(std::make_unique<State>()) {
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&controls);
}
Application::~Application() = default;

// Answers with IDOK, whichever buttons the box has; AnswerMessageBox lets the caller choose. The
// result is whatever AnswerInnermostMessageBox reports.
bool CloseMessageBox() {
    return AnswerInnermostMessageBox(IDOK);
}

bool AnswerMessageBox(int id) {
    return AnswerInnermostMessageBox(id);
}

// Handles what is queued, including messages that arrive meanwhile, and returns without waiting
// once the queue is empty.
void ProcessEvents() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // WM_QUIT is put back for the loop around this one. Returning at once matters, since
            // this loop would otherwise keep fetching the message it has just posted.
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        PumpMessage(msg);
    }
}

// Handles events until the condition holds or the time is up. The condition is tested at least
// once, even with a zero or negative timeout, which the clamp turns into a deadline of now.
bool RunEventsUntil(const std::function<bool()>& condition, int timeoutMs) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(std::max(timeoutMs, 0));
    for (;;) {
        ProcessEvents();
        if (condition())
            return true;
        const ULONGLONG now = GetTickCount64();
        // One last test, so that a condition that came true at the deadline still counts.
        if (now >= end)
            return condition();
        // Waits for input but at most 10 ms, so a condition that changes without any message is
        // noticed too. With 25 ms left it waits up to 10, with 3 left up to 3.
        MsgWaitForMultipleObjects(
            0, nullptr, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(end - now, 10)), QS_ALLINPUT);
    }
}

namespace {

WPARAM VirtualKeyOf(Key key) {
    switch (key) {
        case Key::Enter:
            return VK_RETURN;
        case Key::Escape:
            return VK_ESCAPE;
        case Key::Space:
            return VK_SPACE;
        case Key::Tab:
            return VK_TAB;
        case Key::F1:
            return VK_F1;
    }
    return 0;
}

// The window that takes a key sent to window: its focused control when it is a dialog
// holding the focus, else the window itself.
HWND KeyTarget(CWnd& window) {
    // Covers the window itself and its descendants; focus in some other window is ignored.
    HWND focus = ::GetFocus();
    if (focus && (focus == window.m_hWnd || IsChild(window.m_hWnd, focus)))
        return focus;
    return window.m_hWnd;
}

// A key pressed and released with the modifiers held, through the framework's loop.
void SendKey(CWnd& window, WPARAM key, std::initializer_list<int> held, bool alt) {
    // The thread's key table is changed for the length of the two messages, because accelerator
    // and dialog key handling read modifiers from there and not from the message.
    BYTE state[256];
    GetKeyboardState(state);
    BYTE saved[256];
    std::copy(std::begin(state), std::end(state), saved);
    // The high bit of an entry means that the key is down.
    for (int modifier : held)
        state[modifier] = 0x80;
    SetKeyboardState(state);
    HWND target = KeyTarget(window);
    const UINT down = alt ? WM_SYSKEYDOWN : WM_KEYDOWN;
    const UINT up = alt ? WM_SYSKEYUP : WM_KEYUP;
    // Bit 29 of a key message's lParam tells that Alt is held, and belongs with the WM_SYSKEY
    // messages.
    const LPARAM altBit = alt ? (1 << 29) : 0;
    MSG msg{target, down, key, 1 | altBit, static_cast<DWORD>(GetMessageTime()), {0, 0}};
    // Handed straight to PumpMessage, not posted: a posted key could be handled after the
    // modifiers were put back.
    PumpMessage(msg);
    MSG release{target,
                up,
                key,
                static_cast<LPARAM>(0xC0000001u) | altBit,
                static_cast<DWORD>(GetMessageTime()),
                {0, 0}};
    PumpMessage(release);
    // Restored before the remaining events run, so handlers of queued messages do not see
    // modifiers held.
    SetKeyboardState(saved);
    ProcessEvents();
}

}  // namespace

// Alt is set under both its general and its left-hand code, as a real left Alt key would set it.
void PressKey(CWnd& window, Key key, bool alt) {
    if (alt)
        SendKey(window, VirtualKeyOf(key), {VK_MENU, VK_LMENU}, true);
    else
        SendKey(window, VirtualKeyOf(key), {}, false);
}

void PressCtrlKey(CWnd& window, char key) {
    // Virtual key codes of letters are their capital ASCII codes: 'c' is 99 - 97 + 65 = 67, the
    // code of 'C'. Digits pass unchanged and are already valid codes.
    const char upper = static_cast<char>(key >= 'a' && key <= 'z' ? key - 'a' + 'A' : key);
    SendKey(window, static_cast<WPARAM>(upper), {VK_CONTROL, VK_LCONTROL}, false);
}

void Click(CWnd& button) {
    // A disabled or hidden button could not be clicked by a user, so nothing is sent.
    if (!button.m_hWnd || !::IsWindowEnabled(button.m_hWnd) || !::IsWindowVisible(button.m_hWnd))
        return;
    // As the button does on a click: the command to its dialog.
    HWND parent = GetParent(button.m_hWnd);
    ::SendMessageW(parent, WM_COMMAND,
                   MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(button.m_hWnd)), BN_CLICKED),
                   reinterpret_cast<LPARAM>(button.m_hWnd));
    ProcessEvents();
}

// Sends the system command of the close box to the root window, so a control inside the dialog may
// be passed as well.
void CloseBox(CWnd& window) {
    ::SendMessageW(GetAncestor(window.m_hWnd, GA_ROOT), WM_SYSCOMMAND, SC_CLOSE, 0);
    ProcessEvents();
}

// Walks the direct children in sibling order, the order in which InitialDialogProc pairs them with
// the template. Windows without a framework object are left out.
std::vector<CWnd*> Controls(CDialog& dialog) {
    std::vector<CWnd*> controls;
    for (HWND child = GetWindow(dialog.m_hWnd, GW_CHILD); child;
         child = GetWindow(child, GW_HWNDNEXT)) {
        if (CWnd* window = CWnd::FromHandle(child))
            controls.push_back(window);
    }
    return controls;
}

std::vector<int> TabOrder(CDialog& dialog) {
    std::vector<int> order;
    HWND first = GetNextDlgTabItem(dialog.m_hWnd, nullptr, FALSE);
    for (HWND item = first; item;) {
        // Cut to 16 signed bits, so an id that the template's WORD field holds as 65535 is
        // reported as -1.
        order.push_back(static_cast<short>(GetDlgCtrlID(item)));
        item = GetNextDlgTabItem(dialog.m_hWnd, item, FALSE);
        // The system's search wraps round, so meeting the first item again is the normal end. A
        // dialog without tab stops may give null at the start and yields an empty list.
        if (item == first)
            break;
    }
    return order;
}

RECT ControlRect(CWnd& control) {
    RECT rect{};
    ::GetWindowRect(control.m_hWnd, &rect);
    // Treats the rectangle as two points and moves both from screen to the parent's client
    // coordinates.
    MapWindowPoints(nullptr, GetParent(control.m_hWnd), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

namespace {

HFONT FontOf(CWnd& window) {
    auto font = reinterpret_cast<HFONT>(::SendMessageW(window.m_hWnd, WM_GETFONT, 0, 0));
    // A null answer to WM_GETFONT means that the window draws in the system font. The handle is
    // not the caller's to delete in either case.
    return font ? font : static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
}

// A memory device context with the font selected, for measuring without a window. The font is not
// owned; the destructor selects the old one back before deleting the context.
struct FontDc {
    explicit FontDc(HFONT font) : dc(CreateCompatibleDC(nullptr)), old(SelectObject(dc, font)) {}
    ~FontDc() {
        SelectObject(dc, old);
        DeleteDC(dc);
    }
    // Must stay declared before old, whose initializer selects into dc.
    HDC dc;
    HGDIOBJ old;
};

SIZE Extent(HDC dc, const std::wstring& text) {
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return size;
}

// A control's text as it shows: without the mnemonic marks.
std::wstring Shown(const std::string& text) {
    std::wstring wide = Wide(text);
    std::wstring shown;
    for (size_t i = 0; i < wide.size(); ++i) {
        // Skips the mark and keeps what follows: "&Save" gives "Save" and "A && B" gives "A & B".
        // A lone mark at the very end is kept.
        if (wide[i] == L'&' && i + 1 < wide.size())
            ++i;
        shown += wide[i];
    }
    return shown;
}

}  // namespace

bool FontCovers(CWnd& window, std::string_view text) {
    const std::wstring wide = Wide(text);
    FontDc font(FontOf(window));
    std::vector<WORD> glyphs(wide.size());
    if (GetGlyphIndicesW(font.dc, wide.c_str(), static_cast<int>(wide.size()), glyphs.data(),
                         GGI_MARK_NONEXISTING_GLYPHS) == GDI_ERROR)
        return false;
    // With GGI_MARK_NONEXISTING_GLYPHS, 0xFFFF stands for a character the font lacks. Substitutes
    // that the system might draw from other fonts are not counted.
    return std::none_of(glyphs.begin(), glyphs.end(), [](WORD g) { return g == 0xFFFF; });
}

std::string FontFamily(CWnd& window) {
    FontDc font(FontOf(window));
    wchar_t face[LF_FACESIZE] = {};
    // Gives the face that was really selected, which can differ from the requested name when that
    // font is not installed.
    GetTextFaceW(font.dc, LF_FACESIZE, face);
    return Utf8(face);
}

int FontPixelHeight(CWnd& window) {
    FontDc font(FontOf(window));
    TEXTMETRICW metrics{};
    GetTextMetricsW(font.dc, &metrics);
    return metrics.tmHeight;
}

// Returns the size the text needs followed by the size it has, in pixels. How both are measured
// depends on the window: caption, combo box, static text, or a single line for the rest.
TextRoom RoomForText(CWnd& window) {
    TextRoom room;
    RECT client{};
    ::GetClientRect(window.m_hWnd, &client);
    FontDc font(FontOf(window));
    const LONG style = GetWindowLongW(window.m_hWnd, GWL_STYLE);
    wchar_t className[32] = {};
    GetClassNameW(window.m_hWnd, className, 32);
    const std::wstring cls = className;
    const std::wstring shown = Shown(WindowText(window.m_hWnd));
    if (!(style & WS_CHILD)) {
        // The caption bar: the caption in the caption font, beside the frame's buttons.
        NONCLIENTMETRICSW metrics{};
        metrics.cbSize = sizeof(metrics);
        SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
        HFONT caption = CreateFontIndirectW(&metrics.lfCaptionFont);
        FontDc captionDc(caption);
        const SIZE need = Extent(captionDc.dc, shown);
        DeleteObject(caption);
        RECT frame{};
        ::GetWindowRect(window.m_hWnd, &frame);
        // Room set aside for buttons, icon and gaps. With 36-pixel buttons and a 16-pixel icon
        // that is 180 + 16 + 8 = 204, which leaves 396 of a 600-pixel frame.
        const int buttons = 5 * metrics.iCaptionWidth + GetSystemMetrics(SM_CXSMICON) + 8;
        room = {need.cx, need.cy, frame.right - frame.left - buttons, metrics.iCaptionHeight};
        return room;
    }
    if (_wcsicmp(cls.c_str(), L"ComboBox") == 0) {
        // The widest list entry counts, not the current choice, so that any selection can be
        // judged.
        int widest = 0;
        const int count = static_cast<int>(::SendMessageW(window.m_hWnd, CB_GETCOUNT, 0, 0));
        for (int i = 0; i < count; ++i) {
            CString item;
            static_cast<CComboBox&>(window).GetLBText(i, item);
            widest = std::max<int>(widest, Extent(font.dc, Wide(item.str())).cx);
        }
        COMBOBOXINFO info{};
        info.cbSize = sizeof(info);
        GetComboBoxInfo(window.m_hWnd, &info);
        TEXTMETRICW metrics{};
        GetTextMetricsW(font.dc, &metrics);
        // rcItem is the part that shows the selection, without the drop-down button.
        room = {widest, metrics.tmHeight, info.rcItem.right - info.rcItem.left,
                info.rcItem.bottom - info.rcItem.top};
        return room;
    }
    if (_wcsicmp(cls.c_str(), L"Static") == 0) {
        RECT need{0, 0, client.right, 0};
        // DT_CALCRECT draws nothing. It wraps at the client width and extends the height; a single
        // word that is too long widens the rectangle instead, so too little width shows as well.
        DrawTextW(font.dc, shown.c_str(), static_cast<int>(shown.size()), &need,
                  DT_CALCRECT | DT_WORDBREAK);
        room = {need.right, need.bottom, client.right, client.bottom};
        return room;
    }
    const SIZE need = Extent(font.dc, shown);
    // A push button's label lies inside its raised frame (an edge each side) and clear of
    // the focus rectangle drawn a pixel further in; an edit's text inside its margins.
    const int inset = _wcsicmp(cls.c_str(), L"Button") == 0 ? GetSystemMetrics(SM_CXEDGE) + 1 : 2;
    // The inset counts on both sides: with an edge of 2 pixels a button's is 3, so a client width
    // of 75 leaves 69.
    room = {need.cx, need.cy, client.right - 2 * inset, client.bottom};
    return room;
}

std::string FrameTitle(CWnd& window) {
    return WindowText(window.m_hWnd);
}

FrameButtons FrameOf(CWnd& window) {
    const LONG style = GetWindowLongW(window.m_hWnd, GWL_STYLE);
    HMENU menu = ::GetSystemMenu(window.m_hWnd, FALSE);
    // The close box counts as usable when the style, the menu and an enabled SC_CLOSE entry are
    // all there. GetMenuState gives -1 for a missing entry, which has the grayed bit set too.
    const bool close = (style & WS_SYSMENU) && menu &&
                       !(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED) &&
                       GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND) != static_cast<UINT>(-1);
    return {(style & WS_MINIMIZEBOX) != 0, (style & WS_MAXIMIZEBOX) != 0, close,
            !(style & WS_THICKFRAME)};
}

bool WindowIconMatches(CWnd& window, HICON icon, int size) {
    const bool big = size > GetSystemMetrics(SM_CXSMICON);
    auto shown = reinterpret_cast<HICON>(
        ::SendMessageW(window.m_hWnd, WM_GETICON, big ? ICON_BIG : ICON_SMALL, 0));
    // Compares handles, not pixels, so it relies on IconAtSize returning the same handle for the
    // same icon and size. A window without an icon does not match.
    return shown && shown == IconAtSize(icon, size);
}

std::vector<std::string> DropDown(CWnd& combo) {
    ::SendMessageW(combo.m_hWnd, CB_SHOWDROPDOWN, TRUE, 0);
    // Lets handlers run that react to the list opening, so entries added by them are included in
    // the count below.
    ProcessEvents();
    std::vector<std::string> items;
    const int count = static_cast<int>(::SendMessageW(combo.m_hWnd, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        CString item;
        static_cast<CComboBox&>(combo).GetLBText(i, item);
        items.push_back(item.str());
    }
    ::SendMessageW(combo.m_hWnd, CB_SHOWDROPDOWN, FALSE, 0);
    ProcessEvents();
    return items;
}

bool GrabToPng(CWnd& window, const std::string& path) {
    HWND top = GetAncestor(window.m_hWnd, GA_ROOT);
    // Forces frame and children to be painted now, because the pixels are then copied from the
    // screen. The window must be in view, as anything covering it would be copied instead.
    RedrawWindow(top, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
    ProcessEvents();
    RECT frame{};
    ::GetWindowRect(top, &frame);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    if (width <= 0 || height <= 0)
        return false;
    HDC screen = GetDC(nullptr);
    // What the screen shows of the window, frame and all.
    const std::vector<BYTE> rgb = DrawToRgb(width, height, [&](HDC dc) {
        BitBlt(dc, 0, 0, width, height, screen, frame.left, frame.top, SRCCOPY);
    });
    ReleaseDC(nullptr, screen);
    if (rgb.empty())
        return false;
    const std::vector<BYTE> png = korvane::dialog::EncodePng(rgb, width, height);
    // Opened by its UTF-16 name, since the narrow call would read the UTF-8 path in the process's
    // code page.
    FILE* file = _wfopen(Wide(path).c_str(), L"wb");
    if (!file)
        return false;
    const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    // fclose stands first so that the file is closed even after a short write; its result counts
    // because buffered bytes may fail to reach the disk only then.
    return std::fclose(file) == 0 && written;
}

}  // namespace korvane::dialog::testing
