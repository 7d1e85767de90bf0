// The per-user directory in which programs list pseudo-terminal ports.
//
// A simulated meter or a socat pair links its pseudo-terminal here (a symbolic link whose
// name is the port's label and whose target is the /dev/pts device), and the port list
// shows it before the machine's own serial ports. The directory is private to its user,
// so nobody else can plant a path in someone's list: it is opened once, without following
// a link in its place, and every check is made on that descriptor, which is then the one
// read. It must be a directory owned by the user that no one else can write to, in a
// parent that no one else can rename it in: for the /tmp layout a parent private to the
// user, otherwise one owned by the user or root that others cannot write to, or that has
// the sticky bit.
//
// Location: $XDG_RUNTIME_DIR/korvane-ports when XDG_RUNTIME_DIR is set, otherwise
// /tmp/korvane-<uid>/ports (the parent is made 0700 too). KORVANE_PORT_DIR overrides both.
#pragma once

#include <string>
#include <utility>

namespace korvane::platform {

// Owns a file descriptor; -1 when empty.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void Reset();

private:
    int m_fd = -1;
};

// Where the directory is for this user; it need not exist.
std::string VirtualPortDirectory();

// The directory, opened and checked as above. Empty, with the reason in error, when it is
// missing or fails a check.
UniqueFd OpenVirtualPortDirectory(std::string* error);

// As OpenVirtualPortDirectory, creating the directory (and a /tmp parent) first if needed.
UniqueFd EnsureVirtualPortDirectory(std::string* error);

}  // namespace korvane::platform
