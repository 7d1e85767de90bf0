// Owner-data report lists on the system's list-view control: the parent's message map
// answers LVN_GETDISPINFO in UTF-8, which is given to the control in UTF-16.
#include <algorithm>
#include <cstring>

#include "platform/dialog/win32/win32_internal.h"

namespace korvane::dialog::detail {

// Sizes the column that InsertColumn marked. The property holds the index plus one: 4 means column
// 3, and a missing property reads as 0, gives -1 and changes nothing. For the last column,
// LVSCW_AUTOSIZE_USEHEADER means the rest of the list's width.
void FitFillColumn(HWND list) {
    const auto column = reinterpret_cast<INT_PTR>(GetPropW(list, kFillColumn)) - 1;
    if (column >= 0)
        ::SendMessageW(list, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(column),
                       MAKELPARAM(LVSCW_AUTOSIZE_USEHEADER, 0));
}

// Repeats the control's UTF-16 request to the parent as a UTF-8 one, then converts the answer into
// the control's own buffer. The parent is called synchronously, so the local buffer and structure
// live long enough.
LRESULT ForwardDisplayInfo(CWnd& parent, NMLVDISPINFOW& request) {
    // Settled before the parent runs. Without a usable target the buffer shrinks to one zero byte,
    // which still gives the handler a valid pointer.
    const bool wantsText =
        (request.item.mask & LVIF_TEXT) && request.item.pszText && request.item.cchTextMax > 0;
    // Room for the same number of characters in UTF-8.
    std::string buffer(wantsText ? static_cast<size_t>(request.item.cchTextMax) * 4 + 1 : 1, '\0');
    NMLVDISPINFOA info{};
    info.hdr = request.hdr;
    // The message map is matched against the narrow code, so the copied header must not keep the
    // wide one.
    info.hdr.code = LVN_GETDISPINFOA;
    info.item.mask = request.item.mask;
    info.item.iItem = request.item.iItem;
    info.item.iSubItem = request.item.iSubItem;
    info.item.state = request.item.state;
    info.item.stateMask = request.item.stateMask;
    info.item.pszText = buffer.data();
    info.item.cchTextMax = static_cast<int>(buffer.size());
    info.item.lParam = request.item.lParam;
    const LRESULT result =
        DispatchGuarded(&parent, WM_NOTIFY, static_cast<WPARAM>(request.hdr.idFrom),
                        reinterpret_cast<LPARAM>(&info));
    if (wantsText) {
        // A handler may fill the buffer or point pszText at a string of its own; reading the
        // pointer back covers both, and null counts as empty.
        const char* text = info.item.pszText ? info.item.pszText : "";
        const std::wstring wide = Wide(text);
        // One place is kept for the terminator: with cchTextMax 260, at most 259 characters are
        // copied and the zero goes in at index 259 or before.
        const size_t n =
            std::min<size_t>(wide.size(), static_cast<size_t>(request.item.cchTextMax) - 1);
        std::memcpy(request.item.pszText, wide.data(), n * sizeof(wchar_t));
        request.item.pszText[n] = L'\0';
    }
    return result;
}

}  // namespace korvane::dialog::detail

using namespace korvane::dialog::detail;

// Returns the index the control reports, or -1 on failure. A negative width marks the column as
// the one that fills the remaining room.
int CListCtrl::InsertColumn(int column, const char* heading, int format, int width) {
    std::wstring text = Wide(heading ? heading : "");
    LVCOLUMNW info{};
    // Without LVCF_WIDTH the control ignores cx, so a negative width never reaches it as a size.
    info.mask = LVCF_FMT | LVCF_TEXT | (width >= 0 ? LVCF_WIDTH : 0);
    info.fmt = format;
    info.cx = width;
    info.pszText = text.data();
    const int at = static_cast<int>(::SendMessageW(
        m_hWnd, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&info)));
    // A column without a width fills what the others leave, as on the other side; it is
    // fitted again whenever the list is moved (FitFillColumn).
    if (at >= 0 && width < 0) {
        // Stored plus one, since column 0 would otherwise be a null value and look like no
        // property. A list has one such mark, so a later column without a width replaces the
        // earlier one.
        SetPropW(m_hWnd, kFillColumn, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(at + 1)));
        FitFillColumn(m_hWnd);
    }
    return at;
}

