#pragma once
// Turns the host directories of a framework install into the running host
// services of one instance: the service account and its instance tree, the
// Update Service (registered stopped), the Application and Workflow Services
// with their generated configuration, the Web Portal with its shipped
// configuration brought into line, on a loopback Kestrel port behind an nginx
// site (or alone on a workstation), and the ownership of the four host trees.
//
// The Web Portal's "appsettings.json" and the instance's "instance.json" lie
// in trees the service account owns: they are read without following a link
// (a link counts as unreadable) and written through a fresh temporary file.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Setup.Core/Serialization/Records/FrameworkCategoryKind.h"
#include "Setup.Core/Install/FrameworkDeployResult.h"
#include "Setup.Core/Serialization/Records/InstallManifest.h"
#include "Setup.Core/Install/Framework/FrameworkOptions.h"
#include "Setup.Core/Install/SharedHostSettings.h"
#include "Support/Json.h"
#include "Support/Progress.h"

namespace Setup::Platform {
class ServiceRegistrar;
}

namespace Setup::Core::Install {

class FrameworkDeployer {
public:
    using ProgressSink = Support::ProgressSink;
    using HostDirectories = std::map<FrameworkCategoryKind, std::string>;

    // The directories of an instance tree, created when missing.
    static constexpr std::array<std::string_view, 7> CanonicalInstanceSubdirectories = {
        "Applications", "Cache", "Downloads", "Logs", "Settings", "Sites", "Version"};
    // The Web Portal's writable directories, relative to the web directory.
    static constexpr std::array<std::string_view, 6> WebAppDataDirectories = {
        "App_Data/Logs",  "App_Data/Logs/Errors",     "App_Data/Logs/Performance",
        "App_Data/Logs/Gates", "App_Data/Security/Tokens", "App_Data/RequestSR"};
    static constexpr std::string_view DefaultStaticFiles =
        ".htm,.html,.txt,.css,.js,.map,.json,.png,.jpg,.jpeg,.gif,.ico,.svg,.webp,.avif,.woff,.woff2,.ttf,.otf,.eot,"
        ".pdf,.zip,.rar,.mp4,.ogg,.webm,.swf,.tpl,.cur,.msg";
    static constexpr int DefaultKestrelPort = 5080;
    static constexpr int KestrelPortCandidates = 20;
    static constexpr int DefaultUpdateServicePortStart = 5100;
    static constexpr int UpdateServicePortCount = 3;
    static constexpr int UpdateServicePortCandidates = 60;

    struct WebPortalPrerequisites {
        bool Satisfied = false;
        std::string PoolVersion;
        std::string PoolVersionKey = "Framework.Version";
        std::string InstanceRoot;
        std::vector<std::string> Failures;

        bool operator==(const WebPortalPrerequisites&) const = default;
        std::string ToString() const;
    };

    struct UpdateServicePorts {
        int Gate = 0;
        int ManagementUi = 0;
        int ManagementService = 0;

        bool operator==(const UpdateServicePorts&) const = default;
        std::string ToString() const;
    };

    // What one host tree's ownership probe found: (path, owner) pairs in the
    // order find printed them, or the reason it could not be measured.
    struct ForeignOwnedFiles {
        bool Success = false;
        std::vector<std::pair<std::string, std::string>> Files;
        // Mount points in the tree (met when any file was found): nothing
        // at or below one is listed in Files.
        std::vector<std::string> MountPoints;
        std::string Error;
    };

    // legacySecretDigest: SHA-256 of the retired shared forwarder secret
    // (the build's own by default).
    FrameworkDeployer();
    explicit FrameworkDeployer(std::string legacySecretDigest) : legacySecretDigest_(std::move(legacySecretDigest)) {}

    // Why the service account cannot be made for the instance: its home
    // stands while the account has no entry, and the instance's manifest does
    // not say that its own cut "useradd" left it, nor is it the empty home
    // another unfinished install of the host made and recorded (which the
    // deployment takes away as that install's rerun would; any other such
    // home names that install). None when it can.
    static std::optional<std::string> ServiceAccountRefusal(const std::string& installDir,
                                                            const std::string& instanceName,
                                                            const std::string& account);

    // How many other units and installations use the service account the
    // manifest names (as the uninstaller counts them). An account this
    // instance's cut "useradd" left is made again only when none do; unset,
    // it is never made again.
    std::function<int(const InstallManifest& manifest, const std::string& installDir)> CountOtherAccountUsers;

    // The whole deployment, in one pass on the caller's thread. Throws
    // std::invalid_argument for a blank InstallPath; setup error 5 when no
    // loopback port is free for the Web Portal or the nginx site cannot be
    // applied; the registrar's and the configuration writer's errors for the
    // account, the instance tree and the three started hosts. Unmet Web
    // Portal prerequisites come back in MissingPrerequisites. The
    // cancellation token is accepted and not consulted.
    FrameworkDeployResult DeployAsync(const FrameworkDeployOptions& options, const HostDirectories& directories,
                                      const ProgressSink& progress = {}, std::stop_token cancellation = {}) const;

