// What went wrong in an exchange with a meter, in words.
#pragma once

#include <cstdint>
#include <string>

#include "cli/session/exchange.h"

namespace korvane::cli {

// "no reply within 1010 ms", "bad frame (CRC error): 01 04 ...", "refused with exception
// code 3", or the outcome's own problem; empty when nothing went wrong.
std::string FailureText(const Outcome& outcome, std::uint32_t timeout_ms);

}  // namespace korvane::cli
