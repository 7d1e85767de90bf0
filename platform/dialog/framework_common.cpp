// The parts of the dialog framework that both of its sides share: message dispatch through
// the maps, data exchange, the dialog's standard commands, the application object and its
// name, the hooks' storage and the version line. Each side gives what backend.h names.
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/dialog/backend.h"

namespace korvane::dialog::detail {

Hooks& InstalledHooks() {
    static Hooks hooks;
    return hooks;
}

int PrintVersion() {
    const auto* version = korvane::dialog::FindVersionInfo();
    if (!version) {
        std::fprintf(stderr, "%s: no version record\n", AfxGetAppName());
        return 1;
    }
    const WORD* words = version->productVersion;
    std::printf("%s %u.%u.%u.%u\n", AfxGetAppName(), unsigned{words[0]}, unsigned{words[1]},
                unsigned{words[2]}, unsigned{words[3]});
    return 0;
}

}  // namespace korvane::dialog::detail

namespace korvane::dialog::hooks {

void SetMessageBoxHook(MessageBoxHook hook) {
    detail::InstalledHooks().messageBox = std::move(hook);
}

void SetDialogShownHook(DialogShownHook hook) {
    detail::InstalledHooks().dialogShown = std::move(hook);
}

void SetFileDialogHook(FileDialogHook hook) {
    detail::InstalledHooks().fileDialog = std::move(hook);
}

}  // namespace korvane::dialog::hooks

using namespace korvane::dialog::detail;

// ---------------------------------------------------------------------------------------
// Message dispatch and data exchange

LRESULT CWnd::SendDlgItemMessage(int id, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* item = GetDlgItem(id);
    return item ? item->SendMessage(message, wParam, lParam) : 0;
}

void CWnd::SetDlgItemText(int id, const char* text) {
    if (CWnd* item = GetDlgItem(id))
        item->SetWindowText(text);
}

int CWnd::GetDlgItemText(int id, CString& text) const {
    CWnd* item = GetDlgItem(id);
    if (!item) {
        text.Empty();
        return 0;
    }
    item->GetWindowText(text);
    return text.GetLength();
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result))
        result = DefWindowProc(message, wParam, lParam);
    return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    struct Current {
        std::vector<CurrentMessage>& stack;
        ~Current() { stack.pop_back(); }
    };
    m_current.push_back({message, wParam, lParam});
    Current guard{m_current};
    if (message == WM_COMMAND) {
        *result = 0;
        return OnCommand(wParam, lParam);
    }
    if (message == WM_NOTIFY) {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        const auto* entry =
            header ? FindEntry(WM_NOTIFY, static_cast<UINT>(header->idFrom), header->code)
                   : nullptr;
        if (!entry)
            return FALSE;
        *result = entry->handler(*this, wParam, lParam);
        return TRUE;
    }
    const auto* entry = FindEntry(message, 0, 0);
    if (!entry)
        return FALSE;
    *result = entry->handler(*this, wParam, lParam);
    return TRUE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM) {
    const UINT id = LOWORD(wParam);
    const int code = HIWORD(wParam);
    if (OnCmdMsg(id, code))
        return TRUE;
    // Commands nobody in the window handles go to the application (help, for one).
    CWinApp* app = AfxGetApp();
    return app && app->OnCmdMsg(id, code);
}

LRESULT CWnd::Default() {
    if (m_current.empty())
        return 0;
    const CurrentMessage current = m_current.back();
    return DefWindowProc(current.message, current.wParam, current.lParam);
}

void CWnd::OnSysCommand(UINT, LPARAM) {
    Default();
}
void CWnd::OnPaint() {
    Default();
}
HCURSOR CWnd::OnQueryDragIcon() {
    return reinterpret_cast<HCURSOR>(Default());
}
void CWnd::OnTimer(UINT_PTR) {
    Default();
}
void CWnd::OnSize(UINT, int, int) {
    Default();
}
BOOL CWnd::PreTranslateMessage(MSG*) {
    return FALSE;
}
void CWnd::DoDataExchange(CDataExchange*) {}

