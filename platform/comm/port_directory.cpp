#include "platform/comm/port_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvane::platform {
namespace {

std::string TmpParent() {
    return "/tmp/korvane-" + std::to_string(::getuid());
}

bool MakePrivate(const std::string& path, std::string* error) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!IsPrivateDirectory(path)) {
        if (error)
            *error = path + ": not a directory private to this user";
        return false;
    }
    return true;
}

}  // namespace

std::string VirtualPortDirectory() {
    if (const char* dir = std::getenv("KORVANE_PORT_DIR"); dir && *dir)
        return dir;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
        return std::string(run) + "/korvane-ports";
    return TmpParent() + "/ports";
}

bool IsPrivateDirectory(const std::string& path) {
    // lstat: a symbolic link in place of the directory is not trusted.
    auto privateDir = [](const std::string& dir) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0)
            return false;
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
            return false;
        return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    if (!privateDir(path))
        return false;
    // In /tmp, whoever owns the parent could swap the directory under us.
    const std::string parent = TmpParent();
    if (path.rfind(parent + "/", 0) == 0)
        return privateDir(parent);
    return true;
}

bool EnsureVirtualPortDirectory(std::string* error) {
    const std::string dir = VirtualPortDirectory();
    const std::string parent = TmpParent();
    if (dir.rfind(parent + "/", 0) == 0 && !MakePrivate(parent, error))
        return false;
    return MakePrivate(dir, error);
}

}  // namespace korvane::platform
