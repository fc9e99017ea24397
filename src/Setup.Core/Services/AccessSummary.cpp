// The block of text that closes an install: where the management UI answers,
// which port must be open, and where the installation lives.
#include <algorithm>

#include "Setup.Core/Install/Deploy/InstanceConfigGenerator.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Setup.Platform/Net/NetworkInterfaces.h"
#include "Support/Text.h"
#include "Support/Url.h"

namespace Setup::Core::Services {

namespace {
constexpr const char* Rule = "========================================================";

enum class Exposure { Loopback, AllInterfaces, OneAddress };

// What a bound host opens a port to.
Exposure ExposureOf(std::string_view host) {
    // Strips the brackets of an IPv6 literal, so "[::1]" is compared as "::1". Requiring more than
    // two characters leaves "[]" as it is.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // These wildcard hosts bind every interface.
    if (host == "0.0.0.0" || host == "::" || host == "*" || host == "+") return Exposure::AllInterfaces;
    if (Support::Url::IsLoopbackHost(host)) return Exposure::Loopback;
    return Exposure::OneAddress;
}

// One line per port: what listens where, as the unit binds it.
std::string PortLine(const std::string& what, int port, const std::string& host) {
    const std::string head = "  " + what + " port " + std::to_string(port);
    switch (ExposureOf(host)) {
    case Exposure::Loopback:
        return head + " is loopback-only (" + host + ") and stays internal.";
    case Exposure::AllInterfaces:
        return head + " listens on all interfaces (" + host +
               "): other machines reach it unless the firewall blocks it.";
    case Exposure::OneAddress:
        break;
    }
    // OneAddress breaks out of the switch and lands here, naming the single address the port is
    // reachable on.
    return head + " listens on " + host + ": other machines reach it there unless the firewall blocks it.";
}
}  // namespace

// A non-blank AppBind is used trimmed. Without one, the main instance binds loopback and a
// secondary instance binds all interfaces.
std::string InstallerOrchestrator::ResolveAppBindAddress(const Input::InstallationOptions& options) {
    if (options.AppBind && !Support::Text::IsBlank(*options.AppBind)) return Support::Text::Trim(*options.AppBind);
    return options.IsMainInstance ? "127.0.0.1" : "0.0.0.0";
}

// A failure to list interfaces gives an empty list. The summary then falls back to its generic
// remote line.
std::vector<std::string> InstallerOrchestrator::ListRemoteIPv4Addresses() {
    std::vector<std::string> out;
    std::vector<Setup::Platform::Net::InterfaceAddress> interfaces;
    try {
        interfaces = Setup::Platform::Net::ListInterfaceIPv4Addresses();
    } catch (const std::exception&) {
        return out;
    }
    for (const auto& a : interfaces) {
        // Skips interfaces that are down or loopback, then 127.x and link-local 169.254.x
        // addresses. Each remaining address is kept once, in first-seen order.
        if (!a.Up || a.Loopback) continue;
        if (Support::Text::StartsWith(a.IPv4, "127.") || Support::Text::StartsWith(a.IPv4, "169.254.")) continue;
        if (std::find(out.begin(), out.end(), a.IPv4) == out.end()) out.push_back(a.IPv4);
    }
    return out;
}

void InstallerOrchestrator::EmitAccessSummary(const Input::InstallationOptions& options, const ProgressSink& progress,
                                              const Collaborators& with) {
    // Without a sink there is nowhere to report, so nothing is built.
    if (!progress) return;
    try {
        const std::string name = Support::Text::IsBlank(options.InstanceName) ? "(unnamed)" : options.InstanceName;
        const std::string m = std::to_string(options.MgmtPort);
        std::vector<std::string> addresses;
        try {
            // A throwing collaborator leaves the list empty; the summary still prints.
            addresses = with.ListRemoteIPv4Addresses();
        } catch (...) {
        }
        std::vector<std::string> lines{"", Rule};
        // Any entry in NotProvisioned switches the header and lists each missing part before the
        // addresses.
        if (options.NotProvisioned.empty()) {
            lines.push_back("  INSTALL COMPLETE - instance '" + name + "'");
            lines.push_back(Rule);
        } else {
            // Said first: the instance lacks what its console needs.
            lines.push_back("  INSTALL FINISHED, NOT FULLY PROVISIONED - instance '" + name + "'");
            lines.push_back(Rule);
            for (const auto& part : options.NotProvisioned)
                lines.push_back("  Not provisioned                   : " + part);
            lines.push_back(std::string("  ") + NotProvisionedRemedy);
            lines.push_back("");
        }
        lines.push_back("  Management UI (this machine)      : http://127.0.0.1:" + m + "/");
        if (addresses.empty())
            lines.push_back("  Management UI (remote)            : this machine's IP address on port " + m);
        for (const auto& a : addresses) lines.push_back("  Management UI (remote)            : http://" + a + ":" + m + "/");
        lines.push_back("  Remote access needs port " + m + " open in the firewall.");
        // The app and workflow lines follow the hosts their units bind.
        using Install::InstanceConfigGenerator;
        // The app host is derived from the same bind address the unit is generated with, so the
        // exposure text matches the real binding.
        const std::string appHost = InstanceConfigGenerator::ApplicationServiceBindHost(ResolveAppBindAddress(options));
        const std::string workflowHost = InstanceConfigGenerator::WorkflowServiceBindHost;
        // Only when both hosts are loopback are the two ports folded into one sentence. Otherwise
        // each gets its own PortLine.
        if (ExposureOf(appHost) == Exposure::Loopback && ExposureOf(workflowHost) == Exposure::Loopback) {
            lines.push_back("  Management port " + m + " listens on all interfaces; app (" +
                            std::to_string(options.AppPort) + ")");
            lines.push_back("  and workflow (" + std::to_string(options.WorkflowPort) +
                            ") are loopback-only and stay internal.");
        } else {
            lines.push_back("  Management port " + m + " listens on all interfaces.");
            lines.push_back(PortLine("App", options.AppPort, appHost));
            lines.push_back(PortLine("Workflow", options.WorkflowPort, workflowHost));
        }
        lines.push_back("  Install directory                 : " + options.InstallDir);
        // The log line appears only when a log file was opened.
        if (!options.InstallLogPath.empty())
            lines.push_back("  Install log                       : " + options.InstallLogPath);
        lines.push_back("");
        lines.push_back(Rule);
        // One report: machine output keeps one record, the terminal and the
        // install log show its lines.
        Support::ProgressBlock(std::move(lines)).Report(progress);
    } catch (...) {
        // The summary is informational; the install goes on without it.
    }
}

}  // namespace Setup::Core::Services
