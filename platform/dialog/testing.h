// Test support of the dialog framework (library korvane_dialog_testing, linked by tests
// and tools only): observe and dismiss message boxes and dialogs,
// drive keys, clicks and menus, paint in a given state and grab windows as images, without
// the test including Qt.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialog/framework.h"
#include "platform/dialog/hooks.h"

namespace korvane::dialog::testing {

// The GUI application of a test program (QT_QPA_PLATFORM=offscreen without a display).
class Application {
public:
    Application(int& argc, char** argv);
    ~Application();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Message boxes and dialogs as they show (a message box hook that returns false leaves the
// box open; CloseMessageBox ends it later).
using hooks::DialogShownHook;
using hooks::FileDialogHook;
using hooks::FileDialogRecord;
using hooks::MessageBoxHook;
using hooks::MessageBoxRecord;
using hooks::SetDialogShownHook;
using hooks::SetFileDialogHook;
using hooks::SetMessageBoxHook;
// Ends the innermost open message box with OK; false when none is open.
bool CloseMessageBox();
// Ends the innermost open message box with the button IDOK, IDYES, IDNO or IDCANCEL; false
// when none is open or it has no such button. Called from a message box hook, it answers
// the box the hook was called for.
bool AnswerMessageBox(int id);
// Whether the innermost open message box is wide enough for its frame to show the caption
// whole: its bold text, in the box's font and in a Latin sans face (DejaVu Sans, which
// window managers often draw captions in), within the label of the style's title bar with
// every button a frame can have (menu, minimise, maximise, help, close). False when none
// is open.
bool MessageBoxShowsWholeCaption();

// The language of the user interface for a scope; windows built meanwhile speak it.
class ScopedLanguage {
public:
    explicit ScopedLanguage(LANGID language) : m_previous(UILanguage()) { SetUILanguage(language); }
    ~ScopedLanguage() { SetUILanguage(m_previous); }
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;

private:
    LANGID m_previous;
};

// Runs the event loop until condition holds or timeoutMs pass; returns the condition.
bool RunEventsUntil(const std::function<bool()>& condition, int timeoutMs);
void ProcessEvents();

enum class Key { Enter, Escape, Space, Tab, F1 };
// Presses and releases a key on the window (a control or a dialog), with Alt held if asked.
void PressKey(CWnd& window, Key key, bool alt = false);
// Presses and releases Ctrl and a letter or digit on the window, as an accelerator key.
void PressCtrlKey(CWnd& window, char key);
// A mouse click on a push button.
void Click(CWnd& button);
// A right click at a point of the window's client area.
void RightClick(CWnd& window, int x, int y);
// The close box of the window's frame.
void CloseBox(CWnd& window);

// Items of the open popup menu ("" for separators); empty when none is open.
std::vector<std::string> PopupMenuItems();
// Chooses the item with this text (mnemonic marks included) in the open popup menu.
bool ChoosePopupMenuItem(std::string_view text);
void ClosePopupMenu();

// Opens a drop-down list as a click does (its dialog hears CBN_DROPDOWN first), returns the
// items it shows and closes it again without a choice.
std::vector<std::string> DropDown(CWnd& combo);
// The tool tip of an item of a drop-down list; empty when it has none.
std::string ItemToolTip(CWnd& combo, int index);
// The tool tip the closed drop-down list shows while the pointer rests on it; empty when
// it shows none.
std::string BoxToolTip(CWnd& combo);
// Opens the drop-down list, measures it and closes it again: the width of the opened
// list, of its widest item's text, and of the screen's work area, in pixels.
struct DropDownWidths {
    int list;
    int widestText;
    int screen;
};
DropDownWidths MeasureDropDown(CWnd& combo);

// Tab stops of a dialog in the order the Tab key visits them, by control number.
std::vector<int> TabOrder(CDialog& dialog);
// The controls of a dialog in template order, those without a number included.
std::vector<CWnd*> Controls(CDialog& dialog);
// Window rectangle of a control in its dialog's client coordinates.
RECT ControlRect(CWnd& control);

using hooks::DrawIconCall;
// Sends the window WM_PAINT as if it were minimised (iconic) or not, with the given client
// size, and returns the icons drawn.
std::vector<DrawIconCall> PaintAs(CWnd& window, bool iconic, int clientWidth, int clientHeight);

// A text of Qt's own (a file dialog's, an edit menu's) as Qt shows it now, in UTF-8.
std::string QtText(const char* context, const char* source);

// Whether every character of text has a glyph in the window's font, and the font's family.
bool FontCovers(CWnd& window, std::string_view text);
std::string FontFamily(CWnd& window);
int FontPixelHeight(CWnd& window);

// What a window's text needs, in pixels at the window's font, and the room it has: a
// button's label area inside its frame, a label's area (its text wrapped at its width), an
// edit's text area, a drop-down list's field (for its widest item), or for a top-level
// window the label of a title bar with every button a frame can have (its caption in bold).
struct TextRoom {
    int neededWidth = 0;
    int neededHeight = 0;
    int width = 0;
    int height = 0;
    bool Fits() const { return neededWidth <= width && neededHeight <= height; }
};
TextRoom RoomForText(CWnd& window);

// The caption as the window manager is asked to show it: Qt appends " — " and the
// application's display name to a window's title when one is set.
std::string FrameTitle(CWnd& window);

// Whether the window's frame offers a minimise box, a maximise box and a close box.
struct FrameButtons {
    bool minimize;
    bool maximize;
    bool close;
    bool fixedSize;
};
FrameButtons FrameOf(CWnd& window);
// Whether the window manager is asked to keep the window above its owner (a dialog or tool
// window of it), rather than stack it as a window of its own.
bool KeptAboveOwner(CWnd& window);
// The icon the window shows in its frame, at size pixels, compared with a resource icon.
bool WindowIconMatches(CWnd& window, HICON icon, int size);

// Renders the window with a classic caption bar above it into a PNG file.
bool GrabToPng(CWnd& window, const std::string& path);

}  // namespace korvane::dialog::testing
