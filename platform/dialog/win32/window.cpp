// Windows, controls, message boxes, the system menu and data exchange on user32.
#include <algorithm>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "platform/dialog/placement.h"
#include "platform/dialog/win32/win32_internal.h"

namespace korvane::dialog::detail {
namespace {

// Joins framework objects to user32 windows through one handle map, which Attach fills and Detach
// empties. A message to an attached dialog enters FrameworkWindowProc, runs through
// DispatchGuarded into CWnd::WindowProc, and falls back to the dialog manager's procedure in
// CWnd::DefWindowProc; a control keeps the procedure of its own class. Message boxes are the
// system's: ShowMessageBox publishes a PendingBox, and a CBT hook on the same thread finds the
// box, relabels it and lists it as open. The handle map, the pending box and the list of open
// boxes have no lock, so they belong to the thread that runs the windows.
std::unordered_map<HWND, CWnd*>& HandleMap() {
    static std::unordered_map<HWND, CWnd*> map;
    return map;
}

}  // namespace

// The first call gives room only, and may give more than the text needs; the count from
// GetWindowTextW decides the final size. For "abc" the buffer has 4 units, 3 are copied, and the
// resize drops the terminator.
std::string WindowText(HWND window) {
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(
        static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return Utf8(text);
}

WindowImpl::WindowImpl(CWnd* o, WindowKind k, HWND h) : owner(o), kind(k), handle(h) {}
WindowImpl::~WindowImpl() = default;

// The handle and the kind are read first, because impl is empty once it has moved into the window.
void WindowImpl::Attach(CWnd* window, std::unique_ptr<WindowImpl> impl, CWnd* parent) {
    HWND handle = impl->handle;
    const bool dialog = impl->kind == WindowKind::Dialog;
    window->m_pImpl = std::move(impl);
    window->m_pParent = parent;
    window->m_hWnd = handle;
    // The map entry comes before the procedure is swapped: FrameworkWindowProc finds its window
    // here, and a message without an entry would go to DefWindowProcW, past the dialog manager.
    HandleMap()[handle] = window;
    // Only a dialog gets the framework's procedure. For a control previous stays null, which is
    // how CWnd::DefWindowProc tells the two apart.
    if (dialog) {
        window->m_pImpl->previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
            handle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&FrameworkWindowProc)));
    }
}

// A second call does nothing, which the usual end of a dialog needs: WM_NCDESTROY detaches it, and
// ~CWnd calls this again later.
void WindowImpl::Detach(CWnd* window) {
    if (!window->m_pImpl)
        return;
    WindowImpl& impl = *window->m_pImpl;
    // The old procedure goes back only while the system window still exists; a dialog that
    // outlives its object then carries on without the framework.
    if (impl.previous && IsWindow(impl.handle))
        SetWindowLongPtrW(impl.handle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(impl.previous));
    // The entry goes while impl can still be read, since the reset on the next line frees it.
    HandleMap().erase(impl.handle);
    window->m_pImpl.reset();
    window->m_hWnd = nullptr;
}

// Turns an exception from a handler into a message box and the answer 0, because it must not
// unwind through user32's frames. std::bad_alloc is caught before std::exception, its base, or it
// would get the general text.
LRESULT DispatchGuarded(CWnd* window, UINT message, WPARAM wParam, LPARAM lParam) {
    const char* report = nullptr;
    try {
        return window->WindowProc(message, wParam, lParam);
    } catch (const CException& e) {
        report = e.GetErrorMessage();
    } catch (const std::bad_alloc&) {
        report = FrameworkText(AFX_IDS_OUT_OF_MEMORY);
    } catch (const std::exception&) {
        report = FrameworkText(AFX_IDS_UNEXPECTED_ERROR);
    }
    // A handler may have ended its window before it threw. Detach has then cleared m_hWnd, and the
    // main window owns the report instead.
    CWnd* owner = window->m_hWnd ? window : AfxGetMainWnd();
    ShowMessageBox(owner, report, AfxGetAppName(), MB_ICONEXCLAMATION);
    return 0;
}

