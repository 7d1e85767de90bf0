// Win32-shaped types, messages and constants of the dialog framework.
//
// Only what the framework and the user interface use; the values are Win32's, so code
// written against them reads as it would on Windows.
#pragma once

#ifdef _WIN32

// On Windows they are the system's own; only the framework's numbers are added.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <commctrl.h>
#include <commdlg.h>

#include <cstdint>

// The non-Windows branch below defines these two again with the same values, so a change to either
// must be made in both places.
inline constexpr int IDC_STATIC = -1;
inline constexpr UINT ID_HELP = 0xE146;

#else

#include <cstdint>

#include "platform/win32/win32.h"

using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using LPSTR = char*;
using LPBYTE = BYTE*;
using REGSAM = DWORD;

// Declared but not defined here: each handle is a pointer to its own incomplete type, so the
// compiler refuses an HDC where an HICON is wanted. HCURSOR is the same type as HICON, as on
// Windows.
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HDC__;
using HDC = HDC__*;
// A key is an opaque value, not an address: HKEY_LOCAL_MACHINE is a plain number cast to this
// type, so it must not be dereferenced.
struct HKEY__;
using HKEY = HKEY__*;

// By Win32 convention right and bottom lie just outside the area: left 10 and right 30 cover the
// 20 pixels 10 to 29.
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
};

struct HACCEL__;
using HACCEL = HACCEL__*;

// One entry of an accelerator table: modifier and key flags, the key, the command sent.
struct ACCEL {
    // FVIRTKEY and the modifier flags are combined here: Ctrl+S is FVIRTKEY | FCONTROL, 0x09, with
    // key 'S'. Without FVIRTKEY the key is a character code, not a virtual key.
    BYTE fVirt;
    WORD key;
    WORD cmd;
};

// The common head of notifications: the lParam of WM_NOTIFY points to it, and code tells which
// larger structure it begins.
struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    // Unsigned, although the codes are small negative numbers; compare it with the UINT constants
    // below and not with a plain -3.
    UINT code;
};

struct LVITEMA {
    // LVIF_ bits that say which of the other members count; a member whose bit is missing is
    // ignored.
    UINT mask;
    int iItem;
    int iSubItem;
    UINT state;
    // Names the bits of state that are meant; to clear a selection, set LVIS_SELECTED here and
    // leave it out of state.
    UINT stateMask;
    LPSTR pszText;
    // The size of the buffer at pszText, terminator included; it matters when text is to be
    // written there.
    int cchTextMax;
    int iImage;
    LPARAM lParam;
};
using LVITEM = LVITEMA;

struct LVCOLUMNA {
    // LVCF_ bits, which are numbered differently from the LVIF_ bits of an item.
    UINT mask;
    int fmt;
    int cx;
    LPSTR pszText;
    int cchTextMax;
    int iSubItem;
};
using LVCOLUMN = LVCOLUMNA;

// What LVN_GETDISPINFO asks of an owner-data list's parent.
struct NMLVDISPINFOA {
    // Must stay the first member, because the receiver gets a pointer to NMHDR and casts it to
    // this structure.
    NMHDR hdr;
    LVITEMA item;
};
using NMLVDISPINFO = NMLVDISPINFOA;

struct INITCOMMONCONTROLSEX {
    // The caller sets this to the size of the structure before passing it on.
    DWORD dwSize;
    DWORD dwICC;
};

// The result is unsigned, so a mouse coordinate has to be cast to short to get its sign back:
// 0xFFF6 is then -10.
constexpr WORD LOWORD(std::uintptr_t value) {
    return static_cast<WORD>(value & 0xFFFF);
}
// Takes bits 16 to 31 even where the value has 64 bits: 0x000103E8 gives 1.
constexpr WORD HIWORD(std::uintptr_t value) {
    return static_cast<WORD>((value >> 16) & 0xFFFF);
}
// The words are widened to DWORD before the shift; a WORD would be promoted to int, where 0x8000
// << 16 does not fit. Low 1000 and high CBN_SELCHANGE give 0x000103E8.
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) {
    return static_cast<WPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}
constexpr LPARAM MAKELPARAM(WORD low, WORD high) {
    return static_cast<LPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}

// Window messages
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr WPARAM SIZE_RESTORED = 0;
inline constexpr UINT WM_ENABLE = 0x000A;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_GETTEXT = 0x000D;
// The length leaves out the terminator, while the count given to WM_GETTEXT includes it, so the
// buffer needs one character more.
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_ICONERASEBKGND = 0x0027;
inline constexpr UINT WM_QUERYDRAGICON = 0x0037;
inline constexpr UINT WM_NOTIFY = 0x004E;
inline constexpr UINT WM_GETICON = 0x007F;
inline constexpr UINT WM_SETICON = 0x0080;
inline constexpr UINT WM_INITDIALOG = 0x0110;
// The low word of wParam is the command or control id, the high word the notification code, as
// MAKEWPARAM packs them.
inline constexpr UINT WM_COMMAND = 0x0111;
// Mask wParam with 0xFFF0 before comparing it with an SC_ value: 0xF012 then equals SC_MOVE.
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_KEYDOWN = 0x0100;
// Keys pressed while Alt is held arrive as this message and not as WM_KEYDOWN, so shortcuts with
// FALT depend on it.
inline constexpr UINT WM_SYSKEYDOWN = 0x0104;

inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;

// System commands (WM_SYSCOMMAND); the low four bits are the system's own.
inline constexpr UINT SC_MOVE = 0xF010;
inline constexpr UINT SC_MINIMIZE = 0xF020;
inline constexpr UINT SC_CLOSE = 0xF060;
inline constexpr UINT SC_RESTORE = 0xF120;

// Commands and notifications
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr int IDC_STATIC = -1;
inline constexpr UINT ID_HELP = 0xE146;
// Zero is also the high word of a menu command, so a handler that tests for it serves both buttons
// and menu items.
inline constexpr WORD BN_CLICKED = 0;
inline constexpr WORD CBN_SELCHANGE = 1;
inline constexpr WORD CBN_DROPDOWN = 7;

// Buttons
inline constexpr UINT BM_CLICK = 0x00F5;

// Virtual keys (letters and digits are their upper-case ASCII codes)
inline constexpr int VK_TAB = 0x09;
inline constexpr int VK_RETURN = 0x0D;
inline constexpr int VK_SHIFT = 0x10;
inline constexpr int VK_CONTROL = 0x11;
inline constexpr int VK_MENU = 0x12;
inline constexpr int VK_ESCAPE = 0x1B;
inline constexpr int VK_SPACE = 0x20;
inline constexpr int VK_F1 = 0x70;

// Accelerator flags (ACCEL::fVirt)
inline constexpr BYTE FVIRTKEY = 0x01;
inline constexpr BYTE FSHIFT = 0x04;
inline constexpr BYTE FCONTROL = 0x08;
inline constexpr BYTE FALT = 0x10;

// List views (report view, owner data)
inline constexpr DWORD LVS_REPORT = 0x0001u;
inline constexpr DWORD LVS_SINGLESEL = 0x0004u;
inline constexpr DWORD LVS_SHOWSELALWAYS = 0x0008u;
// The list keeps a count, set with LVM_SETITEMCOUNT, and no texts; it asks its parent for them
// with LVN_GETDISPINFO.
inline constexpr DWORD LVS_OWNERDATA = 0x1000u;
inline constexpr DWORD LVS_NOSORTHEADER = 0x8000u;
// The LVS_EX_ styles go through LVM_SETEXTENDEDLISTVIEWSTYLE and not into the window style, where
// this bit would mean LVS_REPORT.
inline constexpr DWORD LVS_EX_GRIDLINES = 0x0001u;
inline constexpr DWORD LVS_EX_FULLROWSELECT = 0x0020u;
inline constexpr int LVCFMT_LEFT = 0;
inline constexpr UINT LVCF_FMT = 0x0001;
inline constexpr UINT LVCF_WIDTH = 0x0002;
inline constexpr UINT LVCF_TEXT = 0x0004;
inline constexpr UINT LVIF_TEXT = 0x0001;
inline constexpr UINT LVIF_STATE = 0x0008;
inline constexpr UINT LVIS_FOCUSED = 0x0001;
inline constexpr UINT LVIS_SELECTED = 0x0002;
inline constexpr int LVNI_SELECTED = 0x0002;
inline constexpr DWORD LVSICF_NOINVALIDATEALL = 0x0001u;
inline constexpr DWORD LVSICF_NOSCROLL = 0x0002u;
inline constexpr UINT LVM_GETITEMCOUNT = 0x1004;
inline constexpr UINT LVM_DELETEALLITEMS = 0x1009;
inline constexpr UINT LVM_GETNEXTITEM = 0x100C;
inline constexpr UINT LVM_ENSUREVISIBLE = 0x1013;
inline constexpr UINT LVM_GETCOLUMNA = 0x1019;
inline constexpr UINT LVM_INSERTCOLUMNA = 0x101B;
inline constexpr UINT LVM_GETCOLUMNWIDTH = 0x101D;
inline constexpr UINT LVM_GETTOPINDEX = 0x1027;
inline constexpr UINT LVM_GETCOUNTPERPAGE = 0x1028;
inline constexpr UINT LVM_GETITEMTEXTA = 0x102D;
inline constexpr UINT LVM_SETITEMSTATE = 0x102B;
inline constexpr UINT LVM_SETITEMCOUNT = 0x102F;
inline constexpr UINT LVM_SETEXTENDEDLISTVIEWSTYLE = 0x1036;
inline constexpr UINT NM_DBLCLK = static_cast<UINT>(-3);
inline constexpr UINT LVN_FIRST = static_cast<UINT>(-100);
// Unsigned arithmetic gives the bits of -150, 0xFFFFFF6A, which is the form NMHDR::code holds.
inline constexpr UINT LVN_GETDISPINFOA = LVN_FIRST - 50;
inline constexpr UINT LVN_GETDISPINFO = LVN_GETDISPINFOA;

// File dialogs
inline constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002u;
inline constexpr DWORD OFN_HIDEREADONLY = 0x00000004u;
inline constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800u;
inline constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000u;

