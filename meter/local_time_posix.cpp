#include "meter/local_time.h"

namespace korvane::meter::detail {

LocalTm ToLocalTime(std::time_t time) {
    LocalTm local;
    localtime_r(&time, &local.tm);
    local.offsetSeconds = local.tm.tm_gmtoff;
    return local;
}

}  // namespace korvane::meter::detail