LRESULT CALLBACK FrameworkWindowProc(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* window = CWnd::FromHandle(handle);
    // Covers messages that arrive while the handle has no framework window, as after Detach.
    if (!window || !window->Impl())
        return DefWindowProcW(handle, message, wParam, lParam);
    // This is the last message a window gets, so the object is detached here and the message map
    // does not see it. previous is copied first because Detach frees the impl that holds it.
    if (message == WM_NCDESTROY) {
        const WNDPROC previous = window->Impl()->previous;
        WindowImpl::Detach(window);
        return CallWindowProcW(previous, handle, message, wParam, lParam);
    }
    // The wide form of the request is answered before the message map, whose handlers work with
    // the UTF-8 form that ForwardDisplayInfo makes from it.
    if (message == WM_NOTIFY && lParam &&
        reinterpret_cast<const NMHDR*>(lParam)->code == LVN_GETDISPINFOW)
        return ForwardDisplayInfo(*window, *reinterpret_cast<NMLVDISPINFOW*>(lParam));
    // A non-zero high word says that the window menu is the one opening. It is brought up to date
    // before it shows, and the message then goes on as usual.
    if (message == WM_INITMENUPOPUP && HIWORD(lParam))
        SyncSystemMenu(*window);
    if (message == kRunShownHook) {
        // The cast relies on Attach, which puts this procedure in front of windows of kind Dialog
        // only.
        if (const auto& hook = InstalledHooks().dialogShown)
            hook(static_cast<CDialog&>(*window));
        return 0;
    }
    return DispatchGuarded(window, message, wParam, lParam);
}

// Builds Move, Minimize where the style has WS_MINIMIZEBOX, a separator and Close. The former
// CMenu is freed by the assignment, so a pointer taken from GetSystemMenu earlier must not be used
// afterwards. The system's own menu changes at the next SyncSystemMenu.
void CreateStandardSystemMenu(WindowImpl& impl, DWORD style) {
    impl.systemMenu = std::make_unique<CMenu>();
    CMenu& menu = *impl.systemMenu;
    const auto add = [&menu](UINT command) {
        menu.AppendMenu(MF_STRING, command, FindString(command));
    };
    add(SC_MOVE);
    if (style & WS_MINIMIZEBOX)
        add(SC_MINIMIZE);
    menu.AppendMenu(MF_SEPARATOR);
    add(SC_CLOSE);
}

// Changes made to the CMenu are not sent to the system one by one; this compares its items with
// those copied last time and rebuilds the system's menu only when they differ.
void SyncSystemMenu(CWnd& window) {
    WindowImpl* impl = window.Impl();
    if (!impl || !impl->systemMenu)
        return;
    const auto& items = impl->systemMenu->Items();
    const auto same = [](const CMenu::Item& a, const CMenu::Item& b) {
        return a.flags == b.flags && a.id == b.id && a.text == b.text;
    };
    // FALSE asks for the window's own copy of the menu, which may be changed, and does not reset
    // it.
    HMENU menu = ::GetSystemMenu(impl->handle, FALSE);
    if (!menu || std::equal(items.begin(), items.end(), impl->shownSystemMenu.begin(),
                            impl->shownSystemMenu.end(), same))
        return;
    // Position 0 is deleted each time because the rest move up. A failed count is -1, which also
    // ends the loop.
    while (GetMenuItemCount(menu) > 0)
        DeleteMenu(menu, 0, MF_BYPOSITION);
    for (const CMenu::Item& item : items) {
        if (item.flags & MF_SEPARATOR) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        // Of the item's flags only MF_GRAYED is carried over. The id is kept, so a choice comes
        // back as WM_SYSCOMMAND with the command the CMenu holds.
        AppendMenuW(menu, MF_STRING | (item.flags & MF_GRAYED), item.id, Wide(item.text).c_str());
    }
    impl->shownSystemMenu = items;
}

