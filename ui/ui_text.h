// Texts of the windows, from the string resources of the user interface's language.
#pragma once

#include "platform/dialog/framework.h"

inline CString UiText(UINT id) {
    CString text;
    text.LoadString(id);
    return text;
}
