#include "Setup.Core/Services/InstallerOrchestrator.h"

#include <stdexcept>

#include "Setup.Core/Services/InstallerOrchestratorManifest.h"
#include "Setup.Platform/ServiceRegistrar.h"

namespace Setup::Core::Services {

namespace {
[[noreturn]] void NotBuiltYet(const std::string& what) {
    throw std::logic_error(what + " is not built yet.");
}
}  // namespace

InstallerOrchestrator::Collaborators::Collaborators() {
    ChownRecursive = [](const std::string& account, const std::string& path) {
        Setup::Platform::ServiceRegistrar::ChownRecursive(account, path);
    };
    RestartUnit = [](const std::string& unit, const ProgressSink& progress) {
        Setup::Platform::ServiceRegistrar(progress).Restart(unit);
    };
    EnsureHostTreeOwnership = [](const std::string&, const std::string&, const std::string&, const ProgressSink&) {
        NotBuiltYet("The host-tree ownership pass");
    };
    VerifyHostTreeOwnership = [](const std::string&, const std::string&,
                                 const ProgressSink&) -> std::vector<std::string> {
        NotBuiltYet("The host-tree ownership check");
    };
    WritePartialInstallManifest = [](const InstallationOptions& options, const Install::FrameworkDeployResult* result,
                                     const std::string& failureCode, const ProgressSink& progress) {
        // The writer may only fill in the deploy options' blank instance name.
        InstallationOptions copy = options;
        InstallerOrchestratorManifest::WriteInstallManifest(copy, result, Install::InstallManifestStatus::Partial,
                                                            failureCode, progress);
    };
    CreateStoreClient = [] { return BuildFrameworkHttpClient(); };
    ListRemoteIPv4Addresses = [] { return InstallerOrchestrator::ListRemoteIPv4Addresses(); };
}

}  // namespace Setup::Core::Services
