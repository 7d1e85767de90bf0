// The trace switch. With KORVANE_TRACE=1 in the environment, the layer and the engine write
// one line to stderr for each failed call (with its error), each device that goes away and
// each notification posted, so that a technician can send a trace of a failing line.
//
// The environment is read once, on first use. Off (the default), a trace point costs the
// test of one flag.
#pragma once

#include "platform/win32/win32.h"

namespace korvane::platform {

namespace detail {
bool ReadTraceSwitch();
}

inline bool TraceOn() {
    static const bool on = detail::ReadTraceSwitch();
    return on;
}

// Writes "korvane-trace <seconds> <text>" as one line to stderr, whatever the switch says;
// callers test TraceOn first.
void TraceLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "ERROR_OPERATION_ABORTED" and the like for the codes the layer gives, else "".
const char* ErrorName(DWORD error);

}  // namespace korvane::platform
