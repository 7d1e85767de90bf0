// Resources as data: dialog templates, strings, icons and the version record.
//
// A program describes its resources in constant tables and registers them once (usually
// from a static object in the file that holds the tables); the framework looks them up
// by number, like resources linked into a Windows executable.
//
// A module is either language-neutral or in one language. Lookups see the neutral modules
// and those of the user-interface language only, so a resource missing in one language is
// missing there, never borrowed from another.
#pragma once

#include <span>

#include "platform/dialog/types.h"

namespace korvane::dialog {

// A language as Win32 numbers it: primary language in the low 10 bits, sublanguage above.
using LANGID = WORD;
inline constexpr LANGID kNeutralLanguage = 0x0000;
inline constexpr LANGID kChineseLanguage = 0x0804;  // Chinese (PRC)
inline constexpr LANGID kEnglishLanguage = 0x0409;  // English (United States)

enum class ControlKind { Button, Edit, ComboBox, Static, ListView, Chart };

// One control of a dialog template. Positions and sizes are in dialog units.
struct ControlTemplate {
    int id;  // IDC_STATIC (-1) for controls without a number
    ControlKind kind;
    const char* text;  // caption; empty for edits and combo boxes
    short x, y, cx, cy;
    DWORD style;
    UINT image = 0;  // icon number of an SS_ICON static
};

// A dialog template: the window and its controls in template order, which is the tab order.
struct DialogTemplate {
    UINT id;
    const char* caption;
    short x, y, cx, cy;
    DWORD style;
    DWORD exStyle;
    const char* fontName;
    WORD pointSize;
    std::span<const ControlTemplate> controls;
};

struct AcceleratorTable {
    UINT id;
    std::span<const ACCEL> entries;
};

struct StringResource {
    UINT id;
    const char* text;
};

// One image of an icon, as XPM text (Qt reads XPM without plug-ins).
struct IconImage {
    int size;
    const char* const* xpm;
};

struct IconResource {
    UINT id;
    std::span<const IconImage> images;
};

struct VersionInfo {
    WORD fileVersion[4];
    WORD productVersion[4];
    WORD language;
    WORD codePage;
    const char* companyName;
    const char* fileDescription;
    const char* internalName;
    const char* originalFilename;
    const char* productName;
    const char* legalCopyright;
};

struct ResourceModule {
    std::span<const DialogTemplate* const> dialogs = {};
    std::span<const StringResource> strings = {};
    std::span<const IconResource> icons = {};
    const VersionInfo* version = nullptr;
    std::span<const AcceleratorTable> accelerators = {};
    LANGID language = kNeutralLanguage;
};

// Adds a module; lookups search the modules in the order they were registered. The module
// must outlive the program (constant tables do).
void RegisterResourceModule(const ResourceModule& module);

// The language lookups use; starts as Chinese, the tool's own. Set it before the first
// window is built (the application does so from the desktop's settings); windows built
// earlier keep their texts.
void SetUILanguage(LANGID language);
LANGID UILanguage();

const DialogTemplate* FindDialogTemplate(UINT id);
const char* FindString(UINT id);
const IconResource* FindIcon(UINT id);
const VersionInfo* FindVersionInfo();
const AcceleratorTable* FindAccelerators(UINT id);

// Strings of the framework's own, in the Chinese and English modules it registers itself:
// the standard items of a system menu (numbered as their commands, SC_MOVE, SC_MINIMIZE
// and SC_CLOSE), the reports of a handler's failure, a message box's button and the file
// dialog's title, labels and buttons.
inline constexpr UINT AFX_IDS_INVALID_ARG = 0xF100;
inline constexpr UINT AFX_IDS_OUT_OF_MEMORY = 0xF101;
inline constexpr UINT AFX_IDS_UNEXPECTED_ERROR = 0xF102;
inline constexpr UINT AFX_IDS_OK = 0xF103;
inline constexpr UINT AFX_IDS_OPEN_TITLE = 0xF104;
inline constexpr UINT AFX_IDS_SAVE_AS_TITLE = 0xF105;
inline constexpr UINT AFX_IDS_LOOK_IN = 0xF106;
inline constexpr UINT AFX_IDS_FILE_NAME = 0xF107;
inline constexpr UINT AFX_IDS_OPEN_FILE_TYPE = 0xF108;
inline constexpr UINT AFX_IDS_SAVE_FILE_TYPE = 0xF109;
inline constexpr UINT AFX_IDS_OPEN = 0xF10A;
inline constexpr UINT AFX_IDS_SAVE = 0xF10B;
inline constexpr UINT AFX_IDS_CANCEL = 0xF10C;
inline constexpr UINT AFX_IDS_YES = 0xF10D;
inline constexpr UINT AFX_IDS_NO = 0xF10E;
// One of them in the window's language; "" if it has none.
const char* FrameworkText(UINT id);

// Registers a module during static initialisation.
struct ResourceRegistration {
    explicit ResourceRegistration(const ResourceModule& module) { RegisterResourceModule(module); }
};

}  // namespace korvane::dialog
