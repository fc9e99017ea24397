#include "Setup.Platform/Services/ServiceQuery.h"

#include <filesystem>

#include "Setup.Platform/HostPaths.h"
#include "Support/Process.h"
#include "Support/Text.h"

namespace Setup::Platform::Services {

bool ServiceQuery::ServiceExists(const std::string& unit) {
    return ServiceExists(unit, std::string(HostPaths::SystemdUnitDirectory));
}

bool ServiceQuery::ServiceExists(const std::string& unit, const std::string& unitDirectory) {
    if (Support::Text::IsBlank(unit)) return false;
    try {
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::path(unitDirectory) / (unit + ".service"), ec)) return true;
        Support::ProcessStartInfo info;
        info.Timeout = ListTimeout;
        info.StdinText = "";
        auto result = Support::Process::RunShell(
            "systemctl list-unit-files | grep -i " + Support::ShellQuote("^" + unit + "\\.service"), info);
        if (!result.Succeeded()) return false;
        return !Support::Text::IsBlank(result.StdOut);
    } catch (...) {
        return false;
    }
}

}  // namespace Setup::Platform::Services
