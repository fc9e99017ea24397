#include "Setup.Core/Install/InstanceUninstaller.h"

#include <stdexcept>

#include "Setup.Platform/Services/ServiceNameHelper.h"
#include "Support/Text.h"

namespace Setup::Core::Install {

std::vector<std::string> InstanceUninstaller::ResolveServiceNames(const std::string& instanceName) {
    std::vector<std::string> names;
    for (const char* role : Roles)
        names.push_back(Setup::Platform::Services::ServiceNameHelper::ComposeInstanceScopedName(instanceName, role));
    return names;
}

// The built-in remover's steps do not exist yet; it refuses to run rather
// than report a removal that did not happen.
bool InstanceUninstaller::UninstallAsync(const std::string& instanceName, const std::string&, bool, UninstallScope,
                                         const Support::ProgressSink&) {
    if (Support::Text::IsBlank(instanceName)) throw std::invalid_argument("Instance name is required.");
    throw std::runtime_error("The built-in remover is not built yet: nothing was removed for instance '" +
                             instanceName + "'.");
}

}  // namespace Setup::Core::Install
