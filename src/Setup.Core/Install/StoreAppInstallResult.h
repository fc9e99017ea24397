#pragma once
// What the installation of the store's base apps into an instance hands back.
#include <string>
#include <vector>

namespace Setup::Core::Install {

struct StoreAppInstallResult {
    struct InstalledApp {
        std::string Name;
        std::string Version;
    };
    bool Success = false;
    std::string Error;
    // In the order they were installed.
    std::vector<InstalledApp> Installed;
};

}  // namespace Setup::Core::Install
