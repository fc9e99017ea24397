#pragma once
// Time stamps in the installer's fixed forms. All times are UTC.
#include <chrono>
#include <string>

namespace Support::Time {

using Clock = std::chrono::system_clock;

// 2026-03-01T12:00:00.1234567Z
std::string RoundTripUtc(Clock::time_point t = Clock::now());
// 2026-03-01T12:00:00.1234567+00:00
std::string RoundTripOffset(Clock::time_point t = Clock::now());
// strftime-style formatting of a UTC time ("%Y%m%d", "%Y%m%d-%H%M%S").
std::string FormatUtc(const char* format, Clock::time_point t = Clock::now());
// FormatUtc followed by "." and the three digits of the milliseconds.
std::string FormatUtcMilliseconds(const char* format, Clock::time_point t = Clock::now());

}  // namespace Support::Time
