#pragma once
// The install road (RunAsync) and its steps: host checks before anything is
// written, the ownership passes and the host configuration ownership gate,
// the instance's identity and version layout, the store endpoint and key,
// and the closing access summary. Each step is a static member; the work
// they hand to other areas goes through Collaborators, so the road and the
// tests can drive them.
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Support/Http/HttpClient.h"
#include "Setup.Core/Input/PortPlanner.h"
#include "Setup.Core/Install/FrameworkDeployResult.h"
#include "Setup.Core/Install/FrameworkInstallResult.h"
#include "Setup.Core/Serialization/Records/InstallManifest.h"
#include "Setup.Core/Install/StoreAppInstallResult.h"
#include "Setup.Core/Input/InstallationOptions.h"
#include "Support/Progress.h"

namespace Setup::Core::Services {

class InstallerOrchestrator final {
public:
    using ProgressSink = Support::ProgressSink;
    using HostDirectories = std::map<Install::FrameworkCategoryKind, std::string>;
    using ManifestStatus = Install::InstallManifestStatus;

    // Every call the install road and its steps make into other areas, in one
    // place. A default-made object holds the real ones; where the other area
    // is not there yet the stand-in throws std::logic_error "... is not built
    // yet", so a run that reaches it ends as a failed install, never as a
    // false success. Tests replace members with recording fakes.
    struct Collaborators {
        Collaborators();

        // ---- Framework and app packages ----

        // TemplateInstanceSeeder::SeedAsync: copies the template instance and
        // returns its framework (Success false when its version is unproven).
        std::function<Install::FrameworkInstallResult(
            const std::string& templateDir, const std::string& installDir, const std::string& instanceName,
            const std::optional<std::string>& dbHost, const std::optional<std::string>& domain,
            const ProgressSink& progress, std::stop_token cancellation)>
            SeedFromTemplate;
        // OfflineFrameworkLoader::LoadFromPayloadAsync.
        std::function<Install::FrameworkInstallResult(
            const std::string& payloadPath, const std::string& installDir, const std::string& instanceName,
            const ProgressSink& progress, std::stop_token cancellation, bool overwriteExisting,
            const Zip::ExtractOptions& extraction)>
            LoadOfflinePayload;
        // FrameworkInstaller(store client, no legacy signer key provider,
        // bearer token).RunAsync(framework options, ...). Failures are
        // InstallationAbortedExceptions (network causes kept as inner causes).
        std::function<Install::FrameworkInstallResult(Support::Http::HttpClient& storeClient, const std::string& bearerToken,
                                                      const Install::FrameworkInstallOptions& framework,
                                                      const ProgressSink& progress, std::stop_token cancellation)>
            InstallFrameworkOnline;
        // FrameworkDeployer::DeployAsync: units, service account, polkit rule,
        // nginx site and host configuration files of the instance.
        std::function<Install::FrameworkDeployResult(const Install::FrameworkDeployOptions& deploy,
                                                     const HostDirectories& hostDirectories,
                                                     const ProgressSink& progress, std::stop_token cancellation)>
            DeployHostServices;
        // StoreAppInstaller(client, limits).InstallAsync. The token is a secret.
        std::function<Install::StoreAppInstallResult(
            Support::Http::HttpClient& client, const std::string& storeBaseUrl, const std::string& instanceRoot,
            const std::string& instanceId, const std::string& instanceStoreToken, const std::string& storePackageKey,
            const Orvantis::Common::Zip::ArchiveLimits& limits, const ProgressSink& progress,
            std::stop_token cancellation)>
            InstallBaseApps;

        // ---- Host integration ----

        // InstanceProvisioner::ProvisionAsync.
        std::function<void(const std::string& installDir, const std::string& instanceName,
                           const std::string& siteHost, const std::string& seedRoot, const ProgressSink& progress,
                           std::stop_token cancellation, const std::optional<std::string>& dbConnection)>
            ProvisionInstance;

