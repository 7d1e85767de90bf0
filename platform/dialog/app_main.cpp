// Start-up: the Qt application, then the global application object's InitInstance.
#include <QApplication>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dialog/qt_internal.h"
#include "platform/dialog/resources.h"

namespace {

constexpr const char* kNeedsDesktop =
    "needs a desktop session: start it from a graphical desktop, or over ssh with X "
    "forwarding (ssh -X).\n";

bool HasDisplay() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

std::string& StartupMessages() {
    static std::string messages;
    return messages;
}

// While Qt starts, its messages are held back: if the display cannot be reached, the user
// reads what to do instead of the platform plug-in's complaint.
void StartupMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    StartupMessages() += message.toStdString() + "\n";
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s %s(%s)\n", AfxGetAppName(), kNeedsDesktop,
                     message.toStdString().c_str());
        std::fflush(stderr);
        ::_exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before Qt starts, so that it works without a display.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        return korvane::dialog::detail::PrintVersion();
    if (!HasDisplay()) {
        std::fprintf(stderr, "%s %s", AfxGetAppName(), kNeedsDesktop);
        return 1;
    }
    qInstallMessageHandler(StartupMessageHandler);
    QApplication application(argc, argv);
    qInstallMessageHandler(nullptr);
    if (!StartupMessages().empty())
        std::fputs(StartupMessages().c_str(), stderr);
    korvane::dialog::detail::SetUpApplication();

    CWinApp* app = AfxGetApp();
    if (!app) {
        std::fputs("No application object.\n", stderr);
        return 1;
    }
    if (!app->InitInstance())
        return app->ExitInstance();
    QApplication::exec();
    return app->ExitInstance();
}
