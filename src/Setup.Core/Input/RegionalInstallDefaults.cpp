/*
 * Validates and normalizes an instance's regional settings: IANA time zones through the date
 * library's tz database, BCP 47 locale tags and two-letter country codes through anchored PCRE2
 * patterns compiled once, and a temporal-storage choice of two names. Detection returns fixed
 * locale and country values, and a time zone taken from TZ or from the system's current zone. The
 * culture catalogue is an empty list, so every check that consults it refuses. The branches taken
 * when hasCultureData is false are the ones that accept input. TryNormalizeCore runs the checks in
 * a fixed order and stops at the first failure with a message.
 */
#include "Setup.Core/Input/RegionalInstallDefaults.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <date/tz.h>
#include <memory>
#include <vector>

#include "Support/Text.h"

namespace Setup::Core::Input {
using namespace Support::Text;

// Language of two or three letters, an optional four-letter script, an optional region of two
// letters or three digits, then any number of variants. Each variant is five to eight
// alphanumerics, or a digit and three alphanumerics. Extensions and private-use subtags have no
// place, so "en-US-x-foo" does not match.
const char* const RegionalInstallDefaults::LocalePattern =
    "^(?<lang>[A-Za-z]{2,3})(?:-(?<script>[A-Za-z]{4}))?(?:-(?<region>[A-Za-z]{2}|[0-9]{3}))?"
    "(?<variants>(?:-(?:[A-Za-z0-9]{5,8}|[0-9][A-Za-z0-9]{3}))*)$";
// Uppercase only, so callers uppercase the text first, as TryNormalizeCore does.
const char* const RegionalInstallDefaults::CountryPattern = "^[A-Z]{2}$";

namespace {
struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

// Compiles with no options and discards the error code and offset; a pattern that fails to compile
// gives an empty pointer.
Code Compile(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error, &offset,
                              nullptr));
}

// A function-local static, so the pattern is compiled once on first use and C++ makes that
// initialisation thread-safe.
const pcre2_code* Locale() {
    static const Code code = Compile(RegionalInstallDefaults::LocalePattern);
    return code.get();
}
const pcre2_code* Country() {
    static const Code code = Compile(RegionalInstallDefaults::CountryPattern);
    return code.get();
}

// Named groups of a whole-text match; none when it does not match. A "$" at
// the end must not accept a trailing line feed, so such texts never match.
struct LocaleMatch {
    // An optional group that did not take part comes back as an empty string; variants keeps its
    // leading hyphens, e.g. "-1996".
    std::string lang, script, region, variants;
};

std::optional<LocaleMatch> MatchLocale(const std::string& text) {
    if (!text.empty() && text.back() == '\n') return std::nullopt;
    auto* code = Locale();
    // Match data is sized from the pattern so every group fits, and it is freed on both the match
    // and the no-match path.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    // The length is passed explicitly and the start offset is zero; with "^" and "$" in the
    // pattern the whole text must match.
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
    std::optional<LocaleMatch> result;
    // pcre2_match returns a negative code for no match or an error, so only a positive count
    // yields groups.
    if (rc > 0) {
        auto group = [&](const char* name) {
            PCRE2_UCHAR* buffer = nullptr;
            PCRE2_SIZE length = 0;
            // A nonzero result, as for a group that took no part, gives an empty string; otherwise
            // the library-allocated copy is copied out and freed.
            if (pcre2_substring_get_byname(data, reinterpret_cast<PCRE2_SPTR>(name), &buffer, &length) != 0)
                return std::string();
            std::string value(reinterpret_cast<char*>(buffer), length);
            pcre2_substring_free(buffer);
            return value;
        };
        result = LocaleMatch{group("lang"), group("script"), group("region"), group("variants")};
    }
    pcre2_match_data_free(data);
    return result;
}

// The same anchored whole-text match as MatchLocale, without captures; an empty text fails.
bool MatchesCountry(const std::string& text) {
    if (!text.empty() && text.back() == '\n') return false;
    auto* code = Country();
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    return rc > 0;
}

// The names of the specific cultures the platform knows: none here.
const std::vector<std::string>& SpecificCultures() {
    static const std::vector<std::string> none;
    return none;
}
}  // namespace

// Example: TZ=":Europe/Berlin" yields "Europe/Berlin". A TZ naming an unknown zone falls through
// to the current zone. A result without a slash, such as "UTC" or "EST", also comes out as "UTC".
std::string RegionalInstallDefaults::DetectIanaTimeZoneId() {
    std::string id;
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        // A leading colon, which POSIX allows in TZ, is dropped before the lookup.
        std::string name = tz[0] == ':' ? tz + 1 : tz;
        if (IsKnownTimeZone(false, name)) id = name;
    }
    if (id.empty()) {
        try {
            // current_zone throws when the system zone cannot be determined, and any exception
            // gives "UTC".
            id = date::current_zone()->name();
        } catch (...) {
            return "UTC";
        }
    }
    if (id.find('/') != std::string::npos) return id;
    return "UTC";
}