        // Whether an install manifest under the install directory records the
        // port as its own. Default (empty): the install manifests are asked.
        Input::PortPlanner::RecordedPortLookup IsPortRecordedByInstall;
        // chown -R account:account path (nothing for a blank account or path);
        // someone else's files there are left alone, each named once on progress.
        std::function<void(const std::string& account, const std::string& path, const ProgressSink& progress)>
            ChownRecursive;
        // systemctl restart unit, reporting through the sink; throws on failure.
        std::function<void(const std::string& unit, const ProgressSink& progress)> RestartUnit;
        // The deployer's host-tree ownership pass and check.
        std::function<void(const std::string& installDir, const std::string& account, const std::string& label,
                           const ProgressSink& progress)>
            EnsureHostTreeOwnership;
        std::function<std::vector<std::string>(const std::string& installDir, const std::string& account,
                                               const ProgressSink& progress)>
            VerifyHostTreeOwnership;
        // Writes the install manifest as partial with the failure code.
        std::function<void(const Input::InstallationOptions& options, const Install::FrameworkDeployResult* deployResult,
                           const std::string& failureCode, const ProgressSink& progress)>
            WritePartialInstallManifest;
        // A new store client, pinned by the crypto settings
        // (BuildFrameworkHttpClient). It serves the store only.
        std::function<std::unique_ptr<Support::Http::HttpClient>(const Crypto::SetupCryptoOptions&)> CreateStoreClient;
        // IPv4 addresses for the remote lines of the access summary.
        std::function<std::vector<std::string>()> ListRemoteIPv4Addresses;

        // ---- The road's own steps that live in other files ----

        // RunRuntimePreflight with the host's dotnet search.
        std::function<void(const ProgressSink& progress)> RunRuntimePreflight;
        // Called once the host checks passed, before the road's first write:
        // the caller takes the install root for this run (and may stop it).
        // None: nothing to take.
        std::function<void(const std::string& installDir)> HoldInstallRoot;
        // On a reinstall that kept ports its installation held (the options'
        // HeldOwnPorts), just before the deployment: stops the instance's
        // hosts that run (ServiceRegistrar::Stop of each active unit among
        // its application, workflow and Web Portal units), waits up to
        // kOldHostPortRelease for the kept ports to be let go, and returns
        // the units it stopped. None: nothing is stopped.
        std::function<std::vector<std::string>(const Input::InstallationOptions& options,
                                               const ProgressSink& progress)>
            StopOldHosts;
        // Starts again the units StopOldHosts stopped, when the run stops
        // before it replaced them; never throws.
        std::function<void(const std::vector<std::string>& units, const ProgressSink& progress)> StartOldHosts;
        // On a reinstall, once the old hosts are stopped: plans the ports
        // again (a kept port still held now is someone else's: moved, asked
        // again, or refused when an option names it), writing them into the
        // options; throws to stop the run (InstallationAbortedException for a
        // refused port, which the manifest then records). None: the plan
        // stays.
        std::function<void(Input::InstallationOptions& options, const ProgressSink& progress)> PlanPortsAgain;
        // InstallLogTee::Wrap: a sink that also appends to the per-install
        // log, whose path it sets (empty when none was opened). Always
        // returns a sink.
        std::function<ProgressSink(const ProgressSink& inner, const std::string& installDir, std::string& logPath)>
            WrapInstallLog;
        // ManifestCheckpointProgress around inner with the checkpoint callback.
        std::function<ProgressSink(const ProgressSink& inner, std::function<void()> checkpoint)> WrapCheckpoints;
        // WriteInstallManifest: the manifest path, or none; never throws.
        std::function<std::optional<std::string>(Input::InstallationOptions& options,
                                                 const Install::FrameworkDeployResult* deployResult,
                                                 ManifestStatus status, const std::optional<std::string>& failureCode,
                                                 const ProgressSink& progress)>
            WriteInstallManifest;
        // InstallManifestWriter::PrepareUninstallScript.
        std::function<void(const std::string& installDir, const ProgressSink& progress)> PrepareUninstallScript;
        // The MAIN bootstrap; setup error 9 when the management UI does not
        // come up or stay up.
        std::function<void(Input::InstallationOptions& options, const Install::FrameworkInstallResult& framework,
                           const ProgressSink& progress, std::stop_token cancellation)>
            BootstrapMainInstance;
        // The federation registration step (records the outcome in options).
        std::function<void(Input::InstallationOptions& options, const Install::FrameworkInstallResult& framework,
                           const ProgressSink& progress, std::stop_token cancellation)>
            RegisterWithMain;
    };

