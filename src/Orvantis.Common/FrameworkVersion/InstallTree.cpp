/*
 * Builds the fixed paths of an instance's framework tree by joining strings from the install path
 * and the instance root. It also makes timestamps for staging and backup names and creates private
 * temporary directories. None of the path functions touches the disk.
 */
#include "Orvantis.Common/FrameworkVersion/InstallTree.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Support/Text.h"
#include "Support/Time.h"

namespace Orvantis::Common::FrameworkVersion::InstallTree {

std::string InstanceRoot(const std::string& installPath, const std::string& instanceName) {
    // A blank name falls back to the default: InstanceRoot("/opt/o", " ") gives
    // "/opt/o/Apps/Instance/Default".
    const std::string name = Support::Text::IsBlank(instanceName) ? std::string(DefaultInstanceName) : instanceName;
    return installPath + "/Apps/Instance/" + name;
}
std::string VersionDir(const std::string& r) { return r + "/Version"; }
std::string CurrentDir(const std::string& r) { return VersionDir(r) + "/Current"; }
std::string DllsDir(const std::string& r) { return CurrentDir(r) + "/Dlls"; }
std::string NugetsDir(const std::string& r) { return CurrentDir(r) + "/Nugets"; }
std::string NugetLibsDir(const std::string& r) { return NugetsDir(r) + "/NugetLibs"; }
std::string CurrentFrameworkDir(const std::string& r) { return CurrentDir(r) + "/Framework"; }
std::string LegacyFrameworkDir(const std::string& r, const std::string& version) {
    return CurrentFrameworkDir(r) + "/" + version;
}
std::string LegacyFrameworkPool(const std::string& r) { return VersionDir(r) + "/Framework"; }
std::string PortalPackage(const std::string& r) { return r + "/Applications/ROVadedu/ROVadedu.ovpck"; }
std::string HostDir(const std::string& installPath, std::string_view hostDir) {
    return installPath + "/" + std::string(hostDir);
}
std::string StagingDir(const std::string& installPath, const std::string& stamp) {
    return installPath + "/.staging-" + stamp;
}
std::string BackupDir(const std::string& installPath, const std::string& hostDirName, const std::string& stamp) {
    return installPath + "/.backup-" + hostDirName + "-" + stamp;
}
std::string Stamp() {
    auto text = Support::Time::FormatUtcMilliseconds("%Y%m%d%H%M%S");
    // Every "." is removed from the formatted time, so the stamp can sit inside a single path
    // segment without a dot.
    return Support::Text::ReplaceAll(text, ".", "");
}

std::string CreatePrivateTemporaryDirectory(const std::string& label) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("orvantis-setup-" + label + "-XXXXXX")).string();
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700, so
    // on success pattern holds the real path.
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "cannot create a temporary directory");
    return pattern;
}

}  // namespace Orvantis::Common::FrameworkVersion::InstallTree
