// The dialog framework: application, windows, dialogs, controls, message maps, data
// exchange, message boxes, menus, icons and painting, in Win32 shapes on top of Qt, or on
// Windows a thin layer over the system's own user interface (platform/dialog/win32/).
//
// Written against this header alone, user-interface code never sees Qt. Everything here
// runs on the user-interface thread; other threads reach a window only through
// PostMessageA (platform/win32/win32.h), whose messages the window's message map receives on
// this thread, also while a nested modal loop (a message box, another dialog) runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialog/resources.h"
#include "platform/dialog/types.h"

// ---------------------------------------------------------------------------------------
// Text

// UTF-8 text with value semantics; lengths are in bytes.
class CString {
public:
    CString() = default;
    CString(const char* text) : m_text(text ? text : "") {}
    CString(const char* text, int length) : m_text(text, length > 0 ? length : 0) {}
    CString(std::string text) : m_text(std::move(text)) {}

    int GetLength() const { return static_cast<int>(m_text.size()); }
    bool IsEmpty() const { return m_text.empty(); }
    void Empty() { m_text.clear(); }
    const char* GetString() const { return m_text.c_str(); }
    operator const char*() const { return m_text.c_str(); }
    const std::string& str() const { return m_text; }

    // A writable buffer of at least minLength bytes plus a terminating zero; ReleaseBuffer
    // takes the text up to the first zero, or newLength bytes.
    char* GetBuffer(int minLength);
    void ReleaseBuffer(int newLength = -1);
    // As GetBuffer with the length fixed; a negative length throws CInvalidArgException.
    char* GetBufferSetLength(int length);

    // Text of a string resource; false (and empty) when there is none.
    BOOL LoadString(UINT id);

    CString& operator=(const char* text) {
        m_text = text ? text : "";
        return *this;
    }
    CString& operator+=(const CString& other) {
        m_text += other.m_text;
        return *this;
    }
    CString& operator+=(const char* text) {
        m_text += text ? text : "";
        return *this;
    }
    friend CString operator+(CString left, const CString& right) { return left += right; }
    friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
    friend bool operator==(const CString& a, const char* b) { return a.m_text == (b ? b : ""); }

private:
    std::string m_text;
};

// ---------------------------------------------------------------------------------------
// Exceptions. A handler that throws one ends; the framework reports it in a message box
// and the window goes on.

class CException {
public:
    virtual ~CException() = default;
    virtual const char* GetErrorMessage() const = 0;
};

class CInvalidArgException : public CException {
public:
    const char* GetErrorMessage() const override;
};

// ---------------------------------------------------------------------------------------
// Message maps

class CCmdTarget;

namespace korvane::dialog {

struct MessageMapEntry {
    UINT message;  // WM_COMMAND for command entries
    UINT code;     // notification code of a command entry
    UINT id;       // control or command number of a command entry
    LRESULT (*handler)(CCmdTarget& target, WPARAM wParam, LPARAM lParam);
};

struct MessageMap {
    const MessageMap* (*base)();
    const MessageMapEntry* entries;  // ends with an entry whose handler is null
};

namespace detail {

template <class T>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
    using type = C;
};
template <auto F>
using ClassOf = typename MemberOf<decltype(F)>::type;

template <auto F>
LRESULT CallCommand(CCmdTarget& target, WPARAM, LPARAM) {
    (static_cast<ClassOf<F>&>(target).*F)();
    return 0;
}
template <auto F>
LRESULT CallMessage(CCmdTarget& target, WPARAM wParam, LPARAM lParam) {
    return (static_cast<ClassOf<F>&>(target).*F)(wParam, lParam);
}
template <auto F>
LRESULT CallSysCommand(CCmdTarget& target, WPARAM wParam, LPARAM lParam) {
    (static_cast<ClassOf<F>&>(target).*F)(static_cast<UINT>(wParam), lParam);
    return 0;
}
template <auto F>
LRESULT CallPaint(CCmdTarget& target, WPARAM, LPARAM) {
    (static_cast<ClassOf<F>&>(target).*F)();
    return 0;
}
template <auto F>
LRESULT CallQueryDragIcon(CCmdTarget& target, WPARAM, LPARAM) {
    return reinterpret_cast<LRESULT>((static_cast<ClassOf<F>&>(target).*F)());
}
template <auto F>
LRESULT CallNotify(CCmdTarget& target, WPARAM, LPARAM lParam) {
    LRESULT result = 0;
    (static_cast<ClassOf<F>&>(target).*F)(reinterpret_cast<NMHDR*>(lParam), &result);
    return result;
}
template <auto F>
LRESULT CallTimer(CCmdTarget& target, WPARAM wParam, LPARAM) {
    (static_cast<ClassOf<F>&>(target).*F)(static_cast<UINT_PTR>(wParam));
    return 0;
}
template <auto F>
LRESULT CallSize(CCmdTarget& target, WPARAM wParam, LPARAM lParam) {
    (static_cast<ClassOf<F>&>(target).*F)(static_cast<UINT>(wParam), LOWORD(lParam),
                                          HIWORD(lParam));
    return 0;
}

struct WindowImpl;

}  // namespace detail
}  // namespace korvane::dialog

