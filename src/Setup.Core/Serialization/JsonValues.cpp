/*
 * Converts the record value types to and from their fixed text forms: GUIDs as hyphenated
 * hexadecimal, date-times as ISO 8601 text, and an insertion-ordered string map. Time values are
 * 100-nanosecond ticks since 0001-01-01. DaysFromCivil and CivilFromDays convert between calendar
 * dates and day numbers counted from 1970-01-01, and TicksOf and FormatClock are built on them.
 * ParseClock reads the shared text grammar into a ParsedClock, which DateTime::Parse and
 * DateTimeOffset::Parse then turn into their own kinds. Local offsets come from the host's time
 * zone through localtime_r, so text for local kinds depends on the host.
 */
#include "Setup.Core/Serialization/JsonValues.h"

#include <chrono>
#include <ctime>
#include <fmt/format.h>

namespace Setup::Core::Serialization {
namespace {

constexpr int64_t TicksPerMinute = 60 * DateTime::TicksPerSecond;
constexpr int64_t TicksPerDay = 86'400 * DateTime::TicksPerSecond;
// Bridges the two day origins: DaysFromCivil counts from 1970-01-01, while ticks count from
// 0001-01-01.
constexpr int64_t DaysTo1970 = 719'162;  // 0001-01-01 to 1970-01-01

// Treats March as the first month, so the leap day falls last in the year, and splits years into
// 400-year eras of 146097 days. Example: 1970-01-01 gives y=1969, era 4, yoe 369, doy 306 and doe
// 135080, and 4*146097+135080-719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Negative years round the era downward, which keeps yoe within 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: it takes a day number counted from 1970-01-01 and fills in year, month
// and day, so z = 0 yields 1970-01-01.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the following civil year, because the year counted here
    // starts in March.
    year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (month <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

int64_t TicksOf(int year, int month, int day, int hour, int minute, int second, int64_t fraction) {
    return (DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + DaysTo1970) * TicksPerDay +
           ((hour * 60LL + minute) * 60 + second) * DateTime::TicksPerSecond + fraction;
}

// The host's offset from UTC (minutes) at a UTC instant.
int LocalOffsetAtUtc(int64_t utcTicks) {
    // Converts ticks since 0001-01-01 into Unix seconds for localtime_r, dropping any part of a
    // second.
    std::time_t t = static_cast<std::time_t>(utcTicks / DateTime::TicksPerSecond - DaysTo1970 * 86'400);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return 0;
    // tm_gmtoff is seconds east of UTC, so a host at +02:00 gives 7200 seconds, which is 120
    // minutes; a failed conversion above yields 0.
    return static_cast<int>(tm.tm_gmtoff / 60);
}

// The host's offset from UTC (minutes) for a local wall-clock time.
int LocalOffsetAtLocal(int64_t localTicks) {
    const int64_t secs = localTicks / DateTime::TicksPerSecond - DaysTo1970 * 86'400;
    // Ask for the offset at the UTC instant with the same clock reading, then
    // correct once by that offset (enough outside the hour of a change).
    int offset = LocalOffsetAtUtc(localTicks);
    // Example: a reading of 12:00 on a host at +02:00 first asks at 12:00 UTC and gets 120, then
    // asks at 10:00 UTC, the instant that this reading names.
    int64_t guess = (secs - offset * 60LL + DaysTo1970 * 86'400) * DateTime::TicksPerSecond;
    return LocalOffsetAtUtc(guess);
}

std::string FormatClock(int64_t ticks) {
    int64_t days = ticks / TicksPerDay;
    int64_t rest = ticks % TicksPerDay;
    int year = 0, month = 0, day = 0;
    // days counts from year 1, so DaysTo1970 is subtracted to give the 1970-based day number that
    // CivilFromDays expects.
    CivilFromDays(days - DaysTo1970, year, month, day);
    const int64_t secs = rest / DateTime::TicksPerSecond;
    int64_t fraction = rest % DateTime::TicksPerSecond;
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, month, day, secs / 3600,
                                  (secs / 60) % 60, secs % 60);
    if (fraction != 0) {
        // Padding to seven digits keeps the leading zeros before the trailing zeros are cut:
        // 1500000 ticks gives .15 and 5 ticks gives .0000005. A zero fraction writes no dot.
        std::string digits = fmt::format("{:07d}", fraction);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += '.';
        out += digits;
    }
    return out;
}

std::string FormatOffset(int minutes) {
    const char sign = minutes < 0 ? '-' : '+';
    const int m = minutes < 0 ? -minutes : minutes;
    // Example: -90 gives -01:30 and 0 gives +00:00.
    return fmt::format("{}{:02d}:{:02d}", sign, m / 60, m % 60);
}

// Result of ParseClock before any zone rule is applied; OffsetMinutes is set only for the Offset
// zone and stays 0 for Utc and None.
struct ParsedClock {
    int64_t Ticks = 0;  // of the clock reading as written
    enum class Zone { None, Utc, Offset } Zone = Zone::None;
    int OffsetMinutes = 0;
};

// Reads exactly count decimal digits with no sign, and fails if the text is too short or holds a
// non-digit.
bool Digits(std::string_view s, size_t pos, size_t count, int& value) {
    if (pos + count > s.size()) return false;
    value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

std::optional<ParsedClock> ParseClock(std::string_view s) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int64_t fraction = 0;
    if (!Digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
        !Digits(s, 8, 2, day))
        return std::nullopt;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
    ParsedClock out;
    size_t pos = 10;
    if (pos < s.size()) {
        if (s[pos] != 'T' || !Digits(s, pos + 1, 2, hour) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !Digits(s, pos + 4, 2, minute))
            return std::nullopt;
        pos += 6;
        if (pos < s.size() && s[pos] == ':') {
            if (!Digits(s, pos + 1, 2, second)) return std::nullopt;
            pos += 3;
            if (pos < s.size() && s[pos] == '.') {
                ++pos;
                size_t count = 0;
                while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                    // Digits past the seventh are consumed but ignored, so the fraction is
                    // truncated, not rounded.
                    if (count < 7) fraction = fraction * 10 + (s[pos] - '0');
                    ++count;
                    ++pos;
                }
                if (count == 0) return std::nullopt;
                // Scales the fraction to ticks: ".5" has count 1 and becomes 5000000 ticks, half a
                // second.
                for (size_t k = count; k < 7; ++k) fraction *= 10;
            }
        }
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
        if (pos < s.size()) {
            if (s[pos] == 'Z' && pos + 1 == s.size()) {
                out.Zone = ParsedClock::Zone::Utc;
            } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
                int oh = 0, om = 0;
                // Offsets are limited to 14 hours either way, so +14:00 is accepted and +14:01 is
                // rejected.
                if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om) || oh > 14 || om > 59 ||
                    oh * 60 + om > 14 * 60)
                    return std::nullopt;
                out.Zone = ParsedClock::Zone::Offset;
                out.OffsetMinutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
            } else {
                return std::nullopt;
            }
        }
    }
    out.Ticks = TicksOf(year, month, day, hour, minute, second, fraction);
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Bytes are stored in the order their hex pairs appear in the text, and hyphens must sit at
// positions 8, 13, 18 and 23.
std::optional<Guid> Guid::Parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Guid g;
    size_t byte = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        g.Bytes[byte++] = static_cast<uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return g;
}

