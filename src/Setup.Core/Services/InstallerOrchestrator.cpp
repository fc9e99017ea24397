#include "Setup.Core/Services/InstallerOrchestrator.h"

#include <stdexcept>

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
    WritePartialInstallManifest = [](const InstallationOptions&, const Install::FrameworkDeployResult*,
                                     const std::string&, const ProgressSink&) { NotBuiltYet("The install manifest writer"); };
    CreateStoreClient = [] { return BuildFrameworkHttpClient(); };
    ListRemoteIPv4Addresses = [] { return InstallerOrchestrator::ListRemoteIPv4Addresses(); };
}

}  // namespace Setup::Core::Services
