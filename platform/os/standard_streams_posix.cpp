/*
 * Wraps the descriptor calls that output needs so that a caller can wait for room and for a stop
 * at the same time. PrepareStandardStreams has to run before other files are opened, or one of
 * them could take a closed stream's number. After that a caller alternates WaitForRoom with
 * WritePiece.
 */
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/os/standard_streams.h"

namespace korvane::platform {

void PrepareStandardStreams() {
    ::signal(SIGPIPE, SIG_IGN);
    // stdout and stderr read-only, so a write to them fails as it would have.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = ::open("/dev/null", O_RDONLY);
            // open returns the lowest free number, which may be fd itself; then it is already in
            // place and must not be closed.
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
}

int OpenOwnTerminal(int fd) {
    if (::isatty(fd) != 1)
        return -1;
    // Opening through /proc gives a separate file description, so O_NONBLOCK does not reach other
    // users of the terminal.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

void CloseOwnTerminal(int fd) {
    if (fd >= 0)
        ::close(fd);
}

bool StopMarkSet(int stopFd) {
    if (stopFd < 0)
        return false;
    pollfd stop = {stopFd, POLLIN, 0};
    return ::poll(&stop, 1, 0) > 0 && (stop.revents & POLLIN);
}

Room WaitForRoom(int fd, int stopFd, int timeoutMs) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    const int ready = ::poll(fds, stopFd >= 0 ? 2 : 1, timeoutMs);
    Room room;
    if (ready < 0) {
        // An interrupted wait comes back like a timeout, with nothing set, and the caller may ask
        // again.
        room.error = errno == EINTR ? 0 : errno;
        return room;
    }
    if (ready == 0)
        return room;
    // Looked at before the room, so a stop wins when both are there.
    if (stopFd >= 0 && (fds[1].revents & POLLIN)) {
        room.stopped = true;
        return room;
    }
    if (fds[0].revents & POLLNVAL) {
        room.error = EBADF;
        return room;
    }
    // Also reached on POLLERR or POLLHUP, where the following write reports the error.
    room.ready = true;
    return room;
}

long WritePiece(int fd, std::string_view bytes) {
    const std::size_t piece = std::min<std::size_t>(bytes.size(), PIPE_BUF);
    return static_cast<long>(::write(fd, bytes.data(), piece));
}

void PauseMs(int milliseconds) {
    ::poll(nullptr, 0, milliseconds);
}

}  // namespace korvane::platform
