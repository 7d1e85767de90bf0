// The program's lines on stdout, written so that a reader who stops reading can neither
// hold up a stop signal nor keep the program waiting for ever: each piece waits for room
// until a stop is asked for, or at most kOutputStallLimit, and a failure (stdout closed,
// full, or a pipe whose reader has gone) is kept for the program to report once.
#pragma once

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

namespace korvane::cli {

inline constexpr std::chrono::seconds kOutputStallLimit{10};

class Output {
public:
    // fd: where the lines go; stop_fd: readable once a stop has been asked for (-1: none).
    explicit Output(int fd, int stop_fd = -1) : m_fd(fd), m_stopFd(stop_fd) {}

    void SetStopFd(int stop_fd) { m_stopFd = stop_fd; }

    // Writes text and a newline. False when it was not all written: the output has failed
    // (failed() then tells why) or a stop was asked for meanwhile (stopped()).
    bool Line(std::string_view text);

    bool failed() const { return m_error != 0; }
    bool stopped() const { return m_stopped; }
    // Why the output failed, in words: "No space left on device".
    std::string FailureText() const;

private:
    bool Write(std::string_view bytes);

    int m_fd;
    int m_stopFd;
    int m_error = 0;  // errno of the failure; ETIMEDOUT when the reader stalled
    bool m_stopped = false;
};

}  // namespace korvane::cli
