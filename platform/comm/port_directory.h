// The per-user directory in which programs list pseudo-terminal ports.
//
// A simulated meter or a socat pair links its pseudo-terminal here (a symbolic link whose
// name is the port's label and whose target is the /dev/pts device), and the port list
// shows it before the machine's own serial ports. The directory is private to its user:
// it is made with mode 0700, and one that another user owns or can write to is ignored,
// so nobody can plant a path in someone else's list.
//
// Location: $XDG_RUNTIME_DIR/korvane-ports when XDG_RUNTIME_DIR is set, otherwise
// /tmp/korvane-<uid>/ports (the parent is made 0700 too). KORVANE_PORT_DIR overrides both.
#pragma once

#include <string>

namespace korvane::platform {

// Where the directory is for this user; it need not exist.
std::string VirtualPortDirectory();

// Creates the directory (and a /tmp parent) if needed. Returns false, with a reason in
// error, when it cannot be made or is not private to this user.
bool EnsureVirtualPortDirectory(std::string* error);

// True when path is a directory owned by this user that no one else can write to (and,
// for the /tmp layout, whose parent is the same).
bool IsPrivateDirectory(const std::string& path);

}  // namespace korvane::platform