// The installer runs culture-invariant: LANG and LC_* of the operator's
// shell never choose the instance's regional settings.
std::string RegionalInstallDefaults::DetectLocale() { return "en-US"; }

std::string RegionalInstallDefaults::DetectCountryCode() { return "US"; }

bool RegionalInstallDefaults::HasCultureData() { return !SpecificCultures().empty(); }

// The flag is ignored; only the database decides. An empty id is refused before the lookup, and
// locate_zone throws for an unknown name, which becomes false.
bool RegionalInstallDefaults::IsKnownTimeZone(bool, const std::string& id) {
    if (id.empty()) return false;
    try {
        // Looks the name up among the zones and links the database lists;
        // a name is never opened as a path.
        return date::locate_zone(id) != nullptr;
    } catch (...) {
        return false;
    }
}

// normalized starts as the input, so a failed call leaves the text there. With culture data the
// input must equal a catalogue entry case-insensitively, which an empty catalogue never gives.
// Without it, the parts are recased: "EN-latn-us" gives "en", "Latn" and "US", so the result is
// "en-Latn-US".
bool RegionalInstallDefaults::TryNormalizeLocale(bool hasCultureData, const std::string& locale,
                                                 std::string& normalized) {
    normalized = locale;
    auto m = MatchLocale(locale);
    if (!m) return false;
    if (hasCultureData) {
        for (const auto& culture : SpecificCultures())
            if (EqualsIgnoreCase(culture, locale)) {
                normalized = culture;
                return true;
            }
        return false;
    }
    std::string out = ToLowerAscii(m->lang);
    if (!m->script.empty()) out += "-" + ToUpperAscii(m->script.substr(0, 1)) + ToLowerAscii(m->script.substr(1));
    if (!m->region.empty()) out += "-" + ToUpperAscii(m->region);
    // Variants are lowercased whole: "-POSIX" becomes "-posix".
    out += ToLowerAscii(m->variants);
    normalized = out;
    return true;
}

// Returns the region of the named culture in the catalogue, uppercased. A name not found, a
// culture without a region, or the empty catalogue gives none.
std::optional<std::string> RegionalInstallDefaults::TryCountry(const std::string& cultureName) {
    for (const auto& culture : SpecificCultures()) {
        if (!EqualsIgnoreCase(culture, cultureName)) continue;
        if (auto m = MatchLocale(culture); m && !m->region.empty()) return ToUpperAscii(m->region);
    }
    return std::nullopt;
}

// The shape is checked first: only two uppercase letters pass. Without culture data the shape is
// enough; with it, some catalogue culture's region must equal the code.
bool RegionalInstallDefaults::IsKnownCountry(bool hasCultureData, const std::string& code) {
    if (!MatchesCountry(code)) return false;
    if (!hasCultureData) return true;
    for (const auto& culture : SpecificCultures())
        if (auto region = TryCountry(culture); region && EqualsIgnoreCase(*region, code)) return true;
    return false;
}

// Outputs are set from trimmed inputs before any check, so on failure they hold the trimmed text.
// The locale is normalized only once its check passes. A missing time zone becomes "" and fails
// the first check.
bool RegionalInstallDefaults::TryNormalizeCore(bool hasCultureData, const std::optional<std::string>& timeZone,
                                               const std::optional<std::string>& locale,
                                               const std::optional<std::string>& country,
                                               const std::optional<std::string>& temporalStorage,
                                               std::string& timeZoneOut, std::string& localeOut,
                                               std::string& countryOut, std::string& temporalStorageOut,
                                               std::string& error) {
    timeZoneOut = Trim(timeZone.value_or(""));
    localeOut = Trim(locale.value_or(""));
    // Uppercased before the check, so " de" becomes "DE" and passes the shape test.
    countryOut = ToUpperAscii(Trim(country.value_or("")));
    temporalStorageOut = Trim(temporalStorage.value_or(""));
    error.clear();
    if (!IsKnownTimeZone(hasCultureData, timeZoneOut)) {
        error = "Invalid IANA timezone '" + timeZoneOut + "'.";
        return false;
    }
    std::string normalized;
    if (!TryNormalizeLocale(hasCultureData, localeOut, normalized)) {
        error = "Invalid BCP 47 locale '" + localeOut + "'.";
        return false;
    }
    localeOut = normalized;
    if (!IsKnownCountry(hasCultureData, countryOut)) {
        error = "Country must be an ISO 3166-1 alpha-2 code.";
        return false;
    }
    // Compared case-insensitively and written back in canonical case: "utc" becomes "Utc" and
    // "SERVERLOCAL" becomes "ServerLocal"; anything else, empty included, fails.
    if (EqualsIgnoreCase(temporalStorageOut, "Utc")) {
        temporalStorageOut = "Utc";
        return true;
    }
    if (EqualsIgnoreCase(temporalStorageOut, "ServerLocal")) {
        temporalStorageOut = "ServerLocal";
        return true;
    }
    error = "Temporal storage must be Utc or ServerLocal.";
    return false;
}

}  // namespace Setup::Core::Input
