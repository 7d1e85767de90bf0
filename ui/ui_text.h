// Texts of the windows, from the string resources of the user interface's language.
#pragma once

#include <string>

#include "platform/dialog/framework.h"

inline CString UiText(UINT id) {
    CString text;
    text.LoadString(id);
    return text;
}

// A text with each "%1" replaced by detail.
inline CString UiText(UINT id, const std::string& detail) {
    std::string text = UiText(id).str();
    for (auto at = text.find("%1"); at != std::string::npos;
         at = text.find("%1", at + detail.size()))
        text.replace(at, 2, detail);
    return text;
}
