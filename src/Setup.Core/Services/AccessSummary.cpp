// The block of text that closes an install: where the management UI answers,
// which port must be open, and where the installation lives.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Support/Text.h"

namespace Setup::Core::Services {

namespace {
constexpr const char* Rule = "========================================================";
}  // namespace

std::vector<std::string> InstallerOrchestrator::ListRemoteIPv4Addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (auto* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {0};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) break;
        std::string address = text;
        if (Support::Text::StartsWith(address, "127.") || Support::Text::StartsWith(address, "169.254.")) continue;
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    ::freeifaddrs(list);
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
