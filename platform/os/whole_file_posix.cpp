#include "platform/os/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane::platform {
namespace {

FileFailure FailureOf(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return {FileFault::kNoPermission, {}};
        case ENOENT:
        case ENOTDIR:
            return {FileFault::kNoFolder, {}};
        case ENOSPC:
        case EDQUOT:
            return {FileFault::kDiskFull, {}};
        case EROFS:
            return {FileFault::kReadOnly, {}};
        case EISDIR:
            return {FileFault::kIsFolder, {}};
        case ENAMETOOLONG:
            return {FileFault::kNameTooLong, {}};
        case ELOOP:
            return {FileFault::kLinkLoop, {}};
        default:
            return {FileFault::kOther, std::to_string(error) + " (" + std::strerror(error) + ")"};
    }
}

bool WriteAll(int fd, std::string_view text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Symbolic links are followed to the file they name, so that a save over a link writes
// that file and leaves the link in place. A link to nowhere gives the path it names.
constexpr int kMostLinks = 40;  // as the kernel's own limit on a path's links

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool ResolveLinks(std::string& path) {
    for (int hop = 0; hop < kMostLinks; ++hop) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return true;
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0) + 256,
                           '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0)
            return false;
        target.resize(static_cast<std::size_t>(length));
        path = target.starts_with('/') ? target : DirectoryOf(path) + "/" + target;
    }
    errno = ELOOP;
    return false;
}

// A new file in directory that nobody else has open. Its name is short, so that it fits
// wherever the saved name does; its mode follows the umask, as a new saved file's would.
int CreateIn(const std::string& directory, std::string& created) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        created = directory + "/.korvane-" + std::to_string(::getpid()) + "-" +
                  std::to_string(attempt) + ".part";
        const int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

std::optional<FileFailure> SaveWholeFile(const std::string& name,
                                         const std::function<void(const TextSink&)>& produce) {
    std::string path = name;
    if (!ResolveLinks(path))
        return FailureOf(errno);
    // The file replaced keeps its permissions (a log shared with a group stays shared).
    struct stat old {};
    const bool replacing = ::stat(path.c_str(), &old) == 0;
    if (replacing && S_ISDIR(old.st_mode))
        return FailureOf(EISDIR);
    std::string part;
    const int fd = CreateIn(DirectoryOf(path), part);
    if (fd < 0)
        return FailureOf(errno);
    bool ok = !replacing || ::fchmod(fd, old.st_mode & 07777) == 0;
    int error = ok ? 0 : errno;
    produce([&](std::string_view piece) {
        if (ok && !WriteAll(fd, piece)) {
            ok = false;
            error = errno;
        }
        return ok;
    });
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        error = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(part.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (ok)
        return std::nullopt;
    ::unlink(part.c_str());
    return FailureOf(error);
}

}  // namespace korvane::platform
