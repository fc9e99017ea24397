#pragma once
// What the deployment of the host services reports back to the install road.
#include <string>
#include <vector>

namespace Setup::Core::Install {

struct FrameworkDeployResult {
    // Problems that did not stop the deployment; reported as "[warn] " lines.
    std::vector<std::string> Warnings;
    // Runtime prerequisites the host lacks; the road stops when not empty.
    std::vector<std::string> MissingPrerequisites;
    // Each unit registered and, once the instance's nginx site is written
    // and enabled, "nginx:" + site name.
    std::vector<std::string> RegisteredHosts;
};

}  // namespace Setup::Core::Install
