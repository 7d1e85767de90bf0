/*
 * Formats trace lines with a time stamp and writes them straight to stderr, and turns error codes
 * into their names for such lines. Times are seconds on a monotonic clock whose zero is fixed by
 * the first use of TraceStart: reading the switch when it is on, or else the first line written.
 * Apart from that start time no state is shared, so threads can trace without a lock.
 */
#include "platform/win32/trace.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

const Clock::time_point& TraceStart() {
    static const Clock::time_point start = Clock::now();
    return start;
}

}  // namespace

namespace detail {

// Only the exact value "1" turns tracing on; "true" or "10" leaves it off.
bool ReadTraceSwitch() {
    const char* value = std::getenv("KORVANE_TRACE");
    const bool on = value != nullptr && std::strcmp(value, "1") == 0;
    if (on)
        TraceStart();  // times count from here
    return on;
}

}  // namespace detail

void TraceLine(const char* format, ...) {
    const double seconds = std::chrono::duration<double>(Clock::now() - TraceStart()).count();
    char line[512];
    int length = std::snprintf(line, sizeof line, "korvane-trace %.3f ", seconds);
    va_list arguments;
    va_start(arguments, format);
    // One byte is held back for the newline. With a 20-character prefix, 491 bytes are offered,
    // which hold at most 490 characters and the terminator.
    const int text = std::vsnprintf(line + length, sizeof line - length - 1, format, arguments);
    va_end(arguments);
    // vsnprintf returns the length the full text would need, so a long text is clamped to what was
    // stored, here 512 - 20 - 2 = 490. On a formatting error only the prefix is written.
    if (text > 0)
        length += std::min(text, static_cast<int>(sizeof line) - length - 2);
    // Overwrites the terminator, so from here on the line is bounded by length alone.
    line[length++] = '\n';
    // One write per line, so that lines of different threads do not mix.
    for (const char* rest = line; length > 0;) {
        const ssize_t n = ::write(STDERR_FILENO, rest, static_cast<std::size_t>(length));
        // A short write is continued with the rest; a failed one drops the remainder, and the
        // caller is not told.
        if (n <= 0)
            break;
        rest += n;
        length -= static_cast<int>(n);
    }
}

// Returns string literals, never null, so the result needs no freeing and can go straight to a %s.
// ERROR_SUCCESS has no case and takes the default.
const char* ErrorName(DWORD error) {
    switch (error) {
        case ERROR_INVALID_FUNCTION:
            return "ERROR_INVALID_FUNCTION";
        case ERROR_FILE_NOT_FOUND:
            return "ERROR_FILE_NOT_FOUND";
        case ERROR_ACCESS_DENIED:
            return "ERROR_ACCESS_DENIED";
        case ERROR_INVALID_HANDLE:
            return "ERROR_INVALID_HANDLE";
        case ERROR_NOT_ENOUGH_MEMORY:
            return "ERROR_NOT_ENOUGH_MEMORY";
        case ERROR_BAD_COMMAND:
            return "ERROR_BAD_COMMAND";
        case ERROR_GEN_FAILURE:
            return "ERROR_GEN_FAILURE";
        case ERROR_SHARING_VIOLATION:
            return "ERROR_SHARING_VIOLATION";
        case ERROR_NOT_SUPPORTED:
            return "ERROR_NOT_SUPPORTED";
        case ERROR_INVALID_PARAMETER:
            return "ERROR_INVALID_PARAMETER";
        case ERROR_OPERATION_ABORTED:
            return "ERROR_OPERATION_ABORTED";
        case ERROR_IO_INCOMPLETE:
            return "ERROR_IO_INCOMPLETE";
        case ERROR_IO_PENDING:
            return "ERROR_IO_PENDING";
        case ERROR_DEVICE_NOT_CONNECTED:
            return "ERROR_DEVICE_NOT_CONNECTED";
        case ERROR_CANT_RESOLVE_FILENAME:
            return "ERROR_CANT_RESOLVE_FILENAME";
        case ERROR_INVALID_WINDOW_HANDLE:
            return "ERROR_INVALID_WINDOW_HANDLE";
        case ERROR_INVALID_THREAD_ID:
            return "ERROR_INVALID_THREAD_ID";
        default:
            return "";
    }
}

}  // namespace korvane::platform
