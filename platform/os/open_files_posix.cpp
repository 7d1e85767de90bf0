#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/os/open_files.h"

namespace korvane::platform {
namespace {

// Descriptors open now (the listing's own among them); a guess where none can be counted.
std::size_t OpenNow() {
    std::error_code error;
    std::size_t open = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error))
        ++open;
    return error || open == 0 ? 64 : open;
}

}  // namespace

std::size_t ReserveOpenFiles(std::size_t wanted) {
    const rlim_t open = OpenNow();
    const rlim_t needed = open + wanted;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return wanted;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        rlimit raised = limit;
        raised.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    const rlim_t top = limit.rlim_cur == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_cur);
    if (top <= open)
        return 0;
    // A descriptor at the highest number to come grows the table to hold it, once.
    const int any = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (any >= 0) {
        const int high = ::fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(top - 1));
        if (high >= 0)
            ::close(high);
        ::close(any);
    }
    return static_cast<std::size_t>(top - open);
}

}  // namespace korvane::platform
