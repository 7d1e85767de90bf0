// Text from outside (a command line, a plan, a port name, a device's answer) as it may be
// shown on a terminal or in a message: the one quoting every message of korvane-cli uses.
#pragma once

#include <string>
#include <string_view>

namespace korvane::meter {

// text with control characters, C1 controls and bytes that are not UTF-8 as escapes (\n,
// \x1b, \x00), '"' and '\\' escaped; other characters as they are.
std::string Printable(std::string_view text);

// Printable(text) in double quotes.
std::string Quoted(std::string_view text);

}  // namespace korvane::meter