int CWnd::MessageBox(const char* text, const char* caption, UINT type) {
    return korvane::dialog::detail::ShowMessageBox(this, text, caption ? caption : AfxGetAppName(),
                                                   type);
}

BOOL CWnd::UpdateData(BOOL saveAndValidate) {
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

void DDX_Text(CDataExchange* dx, int id, CString& value) {
    CWnd* control = dx->m_pDlgWnd->GetDlgItem(id);
    if (!control)
        throw CInvalidArgException();
    if (dx->m_bSaveAndValidate) {
        control->GetWindowText(value);
        return;
    }
    CString current;
    control->GetWindowText(current);
    if (!(current == value))
        control->SetWindowText(value);
}

CFileDialog::CFileDialog(BOOL bOpenFileDialog, const char* defaultExtension, const char* fileName,
                         DWORD flags, const char* filter, CWnd* parent)
    : m_bOpenFileDialog(bOpenFileDialog),
      m_strDefExt(defaultExtension),
      m_strFileName(fileName),
      m_dwFlags(flags),
      m_strFilter(filter),
      m_pParentWnd(parent) {}

// ---------------------------------------------------------------------------------------
// Dialogs

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_MESSAGE(WM_INITDIALOG, &CDialog::HandleInitDialog)
ON_COMMAND(IDOK, &CDialog::OnOK)
ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

CDialog::~CDialog() {
    DestroyWindow();
}

LRESULT CDialog::HandleInitDialog(WPARAM, LPARAM) {
    return OnInitDialog();
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) {
        // Closing a dialog is cancelling it.
        CWnd* cancel = GetDlgItem(IDCANCEL);
        SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                    reinterpret_cast<LPARAM>(cancel ? cancel->m_hWnd : nullptr));
        return 0;
    }
    return CWnd::DefWindowProc(message, wParam, lParam);
}

// ---------------------------------------------------------------------------------------
// Application

namespace {

CWinApp* g_app = nullptr;

// The title string that a program's resources may hold.
constexpr UINT kAppTitleString = 0xE000;

}  // namespace

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(const char* appName) {
    if (appName) {
        m_appName = appName;
        m_pszAppName = m_appName.c_str();
    }
    g_app = this;
}

CWinApp::~CWinApp() {
    if (g_app == this)
        g_app = nullptr;
}

BOOL CWinApp::InitInstance() {
    return TRUE;
}
int CWinApp::ExitInstance() {
    return 0;
}

void CWinApp::SetRegistryKey(const char* key) {
    // Settings would live under HKEY_CURRENT_USER\Software\<key>\<application name>; the
    // framework keeps none, so only the names are recorded.
    m_registryKey = key ? key : "";
    m_pszRegistryKey = m_registryKey.c_str();
    m_pszProfileName = AfxGetAppName();
}

HICON CWinApp::LoadIcon(UINT id) const {
    return LoadIconResource(id);
}

void CWinApp::OnHelp() {
    // The program has no help content; the command does nothing.
}

CWinApp* AfxGetApp() {
    return g_app;
}

CWnd* AfxGetMainWnd() {
    return g_app ? g_app->m_pMainWnd : nullptr;
}

const char* AfxGetAppName() {
    static std::string name;
    if (g_app && g_app->m_pszAppName)
        return g_app->m_pszAppName;
    if (name.empty()) {
        if (const char* title = korvane::dialog::FindString(kAppTitleString)) {
            name = title;
        } else if (const auto* version = korvane::dialog::FindVersionInfo();
                   version && version->originalFilename && *version->originalFilename) {
            name = std::filesystem::path(version->originalFilename).stem().string();
        } else {
            name = ExecutableName();
        }
    }
    if (g_app) {
        g_app->m_pszAppName = name.c_str();
        return g_app->m_pszAppName;
    }
    return name.c_str();
}

int AfxMessageBox(const char* text, UINT type, UINT) {
    if (!(type & MB_ICONMASK))
        type |= MB_ICONEXCLAMATION;
    return ShowMessageBox(AfxGetMainWnd(), text, AfxGetAppName(), type);
}
