#include "support/TemplateInstall.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include "support/HostTreeFixture.h"
#include "support/InstallRoutes.h"

namespace fs = std::filesystem;

namespace TestSupport {

const char* const kHostRuntimes =
    "Microsoft.NETCore.App 10.0.1 [/usr/share/dotnet/shared/Microsoft.NETCore.App]\n"
    "Microsoft.AspNetCore.App 10.0.1 [/usr/share/dotnet/shared/Microsoft.AspNetCore.App]";

void PrepareHost(const Sandbox& sb) {
    const std::string unit = "/etc/systemd/system/nginx.service";
    if (sb.Exists(unit)) return;
    sb.WriteFile(unit, "[Service]\nExecStart=/usr/sbin/nginx\n");
    // nginx's temporary directories and default logs, as its package leaves them.
    const auto test = sb.Shell("nginx -t");
    if (test.ExitCode != 0) throw std::runtime_error("nginx -t fails before any install: " + test.Stderr);
}

std::string LayOutTemplate(const Sandbox& sb) {
    const std::string root = sb.Root() + "/template";
    if (fs::exists(root)) return root;
    LayOutHostTree(root);
    // Only the instance is the template; the host directories come with the framework.
    fs::remove_all(root + "/Services");
    fs::remove_all(root + "/Web");
    const std::string instance = root + "/Apps/Instance/Default";
    fs::create_directories(instance + "/Sites/localhost/Pages");
    std::ofstream(instance + "/Version/framework.version") << R"({"version":"v1.04.2"})";
    std::ofstream(instance + "/Sites/localhost/settings.xml") << "<Site><Applications/></Site>";
    std::ofstream(instance + "/Sites/localhost/Pages/index.html") << "<p/>";
    return root;
}

void LayOutFramework(const Sandbox& sb, const std::string& installDir) {
    const std::string root = sb.HostPath(installDir);
    const std::string scratch = ".framework-fixture";
    LayOutHostTree(root, {.InstanceName = scratch});
    // The instance comes from the template, not from here.
    fs::remove_all(root + "/Apps/Instance/" + scratch);
    for (const char* dir : {"/Apps/Instance", "/Apps"})
        if (fs::is_empty(root + dir)) fs::remove(root + dir);
}

namespace {

// Nothing on the loopback holds the port right now (a bind without address
// reuse fails on any socket bound there, listening or not).
bool PortFreeNow(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return free;
}

// The lowest port of the kernel's range for ports chosen on its own (a bind
// to port 0, the local end of a connection).
int EphemeralLow() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return range >> low && low > 0 ? low : 32768;
}

}  // namespace

// Four distinct free ports below the kernel's range for ports it chooses on
// its own: a loopback server a test starts later (the store, feeds and MAIN
// stand-ins bind port 0) or a connection's local end never lands on one of
// them between the pick and the run. They are also kept clear of the values
// the install derives from them or takes on its own: the upgrade-mode
// service takes the first free port of [app + 100, app + 109], and the
// product's fixed defaults (Web Portal from 5080, Update Service from 5100)
// lie below kMinPort. That range must also be free of every listener there
// is now. So each port an installed tree names stands for one role only,
// which is what lets tests tell a run's ports apart by value.
// A port is handed out once per test process: the ports are released when
// picked, and runs side by side (each MAIN with a console stand-in listening
// on its management port) must not be given one another's.
TemplateInstallPorts PickPorts() {
    constexpr int kMinPort = 10000, kUpgradeFrom = 100, kUpgradeTo = 109;
    static std::mutex handedOutLock;
    static std::set<int> handedOut;
    const std::lock_guard<std::mutex> hold(handedOutLock);
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> candidate(kMinPort, std::max(kMinPort + 1000, EphemeralLow() - 1 - kUpgradeTo));
    const auto usable = [&](int port) { return !handedOut.contains(port) && PortFreeNow(port); };
    for (int attempt = 0; attempt < 200; ++attempt) {
        const TemplateInstallPorts ports{candidate(random), candidate(random), candidate(random), candidate(random)};
        const std::set<int> four{ports.App, ports.Workflow, ports.Management, ports.Web};
        const int upgradeFirst = ports.App + kUpgradeFrom, upgradeLast = ports.App + kUpgradeTo;
        bool clear = four.size() == 4;
        for (int port : four) clear = clear && (port < upgradeFirst || port > upgradeLast) && usable(port);
        for (int port = upgradeFirst; clear && port <= upgradeLast; ++port) clear = usable(port);
        if (!clear) continue;
        handedOut.insert(four.begin(), four.end());
        for (int port = upgradeFirst; port <= upgradeLast; ++port) handedOut.insert(port);
        return ports;
    }
    throw std::runtime_error("no four loopback ports clear of each other's derived ports after 200 tries");
}

RunResult InstallFromTemplate(const Sandbox& sb, const TemplateInstallSpec& spec, const TemplateInstallPorts& ports) {
    PrepareHost(sb);
    const std::string templateRoot = LayOutTemplate(sb);
    LayOutFramework(sb, spec.InstallDir);
    std::vector<std::string> args = {"--json",        "--accept-eula",      "--telemetry-disable",
                                     "--install-dir", spec.InstallDir,      "--instance-name",
                                     spec.InstanceName, "--template",       templateRoot,
                                     "--app-port",    std::to_string(ports.App),
                                     "--workflow-port", std::to_string(ports.Workflow),
                                     "--management-port", std::to_string(ports.Management),
                                     "--web-port",    std::to_string(ports.Web),
                                     // A store that is never reached: the template route downloads nothing.
                                     "--base-url",    "http://127.0.0.1:9"};
    if (spec.MainUrl.empty()) {
        args.emplace_back("--main");
    } else {
        args.insert(args.end(), {"--secondary", "--main-url", spec.MainUrl});
    }
    args.insert(args.end(), spec.ExtraArguments.begin(), spec.ExtraArguments.end());
    RunOptions options{.Env = spec.Env};
    options.Env.emplace("FAKE_DOTNET_RUNTIMES", kHostRuntimes);

    std::unique_ptr<ConsoleStandIn> console;
    if (spec.MainUrl.empty()) {
        // Up while the instance's application host runs.
        console = std::make_unique<ConsoleStandIn>(ports.Management, ApplicationHostActive(sb, spec.InstanceName));
    }
    return sb.Run(args, options);
}

}  // namespace TestSupport
