#include "cli/output/stdout_lines.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace korvane::cli {

namespace {

// A description of the terminal at fd that is this program's alone, so it can be made
// non-blocking without changing the shell's; -1 when fd is no terminal or cannot be
// opened again.
int OwnTerminalDescription(int fd) {
    if (::isatty(fd) != 1)
        return -1;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

Output::Output(int fd, int stop_fd, std::chrono::milliseconds stall_limit)
    : m_fd(fd), m_own(OwnTerminalDescription(fd)), m_stopFd(stop_fd), m_stallLimit(stall_limit) {
    if (m_own >= 0)
        m_fd = m_own;
}

Output::~Output() {
    if (m_own >= 0)
        ::close(m_own);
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
    if (m_stopFd < 0)
        return false;
    pollfd stop = {m_stopFd, POLLIN, 0};
    return ::poll(&stop, 1, 0) > 0 && (stop.revents & POLLIN);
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
        pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, watch_stop ? 2 : 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            m_error = errno;
            return false;
        }
        if (ready == 0 && last_words)
            return false;
        if (ready <= 0)
            continue;
        if (watch_stop && (fds[1].revents & POLLIN)) {
            m_stopped = true;
            if (m_afterStop)
                continue;  // once more, without waiting
            return false;
        }
        if (fds[0].revents & POLLNVAL) {
            m_error = EBADF;
            return false;
        }
        // A pipe with room takes a piece of at most PIPE_BUF bytes whole, so the write
        // cannot block, and a terminal's own description never blocks; an error (a reader
        // gone) shows in the write's own result.
        const std::size_t piece = std::min<std::size_t>(bytes.size(), PIPE_BUF);
        const ssize_t n = ::write(m_fd, bytes.data(), piece);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                if (last_words)
                    return false;
                // A terminal that said it had room but had none: wait a little for it.
                ::poll(nullptr, 0, 10);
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
