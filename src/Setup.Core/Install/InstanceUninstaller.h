#pragma once
// The in-process remover of an instance: removes what the install manifest
// records (or what the naming rules give) for the requested scope.
#include <array>
#include <string>
#include <vector>

#include "Setup.Core/Install/UninstallScope.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

class InstanceUninstaller {
public:
    InstanceUninstaller() = default;

    // The host-service roles of an instance, in removal-table order.
    static constexpr std::array<const char*, 4> Roles = {"ApplicationService", "WorkflowService", "WebPortal",
                                                         "UpdateService"};
    // The instance's four unit names by the naming rule, in the order of Roles.
    static std::vector<std::string> ResolveServiceNames(const std::string& instanceName);

    // Reports its steps as progress lines; true when every requested step
    // completed, false when it completed with warnings. Throws on a blank
    // instance name and when it cannot run at all.
    bool UninstallAsync(const std::string& instanceName, const std::string& installRoot, bool deleteFiles,
                        UninstallScope scope, const Support::ProgressSink& progress);
};

}  // namespace Setup::Core::Install
