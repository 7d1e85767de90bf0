// Dialogs from templates built in memory and run by the system's dialog manager, in the
// framework's own modal loop so that keys reach PreTranslateMessage first.
#include <algorithm>
#include <map>

#include "platform/dialog/win32/win32_internal.h"

using korvane::dialog::ControlKind;
using korvane::dialog::ControlTemplate;
using korvane::dialog::DialogTemplate;
using namespace korvane::dialog::detail;

namespace korvane::dialog::detail {
namespace {

// A DLGTEMPLATE with its items, as the dialog manager reads it: WORDs, DWORD-aligned
// records, zero-ended UTF-16 texts.
class TemplateWriter {
public:
    // Every field goes through this 16-bit append, so the write order is the memory layout. The
    // vector may move while it grows, which is why Data() is taken once the template is finished.
    void Word(WORD value) { m_words.push_back(value); }
    // Low word first, the little-endian order in which the dialog manager reads a DWORD back from
    // two WORDs.
    void Dword(DWORD value) {
        Word(LOWORD(value));
        Word(HIWORD(value));
    }
    void Text(std::string_view utf8) {
        for (wchar_t c : Wide(utf8))
            Word(static_cast<WORD>(c));
        Word(0);
    }
    // Pads to an even number of WORDs, counted from the start of the template: 23 words become 24,
    // and 24 stay as they are.
    void Align() {
        if (m_words.size() % 2)
            Word(0);
    }
    const DLGTEMPLATE* Data() const { return reinterpret_cast<const DLGTEMPLATE*>(m_words.data()); }

private:
    std::vector<WORD> m_words;
};

struct ControlClass {
    WORD atom;            // a predefined class, or 0
    const wchar_t* name;  // else a registered one
};

// Says how a control is named in the template. Exactly one of the two fields is set, and
// BuildTemplate tests atom to choose between them.
ControlClass ClassOf(ControlKind kind) {
    switch (kind) {
        case ControlKind::Button:
            return {0x0080, nullptr};
        case ControlKind::Edit:
            return {0x0081, nullptr};
        case ControlKind::Static:
            return {0x0082, nullptr};
        case ControlKind::ComboBox:
            return {0x0085, nullptr};
        case ControlKind::ListView:
            return {0, WC_LISTVIEWW};
        case ControlKind::Chart:
            return {0, ChartClassName()};
    }
    return {0x0082, nullptr};
}

// ClassOf, KindOf and MakeControl switch over the same enumeration and must agree on each kind, or
// a control's system window and its framework object would not match.
WindowKind KindOf(ControlKind kind) {
    switch (kind) {
        case ControlKind::Button:
            return WindowKind::Button;
        case ControlKind::Edit:
            return WindowKind::Edit;
        case ControlKind::ComboBox:
            return WindowKind::ComboBox;
        case ControlKind::Static:
            return WindowKind::Static;
        case ControlKind::ListView:
            return WindowKind::ListView;
        case ControlKind::Chart:
            return WindowKind::Chart;
    }
    return WindowKind::Static;
}

TemplateWriter BuildTemplate(const DialogTemplate& dialog) {
    TemplateWriter out;
    // Shown by the framework once it is in its place.
    out.Dword((dialog.style | DS_SETFONT) & ~WS_VISIBLE);
    out.Dword(dialog.exStyle);
    // The dialog manager reads as many items as this count says, so it must equal the number of
    // records written by the loop below.
    out.Word(static_cast<WORD>(dialog.controls.size()));
    for (short v : {dialog.x, dialog.y, dialog.cx, dialog.cy})
        out.Word(static_cast<WORD>(v));
    out.Word(0);  // no menu
    out.Word(0);  // the dialog class
    out.Text(dialog.caption ? dialog.caption : "");
    // Point size and font name are in the layout because DS_SETFONT is forced on above; without
    // that style the manager would read these words as the first item.
    out.Word(dialog.pointSize);
    out.Text(dialog.fontName ? dialog.fontName : "");
    for (const ControlTemplate& control : dialog.controls) {
        // Padding goes before each item, since the texts ahead of it can end on an odd word.
        out.Align();
        out.Dword(control.style);
        out.Dword(0);
        for (short v : {control.x, control.y, control.cx, control.cy})
            out.Word(static_cast<WORD>(v));
        out.Word(static_cast<WORD>(control.id));
        const ControlClass cls = ClassOf(control.kind);
        // 0xFFFF announces that the next word is a class atom; any other first word starts a class
        // name spelled out as text.
        if (cls.atom) {
            out.Word(0xFFFF);
            out.Word(cls.atom);
        } else {
            out.Text(Utf8(cls.name));
        }
        out.Text(control.text ? control.text : "");
        out.Word(0);  // no creation data
    }
    return out;
}

// The dialog object a template is being built for, until WM_INITDIALOG attaches it.
struct Creation {
    // All three pointers are borrowed. The object sits on CreateFromTemplate's stack, which is
    // enough because WM_INITDIALOG arrives before the creating call returns.
    CDialog* dialog;
    const DialogTemplate* dialogTemplate;
    CWnd* owner;
};

// The controls' framework objects live with their dialog's window.
struct DialogControls {
    std::vector<std::unique_ptr<CWnd>> controls;
};
// Keyed by dialog object. Attaching fills the entry and CDialog::DestroyWindow erases it, which
// deletes the control objects.
std::map<CWnd*, DialogControls>& ControlsOf() {
    static std::map<CWnd*, DialogControls> controls;
    return controls;
}

std::unique_ptr<CWnd> MakeControl(ControlKind kind) {
    switch (kind) {
        case ControlKind::Button:
            return std::make_unique<CButton>();
        case ControlKind::Edit:
            return std::make_unique<CEdit>();
        case ControlKind::ComboBox:
            return std::make_unique<CComboBox>();
        case ControlKind::ListView:
            return std::make_unique<CListCtrl>();
        case ControlKind::Chart:
            return std::make_unique<CChartCtrl>();
        case ControlKind::Static:
            break;
    }
    return std::make_unique<CStatic>();
}

// Turns a bare system window into a framework dialog on WM_INITDIALOG. Earlier messages, and those
// for a window that already has its object, get FALSE and so the dialog manager's default
// handling.
INT_PTR CALLBACK InitialDialogProc(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_INITDIALOG || CWnd::FromHandle(handle))
        return FALSE;
    const auto& creation = *reinterpret_cast<const Creation*>(lParam);
    CDialog* dialog = creation.dialog;
    // The dialog is attached before its controls, which name it as their parent, and all of them
    // before the handler runs, so that WM_INITDIALOG code can already use the controls.
    WindowImpl::Attach(dialog, std::make_unique<WindowImpl>(dialog, WindowKind::Dialog, handle),
                       creation.owner);
    if (creation.dialogTemplate->style & WS_SYSMENU)
        CreateStandardSystemMenu(*dialog->Impl(), creation.dialogTemplate->style);
    // The children come in template order.
    DialogControls& controls = ControlsOf()[dialog];
    // Objects left from an earlier window of the same dialog would otherwise stand ahead of the
    // new ones.
    controls.controls.clear();
    HWND child = GetWindow(handle, GW_CHILD);
    for (const ControlTemplate& control : creation.dialogTemplate->controls) {
        // Windows and template entries are paired by position alone, so pairing stops at the first
        // entry without a window.
        if (!child)
            break;
        auto window = MakeControl(control.kind);
        WindowImpl::Attach(window.get(),
                           std::make_unique<WindowImpl>(window.get(), KindOf(control.kind), child),
                           dialog);
        // Static types are numbers in the low style bits, not separate flags, so they are masked
        // out and compared whole.
        if (control.kind == ControlKind::Static && (control.style & SS_TYPEMASK) == SS_ICON &&
            control.image)
            SendMessageW(child, STM_SETICON,
                         reinterpret_cast<WPARAM>(IconAtSize(LoadIconResource(control.image),
                                                             GetSystemMetrics(SM_CXICON))),
                         0);
        controls.controls.push_back(std::move(window));
        child = GetWindow(child, GW_HWNDNEXT);
    }
    // The handler may destroy the dialog, which erases the map entry, so the controls reference is
    // not used after this call and m_hWnd is tested again.
    const LRESULT focusFirst = DispatchGuarded(dialog, WM_INITDIALOG, wParam, 0);
    if (dialog->m_hWnd)
        SyncSystemMenu(*dialog);
    // TRUE lets the dialog manager set the focus to the first control; FALSE keeps the focus the
    // handler chose.
    return focusFirst ? TRUE : FALSE;
}

// Dialogs opened by Create, held as plain pointers. DestroyWindow takes them out and also searches
// this list for dialogs owned by the one going away.
std::vector<CDialog*>& ModelessDialogs() {
    static std::vector<CDialog*> dialogs;
    return dialogs;
}

// A dialog is owned by a top-level window, so a control or nested child is replaced by its root. A
// null or windowless argument gives null.
HWND TopLevel(CWnd* window) {
    return window && window->m_hWnd ? GetAncestor(window->m_hWnd, GA_ROOT) : nullptr;
}

}  // namespace
}  // namespace korvane::dialog::detail

