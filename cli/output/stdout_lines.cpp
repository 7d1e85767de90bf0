#include "cli/output/stdout_lines.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace korvane::cli {

bool Output::Line(std::string_view text) {
    if (m_error != 0 || m_stopped)
        return false;
    std::string line(text);
    line += '\n';
    return Write(line);
}

bool Output::Write(std::string_view bytes) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kOutputStallLimit;
    while (!bytes.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            m_error = ETIMEDOUT;
            return false;
        }
        pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, m_stopFd >= 0 ? 2 : 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            m_error = errno;
            return false;
        }
        if (ready <= 0)
            continue;
        if (m_stopFd >= 0 && (fds[1].revents & POLLIN)) {
            m_stopped = true;
            return false;
        }
        if (fds[0].revents & POLLNVAL) {
            m_error = EBADF;
            return false;
        }
        // A pipe with room takes a piece of at most PIPE_BUF bytes whole, so the write
        // cannot block; an error (a reader gone) shows in the write's own result.
        const std::size_t piece = std::min<std::size_t>(bytes.size(), PIPE_BUF);
        const ssize_t n = ::write(m_fd, bytes.data(), piece);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            m_error = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string Output::FailureText() const {
    if (m_error == ETIMEDOUT)
        return "nothing read it for " + std::to_string(kOutputStallLimit.count()) + " s";
    return std::strerror(m_error);
}

}  // namespace korvane::cli
