#pragma once
#include "Support/Json.h"
// Value types of the typed JSON records and their fixed text forms.
//
// Strings, lists, arrays, maps and nested records of a record may all hold a
// JSON null, so they are optional: a member that was absent keeps its default,
// a JSON null stores std::nullopt, and an empty text stays an empty text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Setup::Core::Serialization {

using NullableString = std::optional<std::string>;

// A list of records (or an array of strings): null as a whole, and each
// element may be null too.
template <class T>
using List = std::vector<std::optional<T>>;
using StringArray = List<std::string>;

// 128-bit identifier; text form 8-4-4-4-12 lower-case hexadecimal digits.
struct Guid {
    std::array<uint8_t, 16> Bytes{};

    // Accepts exactly 36 characters in the hyphenated layout, either case.
    static std::optional<Guid> Parse(std::string_view text);
    std::string ToString() const;
    bool operator==(const Guid&) const = default;
};

enum class DateTimeKind { Unspecified, Utc, Local };

// A calendar date and time of day in 100-nanosecond ticks since
// 0001-01-01T00:00:00, with the kind that says how to read it.
struct DateTime {
    int64_t Ticks = 0;
    DateTimeKind Kind = DateTimeKind::Unspecified;

    static constexpr int64_t TicksPerSecond = 10'000'000;
    static constexpr int64_t MaxTicks = 3'155'378'975'999'999'999;  // 9999-12-31T23:59:59.9999999

    static DateTime FromUtc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                            int64_t fractionTicks = 0);
    // ISO 8601 extended form: fraction of up to seven digits without trailing
    // zeros, then "Z" (UTC), nothing (unspecified) or the local offset.
    std::string ToString() const;
    // Date alone, or date "T" hh:mm[:ss[.fraction]] with an optional "Z" or
    // signed offset; a text with an offset becomes local time.
    static std::optional<DateTime> Parse(std::string_view text);
    bool operator==(const DateTime&) const = default;
};

// A date and time of day (ticks of its own clock) with its offset from UTC.
struct DateTimeOffset {
    int64_t Ticks = 0;
    int OffsetMinutes = 0;

    static DateTimeOffset FromUnixMicroseconds(int64_t microseconds);  // UTC, offset 0
    static DateTimeOffset UtcNow();
    // As DateTime text, always ending with the offset (+00:00 for zero).
    std::string ToString() const;
    // A text without an offset takes the host's local offset of that moment.
    static std::optional<DateTimeOffset> Parse(std::string_view text);
    bool operator==(const DateTimeOffset&) const = default;
};

// Map from string to string that keeps insertion order; keys are compared
// exactly. Setting an existing key replaces its value in place.
class StringMap {
public:
    using Entry = std::pair<std::string, NullableString>;

    void Set(std::string key, NullableString value);
    const NullableString* Find(std::string_view key) const;
    bool Contains(std::string_view key) const { return Find(key) != nullptr; }
    size_t Size() const { return entries_.size(); }
    bool Empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    bool operator==(const StringMap& other) const { return entries_ == other.entries_; }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, size_t> index_;
};

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
using Support::Json::IsValidUtf8;

}  // namespace Setup::Core::Serialization
