// Points at which a program can watch the dialog framework at work: each message box and
// each modal dialog as it shows, each file dialog (answered in its place), and the icons
// that a paint draws. Nothing in the
// framework needs them; a program that drives the framework from outside (the test
// support, a screenshot tool) sets them. None is set by default.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/dialog/framework.h"

namespace korvane::dialog::hooks {

struct MessageBoxRecord {
    std::string text;
    std::string caption;
    UINT type;
    HWND owner;
    bool hasOkOnly;  // the box offers exactly one button, OK
};
// Called inside the box's modal loop once it shows. Return true to end it at once (with OK,
// or a question with 取消), false to leave it open.
using MessageBoxHook = std::function<bool(const MessageBoxRecord&)>;
void SetMessageBoxHook(MessageBoxHook hook);

// Called inside a dialog's modal loop once it shows.
using DialogShownHook = std::function<void(CDialog&)>;
void SetDialogShownHook(DialogShownHook hook);

struct FileDialogRecord {
    bool open;  // a dialog to open a file; false: to save one
    std::string defaultExtension;
    std::string fileName;
    std::string filter;
    HWND owner;
};
// Called instead of showing a file dialog: the path chosen, or nullopt to cancel.
using FileDialogHook = std::function<std::optional<std::string>(const FileDialogRecord&)>;
void SetFileDialogHook(FileDialogHook hook);

// One DrawIcon of a paint, for a paint that asked for the log.
struct DrawIconCall {
    int x;
    int y;
    HICON icon;
};

}  // namespace korvane::dialog::hooks