// In the class: its own message map. The map's entries are searched in order, then the
// base class's map; the first match handles the message.
#define DECLARE_MESSAGE_MAP()                                        \
protected:                                                           \
    static const ::korvane::dialog::MessageMap* GetThisMessageMap(); \
    const ::korvane::dialog::MessageMap* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                             \
    const ::korvane::dialog::MessageMap* theClass::GetMessageMap() const { \
        return GetThisMessageMap();                                        \
    }                                                                      \
    const ::korvane::dialog::MessageMap* theClass::GetThisMessageMap() {   \
        using ThisClass [[maybe_unused]] = theClass;                       \
        using TheBaseClass = baseClass;                                    \
        static const ::korvane::dialog::MessageMapEntry entries[] = {
#define END_MESSAGE_MAP()                                                                      \
    { 0, 0, 0, nullptr }                                                                       \
    }                                                                                          \
    ;                                                                                          \
    static const ::korvane::dialog::MessageMap map{&TheBaseClass::GetThisMessageMap, entries}; \
    return &map;                                                                               \
    }

#define ON_COMMAND(id, memberFxn) \
    {WM_COMMAND, 0, static_cast<UINT>(id), &::korvane::dialog::detail::CallCommand<memberFxn>},
#define ON_BN_CLICKED(id, memberFxn)                \
    {WM_COMMAND, BN_CLICKED, static_cast<UINT>(id), \
     &::korvane::dialog::detail::CallCommand<memberFxn>},
// A drop-down list is about to open; the handler may refill it, and the list shows the result.
#define ON_CBN_DROPDOWN(id, memberFxn)                \
    {WM_COMMAND, CBN_DROPDOWN, static_cast<UINT>(id), \
     &::korvane::dialog::detail::CallCommand<memberFxn>},
// Handler: LRESULT (WPARAM, LPARAM).
#define ON_MESSAGE(message, memberFxn) \
    {static_cast<UINT>(message), 0, 0, &::korvane::dialog::detail::CallMessage<memberFxn>},
// Handler: void OnSysCommand(UINT nID, LPARAM lParam).
#define ON_WM_SYSCOMMAND() \
    {WM_SYSCOMMAND, 0, 0, &::korvane::dialog::detail::CallSysCommand<&ThisClass::OnSysCommand>},
// Handler: void OnPaint().
#define ON_WM_PAINT() {WM_PAINT, 0, 0, &::korvane::dialog::detail::CallPaint<&ThisClass::OnPaint>},
// Handler: HCURSOR OnQueryDragIcon().
#define ON_WM_QUERYDRAGICON() \
    {WM_QUERYDRAGICON, 0, 0,  \
     &::korvane::dialog::detail::CallQueryDragIcon<&ThisClass::OnQueryDragIcon>},
// A notification (WM_NOTIFY) from control id. Handler: void (NMHDR*, LRESULT* result).
#define ON_NOTIFY(code, id, memberFxn)                          \
    {WM_NOTIFY, static_cast<UINT>(code), static_cast<UINT>(id), \
     &::korvane::dialog::detail::CallNotify<memberFxn>},
// Handler: void OnTimer(UINT_PTR nIDEvent).
#define ON_WM_TIMER() {WM_TIMER, 0, 0, &::korvane::dialog::detail::CallTimer<&ThisClass::OnTimer>},
// The client area of a dialog with a sizing border has a new size. Handler:
// void OnSize(UINT nType, int cx, int cy).
#define ON_WM_SIZE() {WM_SIZE, 0, 0, &::korvane::dialog::detail::CallSize<&ThisClass::OnSize>},

class CCmdTarget {
public:
    virtual ~CCmdTarget() = default;

    // Runs the first command entry for id and code in this object's maps; false if none.
    BOOL OnCmdMsg(UINT id, int code);

protected:
    static const korvane::dialog::MessageMap* GetThisMessageMap();
    virtual const korvane::dialog::MessageMap* GetMessageMap() const;

