/*
 * Publishes a terminal under a readable name by keeping one symbolic link in the port directory.
 * Create claims the name and stores the open directory descriptor only once the link stands;
 * Remove works through that descriptor and then gives it up, so a repeated Remove does nothing.
 * Entries are examined and changed relative to the descriptor, while the full path serves messages
 * and display.
 */
#include "tools/port_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/comm/device_node.h"

namespace korvane::tools {
namespace {

std::string LinkTarget(int dir, const std::string& name) {
    char buffer[4096];
    // readlinkat writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlinkat(dir, name.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// An entry nobody serves any more: a link whose terminal is gone or belongs to another
// program now.
bool IsLeftOver(int dir, const std::string& name, const struct stat& entry) {
    if (!S_ISLNK(entry.st_mode))
        return false;
    struct stat target {};
    // Flag 0 follows the link, so a failure means its target cannot be reached.
    return ::fstatat(dir, name.c_str(), &target, 0) != 0 || platform::IsStaleLink(entry, target);
}

}  // namespace

bool PortLink::Create(const std::string& name, const std::string& target, std::string* error) {
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos) {
        *error = "a port name must not be empty, start with '.' or contain '/'";
        return false;
    }
    platform::UniqueFd dir = platform::EnsureVirtualPortDirectory(error);
    if (!dir)
        return false;
    const std::string path = platform::VirtualPortDirectory() + "/" + name;
    struct stat entry {};
    // Without following, a dangling link still counts as existing; otherwise the plain symlinkat
    // below would meet it and fail.
    const bool exists = ::fstatat(dir.Get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !IsLeftOver(dir.Get(), name, entry)) {
        *error = path + " already exists; stop the simulator that uses it or choose another --name";
        return false;
    }
    bool linked;
    if (exists) {
        // Made aside and renamed over the old entry, so the name never stands for nothing.
        const std::string aside = "." + name + "." + std::to_string(::getpid());
        ::unlinkat(dir.Get(), aside.c_str(), 0);
        linked = ::symlinkat(target.c_str(), dir.Get(), aside.c_str()) == 0 &&
                 ::renameat(dir.Get(), aside.c_str(), dir.Get(), name.c_str()) == 0;
        if (!linked) {
            // The clean-up may overwrite errno, which the message below still needs.
            const int failure = errno;
            ::unlinkat(dir.Get(), aside.c_str(), 0);
            errno = failure;
        }
    } else {
        linked = ::symlinkat(target.c_str(), dir.Get(), name.c_str()) == 0;
    }
    if (!linked) {
        *error = "cannot link " + path + ": " + std::strerror(errno);
        return false;
    }
    m_dir = std::move(dir);
    m_name = name;
    m_path = path;
    m_target = target;
    return true;
}

void PortLink::Remove() {
    if (!m_dir)
        return;
    // Another program may have taken over the name since, and its link must stay.
    if (LinkTarget(m_dir.Get(), m_name) == m_target)
        ::unlinkat(m_dir.Get(), m_name.c_str(), 0);
    m_dir.Reset();
    m_path.clear();
}

}  // namespace korvane::tools
