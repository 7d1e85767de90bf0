/*
 * Sorts a device node by its stat data and sysfs entries alone, without opening it; the stale-link
 * check builds on that and then compares change times.
 */
#include "platform/comm/device_node.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>

namespace korvane::platform {
namespace {

// The kernel's UNIX98 pseudo-terminal slaves: majors 136 to 143.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorCount = 8;

bool Later(const timespec& a, const timespec& b) {
    // Nanoseconds decide only within the same second; equal times are not later, so a tie does not
    // make a link stale.
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::string LinkBaseName(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    // readlink adds no terminator, so n alone bounds the text; a failure gives an empty name,
    // which never equals "tty".
    if (n <= 0)
        return {};
    const std::string text(target, static_cast<std::size_t>(n));
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

}  // namespace

std::string SysfsRoot() {
    const char* root = std::getenv("KORVANE_SYSFS_ROOT");
    // A variable set but empty counts as unset.
    return root && *root ? root : "/sys";
}

DeviceNode ClassifyDeviceNode(const struct stat& st) {
    if (!S_ISCHR(st.st_mode))
        return DeviceNode::kOther;
    const unsigned major = ::major(st.st_rdev);
    if (major >= kPtySlaveMajorFirst && major < kPtySlaveMajorFirst + kPtySlaveMajorCount)
        return DeviceNode::kPseudoTerminal;
    const std::string node = SysfsRoot() + "/dev/char/" + std::to_string(major) + ":" +
                             std::to_string(::minor(st.st_rdev));
    struct stat driver {};
    // A subsystem link ending in "class/tty" yields "tty"; stat follows the driver link, so a
    // dangling one does not count.
    if (LinkBaseName(node + "/subsystem") == "tty" &&
        ::stat((node + "/device/driver").c_str(), &driver) == 0)
        return DeviceNode::kSerialPort;
    return DeviceNode::kOther;
}

bool IsStaleLink(const struct stat& link, const struct stat& target) {
    return ClassifyDeviceNode(target) == DeviceNode::kPseudoTerminal &&
           Later(target.st_ctim, link.st_ctim);
}

}  // namespace korvane::platform
