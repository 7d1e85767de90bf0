// The POSIX side of port opening: the node walked and judged before it is opened, and who
// holds it or may open it when the open fails.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <tuple>
#include <vector>

#include "platform/comm/device_node.h"
#include "platform/comm/port_open.h"
#include "platform/win32/kernel_objects.h"

namespace korvane::platform {
namespace {

using detail::Win32ErrorFromErrno;

std::string ProcessName(const std::string& pid) {
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    return (name.empty() ? "a program" : name) + " (pid " + pid + ")";
}

// The process that holds a flock on the node, from /proc/locks: "1: FLOCK ADVISORY WRITE
// 4711 00:19:5 0 EOF", the device's major and minor in hex.
std::string LockHolder(dev_t device, ino_t inode) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string number, kind, mode, access, pid, node;
        if (!(in >> number >> kind) || kind != "FLOCK" || !(in >> mode >> access >> pid >> node))
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long ino = 0;
        if (std::sscanf(node.c_str(), "%x:%x:%llu", &major, &minor, &ino) == 3 &&
            major == ::major(device) && minor == ::minor(device) && ino == inode &&
            pid != std::to_string(::getpid()))
            return pid;
    }
    return {};
}

// The programs other than this one that hold the node open, the one that holds its lock
// first; a character device is matched by its device number, anything else by its inode.
std::string PortHolders(dev_t device, ino_t inode, bool characterDevice, dev_t rdev) {
    const std::string self = std::to_string(::getpid());
    const std::string locker = LockHolder(device, inode);
    std::vector<std::string> pids;
    if (!locker.empty())
        pids.push_back(locker);
    // Then every process with a descriptor on it, as far as we may look into them.
    DIR* proc = ::opendir("/proc");
    while (proc) {
        const dirent* entry = ::readdir(proc);
        if (!entry)
            break;
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == self || pid == locker)
            continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds)
            continue;
        while (const dirent* fd = ::readdir(fds)) {
            struct stat st {};
            if (fd->d_name[0] == '.' || ::stat((fdDir + "/" + fd->d_name).c_str(), &st) != 0)
                continue;
            const bool same = characterDevice ? S_ISCHR(st.st_mode) && st.st_rdev == rdev
                                              : st.st_dev == device && st.st_ino == inode;
            if (same) {
                pids.push_back(pid);
                break;
            }
        }
        ::closedir(fds);
    }
    if (proc)
        ::closedir(proc);
    // A few names tell who to look for; a long list would bury the message.
    constexpr std::size_t kShown = 3;
    std::string holders;
    for (std::size_t i = 0; i < pids.size() && i < kShown; ++i)
        holders += (holders.empty() ? "" : ", ") + ProcessName(pids[i]);
    if (pids.size() > kShown)
        holders += " and " + std::to_string(pids.size() - kShown) + " more";
    return holders;
}

std::string UserName(uid_t uid) {
    char buffer[4096];
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    char buffer[4096];
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->gr_name;
    return std::to_string(gid);
}

// The folder and the last name of a path; a path without a slash is in the working folder.
std::pair<std::string, std::string> SplitPath(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path == "/")
        return {"/", "."};
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

// Whether an entry of the folder (st) may be taken as it stands: in a folder others can
// write to, anyone may put something else in its place, unless the sticky bit keeps the
// entries of each owner theirs and the entry is this user's or root's.
bool EntryHeld(const struct stat& folder, const struct stat& st) {
    if (!(folder.st_mode & kOthersWrite))
        return true;
    return (folder.st_mode & S_ISVTX) && (st.st_uid == ::geteuid() || st.st_uid == 0);
}

// The folder of a path, reached one name at a time from a descriptor to the next (openat
// with O_PATH and O_NOFOLLOW, each link read and followed by hand), so what is judged is
// what is then opened, however the path is spelled; an entry that others could swap on
// the way (a folder writable by others, without the sticky bit) is refused rather than
// followed.
UniqueFd WalkToFolder(const std::string& folder, PortOpenFailure& failure) {
    constexpr int kMaxLinks = 40;    // as the kernel's own limit
    std::vector<std::string> names;  // still to walk, the next one last
    const auto push_path = [&](const std::string& path) {
        std::vector<std::string> parts;
        for (std::size_t start = 0; start <= path.size();) {
            const std::size_t end = std::min(path.find('/', start), path.size());
            if (end > start)
                parts.push_back(path.substr(start, end - start));
            start = end + 1;
        }
        names.insert(names.end(), parts.rbegin(), parts.rend());
    };
    const auto fail = [&](int errnum) {
        failure = detail::PortOpenFailureFromErrno(errnum);
        return UniqueFd();
    };
    UniqueFd at(::open(folder.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at)
        return fail(errno);
    push_path(folder);
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.back());
        names.pop_back();
        if (name == ".")
            continue;
        struct stat here {};
        if (::fstat(at.Get(), &here) != 0)
            return fail(errno);
        UniqueFd next(::openat(at.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!next || ::fstat(next.Get(), &st) != 0)
            return fail(errno);
        if (name != ".." && !EntryHeld(here, st)) {
            failure = detail::MakePortOpenFailure(
                PortOpenCause::kUntrustedFolder, ERROR_ACCESS_DENIED,
                "on its way, " + name + " lies in a folder that others can write to");
            return {};
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks)
                return fail(ELOOP);
            char target[4096];
            const ssize_t n = ::readlinkat(next.Get(), "", target, sizeof target);
            if (n < 0)
                return fail(errno);
            const std::string to(target, static_cast<std::size_t>(n));
            if (to.starts_with('/')) {
                at = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!at)
                    return fail(errno);
            }
            push_path(to);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return fail(ENOTDIR);
        at = std::move(next);
    }
    return at;
}