    // The first entry for the message (or, for WM_COMMAND and WM_NOTIFY, for id and code).
    const korvane::dialog::MessageMapEntry* FindEntry(UINT message, UINT id, UINT code) const;
};

// ---------------------------------------------------------------------------------------
// Menus

class CMenu {
public:
    BOOL AppendMenu(UINT flags, UINT_PTR id = 0, const char* text = nullptr);
    UINT GetMenuItemCount() const { return static_cast<UINT>(m_items.size()); }
    // Command number of the item at pos; 0 for a separator, -1 (as UINT) past the end.
    UINT GetMenuItemID(int pos) const;
    // MF_SEPARATOR or MF_GRAYED bits of an item by command or position; -1 if none.
    UINT GetMenuState(UINT item, UINT flags) const;
    int GetMenuString(UINT item, CString& text, UINT flags) const;
    UINT EnableMenuItem(UINT item, UINT enable);

    struct Item {
        UINT flags;
        UINT id;
        std::string text;
    };
    const std::vector<Item>& Items() const { return m_items; }

private:
    const Item* Find(UINT item, UINT flags) const;
    std::vector<Item> m_items;
};

// ---------------------------------------------------------------------------------------
// Windows

class CDataExchange;
class CMenu;

class CWnd : public CCmdTarget {
public:
    CWnd();
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;

    HWND GetSafeHwnd() const { return m_hWnd; }
    static CWnd* FromHandle(HWND window);

    // Messages sent on this thread run at once; posted ones run later from the event loop.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    CWnd* GetDlgItem(int id) const;
    int GetDlgCtrlID() const;
    LRESULT SendDlgItemMessage(int id, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    void SetDlgItemText(int id, const char* text);
    int GetDlgItemText(int id, CString& text) const;

    void SetWindowText(const char* text);
    void GetWindowText(CString& text) const;
    int GetWindowTextLength() const;

    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL ShowWindow(int command);
    BOOL IsWindowVisible() const;
    BOOL IsIconic() const;
    CWnd* SetFocus();
    static CWnd* GetFocus();
    // Brings the window to the front and activates it.
    BOOL SetForegroundWindow();
    // The active top-level window of the program, or null.
    static CWnd* GetActiveWindow();
    CWnd* GetParent() const { return m_pParent; }

    void GetClientRect(LPRECT rect) const;
    void GetWindowRect(LPRECT rect) const;  // screen coordinates, without the frame
    // A control: its place in the dialog's client area and its size. A window: its place
    // and size as GetWindowRect gives them (without the frame), kept on the screen.
    BOOL MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);
    void Invalidate(BOOL erase = TRUE);
    void UpdateWindow();

    HICON SetIcon(HICON icon, BOOL bigIcon);
    HICON GetIcon(BOOL bigIcon) const;
    // The window's system menu; bRevert restores the standard items and returns null.
    CMenu* GetSystemMenu(BOOL bRevert);

    // A message box owned by this window: OK only, or with MB_YESNOCANCEL 是, 否 and 取消
    // (Escape and the close box answer IDCANCEL); the caption defaults to the application's
    // name; without an icon in type it shows none. Returns the button's IDOK, IDYES, IDNO
    // or IDCANCEL.
    int MessageBox(const char* text, const char* caption = nullptr, UINT type = MB_OK);

    // Data exchange between the controls and members: TRUE reads the controls.
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

    // A timer that sends WM_TIMER with id every elapse milliseconds (at least 1) until
    // KillTimer; setting an id again restarts it. Returns id, or 0 without a window.
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, void* unused = nullptr);
    BOOL KillTimer(UINT_PTR id);

    // Called with each key press meant for this window or its controls before the window
    // gets it; TRUE when it was handled and goes no further.
    virtual BOOL PreTranslateMessage(MSG* msg);

    // Message processing: the message map first, then the default processing.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    korvane::dialog::detail::WindowImpl* Impl() const { return m_pImpl.get(); }

