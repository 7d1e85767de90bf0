// Local times as the log, the CSV files and korvane-cli's lines write them.
#pragma once

#include <chrono>
#include <string>

namespace korvane::meter {

// Local time of day with milliseconds: "14:05:09.042".
std::string ClockText(std::chrono::system_clock::time_point time);
// ISO 8601 local time with milliseconds and the offset from UTC:
// "2026-03-01T14:05:09.042+08:00".
std::string IsoTimeText(std::chrono::system_clock::time_point time);
// Local date and time for a file's name: "20260301-140509".
std::string StampText(std::chrono::system_clock::time_point time);

}  // namespace korvane::meter
