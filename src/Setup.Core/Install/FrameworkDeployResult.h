#pragma once
// What a deployment of the host services hands back to the install road.
#include <string>
#include <vector>

namespace Setup::Core::Install {

struct FrameworkDeployResult {
    // Unit names registered (Update Service, Application Service, Workflow
    // Service), and "nginx:" + site name once the site is live; the Web
    // Portal's unit is not listed.
    std::vector<std::string> RegisteredHosts;
    // Problems that do not stop the install; reported as "[warn] " lines.
    std::vector<std::string> Warnings;
    // The Web Portal's unmet prerequisites; not empty means the portal was
    // neither registered nor started, and the install stops.
    std::vector<std::string> MissingPrerequisites;
    // The deployment reached its end.
    bool Completed = false;
};

}  // namespace Setup::Core::Install
