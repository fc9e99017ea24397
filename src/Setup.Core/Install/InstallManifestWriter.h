#pragma once
// Builds, merges, writes and reads back the install manifest of an instance,
// and locates the uninstall script that the Application Service brings.
#include <string>

namespace Setup::Core::Install {

class InstallManifestWriter {
public:
    static constexpr const char* UninstallScriptName = "uninstall-instance.sh";
    static constexpr const char* PlatformToken = "linux";

    // <installDir>/Services/Application Service/Scripts/uninstall-instance.sh
    static std::string ResolveUninstallScriptPath(const std::string& installDir);
};

}  // namespace Setup::Core::Install