std::string Guid::ToString() const {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[Bytes[i] >> 4];
        out += hex[Bytes[i] & 0xF];
    }
    return out;
}

DateTime DateTime::FromUtc(int year, int month, int day, int hour, int minute, int second, int64_t fractionTicks) {
    return DateTime{TicksOf(year, month, day, hour, minute, second, fractionTicks), DateTimeKind::Utc};
}

std::string DateTime::ToString() const {
    std::string out = FormatClock(Ticks);
    if (Kind == DateTimeKind::Utc) out += 'Z';
    else if (Kind == DateTimeKind::Local) out += FormatOffset(LocalOffsetAtLocal(Ticks));
    return out;
}

std::optional<DateTime> DateTime::Parse(std::string_view text) {
    auto clock = ParseClock(text);
    if (!clock) return std::nullopt;
    if (clock->Zone == ParsedClock::Zone::None) return DateTime{clock->Ticks, DateTimeKind::Unspecified};
    if (clock->Zone == ParsedClock::Zone::Utc) return DateTime{clock->Ticks, DateTimeKind::Utc};
    // Text with an offset is moved to the host's clock: 12:00+02:00 is 10:00 UTC, which on a host
    // at +01:00 becomes 11:00 with kind Local. Both the UTC instant and the local result must stay
    // within 0..MaxTicks.
    const int64_t utc = clock->Ticks - clock->OffsetMinutes * TicksPerMinute;
    if (utc < 0 || utc > MaxTicks) return std::nullopt;
    const int64_t local = utc + LocalOffsetAtUtc(utc) * TicksPerMinute;
    if (local < 0 || local > MaxTicks) return std::nullopt;
    return DateTime{local, DateTimeKind::Local};
}

DateTimeOffset DateTimeOffset::FromUnixMicroseconds(int64_t microseconds) {
    // Each microsecond is 10 ticks, added to the ticks of 1970-01-01 midnight, and the offset is
    // 0.
    return DateTimeOffset{DaysTo1970 * TicksPerDay + microseconds * 10, 0};
}

DateTimeOffset DateTimeOffset::UtcNow() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return FromUnixMicroseconds(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

std::string DateTimeOffset::ToString() const { return FormatClock(Ticks) + FormatOffset(OffsetMinutes); }

std::optional<DateTimeOffset> DateTimeOffset::Parse(std::string_view text) {
    auto clock = ParseClock(text);
    if (!clock) return std::nullopt;
    int offset = clock->OffsetMinutes;
    if (clock->Zone == ParsedClock::Zone::None) offset = LocalOffsetAtLocal(clock->Ticks);
    const int64_t utc = clock->Ticks - offset * TicksPerMinute;
    // Only the UTC instant is range-checked; Ticks keeps the reading as written, and a Z text
    // keeps offset 0.
    if (utc < 0 || utc > DateTime::MaxTicks) return std::nullopt;
    return DateTimeOffset{clock->Ticks, offset};
}

void StringMap::Set(std::string key, NullableString value) {
    auto found = index_.find(key);
    if (found != index_.end()) {
        entries_[found->second].second = std::move(value);
        return;
    }
    // The key is copied into index_ before it is moved into entries_; in the reverse order index_
    // would store a moved-from string. A key that is already present keeps its position.
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
}

const NullableString* StringMap::Find(std::string_view key) const {
    // The returned pointer points into entries_, so a later Set that appends can reallocate the
    // vector and leave the pointer dangling.
    auto found = index_.find(std::string(key));
    return found == index_.end() ? nullptr : &entries_[found->second].second;
}

}  // namespace Setup::Core::Serialization
