/*
 * Formats system-clock times as UTC text with gmtime_r and strftime; the round-trip forms add a
 * seven-digit fraction counted in 100-nanosecond ticks.
 */
#include "Support/Time.h"

#include <ctime>
#include <fmt/format.h>

namespace Support::Time {
namespace {
// floor, not truncation, keeps the fraction non-negative for times before the epoch; ticks run
// from 0 to 9,999,999, so half a second gives ".5000000".
std::string Seconds(Clock::time_point t, int& ticks) {
    auto since = t.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    ticks = static_cast<int>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count() / 100);
    std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}
}  // namespace

std::string RoundTripUtc(Clock::time_point t) {
    int ticks = 0;
    auto s = Seconds(t, ticks);
    return fmt::format("{}.{:07d}Z", s, ticks);
}

std::string RoundTripOffset(Clock::time_point t) {
    int ticks = 0;
    auto s = Seconds(t, ticks);
    return fmt::format("{}.{:07d}+00:00", s, ticks);
}

std::string FormatUtc(const char* format, Clock::time_point t) {
    std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[128];
    // strftime returns 0 when the result does not fit the 128 bytes, which yields an empty string.
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string FormatUtcMilliseconds(const char* format, Clock::time_point t) {
    auto since = t.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
    return fmt::format("{}.{:03d}", FormatUtc(format, Clock::time_point(secs)), ms);
}

}  // namespace Support::Time
