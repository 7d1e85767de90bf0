// Room for the descriptors (files, sockets, the layer's events) that many threads are about
// to open at once, one side per system (open_files_posix.cpp, open_files_windows.cpp).
#pragma once

#include <cstddef>

namespace korvane::platform {

// How many of `wanted` more descriptors the process may hold open from now on, raising its
// own limit on open files (ulimit -n) towards the hard one when it is short. On POSIX the
// descriptor table is also grown now to hold them: while threads share it, every growth
// makes each of them that opens a descriptor wait until the kernel has let go of the old
// table, tens of milliseconds each time. Best called before those threads start.
std::size_t ReserveOpenFiles(std::size_t wanted);

}  // namespace korvane::platform
