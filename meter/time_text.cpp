#include "meter/time_text.h"

#include <cstdio>
#include <ctime>

#include "meter/local_time.h"

namespace korvane::meter {

namespace {

using Clock = std::chrono::system_clock;

struct LocalTime {
    std::tm tm{};
    long offsetSeconds = 0;
    int millis = 0;
};

LocalTime Split(Clock::time_point time) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch());
    const auto seconds = std::chrono::floor<std::chrono::seconds>(ms);
    LocalTime local;
    local.millis = static_cast<int>((ms - seconds).count());
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    const detail::LocalTm zone = detail::ToLocalTime(t);
    local.tm = zone.tm;
    local.offsetSeconds = zone.offsetSeconds;
    return local;
}

}  // namespace

std::string ClockText(Clock::time_point time) {
    const LocalTime local = Split(time);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm.tm_hour, local.tm.tm_min,
                  local.tm.tm_sec, local.millis);
    return text;
}

std::string IsoTimeText(Clock::time_point time) {
    const LocalTime local = Split(time);
    // Zones lie within a day of UTC.
    const int offset = static_cast<int>(local.offsetSeconds / 60 % (24 * 60));
    const int offsetMinutes = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                  local.tm.tm_year + 1900, local.tm.tm_mon + 1, local.tm.tm_mday, local.tm.tm_hour,
                  local.tm.tm_min, local.tm.tm_sec, local.millis, offset < 0 ? '-' : '+',
                  offsetMinutes / 60, offsetMinutes % 60);
    return text;
}

std::string StampText(Clock::time_point time) {
    const LocalTime local = Split(time);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", local.tm.tm_year + 1900,
                  local.tm.tm_mon + 1, local.tm.tm_mday, local.tm.tm_hour, local.tm.tm_min,
                  local.tm.tm_sec);
    return text;
}

}  // namespace korvane::meter
