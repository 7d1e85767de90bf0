// Renders the main dialog, the About box and the traffic monitor, its list and its chart,
// into PNG files in the directory given, with one simulated meter port in the list, a few
// commands and replies in the monitor and a running test on the chart; then the register
// window with the meter's own map read from the simulated meter. Used by
// scripts/screenshot.sh. The window speaks the language the environment chooses
// (KORVANE_LANG=en or zh); the English pictures' names end in "-en".
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/dialog/framework.h"
#include "platform/dialog/testing.h"
#include "tests/common/pty_pair.h"
#include "tests/common/temp_dir.h"
#include "tests/tools/sim_process.h"
#include "tests/ui/screenshot_scenes.h"
#include "ui/korvane_dlg.h"
#include "ui/resource.h"

namespace dt = korvane::dialog::testing;
using korvane::screenshot::ShowRunningTest;
using korvane::screenshot::ShowTraffic;

namespace {

// The simulated meter joins the port list, the dialog opens it, and the register window
// reads the meter's own map once.
bool ShowRegisters(CKorvaneDlg& main, const std::string& path) {
    const std::string portDir = std::getenv("KORVANE_PORT_DIR");
    korvane::testing::RunningSim meter({"--energy", "123.45", "--rate", "0"}, portDir);
    auto& ports = *static_cast<CComboBox*>(main.GetDlgItem(IDC_PORT));
    dt::DropDown(ports);
    int chosen = CB_ERR;
    for (int i = 0; i < ports.GetCount(); ++i) {
        CString item;
        ports.GetLBText(i, item);
        std::error_code error;
        if (std::filesystem::canonical(portDir + "/" + item.str(), error) == meter.slave_path)
            chosen = i;
    }
    if (chosen == CB_ERR)
        return false;
    ports.SetCurSel(chosen);
    dt::Click(*main.GetDlgItem(IDC_OPEN_CLOSE));
    main.SendMessage(WM_SYSCOMMAND, IDM_REGISTERS, 0);
    CRegisterDlg& window = main.m_dlgRegisters;
    dt::Click(*window.GetDlgItem(IDC_REG_POLL));
    const bool read = dt::RunEventsUntil(
        [&] { return !window.Rows().empty() && !window.Rows().back().time.empty(); }, 10000);
    dt::Click(*window.GetDlgItem(IDC_REG_POLL));
    auto& list = *static_cast<CListCtrl*>(window.GetDlgItem(IDC_REG_LIST));
    list.SetItemState(static_cast<int>(window.Rows().size()) - 1, LVIS_SELECTED, LVIS_SELECTED);
    dt::ProcessEvents();
    const bool grabbed = read && dt::GrabToPng(window, path);
    dt::Click(*main.GetDlgItem(IDC_OPEN_CLOSE));
    return grabbed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    dt::Application application(argc, argv);
    const std::string suffix =
        korvane::dialog::UILanguage() == korvane::dialog::kEnglishLanguage ? "-en" : "";
    const auto picture = [&](const char* name) { return out + "/" + name + suffix + ".png"; };

    // A private port directory with one pseudo-terminal, so the list shows a port.
    const korvane::testsupport::TempDir portDir;
    const korvane::testsupport::PtyPair port;
    std::filesystem::create_symlink(port.Path(), portDir.path() + "/meter");
    ::setenv("KORVANE_PORT_DIR", portDir.path().c_str(), 1);

    bool ok = true;
    dt::SetMessageBoxHook([](const dt::MessageBoxRecord&) { return true; });
    dt::SetDialogShownHook([&](CDialog& dialog) {
        dt::ProcessEvents();
        if (dialog.TemplateId() == IDD_ABOUTBOX) {
            ok = dt::GrabToPng(dialog, picture("about-box")) && ok;
        } else {
            ok = dt::GrabToPng(dialog, picture("main-dialog")) && ok;
            dialog.SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
            auto& main = static_cast<CKorvaneDlg&>(dialog);
            main.SendMessage(WM_SYSCOMMAND, IDM_TRAFFIC_MONITOR, 0);
            ok = ShowTraffic(main) && ok;
            dt::ProcessEvents();
            ok = dt::GrabToPng(main.m_dlgMonitor, picture("traffic-monitor")) && ok;
            ShowRunningTest(main.m_dlgMonitor);
            dt::ProcessEvents();
            ok = dt::GrabToPng(main.m_dlgMonitor, picture("traffic-chart")) && ok;
            ok = ShowRegisters(main, picture("register-window")) && ok;
        }
        dialog.EndDialog(IDOK);
    });
    {
        CKorvaneDlg dialog;
        AfxGetApp()->m_pMainWnd = &dialog;
        dialog.DoModal();
        AfxGetApp()->m_pMainWnd = nullptr;
    }
    if (!ok)
        std::fputs("could not write the images\n", stderr);
    return ok ? 0 : 1;
}