void PumpMessage(MSG& msg) {
    if (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST && msg.hwnd) {
        // GA_ROOT climbs parents but not owners: a key in a control goes to the dialog around it,
        // not to the window that owns that dialog.
        HWND root = GetAncestor(msg.hwnd, GA_ROOT);
        if (CWnd* top = CWnd::FromHandle(root)) {
            // The key may open the system menu or choose from it, so the menu is made current
            // before anything handles the key.
            SyncSystemMenu(*top);
            if (top->PreTranslateMessage(&msg))
                return;
            // IsDialogMessageW translates and dispatches the message itself when it returns true;
            // going on from there would deliver the key twice.
            if (IsDialogMessageW(root, &msg))
                return;
        }
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
}

// ---------------------------------------------------------------------------------------
// Message boxes

namespace {

// Lives on the stack of ShowMessageBox for as long as the box is open, so the hook and the box's
// property may point into it.
struct PendingBox {
    UINT type = 0;
    std::string text;
    std::string caption;
    HWND owner = nullptr;
    HHOOK hook = nullptr;
    // Set at the first activation. Later activations, and the hook of an outer box that runs the
    // same procedure, then leave the box alone.
    bool seen = false;
    std::unique_ptr<hooks::MessageBoxRecord> record;  // what the hook is shown
};
// Belongs to the innermost ShowMessageBox call and is null outside one; each call puts back the
// value it found.
PendingBox* g_pendingBox = nullptr;

constexpr UINT_PTR kBoxHookTimer = 0x4B42;

void CALLBACK RunBoxHook(HWND box, UINT, UINT_PTR id, DWORD) {
    // A system timer repeats. It is stopped before the hook runs, or a hook that pumps messages
    // could be entered again.
    KillTimer(box, id);
    const auto& hook = InstalledHooks().messageBox;
    auto* record = reinterpret_cast<hooks::MessageBoxRecord*>(GetPropW(box, L"KorvaneBox"));
    if (!hook || !record)
        return;
    if (hook(*record)) {
        const int answer = (record->type & MB_TYPEMASK) == MB_YESNOCANCEL ? IDCANCEL : IDOK;
        // The hook may itself have opened or closed boxes. The answer is given only while this box
        // is still the innermost, since it would otherwise reach another one.
        if (!OpenMessageBoxes().empty() && OpenMessageBoxes().back() == box)
            AnswerInnermostMessageBox(answer);
    }
}

// The first window activated after the hook is installed is taken to be the message box;
// MessageBoxW gives no other chance to reach it before it is answered.
LRESULT CALLBACK BoxCbtProc(int code, WPARAM wParam, LPARAM lParam) {
    PendingBox* pending = g_pendingBox;
    if (code == HCBT_ACTIVATE && pending && !pending->seen) {
        HWND box = reinterpret_cast<HWND>(wParam);
        pending->seen = true;
        OpenMessageBoxes().push_back(box);
        // The buttons speak the window's language, not the system's.
        const std::pair<int, UINT> labels[] = {{IDOK, AFX_IDS_OK},
                                               {IDYES, AFX_IDS_YES},
                                               {IDNO, AFX_IDS_NO},
                                               {IDCANCEL, AFX_IDS_CANCEL}};
        for (const auto& [id, text] : labels) {
            // Not every box has all four buttons; an id without one gives null and is passed over.
            if (HWND button = GetDlgItem(box, id))
                SetWindowTextW(button, Wide(FrameworkText(text)).c_str());
        }
        pending->record = std::make_unique<hooks::MessageBoxRecord>(
            hooks::MessageBoxRecord{pending->text, pending->caption, pending->type, pending->owner,
                                    (pending->type & MB_TYPEMASK) == MB_OK});
        // RunBoxHook gets only the box's handle, so the property is its way to the record.
        SetPropW(box, L"KorvaneBox", pending->record.get());
        // The timer fires from the box's own message loop, so the installed hook runs after the
        // activation is finished and not inside this callback.
        if (InstalledHooks().messageBox)
            SetTimer(box, kBoxHookTimer, 1, &RunBoxHook);
    }
    return CallNextHookEx(pending ? pending->hook : nullptr, code, wParam, lParam);
}

}  // namespace

std::vector<HWND>& OpenMessageBoxes() {
    static std::vector<HWND> boxes;
    return boxes;
}

int ShowMessageBox(CWnd* owner, const char* text, const char* caption, UINT type) {
    HWND ownerWindow = owner && owner->m_hWnd ? owner->m_hWnd : nullptr;
    PendingBox pending;
    pending.type = type;
    pending.text = text ? text : "";
    pending.caption = caption ? caption : "";
    pending.owner = ownerWindow;
    // Boxes nest, for instance when a handler fails while a box is open, so the outer one is kept
    // and put back after the inner has closed.
    PendingBox* outer = g_pendingBox;
    g_pendingBox = &pending;
    pending.hook = SetWindowsHookExW(WH_CBT, &BoxCbtProc, nullptr, GetCurrentThreadId());
    const size_t depth = OpenMessageBoxes().size();
    // Types other than Yes/No/Cancel get the OK button alone: MB_OKCANCEL, for example, shows as
    // MB_OK.
    const UINT buttons = (type & MB_TYPEMASK) == MB_YESNOCANCEL ? MB_YESNOCANCEL : MB_OK;
    const int result =
        MessageBoxW(ownerWindow, Wide(pending.text).c_str(), Wide(pending.caption).c_str(),
                    buttons | (type & MB_ICONMASK) | MB_SETFOREGROUND);
    if (pending.hook)
        UnhookWindowsHookEx(pending.hook);
    g_pendingBox = outer;
    // The list is cut to its former length instead of popped, because a box that never opened
    // added nothing. With one box already open, this one makes it 2 and the resize brings it back
    // to 1.
    if (OpenMessageBoxes().size() > depth)
        OpenMessageBoxes().resize(depth);
    return result;
}

// True means that the click is queued, not that the box has closed; its loop handles the click
// later. An id whose button the box lacks gives false, such as IDNO in a box with only OK.
bool AnswerInnermostMessageBox(int id) {
    if (OpenMessageBoxes().empty())
        return false;
    HWND box = OpenMessageBoxes().back();
    HWND button = GetDlgItem(box, id);
    if (!button)
        return false;
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));
    return true;
}

}  // namespace korvane::dialog::detail

