/*
 * Binds every default collaborator of the orchestrator: each member gets a lambda or function
 * pointer that builds the matching install component for one call and forwards its arguments.
 * RunAsync reaches each outside effect through these members, so replacing one member changes only
 * that step. Some defaults work as pairs: StopOldHosts returns the units it stopped, and
 * StartOldHosts takes that list back when the road stops before the new hosts are deployed.
 * WrapInstallLog both returns a sink and writes the log path into its out parameter, and RunAsync
 * reads that path from the options afterwards.
 */
#include "Setup.Core/Services/InstallerOrchestrator.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Install/Deploy/FrameworkDeployer.h"
#include "Setup.Core/Install/Uninstall/InstanceUninstaller.h"
#include "Setup.Core/Install/Framework/FrameworkInstaller.h"
#include "Setup.Core/Install/Manifest/InstallManifestWriter.h"
#include "Setup.Core/Install/InstanceTreeFiles.h"
#include "Setup.Core/Install/Instance/InstanceProvisioner.h"
#include "Setup.Core/Install/Framework/OfflineFrameworkLoader.h"
#include "Setup.Core/Install/Instance/StoreAppInstaller.h"
#include "Setup.Core/Install/Instance/TemplateInstanceSeeder.h"
#include "Setup.Core/Services/FederationRegistrationStep.h"
#include "Setup.Core/Services/InstallLogTee.h"
#include "Setup.Core/Services/InstallerOrchestratorManifest.h"
#include "Setup.Core/Services/MainBootstrap.h"
#include "Setup.Core/Services/ManifestCheckpointProgress.h"
#include "Setup.Platform/Net/PortUtil.h"
#include "Support/Process.h"
#include "Setup.Platform/ServiceRegistrar.h"

