#pragma once
// What a framework route (template seed, offline payload, online store)
// hands back to the install road.
#include <map>
#include <string>

#include "Setup.Core/Serialization/Records/FrameworkCategoryKind.h"

namespace Setup::Core::Install {

struct FrameworkInstallResult {
    // The framework version text; empty when a template seed could not prove it.
    std::string Version;
    // The host directory of each installed category (ApplicationService,
    // WorkflowService, Web, ...), handed to the deployment.
    std::map<FrameworkCategoryKind, std::string> HostDirectories;
    bool Success = true;
    std::string Error;
};

}  // namespace Setup::Core::Install
