// The one call per system behind meter/time_text.h: a moment as local time, with its
// offset from UTC (local_time_posix.cpp, local_time_windows.cpp).
#pragma once

#include <ctime>

namespace korvane::meter::detail {

struct LocalTm {
    std::tm tm{};
    long offsetSeconds = 0;  // east of UTC is positive
};

LocalTm ToLocalTime(std::time_t time);

}  // namespace korvane::meter::detail