protected:
    virtual void DoDataExchange(CDataExchange* dx);
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    // The default processing of the message being handled.
    LRESULT Default();

    void OnSysCommand(UINT id, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnTimer(UINT_PTR id);
    void OnSize(UINT type, int cx, int cy);

    friend struct korvane::dialog::detail::WindowImpl;
    std::unique_ptr<korvane::dialog::detail::WindowImpl> m_pImpl;
    CWnd* m_pParent = nullptr;

private:
    struct CurrentMessage {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    std::vector<CurrentMessage> m_current;
};

// Moves a top-level window next to anchor, frames and all, within the work area of the
// anchor's screen, as PlaceBeside (placement.h) chooses: beside it where there is room,
// else where it covers the least of it; never off the screen.
void PlaceWindowBeside(CWnd& window, const CWnd& anchor);

class CButton : public CWnd {};
class CEdit : public CWnd {};
class CStatic : public CWnd {};

class CComboBox : public CWnd {
public:
    int AddString(const char* text);
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int index);
    int GetLBTextLen(int index) const;
    // Text of item index; an index without an item throws CInvalidArgException.
    void GetLBText(int index, CString& text) const;
    void ResetContent();
    // A text shown while the pointer rests on item index in the opened list (not a Win32
    // combo box feature); an empty text shows none.
    void SetItemToolTip(int index, const char* text);
};

// A list view. Only the owner-data report view (LVS_REPORT | LVS_OWNERDATA) is built: the
// list holds a count, and asks its parent for the text of each cell it shows with
// LVN_GETDISPINFO. A double click on a row tells the parent with NM_DBLCLK (ON_NOTIFY).
class CListCtrl : public CWnd {
public:
    int InsertColumn(int column, const char* heading, int format = LVCFMT_LEFT, int width = -1);
    BOOL GetColumn(int column, LVCOLUMN* info) const;
    int GetColumnCount() const;
    int GetColumnWidth(int column) const;
    DWORD SetExtendedStyle(DWORD exStyle);
    BOOL SetItemCountEx(int count, DWORD flags = LVSICF_NOINVALIDATEALL);
    int GetItemCount() const;
    // With LVNI_SELECTED: the first selected item after item (-1: from the start), or -1.
    int GetNextItem(int item, int flags) const;
    // Only LVIS_SELECTED in mask: selects item or clears its selection (-1: every item).
    BOOL SetItemState(int item, UINT state, UINT mask);
    // Text of a cell, from the parent through LVN_GETDISPINFO.
    CString GetItemText(int item, int subItem) const;
    BOOL EnsureVisible(int item, BOOL partialOk);
    // The first and one past the last item in view.
    int GetTopIndex() const;
    int GetCountPerPage() const;
    BOOL DeleteAllItems();
};

// A line chart of values over time (not a Win32 control): up to kSeries series of points,
// the even ones (0, 2, ...) against the value axis on the left, the odd ones against one
// on the right, which starts from zero when their values are not negative (rates, loads);
// series 2k and 2k + 1 share a colour, the odd one dashed. The times run along the bottom
// in local clock time. A point whose value is not a number breaks its series' line there.
// It shows every point (zoomed to fit) until a drag across it narrows the times shown; a
// double click or ZoomToFit shows all again.
class CChartCtrl : public CWnd {
public:
    static constexpr int kSeries = 8;

    // The name in the legend; a series without a name has no entry there.
    void SetSeriesName(int series, const char* name);
    // At most cap points a series (at least 1); the oldest go first.
    void SetPointCap(std::size_t cap);
    // A point at a time in milliseconds since 1970-01-01 UTC; points come in time order.
    void AddPoint(int series, std::int64_t timeMs, double value);
    int GetPointCount(int series) const;
    // FALSE for a series or index without a point.
    BOOL GetPoint(int series, int index, std::int64_t* timeMs, double* value) const;
    void DeleteAllPoints();
    void ZoomToFit();
    BOOL IsZoomed() const;
    // The chart as drawn at its size, as a PNG file; FALSE when it cannot be written.
    BOOL SaveImage(const char* path) const;
};

class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate)
        : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate) {}
    CWnd* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
};

// TRUE: the edit's text into value; FALSE: value into the edit, only when the text differs.
void DDX_Text(CDataExchange* dx, int id, CString& value);

// ---------------------------------------------------------------------------------------
// Painting

class CDC {
public:
    HDC m_hDC = nullptr;
    HDC GetSafeHdc() const { return m_hDC; }
    BOOL DrawIcon(int x, int y, HICON icon);
};

class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* window);
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;
    PAINTSTRUCT m_ps{};

private:
    CWnd* m_pWnd;
};

#ifndef _WIN32  // user32's own on Windows
HDC BeginPaint(HWND window, PAINTSTRUCT* paint);
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);
BOOL DrawIcon(HDC dc, int x, int y, HICON icon);
int GetSystemMetrics(int index);
#endif

