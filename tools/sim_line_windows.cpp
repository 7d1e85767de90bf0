/*
 * Runs the simulated meter's line on a COM port with overlapped I/O, so that one wait covers both
 * arriving bytes and a stop request. OpenSimLine opens the port, hands it to a ComLine and then
 * sets line and timeouts. From there Wait starts or resumes a read into m_buffer, Read copies out
 * of that buffer without touching the port, and both write calls go through Write. Wait has to
 * come before Read, since it alone fetches bytes.
 */
#include <algorithm>
#include <cstdio>

#include "platform/comm/port_open.h"
#include "platform/os/stop_signals.h"
#include "platform/win32/win32.h"
#include "tools/sim_line.h"

namespace korvane::tools {

const char* const kLineUsage =
    "  --port COMn     the COM port to answer on, the far end of a null-modem pair (needed)\n";

// name_given is tested rather than name, which has a default and so is not empty even when the
// user gave none.
bool CheckLineOptions(const LineOptions& options, std::string* error) {
    if (options.name_given || !options.link) {
        *error = std::string(options.name_given ? "--name" : "--no-link") +
                 ": Windows has no port directory to link a port into; the meter answers on "
                 "the COM port that --port gives";
        return false;
    }
    if (options.port.empty()) {
        *error =
            "--port COMn is needed: on Windows the meter answers on a COM port it is "
            "given, the far end of a null-modem pair";
        return false;
    }
    if (platform::ComPortNumber(options.port) == 0) {
        *error = "--port: \"" + options.port + "\" is not a COM port (COM1, COM12, ...)";
        return false;
    }
    return true;
}

namespace {

// Has to be called straight after the failing call, as a later one may replace the value of
// GetLastError.
std::string ErrorWords(const char* what) {
    return std::string(what) + " failed: Windows error " + std::to_string(GetLastError());
}

// The port is opened for overlapped calls, and one read is kept under way: it ends at the
// first bytes that come (or after a while with none, and another starts), and the wait for
// it is one that a stop request cuts short. (Wine's WaitCommEvent on a pseudo-terminal
// ends at once, as it cannot read the modem lines.)
class ComLine : public SimLine {
public:
    ComLine(HANDLE port, std::string name, LineSetting line)
        : m_port(port), m_name(std::move(name)), m_line(line), m_stops(nullptr, 0) {
        // Manual-reset events: a wait that sees one signalled leaves it so, and ResetEvent clears
        // it before the next read or write.
        m_ovRead.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_ovWrite.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~ComLine() override {
        CancelIo(m_port);
        CloseHandle(m_port);
        for (HANDLE event : {m_ovRead.hEvent, m_ovWrite.hEvent})
            CloseHandle(event);
    }

    bool Ready() const { return m_ovRead.hEvent && m_ovWrite.hEvent && m_stops.StopFd() != -1; }

    const std::string& name() const override { return m_name; }

    LineEvent Wait(std::chrono::milliseconds timeout, std::string* text) override {
        // Bytes not yet taken are announced first, because a new read would overwrite them in
        // m_buffer.
        if (m_next < m_have)
            return LineEvent::kBytes;
        // A read left pending by an earlier Wait is picked up again; a second one would share its
        // buffer and OVERLAPPED.
        if (!m_reading) {
            m_next = m_have = 0;
            ResetEvent(m_ovRead.hEvent);
            if (ReadFile(m_port, m_buffer, sizeof m_buffer, &m_have, &m_ovRead))
                return m_have > 0 ? LineEvent::kBytes : LineEvent::kQuiet;
            if (GetLastError() != ERROR_IO_PENDING) {
                *text = ErrorWords("ReadFile");
                return LineEvent::kFailed;
            }
            m_reading = true;
        }
        const HANDLE stop = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(m_stops.StopFd()));
        // The stop handle stands first because WaitForMultipleObjects reports the lowest index
        // when both are signalled.
        const HANDLE handles[2] = {stop, m_ovRead.hEvent};
        switch (WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(timeout.count()))) {
            case WAIT_OBJECT_0:
                *text = "stopping on Ctrl+C, Ctrl+Break or the console's close";
                return LineEvent::kStop;
            case WAIT_OBJECT_0 + 1:
                // Cleared before the result is looked at, so the next Wait starts a new read
                // however this one ended. A read that ends empty after its 200 ms counts as
                // kQuiet, so a Wait of 1000 ms can return well before its time.
                m_reading = false;
                if (GetOverlappedResult(m_port, &m_ovRead, &m_have, FALSE))
                    return m_have > 0 ? LineEvent::kBytes : LineEvent::kQuiet;
                m_have = 0;
                // Wine ends a read that times out with nothing as a failure of its own.
                if (GetLastError() == ERROR_TIMEOUT)
                    return LineEvent::kQuiet;
                *text = ErrorWords("ReadFile");
                return LineEvent::kFailed;
            // The read stays under way and m_reading stays true; bytes that come between two calls
            // land in m_buffer for the next Wait to find.
            case WAIT_TIMEOUT:
                return LineEvent::kQuiet;
            default:
                *text = ErrorWords("WaitForMultipleObjects");
                return LineEvent::kFailed;
        }
    }

