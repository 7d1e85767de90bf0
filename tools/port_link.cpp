#include "tools/port_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/comm/port_directory.h"

namespace korvane::tools {
namespace {

std::string LinkTarget(const std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

bool PortLink::Create(const std::string& name, const std::string& target, std::string* error) {
    if (!platform::EnsureVirtualPortDirectory(error))
        return false;
    const std::string path = platform::VirtualPortDirectory() + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        // Left over from a simulator that was killed: its terminal is gone, or has already
        // been handed to us again (terminal numbers are reused, lowest first), in which
        // case nobody else can be serving it.
        struct stat target_st {};
        const bool stale = S_ISLNK(st.st_mode) &&
                           (::stat(path.c_str(), &target_st) != 0 || LinkTarget(path) == target);
        if (!stale) {
            *error = path +
                     " already exists; stop the simulator that uses it or choose "
                     "another --name";
            return false;
        }
        ::unlink(path.c_str());
    }
    if (::symlink(target.c_str(), path.c_str()) != 0) {
        *error = "cannot link " + path + ": " + std::strerror(errno);
        return false;
    }
    m_path = path;
    m_target = target;
    return true;
}

void PortLink::Remove() {
    if (m_path.empty())
        return;
    if (LinkTarget(m_path) == m_target)
        ::unlink(m_path.c_str());
    m_path.clear();
}

}  // namespace korvane::tools
