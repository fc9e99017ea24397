#pragma once
// Whole installs by the built binary inside a sandbox, on each of the routes
// an operator can take, from one set of fixtures shared by every end-to-end
// test of the process:
//   Offline         "--offline --payload <zip>"
//   Template        "--template <instance>" over framework host directories laid out by hand
//   Online          the HTTPS store (signed category packages, Web as a recipe) and the NuGet feeds
//   OnlineFallback  a store that does not answer, and "payload.zip" beside the binary
// Installs are full ones (account, units through the systemctl stand-in,
// polkit rule, nginx site), "--json --accept-eula --telemetry-disable". A
// MAIN gets a management console stand-in once its port checks have passed;
// a secondary names a MAIN (support/FakeMainServer.h).
//
//   Sandbox sb;
//   PrepareHost(sb);
//   const auto before = HostSnapshot::Record(sb);
//   const auto r = InstallByRoute(sb, {.Route = InstallRoute::Offline});
//   ...
//   UninstallAll(sb, "Default");
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/FrameworkReleaseFixture.h"
#include "support/Sandbox.h"
#include "support/SignedPackage.h"
#include "support/TemplateInstall.h"

namespace Setup::Tests {
class LoopbackStore;
class LoopbackAppStore;
class LoopbackNuGetFeed;
}  // namespace Setup::Tests

namespace TestSupport {

// The questions a run on a terminal answers before its ports, each with the
// offered default: a secondary whose root, name and MAIN were given on its
// command line.
inline std::vector<std::pair<std::string, std::string>> SecondaryFirstAnswers() {
    return {{"Is this the MAIN installation?", ""}, {"Installation type", ""}, {"Instance name", ""},
            {"MAIN instance URL", ""}};
}

enum class InstallRoute { Offline, Template, Online, OnlineFallback };

inline constexpr InstallRoute kAllRoutes[] = {InstallRoute::Offline, InstallRoute::Template, InstallRoute::Online,
                                              InstallRoute::OnlineFallback};

// "Offline", "Template", "Online", "OnlineFallback" (usable as a test name).
const char* RouteName(InstallRoute route);

// The release, its servers and its payload, made once per test process on
// first use and kept until the process ends. The servers listen from the
// start; the payload is written, and the release published to the store and
// the feeds, the first time something asks for them (an offline install
// needs neither of the two).
class RouteFixtures {
public:
    static const RouteFixtures& Shared();
    ~RouteFixtures();

    // The release: every category, and filler to a size of tens of MiB.
    static FrameworkReleaseShape Shape();
    const std::string& Version() const { return version_; }
    // The release as an offline payload (a path the sandbox runs see as is).
    const std::string& PayloadZip() const;
    // The HTTPS store: the framework API with every category signed, and
    // the instance API with the base apps (catalog, grants, packages).
    Setup::Tests::LoopbackStore& Store() const { return *Published().store_; }
    // The store's address, without publishing anything.
    std::string StoreBaseUrl() const;
    // Flat-container feeds: the platform's packages (keyed) and the foreign one.
    Setup::Tests::LoopbackNuGetFeed& KeyedFeed() const { return *Published().keyedFeed_; }
    Setup::Tests::LoopbackNuGetFeed& PublicFeed() const { return *Published().publicFeed_; }
    // The instance store token runs put in the environment when asked to.
    static const std::string& StoreToken();
    static const std::string& FeedApiKey();
    // The base apps of the store: name and version.
    const std::vector<std::pair<std::string, std::string>>& BaseApps() const { return Published().baseApps_; }
    // "appsettings.json" beside the binary for the live store.
    std::string StoreConfig() const;
    // Publishes the release and the base apps, once.
    const RouteFixtures& Published() const;

private:
    RouteFixtures();
    Setup::Tests::TestSigningKey key_;
    std::string dir_, version_, payloadZip_, storeConfig_;
    std::unique_ptr<Setup::Tests::LoopbackStore> store_;
    std::unique_ptr<Setup::Tests::LoopbackAppStore> appStore_;
    std::unique_ptr<Setup::Tests::LoopbackNuGetFeed> keyedFeed_, publicFeed_;
    std::vector<std::pair<std::string, std::string>> baseApps_;
    mutable std::once_flag payloadMade_, published_;
};

struct RouteInstallSpec {
    InstallRoute Route = InstallRoute::Offline;
    std::string InstallDir = "/opt/orvantis";
    std::string InstanceName = "Default";
    // Empty: a MAIN. Otherwise a secondary registering with this MAIN.
    std::string MainUrl;
    // The instance store token in the environment (base apps from the store).
    bool StoreToken = false;
    bool Force = false;
    // Offline: a payload zip (path as the run sees it) instead of the fixture's.
    std::string Payload;
    std::vector<std::string> ExtraArguments;
    // The instance's ports; picked anew for each run when unset.
    std::optional<TemplateInstallPorts> Ports;
    // At an operator's terminal instead of "--json": each time the output
    // shows the next trigger text, its reply is typed (RunResult::Stdout holds
    // what the terminal showed).
    bool OnTerminal = false;
    std::vector<std::pair<std::string, std::string>> TerminalAnswers;
};

struct PreparedInstall {
    std::vector<std::string> Args;
    RunOptions Options;
    int ManagementPort = 0;
    TemplateInstallPorts Ports;
    // The instance's manifest (inside path); the console stand-in of a MAIN
    // waits for it.
    std::string ManifestPath;
    std::string InstanceName;
};

// The systemctl stand-in's marker of the instance's application host unit
// being active (a path as this process sees it): a MAIN's console stand-in
// listens while it exists.
std::string ApplicationHostActive(const Sandbox& sb, const std::string& instance);

// Makes the sandbox ready for the route (nginx's unit through PrepareHost,
// the configuration beside the binary, the payload or template, the
// framework host directories of the template route) and picks free ports.
// Idempotent per sandbox apart from the ports; a second instance in the same
// root takes the same steps.
PreparedInstall PrepareInstall(const Sandbox& sb, const RouteInstallSpec& spec);

// A MAIN's management console, on its port once the install has passed its
// port checks: when the instance's manifest (a path as this process sees it)
// appears, or, over one already there (a forced rerun), when it is written
// again. On the given port, or with 0 on the management port that manifest
// then records; there it listens while the instance's application host unit
// is active (ApplicationHostActive).
class ConsoleStandIn;
class ConsoleAfterManifest {
public:
    ConsoleAfterManifest(const Sandbox& sb, int port, std::string manifest, const std::string& instance);
    ~ConsoleAfterManifest();
    ConsoleAfterManifest(const ConsoleAfterManifest&) = delete;
    ConsoleAfterManifest& operator=(const ConsoleAfterManifest&) = delete;

private:
    std::atomic<bool> stopping_{false};
    std::unique_ptr<ConsoleStandIn> console_;
    std::thread thread_;
};

// PrepareInstall, then the run. A MAIN gets its console stand-in once the
// run has written the instance's manifest (again, for a forced rerun).
RunResult InstallByRoute(const Sandbox& sb, const RouteInstallSpec& spec);

// "uninstall --instance <name> --all --yes --json".
RunResult UninstallAll(const Sandbox& sb, const std::string& instance);

}  // namespace TestSupport
