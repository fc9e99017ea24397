#pragma once
// What the installation of the store's base apps into an instance hands back.
#include <string>
#include <vector>

namespace Setup::Core::Install {

// One installed app: its display name and the version directory it went to.
struct InstalledAppInfo {
    std::string Name;
    std::string Version;
};

struct StoreAppInstallResult {
    // True when the catalog was read and every listed app installed.
    bool Success = false;
    // One sentence about the failure; empty on success.
    std::string Error;
    // In catalog order, also when a later app failed.
    std::vector<InstalledAppInfo> InstalledApps;
};

}  // namespace Setup::Core::Install
