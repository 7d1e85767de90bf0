// Resources as data: dialog templates, strings, icons and the version record.
//
// A program describes its resources in constant tables and registers them once (usually
// from a static object in the file that holds the tables); the framework looks them up
// by number, like resources linked into a Windows executable.
#pragma once

#include <span>

#include "platform/dialog/types.h"

namespace korvane::dialog {

enum class ControlKind { Button, Edit, ComboBox, Static, ListView };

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
};

// Adds a module; lookups search the modules in the order they were registered. The module
// must outlive the program (constant tables do).
void RegisterResourceModule(const ResourceModule& module);

const DialogTemplate* FindDialogTemplate(UINT id);
const char* FindString(UINT id);
const IconResource* FindIcon(UINT id);
const VersionInfo* FindVersionInfo();
const AcceleratorTable* FindAccelerators(UINT id);

// Registers a module during static initialisation.
struct ResourceRegistration {
    explicit ResourceRegistration(const ResourceModule& module) { RegisterResourceModule(module); }
};

}  // namespace korvane::dialog