    InstallerOrchestrator() = default;
    explicit InstallerOrchestrator(Collaborators with) : with_(std::move(with)) {}

    // ---- The install road ----

    // One install from validated options to a running instance. Returns true
    // when every step ran; every stop is an exception (setup errors as
    // InstallationAbortedException), never false. instanceStoreToken
    // authorises the store's instance API for the base apps; without it they
    // are skipped. It is passed on unchanged and never reported.
    bool RunAsync(Input::InstallationOptions& options, const ProgressSink& progress, std::stop_token cancellation = {},
                  const std::optional<std::string>& instanceStoreToken = std::nullopt) const;

    // ---- Runtime preflight, platform defaults and port checks ----

    static constexpr std::chrono::seconds ListRuntimesTimeout{30};
    static constexpr std::chrono::seconds StoreClientTimeout{60};
    // How long a reinstall waits, once it stopped the old hosts, for them to
    // let go of the ports it keeps.
    static constexpr std::chrono::seconds kOldHostPortRelease{5};
    static constexpr const char* DevStoreBaseUrl = "http://localhost:5055";

    // Where the dotnet host is looked for.
    struct DotnetHostSearch {
        std::string OwnExecutablePath;
        std::string DotnetRoot;
        std::vector<std::string> FixedLocations;
        std::string PathVariable;
        // This process's executable, DOTNET_ROOT, the fixed host locations and PATH.
        static DotnetHostSearch FromEnvironment();
    };

    struct RuntimeCheck {
        DotnetHostSearch Search = DotnetHostSearch::FromEnvironment();
        std::chrono::milliseconds Timeout = ListRuntimesTimeout;
    };

    // The .NET 10 runtime download page named in the preflight messages.
    static std::string DotnetDownloadPage();
    // The store endpoint of this build (the default of the store base URL).
    static std::string BuiltInStoreEndpoint();

    static void ApplyPlatformProfileDefaults(Input::InstallationOptions& options, const ProgressSink& progress = {});
    // The installer itself when it is named "dotnet"; else the first
    // executable regular file among DOTNET_ROOT/dotnet, the fixed locations
    // and PATH entries + "/dotnet". Relative DOTNET_ROOT and PATH entries are
    // skipped, so the result never depends on the working directory.
    static std::optional<std::string> ResolveDotnetHost();
    static std::optional<std::string> ResolveDotnetHost(const DotnetHostSearch& search);
    // Runs "dotnet --list-runtimes" under the time limit; setup error 17 when
    // no host is found, the listing fails, or a required runtime is missing.
    static void RunRuntimePreflight(const ProgressSink& progress);
    static void RunRuntimePreflight(const ProgressSink& progress, const RuntimeCheck& check);
    static std::vector<std::string> MissingRuntimePackages(const std::string& listRuntimesOutput);
    // Setup error 5 unless the port is free or belongs to this installation
    // (accepted without a line: port planning named it).
    static void EnsurePortIsFree(int port, const std::string& label, const Input::InstallationOptions& options,
                                 const ProgressSink& progress, const Collaborators& with = Collaborators());
    // First port of [app + 100, app + 109] (not above 65535) without a
    // listener; setup error 5 when there is none.
    static int ResolveUpgradeServicePort(int appPort);
    static void ApplyModeDefaults(Input::InstallationOptions& options, const ProgressSink& progress = {});
    // Pinned to the store pin (the configured "SetupCrypto:StoreSpkiPinBase64",
    // else the build's) when there is one; otherwise an ordinary client
    // (system trust) with a 60-second time-out. A pin that is not Base64 of
    // 32 bytes stops the install (setup error 1). Owned by the caller.
    static std::unique_ptr<Support::Http::HttpClient> BuildFrameworkHttpClient(const std::string& configuredPin = {});
    // Blank: "./payload.zip"; absolute: unchanged; relative: beside the
    // installer's executable.
    static std::string ResolvePayloadPath(const std::optional<std::string>& configured);
    static std::string ResolvePayloadPath(const std::optional<std::string>& configured,
                                          const std::string& executableDirectory);
    // A request that got no answer (time-outs included) or a socket error
    // anywhere in the chain of causes.
    static bool IsNetworkError(const std::exception& failure);

