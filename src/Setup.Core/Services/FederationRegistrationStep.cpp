/*
 * Registers a secondary installation with its MAIN and stores what comes back.
 * RegisterWithMainAsync first settles the not-applicable and skipped cases. It then fills a
 * FederationRegisterRequest from the collaborators, with Complete supplying any default, sends it,
 * and records the status, node id and failure detail in the options. On success,
 * PersistNodeIdForInstance carries the node id into the instance's unit. Unless another instance
 * holds the shared configuration, it also fills the NodeId slot of the Application Service's
 * appsettings.json through TryPersistFederationNodeId. Texts from the MAIN pass through OneLine
 * before they reach a progress line.
 */
#include "Setup.Core/Services/FederationRegistrationStep.h"

#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Install/SharedHostSettings.h"
#include "Setup.Platform/ServiceRegistrar.h"
#include "Support/Http/HttpClient.h"
#include "Support/AtomicFile.h"
#include "Support/Beneath.h"
#include "Support/Json.h"
#include "Support/Text.h"

namespace Setup::Core::Services {

namespace {

namespace Text = Support::Text;
using Federation::FederationRegisterClient;
using Federation::FederationRegisterRequest;
using Federation::FederationRegisterResult;
using Federation::FederationServiceInfo;

std::string HostName() {
    // The buffer is zeroed and gethostname gets one byte less than its size, so the last byte
    // stays zero and the name is terminated even when truncated. An error gives an empty name.
    char name[HOST_NAME_MAX + 1] = {0};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// The collaborators with every empty one replaced by its default.
FederationRegistrationCollaborators Complete(const FederationRegistrationCollaborators& given) {
    // Works on a copy, so the caller's collaborators are left unchanged.
    FederationRegistrationCollaborators c = given;
    // Without a resolver, the instance root and fingerprint calls throw NotBuiltException.
    // RegisterWithMainAsync rethrows that to its caller instead of recording "failed".
    if (!c.ResolveInstanceRootDir)
        c.ResolveInstanceRootDir = [](const Input::InstallationOptions&) -> std::optional<std::string> {
            throw Setup::Core::Errors::NotBuiltException("Resolving the instance root");
        };
    if (!c.ResolveOrCreateInstanceId)
        c.ResolveOrCreateInstanceId = [](const std::string&, const std::optional<std::string>&) -> std::string {
            throw Setup::Core::Errors::NotBuiltException("Resolving the instance fingerprint");
        };
    // The remaining defaults are real implementations, so only the two identity resolvers must be
    // passed in.
    if (!c.ResolveLocalIPv4) c.ResolveLocalIPv4 = [] { return FederationRegisterClient::ResolveLocalIPv4(); };
    if (!c.MachineName) c.MachineName = HostName;
    if (!c.Register)
        c.Register = [](const std::string& mainUrl, const FederationRegisterRequest& request,
                        const Support::ProgressSink& progress, std::stop_token cancellation) {
            // The client gets a pointer to the request, which outlives the call.
            return FederationRegisterClient().RegisterAsync(mainUrl, &request, progress, cancellation);
        };
    return c;
}

// Each call asks ResolveLocalIPv4 again. A blank address falls back to the machine name, so ""
// becomes the host's name.
std::string LocalHost(const FederationRegistrationCollaborators& c) {
    std::string host = c.ResolveLocalIPv4();
    return Text::IsBlank(host) ? c.MachineName() : host;
}

// Texts that came from the MAIN, for one progress line: a line break or
// another control character in them cannot start a line of its own.
std::string OneLine(std::string text) {
    // The cast to unsigned char keeps bytes 0x80 and above, such as UTF-8 sequences, intact. Only
    // C0 controls and DEL become spaces, so "a\nb" prints as "a b".
    for (char& ch : text)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = ' ';
    return text;
}

using Support::Report;

}  // namespace

std::string FederationRegistrationStep::NormalizeInstanceType(const std::optional<std::string>& text) {
    // Trimmed and compared ignoring case, so " TEST " gives "Test". A null value, a blank one or
    // any other word gives "Production".
    const std::string t = Text::Trim(text.value_or(""));
    if (Text::EqualsIgnoreCase(t, "development")) return "Development";
    if (Text::EqualsIgnoreCase(t, "test")) return "Test";
    return "Production";
}

std::string FederationRegistrationStep::ResolveOwnGateBaseUrl(const Input::InstallationOptions& options,
                                                              const FederationRegistrationCollaborators& collaborators) {
    // Completing here lets a caller pass empty collaborators and still get the default local
    // address.
    const auto c = Complete(collaborators);
    return "http://" + LocalHost(c) + ":" + std::to_string(options.AppPort);
}

Serialization::List<FederationServiceInfo> FederationRegistrationStep::BuildFederationServices(
    const Input::InstallationOptions& options, const FederationRegistrationCollaborators& collaborators) {
    const auto c = Complete(collaborators);
    const std::string host = LocalHost(c);
    // Trailing slashes or backslashes are dropped, so "/opt/x/" yields paths like
    // "/opt/x/Services/Application Service" with no doubled separator.
    std::string root = options.InstallDir;
    while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();

    // Both entries share one host, so their URLs differ only by port. The title carries the
    // instance name in parentheses.
    auto entry = [&](std::string name, const std::string& title, int port, const std::string& directory,
                     const std::string& type) {
        FederationServiceInfo s;
        s.Name = std::move(name);
        s.Title = title + " (" + options.InstanceName + ")";
        s.Port = port;
        s.Url = "http://" + host + ":" + std::to_string(port);
        s.Path = root + "/" + "Services" + "/" + directory;
        s.ServiceType = type;
        return s;
    };
    // The units are named after this instance even when the road deployed
    // nothing (--skip-services) and the deploy options kept their default.
    auto deploy = options.Deploy;
    // A non-blank instance name overrides the deploy options' own, so the unit names match the
    // ones the instance's services are registered under.
    if (!Text::IsBlank(options.InstanceName)) deploy.InstanceName = options.InstanceName;
    return {
        entry(deploy.ResolveApplicationServiceName(), "Orvantis Application Service", options.AppPort,
              "Application Service", "Application"),
        entry(deploy.ResolveWorkflowServiceName(), "Orvantis Workflow Service", options.WorkflowPort,
              "Workflow Service", "Workflow"),
    };
}

void FederationRegistrationStep::TryPersistFederationNodeId(const FederationFrameworkFacts* framework,
                                                            const std::string& nodeId,
                                                            const Support::ProgressSink& progress,
                                                            const std::string& installRoot) {
    // A blank id or a missing framework result means nothing to write.
    if (Text::IsBlank(nodeId) || !framework) return;
    try {
        const auto& directory = framework->ApplicationServiceDir;
        if (!directory || Text::IsBlank(*directory)) return;
        const std::string path = (std::filesystem::path(*directory) / "appsettings.json").string();
        // The service account owns this directory: the file is walked to from
        // the install root, never through a link, and a FIFO there is refused
        // instead of waited on.
        std::optional<std::pair<Support::BeneathRoot, std::string>> at;
        try {
            // OpenBeneath walks from the install root without following links. A file Stat rejects
            // ends the method silently.
            at.emplace(Support::OpenBeneath(installRoot, path));
            if (!at->first.Stat(at->second)) return;
        } catch (const std::system_error& e) {
            // A missing file or directory is a silent return. Any other system error goes on to
            // the outer catch and becomes a warning.
            if (e.code() == std::errc::no_such_file_or_directory) return;
            throw;
        }
        const auto& [held, rel] = *at;
        std::string text = held.Read(rel);
        // An already filled slot is absent too, so a second run warns and leaves the file
        // untouched.
        if (text.find(NodeIdSlot) == std::string::npos) {
            Report(progress,
                   "[warn] [federation] the Application.Service config carries no empty NodeId slot — the heartbeat "
                   "will identify this node by fingerprint instead.");
            return;
        }
        // The JSON writer's escaping: quotes, backslashes and control
        // characters in the id cannot break the document.
        const std::string quoted = Support::Json::Quote(nodeId);
        const std::string filled = "\"NodeId\": " + quoted;
        // Every empty slot is replaced; the id "abc" gives "NodeId": "abc".
        text = Text::ReplaceAll(std::move(text), NodeIdSlot, filled);
        // A fresh file renamed into place, mode and owner kept: the service
        // account owns this directory, so the file is never written through.
        held.WriteAtomic(rel, text);
        Report(progress, "[federation] NodeId written to " + path);
    } catch (const std::exception& e) {
        Report(progress, std::string("[warn] [federation] could not persist the NodeId (") + e.what() +
                             "); the heartbeat will identify this node by fingerprint.");
    }
}

void FederationRegistrationStep::PersistNodeIdForInstance(const Input::InstallationOptions& options,
                                                          const FederationFrameworkFacts* framework,
                                                          const std::string& nodeId,
                                                          const Support::ProgressSink& progress) {
    using Install::SharedHostSettings;
    constexpr auto host = SharedHostSettings::Host::ApplicationService;
    // A blank id writes neither the unit nor the shared configuration.
    if (Text::IsBlank(nodeId)) return;
    bool carried = false;
    try {
        // A failed unit write leaves carried false, which later suppresses the restart.
        carried = SharedHostSettings::CarryIntoUnit(options.InstanceName, host,
                                                    {{"Settings:Federation:NodeId", nodeId}}, progress);
    } catch (const std::exception& e) {
        Report(progress, std::string("[warn] [federation] could not write the NodeId into the unit (") + e.what() +
                             ").");
    }
    std::optional<std::string> holder;
    // OtherHolder is asked only when the service directory is known. Otherwise holder stays empty,
    // and TryPersistFederationNodeId returns on its own for the missing directory.
    if (framework && framework->ApplicationServiceDir && !Text::IsBlank(*framework->ApplicationServiceDir))
        holder = SharedHostSettings::OtherHolder(
            options.InstallDir, options.InstanceName, host,
            (std::filesystem::path(*framework->ApplicationServiceDir) / "appsettings.json").string());
    // No other instance holds the file, so the shared configuration is filled in place and no
    // restart is needed.
    if (!holder) {
        TryPersistFederationNodeId(framework, nodeId, progress, options.InstallDir);
        return;
    }
    // The shared file keeps the other instance's values; this instance's
    // Application Service reads its node id from its unit once restarted.
    Report(progress, "[federation] NodeId not written to the shared Application.Service config (it holds instance '" +
                         *holder + "'); it is in this instance's unit.");
    // Restarting is pointless if the unit never got the id.
    if (!carried) return;
    auto deploy = options.Deploy;
    // The same name override as in BuildFederationServices, so the restarted unit is this
    // instance's one.
    if (!Text::IsBlank(options.InstanceName)) deploy.InstanceName = options.InstanceName;
    try {
        Platform::ServiceRegistrar(progress).Restart(deploy.ResolveApplicationServiceName());
    } catch (const std::exception& e) {
        Report(progress, std::string("[warn] [federation] the Application.Service could not be restarted (") +
                             e.what() + "); it takes its node id at its next start.");
    }
}

void FederationRegistrationStep::RegisterWithMainAsync(Input::InstallationOptions& options,
                                                       const FederationFrameworkFacts* framework,
                                                       const Support::ProgressSink& progress,
                                                       std::stop_token cancellation,
                                                       const FederationRegistrationCollaborators& collaborators) {
    // The main instance does not register with itself and reports nothing.
    if (options.IsMainInstance) {
        options.FederationStatus = "not-applicable";
        return;
    }
    if (options.SkipFederationRegister) {
        options.FederationStatus = "skipped";
        Report(progress,
               "[federation] registration skipped (--skip-federation-register). Add this node from the MAIN console "
               "before it can be managed there.");
        return;
    }
    // The URL is trimmed; an absent or blank one is "skipped", with a warning.
    const std::string main = Text::Trim(options.MainInstanceUrl.value_or(""));
    if (main.empty()) {
        options.FederationStatus = "skipped";
        Report(progress, "[warn] [federation] no MAIN URL on this secondary install — nothing to register with.");
        return;
    }

    try {
        const auto c = Complete(collaborators);
        FederationRegisterRequest request;
        // The root is resolved first because the fingerprint call takes it. When the root is none
        // or empty, InstancePath falls back to InstallDir.
        const std::optional<std::string> instanceRoot = c.ResolveInstanceRootDir(options);
        request.NodeFingerprint = c.ResolveOrCreateInstanceId(options.InstallDir, instanceRoot);
        request.ServerName = c.MachineName();
        request.ServerIp = c.ResolveLocalIPv4();
        request.InstanceName = options.InstanceName;
        request.InstancePath = instanceRoot && !instanceRoot->empty() ? *instanceRoot : options.InstallDir;
        // The base URL, ServerIp and services each query the local address again through the
        // completed collaborators.
        request.BaseUrl = ResolveOwnGateBaseUrl(options, c);
        request.InstanceType = NormalizeInstanceType(options.Environment);
        // Without a framework result the version is sent empty.
        request.FrameworkVersion = framework ? framework->Version : std::string();
        request.Services = BuildFederationServices(options, c);

        // Register returns its result directly; a thrown exception lands in the std::exception
        // handler below.
        const FederationRegisterResult result = c.Register(main, request, progress, cancellation);
        if (result.Success) {
            // Success clears any earlier failure detail and persists the id before reporting, so
            // persistence warnings come first.
            options.FederationStatus = "pending";
            options.FederationNodeId = result.NodeId;
            options.FederationFailureDetail = "";
            PersistNodeIdForInstance(options, framework, result.NodeId, progress);
            Report(progress, "[info] Registered with MAIN as PENDING — approve it in the MAIN console.");
            Report(progress, "[federation] nodeId=" + OneLine(result.NodeId) + " status=" + OneLine(result.Status) +
                                 " main=" + Support::Http::DisplayUrl(main));
        } else {
            options.FederationStatus = "failed";
            // The MAIN's message is stored unfiltered; only the progress line passes through
            // OneLine.
            options.FederationFailureDetail = result.Message;
            Report(progress, "[warn] [federation] " + result.ErrorCode + ": " + OneLine(result.Message));
            Report(progress,
                   "[warn] [federation] the install is COMPLETE and this node runs normally; it just will not appear "
                   "in the MAIN console until it is registered. Re-run setup once MAIN is reachable, or add the node "
                   "from the MAIN console.");
        }
    } catch (const Setup::Core::Errors::NotBuiltException&) {
        // Rethrown untouched, so FederationStatus keeps whatever value it had on entry.
        throw;
    } catch (const std::exception& e) {
        // Any other exception marks the registration "failed", keeping its text as the detail.
        options.FederationStatus = "failed";
        options.FederationFailureDetail = e.what();
        Report(progress, std::string("[warn] [federation] FEDERATION_REGISTER_FAILED: ") + OneLine(e.what()));
    }
}

}  // namespace Setup::Core::Services