// ---------------------------------------------------------------------------------------
// Dialogs

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Builds the window from the template, runs OnInitDialog, shows it (a template at 0, 0
    // centred over its owner or, without one, on the screen), disables the owner and runs a
    // modal loop until EndDialog. Returns the end code, or -1 when the template is missing.
    virtual INT_PTR DoModal();
    void EndDialog(int result);

    // Builds the window from the template without a modal loop (a modeless dialog),
    // runs OnInitDialog and shows it if the template is visible; the owner stays enabled.
    // A template at 0, 0 is centred over the owner. FALSE when the template is missing or
    // the window exists already.
    BOOL Create(UINT templateId, CWnd* parent = nullptr);
    // Ends a modeless dialog's window (and any modeless dialog it owns); the object stays
    // and may Create again. Returns FALSE when there is no window.
    BOOL DestroyWindow();

    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();

    // Dialog units to pixels, from the dialog font's base units.
    void MapDialogRect(LPRECT rect) const;
    UINT TemplateId() const { return m_nIDTemplate; }

    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    LRESULT HandleInitDialog(WPARAM wParam, LPARAM lParam);

    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;

    DECLARE_MESSAGE_MAP()

private:
    void CreateFromTemplate(const korvane::dialog::DialogTemplate& dialogTemplate, CWnd* owner);
    // WM_INITDIALOG, the first tab stop focused, and the place on the screen.
    void InitAndPlace(const korvane::dialog::DialogTemplate& dialogTemplate, CWnd* owner);

    std::vector<std::unique_ptr<CWnd>> m_controls;
    int m_nModalResult = -1;
    bool m_ended = false;
};

// ---------------------------------------------------------------------------------------
// Application

class CWinApp : public CCmdTarget {
public:
    explicit CWinApp(const char* appName = nullptr);
    ~CWinApp() override;

    virtual BOOL InitInstance();
    virtual int ExitInstance();

    void SetRegistryKey(const char* key);
    void EnableControlContainer() {}
    HICON LoadIcon(UINT id) const;
    void OnHelp();

    CWnd* m_pMainWnd = nullptr;
    const char* m_pszAppName = nullptr;
    const char* m_pszRegistryKey = nullptr;
    const char* m_pszProfileName = nullptr;

    DECLARE_MESSAGE_MAP()

private:
    std::string m_appName;
    std::string m_registryKey;
};

// ---------------------------------------------------------------------------------------
// Common dialogs

// The file chooser, to open (bOpenFileDialog TRUE) or save a file. filter is MFC's form,
// "CSV 文件 (*.csv)|*.csv|所有文件 (*.*)|*.*||"; defaultExtension is added to a name typed
// without one.
class CFileDialog {
public:
    CFileDialog(BOOL bOpenFileDialog, const char* defaultExtension = nullptr,
                const char* fileName = nullptr,
                DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, const char* filter = nullptr,
                CWnd* parent = nullptr);
    // IDOK with a path chosen, IDCANCEL otherwise. The owner is disabled meanwhile.
    INT_PTR DoModal();
    CString GetPathName() const { return m_path; }

    BOOL m_bOpenFileDialog;
    CString m_strDefExt;
    CString m_strFileName;
    DWORD m_dwFlags;
    CString m_strFilter;
    CWnd* m_pParentWnd;

private:
    CString m_path;
};

// ---------------------------------------------------------------------------------------
// Keyboard

// An accelerator table of the program's resources; null when there is none.
HACCEL LoadAcceleratorsResource(UINT id);
#ifndef _WIN32  // user32's own on Windows
// A key press (WM_KEYDOWN or WM_SYSKEYDOWN) that matches an entry of the table, with the
// modifiers held as the entry asks, becomes WM_COMMAND (the entry's command, code 0 as a
// menu's, so that ON_COMMAND takes it) sent to window, or WM_SYSCOMMAND when the command is an item
// of the window's system menu (none when that item is greyed); returns 1 then, else 0.
int TranslateAccelerator(HWND window, HACCEL table, MSG* msg);
// The state of a key while a key message is handled: the high bit is set when it is down.
// Only VK_SHIFT, VK_CONTROL and VK_MENU are tracked.
short GetKeyState(int virtualKey);
#endif

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
// The application's name: the application object's own, else the string resource 0xE000,
// else the version record's original file name without its extension, else the
// executable's name.
const char* AfxGetAppName();
// A message box owned by the main window, caption the application's name; without an icon
// in type it shows the exclamation icon.
int AfxMessageBox(const char* text, UINT type = MB_OK, UINT helpId = 0);

HICON LoadIconResource(UINT id);
#ifndef _WIN32  // comctl32's own on Windows
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);
#endif
