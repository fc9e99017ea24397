#pragma once
// The install road's federation step: a secondary installation announces
// itself to its MAIN after the deployment, records the outcome in the
// options (FederationStatus, FederationNodeId, FederationFailureDetail) and
// writes the node id the MAIN assigned into the Application Service's
// configuration. A failed registration never stops the install: it is a
// "[warn] " line and the status "failed".
//
// The collaborators are injectable; an empty one takes its default. The
// instance root and the instance fingerprint come from the road's instance
// identity operations, which the road passes in (until then their stand-ins
// throw, so a run ends "failed" rather than registering a wrong node).
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "Setup.Core/Serialization/Records/FederationRecords.h"
#include "Setup.Core/Federation/FederationRegisterClient.h"
#include "Setup.Core/Input/InstallationOptions.h"
#include "Support/Progress.h"

namespace Setup::Core::Services {

// What the step reads from the framework step's result: the framework
// version text and the host directory of the Application Service.
struct FederationFrameworkFacts {
    std::string Version;
    std::optional<std::string> ApplicationServiceDir;
};

struct FederationRegistrationCollaborators {
    // The instance root (InstallDir/Apps/Instance/<name>), none when the
    // instance name is blank.
    std::function<std::optional<std::string>(const Input::InstallationOptions&)> ResolveInstanceRootDir;
    // The instance fingerprint, created on first use.
    std::function<std::string(const std::string& installDir, const std::optional<std::string>& instanceRoot)>
        ResolveOrCreateInstanceId;
    // Default: FederationRegisterClient::ResolveLocalIPv4.
    std::function<std::string()> ResolveLocalIPv4;
    // Default: the host's name.
    std::function<std::string()> MachineName;
    // Default: FederationRegisterClient().RegisterAsync.
    std::function<Federation::FederationRegisterResult(const std::string& mainUrl,
                                                       const Federation::FederationRegisterRequest& request,
                                                       const Support::ProgressSink& progress, std::stop_token)>
        Register;
};

struct FederationRegistrationStep {
    // framework may be null (no framework result).
    static void RegisterWithMainAsync(Input::InstallationOptions& options, const FederationFrameworkFacts* framework,
                                      const Support::ProgressSink& progress, std::stop_token cancellation = {},
                                      const FederationRegistrationCollaborators& collaborators = {});

    // "http://" + local IPv4 (or the machine name) + ":" + AppPort.
    static std::string ResolveOwnGateBaseUrl(const Input::InstallationOptions& options,
                                             const FederationRegistrationCollaborators& collaborators = {});
    // "Development", "Test" or "Production".
    static std::string NormalizeInstanceType(const std::optional<std::string>& text);
    // The Application Service, then the Workflow Service.
    static Serialization::List<Federation::FederationServiceInfo> BuildFederationServices(
        const Input::InstallationOptions& options, const FederationRegistrationCollaborators& collaborators = {});
    // The node id into the instance's Application Service unit, and into
    // the shared configuration unless that holds another instance's values
    // (the service is then restarted to read it from its unit).
    static void PersistNodeIdForInstance(const Input::InstallationOptions& options, const FederationFrameworkFacts* framework,
                                         const std::string& nodeId, const Support::ProgressSink& progress);
    // Fills the empty NodeId slot of the Application Service configuration,
    // read and replaced below installRoot without following a link (mode and
    // owner kept; a link, FIFO or other file there is a warning); never
    // throws.
    static void TryPersistFederationNodeId(const FederationFrameworkFacts* framework, const std::string& nodeId,
                                           const Support::ProgressSink& progress, const std::string& installRoot = "");

    // The node-id slot of the generated configuration.
    static constexpr const char* NodeIdSlot = "\"NodeId\": \"\"";
};

}  // namespace Setup::Core::Services
