// What a device node is, as far as opening it as a serial port goes.
//
// Only two kinds are ports: the slave side of a pseudo-terminal, and a terminal that sysfs
// shows bound to a driver (an on-board UART, a USB or ACM adapter). Consoles, /dev/tty,
// /dev/ptmx and every other character device are not, and are never opened as one: opening
// some of them has effects of its own.
#pragma once

#include <sys/stat.h>

#include <string>

namespace korvane::platform {

enum class DeviceNode { kPseudoTerminal, kSerialPort, kOther };

// /sys, or KORVANE_SYSFS_ROOT when set (tests point it at a fixture tree).
std::string SysfsRoot();

// The kind of the node st describes (as stat gives it, following links).
DeviceNode ClassifyDeviceNode(const struct stat& st);

// A link can outlive the program that made it, and the kernel hands its pseudo-terminal's
// number to the next program that asks. A pseudo-terminal created after the link that
// names it therefore belongs to someone else: link is the link's own lstat, target its
// target's stat.
bool IsStaleLink(const struct stat& link, const struct stat& target);

}  // namespace korvane::platform
