#pragma once
// Builds, merges, writes and reads back the install manifest of an instance,
// and locates and prepares the uninstall script that the Application Service
// brings. Nothing here throws to its callers: problems become "[warn] "
// progress lines.
#include <mutex>
#include <optional>
#include <string>

#include "Setup.Core/Install/FrameworkDeployResult.h"
#include "Setup.Core/Serialization/Records/InstallManifest.h"
#include "Setup.Platform/HostPaths.h"
#include "Support/Progress.h"

namespace Setup::Core::Input {
struct InstallationOptions;
}

namespace Setup::Core::Install {

class InstallManifestWriter {
public:
    static constexpr const char* UninstallScriptName = "uninstall-instance.sh";
    static constexpr const char* PlatformToken = "linux";
    static constexpr const char* ManifestDirectoryName = "Setup";
    static constexpr const char* ManifestSearchPattern = "instance-*.json";

    // Builds the manifest of the options' instance, merges it with the one on
    // disk, writes it atomically and prepares the uninstall script. Returns
    // the manifest path, or none when nothing was written. May set the deploy
    // options' instance name when it is blank. The mapping of the options
    // onto the record lives with the install road (Services/ManifestWriteSteps.cpp).
    static std::optional<std::string> Write(Input::InstallationOptions* options,
                                            const FrameworkDeployResult* deployResult, InstallManifestStatus status,
                                            const std::optional<std::string>& failureCode,
                                            const Support::ProgressSink& progress);

    // The manifest at path, or none when it is missing, blank or unreadable
    // (malformed, a member of the wrong kind, the literal null).
    static std::optional<InstallManifest> TryReadPrevious(const std::string& path);

    // Whether some "instance-*.json" under <installDir>/Setup records the port
    // as its application, workflow or management port; instanceName then
    // names that instance (its file name without ".json" when blank).
    static bool IsPortRecordedByInstall(const std::string& installDir, int port,
                                        std::optional<std::string>& instanceName);

    // "orvantis-" + sanitised name ("orvantis-Default" when nothing remains).
    static std::string ResolveNginxSiteName(const std::optional<std::string>& instanceName);
    // "instance-" + sanitised name + ".json" ("instance-Default.json" when nothing remains).
    static std::string ManifestFileName(const std::optional<std::string>& instanceName);
    // <installDir>/Setup/<ManifestFileName>.
    static std::string ResolveManifestPath(const std::string& installDir, const std::optional<std::string>& instanceName);

    // <installDir>/Services/Application Service/Scripts/uninstall-instance.sh
    static std::string ResolveUninstallScriptPath(const std::string& installDir);
    // Makes the uninstall script runnable: line feeds only, owned by root
    // (when running as root), mode 0755. A link or anything but a regular
    // file is refused with a warning.
    static void PrepareUninstallScript(const std::string& installDir, const Support::ProgressSink& progress);

    // Serialises writes of manifests within this process. Held by Write; the
    // orchestrator holds it over a write and its follow-up rewrite.
    static std::recursive_mutex& WriteLock();

    // Helpers, public for the install road's tests.
    // True when either is true; else the current value when known; else the previous one.
    static std::optional<bool> StickyTrue(std::optional<bool> previous, std::optional<bool> current);
    // Whether a line of the account database begins with user + ":"; none for
    // a blank user or an unreadable database.
    static std::optional<bool> LinuxAccountExists(
        const std::optional<std::string>& user,
        const std::string& accountDatabase = std::string(Setup::Platform::HostPaths::AccountDatabase));
    // Writes the manifest text through a fresh temporary sibling renamed over
    // path. On failure the previous file stays as it was and the error is thrown.
    static void WriteAtomic(const std::string& path, const std::string& text);
};

}  // namespace Setup::Core::Install