    // ---- Ownership passes and the host configuration ownership gate ----

    static void EnsureInstanceTreeOwnership(const Input::InstallationOptions& options, const ProgressSink& progress,
                                            const std::string& label, const Collaborators& with = Collaborators());
    static void EnsureHostTreeOwnership(const Input::InstallationOptions& options, const ProgressSink& progress,
                                        const std::string& label, const Collaborators& with = Collaborators());
    static void RestartInstanceHosts(Input::InstallationOptions& options, const ProgressSink& progress,
                                     const Collaborators& with = Collaborators());
    // Setup error 12 (after a partial manifest) when a host "appsettings.json"
    // is not owned by the service account; other mismatches are reported.
    static void VerifyHostConfigOwnership(const Input::InstallationOptions& options,
                                          const Install::FrameworkDeployResult* deployResult,
                                          const ProgressSink& progress, const Collaborators& with = Collaborators());

    // ---- Access summary ----

    static void EmitAccessSummary(const Input::InstallationOptions& options, const ProgressSink& progress,
                                  const Collaborators& with = Collaborators());
    // What finishes an install whose provisioning stopped (the summary and
    // the result record say it).
    static constexpr const char* NotProvisionedRemedy =
        "Fix the cause (see the \"[provision] failed\" line) and run the same setup command again with --force: "
        "it provisions what is missing and keeps what is there.";
    // Up, non-loopback interfaces' IPv4 addresses, without 127.* and
    // 169.254.*, each once, in interface order.
    static std::vector<std::string> ListRemoteIPv4Addresses();
    // The address the Application Service binds its app port on: --app-bind
    // when given, else loopback for a MAIN and every interface for a
    // secondary. The deployment and the summary both take it from here.
    static std::string ResolveAppBindAddress(const Input::InstallationOptions& options);

    // ---- Instance identity and version layout ----

    static std::optional<std::string> ResolveInstanceRootDir(const Input::InstallationOptions& options);
    static std::string ResolveOwnPortalUrl(const Input::InstallationOptions& options);
    // The instance's fingerprint (instance copy first, then the
    // installation's; a new one when neither exists), written to both.
    static std::string ResolveOrCreateInstanceId(const std::string& installDir,
                                                 const std::optional<std::string>& instanceRoot);
    // Below installRoot no link is followed in any component.
    static std::optional<std::string> TryReadInstanceFingerprint(const std::optional<std::string>& path,
                                                                 const std::string& installRoot = {});
    // Never throws; never writes through a link.
    static void WriteInstanceFingerprint(const std::string& path, const std::string& value,
                                         const std::string& installRoot = {});
    static void EnsureInstanceVersionLayout(const Input::InstallationOptions& options,
                                            const std::optional<std::string>& frameworkVersion,
                                            const ProgressSink& progress);
    // On a reinstall over an existing instance: each directory of the
    // instance that the install writes into ("Version", "Version/Current",
    // "Settings", "Sites", ...) that the account replaced by a link or a file
    // is removed (a link itself, never what it points to) and made anew, one
    // "[warn] " line each. Nothing outside the instance is touched.
    static void ReclaimInstanceDirectories(const Input::InstallationOptions& options, const ProgressSink& progress);

    // ---- Store endpoint and instance store key ----

    // The configured store base URL without trailing "/"; throws
    // std::invalid_argument when none is configured.
    static std::string ResolveStoreBaseUrl(const Input::InstallationOptions& options);
    // Operator override, installer pin, or the store catalog (asked only over
    // HTTPS, or plain HTTP to a loopback store in mode "dev"); "" for none.
    static std::string ResolveInstanceStorePublicKeyAsync(const Input::InstallationOptions& options,
                                                          const std::optional<std::string>& storeBaseUrl,
                                                          const ProgressSink& progress,
                                                          const Collaborators& with = Collaborators(),
                                                          std::stop_token cancellation = {});

private:
    Collaborators with_;
};

}  // namespace Setup::Core::Services