using namespace korvane::dialog::detail;

// ---------------------------------------------------------------------------------------
// CWnd

CWnd::CWnd() = default;
// Ends only the tie to the system window; the window itself is not destroyed here.
CWnd::~CWnd() {
    WindowImpl::Detach(this);
}

// Null for a system window the framework has not attached. No temporary object is made for it, so
// callers have to expect null.
CWnd* CWnd::FromHandle(HWND window) {
    const auto it = HandleMap().find(window);
    return it == HandleMap().end() ? nullptr : it->second;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::PostMessageW(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (!m_pImpl)
        return 0;
    if (m_pImpl->previous)
        return CallWindowProcW(m_pImpl->previous, m_hWnd, message, wParam, lParam);
    return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

CWnd* CWnd::GetDlgItem(int id) const {
    return m_hWnd ? FromHandle(::GetDlgItem(m_hWnd, id)) : nullptr;
}

// Ids are 16 bits wide in dialog templates, so the id -1 can come back as 65535; the cast through
// short makes it -1 again.
int CWnd::GetDlgCtrlID() const {
    return m_hWnd ? static_cast<int>(static_cast<short>(::GetDlgCtrlID(m_hWnd))) : 0;
}

void CWnd::SetWindowText(const char* text) {
    if (m_hWnd)
        ::SetWindowTextW(m_hWnd, Wide(text ? text : "").c_str());
}

void CWnd::GetWindowText(CString& text) const {
    text = m_hWnd ? WindowText(m_hWnd) : std::string();
}

// Counts the UTF-8 bytes that GetWindowText would give, not the system's UTF-16 units: one Chinese
// character counts as 3.
int CWnd::GetWindowTextLength() const {
    return m_hWnd ? static_cast<int>(WindowText(m_hWnd).size()) : 0;
}

BOOL CWnd::EnableWindow(BOOL enable) {
    return m_hWnd ? ::EnableWindow(m_hWnd, enable) : FALSE;
}
BOOL CWnd::IsWindowEnabled() const {
    return m_hWnd ? ::IsWindowEnabled(m_hWnd) : FALSE;
}
BOOL CWnd::ShowWindow(int command) {
    return m_hWnd ? ::ShowWindow(m_hWnd, command) : FALSE;
}
BOOL CWnd::IsWindowVisible() const {
    return m_hWnd ? ::IsWindowVisible(m_hWnd) : FALSE;
}
BOOL CWnd::IsIconic() const {
    return m_hWnd ? ::IsIconic(m_hWnd) : FALSE;
}
CWnd* CWnd::SetFocus() {
    return m_hWnd ? FromHandle(::SetFocus(m_hWnd)) : nullptr;
}
CWnd* CWnd::GetFocus() {
    return FromHandle(::GetFocus());
}
BOOL CWnd::SetForegroundWindow() {
    return m_hWnd ? ::SetForegroundWindow(m_hWnd) : FALSE;
}
CWnd* CWnd::GetActiveWindow() {
    return FromHandle(::GetActiveWindow());
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, void*) {
    if (!m_hWnd)
        return 0;
    // Without a callback the timer arrives as WM_TIMER. An elapse of 0 becomes USER_TIMER_MINIMUM,
    // 10 ms. Since 0 is also the answer for failure, ids should not be 0.
    return ::SetTimer(m_hWnd, id, std::clamp<UINT>(elapse, USER_TIMER_MINIMUM, 0x7FFFFFFF), nullptr)
               ? id
               : 0;
}

BOOL CWnd::KillTimer(UINT_PTR id) {
    return m_hWnd ? ::KillTimer(m_hWnd, id) : FALSE;
}

void CWnd::GetClientRect(LPRECT rect) const {
    *rect = RECT{0, 0, 0, 0};
    if (m_hWnd)
        ::GetClientRect(m_hWnd, rect);
}

void CWnd::GetWindowRect(LPRECT rect) const {
    // The client area on the screen, as the framework's other side gives it.
    *rect = RECT{0, 0, 0, 0};
    if (!m_hWnd)
        return;
    ::GetClientRect(m_hWnd, rect);
    // The rectangle is passed as two points, its corners, and a null target window stands for the
    // screen.
    MapWindowPoints(m_hWnd, nullptr, reinterpret_cast<POINT*>(rect), 2);
}

namespace {

// The frame around a window's client area: its left, top, right and bottom widths.
RECT FrameMargins(HWND window) {
    RECT frame;
    RECT client;
    ::GetWindowRect(window, &frame);
    ::GetClientRect(window, &client);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    // The client rectangle starts at 0,0, so its right and bottom are its size. A frame from
    // 100,100 to 500,400 with a client area of 384 by 261 at 108,131 gives 8, 31, 8 and 8.
    return RECT{origin.x - frame.left, origin.y - frame.top,
                frame.right - (origin.x + client.right), frame.bottom - (origin.y + client.bottom)};
}

RECT WorkAreaOf(HWND window) {
    MONITORINFO info{};
    // GetMonitorInfoW refuses a structure whose size is not filled in.
    info.cbSize = sizeof(info);
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &info);
    return info.rcWork;
}

}  // namespace

// For a top-level window the position and size are those of the client area, and the frame is
// added around it; for a child they are passed on as given, relative to its parent.
BOOL CWnd::MoveWindow(int x, int y, int width, int height, BOOL repaint) {
    if (!m_hWnd || width < 0 || height < 0)
        return FALSE;
    if (GetWindowLongW(m_hWnd, GWL_STYLE) & WS_CHILD) {
        const BOOL moved = ::MoveWindow(m_hWnd, x, y, width, height, repaint);
        // The column that takes the remaining room depends on the list's width, so it is fitted
        // again after each move.
        if (m_pImpl && m_pImpl->kind == WindowKind::ListView)
            FitFillColumn(m_hWnd);
        return moved;
    }
    const RECT margins = FrameMargins(m_hWnd);
    // With margins of 8, 31, 8 and 8, a client area of 400 by 300 at 100,100 needs a frame of 416
    // by 339 at 92,69.
    int left = x - margins.left;
    int top = y - margins.top;
    const int frameWidth = width + margins.left + margins.right;
    const int frameHeight = height + margins.top + margins.bottom;
    const RECT work = WorkAreaOf(m_hWnd);
    // Keeps the frame inside the work area: 416 wide on an area of 0 to 1920, a left of 1800
    // becomes 1504. The max is applied last, so a frame wider than the area keeps its left edge
    // visible.
    left = std::max<int>(work.left, std::min<int>(left, work.right - frameWidth));
    top = std::max<int>(work.top, std::min<int>(top, work.bottom - frameHeight));
    return ::MoveWindow(m_hWnd, left, top, frameWidth, frameHeight, repaint);
}

void CWnd::Invalidate(BOOL erase) {
    if (m_hWnd)
        InvalidateRect(m_hWnd, nullptr, erase);
}

void CWnd::UpdateWindow() {
    if (m_hWnd)
        ::UpdateWindow(m_hWnd);
}

HICON CWnd::SetIcon(HICON icon, BOOL bigIcon) {
    // A resource icon has an image for each size: the small icon is the small image.
    HICON image =
        IconAtSize(icon, bigIcon ? GetSystemMetrics(SM_CXICON) : GetSystemMetrics(SM_CXSMICON));
    return reinterpret_cast<HICON>(
        SendMessage(WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(image)));
}

HICON CWnd::GetIcon(BOOL bigIcon) const {
    return reinterpret_cast<HICON>(
        ::SendMessageW(m_hWnd, WM_GETICON, bigIcon ? ICON_BIG : ICON_SMALL, 0));
}

CMenu* CWnd::GetSystemMenu(BOOL revert) {
    if (!m_pImpl || !m_pImpl->systemMenu)
        return nullptr;
    if (revert) {
        // The window's style, not the present menu, decides whether Minimize comes back.
        CreateStandardSystemMenu(*m_pImpl, GetWindowLongW(m_hWnd, GWL_STYLE) & WS_MINIMIZEBOX);
        SyncSystemMenu(*this);
        return nullptr;
    }
    // Changes made through this pointer reach the system at the next SyncSystemMenu, before a key
    // is handled or the menu opens.
    return m_pImpl->systemMenu.get();
}

void PlaceWindowBeside(CWnd& window, const CWnd& anchor) {
    if (!window.m_hWnd || !anchor.m_hWnd)
        return;
    RECT frame;
    RECT other;
    ::GetWindowRect(window.m_hWnd, &frame);
    ::GetWindowRect(GetAncestor(anchor.m_hWnd, GA_ROOT), &other);
    // The place is worked out against the top-level window around the anchor, on the work area of
    // the anchor's monitor.
    const RECT place = korvane::dialog::PlaceBeside(
        other, frame.right - frame.left, frame.bottom - frame.top, WorkAreaOf(anchor.m_hWnd));
    // Larger than the work area, it is made as small as it.
    SetWindowPos(window.m_hWnd, nullptr, place.left, place.top, place.right - place.left,
                 place.bottom - place.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

// ---------------------------------------------------------------------------------------
// Combo boxes

int CComboBox::AddString(const char* text) {
    return static_cast<int>(::SendMessageW(
        m_hWnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(text ? text : "").c_str())));
}
int CComboBox::GetCount() const {
    return static_cast<int>(::SendMessageW(m_hWnd, CB_GETCOUNT, 0, 0));
}
int CComboBox::GetCurSel() const {
    return static_cast<int>(::SendMessageW(m_hWnd, CB_GETCURSEL, 0, 0));
}
int CComboBox::SetCurSel(int index) {
    return static_cast<int>(::SendMessageW(m_hWnd, CB_SETCURSEL, static_cast<WPARAM>(index), 0));
}
namespace {
// Throws CInvalidArgException when there is no such item. The length leaves out the terminator
// CB_GETLBTEXT writes, hence one unit more in the buffer.
std::wstring ComboItem(HWND combo, int index) {
    const LRESULT length = ::SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length < 0)
        throw CInvalidArgException();
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    ::SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(index),
                   reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(length));
    return text;
}
}  // namespace
int CComboBox::GetLBTextLen(int index) const {
    // Checked here first because ComboItem would throw, while this method answers CB_ERR.
    if (::SendMessageW(m_hWnd, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0) < 0)
        return CB_ERR;
    return static_cast<int>(Utf8(ComboItem(m_hWnd, index)).size());
}
void CComboBox::GetLBText(int index, CString& text) const {
    text = Utf8(ComboItem(m_hWnd, index));
}
void CComboBox::ResetContent() {
    ::SendMessageW(m_hWnd, CB_RESETCONTENT, 0, 0);
}
void CComboBox::SetItemToolTip(int, const char*) {
    // The system's drop-down list has no tool tips of its items: the text is not shown.
}

