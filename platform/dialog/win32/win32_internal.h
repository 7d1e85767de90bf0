// Inside the dialog framework on Windows: how framework objects map onto the system's
// windows. Not for user-interface code.
//
// Every window is a Unicode window; the framework's texts are UTF-8 and are converted at
// this border, so the program does not depend on the system's ANSI code page.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialog/backend.h"
#include "platform/windows/utf16.h"

namespace korvane::dialog::detail {

using korvane::platform::Utf8;
using korvane::platform::Wide;
// A window's own text, as UTF-8.
std::string WindowText(HWND window);

enum class WindowKind { Dialog, Button, Edit, ComboBox, Static, ListView, Chart };

struct WindowImpl {
    WindowImpl(CWnd* owner, WindowKind kind, HWND handle);
    ~WindowImpl();

    // Gives window its system window: the handle map, and for a dialog the framework's
    // window procedure in front of the dialog manager's. Detach undoes both.
    static void Attach(CWnd* window, std::unique_ptr<WindowImpl> impl, CWnd* parent);
    static void Detach(CWnd* window);

    CWnd* owner;
    WindowKind kind;
    HWND handle;
    WNDPROC previous = nullptr;  // the procedure behind the framework's, for a dialog
    std::unique_ptr<CMenu> systemMenu;
    std::vector<CMenu::Item> shownSystemMenu;  // what the system's menu holds now
};

// The window procedure of framework windows: the message map through CWnd::WindowProc, a
// framework exception reported in a message box instead of unwinding through the system.
LRESULT CALLBACK FrameworkWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT DispatchGuarded(CWnd* window, UINT message, WPARAM wParam, LPARAM lParam);

// The system's menu of the window made to hold what the framework's CMenu holds.
void SyncSystemMenu(CWnd& window);
void CreateStandardSystemMenu(WindowImpl& impl, DWORD style);

// Runs one message as the framework's loops do: a key goes to its top-level window's
// PreTranslateMessage first, then to the dialog manager's keyboard handling.
void PumpMessage(MSG& msg);

// The open message boxes, innermost last.
std::vector<HWND>& OpenMessageBoxes();
bool AnswerInnermostMessageBox(int id);

// The window class of CChartCtrl (chart.cpp), registered on first use.
const wchar_t* ChartClassName();
// An owner-data list's LVN_GETDISPINFOW turned into the framework's UTF-8 LVN_GETDISPINFO
// for the parent's message map, and the answer copied back.
LRESULT ForwardDisplayInfo(CWnd& parent, NMLVDISPINFOW& request);
// The list's column inserted without a width (the property names it) made as wide as the
// room the others leave.
inline constexpr const wchar_t* kFillColumn = L"KorvaneFillColumn";
void FitFillColumn(HWND list);

// What draw paints on a bitmap of width by height, as top-down 8-bit RGB rows; empty when
// no bitmap could be made.
std::vector<BYTE> DrawToRgb(int width, int height, const std::function<void(HDC)>& draw);

// The icon of a resource at a size (32 and 16 are kept), built from its images.
HICON IconAtSize(HICON icon, int size);

// A framework message to a dialog: run the dialog-shown hook now that it shows.
inline constexpr UINT kRunShownHook = WM_APP + 0x3F00;

}  // namespace korvane::dialog::detail
