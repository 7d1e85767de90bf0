#include "meter/local_time.h"

namespace korvane::meter::detail {

// The C run-time keeps no offset in the tm: the local fields read back as if they were UTC
// differ from the moment by it.
LocalTm ToLocalTime(std::time_t time) {
    LocalTm local;
    localtime_s(&local.tm, &time);
    std::tm fields = local.tm;
    local.offsetSeconds = static_cast<long>(_mkgmtime(&fields) - time);
    return local;
}

}  // namespace korvane::meter::detail
