// The program's lines on stdout and stderr, written so that a reader who stops reading can
// neither hold up a stop signal nor keep the program waiting for ever: each piece waits for
// room until a stop is asked for, or at most the stall limit, and a failure (stdout
// closed, full, or a pipe whose reader has gone) is kept for the program to report once.
// A terminal is written through a description of its own that never blocks, since a
// terminal that says it has room may not have room for a whole piece.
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
    explicit Output(int fd, int stop_fd = -1,
                    std::chrono::milliseconds stall_limit = kOutputStallLimit);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void SetStopFd(int stop_fd) { m_stopFd = stop_fd; }
    // Once a stop has been asked for, lines are still written as far as there is room at
    // once, without waiting (stderr's last words: "interrupted").
    void WriteAfterStop() { m_afterStop = true; }

    // Writes text and a newline. False when it was not all written: the output has failed
    // (failed() then tells why) or a stop was asked for meanwhile (stopped()).
    bool Line(std::string_view text);
    // The same without the newline (a progress line rewritten in place).
    bool Text(std::string_view text);

    bool failed() const { return m_error != 0; }
    bool stopped() const { return m_stopped; }
    // Why the output failed, in words: "No space left on device".
    std::string FailureText() const;

private:
    bool Write(std::string_view bytes);
    bool StopAsked() const;

    int m_fd;
    int m_own = -1;  // the terminal's own non-blocking description, when m_fd is it
    int m_stopFd;
    std::chrono::milliseconds m_stallLimit;
    bool m_afterStop = false;
    int m_error = 0;  // errno of the failure; ETIMEDOUT when the reader stalled
    bool m_stopped = false;
};

// The program's messages on stderr, "korvane-cli: " and the text, through one Output: a
// stop signal cuts a wait for room short (StopMessagesWith), and what cannot be written
// is dropped, since there is nowhere else to tell it.
void Complain(std::string_view message);
// Text on stderr as it stands (a progress line).
void ComplainText(std::string_view text);
// stop_fd: readable once a stop has been asked for.
void StopMessagesWith(int stop_fd);

}  // namespace korvane::cli
