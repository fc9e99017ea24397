#pragma once
// What a deployment of the host services hands back to the install road.
#include <string>
#include <vector>

namespace Setup::Core::Install {

struct FrameworkDeployResult {
    // Unit names registered, and "nginx:" + site name once the site is live.
    std::vector<std::string> RegisteredHosts;
    // Problems that do not stop the install; reported as "[warn] " lines.
    std::vector<std::string> Warnings;
    // Runtime prerequisites the hosts lack; non-empty stops the install.
    std::vector<std::string> MissingRuntimePrerequisites;
};

}  // namespace Setup::Core::Install