bool SameNode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

UniqueFd OpenFolder(const std::string& folder, PortOpenFailure& failure) {
    UniqueFd fd = WalkToFolder(folder, failure);
    if (!fd)
        return fd;
    // A link in the port directory is trusted only as far as the directory is, whatever
    // name leads there: the folder reached is compared with it by its node.
    struct stat reached {
    }, ports{};
    if (::fstat(fd.Get(), &reached) != 0 || ::stat(VirtualPortDirectory().c_str(), &ports) != 0 ||
        !SameNode(reached, ports))
        return fd;
    std::string why;
    UniqueFd checked = OpenVirtualPortDirectory(&why);
    struct stat opened {};
    if (!checked || ::fstat(checked.Get(), &opened) != 0 || !SameNode(opened, reached)) {
        failure = detail::MakePortOpenFailure(PortOpenCause::kUntrustedFolder, ERROR_ACCESS_DENIED,
                                              why.empty() ? "it changed while it was opened" : why);
        return {};
    }
    return checked;
}

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
}  // namespace

namespace detail {

PortOpenFailure PortOpenFailureFromErrno(int errnum) {
    PortOpenFailure failure;
    failure.errnum = errnum;
    failure.error = Win32ErrorFromErrno(errnum);
    switch (errnum) {
        case ENOENT:
        case ENOTDIR:
            failure.cause = PortOpenCause::kNoSuchPort;
            break;
        case ELOOP:
            failure.cause = PortOpenCause::kLinkLoop;
            break;
        case EACCES:
        case EPERM:
            failure.cause = PortOpenCause::kNoPermission;
            break;
        case EISDIR:
            failure.cause = PortOpenCause::kDirectory;
            break;
        case ENXIO:
        case ENODEV:
        case EIO:
            failure.cause = PortOpenCause::kNoDevice;
            break;
        default:
            failure.cause = PortOpenCause::kFailed;
            break;
    }
    return failure;
}

std::variant<PortNode, PortOpenFailure> LookUpPortNode(const std::string& path) {
    PortOpenFailure failure;
    PortNode node;
    std::string folder;
    std::tie(folder, node.name) = SplitPath(PathForPortName(path));
    node.folder = OpenFolder(folder, failure);
    if (!node.folder)
        return failure;
    const int folderFd = node.folder.Get();
    UniqueFd own(::openat(folderFd, node.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!own || ::fstat(own.Get(), &node.link) != 0)
        return PortOpenFailureFromErrno(errno);
    struct stat folderStat {};
    if (::fstat(folderFd, &folderStat) != 0)
        return PortOpenFailureFromErrno(errno);
    if (!EntryHeld(folderStat, node.link))
        return MakePortOpenFailure(PortOpenCause::kUntrustedFolder, ERROR_ACCESS_DENIED,
                                   node.name + " lies in a folder that others can write to");
    if (!S_ISLNK(node.link.st_mode)) {
        node.st = node.link;
        node.fd = std::move(own);
        return node;
    }
    node.fd = UniqueFd(::openat(folderFd, node.name.c_str(), O_PATH | O_CLOEXEC));
    if (!node.fd || ::fstat(node.fd.Get(), &node.st) != 0) {
        failure = PortOpenFailureFromErrno(errno);
        if (failure.cause == PortOpenCause::kNoSuchPort)
            failure.detail = "the link leads nowhere";
        return failure;
    }
    // The link judged must be the link followed.
    struct stat again {};
    if (::fstatat(folderFd, node.name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
        again.st_ino != node.link.st_ino || !SameTime(again.st_ctim, node.link.st_ctim))
        return MakePortOpenFailure(PortOpenCause::kNoSuchPort, ERROR_FILE_NOT_FOUND,
                                   "the link changed while it was opened");
    return node;
}

std::optional<PortOpenFailure> JudgePortNode(const PortNode& node, bool plainFile) {
    const mode_t type = node.st.st_mode;
    if (S_ISDIR(type))
        return MakePortOpenFailure(PortOpenCause::kDirectory, ERROR_ACCESS_DENIED);
    if (S_ISREG(type)) {
        if (plainFile)
            return std::nullopt;
        return MakePortOpenFailure(PortOpenCause::kNotSerialPort, ERROR_NOT_SUPPORTED,
                                   "a plain file");
    }
    if (!S_ISCHR(type)) {
        return MakePortOpenFailure(PortOpenCause::kNotSerialPort, ERROR_NOT_SUPPORTED,
                                   S_ISFIFO(type)   ? "a FIFO"
                                   : S_ISSOCK(type) ? "a socket"
                                                    : "a block device");
    }
    switch (ClassifyDeviceNode(node.st)) {
        case DeviceNode::kOther:
            return MakePortOpenFailure(PortOpenCause::kNotSerialPort, ERROR_NOT_SUPPORTED,
                                       "a character device that is not a serial port");
        case DeviceNode::kPseudoTerminal:
            if (S_ISLNK(node.link.st_mode) && IsStaleLink(node.link, node.st))
                return MakePortOpenFailure(PortOpenCause::kStaleLink, ERROR_FILE_NOT_FOUND);
            return std::nullopt;
        case DeviceNode::kSerialPort:
            return std::nullopt;
    }
    return std::nullopt;
}

void NotePermission(PortOpenFailure& failure, const struct stat& node) {
    failure.owner = UserName(node.st_uid);
    if ((node.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
        failure.group = GroupName(node.st_gid);
}

void NoteHolders(PortOpenFailure& failure, const struct stat& node) {
    failure.holder = PortHolders(node.st_dev, node.st_ino, S_ISCHR(node.st_mode), node.st_rdev);
}
}  // namespace detail
}  // namespace korvane::platform
