#include "platform/os/open_files.h"

namespace korvane::platform {

// A Windows process may hold some sixteen million handles: there is no limit to raise.
std::size_t ReserveOpenFiles(std::size_t wanted) {
    return wanted;
}

}  // namespace korvane::platform
