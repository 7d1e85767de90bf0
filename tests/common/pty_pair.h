// A pseudo-terminal pair: the code under test opens the terminal side by its path, the test
// plays the line at the far end. Every wait has a deadline, so a test that misses a byte
// fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/write_all.h"

namespace korvane::testsupport {

using std::chrono::milliseconds;

// Long enough for a loaded machine under a sanitizer, short enough to fail fast.
inline constexpr milliseconds kLineWait{2000};

// Reads from fd until count bytes have come, the time is up, or the other end is gone;
// never more than count.
inline std::vector<std::uint8_t> ReadFor(int fd, std::size_t count,
                                         milliseconds timeout = kLineWait) {
    std::vector<std::uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytes.size() < count) {
        const auto left =
            std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            break;
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
        if (n > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return bytes;
}

// Writes all bytes to fd, waiting for room until the time is up; false if they did not
// all go.
inline bool WriteAll(int fd, std::span<const std::uint8_t> bytes,
                     milliseconds timeout = milliseconds(10000)) {
    return tools::WriteAll(fd, bytes, timeout);
}

// The far end of a line as the test plays it: bytes sent to the port under test and
// bytes the port wrote, on the descriptor the derived pair opens.
class FarEnd {
public:
    FarEnd() = default;
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    int FarFd() const { return m_far; }

    [[nodiscard]] bool Send(std::span<const std::uint8_t> bytes) const {
        return WriteAll(m_far, bytes);
    }
    [[nodiscard]] bool Send(std::string_view bytes) const {
        return Send(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

    // What the port wrote: up to count bytes, as many as come in time.
    std::vector<std::uint8_t> Receive(std::size_t count, milliseconds timeout = kLineWait) const {
        return ReadFor(m_far, count, timeout);
    }
    std::string ReceiveText(std::size_t count, milliseconds timeout = kLineWait) const {
        const auto bytes = Receive(count, timeout);
        return {bytes.begin(), bytes.end()};
    }
    // The bytes before the next marker byte; nullopt when no marker comes in time.
    std::optional<std::vector<std::uint8_t>> ReceiveUntil(std::uint8_t marker,
                                                          milliseconds timeout = kLineWait) const {
        std::vector<std::uint8_t> bytes;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
            const auto byte = ReadFor(m_far, 1, std::max(left, milliseconds(0)));
            if (byte.empty())
                return std::nullopt;
            if (byte[0] == marker)
                return bytes;
            bytes.push_back(byte[0]);
        }
    }

protected:
    ~FarEnd() { CloseFd(m_far); }

    static void CloseFd(int& fd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    int m_far = -1;
};

class PtyPair : public FarEnd {
public:
    enum class Settings {
        AsNew,  // what a new terminal gets (cooked, echo on): tests of what a port's open sets
        Raw,    // as an adapter's line: 8 bits, nothing added or taken out
    };
    enum class Terminal {
        Held,      // the test keeps the terminal side open, so the pair outlives any port
        Released,  // the port alone holds the terminal side
    };

    explicit PtyPair(Settings settings = Settings::AsNew, Terminal terminal = Terminal::Held) {
        char name[128] = {};
        if (::openpty(&m_far, &m_terminal, name, nullptr, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "openpty");
        m_path = name;
        if (settings == Settings::Raw) {
            termios raw{};
            ::tcgetattr(m_terminal, &raw);
            ::cfmakeraw(&raw);
            ::tcsetattr(m_terminal, TCSANOW, &raw);
        }
        ::fcntl(m_far, F_SETFL, ::fcntl(m_far, F_GETFL) | O_NONBLOCK);
        if (terminal == Terminal::Released)
            CloseFd(m_terminal);
    }
    ~PtyPair() { Close(); }

    // The terminal side's device, /dev/pts/N.
    const std::string& Path() const { return m_path; }
    // The terminal side while the test holds it (a child's stderr, say); -1 when released.
    int TerminalFd() const { return m_terminal; }

    // Bytes that reached the terminal side and nobody has read yet; -1 when the test does
    // not hold the terminal side.
    int TerminalInQueue() const {
        int count = -1;
        return m_terminal >= 0 && ::ioctl(m_terminal, FIONREAD, &count) == 0 ? count : -1;
    }

    // Closes the far end: what an unplugged adapter looks like to the port.
    void HangUp() { CloseFd(m_far); }
    // Closes both ends: the device goes away.
    void Close() {
        CloseFd(m_terminal);
        CloseFd(m_far);
    }

private:
    int m_terminal = -1;
    std::string m_path;
};

}  // namespace korvane::testsupport