// Converts dialog units to pixels by the dialog's own font. Before there is a window the rectangle
// is left unchanged.
void CDialog::MapDialogRect(LPRECT rect) const {
    if (m_hWnd)
        ::MapDialogRect(m_hWnd, rect);
}

void CDialog::CreateFromTemplate(const DialogTemplate& dialogTemplate, CWnd* owner) {
    // Runs once, ahead of the first dialog, because a template that names the list-view class
    // cannot be created until that class is registered.
    static const bool registered = [] {
        INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_LISTVIEW_CLASSES};
        return ::InitCommonControlsEx(&controls) != FALSE;
    }();
    (void)registered;
    const TemplateWriter data = BuildTemplate(dialogTemplate);
    const Creation creation{this, &dialogTemplate, owner};
    // The returned handle is not used: callers look at m_hWnd, which also shows whether a
    // WM_INITDIALOG handler has already destroyed the window.
    CreateDialogIndirectParamW(GetModuleHandleW(nullptr), data.Data(), TopLevel(owner),
                               &InitialDialogProc, reinterpret_cast<LPARAM>(&creation));
}

void CDialog::InitAndPlace(const DialogTemplate& dialogTemplate, CWnd* owner) {
    if (!m_hWnd)
        return;
    // A template at 0, 0 is centred over its owner, or on the screen's work area.
    RECT area;
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    GetMonitorInfoW(
        MonitorFromWindow(TopLevel(owner) ? TopLevel(owner) : m_hWnd, MONITOR_DEFAULTTOPRIMARY),
        &info);
    // Only the area to place against changes here; the limits further down come from the monitor's
    // work area in both cases.
    if (owner && owner->m_hWnd && !(dialogTemplate.style & DS_CENTER))
        ::GetWindowRect(TopLevel(owner), &area);
    else
        area = info.rcWork;
    RECT frame;
    ::GetWindowRect(m_hWnd, &frame);
    const LONG width = frame.right - frame.left;
    const LONG height = frame.bottom - frame.top;
    POINT place;
    if (dialogTemplate.x == 0 && dialogTemplate.y == 0) {
        // With an owner spanning 100 to 900 across and 100 to 700 down, a 400 by 300 dialog lands
        // at 500 - 200 = 300 and 400 - 150 = 250.
        place = {(area.left + area.right) / 2 - width / 2,
                 (area.top + area.bottom) / 2 - height / 2};
    } else {
        // The template's position is in dialog units and counts from the area's top left corner.
        RECT offset{dialogTemplate.x, dialogTemplate.y, 0, 0};
        MapDialogRect(&offset);
        place = {area.left + offset.left, area.top + offset.top};
    }
    const RECT& work = info.rcWork;
    // The maximum is applied last, so a window too large for the work area keeps its left and top
    // edges on it. In a work area from 0 to 1920, a width of 400 moves 1700 back to 1520, and a
    // width of 2000 gives -80, then 0.
    place.x = std::max(work.left, std::min(place.x, work.right - width));
    place.y = std::max(work.top, std::min(place.y, work.bottom - height));
    SetWindowPos(m_hWnd, nullptr, place.x, place.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Returns the value given to EndDialog, or -1 when the template is unknown, the dialog already has
// a window, creation fails or the loop stops without EndDialog.
INT_PTR CDialog::DoModal() {
    const DialogTemplate* dialogTemplate = korvane::dialog::FindDialogTemplate(m_nIDTemplate);
    if (!dialogTemplate || m_hWnd)
        return -1;
    CWnd* owner = m_pParentWnd ? m_pParentWnd : AfxGetMainWnd();
    if (owner == this || (owner && !owner->m_hWnd))
        owner = nullptr;
    // The active window is tried only when the caller named no parent and the main window could
    // not serve.
    if (!owner && !m_pParentWnd) {
        owner = CWnd::FromHandle(::GetActiveWindow());
        if (owner == this)
            owner = nullptr;
    }
    // Reset before creation, because a WM_INITDIALOG handler may call EndDialog and its result
    // must survive.
    m_ended = false;
    m_nModalResult = -1;
    CreateFromTemplate(*dialogTemplate, owner);
    if (!m_hWnd)
        return m_ended ? m_nModalResult : -1;
    InitAndPlace(*dialogTemplate, owner);
    HWND ownerWindow = TopLevel(owner);
    // An owner that was already disabled, for instance by an outer modal dialog, is neither
    // disabled here nor enabled again afterwards.
    const bool ownerWasEnabled = ownerWindow && ::IsWindowEnabled(ownerWindow);
    if (!m_ended && m_hWnd) {
        if (ownerWasEnabled)
            ::EnableWindow(ownerWindow, FALSE);
        ::ShowWindow(m_hWnd, SW_SHOWNORMAL);
        // Posted rather than called, so that the hook runs from inside the loop below.
        if (InstalledHooks().dialogShown)
            ::PostMessageW(m_hWnd, kRunShownHook, 0, 0);
        MSG msg;
        while (!m_ended && m_hWnd) {
            const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
            if (got == 0) {
                // WM_QUIT ends the loop it reaches and every loop around it.
                PostQuitMessage(static_cast<int>(msg.wParam));
                break;
            }
            if (got < 0)
                break;
            PumpMessage(msg);
        }
        // The owner comes back before this window goes, so that it is activated.
        if (ownerWasEnabled)
            ::EnableWindow(ownerWindow, TRUE);
    }
    // Read before DestroyWindow, whose messages can still run handlers that change the result.
    const int result = m_nModalResult;
    DestroyWindow();
    return result;
}

// Returns with the dialog open and its owner still enabled; messages reach it through whichever
// loop is running.
BOOL CDialog::Create(UINT templateId, CWnd* parent) {
    const DialogTemplate* dialogTemplate = korvane::dialog::FindDialogTemplate(templateId);
    if (!dialogTemplate || m_hWnd)
        return FALSE;
    m_nIDTemplate = templateId;
    m_pParentWnd = parent;
    CWnd* owner = parent && parent->m_hWnd ? parent : nullptr;
    m_ended = false;
    CreateFromTemplate(*dialogTemplate, owner);
    if (!m_hWnd)
        return FALSE;
    ModelessDialogs().push_back(this);
    InitAndPlace(*dialogTemplate, owner);
    // BuildTemplate removed WS_VISIBLE, so the template's wish is honoured here, after placing,
    // and the window does not jump.
    if (m_hWnd && (dialogTemplate->style & WS_VISIBLE))
        ::ShowWindow(m_hWnd, SW_SHOWNORMAL);
    return m_hWnd ? TRUE : FALSE;
}

BOOL CDialog::DestroyWindow() {
    // Taken out before anything else, so that the search for owned dialogs cannot come back to
    // this one.
    std::erase(ModelessDialogs(), this);
    if (!m_hWnd) {
        ControlsOf().erase(this);
        return FALSE;
    }
    // Owned windows go first, as on Windows.
    for (CDialog* owned : std::vector<CDialog*>(ModelessDialogs())) {
        // The loop walks a copy of the list because each nested DestroyWindow erases from the
        // original.
        if (owned->GetParent() == this)
            owned->DestroyWindow();
    }
    HWND handle = m_hWnd;
    ::DestroyWindow(handle);
    // WM_NCDESTROY has let go of the window; the controls' objects go with it.
    WindowImpl::Detach(this);
    ControlsOf().erase(this);
    return TRUE;
}

// Records the result and hides the window without destroying it. DoModal destroys it after its
// loop; a modeless dialog stays hidden until DestroyWindow is called.
void CDialog::EndDialog(int result) {
    m_nModalResult = result;
    m_ended = true;
    if (m_hWnd) {
        ::ShowWindow(m_hWnd, SW_HIDE);
        // Wakes the modal loop, which then sees the end.
        ::PostMessageW(m_hWnd, WM_NULL, 0, 0);
    }
}

// ---------------------------------------------------------------------------------------
// Keyboard

HACCEL LoadAcceleratorsResource(UINT id) {
    // Each id is built once and its handle shared by later calls, so callers must not destroy it.
    static std::map<UINT, HACCEL> loaded;
    if (auto it = loaded.find(id); it != loaded.end())
        return it->second;
    const korvane::dialog::AcceleratorTable* table = korvane::dialog::FindAccelerators(id);
    if (!table)
        return nullptr;
    std::vector<ACCEL> entries(table->entries.begin(), table->entries.end());
    HACCEL handle = CreateAcceleratorTableW(entries.data(), static_cast<int>(entries.size()));
    // A failed creation is not remembered, so the next call for this id tries again.
    if (handle)
        loaded.emplace(id, handle);
    return handle;
}