// The caller's mask is passed on and decides what is asked of the control. The heading is read
// into a local UTF-16 buffer and copied out as UTF-8 when the caller gave room for it.
BOOL CListCtrl::GetColumn(int column, LVCOLUMN* info) const {
    if (!info)
        return FALSE;
    wchar_t text[512] = {};
    LVCOLUMNW wide{};
    wide.mask = info->mask;
    wide.pszText = text;
    wide.cchTextMax = static_cast<int>(std::size(text));
    if (!::SendMessageW(m_hWnd, LVM_GETCOLUMNW, static_cast<WPARAM>(column),
                        reinterpret_cast<LPARAM>(&wide)))
        return FALSE;
    info->fmt = wide.fmt;
    info->cx = wide.cx;
    info->iSubItem = wide.iSubItem;
    if ((info->mask & LVCF_TEXT) && info->pszText && info->cchTextMax > 0) {
        const std::string utf8 = Utf8(text);
        // The caller's size counts UTF-8 bytes including the terminator, so a size of 16 takes at
        // most 15 bytes of text.
        const size_t n = std::min<size_t>(utf8.size(), static_cast<size_t>(info->cchTextMax) - 1);
        std::memcpy(info->pszText, utf8.data(), n);
        info->pszText[n] = '\0';
    }
    return TRUE;
}

// The list-view control has no count message for columns, so its header is asked; a list without a
// header gives 0.
int CListCtrl::GetColumnCount() const {
    HWND header = reinterpret_cast<HWND>(::SendMessageW(m_hWnd, LVM_GETHEADER, 0, 0));
    return header ? static_cast<int>(::SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 0;
}

int CListCtrl::GetColumnWidth(int column) const {
    return static_cast<int>(
        ::SendMessageW(m_hWnd, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(column), 0));
}

// The zero mask makes the control replace its whole set of extended styles, so pass the ones to
// keep as well. The previous set is returned.
DWORD CListCtrl::SetExtendedStyle(DWORD exStyle) {
    return static_cast<DWORD>(
        ::SendMessageW(m_hWnd, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, static_cast<LPARAM>(exStyle)));
}

// In an owner-data list this sets just the number of rows; their contents are asked for through
// LVN_GETDISPINFO when needed.
BOOL CListCtrl::SetItemCountEx(int count, DWORD flags) {
    return static_cast<BOOL>(::SendMessageW(m_hWnd, LVM_SETITEMCOUNT, static_cast<WPARAM>(count),
                                            static_cast<LPARAM>(flags)));
}

int CListCtrl::GetItemCount() const {
    return static_cast<int>(::SendMessageW(m_hWnd, LVM_GETITEMCOUNT, 0, 0));
}

// Takes up to 4095 characters and the terminator. For owner-data rows the control fetches the text
// from the parent by LVN_GETDISPINFO during this call.
CString CListCtrl::GetItemText(int item, int subItem) const {
    std::wstring text(4096, L'\0');
    LVITEMW info{};
    info.iSubItem = subItem;
    info.cchTextMax = static_cast<int>(text.size());
    info.pszText = text.data();
    const auto length = ::SendMessageW(m_hWnd, LVM_GETITEMTEXTW, static_cast<WPARAM>(item),
                                       reinterpret_cast<LPARAM>(&info));
    // Cuts the buffer to the length the control returned, so that its trailing zeros do not end up
    // in the result.
    text.resize(static_cast<size_t>(std::max<LRESULT>(length, 0)));
    return Utf8(text);
}

// The search starts after item, so -1 includes the first row; -1 comes back when no row matches.
int CListCtrl::GetNextItem(int item, int flags) const {
    return static_cast<int>(
        ::SendMessageW(m_hWnd, LVM_GETNEXTITEM, static_cast<WPARAM>(item), MAKELPARAM(flags, 0)));
}

// Only bits set in mask change. An item of -1 means all rows, so state 0 with mask LVIS_SELECTED
// clears the selection.
BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask) {
    LVITEMW info{};
    info.mask = LVIF_STATE;
    info.state = state;
    info.stateMask = mask;
    return static_cast<BOOL>(::SendMessageW(m_hWnd, LVM_SETITEMSTATE, static_cast<WPARAM>(item),
                                            reinterpret_cast<LPARAM>(&info)));
}

// With partialOk set, a row that is partly in view counts as visible and the list does not scroll.
BOOL CListCtrl::EnsureVisible(int item, BOOL partialOk) {
    return static_cast<BOOL>(
        ::SendMessageW(m_hWnd, LVM_ENSUREVISIBLE, static_cast<WPARAM>(item), partialOk));
}

int CListCtrl::GetTopIndex() const {
    return static_cast<int>(::SendMessageW(m_hWnd, LVM_GETTOPINDEX, 0, 0));
}

// Counts rows that fit completely; one cut off at the bottom edge is left out.
int CListCtrl::GetCountPerPage() const {
    return static_cast<int>(::SendMessageW(m_hWnd, LVM_GETCOUNTPERPAGE, 0, 0));
}

BOOL CListCtrl::DeleteAllItems() {
    return static_cast<BOOL>(::SendMessageW(m_hWnd, LVM_DELETEALLITEMS, 0, 0));
}
