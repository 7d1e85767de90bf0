// The simulated meter's line, one side per system: on POSIX a pseudo-terminal of its own,
// linked into the port directory, with SIGINT, SIGTERM and SIGHUP as its stop requests
// (sim_line_posix.cpp); on Windows a COM port it is given, the far end of a null-modem
// pair, with Ctrl+C, Ctrl+Break and the console's close (sim_line_windows.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace korvane::tools {

// Line settings as the port holds them.
struct LineSetting {
    std::uint32_t baud = 9600;
    char parity = 'N';  // 'N', 'E' or 'O'

    bool operator==(const LineSetting&) const = default;
};

struct LineOptions {
    std::string name = "korvane-meter-sim";  // --name: the link in the port directory
    bool name_given = false;
    bool link = true;   // off with --no-link
    std::string port;   // --port: the COM port to answer on
    LineSetting start;  // the meter's line as --line starts it
};

// The usage text's lines for the options above that the system takes.
extern const char* const kLineUsage;

// Refuses an option the system has no use for, or a missing one, with a message in error.
bool CheckLineOptions(const LineOptions& options, std::string* error);

enum class LineEvent {
    kQuiet,   // nothing within the wait
    kBytes,   // bytes to Read
    kStop,    // a stop request: the text says which
    kFailed,  // the wait itself failed: the text says why
};

class SimLine {
public:
    virtual ~SimLine() = default;

    // The port as the first line of stdout names it: the terminal's path, or COMn.
    virtual const std::string& name() const = 0;
    // The link in the port directory, or empty.
    virtual std::string link_path() const { return {}; }

    // Waits up to timeout for bytes or a stop request; a stop request comes first.
    virtual LineEvent Wait(std::chrono::milliseconds timeout, std::string* text) = 0;
    // What has arrived, without waiting; 0 when nothing has.
    virtual std::size_t Read(std::span<std::uint8_t> buffer) = 0;
    // Writes all bytes, waiting for room until the time is up; false if they did not all go.
    virtual bool WriteAll(std::span<const std::uint8_t> bytes,
                          std::chrono::milliseconds timeout) = 0;
    // Writes what goes at once and drops the rest; an error's words, or empty.
    virtual std::string WriteSome(std::span<const std::uint8_t> bytes) = 0;
    // The setting the line is at now, {0, '?'} when it cannot be told.
    virtual LineSetting Current() = 0;
};

// Opens the line and takes the stop requests; nullptr with a message on stderr if it
// cannot.
std::unique_ptr<SimLine> OpenSimLine(const LineOptions& options);

}  // namespace korvane::tools
