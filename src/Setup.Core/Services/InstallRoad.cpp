// The install road: one install from validated options to a running
// instance, step by step, with the install manifest written at its
// checkpoints. Every stop is an exception that travels up to the install
// command; problems that do not stop the install are "[warn] " lines.
#include <filesystem>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Input/OfflinePayload.h"
#include "Setup.Core/Install/Manifest/InstallManifestWriter.h"
#include "Setup.Core/Install/Framework/InstallLayoutRouter.h"
#include "Setup.Core/Install/Framework/KeptDownloadDirectory.h"
#include "Setup.Core/Install/Instance/InstanceProvisioner.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Support/Http/PartialDownload.h"
#include "Support/Process.h"
#include "Support/Text.h"

namespace fs = std::filesystem;

namespace Setup::Core::Services {

using Errors::InstallationAbortedException;
using Errors::SetupError;
using Errors::SetupErrorCode;
using Support::Text::IsBlank;

namespace {

constexpr const char* EmDash = "\xE2\x80\x94";
// The tail of the fallback line: the operator's payload carries no store signature.
constexpr const char* OfflinePayloadNotice =
    " \xE2\x80\x94 it is not signature-checked: its packages are checked only against the digests of its own "
    "manifest.json";

bool IsDevMode(const std::string& mode) { return Support::Text::EqualsIgnoreCase(mode, "dev"); }

bool FileExists(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The token never leaves the base-app step in a line: whatever a lower layer
// echoes is masked before it reaches the sink.
std::string Mask(std::string text, const std::string& secret) {
    return secret.empty() ? text : Support::Text::ReplaceAll(text, secret, "***");
}

}  // namespace

bool InstallerOrchestrator::RunAsync(Input::InstallationOptions& options, const ProgressSink& progress,
                                     std::stop_token cancellation,
                                     const std::optional<std::string>& instanceStoreToken) const {
    const Collaborators& with = with_;

    // 1. Host checks, reported to the caller only.
    ApplyPlatformProfileDefaults(options, progress);
    with.RunRuntimePreflight(progress);
    // A termination signal stops the road at the next step boundary: no later
    // step runs, and nothing after the interrupted step is recorded as done.
    const auto boundary = [] { Support::ThrowIfInterrupted(); };
    boundary();
    if (options.AppPort == options.WorkflowPort || options.AppPort == options.MgmtPort ||
        options.WorkflowPort == options.MgmtPort)
        throw InstallationAbortedException(
            SetupErrorCode::PortConflict,
            "Duplicate port configuration: app/workflow/management ports must be distinct (app=" +
                std::to_string(options.AppPort) + " wf=" + std::to_string(options.WorkflowPort) +
                " mgmt=" + std::to_string(options.MgmtPort) + ")");
    EnsurePortIsFree(options.AppPort, "app", options, progress, with);
    EnsurePortIsFree(options.WorkflowPort, "workflow", options, progress, with);
    if (options.IsMainInstance) EnsurePortIsFree(options.MgmtPort, "management", options, progress, with);
    boundary();

    // A framework route rebuilds the host directories: with a mount point in
    // one, the run stops here, before its first change (the root's lock and
    // the note of its start included); the rebuild looks again.
    if (!options.TemplateDir || IsBlank(*options.TemplateDir))
        Install::InstallLayoutRouter::RefuseMountedHostDirectories(options.InstallDir);
    // The install root is this run's from before its first write.
    if (with.HoldInstallRoot) with.HoldInstallRoot(options.InstallDir);
    boundary();

    // 2. From here on every line also goes to the per-install log.
    const ProgressSink sink = with.WrapInstallLog(progress, options.InstallDir, options.InstallLogPath);
    auto report = [&](const std::string& line) {
        if (sink) sink(line);
    };
    report("=== Install start: instance='" + options.InstanceName + "' dir='" + options.InstallDir +
           "' appPort=" + std::to_string(options.AppPort) + " wfPort=" + std::to_string(options.WorkflowPort) +
           " mgmtPort=" + std::to_string(options.MgmtPort) + " mode=" + options.Mode + " ===");

    auto writeManifest = [&](const Install::FrameworkDeployResult* deployResult, ManifestStatus status,
                             const std::optional<std::string>& failureCode) {
        return with.WriteInstallManifest(options, deployResult, status, failureCode, sink);
    };

    // 3. First checkpoint; 4. mode defaults.
    writeManifest(nullptr, ManifestStatus::Partial, std::nullopt);
    ApplyModeDefaults(options, sink);
    // A reinstall makes anew what the account replaced by links in the
    // instance's directories, instead of stopping where a link stands.
    if (options.Framework.OverwriteExisting) ReclaimInstanceDirectories(options, sink);

    // 5. What the framework routes need; the bound of every download whose
    // size nobody declares.
    Support::Http::PartialDownload::SetDefaultMaxBytes(options.Framework.DownloadMaxBytes);
    options.Framework.InstallPath = options.InstallDir;
    if (!IsBlank(options.InstanceName)) options.Framework.InstanceName = options.InstanceName;
    if (!IsBlank(options.SetupCrypto.StorePublicKeyBase64))
        options.Framework.StorePublicKeyBase64 = options.SetupCrypto.StorePublicKeyBase64;

    // 6. The store client lives until the road ends, whichever way it ends.
    const std::unique_ptr<Support::Http::HttpClient> storeClient = with.CreateStoreClient(options.SetupCrypto);

    // 7. Verification notice, on every route.
    if (IsBlank(options.SetupCrypto.StorePublicKeyBase64))
        report(std::string("[warn] signature verification skipped, reason: no key ") + EmDash +
               " SetupCrypto:StorePublicKeyBase64 is empty, so NO "
               "framework package signature will be verified during this install. Set "
               "SetupCrypto:StorePublicKeyBase64 in the installer's appsettings.json to the Store's base64 ECDSA "
               "P-256 SPKI public key to close this.");
    else
        report("Framework packages will be verified against the pinned Store ECDSA P-256 key "
               "(SetupCrypto:StorePublicKeyBase64) before extraction.");

    // 8. The payload archive of the offline route and the fallback.
    const std::string payloadPath = ResolvePayloadPath(options.PayloadPath);
    auto loadOffline = [&] {
        return with.LoadOfflinePayload(payloadPath, options.InstallDir, options.Framework.InstanceName, sink,
                                       cancellation, options.Framework.OverwriteExisting,
                                       options.Framework.Extraction);
    };

    // 9. The framework, by the first route whose condition holds.
    Install::FrameworkInstallResult framework;
    std::optional<std::string> layoutVersion;
    if (options.TemplateDir && !IsBlank(*options.TemplateDir)) {
        report("Template mode: seeding instance from " + *options.TemplateDir);
        framework = with.SeedFromTemplate(*options.TemplateDir, options.InstallDir, options.Framework.InstanceName,
                                          options.DbHost, options.Domain, sink, cancellation);
        // An unproven template version copies nothing: the install stops
        // with the seeder's reason instead of deploying an empty instance.
        if (!framework.Success)
            throw InstallationAbortedException(SetupErrorCode::FrameworkUnavailable, framework.Error);
    } else if (options.Offline) {
        report("Offline mode: skipping Store, using payload.zip");
        Input::OfflinePayload::RequireFile(payloadPath);
        framework = loadOffline();
        layoutVersion = framework.Version;
    } else if (IsBlank(options.Framework.StoreBaseUrl)) {
        // No store to ask: the payload beside the binary, when it may be
        // used, or a stop that says what to configure.
        const std::string missing = "No store address is configured (\"Framework:StoreBaseUrl\" in appsettings.json "
                                    "beside the installer)";
        if (!options.AllowOfflineFallback || !FileExists(payloadPath))
            throw InstallationAbortedException(
                SetupErrorCode::FrameworkUnavailable,
                missing + ", so the framework cannot be downloaded. Set the store address there, or install from a "
                          "payload archive with --offline --payload <zip>.");
        report(missing + "; using offline payload.zip" + OfflinePayloadNotice);
        framework = loadOffline();
        layoutVersion = framework.Version;
    } else {
        try {
            framework = with.InstallFrameworkOnline(*storeClient, options.Framework.BearerToken, options.Framework,
                                                    sink, cancellation);
        } catch (const InstallationAbortedException& failure) {
            if (!options.AllowOfflineFallback || !IsNetworkError(failure) || !FileExists(payloadPath)) throw;
            // The payload beside the binary may be older than the release
            // whose download was cut: that download is continued instead.
            if (Install::KeptDownloadDirectory::HasResumableDownload()) {
                report("[warn] Not falling back to " + payloadPath + ": a partial framework download in " +
                       Install::KeptDownloadDirectory::DefaultPath() +
                       " is continued when setup is run again with --force (this run's unfinished install stops a "
                       "rerun without it); remove that directory to install from the payload instead.");
                throw;
            }
            report(std::string("Store unreachable (") + failure.what() + "); trying offline payload.zip" +
                   OfflinePayloadNotice);
            framework = loadOffline();
        }
        layoutVersion = framework.Version;
    }

    if (!IsBlank(framework.Version)) options.InstalledFrameworkVersion = framework.Version;

    // 10, 11. Uninstall script and version layout.
    boundary();
    with.PrepareUninstallScript(options.InstallDir, sink);
    boundary();
    EnsureInstanceVersionLayout(options, layoutVersion, sink);
    boundary();

    // 12. Host services.
    std::optional<Install::FrameworkDeployResult> deployed;
    if (options.SkipServices) {
        report("Service registration skipped (dev bypass: --skip-services)");
    } else {
        // A reinstall that kept ports its installation held stops the
        // instance's old hosts before anything new starts and plans its ports
        // again: a port it kept that is still held once its hosts are gone is
        // someone else's. What the units, configuration files, manifest and
        // nginx site get is planned here.
        if (options.Framework.OverwriteExisting && !options.HeldOwnPorts.empty()) {
            const auto stopped = with.StopOldHosts ? with.StopOldHosts(options, sink) : std::vector<std::string>{};
            try {
                boundary();
                try {
                    if (with.PlanPortsAgain) with.PlanPortsAgain(options, sink);
                } catch (const InstallationAbortedException& failure) {
                    // A port refused now is a failure of this install, which
                    // has written: the manifest records it as any step's.
                    writeManifest(nullptr, ManifestStatus::Partial, SetupError::Code(failure.ErrorCode()));
                    throw;
                }
                boundary();
            } catch (...) {
                // What this run stopped runs again when it stops here (without
                // a line: the refusal's record may be out already).
                if (!stopped.empty() && with.StartOldHosts && !Support::ReceivedTerminationSignal())
                    with.StartOldHosts(stopped, {});
                throw;
            }
        }
        auto& deploy = options.Deploy;
        deploy.InstallPath = options.InstallDir;
        if (!IsBlank(options.InstanceName)) deploy.InstanceName = options.InstanceName;
        deploy.AppPort = options.AppPort;
        deploy.WorkflowPort = options.WorkflowPort;
        deploy.MgmtPort = options.MgmtPort;
        deploy.IsMainInstance = options.IsMainInstance;
        deploy.InstallationType = options.Environment;
        deploy.MainSite = ResolveOwnPortalUrl(options);
        deploy.MainServiceUrl =
            options.IsMainInstance ? std::string() : Support::Text::Trim(options.MainInstanceUrl.value_or(""));
        deploy.BindAddress = ResolveAppBindAddress(options);
        deploy.NodeFingerprint = options.IsMainInstance
                                     ? std::string()
                                     : ResolveOrCreateInstanceId(options.InstallDir, ResolveInstanceRootDir(options));
        try {
            deploy.UpdateStoreBaseUrl = ResolveStoreBaseUrl(options);
        } catch (const std::exception& e) {
            deploy.UpdateStoreBaseUrl = "";
            report(std::string("[warn] Store base URL not configured (") + e.what() + ") " + EmDash +
                   " Update:StoreBaseUrl omitted; the instance will fall back to the host default.");
        }
        deploy.UpdateStorePublicKeyBase64 =
            ResolveInstanceStorePublicKeyAsync(options, deploy.UpdateStoreBaseUrl, sink, with, cancellation);
        boundary();

        // Each service registration line rewrites the manifest, reporting
        // through the tee so the checkpoint's own lines do not come back.
        const ProgressSink checkpoints = with.WrapCheckpoints(
            sink, [&] { writeManifest(nullptr, ManifestStatus::Partial, std::nullopt); });
        try {
            deployed = with.DeployHostServices(deploy, framework.HostDirectories, checkpoints, cancellation);
        } catch (const InstallationAbortedException& failure) {
            writeManifest(nullptr, ManifestStatus::Partial, SetupError::Code(failure.ErrorCode()));
            throw;
        }
        boundary();
        for (const auto& warning : deployed->Warnings) report("[warn] " + warning);

        try {
            with.ProvisionInstance(options.InstallDir, options.InstanceName, "localhost", options.SeedRoot, sink,
                                   cancellation, options.DbConnection);
        } catch (const Errors::NotBuiltException&) {
            throw;
        } catch (const std::exception& e) {
            report(std::string("[provision] failed (non-fatal): ") + e.what());
            // Named in the summary and the result record: a rerun with
            // --force provisions what is missing.
            const auto* incomplete = dynamic_cast<const Install::ProvisioningIncomplete*>(&e);
            options.NotProvisioned = incomplete ? incomplete->Missing() : std::vector<std::string>{};
            if (options.NotProvisioned.empty()) options.NotProvisioned.push_back("part of the instance's provisioning");
            options.ProvisioningFailure = e.what();
        }
        boundary();

        writeManifest(&*deployed, ManifestStatus::Partial, std::nullopt);
        if (!deployed->MissingPrerequisites.empty()) {
            writeManifest(&*deployed, ManifestStatus::Partial, SetupError::Code(SetupErrorCode::FrameworkUnavailable));
            std::string message =
                "Instance runtime prerequisites are missing, so the affected host(s) were NOT registered or started "
                "(starting them would only produce a crash loop):";
            for (const auto& missing : deployed->MissingPrerequisites) message += "\n  - " + missing;
            throw InstallationAbortedException(SetupErrorCode::FrameworkUnavailable, message);
        }
    }
    const Install::FrameworkDeployResult* deployResult = deployed ? &*deployed : nullptr;

    // 13. MAIN bootstrap.
    if (options.IsMainInstance && !options.SkipServices) {
        try {
            with.BootstrapMainInstance(options, framework, sink, cancellation);
        } catch (const InstallationAbortedException& failure) {
            writeManifest(deployResult, ManifestStatus::Partial, SetupError::Code(failure.ErrorCode()));
            throw;
        }
    }

    boundary();
    // 14. Federation: records the outcome; its problems are warnings. The
    // manifest says a registration was sent before it is, so an uninstall of
    // an install cut before this step knows there is nothing to deregister.
    if (!options.IsMainInstance && !options.SkipFederationRegister &&
        !IsBlank(options.MainInstanceUrl.value_or(""))) {
        options.FederationRegisterStarted = true;
        writeManifest(deployResult, ManifestStatus::Partial, std::nullopt);
    }
    with.RegisterWithMain(options, framework, sink, cancellation);
    boundary();

    // 15. The store's base apps.
    int baseAppCount = 0;
    if (options.BaseAppInstall.BaseAppInstallEnabled && !IsDevMode(options.Mode)) {
        const std::string token = instanceStoreToken ? *instanceStoreToken : std::string();
        if (IsBlank(token)) {
            report("Base app install skipped: no instance store token (set ORVANTIS_INSTANCE_STORE_TOKEN). The "
                   "ROVadedu app can be installed later by running setup again or from the management UI.");
        } else {
            const ProgressSink masked = [&](const std::string& line) { report(Mask(line, token)); };
            try {
                report("Installing base apps from Store (ROVadedu)");
                const std::string storeBaseUrl = ResolveStoreBaseUrl(options);
                const std::string instanceRoot =
                    (fs::path(options.InstallDir) / "Apps" / "Instance" / options.InstanceName).string();
                const std::string instanceId = ResolveOrCreateInstanceId(options.InstallDir, instanceRoot);
                const std::unique_ptr<Support::Http::HttpClient> client = with.CreateStoreClient(options.SetupCrypto);
                const auto& override = options.BaseAppInstall.PublicKeyOverrideBase64;
                const std::string key = override && !IsBlank(*override) ? *override
                                                                         : options.SetupCrypto.StorePublicKeyBase64;
                const auto result = with.InstallBaseApps(*client, storeBaseUrl, instanceRoot, instanceId, token, key,
                                                         options.Framework.Extraction, masked, cancellation);
                if (result.Success) {
                    baseAppCount = static_cast<int>(result.InstalledApps.size());
                    for (const auto& app : result.InstalledApps)
                        masked("Base app installed: " + app.Name + " " + app.Version);
                } else {
                    masked("[warn] Base app install failed (non-fatal): " + result.Error);
                }
            } catch (const Errors::NotBuiltException&) {
                throw;
            } catch (const std::exception& e) {
                masked(std::string("[warn] Base app install failed (non-fatal): ") + e.what());
            }
        }
    }

    boundary();
    // 16. New apps belong to the service account; the hosts pick them up.
    if (baseAppCount > 0 && !options.SkipServices) {
        EnsureInstanceTreeOwnership(options, sink, "post base-app install", with);
        boundary();
        RestartInstanceHosts(options, sink, with);
        boundary();
    }

    // 17. Final manifest; 18. access summary.
    const auto path = writeManifest(deployResult, ManifestStatus::Complete, std::nullopt);
    if (!path || IsBlank(*path)) {
        // The manifest is the uninstall's only record of what this install
        // put on the host: without it the run cannot end as a plain success.
        std::string installed = "instance '" + options.InstanceName + "' in " + options.InstallDir;
        if (deployResult && !deployResult->RegisteredHosts.empty())
            installed += " with " + Support::Text::Join(deployResult->RegisteredHosts, ", ");
        if (!IsBlank(options.Deploy.ServiceUser) && !options.SkipServices)
            installed += ", running as '" + options.Deploy.ServiceUser + "'";
        // The remedy comes first: a failure block shows 200 characters.
        throw std::runtime_error(
            "The install manifest " +
            Install::InstallManifestWriter::ResolveManifestPath(options.InstallDir, options.InstanceName) +
            " could not be written (see the warning above): free the space or fix the cause and run the same "
            "install again with --force. Without this file an uninstall cannot find what to remove, although the "
            "install itself finished: " + installed + " is installed.");
    }
    report("Install manifest written: " + *path);
    EmitAccessSummary(options, sink, with);

    // 19. Ownership passes and the gate, after the summary was shown.
    if (!options.SkipServices) {
        boundary();
        EnsureInstanceTreeOwnership(options, sink, "final", with);
        boundary();
        EnsureHostTreeOwnership(options, sink, "final", with);
        boundary();
        Collaborators gate = with;
        gate.WritePartialInstallManifest = [&](const Input::InstallationOptions&,
                                               const Install::FrameworkDeployResult* result,
                                               const std::string& failureCode, const ProgressSink& progressOfGate) {
            with.WriteInstallManifest(options, result, ManifestStatus::Partial, failureCode, progressOfGate);
        };
        VerifyHostConfigOwnership(options, deployResult, sink, gate);
    }
    boundary();
    return true;
}

}  // namespace Setup::Core::Services