    // With m_have at 10 and a buffer of 8, the first call gives 8 and the second 2; until those 2
    // are taken, Wait returns kBytes at once.
    std::size_t Read(std::span<std::uint8_t> buffer) override {
        const std::size_t n = std::min<std::size_t>(buffer.size(), m_have - m_next);
        std::copy_n(m_buffer + m_next, n, buffer.data());
        m_next += static_cast<DWORD>(n);
        return n;
    }

    bool WriteAll(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) override {
        return Write(bytes, timeout, nullptr);
    }

    std::string WriteSome(std::span<const std::uint8_t> bytes) override {
        std::string error;
        Write(bytes, std::chrono::milliseconds(0), &error);
        return error;
    }

    LineSetting Current() override { return m_line; }

private:
    // A write still under way when the time is up is taken back; error gets the words of
    // a failure other than that one.
    bool Write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout,
               std::string* error) {
        DWORD written = 0;
        ResetEvent(m_ovWrite.hEvent);
        if (!WriteFile(m_port, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                       &m_ovWrite)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                if (error)
                    *error = ErrorWords("WriteFile");
                return false;
            }
            // The port has no write timeout of its own, as the last two COMMTIMEOUTS values are 0,
            // so this wait sets the limit.
            if (WaitForSingleObject(m_ovWrite.hEvent, static_cast<DWORD>(timeout.count())) !=
                WAIT_OBJECT_0)
                CancelIo(m_port);
            // TRUE waits until the write has really ended, cancelled or not, so neither bytes nor
            // m_ovWrite is still in use when Write returns.
            if (!GetOverlappedResult(m_port, &m_ovWrite, &written, TRUE))
                return false;
        }
        return written == bytes.size();
    }

    HANDLE m_port;
    std::string m_name;
    LineSetting m_line;
    platform::StopSignalWatcher m_stops;
    OVERLAPPED m_ovRead{};
    OVERLAPPED m_ovWrite{};
    std::uint8_t m_buffer[4096];
    DWORD m_have = 0;  // bytes the last read brought, of which m_next are taken
    DWORD m_next = 0;
    bool m_reading = false;
};

}  // namespace

std::unique_ptr<SimLine> OpenSimLine(const LineOptions& options) {
    const char* name = options.port.c_str();
    const HANDLE port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "korvane-meter-sim: %s: %s\n", name,
                     platform::PortOpenFailureText(platform::LastPortOpenFailure()).c_str());
        return nullptr;
    }
    // From here the ComLine owns the handle, so the failure returns below close the port through
    // its destructor.
    auto line = std::make_unique<ComLine>(port, options.port, options.start);

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Read first so that DCB fields not set below keep the port's values; a failure is held in got
    // and reported with that of SetCommState.
    const bool got = GetCommState(port, &dcb);
    dcb.BaudRate = options.start.baud;
    dcb.ByteSize = 8;
    dcb.StopBits = ONESTOPBIT;
    dcb.Parity = options.start.parity == 'E'   ? EVENPARITY
                 : options.start.parity == 'O' ? ODDPARITY
                                               : NOPARITY;
    dcb.fParity = dcb.Parity != NOPARITY;
    dcb.fBinary = TRUE;
    // Frames are binary, so no byte may be acted on or dropped: with XON/XOFF on, 0x11 and 0x13
    // would be taken as flow control, and fNull would discard zero bytes. fAbortOnError would stop
    // reads and writes after a line error until ClearCommError is called.
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = dcb.fInX = dcb.fNull = dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    // A read ends 2 ms after the last byte that came, or after 200 ms.
    COMMTIMEOUTS timeouts{2, 0, 200, 0, 0};
    if (!got || !SetCommState(port, &dcb)) {
        std::fprintf(stderr, "korvane-meter-sim: %s: %s\n", name,
                     ErrorWords("setting the line").c_str());
        return nullptr;
    }
    // The purge throws away bytes that arrived before the line settings were in place. Ready is
    // asked here because a constructor cannot return a failure.
    if (!SetCommTimeouts(port, &timeouts) || !PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR) ||
        !line->Ready()) {
        std::fprintf(stderr, "korvane-meter-sim: %s: %s\n", name,
                     ErrorWords("setting the port up").c_str());
        return nullptr;
    }
    return line;
}

}  // namespace korvane::tools
