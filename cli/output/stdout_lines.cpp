#include "cli/output/stdout_lines.h"

#include <unistd.h>

#include <cstring>

#include "platform/os/standard_streams.h"

namespace korvane::cli {

Output::Output(int fd, int stop_fd, std::chrono::milliseconds stall_limit)
    : m_fd(fd), m_own(platform::OpenOwnTerminal(fd)), m_stopFd(stop_fd), m_stallLimit(stall_limit) {
    if (m_own >= 0)
        m_fd = m_own;
}

Output::~Output() {
    platform::CloseOwnTerminal(m_own);
}

bool Output::Line(std::string_view text) {
    std::string line(text);
    line += '\n';
    return Text(line);
}

bool Output::Text(std::string_view text) {
    if (m_error != 0 || (m_stopped && !m_afterStop))
        return false;
    return Write(text);
}

bool Output::StopAsked() const {
    return platform::StopMarkSet(m_stopFd);
}

bool Output::Write(std::string_view bytes) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + m_stallLimit;
    while (!bytes.empty()) {
        // Past a stop, last words take only the room there is now.
        const bool last_words = m_afterStop && StopAsked();
        if (last_words)
            m_stopped = true;
        const auto left =
            last_words
                ? 0
                : std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 && !last_words) {
            m_error = ETIMEDOUT;
            return false;
        }
        const bool watch_stop = m_stopFd >= 0 && !last_words;
        const platform::Room room =
            platform::WaitForRoom(m_fd, watch_stop ? m_stopFd : -1, static_cast<int>(left));
        if (room.error != 0) {
            m_error = room.error;
            return false;
        }
        if (!room.ready && !room.stopped && last_words)
            return false;
        if (room.stopped) {
            m_stopped = true;
            if (m_afterStop)
                continue;  // once more, without waiting
            return false;
        }
        if (!room.ready)
            continue;
        // A pipe with room takes a piece whole, so the write cannot block, and a
        // terminal's own description never blocks; an error (a reader gone) shows in the
        // write's own result.
        const long n = platform::WritePiece(m_fd, bytes);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                if (last_words)
                    return false;
                // A terminal that said it had room but had none: wait a little for it.
                platform::PauseMs(10);
                continue;
            }
            m_error = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string Output::FailureText() const {
    if (m_error == ETIMEDOUT)
        return "nothing read it for " + std::to_string(m_stallLimit.count() / 1000) + " s";
    return std::strerror(m_error);
}

namespace {

Output& Messages() {
    // A terminal that takes no messages holds the program up for a second at most.
    static Output messages(STDERR_FILENO, -1, std::chrono::seconds(1));
    return messages;
}

}  // namespace

void Complain(std::string_view message) {
    std::string line = "korvane-cli: ";
    line.append(message);
    Messages().Line(line);
}

void ComplainText(std::string_view text) {
    Messages().Text(text);
}

void StopMessagesWith(int stop_fd) {
    Messages().SetStopFd(stop_fd);
    Messages().WriteAfterStop();
}

}  // namespace korvane::cli
