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

void InstallerOrchestrator::EmitAccessSummary(const Input::InstallationOptions& options, const ProgressSink& progress,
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
        std::vector<std::string> lines{"", Rule, "  INSTALL COMPLETE - instance '" + name + "'", Rule,
                                       "  Management UI (this machine)      : http://127.0.0.1:" + m + "/"};
        if (addresses.empty())
            lines.push_back("  Management UI (remote)            : this machine's IP address on port " + m);
        for (const auto& a : addresses) lines.push_back("  Management UI (remote)            : http://" + a + ":" + m + "/");
        lines.push_back("  Remote access needs port " + m + " open in the firewall.");
        lines.push_back("  Management port " + m + " listens on all interfaces; app (" +
                        std::to_string(options.AppPort) + ")");
        lines.push_back("  and workflow (" + std::to_string(options.WorkflowPort) +
                        ") are loopback-only and stay internal.");
        lines.push_back("  Install directory                 : " + options.InstallDir);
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
