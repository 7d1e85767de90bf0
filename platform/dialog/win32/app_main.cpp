// Start-up on Windows: the window's language, then the global application object's
// InitInstance.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dialog/resources.h"
#include "platform/dialog/ui_language.h"
#include "platform/dialog/win32/win32_internal.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        // A window program has no console: the line goes to the one it was started from.
        if (AttachConsole(ATTACH_PARENT_PROCESS))
            std::freopen("CONOUT$", "w", stdout);
        return korvane::dialog::detail::PrintVersion();
    }
    korvane::dialog::SetUILanguage(korvane::dialog::LanguageFromUserInterface(
        [](const char* name) { return static_cast<const char*>(std::getenv(name)); },
        GetUserDefaultUILanguage()));
    CWinApp* app = AfxGetApp();
    if (!app) {
        std::fputs("No application object.\n", stderr);
        return 1;
    }
    if (!app->InitInstance())
        return app->ExitInstance();
    // A program that keeps running after InitInstance runs the thread's message loop.
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        korvane::dialog::detail::PumpMessage(msg);
    return app->ExitInstance();
}
