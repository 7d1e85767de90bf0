// The UTF-8 checks (meter/utf8.h), under korvane-cli's names.
#pragma once

#include "meter/utf8.h"

namespace korvane::cli {

using meter::IsUtf8;
using meter::Utf8Length;

}  // namespace korvane::cli
