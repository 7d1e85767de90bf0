// Texts of the windows, from the string resources of the user interface's language.
#pragma once

#include <string>
#include <string_view>

#include "meter/traffic.h"
#include "platform/dialog/framework.h"

inline CString UiText(UINT id) {
    CString text;
    text.LoadString(id);
    return text;
}

// The same text as a view of the resource itself, which lives as long as the program.
inline std::string_view UiTextView(UINT id) {
    return korvane::dialog::FrameworkText(id);
}

// A text with each "%1" replaced by the detail.
inline CString UiText(UINT id, std::string_view detail) {
    return korvane::meter::FillIn(UiTextView(id), detail);
}
