// The block of text that closes an install: where the management UI answers,
// which port must be open, and where the installation lives.
#include <algorithm>

#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Setup.Platform/Net/NetworkInterfaces.h"
#include "Support/Text.h"

namespace Setup::Core::Services {

namespace {
constexpr const char* Rule = "========================================================";
}  // namespace

std::vector<std::string> InstallerOrchestrator::ListRemoteIPv4Addresses() {
    std::vector<std::string> out;
    std::vector<Setup::Platform::Net::InterfaceAddress> interfaces;
    try {
        interfaces = Setup::Platform::Net::ListInterfaceIPv4Addresses();
    } catch (const std::exception&) {
        return out;
    }
    for (const auto& a : interfaces) {
        if (!a.Up || a.Loopback) continue;
        if (Support::Text::StartsWith(a.IPv4, "127.") || Support::Text::StartsWith(a.IPv4, "169.254.")) continue;
        if (std::find(out.begin(), out.end(), a.IPv4) == out.end()) out.push_back(a.IPv4);
    }
    return out;
}

void InstallerOrchestrator::EmitAccessSummary(const InstallationOptions& options, const ProgressSink& progress,
                                              const Collaborators& with) {
    if (!progress) return;
    try {
        const std::string name = Support::Text::IsBlank(options.InstanceName) ? "(unnamed)" : options.InstanceName;
        const std::string m = std::to_string(options.MgmtPort);
        std::vector<std::string> addresses;
        try {
            addresses = with.ListRemoteIPv4Addresses();
        } catch (...) {
        }
        std::string text = "\n";
        text += std::string(Rule) + "\n";
        text += "  INSTALL COMPLETE - instance '" + name + "'\n";
        text += std::string(Rule) + "\n";
        text += "  Management UI (this machine)      : http://127.0.0.1:" + m + "/\n";
        if (addresses.empty())
            text += "  Management UI (remote)            : this machine's IP address on port " + m + "\n";
        for (const auto& a : addresses) text += "  Management UI (remote)            : http://" + a + ":" + m + "/\n";
        text += "  Remote access needs port " + m + " open in the firewall.\n";
        text += "  Management port " + m + " listens on all interfaces; app (" + std::to_string(options.AppPort) +
                ")\n";
        text += "  and workflow (" + std::to_string(options.WorkflowPort) + ") are loopback-only and stay internal.\n";
        text += "  Install directory                 : " + options.InstallDir + "\n";
        text += "\n";
        text += Rule;
        progress(text);
    } catch (...) {
        // The summary is informational; the install goes on without it.
    }
}

}  // namespace Setup::Core::Services
