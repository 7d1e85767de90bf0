// Renders the main dialog and the traffic monitor, its list and its chart, as the Win32
// side draws them (under Wine), into PNG files in the directory given, with the same
// traffic and running test as the other side's pictures. Used by
// scripts/screenshot-windows.sh. The window speaks the user's interface language (or
// KORVANE_LANG); the English pictures' names end in "-en".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/dialog/framework.h"
#include "platform/dialog/testing.h"
#include "platform/dialog/ui_language.h"
#include "tests/ui/screenshot_scenes.h"
#include "ui/korvane_dlg.h"
#include "ui/resource.h"

namespace dt = korvane::dialog::testing;
using korvane::screenshot::ShowRunningTest;
using korvane::screenshot::ShowTraffic;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    dt::Application application(argc, argv);
    korvane::dialog::SetUILanguage(korvane::dialog::LanguageFromUserInterface(
        [](const char* name) { return static_cast<const char*>(std::getenv(name)); },
        GetUserDefaultUILanguage()));
    const std::string suffix =
        korvane::dialog::UILanguage() == korvane::dialog::kEnglishLanguage ? "-en" : "";
    const auto picture = [&](const char* name) {
        return out + "/" + name + "-windows" + suffix + ".png";
    };

    bool ok = true;
    dt::SetMessageBoxHook([](const dt::MessageBoxRecord&) { return true; });
    dt::SetDialogShownHook([&](CDialog& dialog) {
        auto& main = static_cast<CKorvaneDlg&>(dialog);
        dt::ProcessEvents();
        ok = dt::GrabToPng(main, picture("main-dialog")) && ok;
        main.SendMessage(WM_SYSCOMMAND, IDM_TRAFFIC_MONITOR, 0);
        ok = ShowTraffic(main) && ok;
        dt::ProcessEvents();
        ok = dt::GrabToPng(main.m_dlgMonitor, picture("traffic-monitor")) && ok;
        ShowRunningTest(main.m_dlgMonitor);
        dt::ProcessEvents();
        ok = dt::GrabToPng(main.m_dlgMonitor, picture("traffic-chart")) && ok;
        main.EndDialog(IDOK);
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
