/*
 * Works out where the user's port directory lies and hands it out only as an open descriptor that
 * has passed the ownership and mode checks. The path comes from the environment or falls back to
 * /tmp, and its text decides which rule its parent must meet. Both public openers end in
 * OpenChecked, which opens first and then judges the open directory and its "..", so the directory
 * judged is the one returned. The creating variant makes what is missing beforehand and runs the
 * same checks, so a directory that already existed gets no easier treatment.
 */
#include "platform/comm/port_directory.h"

#include <fcntl.h>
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

// Compares text only, so KORVANE_PORT_DIR naming this very path brings the /tmp rule for the
// parent too.
bool InTmpLayout(const std::string& dir) {
    return dir == TmpParent() + "/ports";
}

void SetError(std::string* error, std::string text) {
    if (error)
        *error = std::move(text);
}

// Mode 0755 passes; 0775 is refused for its group bit.
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

// Why the directory on fd cannot be trusted, or "" when it can.
std::string PrivacyFault(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "not a directory";
    if (st.st_uid != ::geteuid())
        return "owned by another user";
    if (st.st_mode & kOthersWrite)
        return "others can write to it";
    return {};
}

// Why the parent of the directory on fd lets others swap the directory, or "".
std::string ParentFault(int fd, bool tmpLayout) {
    // Opened relative to the descriptor, so this is the parent of the directory being judged even
    // if its path has been renamed since.
    const UniqueFd parent(::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!parent || ::fstat(parent.Get(), &st) != 0)
        return std::string("its parent: ") + std::strerror(errno);
    if (tmpLayout) {
        // A parent in /tmp is ours alone.
        const std::string fault = PrivacyFault(parent.Get());
        return fault.empty() ? fault : "its parent is " + fault;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return "its parent is owned by another user";
    // In a sticky directory only the owner of an entry, the directory's owner or root may rename
    // it, so mode 1777 passes and 0777 does not.
    if ((st.st_mode & kOthersWrite) && !(st.st_mode & S_ISVTX))
        return "others can write to its parent, which has no sticky bit";
    return {};
}

UniqueFd OpenChecked(const std::string& path, bool tmpLayout, std::string* error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        SetError(error, path + ": " +
                            (errno == ELOOP ? "a symbolic link, not a directory"
                                            : std::string(std::strerror(errno))));
        return {};
    }
    std::string fault = PrivacyFault(fd.Get());
    if (fault.empty())
        fault = ParentFault(fd.Get(), tmpLayout);
    if (!fault.empty()) {
        SetError(error, path + ": not private to this user (" + fault + ")");
        return {};
    }
    return fd;
}

bool MakeDirectory(const std::string& path, std::string* error) {
    // EEXIST counts as success whatever is there; the checks on the opened descriptor decide about
    // that.
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST)
        return true;
    SetError(error, path + ": " + std::strerror(errno));
    return false;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test a self-move would close the descriptor and lose it.
    if (this != &other) {
        Reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void UniqueFd::Reset() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

std::string VirtualPortDirectory() {
    // A variable that is set but empty counts as unset, and the next choice applies.
    if (const char* dir = std::getenv("KORVANE_PORT_DIR"); dir && *dir)
        return dir;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
        return std::string(run) + "/korvane-ports";
    return TmpParent() + "/ports";
}

UniqueFd OpenVirtualPortDirectory(std::string* error) {
    const std::string dir = VirtualPortDirectory();
    return OpenChecked(dir, InTmpLayout(dir), error);
}

UniqueFd EnsureVirtualPortDirectory(std::string* error) {
    const std::string dir = VirtualPortDirectory();
    const bool tmpLayout = InTmpLayout(dir);
    if (!tmpLayout) {
        if (!MakeDirectory(dir, error))
            return {};
        return OpenChecked(dir, false, error);
    }
    // The parent is checked before anything is made in it.
    if (!MakeDirectory(TmpParent(), error))
        return {};
    const UniqueFd parent(
        ::open(TmpParent().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const std::string fault = parent ? PrivacyFault(parent.Get()) : std::strerror(errno);
    if (!fault.empty()) {
        SetError(error, TmpParent() + ": not private to this user (" + fault + ")");
        return {};
    }
    // Made relative to the checked descriptor, so a parent path swapped in the meantime cannot
    // redirect it.
    if (::mkdirat(parent.Get(), "ports", 0700) != 0 && errno != EEXIST) {
        SetError(error, dir + ": " + std::strerror(errno));
        return {};
    }
    return OpenChecked(dir, true, error);
}

}  // namespace korvane::platform
