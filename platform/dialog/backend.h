// Inside the dialog framework: what each of its sides (Qt, or Win32 in win32/) gives the
// parts they share (framework_common.cpp), and what those give back. Not for
// user-interface code.
#pragma once

#include <string>

#include "platform/dialog/framework.h"
#include "platform/dialog/hooks.h"

namespace korvane::dialog::detail {

// The hooks that are set (hooks.h).
struct Hooks {
    hooks::MessageBoxHook messageBox;
    hooks::DialogShownHook dialogShown;
    hooks::FileDialogHook fileDialog;
};
Hooks& InstalledHooks();

// Each side: a message box owned by owner (or none), its result IDOK, IDYES, IDNO or
// IDCANCEL; and the executable's name without its folder and extension.
int ShowMessageBox(CWnd* owner, const char* text, const char* caption, UINT type);
std::string ExecutableName();

// "--version": the program's name and its version record's product version on stdout;
// the exit status.
int PrintVersion();

}  // namespace korvane::dialog::detail
