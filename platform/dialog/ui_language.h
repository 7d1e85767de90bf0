// Which language the window speaks, from the desktop's settings.
#pragma once

#include <functional>

#include "platform/dialog/resources.h"

namespace korvane::dialog {

// Reads one environment variable: its value, or null when it is not set.
using EnvironmentReader = std::function<const char*(const char*)>;

// KORVANE_LANG=zh or en decides outright (other values are ignored). Otherwise the first
// of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that is set and not empty decides: a Chinese
// locale, C or POSIX (also unset) gives Chinese, any other language English. LANGUAGE is
// a list by preference, "de:zh_CN": its first Chinese or English entry decides, and a list
// without either gives English.
LANGID LanguageFromEnvironment(const EnvironmentReader& read);

// On Windows: KORVANE_LANG as above, else the user's interface language
// (GetUserDefaultUILanguage): Chinese of any region gives Chinese, any other English.
LANGID LanguageFromUserInterface(const EnvironmentReader& read, LANGID userLanguage);

}  // namespace korvane::dialog
