/*
 * Unit tests for RegionalInstallDefaults that check input normalization, the behaviour of the
 * catalogue-dependent checks, host detection and the defaults of InstallationOptions. A table of
 * cases runs through TryNormalizeCore and compares either the joined normalized values or the
 * error text. Other tests set TZ, LANG and related variables through ScopedEnv, which restores
 * them when it leaves scope, and then read the detected values.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Setup.Core/Input/InstallationOptions.h"
#include "Setup.Core/Input/RegionalInstallDefaults.h"

using Setup::Core::Input::RegionalInstallDefaults;

namespace {
// One input row for TryNormalizeCore, where a null field stands for an absent argument rather than
// an empty string.
struct Case {
    const char* tz;
    const char* locale;
    const char* country;
    const char* temporal;
    bool ok;
    const char* expected;  // error text, or "tz|locale|country|temporal" on success
};

// Maps null to nullopt so the table can tell an absent value from an empty one; for the time zone
// both give "Invalid IANA timezone ''."
std::optional<std::string> Opt(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

// Sets an environment variable for the scope of one test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string because the pointer from getenv may not stay valid
        // after setenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // Restores the saved value, or unsets the variable if it had none, so one case's environment
    // does not leak into the next.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Not owned; the name must outlive the object, which holds for the string literals used here.
    const char* name_;
    std::optional<std::string> old_;
};
}  // namespace

TEST(RegionalInstallDefaults, NormalizesOrRejectsInCheckOrder) {
    // The "Mars/Olympus" row is invalid in every field but expects only the time zone error, which
    // fixes the order of the checks.
    const Case cases[] = {
        {"Europe/Berlin", "en-US", "US", "Utc", true, "Europe/Berlin|en-US|US|Utc"},
        {"  Europe/Berlin ", " EN-latn-us ", " us ", " serverlocal ", true, "Europe/Berlin|en-Latn-US|US|ServerLocal"},
        {"UTC", "de", "DE", "UTC", true, "UTC|de|DE|Utc"},
        {"Etc/UTC", "es-419", "MX", "utc", true, "Etc/UTC|es-419|MX|Utc"},
        {"Europe/Berlin", "de-DE-1996", "DE", "Utc", true, "Europe/Berlin|de-DE-1996|DE|Utc"},
        {"Europe/Berlin", "sl-rozaj-biske", "SI", "Utc", true, "Europe/Berlin|sl-rozaj-biske|SI|Utc"},
        {nullptr, "en-US", "US", "Utc", false, "Invalid IANA timezone ''."},
        {"", "en-US", "US", "Utc", false, "Invalid IANA timezone ''."},
        {"../../etc/passwd", "en-US", "US", "Utc", false, "Invalid IANA timezone '../../etc/passwd'."},
        {"/etc/passwd", "en-US", "US", "Utc", false, "Invalid IANA timezone '/etc/passwd'."},
        {"Mars/Olympus", "bad locale", "USA", "Local", false, "Invalid IANA timezone 'Mars/Olympus'."},
        {"europe/berlin", "en-US", "US", "Utc", false, "Invalid IANA timezone 'europe/berlin'."},
        {"UTC", "en_US", "US", "Utc", false, "Invalid BCP 47 locale 'en_US'."},
        {"UTC", "", "US", "Utc", false, "Invalid BCP 47 locale ''."},
        {"UTC", "english", "US", "Utc", false, "Invalid BCP 47 locale 'english'."},
        {"UTC", "en-US", "USA", "Utc", false, "Country must be an ISO 3166-1 alpha-2 code."},
        {"UTC", "en-US", "U1", "Utc", false, "Country must be an ISO 3166-1 alpha-2 code."},
        {"UTC", "en-US", "", "Utc", false, "Country must be an ISO 3166-1 alpha-2 code."},
        {"UTC", "en-US", "US", "Local", false, "Temporal storage must be Utc or ServerLocal."},
        {"UTC", "en-US", "US", nullptr, false, "Temporal storage must be Utc or ServerLocal."},
    };
    for (const auto& c : cases) {
        std::string tz, locale, country, temporal, error;
        // With a leading false, the catalogue-dependent checks are not used; the next test shows
        // that true makes them refuse when no culture data is present.
        bool ok = RegionalInstallDefaults::TryNormalizeCore(false, Opt(c.tz), Opt(c.locale), Opt(c.country),
                                                            Opt(c.temporal), tz, locale, country, temporal, error);
        // Several rows share one error text, so the trace names the input row that failed.
        SCOPED_TRACE(std::string(c.tz ? c.tz : "(none)") + " / " + (c.locale ? c.locale : "(none)"));
        EXPECT_EQ(ok, c.ok) << error;
        if (c.ok) {
            // All four outputs are joined with "|" into one string; for example " serverlocal "
            // must come out as "ServerLocal".
            EXPECT_EQ(tz + "|" + locale + "|" + country + "|" + temporal, c.expected);
        } else {
            EXPECT_EQ(error, c.expected);
        }
    }
}

TEST(RegionalInstallDefaults, WithoutACultureCatalogueTheCataloguedChecksRefuse) {
    // The checks below assume a build with no culture data.
    EXPECT_FALSE(RegionalInstallDefaults::HasCultureData());
    std::string normalized;
    EXPECT_FALSE(RegionalInstallDefaults::TryNormalizeLocale(true, "en-US", normalized));
    EXPECT_FALSE(RegionalInstallDefaults::IsKnownCountry(true, "US"));
    // With false the catalogue is not consulted, so even "ZZ" is accepted.
    EXPECT_TRUE(RegionalInstallDefaults::IsKnownCountry(false, "ZZ"));
    EXPECT_FALSE(RegionalInstallDefaults::TryCountry("en-US").has_value());
}

TEST(RegionalInstallDefaults, DetectsTheHostZoneAndCulture) {
    {
        // The leading colon of TZ must be dropped from the detected id.
        ScopedEnv tz("TZ", ":Europe/Berlin");
        EXPECT_EQ(RegionalInstallDefaults::DetectIanaTimeZoneId(), "Europe/Berlin");
    }
    {
        // A zone name without "/" has no known IANA mapping here.
        ScopedEnv tz("TZ", "UTC");
        EXPECT_EQ(RegionalInstallDefaults::DetectIanaTimeZoneId(), "UTC");
    }
    // Clears the variables that could shadow LANG, so only LANG changes between rows.
    ScopedEnv all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr);
    struct LocaleCase {
        const char* lang;
        const char* locale;
        const char* country;
    } cases[] = {
        // Invariant whatever the shell's language.
        {"de_DE.UTF-8", "en-US", "US"}, {"de", "en-US", "US"}, {"C.UTF-8", "en-US", "US"},
        {nullptr, "en-US", "US"},       {"sr_RS@latin", "en-US", "US"},
    };
    for (const auto& c : cases) {
        ScopedEnv lang("LANG", c.lang);
        SCOPED_TRACE(c.lang ? c.lang : "(unset)");
        EXPECT_EQ(RegionalInstallDefaults::DetectLocale(), c.locale);
        EXPECT_EQ(RegionalInstallDefaults::DetectCountryCode(), c.country);
    }
    // Set after the loop so default construction sees this LANG and TZ.
    ScopedEnv lang("LANG", "fr_FR.UTF-8");
    ScopedEnv tz("TZ", "Europe/Berlin");
    Setup::Core::Input::InstallationOptions options;
    // The time zone follows TZ, while the locale and country stay en-US and US even though LANG is
    // French.
    EXPECT_EQ(options.TimeZoneId, "Europe/Berlin");
    EXPECT_EQ(options.Locale, "en-US");
    EXPECT_EQ(options.CountryCode, "US");
}
