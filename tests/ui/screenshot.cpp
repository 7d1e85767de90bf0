// Renders the main dialog and the About box into PNG files in the directory given, with
// one simulated meter port in the list. Used by scripts/screenshot.sh.
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/dialog/framework.h"
#include "platform/dialog/testing.h"
#include "ui/korvane_dlg.h"
#include "ui/resource.h"

namespace dt = korvane::dialog::testing;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    dt::Application application(argc, argv);

    // A private port directory with one pseudo-terminal, so the list shows a port.
    char dirTemplate[] = "/tmp/korvane-shot-XXXXXX";
    const std::string portDir = ::mkdtemp(dirTemplate);
    int master = -1, slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) == 0)
        std::filesystem::create_symlink(name, portDir + "/meter");
    ::setenv("KORVANE_PORT_DIR", portDir.c_str(), 1);

    bool ok = true;
    dt::SetMessageBoxHook([](const dt::MessageBoxRecord&) { return true; });
    dt::SetDialogShownHook([&](CDialog& dialog) {
        dt::ProcessEvents();
        if (dialog.TemplateId() == IDD_ABOUTBOX) {
            ok = dt::GrabToPng(dialog, out + "/about-box.png") && ok;
        } else {
            ok = dt::GrabToPng(dialog, out + "/main-dialog.png") && ok;
            dialog.SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
        }
        dialog.EndDialog(IDOK);
    });
    {
        CKorvaneDlg dialog;
        AfxGetApp()->m_pMainWnd = &dialog;
        dialog.DoModal();
        AfxGetApp()->m_pMainWnd = nullptr;
    }
    ::close(master);
    ::close(slave);
    std::filesystem::remove_all(portDir);
    if (!ok)
        std::fputs("could not write the images\n", stderr);
    return ok ? 0 : 1;
}