// ---------------------------------------------------------------------------------------
// File dialogs

INT_PTR CFileDialog::DoModal() {
    CWnd* owner = m_pParentWnd ? m_pParentWnd : AfxGetMainWnd();
    HWND ownerWindow = owner ? owner->m_hWnd : nullptr;
    // An installed hook takes the dialog's place: nothing is shown, and no value means cancelled.
    if (const auto& hook = InstalledHooks().fileDialog) {
        const auto chosen = hook({m_bOpenFileDialog != FALSE, m_strDefExt.str(),
                                  m_strFileName.str(), m_strFilter.str(), ownerWindow});
        m_path = chosen.value_or("");
        return chosen ? IDOK : IDCANCEL;
    }
    // "Name (*.x)|*.x|...||" becomes the system's list of zero-ended pairs.
    std::wstring filter = Wide(m_strFilter.str());
    // The closing bars go first, so that exactly two zeros end the list: "Text (*.txt)|*.txt||"
    // becomes "Text (*.txt)", zero, "*.txt", zero, zero.
    while (!filter.empty() && filter.back() == L'|')
        filter.pop_back();
    std::replace(filter.begin(), filter.end(), L'|', L'\0');
    filter.append(2, L'\0');
    std::wstring file = Wide(m_strFileName.str());
    // One buffer carries the suggested name in and the chosen path out, so it is made long enough
    // for a long path and not just for the name.
    file.resize(std::max<size_t>(file.size() + 1, 32768), L'\0');
    const std::wstring extension = Wide(m_strDefExt.str());
    const std::wstring title = Wide(
        korvane::dialog::FrameworkText(m_bOpenFileDialog ? korvane::dialog::AFX_IDS_OPEN_TITLE
                                                         : korvane::dialog::AFX_IDS_SAVE_AS_TITLE));
    OPENFILENAMEW request{};
    request.lStructSize = sizeof(request);
    request.hwndOwner = ownerWindow;
    request.lpstrFilter = m_strFilter.IsEmpty() ? nullptr : filter.c_str();
    request.lpstrFile = file.data();
    request.nMaxFile = static_cast<DWORD>(file.size());
    request.lpstrTitle = title.c_str();
    request.lpstrDefExt = extension.empty() ? nullptr : extension.c_str();
    // OFN_NOCHANGEDIR keeps browsing from moving the program's current directory, on which
    // relative paths depend.
    request.Flags = m_dwFlags | OFN_EXPLORER | OFN_NOCHANGEDIR;
    const BOOL chosen = m_bOpenFileDialog ? GetOpenFileNameW(&request) : GetSaveFileNameW(&request);
    // Taken through c_str so that it ends at the first zero; the string itself still has the full
    // length of the buffer.
    m_path = chosen ? Utf8(file.c_str()) : std::string();
    return chosen ? IDOK : IDCANCEL;
}
