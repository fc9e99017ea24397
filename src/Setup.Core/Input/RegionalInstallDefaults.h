#pragma once
// Regional settings of an instance: IANA time zone, BCP 47 locale, ISO 3166-1
// alpha-2 country and temporal storage. Detection reads the host; the checks
// use the system time-zone database and invariant (ASCII) case rules.
//
// The installer carries no catalogue of cultures: HasCultureData() is false
// and the branches "without culture data" are the ones in force. Passing true
// makes the checks consult an empty catalogue, so locales and countries are
// then refused.
#include <optional>
#include <string>

namespace Setup::Core::Input {

struct RegionalInstallDefaults {
    static const char* const LocalePattern;
    static const char* const CountryPattern;

    // TZ (when it names a known zone), else the zone of /etc/localtime; an id
    // without "/" has no known IANA mapping here and gives "UTC".
    static std::string DetectIanaTimeZoneId();
    // The process culture from LC_ALL, LC_MESSAGES or LANG ("de_DE.UTF-8" →
    // "de-DE"); "en-US" when none is set, for "C"/"POSIX" and for a name that
    // is no BCP 47 locale.
    static std::string DetectLocale();
    // The region of the detected locale, or empty.
    static std::string DetectCountryCode();
    static bool HasCultureData();

    static bool TryNormalizeCore(bool hasCultureData, const std::optional<std::string>& timeZone,
                                 const std::optional<std::string>& locale, const std::optional<std::string>& country,
                                 const std::optional<std::string>& temporalStorage, std::string& timeZoneOut,
                                 std::string& localeOut, std::string& countryOut, std::string& temporalStorageOut,
                                 std::string& error);
    static bool TryNormalizeLocale(bool hasCultureData, const std::string& locale, std::string& normalized);
    static bool IsKnownTimeZone(bool hasCultureData, const std::string& id);
    static bool IsKnownCountry(bool hasCultureData, const std::string& code);
    static std::optional<std::string> TryCountry(const std::string& cultureName);
};

}  // namespace Setup::Core::Input
