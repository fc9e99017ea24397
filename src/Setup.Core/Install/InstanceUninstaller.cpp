#include "Setup.Core/Install/InstanceUninstaller.h"

#include <stdexcept>

#include "Support/Text.h"

namespace Setup::Core::Install {

// The built-in remover's steps do not exist yet; it refuses to run rather
// than report a removal that did not happen.
bool InstanceUninstaller::UninstallAsync(const std::string& instanceName, const std::string&, bool, UninstallScope,
                                         const Support::ProgressSink&) {
    if (Support::Text::IsBlank(instanceName)) throw std::invalid_argument("Instance name is required.");
    throw std::runtime_error("The built-in remover is not built yet: nothing was removed for instance '" +
                             instanceName + "'.");
}

}  // namespace Setup::Core::Install
