#include "ui/korvane_app.h"

#include "ui/korvane_dlg.h"

BEGIN_MESSAGE_MAP(CKorvaneApp, CWinApp)
ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CKorvaneApp theApp;

BOOL CKorvaneApp::InitInstance() {
    INITCOMMONCONTROLSEX controls;
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    CWinApp::InitInstance();
    EnableControlContainer();
    SetRegistryKey("应用程序向导生成的本地应用程序");

    {
        CKorvaneDlg dialog;
        m_pMainWnd = &dialog;
        // Every way of ending the dialog leads on the same way: the result is not needed.
        dialog.DoModal();
        m_pMainWnd = nullptr;
    }
    // No message loop of the framework's own: the process ends.
    return FALSE;
}
