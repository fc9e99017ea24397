#pragma once
// Where an instance's Update Service lives and what its unit is called, and
// the repair of an install manifest that does not record it.
#include <optional>
#include <string>

#include "Setup.Core/Serialization/Records/InstallManifest.h"

namespace Setup::Core::Install {

struct UpdateServiceLayout {
    // <installDir>/Services/Update Service (relative when installDir is empty).
    static std::string ResolveDirectory(const std::optional<std::string>& installDir);
    // The instance's Update Service unit name, e.g. Orvantis.Default.UpdateService.
    static std::string ResolveServiceName(const std::optional<std::string>& instanceName);
    // Brings the manifest's "UpdateService" entry and its "hostDirs" entry in
    // line (in memory only). True when something changed; false, and nothing
    // touched, without a manifest or with a blank install directory.
    static bool Record(InstallManifest* manifest, const std::optional<std::string>& installDir,
                       const std::optional<std::string>& instanceName);
    // True or false from the file system; none when the test itself fails.
    static std::optional<bool> SafeExists(const std::string& path);
};

}  // namespace Setup::Core::Install
