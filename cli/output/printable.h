// The printable quoting of outside text (meter/printable.h), under korvane-cli's names.
#pragma once

#include "meter/printable.h"

namespace korvane::cli {

using meter::Printable;
using meter::Quoted;

}  // namespace korvane::cli
