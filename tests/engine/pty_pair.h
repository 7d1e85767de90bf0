// A pseudo-terminal pair for the engine's tests and benchmarks: the engine opens the
// terminal side by name, the caller plays the line at the other end.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane::engine_test {

class PtyPair {
public:
    PtyPair() {
        int terminal = -1;
        char name[128] = {};
        if (openpty(&m_line, &terminal, name, nullptr, nullptr) != 0) {
            m_line = -1;
            return;
        }
        termios raw{};
        tcgetattr(m_line, &raw);
        cfmakeraw(&raw);
        tcsetattr(m_line, TCSANOW, &raw);
        m_name = name;
        // Keeps the pair usable while the engine has no handle open on it.
        m_keepAlive = terminal;
    }
    ~PtyPair() {
        if (m_keepAlive >= 0) {
            close(m_keepAlive);
        }
        if (m_line >= 0) {
            close(m_line);
        }
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool IsOpen() const { return m_line >= 0; }
    const char* Name() const { return m_name.c_str(); }
    int LineFd() const { return m_line; }

    // The far end goes away: the terminal side hangs up, as when an adapter is pulled.
    void HangUp() {
        if (m_line >= 0) {
            close(m_line);
            m_line = -1;
        }
    }
    // Bytes that arrived at the terminal side and nobody has read yet.
    int TerminalInQueue() const {
        int count = -1;
        return ioctl(m_keepAlive, FIONREAD, &count) == 0 ? count : -1;
    }

    // Writes all bytes at the line end, waiting for room as needed.
    bool WriteLine(const std::uint8_t* data, std::size_t size) const {
        while (size > 0) {
            const ssize_t n = write(m_line, data, size);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR) {
                    return false;
                }
                pollfd fd{m_line, POLLOUT, 0};
                poll(&fd, 1, 100);
                continue;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool WriteLine(const std::vector<std::uint8_t>& bytes) const {
        return WriteLine(bytes.data(), bytes.size());
    }

    // Reads at the line end until count bytes arrived or the time is up.
    std::vector<std::uint8_t> ReadLine(std::size_t count, std::chrono::milliseconds within) const {
        std::vector<std::uint8_t> bytes;
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{m_line, POLLIN, 0};
            if (poll(&fd, 1, 50) <= 0) {
                continue;
            }
            std::uint8_t buffer[4096];
            const ssize_t n = read(m_line, buffer, sizeof buffer);
            if (n > 0) {
                bytes.insert(bytes.end(), buffer, buffer + n);
            }
        }
        return bytes;
    }

private:
    int m_line = -1;
    int m_keepAlive = -1;
    std::string m_name;
};

}  // namespace korvane::engine_test