    // ---- Instance tree, Kestrel port and the nginx site ----

    // Install path + "/Apps/Instance/" + instance name.
    static std::string ResolveInstanceRoot(const FrameworkDeployOptions& options);
    // Creates the canonical subdirectories and gives the tree to the account;
    // a missing root is a warning. A failed chown throws.
    static void EnsureInstanceTreeOwnership(const FrameworkDeployOptions& options, const ProgressSink& progress,
                                            FrameworkDeployResult& result);
    // The first of 20 loopback ports from KestrelPort (5080) with no listener
    // that binds; setup error 5 naming the range when there is none.
    static int ResolveKestrelPort(const FrameworkDeployOptions& options, const ProgressSink& progress);
    // Applies the portal's site; setup error 5 with the "--web-port" advice
    // when it cannot be applied.
    static void DeployNginxSite(const FrameworkDeployOptions& options, int kestrelPort, const ProgressSink& progress,
                                FrameworkDeployResult& result);

    // ---- Web Portal configuration and prerequisites ----

    // instanceValues false: the file holds another instance's values, and
    // only the keys every instance of the root shares are written.
    static void ReconcileWebPortalConfig(const std::string& webDir, const FrameworkDeployOptions& options,
                                         const ProgressSink& progress, FrameworkDeployResult& result,
                                         bool instanceValues = true);
    // The Web Portal's keys that belong to the instance.
    static ConfigValues WebPortalValues(const FrameworkDeployOptions& options);
    static void SetInstallOwnedValue(Support::Json::Node& settings, const std::string& key, const std::string& value,
                                     const ProgressSink& progress);
    static void SetDefaultIfAbsent(Support::Json::Node& settings, const std::string& key, const std::string& value,
                                   const ProgressSink& progress);
    static void EnsureWebAppDataDirectories(const std::string& webDir, const ProgressSink& progress,
                                            FrameworkDeployResult& result);
    // Never throws: every problem becomes a failure text.
    // unitValues: what the unit carries over the file (its main path counts).
    static WebPortalPrerequisites EvaluateWebPortalPrerequisites(const std::string& webDir,
                                                                 const FrameworkDeployOptions& options,
                                                                 const ProgressSink& progress,
                                                                 const ConfigValues* unitValues = nullptr);

    // ---- Update Service ----

    // Never throws: every failure becomes a warning.
    static void RegisterUpdateService(const FrameworkDeployOptions& options,
                                      const std::optional<std::string>& appServiceDir,
                                      const Setup::Platform::ServiceRegistrar& registrar,
                                      const ProgressSink& progress, FrameworkDeployResult& result);
    // Throws std::logic_error when the payload offers no launchable form.
    static std::string ResolveUpdateServiceBinary(const FrameworkDeployOptions& options,
                                                  const std::optional<std::string>& appServiceDir,
                                                  const std::string& updateServiceDir, const ProgressSink& progress);
    static UpdateServicePorts ResolveUpdateServicePorts(const FrameworkDeployOptions& options,
                                                        const ProgressSink& progress, FrameworkDeployResult& result);
    static std::string BuildUpdateServiceEnvironment(const UpdateServicePorts& ports);

    // ---- Host tree ownership ----

    // Application Service, Workflow Service, Web and Update Service trees.
    static std::vector<std::string> ResolveHostTrees(const std::optional<std::string>& installRoot);
    // Never throws; a failed chown is one warning line per tree.
    static void EnsureHostTreeOwnership(const std::optional<std::string>& installRoot, const std::string& account,
                                        const std::string& label, const ProgressSink& progress);
    // Every file in the host trees the account does not own (empty for a
    // blank account); trees that cannot be measured are reported only.
    static std::vector<std::string> VerifyHostTreeOwnership(const std::optional<std::string>& installRoot,
                                                            const std::string& account, const ProgressSink& progress);
    // The files of tree (find, on the tree's own file system) that account
    // does not own; a mount point in the tree and what is on it are no file
    // of the tree's (see ForeignOwnedFiles::MountPoints).
    static ForeignOwnedFiles FindForeignOwnedFiles(const std::string& tree, const std::string& account);

private:
    // The service account of the deployment, made when missing; its
    // "useradd" recorded in the instance's manifest just before it runs and
    // once it ended, before the home is filled; a home whose fill was cut is
    // filled.
    void EnsureServiceAccount(const FrameworkDeployOptions& options, const ProgressSink& progress) const;
    std::string legacySecretDigest_;
};

}  // namespace Setup::Core::Install
