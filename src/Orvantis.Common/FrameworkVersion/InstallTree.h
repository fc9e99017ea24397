#pragma once
// The directory tree of an instance's framework, named once. The framework
// installers fill it, the version source reads it back, and the template
// seeder copies it. R is the instance root: install path + "/Apps/Instance/"
// + instance name ("Default" when blank).
#include <string>
#include <string_view>

namespace Orvantis::Common::FrameworkVersion::InstallTree {

inline constexpr std::string_view DefaultInstanceName = "Default";
inline constexpr std::string_view MarkerFileName = "framework.version";
inline constexpr std::string_view ActiveFrameworkFileName = "active-framework.txt";
inline constexpr std::string_view PoolManifestFileName = "pool-manifest.json";
// The package and assembly whose product version is the framework's.
inline constexpr std::string_view AnchorPackage = "Orvantis.Gate";
inline constexpr std::string_view AnchorAssembly = "Orvantis.Gate.dll";
// Host directories below the install path.
inline constexpr std::string_view ApplicationServiceDir = "Services/Application Service";
inline constexpr std::string_view WorkflowServiceDir = "Services/Workflow Service";
inline constexpr std::string_view UpdateServiceDir = "Services/Update Service";
inline constexpr std::string_view WebDir = "Web";

std::string InstanceRoot(const std::string& installPath, const std::string& instanceName);
std::string VersionDir(const std::string& instanceRoot);                         // R/Version
std::string CurrentDir(const std::string& instanceRoot);                         // R/Version/Current
std::string DllsDir(const std::string& instanceRoot);                            // R/Version/Current/Dlls
std::string NugetsDir(const std::string& instanceRoot);                          // R/Version/Current/Nugets
std::string NugetLibsDir(const std::string& instanceRoot);                       // .../Nugets/NugetLibs
std::string CurrentFrameworkDir(const std::string& instanceRoot);                // R/Version/Current/Framework
std::string LegacyFrameworkDir(const std::string& instanceRoot, const std::string& version);  // .../Framework/<v>
std::string LegacyFrameworkPool(const std::string& instanceRoot);                // R/Version/Framework
std::string PortalPackage(const std::string& instanceRoot);  // R/Applications/ROVadedu/ROVadedu.ovpck
std::string HostDir(const std::string& installPath, std::string_view hostDir);
// install path + "/.staging-" + stamp and "/.backup-" + host dir name + "-" + stamp.
std::string StagingDir(const std::string& installPath, const std::string& stamp);
std::string BackupDir(const std::string& installPath, const std::string& hostDirName, const std::string& stamp);
// "yyyyMMddHHmmssfff" of the current UTC time.
std::string Stamp();
// The installers' temporary areas are never fixed, guessable paths under the
// shared temporary directory: each is a new private (0700) directory named
// "orvantis-setup-<label>-XXXXXX". Throws std::system_error when it cannot.
std::string CreatePrivateTemporaryDirectory(const std::string& label);

}  // namespace Orvantis::Common::FrameworkVersion::InstallTree