// Combo boxes
inline constexpr UINT CB_ADDSTRING = 0x0143;
inline constexpr UINT CB_GETCOUNT = 0x0146;
inline constexpr UINT CB_GETCURSEL = 0x0147;
// This message takes no buffer size: ask CB_GETLBTEXTLEN first and add one for the terminator.
inline constexpr UINT CB_GETLBTEXT = 0x0148;
inline constexpr UINT CB_GETLBTEXTLEN = 0x0149;
inline constexpr UINT CB_RESETCONTENT = 0x014B;
inline constexpr UINT CB_SETCURSEL = 0x014E;
// CB_GETCURSEL also gives this when nothing is selected, so test for it before using the result as
// an index.
inline constexpr int CB_ERR = -1;

// ShowWindow
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_RESTORE = 9;

// Message boxes
inline constexpr UINT MB_OK = 0x00000000;
inline constexpr UINT MB_YESNOCANCEL = 0x00000003;
inline constexpr UINT MB_TYPEMASK = 0x0000000F;
inline constexpr UINT MB_ICONHAND = 0x00000010;
inline constexpr UINT MB_ICONQUESTION = 0x00000020;
// Contains the bits of both MB_ICONHAND and MB_ICONQUESTION; mask with MB_ICONMASK and compare the
// whole value instead of testing single bits.
inline constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
inline constexpr UINT MB_ICONASTERISK = 0x00000040;
inline constexpr UINT MB_ICONMASK = 0x000000F0;

// Menus
inline constexpr UINT MF_BYCOMMAND = 0x0000;
// Zero, like MF_BYCOMMAND, so it cannot be tested as a bit; an item is a string when no other type
// flag is set.
inline constexpr UINT MF_STRING = 0x0000;
inline constexpr UINT MF_GRAYED = 0x0001;
inline constexpr UINT MF_BYPOSITION = 0x0400;
inline constexpr UINT MF_SEPARATOR = 0x0800;

// GetSystemMetrics
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;
inline constexpr int SM_CXSMICON = 49;
inline constexpr int SM_CYSMICON = 50;

// Window and dialog styles
inline constexpr DWORD WS_POPUP = 0x80000000u;
inline constexpr DWORD WS_CHILD = 0x40000000u;
inline constexpr DWORD WS_VISIBLE = 0x10000000u;
inline constexpr DWORD WS_DISABLED = 0x08000000u;
// Two bits, one of them WS_BORDER: a window has a caption only if both are set.
inline constexpr DWORD WS_CAPTION = 0x00C00000u;
inline constexpr DWORD WS_BORDER = 0x00800000u;
inline constexpr DWORD WS_VSCROLL = 0x00200000u;
inline constexpr DWORD WS_SYSMENU = 0x00080000u;
inline constexpr DWORD WS_THICKFRAME = 0x00040000u;
inline constexpr DWORD WS_GROUP = 0x00020000u;
inline constexpr DWORD WS_TABSTOP = 0x00010000u;
// The same bit as WS_GROUP, and WS_MAXIMIZEBOX the same as WS_TABSTOP: on a child control it means
// grouping or tab order, on a top-level window the caption buttons.
inline constexpr DWORD WS_MINIMIZEBOX = 0x00020000u;
inline constexpr DWORD WS_MAXIMIZEBOX = 0x00010000u;
inline constexpr DWORD WS_EX_DLGMODALFRAME = 0x00000001u;
inline constexpr DWORD WS_EX_APPWINDOW = 0x00040000u;
inline constexpr DWORD DS_SETFONT = 0x0040u;
inline constexpr DWORD DS_MODALFRAME = 0x0080u;
inline constexpr DWORD DS_CENTER = 0x0800u;
inline constexpr DWORD BS_PUSHBUTTON = 0x0000u;
inline constexpr DWORD BS_DEFPUSHBUTTON = 0x0001u;
inline constexpr DWORD ES_LEFT = 0x0000u;
inline constexpr DWORD ES_AUTOHSCROLL = 0x0080u;
inline constexpr DWORD ES_READONLY = 0x0800u;
inline constexpr DWORD CBS_DROPDOWNLIST = 0x0003u;
inline constexpr DWORD CBS_SORT = 0x0100u;
inline constexpr DWORD SS_LEFT = 0x0000u;
inline constexpr DWORD SS_ICON = 0x0003u;
// The low five bits of a static control's style are one number and not flags, so mask with this
// before comparing with SS_ICON.
inline constexpr DWORD SS_TYPEMASK = 0x001Fu;

// Common controls
inline constexpr DWORD ICC_WIN95_CLASSES = 0x000000FFu;

// Registry
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002u});
inline constexpr REGSAM KEY_READ = 0x00020019u;
inline constexpr DWORD REG_SZ = 1;
// The caller's buffer was too small; the call can be repeated with a larger one.
inline constexpr LONG ERROR_MORE_DATA = 234;
// The normal end of an enumeration, not a failure.
inline constexpr LONG ERROR_NO_MORE_ITEMS = 259;

#endif  // _WIN32