namespace Setup::Core::Services {

namespace {
// Looks up the application-service host directory in the framework result, giving nullopt when the
// route recorded none; the main bootstrap and the federation registration both take the directory
// in this optional form.
std::optional<std::string> ApplicationServiceDirectory(const Install::FrameworkInstallResult& framework) {
    auto found = framework.HostDirectories.find(Install::FrameworkCategoryKind::ApplicationService);
    if (found == framework.HostDirectories.end()) return std::nullopt;
    return found->second;
}
}  // namespace

InstallerOrchestrator::Collaborators::Collaborators() {
    SeedFromTemplate = [](const std::string& templateDir, const std::string& installDir,
                          const std::string& instanceName, const std::optional<std::string>& dbHost,
                          const std::optional<std::string>& domain, const ProgressSink& progress,
                          std::stop_token cancellation) {
        // An absent database host or domain reaches the seeder as an empty string.
        return Install::TemplateInstanceSeeder().SeedAsync(templateDir, installDir, instanceName,
                                                           dbHost.value_or(""), domain.value_or(""), progress,
                                                           cancellation);
    };
    LoadOfflinePayload = [](const std::string& payloadPath, const std::string& installDir,
                            const std::string& instanceName, const ProgressSink& progress,
                            std::stop_token cancellation, bool overwriteExisting,
                            const Zip::ExtractOptions& extraction) {
        return Install::OfflineFrameworkLoader().LoadFromPayloadAsync(payloadPath, installDir, instanceName, progress,
                                                                      cancellation, overwriteExisting, extraction);
    };
    InstallFrameworkOnline = [](Support::Http::HttpClient& storeClient, const std::string& bearerToken,
                                const Install::FrameworkInstallOptions& framework, const ProgressSink& progress,
                                std::stop_token cancellation) {
        // The store's pin (when there is one) is for the store alone: the
        // NuGet feeds are other servers, checked against the system's CAs.
        Support::Http::HttpClientSettings feedSettings;
        feedSettings.Timeout = StoreClientTimeout;
        // The feeds client exists only for this call; the installer holds pointers to both
        // clients, and RunAsync finishes before the lambda returns, so neither pointer outlives
        // its client.
        const Support::Http::HttpClient feeds(feedSettings);
        Install::FrameworkInstaller installer(&storeClient, nullptr, bearerToken, &feeds);
        return installer.RunAsync(framework, progress, cancellation);
    };
    DeployHostServices = [](const Install::FrameworkDeployOptions& deploy, const HostDirectories& directories,
                            const ProgressSink& progress, std::stop_token cancellation) {
        Install::FrameworkDeployer deployer;
        // Only the count reaches the deployer: the names the uninstaller collects in consumers are
        // dropped when the lambda returns.
        deployer.CountOtherAccountUsers = [](const Install::InstallManifest& manifest, const std::string& installDir) {
            std::vector<std::string> consumers;
            return Install::InstanceUninstaller::CountOtherSharedResourceConsumers(manifest, installDir, false,
                                                                                   consumers);
        };
        return deployer.DeployAsync(deploy, directories, progress, cancellation);
    };
    InstallBaseApps = [](Support::Http::HttpClient& client, const std::string& storeBaseUrl,
                         const std::string& instanceRoot, const std::string& instanceId, const std::string& token,
                         const std::string& storePackageKey, const Orvantis::Common::Zip::ArchiveLimits& limits,
                         const ProgressSink& progress, std::stop_token cancellation) {
        return Install::StoreAppInstaller(client, limits).InstallAsync(storeBaseUrl, instanceRoot, instanceId, token,
                                                               storePackageKey, progress, cancellation);
    };
    ProvisionInstance = [](const std::string& installDir, const std::string& instanceName,
                           const std::string& siteHost, const std::string& seedRoot, const ProgressSink& progress,
                           std::stop_token cancellation, const std::optional<std::string>& dbConnection) {
        // An absent connection string is passed on as an empty string.
        Install::InstanceProvisioner().ProvisionAsync(installDir, instanceName, siteHost, seedRoot, progress,
                                                      cancellation, dbConnection.value_or(""));
    };

    ChownRecursive = [](const std::string& account, const std::string& path, const ProgressSink& progress) {
        // Along with the account and path, the install root found above path is passed to the
        // registrar.
        Setup::Platform::ServiceRegistrar::ChownRecursive(account, path, Install::InstanceTreeFiles::InstallRootAbove(path),
                                                          progress);
    };
    RestartUnit = [](const std::string& unit, const ProgressSink& progress) {
        Setup::Platform::ServiceRegistrar(progress).Restart(unit);
    };
    EnsureHostTreeOwnership = [](const std::string& installDir, const std::string& account, const std::string& label,
                                 const ProgressSink& progress) {
        Install::FrameworkDeployer::EnsureHostTreeOwnership(installDir, account, label, progress);
    };
    VerifyHostTreeOwnership = [](const std::string& installDir, const std::string& account,
                                 const ProgressSink& progress) {
        return Install::FrameworkDeployer::VerifyHostTreeOwnership(installDir, account, progress);
    };
    WritePartialInstallManifest = [](const Input::InstallationOptions& options, const Install::FrameworkDeployResult* result,
                                     const std::string& failureCode, const ProgressSink& progress) {
        // The writer may only fill in the deploy options' blank instance name.
        Input::InstallationOptions copy = options;
        // RunAsync's ownership gate replaces this member with one that writes through the caller's
        // own options instead of a copy.
        InstallerOrchestratorManifest::WriteInstallManifest(copy, result, Install::InstallManifestStatus::Partial,
                                                            failureCode, progress);
    };
    CreateStoreClient = [](const Crypto::SetupCryptoOptions& crypto) {
        // Each call returns a new client pinned to the configured store SPKI; RunAsync creates one
        // for the framework and another for the base apps.
        return BuildFrameworkHttpClient(crypto.StoreSpkiPinBase64);
    };
    ListRemoteIPv4Addresses = [] { return InstallerOrchestrator::ListRemoteIPv4Addresses(); };

    StopOldHosts = [](const Input::InstallationOptions& options, const ProgressSink& progress) {
        // The names are cut to the first PortPlanner::HostRoles entries; resize pads with empty
        // names when there are fewer.
        auto units = Install::InstanceUninstaller::ResolveServiceNames(options.InstanceName);
        units.resize(Input::PortPlanner::HostRoles);
        std::vector<std::string> stopped;
        const Setup::Platform::ServiceRegistrar registrar(progress);
        for (const auto& unit : units)
            if (Setup::Platform::ServiceRegistrar::AnyActive({unit})) {
                registrar.Stop(unit);
                stopped.push_back(unit);
            }
        // A stopped host's listeners close as its processes end; one that
        // hands its socket to a child may hold it a moment longer. What still
        // holds a kept port after that is someone else's.
        if (!stopped.empty()) {
            // The deadline is shared by all kept ports, not given to each one: a slow first port
            // leaves less time for the next. Each port is polled every 50 ms. The wait ends early
            // on a termination signal. Reaching the deadline is not an error here; a port still
            // held is left to RunAsync's port planning to refuse.
            const auto until = std::chrono::steady_clock::now() + kOldHostPortRelease;
            for (const int port : options.HeldOwnPorts)
                while (!Setup::Platform::Net::PortUtil::IsPortAvailable(port) &&
                       std::chrono::steady_clock::now() < until && !Support::ReceivedTerminationSignal())
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return stopped;
    };
    StartOldHosts = [](const std::vector<std::string>& units, const ProgressSink& progress) {
        const Setup::Platform::ServiceRegistrar registrar(progress);
        // A failed start becomes a warning line, so the remaining units are still started;
        // RunAsync calls this from a catch block and then rethrows its own error.
        for (const auto& unit : units) try {
                registrar.Start(unit);
            } catch (const std::exception& e) {
                if (progress) progress("[warn] " + unit + " could not be started again: " + e.what());
            }
    };
    RunRuntimePreflight = [](const ProgressSink& progress) { InstallerOrchestrator::RunRuntimePreflight(progress); };
    // logPath is an out parameter: RunAsync passes options.InstallLogPath, which receives the
    // tee's log path, or an empty string when no log could be opened. The returned sink holds the
    // tee alive for as long as the sink exists.
    WrapInstallLog = [](const ProgressSink& inner, const std::string& installDir, std::string& logPath) {
        auto tee = InstallLogTee::Wrap(inner, installDir);
        logPath = tee->LogPath();
        return tee->AsSink();
    };
    WrapCheckpoints = [](const ProgressSink& inner, std::function<void()> checkpoint) {
        // The checkpoint callback is moved into the wrapper; RunAsync passes one that rewrites the
        // partial manifest, and the wrapper reports to inner.
        return std::make_shared<ManifestCheckpointProgress>(inner, std::move(checkpoint))->AsSink();
    };
    WriteInstallManifest = &InstallerOrchestratorManifest::WriteInstallManifest;
    PrepareUninstallScript = &Install::InstallManifestWriter::PrepareUninstallScript;
    BootstrapMainInstance = [](Input::InstallationOptions& options, const Install::FrameworkInstallResult& framework,
                               const ProgressSink& progress, std::stop_token cancellation) {
        // The application-service directory may be nullopt; the bootstrap receives it as it is,
        // together with the installed framework version.
        MainBootstrap::BootstrapMainInstanceAsync(options, framework.Version, ApplicationServiceDirectory(framework),
                                                  progress, cancellation);
    };
    RegisterWithMain = [](Input::InstallationOptions& options, const Install::FrameworkInstallResult& framework,
                          const ProgressSink& progress, std::stop_token cancellation) {
        // facts is passed by address and lives only until RegisterWithMainAsync returns.
        FederationFrameworkFacts facts{framework.Version, ApplicationServiceDirectory(framework)};
        FederationRegistrationCollaborators steps;
        // The registration step resolves the instance root and identity with the orchestrator's
        // static functions, the same ones RunAsync uses for the deploy options' node fingerprint.
        steps.ResolveInstanceRootDir = &InstallerOrchestrator::ResolveInstanceRootDir;
        steps.ResolveOrCreateInstanceId = &InstallerOrchestrator::ResolveOrCreateInstanceId;
        FederationRegistrationStep::RegisterWithMainAsync(options, &facts, progress, cancellation, steps);
    };
}

}  // namespace Setup::Core::Services
