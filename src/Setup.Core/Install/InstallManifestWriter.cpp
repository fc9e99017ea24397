/*
 * Builds the uninstall script's path from the install directory alone; it does not check that the
 * file is there.
 */
#include "Setup.Core/Install/InstallManifestWriter.h"

#include <filesystem>

namespace Setup::Core::Install {

std::string InstallManifestWriter::ResolveUninstallScriptPath(const std::string& installDir) {
    return (std::filesystem::path(installDir) / "Services" / "Application Service" / "Scripts" / UninstallScriptName)
        .string();
}

}  // namespace Setup::Core::Install
