#include "Setup.Core/Input/InstallationOptions.h"

#include "Setup.Core/Input/ModeDefaults.h"
#include "Setup.Core/Input/RegionalInstallDefaults.h"
#include "Support/Text.h"

namespace Setup::Core::Input {

// Detection first (time zone, locale, country), then the constant defaults
// of the member initialisers, then the web-server default.
InstallationOptions::InstallationOptions()
    : TimeZoneId(RegionalInstallDefaults::DetectIanaTimeZoneId()),
      Locale(RegionalInstallDefaults::DetectLocale()),
      CountryCode(RegionalInstallDefaults::DetectCountryCode()),
      WebServer(Setup::Core::Install::FrameworkDeployOptions::PlatformDefaultWebServer()) {}

std::optional<std::string> ModeDefaults::Normalize(const std::optional<std::string>& value) {
    auto v = Support::Text::ToLowerAscii(Support::Text::Trim(value.value_or("")));
    if (v.empty() || v == "prod" || v == "production") return std::string("prod");
    if (v == "dev" || v == "development") return std::string("dev");
    if (v == "test" || v == "staging") return std::string("test");
    return std::nullopt;
}

}  // namespace Setup::Core::Input
