// Several installations on one host, by the built binary in the sandbox:
// instances of one root one after the other and started together, two roots
// at once, the same instance name in two roots (with and without --force, at
// the terminal, and an uninstall aimed at the wrong root), and reruns over a
// complete or unfinished instance or the units of a deleted root. What
// each unit, site and manifest carries is read back, and what one run must
// not touch is compared byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/FakeMainServer.h"
#include "support/ForeignFlock.h"
#include "support/HeldPort.h"
#include "support/InstallRoutes.h"
#include "support/KillPoints.h"
#include "support/Markers.h"
#include "support/StandInControls.h"

using TestSupport::InstallRoute;
using TestSupport::RunResult;
using TestSupport::Sandbox;
using TestSupport::Control;
using TestSupport::Touch;

namespace {

const std::string kRoot = "/opt/orvantis";
const std::string kOther = "/opt/other";
const char* const kRoles[] = {"ApplicationService", "WorkflowService", "WebPortal", "UpdateService"};

std::string UnitPath(const std::string& name, const std::string& role) {
    return "/etc/systemd/system/Orvantis." + name + "." + role + ".service";
}
std::string SitePath(const std::string& name) { return "/etc/nginx/sites-available/orvantis-" + name + ".conf"; }
std::string EnabledSitePath(const std::string& name) { return "/etc/nginx/sites-enabled/orvantis-" + name + ".conf"; }
std::string ManifestPath(const std::string& root, const std::string& name) {
    return root + "/Setup/instance-" + name + ".json";
}

// A secondary of the fake MAIN, installed without port options: the
// installer plans every port itself. The web (nginx listen) port stays the
// operator's own choice, one per instance.
TestSupport::PreparedInstall Prepare(const Sandbox& sb, const std::string& mainUrl, const std::string& name,
                                     const std::string& root = kRoot, bool force = false,
                                     std::vector<std::string> extra = {}) {
    auto prepared = TestSupport::PrepareInstall(sb, {.Route = InstallRoute::Offline,
                                                     .InstallDir = root,
                                                     .InstanceName = name,
                                                     .MainUrl = mainUrl,
                                                     .Force = force,
                                                     .ExtraArguments = std::move(extra)});
    auto& args = prepared.Args;
    for (const char* option : {"--app-port", "--workflow-port", "--management-port"}) {
        const auto at = std::find(args.begin(), args.end(), option);
        if (at != args.end()) args.erase(at, at + 2);
    }
    return prepared;
}

RunResult Install(const Sandbox& sb, const std::string& mainUrl, const std::string& name,
                  const std::string& root = kRoot, bool force = false, std::vector<std::string> extra = {}) {
    const auto prepared = Prepare(sb, mainUrl, name, root, force, std::move(extra));
    return sb.Run(prepared.Args, prepared.Options);
}

// The ports a unit listens on, in the order it names them: the hosts' own
// URLs and the Update Service's management ports (a unit that names other
// services' addresses names them otherwise). None for a unit not registered.
std::vector<int> UnitPorts(const Sandbox& sb, const std::string& name, const std::string& role) {
    static const std::regex own(
        R"((?:ASPNETCORE_URLS=|Http__Url=|UIPOrt=|ServicePort=)(?:https?://[^:/\s"]+:)?([0-9]{4,5}))");
    if (!sb.Exists(UnitPath(name, role))) return {};
    const std::string text = sb.ReadFile(UnitPath(name, role));
    std::vector<int> ports;
    for (std::sregex_iterator it(text.begin(), text.end(), own), end; it != end; ++it)
        ports.push_back(std::stoi((*it)[1]));
    return ports;
}

// Every port an instance's units listen on, its site proxies to and its
// manifest records.
std::set<int> PortsOf(const Sandbox& sb, const std::string& root, const std::string& name) {
    // A MAIN's upgrade-mode service port is in its manifest.
    std::set<int> ports;
    for (const char* role : {"WebPortal", "UpdateService"})
        for (int port : UnitPorts(sb, name, role)) ports.insert(port);
    static const std::regex upstream(R"(127\.0\.0\.1:([0-9]{4,5}))");
    const std::string site = sb.ReadFile(SitePath(name));
    for (std::sregex_iterator it(site.begin(), site.end(), upstream), end; it != end; ++it)
        ports.insert(std::stoi((*it)[1]));
    const auto manifest = nlohmann::json::parse(sb.ReadFile(ManifestPath(root, name)));
    for (const auto& [key, value] : manifest["ports"].items())
        if (value.is_number_integer() && value.get<int>() != 0) ports.insert(value.get<int>());
    return ports;
}

// What one installation leaves on the host: units, site (and its enabled
// link), manifest.
std::map<std::string, std::string> Footprint(const Sandbox& sb, const std::string& root, const std::string& name) {
    std::map<std::string, std::string> files;
    for (const char* role : kRoles)
        if (sb.Exists(UnitPath(name, role))) files[UnitPath(name, role)] = sb.ReadFile(UnitPath(name, role));
    files[SitePath(name)] = sb.ReadFile(SitePath(name));
    // A link is read inside the sandbox, where its target lies.
    const std::string enabled = EnabledSitePath(name);
    files[enabled] = sb.Shell("readlink " + enabled + "; cat " + enabled).Stdout;
    files[ManifestPath(root, name)] = sb.ReadFile(ManifestPath(root, name));
    return files;
}

bool Started(const Sandbox& sb, const std::string& name) {
    for (const char* role : {"ApplicationService", "WorkflowService", "WebPortal"})
        if (!std::filesystem::exists(sb.FakeStateDir() + "/systemctl/Orvantis." + name + "." + role +
                                     ".service.active"))
            return false;
    return true;
}

bool HasProgress(const RunResult& r, const std::string& part) {
    for (const auto& m : r.ProgressMessages())
        if (m.find(part) != std::string::npos) return true;
    return false;
}

std::string Error(const RunResult& r) {
    const auto result = r.Result();
    return result && (*result)["error"].is_string() ? (*result)["error"].get<std::string>() : std::string();
}

void ExpectDisjoint(const std::vector<std::pair<std::string, std::set<int>>>& instances) {
    for (size_t i = 0; i < instances.size(); ++i)
        for (size_t j = i + 1; j < instances.size(); ++j) {
            std::vector<int> shared;
            std::set_intersection(instances[i].second.begin(), instances[i].second.end(),
                                  instances[j].second.begin(), instances[j].second.end(), std::back_inserter(shared));
            auto shown = [](const std::set<int>& ports) {
                std::string text;
                for (int port : ports) text += " " + std::to_string(port);
                return text;
            };
            EXPECT_TRUE(shared.empty()) << instances[i].first << ":" << shown(instances[i].second) << "; "
                                        << instances[j].first << ":" << shown(instances[j].second);
        }
}

// One host (a sandbox made ready for installs) and a MAIN the secondaries
// register with.
class ManyInstalls : public ::testing::Test {
protected:
    ManyInstalls() { TestSupport::PrepareHost(sb); }
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
};

}  // namespace

// Three instances into one root without port options, the first one's portal
// stopped when the third installs: no port of any unit, site or manifest is
// shared, every instance's hosts were started, and the Web Portal's and Update
// Service's ports are recorded in each manifest.
TEST_F(ManyInstalls, InstancesOfOneRootOneAfterTheOtherShareNoPort) {
    const std::vector<std::string> names = {"Red", "Green", "Blue"};
    for (const auto& name : names) {
        if (name == "Blue") ASSERT_EQ(sb.Shell("systemctl stop Orvantis.Red.WebPortal").ExitCode, 0);
        const auto r = Install(sb, main.BaseUrl(), name);
        ASSERT_EQ(Code(r), "OK") << name << "\n" << r.Stdout << r.Stderr;
        EXPECT_TRUE(Started(sb, name)) << name;
    }
    std::vector<std::pair<std::string, std::set<int>>> instances;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        instances.emplace_back(name, PortsOf(sb, kRoot, name));
        const auto manifest = nlohmann::json::parse(sb.ReadFile(ManifestPath(kRoot, name)));
        for (const char* key : {"webPortal", "updateGate", "updateManagementUi", "updateManagementService"})
            EXPECT_GT(manifest["ports"][key].get<int>(), 0) << key;
        EXPECT_EQ(UnitPorts(sb, name, "WebPortal"), std::vector<int>{manifest["ports"]["webPortal"].get<int>()});
        if (sb.Exists(UnitPath(name, "UpdateService")))
            EXPECT_EQ(UnitPorts(sb, name, "UpdateService"),
                      (std::vector<int>{manifest["ports"]["updateGate"], manifest["ports"]["updateManagementUi"],
                                        manifest["ports"]["updateManagementService"]}));
    }
    ExpectDisjoint(instances);
}

// An installation made before its manifest recorded the Web Portal's and the
// Update Service's ports, its portal stopped: those ports are read from its
// units, and the next instance plans around them.
TEST_F(ManyInstalls, AnOlderInstallationsPortsAreReadFromItsUnits) {
    const auto red = Install(sb, main.BaseUrl(), "Red");
    ASSERT_EQ(Code(red), "OK") << red.Stdout << red.Stderr;
    auto manifest = nlohmann::json::parse(sb.ReadFile(ManifestPath(kRoot, "Red")));
    for (const char* key : {"webPortal", "updateGate", "updateManagementUi", "updateManagementService", "upgradeService"})
        manifest["ports"].erase(key);
    sb.WriteFile(ManifestPath(kRoot, "Red"), manifest.dump(2));
    ASSERT_EQ(sb.Shell("systemctl stop Orvantis.Red.WebPortal").ExitCode, 0);

    const auto green = Install(sb, main.BaseUrl(), "Green");
    ASSERT_EQ(Code(green), "OK") << green.Stdout << green.Stderr;
    std::set<int> redUnits;
    for (const char* role : {"WebPortal", "UpdateService"})
        for (int port : UnitPorts(sb, "Red", role)) redUnits.insert(port);
    EXPECT_FALSE(redUnits.empty());
    ExpectDisjoint({{"Red's units", redUnits}, {"Green", PortsOf(sb, kRoot, "Green")}});
}

// A MAIN whose upgrade-mode window (application port + 100 to + 109) starts
// where the Update Services' ports do: its upgrade port is planned with the
// other ports of the host, so it is none of its own Update Service's, and a
// secondary installed next plans around it. The port the mode block carries
// is the one its manifest records.
TEST_F(ManyInstalls, AMainsUpgradePortIsPlannedWithTheOtherPorts) {
    auto ports = TestSupport::PickPorts();
    ports.App = 5000, ports.Workflow = 5001, ports.Management = 5002;
    const auto red = TestSupport::InstallByRoute(sb, {.InstanceName = "Red", .Ports = ports});
    ASSERT_EQ(Code(red), "OK") << red.Stdout << red.Stderr;
    const auto settings = nlohmann::json::parse(sb.ReadFile(kRoot + "/Services/Application Service/appsettings.json"));
    const int upgrade = settings["Settings"]["Mode"]["Management"]["ServicePort"].get<int>();
    const auto manifest = nlohmann::json::parse(sb.ReadFile(ManifestPath(kRoot, "Red")));
    EXPECT_EQ(manifest["ports"]["upgradeService"].get<int>(), upgrade);
    EXPECT_GE(upgrade, 5100);
    EXPECT_LE(upgrade, 5109);

    const auto green = Install(sb, main.BaseUrl(), "Green");
    ASSERT_EQ(Code(green), "OK") << green.Stdout << green.Stderr;
    std::set<int> redPorts;  // every other port of Red's
    for (const char* role : {"WebPortal", "UpdateService"})
        for (int port : UnitPorts(sb, "Red", role)) redPorts.insert(port);
    for (const auto& [key, value] : manifest["ports"].items())
        if (key != "upgradeService") redPorts.insert(value.get<int>());
    ExpectDisjoint({{"Red's other ports", redPorts},
                    {"Red's upgrade port", {upgrade}},
                    {"Green", PortsOf(sb, kRoot, "Green")}});
}

// An installation that registered no service (--skip-services), then another
// install without port options, into another root and into the same one, and
// over a damaged list of install roots: the second plans around the ports the
// first one's manifest records. Once the first root holds no manifest, the
// list no longer names it.
TEST_F(ManyInstalls, AnInstallWithoutServicesIsSeenByTheNextPlanning) {
    const std::string list = "/var/lib/orvantis-setup/install-roots";
    const struct Row {
        const char* Name;
        std::string SecondRoot;
        bool DamagedList;
    } rows[] = {{"another root", kOther, false}, {"the same root", kRoot, false}, {"a damaged list", kOther, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        Sandbox host;
        TestSupport::PrepareHost(host);
        if (row.DamagedList) host.WriteFile(list, std::string("\0\xff/opt/x\n..\n", 12));
        const auto red = Install(host, main.BaseUrl(), "Red", kRoot, false, {"--skip-services"});
        ASSERT_EQ(Code(red), "OK") << red.Stdout << red.Stderr;
        EXPECT_FALSE(host.Exists(UnitPath("Red", "ApplicationService")));
        std::set<int> redPorts;
        const auto manifest = nlohmann::json::parse(host.ReadFile(ManifestPath(kRoot, "Red")));
        for (const auto& [key, value] : manifest["ports"].items())
            if (value.is_number_integer() && value.get<int>() != 0) redPorts.insert(value.get<int>());
        ASSERT_EQ(redPorts.size(), 3u) << manifest.dump();

        const auto green = Install(host, main.BaseUrl(), "Green", row.SecondRoot);
        ASSERT_EQ(Code(green), "OK") << green.Stdout << green.Stderr;
        EXPECT_TRUE(HasProgress(green, "instance 'Red' under '" + kRoot + "' reserves")) << green.Stdout;
        ExpectDisjoint({{"Red (no services)", redPorts}, {"Green", PortsOf(host, row.SecondRoot, "Green")}});

        if (row.SecondRoot == kRoot) continue;
        const auto gone = TestSupport::UninstallAll(host, "Red");
        ASSERT_EQ(Code(gone), "OK") << gone.Stdout << gone.Stderr;
        EXPECT_EQ(host.ReadFile(list), kOther + "\n");
    }
}

// Another user holding an flock on the list's directory (anyone who may read
// it may) holds up no install: an install without services lists its root at
// once, and the next install, into another root, plans around its ports.
TEST_F(ManyInstalls, ALockOnTheListsDirectoryHoldsUpNoInstall) {
    const std::string listDir = "/var/lib/orvantis-setup";
    const std::string hostDir = sb.HostPath(listDir);
    std::filesystem::create_directories(hostDir);
    ASSERT_EQ(::chmod(hostDir.c_str(), 0755), 0);
    const ForeignFlock held(hostDir);
    ASSERT_TRUE(held.Held()) << "the other user could not lock the directory";

    const auto red = Install(sb, main.BaseUrl(), "Red", kRoot, false, {"--skip-services"});
    ASSERT_EQ(Code(red), "OK") << red.Stdout << red.Stderr;
    EXPECT_FALSE(HasProgress(red, "list of install roots could not be updated")) << red.Stdout;
    EXPECT_EQ(sb.ReadFile(listDir + "/install-roots"), kRoot + "\n");
    const auto green = Install(sb, main.BaseUrl(), "Green", kOther);
    ASSERT_EQ(Code(green), "OK") << green.Stdout << green.Stderr;
    EXPECT_TRUE(HasProgress(green, "instance 'Red' under '" + kRoot + "' reserves")) << green.Stdout;
    std::set<int> redPorts;
    const auto manifest = nlohmann::json::parse(sb.ReadFile(ManifestPath(kRoot, "Red")));
    for (const auto& [key, value] : manifest["ports"].items())
        if (value.is_number_integer() && value.get<int>() != 0) redPorts.insert(value.get<int>());
    ExpectDisjoint({{"Red (no services)", redPorts}, {"Green", PortsOf(sb, kOther, "Green")}});
}

// Something other than the list's lock file at its ".lock" (a directory
// with something in it, which is not setup's to empty) stops an install
// before its first manifest, naming the path: an install that went on
// unlisted would have its ports planned over by the next one.
TEST_F(ManyInstalls, SomethingElseAtTheListsLockStopsTheInstall) {
    const std::string lock = "/var/lib/orvantis-setup/.lock";
    std::filesystem::create_directories(sb.HostPath(lock));
    std::ofstream(sb.HostPath(lock + "/kept")) << "x";

    const auto red = Install(sb, main.BaseUrl(), "Red", kRoot, false, {"--skip-services"});
    EXPECT_EQ(red.ExitCode, 1) << red.Stdout << red.Stderr;
    EXPECT_EQ(Code(red), "INSTALL_ERROR") << red.Stdout;
    EXPECT_EQ(Error(red).rfind("Remove what blocks the host's list of install roots (its lock file is " + lock +
                               "), then run setup again", 0),
              0u)
        << Error(red);
    EXPECT_FALSE(HasProgress(red, "once its services are registered")) << red.Stdout;
    EXPECT_FALSE(sb.Exists(ManifestPath(kRoot, "Red")));
    EXPECT_TRUE(sb.Exists(lock + "/kept"));
}

// The fourth instance of a root, all planned by the installer: the
// Application Service's management service port its unit carries is planned
// with the other ports, so it is none of any instance's other ports (the
// fourth one's Update Service's included), and its manifest records it.
TEST_F(ManyInstalls, EveryInstancesManagementServicePortIsPlanned) {
    static const std::regex servicePort(R"(Settings__Mode__Management__ServicePort=([0-9]{4,5}))");
    const std::vector<std::string> names = {"Red", "Green", "Blue", "Yellow"};
    std::vector<std::pair<std::string, std::set<int>>> instances;
    for (const auto& name : names) {
        const auto r = Install(sb, main.BaseUrl(), name);
        ASSERT_EQ(Code(r), "OK") << name << "\n" << r.Stdout << r.Stderr;
    }
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string unit = sb.ReadFile(UnitPath(name, "ApplicationService"));
        std::smatch found;
        ASSERT_TRUE(std::regex_search(unit, found, servicePort)) << unit;
        const int port = std::stoi(found[1]);
        const auto manifest = nlohmann::json::parse(sb.ReadFile(ManifestPath(kRoot, name)));
        EXPECT_EQ(manifest["ports"]["upgradeService"].get<int>(), port);
        std::set<int> others;  // every other port of the instance
        for (const char* role : {"WebPortal", "UpdateService"})
            for (int p : UnitPorts(sb, name, role)) others.insert(p);
        for (const auto& [key, value] : manifest["ports"].items())
            if (key != "upgradeService") others.insert(value.get<int>());
        instances.emplace_back(name + "'s management service port", std::set<int>{port});
        instances.emplace_back(name + "'s other ports", others);
    }
    ExpectDisjoint(instances);
}

// How many times the runs of this host said they wait for another install
// (their shared daily log).
size_t WaitingLines(const Sandbox& sb) {
    size_t lines = 0;
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(sb.BinDir() + "/logs", ec)) {
        const std::string text = TestSupport::ReadWholeFile(file.path().string());
        for (auto at = text.find("Waiting for another setup run"); at != std::string::npos;
             at = text.find("Waiting for another setup run", at + 1))
            ++lines;
    }
    return lines;
}

// Installs started together without port options, into one root and into
// several: a run waits for the host's install lock as long as the run holding
// it lives, when that one installs into another root, so every run into a
// root of its own ends OK with ports of its own; of two into one root, the
// one that waits while the other is held gives up after the root's wait,
// having written nothing, and installs with ports of its own when run again.
// Also while a terminal run idles at its first question (the lock is taken
// after it), and with a directory at the lock's path (replaced; one that
// holds something stops every run before it plans).
TEST(ManyInstallsTogether, InstallsStartedTogetherAllEndOkWithDistinctPorts) {
    Setup::Tests::FakeMainServer main;
    const std::string kThird = "/opt/third";
    const std::string kLock = "/run/orvantis-setup.lock";
    const struct Row {
        const char* Name;
        std::vector<std::string> Roots;  // one install each: Red, Green, Blue
        std::function<void(const Sandbox&)> Arrange;
        // The first run to start its services is held there until every
        // other run says it waits (or has ended).
        bool HoldFirst = false;
        // ... until every other run has ended: each one into the held run's
        // root gives up (RUN_IN_PROGRESS), and is then run again alone.
        bool HoldUntilOthersEnd = false;
        // The first install runs on a terminal; the others run to their end
        // while it idles at its first question.
        bool FirstOnTerminal = false;
        // Every run stops before it plans, its error naming this.
        const char* Refused = nullptr;
    } rows[] = {
        {"one root", {kRoot, kRoot}, {}, false, true},
        {"three roots, the first held while it starts its services", {kRoot, kOther, kThird}, {}, true},
        {"a directory at the host lock's path", {kRoot, kOther},
         [&](const Sandbox& sb) { std::filesystem::create_directories(sb.HostPath(kLock)); }},
        {"a directory holding a file at the host lock's path", {kRoot, kOther},
         [&](const Sandbox& sb) { sb.WriteFile(kLock + "/kept", "keep"); }, false, false, false,
         "/run/orvantis-setup.lock"},
        {"a terminal run idle at its first question", {kThird, kRoot, kOther}, {}, false, false, true},
    };
    const char* const names[] = {"Red", "Green", "Blue"};
    // Each row has a sandbox of its own, and its runs wait mostly on each
    // other (a held run, a root's wait, a question): the rows run side by side.
    auto runRow = [&](const Row& row) {
        SCOPED_TRACE(row.Name);
        const auto box = TestSupport::NewSandboxForConcurrentRuns();
        const Sandbox& sb = *box;
        TestSupport::PrepareHost(sb);
        if (row.Arrange) row.Arrange(sb);
        std::vector<TestSupport::PreparedInstall> prepared;
        for (size_t i = 0; i < row.Roots.size(); ++i) prepared.push_back(Prepare(sb, main.BaseUrl(), names[i], row.Roots[i]));
        std::vector<RunResult> results(row.Roots.size());
        const size_t first = row.FirstOnTerminal ? 1 : 0;
        auto runTogether = [&] {
            std::atomic<size_t> ended = 0;
            std::vector<std::thread> threads;
            for (size_t i = first; i < row.Roots.size(); ++i)
                threads.emplace_back([&, i] {
                    results[i] = sb.Run(prepared[i].Args, prepared[i].Options);
                    ++ended;
                });
            if (row.HoldFirst || row.HoldUntilOthersEnd) {
                EXPECT_TRUE(TestSupport::WaitFor(Control(sb, "hanging-enable"), std::chrono::seconds(60)));
                EXPECT_TRUE(TestSupport::WaitUntil(
                    [&] {
                        return (row.HoldUntilOthersEnd ? 0 : WaitingLines(sb)) + ended >= row.Roots.size() - 1;
                    },
                    std::chrono::seconds(120)));
                std::filesystem::remove(Control(sb, "hang-enable"));
                Touch(Control(sb, "release-enable"));
            }
            for (auto& thread : threads) thread.join();
        };
        if (row.HoldFirst || row.HoldUntilOthersEnd) Touch(Control(sb, "hang-enable"));
        if (row.FirstOnTerminal) {
            auto args = prepared[0].Args;
            args.erase(std::find(args.begin(), args.end(), "--json"));
            args.erase(std::find(args.begin(), args.end(), "--install-dir"), std::find(args.begin(), args.end(), "--install-dir") + 2);
            results[0] = sb.RunOnTerminal(args,
                                          {{"Install directory", row.Roots[0]},
                                           {"Is this the MAIN installation?", ""},
                                           {"Installation type", ""},
                                           {"Instance name", ""},
                                           {"MAIN instance URL", ""},
                                           // Taken by the runs that went first: the suggestion is accepted.
                                           {"Application port:", ""},
                                           {"Workflow port:", ""},
                                           {"Management port:", ""}},
                                          prepared[0].Options, [&](size_t answer) {
                                              if (answer == 0) runTogether();
                                          });
            EXPECT_EQ(results[0].ExitCode, 0) << results[0].Stdout;
            EXPECT_NE(results[0].Stdout.find("Installation successful"), std::string::npos) << results[0].Stdout;
        } else {
            runTogether();
        }

        std::vector<std::pair<std::string, std::set<int>>> instances;
        size_t gaveUp = 0;
        for (size_t i = 0; i < row.Roots.size(); ++i) {
            const auto& r = results[i];
            if (row.Refused) {
                EXPECT_EQ(Code(r), "INSTALL_ERROR") << r.Stdout << r.Stderr;
                EXPECT_EQ(r.ExitCode, 1);
                EXPECT_NE(Error(r).find(row.Refused), std::string::npos) << Error(r);
                EXPECT_FALSE(sb.Exists(UnitPath(names[i], "ApplicationService"))) << names[i];
                continue;
            }
            // One run per root: a run whose root the held run works on
            // gives up after the root's wait, having changed nothing; run
            // again alone, it installs.
            if (row.HoldUntilOthersEnd && Code(r) == "RUN_IN_PROGRESS") {
                EXPECT_EQ(r.ExitCode, 2);
                EXPECT_FALSE(sb.Exists(UnitPath(names[i], "ApplicationService"))) << names[i];
                EXPECT_FALSE(sb.Exists(ManifestPath(row.Roots[i], names[i]))) << names[i];
                ++gaveUp;
                const auto again = sb.Run(prepared[i].Args, prepared[i].Options);
                if (Code(again) != "OK") {
                    ADD_FAILURE() << names[i] << " run again ended " << Code(again) << "\n" << again.Stdout;
                    continue;
                }
            } else if (!(i < first ? r.ExitCode == 0 : Code(r) == "OK")) {
                ADD_FAILURE() << names[i] << " ended " << Code(r) << "\n" << r.Stdout << r.Stderr;
                continue;
            }
            instances.emplace_back(names[i], PortsOf(sb, row.Roots[i], names[i]));
            EXPECT_FALSE(instances.back().second.empty()) << names[i];
        }
        // Of runs into one root, all but the held one gave up.
        size_t sharedRoot = 0;
        for (size_t i = 0; i < row.Roots.size(); ++i)
            sharedRoot += std::count(row.Roots.begin(), row.Roots.end(), row.Roots[i]) > 1;
        EXPECT_EQ(gaveUp, row.HoldUntilOthersEnd && sharedRoot > 0 ? sharedRoot - 1 : 0);
        EXPECT_EQ(instances.size(), row.Refused ? 0u : row.Roots.size());
        ExpectDisjoint(instances);
        if (row.Refused) EXPECT_EQ(sb.ReadFile(kLock + "/kept"), "keep");
    };
    std::vector<std::thread> rowRuns;
    for (const auto& row : rows) rowRuns.emplace_back(runRow, std::cref(row));
    for (auto& run : rowRuns) run.join();
}

namespace {
// When a record of the run was written ("timestamp", or the result
// record's "meta"), in seconds since the epoch.
double RecordTime(const nlohmann::ordered_json& record) {
    const auto& stamp = record.contains("meta") ? record["meta"]["timestamp"] : record["timestamp"];
    std::tm day{};
    double second = 0;
    if (!stamp.is_string() ||
        std::sscanf(stamp.get<std::string>().c_str(), "%d-%d-%dT%d:%d:%lf", &day.tm_year, &day.tm_mon, &day.tm_mday,
                    &day.tm_hour, &day.tm_min, &second) != 6)
        throw std::runtime_error("no time in " + record.dump());
    day.tm_year -= 1900;
    day.tm_mon -= 1;
    return static_cast<double>(::timegm(&day)) + second;
}
}  // namespace

// A run given --host-wait waits that long for an install into another root,
// saying once whom it waits for, then gives up saying installs take turns and
// what to do, having written nothing of its own; the holder ends as alone.
TEST_F(ManyInstalls, ARunGivenAHostWaitGivesUpSayingInstallsTakeTurns) {
    constexpr int kWait = 2;
    const auto held = Prepare(sb, main.BaseUrl(), "Red");
    const auto waiting =
        Prepare(sb, main.BaseUrl(), "Green", kOther, false, {"--host-wait", std::to_string(kWait)});
    Touch(Control(sb, "hang-enable"));
    RunResult red;
    std::thread holder([&] { red = sb.Run(held.Args, held.Options); });
    ASSERT_TRUE(TestSupport::WaitFor(Control(sb, "hanging-enable"), std::chrono::seconds(60)));
    const auto asked = std::chrono::steady_clock::now();
    const auto green = sb.Run(waiting.Args, waiting.Options);
    const auto took = std::chrono::steady_clock::now() - asked;
    Touch(Control(sb, "release-enable"));
    holder.join();

    // Given up only after the whole wait: by the test's clock, and by the
    // run's own from the line saying it waits to its result record (however
    // long the rest of the run took on a busy machine).
    EXPECT_GE(took, std::chrono::seconds(kWait));
    std::optional<double> saidAt;
    for (const auto& record : green.JsonObjects())
        if (record.value("type", "") == "progress" &&
            record.value("message", "").starts_with("Waiting for another setup run"))
            saidAt = RecordTime(record);
    ASSERT_TRUE(saidAt && green.Result()) << green.Stdout;
    EXPECT_GE(RecordTime(*green.Result()) - *saidAt, kWait - 0.1) << green.Stdout;

    EXPECT_EQ(Code(green), "RUN_IN_PROGRESS") << green.Stdout << green.Stderr;
    EXPECT_EQ(green.ExitCode, 2);
    EXPECT_TRUE(std::regex_search(Error(green), std::regex("^another setup run \\(pid [0-9]+\\) is installing into " +
                                                           kRoot + ", and installs on one host take turns\\. Run setup "
                                                                   "again once it has finished, or give --host-wait")))
        << Error(green);
    size_t said = 0;
    for (const auto& m : green.ProgressMessages())
        if (std::regex_match(m, std::regex("Waiting for another setup run \\(pid [0-9]+\\) installing into " + kRoot +
                                           ": installs on one host take turns \\(waiting up to " +
                                           std::to_string(kWait) + " s\\)\\.")))
            ++said;
    EXPECT_EQ(said, 1u) << green.Stdout;
    EXPECT_FALSE(sb.Exists(kOther + "/Setup")) << "the run that gave up wrote into its root";
    EXPECT_FALSE(sb.Exists(UnitPath("Green", "ApplicationService")));
    EXPECT_EQ(Code(red), "OK") << red.Stdout << red.Stderr;
}

// A terminal run left at a question after it took the host's install lock
// (the reinstall question, a port asked again): an install into another root
// runs meanwhile and ends OK without waiting for it. Answered, the first run
// looks again at what it found, plans again (a suggestion the other install
// took meanwhile is asked again) and installs with ports of its own.
TEST_F(ManyInstalls, ATerminalRunLeftAtAQuestionHoldsUpNoOtherRoot) {
    const struct Row {
        const char* Name;
        const char* Instance;  // of the terminal run, into the root Red holds
        std::string Question;  // where it is left while Green installs
    } rows[] = {
        {"the reinstall question", "Red", "reinstall?"},
        // Red holds the default ports: each is asked, its suggestion taken.
        {"a port asked again", "Blue", " port:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        Sandbox host;
        TestSupport::PrepareHost(host);
        const auto red = Install(host, main.BaseUrl(), "Red");
        ASSERT_EQ(Code(red), "OK") << red.Stdout << red.Stderr;
        const auto redPorts = PortsOf(host, kRoot, "Red");

        auto prepared = Prepare(host, main.BaseUrl(), row.Instance);
        prepared.Args.erase(std::find(prepared.Args.begin(), prepared.Args.end(), "--json"));
        prepared.Options.TimeoutSeconds = 600;
        auto answers = TestSupport::SecondaryFirstAnswers();
        const size_t left = answers.size();
        answers.emplace_back(row.Question, "y");
        // Ports asked again once it has looked again: the suggestions.
        for (int i = 0; i < 6; ++i) answers.emplace_back(" port:", "");
        if (row.Question == " port:") answers[left].second = "";
        // Bounded, so that a run that waits fails here rather than hangs.
        const auto green = Prepare(host, main.BaseUrl(), "Green", kOther, false, {"--host-wait", "5"});
        RunResult other;
        const auto first = host.RunOnTerminal(prepared.Args, answers, prepared.Options, [&](size_t answer) {
            if (answer == left) other = host.Run(green.Args, green.Options);
        });

        EXPECT_EQ(Code(other), "OK") << other.Stdout << other.Stderr;
        EXPECT_FALSE(HasProgress(other, "Waiting for another setup run")) << other.Stdout;
        EXPECT_EQ(first.ExitCode, 0) << first.Stdout;
        EXPECT_NE(first.Stdout.find("Installation successful"), std::string::npos) << first.Stdout;
        if (std::string(row.Instance) == "Red") {
            // A reinstall keeps its own ports.
            EXPECT_EQ(PortsOf(host, kRoot, "Red"), redPorts);
            ExpectDisjoint({{"Red", redPorts}, {"Green", PortsOf(host, kOther, "Green")}});
        } else {
            ExpectDisjoint({{"Red", redPorts},
                            {"Green", PortsOf(host, kOther, "Green")},
                            {row.Instance, PortsOf(host, kRoot, row.Instance)}});
        }
    }
}

// What a terminal run shows of the host is said once, however often it
// looks again: the line that the host's lock is let go for a question (a
// run asked each of its ports again), the ports other instances reserve, and
// the existing install a confirmed reinstall found; the [owner] lines come
// before the closing summary.
TEST_F(ManyInstalls, AtATerminalEachFindingIsShownOnce) {
    ASSERT_EQ(Code(Install(sb, main.BaseUrl(), "Red")), "OK");
    ASSERT_EQ(Code(Install(sb, main.BaseUrl(), "Green", kOther)), "OK");
    auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    // Each "[ports] ..." line of the transcript, once.
    auto expectPortLinesOnce = [](const std::string& text) {
        std::set<std::string> seen;
        size_t n = 0;
        for (size_t at = text.find("[ports] "); at != std::string::npos; at = text.find("[ports] ", at + 1)) {
            const std::string line = text.substr(at, text.find('\n', at) - at);
            EXPECT_TRUE(seen.insert(line).second) << "shown again: " << line;
            ++n;
        }
        EXPECT_GT(n, 0u) << text;
    };
    const struct Row {
        const char* Name;
        const char* Instance;
        const char* Question;  // answered with the default (every port) or "y"
        const char* Answer;
    } rows[] = {
        {"a new instance asked each of its ports", "Blue", " port:", ""},
        {"a confirmed reinstall", "Red", "reinstall?", "y"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        auto prepared = Prepare(sb, main.BaseUrl(), row.Instance);
        prepared.Args.erase(std::find(prepared.Args.begin(), prepared.Args.end(), "--json"));
        prepared.Options.TimeoutSeconds = 600;
        auto answers = TestSupport::SecondaryFirstAnswers();
        for (int i = 0; i < (std::string(row.Answer).empty() ? 6 : 1); ++i) answers.emplace_back(row.Question, row.Answer);
        const auto r = sb.RunOnTerminal(prepared.Args, answers, prepared.Options);
        ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
        EXPECT_EQ(count(r.Stdout, "The host's install lock is let go while a question waits for its answer."), 1u)
            << r.Stdout;
        expectPortLinesOnce(r.Stdout);
        if (std::string(row.Instance) == "Red") EXPECT_EQ(count(r.Stdout, "Existing install 'Red'"), 1u) << r.Stdout;
        const size_t summary = r.Stdout.find("INSTALL COMPLETE");
        ASSERT_NE(summary, std::string::npos) << r.Stdout;
        EXPECT_NE(r.Stdout.find("[owner"), std::string::npos) << r.Stdout;
        EXPECT_EQ(r.Stdout.find("[owner", summary), std::string::npos) << r.Stdout.substr(summary);
    }
}

// The instance a terminal run was asked to remove and reinstall is changed
// by another run while the question waits (uninstalled, or installed again
// with --force, which leaves the same shape behind): the answer "y" then
// removes and installs nothing (no deregistration of the node the other run
// registered, no reinstall over its install), and the run stops saying the
// instance changed meanwhile.
TEST_F(ManyInstalls, AReinstallWhoseInstanceChangedMeanwhileStops) {
    const struct Row {
        const char* Name;
        bool Forced;  // installed again with --force; otherwise uninstalled
    } rows[] = {{"uninstalled meanwhile", false}, {"installed again with --force meanwhile", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        Sandbox host;
        TestSupport::PrepareHost(host);
        const auto red = Install(host, main.BaseUrl(), "Red");
        ASSERT_EQ(Code(red), "OK") << red.Stdout << red.Stderr;
        auto prepared = Prepare(host, main.BaseUrl(), "Red");
        prepared.Args.erase(std::find(prepared.Args.begin(), prepared.Args.end(), "--json"));
        prepared.Options.TimeoutSeconds = 300;
        auto answers = TestSupport::SecondaryFirstAnswers();
        answers.emplace_back("reinstall?", "y");
        RunResult other;
        std::string manifestLeft;
        size_t requestsLeft = 0;
        const auto r = host.RunOnTerminal(prepared.Args, answers, prepared.Options, [&](size_t answer) {
            if (answer + 1 != answers.size()) return;
            other = row.Forced ? Install(host, main.BaseUrl(), "Red", kRoot, true) : TestSupport::UninstallAll(host, "Red");
            if (row.Forced) manifestLeft = host.ReadFile(ManifestPath(kRoot, "Red"));
            requestsLeft = main.Server().Requests().size();
        });

        ASSERT_EQ(Code(other), "OK") << other.Stdout << other.Stderr;
        EXPECT_EQ(r.ExitCode, 2) << r.Stdout;
        EXPECT_NE(r.Stdout.find("RUN_IN_PROGRESS"), std::string::npos) << r.Stdout;
        EXPECT_NE(r.Stdout.find("Another setup run changed instance 'Red'"), std::string::npos) << r.Stdout;
        EXPECT_EQ(r.Stdout.find("Installation successful"), std::string::npos) << r.Stdout;
        // The answered run neither deregistered nor registered the node.
        const auto requests = main.Server().Requests();
        for (size_t i = requestsLeft; i < requests.size(); ++i) {
            EXPECT_NE(requests[i].Target, Setup::Tests::FakeMainServer::DeregisterPath);
            EXPECT_NE(requests[i].Target, Setup::Tests::FakeMainServer::RegisterPath);
        }
        if (row.Forced) {
            EXPECT_EQ(host.ReadFile(ManifestPath(kRoot, "Red")), manifestLeft);
            EXPECT_TRUE(host.Exists(UnitPath("Red", "ApplicationService")));
        } else {
            EXPECT_FALSE(host.Exists(ManifestPath(kRoot, "Red")));
            EXPECT_FALSE(host.Exists(UnitPath("Red", "ApplicationService")));
        }
    }
}

// A run stopped while it waits for the host's lock has written nothing: its
// record says nothing was installed and to run setup again (no --force, no
// uninstall), and its root was never made; the holder ends as alone.
TEST_F(ManyInstalls, ARunStoppedWhileItWaitsForTheHostSaysNothingWasInstalled) {
    const auto held = Prepare(sb, main.BaseUrl(), "Red");
    const auto waiting = Prepare(sb, main.BaseUrl(), "Green", kOther);
    Touch(Control(sb, "hang-enable"));
    RunResult red;
    std::thread holder([&] { red = sb.Run(held.Args, held.Options); });
    ASSERT_TRUE(TestSupport::WaitFor(Control(sb, "hanging-enable"), std::chrono::seconds(60)));
    // Green is stopped once it says whom it waits for.
    const std::string out = sb.FakeStateDir() + "/green.out";
    std::string line = TestSupport::ShQuote(sb.SetupPath());
    for (const auto& a : waiting.Args) line += " " + TestSupport::ShQuote(a);
    const auto green = sb.Shell(line + " > " + out + " & p=$!; while ! grep -qs 'Waiting for another setup run' " +
                                    out + "; do sleep 0.05; done; kill -TERM $p; wait $p; rc=$?; cat " + out +
                                    "; exit $rc",
                                waiting.Options);
    Touch(Control(sb, "release-enable"));
    holder.join();

    EXPECT_EQ(green.ExitCode, 143) << green.Stdout << green.Stderr;
    EXPECT_EQ(Code(green), "INSTALL_INTERRUPTED") << green.Stdout;
    EXPECT_EQ(Error(green), "The install was interrupted by signal 15 before it began installing: nothing was "
                            "installed. Run setup again to install.");
    EXPECT_FALSE(sb.Exists(kOther + "/Setup")) << "the stopped run wrote into its root";
    EXPECT_EQ(Code(red), "OK") << red.Stdout << red.Stderr;
}

// The same instance name in a second root: an install is refused with exit 2
// naming the first root, with and without --force, and so is an uninstall
// aimed at the second root (which does not exist); the first root's units
// (still running), site and manifest stay as they were, and the uninstall
// aimed at the first root then removes them. The same holds for a name whose
// root has a blank in it (systemd prints its units' commands with plain
// blanks).
TEST_F(ManyInstalls, AnInstanceNameOfAnotherRootIsNeverTakenOver) {
    const std::string blankRoot = "/srv/my data";
    for (const auto& [name, root] : {std::pair{"Blue", kRoot}, std::pair{"Teal", blankRoot}}) {
        const auto installed = Install(sb, main.BaseUrl(), name, root);
        ASSERT_EQ(Code(installed), "OK") << installed.Stdout << installed.Stderr;
    }
    const auto before = Footprint(sb, kRoot, "Blue");
    ASSERT_FALSE(before.at(EnabledSitePath("Blue")).empty());
    const auto beforeTeal = Footprint(sb, blankRoot, "Teal");
    const struct Row {
        const char* Name;
        bool Force, OnTerminal, Uninstall;
        bool BlankRoot = false;
    } rows[] = {{"plain", false, false, false},
                {"--force", true, false, false},
                {"at the terminal, \"y\" to any reinstall question", false, true, false},
                {"uninstall --all --yes", false, false, true},
                {"uninstall --all at the terminal, \"y\" to any question", false, true, true},
                {"plain, the name's root has a blank", false, false, false, true},
                {"--force, the name's root has a blank", true, false, false, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string name = row.BlankRoot ? "Teal" : "Blue";
        auto prepared = row.Uninstall ? TestSupport::PreparedInstall{}
                                      : Prepare(sb, main.BaseUrl(), name, kOther, row.Force);
        prepared.Options.TimeoutSeconds = 60;
        RunResult r;
        if (row.Uninstall && row.OnTerminal) {
            // Refused before anything is asked: there is nothing here to confirm.
            r = sb.RunOnTerminal({"uninstall", "--instance", "Blue", "--install-dir", kOther, "--all"},
                                 {{"Remove instance 'Blue'?", "y"}}, prepared.Options);
            EXPECT_NE(r.Stdout.find("INSTANCE_IN_OTHER_ROOT"), std::string::npos) << r.Stdout;
            EXPECT_EQ(r.Stdout.find("Remove instance"), std::string::npos) << r.Stdout;
            EXPECT_EQ(r.Stdout.find("About to remove"), std::string::npos) << r.Stdout;
            EXPECT_TRUE(Started(sb, "Blue"));
        } else if (row.Uninstall) {
            r = sb.Run({"uninstall", "--json", "--instance", "Blue", "--install-dir", kOther, "--all", "--yes"});
            EXPECT_EQ(Code(r), "INSTANCE_IN_OTHER_ROOT") << r.Stdout << r.Stderr;
            EXPECT_NE(Error(r).find("installed in '" + kRoot + "'"), std::string::npos) << Error(r);
            EXPECT_NE(Error(r).find("setup uninstall --instance Blue --install-dir " + kRoot + " --all --yes"),
                      std::string::npos)
                << Error(r);
            EXPECT_TRUE(Started(sb, "Blue"));
        } else if (row.OnTerminal) {
            prepared.Args.erase(std::find(prepared.Args.begin(), prepared.Args.end(), "--json"));
            const auto& options = prepared.Options;
            r = sb.RunOnTerminal(prepared.Args,
                                 {{"Is this the MAIN installation?", ""},
                                  {"Installation type", ""},
                                  {"Instance name", ""},
                                  {"MAIN instance URL", ""},
                                  {"reinstall?", "y"}},
                                 options);
            EXPECT_NE(r.Stdout.find("host-wide service names: uninstall --instance Blue --install-dir " + kRoot),
                      std::string::npos)
                << r.Stdout << r.Stderr;
            // Refused once the name is known: nothing more is asked.
            EXPECT_EQ(r.Stdout.find("Application port"), std::string::npos) << r.Stdout;
        } else if (row.BlankRoot) {
            EXPECT_EQ(Code(r = sb.Run(prepared.Args, prepared.Options)), "INSTANCE_NAME_IN_USE")
                << r.Stdout << r.Stderr;
            EXPECT_EQ(Error(r).rfind("Choose another --instance-name, or first remove that root's instance, which "
                                     "holds these host-wide service names: uninstall --instance Teal "
                                     "--install-dir ",
                                     0),
                      0u)
                << Error(r);
            EXPECT_NE(Error(r).find(blankRoot), std::string::npos) << Error(r);
            EXPECT_EQ(r.Stderr.find("--force honored"), std::string::npos) << r.Stderr;
            EXPECT_TRUE(Started(sb, "Teal"));
        } else {
            EXPECT_EQ(Code(r = sb.Run(prepared.Args, prepared.Options)), "INSTANCE_NAME_IN_USE")
                << r.Stdout << r.Stderr;
            // The remedy first, whole within the failure block's 200 characters.
            EXPECT_EQ(Error(r).rfind("Choose another --instance-name, or first remove that root's instance, which "
                                     "holds these host-wide service names: uninstall --instance Blue "
                                     "--install-dir " + kRoot,
                                     0),
                      0u)
                << Error(r);
            EXPECT_LE(Error(r).size(), 200u) << Error(r);
            // Refused: --force was not honoured.
            EXPECT_EQ(r.Stderr.find("--force honored"), std::string::npos) << r.Stderr;
        }
        EXPECT_EQ(r.ExitCode, 2) << r.Stdout << r.Stderr;
        EXPECT_EQ(Footprint(sb, kRoot, "Blue"), before);
        EXPECT_EQ(Footprint(sb, blankRoot, "Teal"), beforeTeal);
        EXPECT_FALSE(sb.Exists(ManifestPath(kOther, name)));
    }
    // The daily log holds each install's refusal once.
    std::string log;
    for (const auto& file : std::filesystem::directory_iterator(sb.BinDir() + "/logs"))
        log += TestSupport::ReadWholeFile(file.path().string());
    size_t refusals = 0;
    for (size_t at = 0; (at = log.find("(INSTANCE_NAME_IN_USE): ", at)) != std::string::npos; ++at) ++refusals;
    EXPECT_EQ(refusals, std::count_if(std::begin(rows), std::end(rows), [](const Row& row) { return !row.Uninstall; }))
        << log;

    for (const auto& [name, root, footprint] :
         {std::tuple{"Blue", kRoot, &before}, std::tuple{"Teal", blankRoot, &beforeTeal}}) {
        const auto removed =
            sb.Run({"uninstall", "--json", "--instance", name, "--install-dir", root, "--all", "--yes"});
        EXPECT_EQ(Code(removed), "OK") << removed.Stdout << removed.Stderr;
        for (const auto& [path, text] : *footprint)
            EXPECT_NE(sb.Shell("test -e " + TestSupport::ShQuote(path) + " || test -L " + TestSupport::ShQuote(path))
                          .ExitCode,
                      0)
                << path;
    }
}

// Listeners on loopback ports, closed with the object.
struct Listeners {
    std::vector<int> fds;
    // False when one of the ports could not be had.
    bool Hold(const std::vector<int>& ports) {
        for (int port : ports) {
            const int fd = ListenOnLoopbackPort(port);
            if (fd < 0) return false;
            fds.push_back(fd);
        }
        return true;
    }
    void Close() {
        for (int fd : fds) ::close(fd);
        fds.clear();
    }
    ~Listeners() { Close(); }
};

// A shell line that starts, for each port, the instance's Application Service
// host as the systemctl stand-in starts its unit (its assembly on its command
// line), listening on that port, and waits until every one listens: the
// processes of the run's own namespace, where the binary sees which they are.
// A port still without its listener after 10 s ends the script with exit
// code 97 (kHostsNeverListened), naming the port, before anything after it runs.
std::string HostsListeningOn(const std::string& name, const std::set<int>& ports) {
    std::string list;
    for (int port : ports) list += " " + std::to_string(port);
    return "line=$(sed -n 's/^ExecStart=//p' " + UnitPath(name, "ApplicationService") + ")\nfor p in" + list +
           R"(; do
  env -i PATH=/usr/bin:/bin ASPNETCORE_URLS=http://127.0.0.1:$p /bin/sh -c "exec $line" > /dev/null 2>&1 &
done
for p in)" + list + R"(; do
  i=0; until ss -Hltn | grep -q "127.0.0.1:$p "; do
    i=$((i + 1)); [ $i -ge 100 ] && { echo "no host listens on $p" >&2; exit 97; }; sleep 0.1; done
done
)";
}
constexpr int kHostsNeverListened = 97;

// How many lines of the text say that the port is in use but belongs to this
// installation (port planning's line, or the install road's).
int BelongsLines(const std::string& text, int port) {
    const std::string p = std::to_string(port), belongs = " is in use but belongs to this installation (";
    int count = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.find("port " + p + belongs) != std::string::npos ||
            (line.find("Port " + p + " (") != std::string::npos && line.find(belongs) != std::string::npos))
            ++count;
        at = end + 1;
    }
    return count;
}

// An instance installed while something else listened on the default ports
// was given others; a reinstall (--force, or "y" at the terminal's question)
// keeps every port it has, whether its hosts still listen there and the
// defaults are still taken, or the defaults are free again. A port its hosts
// listen on is said to belong to this installation once.
TEST_F(ManyInstalls, AReinstallKeepsThePortsTheInstanceWasGiven) {
    Listeners foreign;
    ASSERT_TRUE(foreign.Hold({5005, 5006, 5007}));
    const auto installed = Install(sb, main.BaseUrl(), "Blue");
    ASSERT_EQ(Code(installed), "OK") << installed.Stdout << installed.Stderr;
    const auto manifest = nlohmann::json::parse(sb.ReadFile(ManifestPath(kRoot, "Blue")));
    const auto ports = PortsOf(sb, kRoot, "Blue");
    ASSERT_EQ(ports.count(5005), 0u);

    const struct Row {
        const char* Name;
        bool OnTerminal, HostsListen, DefaultsFree;
    } rows[] = {
        {"--force, its hosts listening", false, true, false},
        {"at the terminal, \"y\" to the reinstall question", true, true, false},
        {"--force, the defaults free again", false, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        if (row.DefaultsFree) foreign.Close();
        auto prepared = Prepare(sb, main.BaseUrl(), "Blue", kRoot, !row.OnTerminal);
        prepared.Options.TimeoutSeconds = 90;
        if (row.OnTerminal) prepared.Args.erase(std::find(prepared.Args.begin(), prepared.Args.end(), "--json"));
        // The run, started after the instance's hosts listen on its ports.
        std::string command = "exec " + TestSupport::ShQuote(sb.SetupPath());
        for (const auto& a : prepared.Args) command += " " + TestSupport::ShQuote(a);
        if (row.HostsListen) command = HostsListeningOn("Blue", ports) + command;
        if (row.OnTerminal) {
            auto answers = TestSupport::SecondaryFirstAnswers();
            answers.emplace_back("reinstall?", "y");
            auto env = sb.Environment(prepared.Options);
            env.push_back("TERM=xterm");
            const auto r = TestSupport::DriveTerminal(sb, {"/bin/sh", "-c", command}, env, "", answers,
                                                      prepared.Options.TimeoutSeconds);
            ASSERT_NE(r.ExitCode, kHostsNeverListened) << r.Stdout << r.Stderr;
            EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
            for (const char* key : {"app", "workflow", "management"})
                EXPECT_EQ(BelongsLines(r.Stdout, manifest["ports"][key]), 1) << key << "\n" << r.Stdout;
            // No port question: the kept ports need none.
            for (const char* question : {"Application port", "Workflow port", "Management port"})
                EXPECT_EQ(r.Stdout.find(std::string(question) + ":"), std::string::npos) << r.Stdout;
        } else {
            const auto r = sb.Shell(command, prepared.Options);
            ASSERT_NE(r.ExitCode, kHostsNeverListened) << r.Stderr;
            ASSERT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
            const auto result = r.Result();
            for (const char* key : {"app", "workflow", "management"})
                EXPECT_EQ((*result)["ports"][key], manifest["ports"][key]) << key;
            EXPECT_FALSE(HasProgress(r, " moved to ")) << r.Stdout;
            std::string messages;
            for (const auto& m : r.ProgressMessages()) messages += m + "\n";
            for (const char* key : {"app", "workflow", "management"})
                EXPECT_EQ(BelongsLines(messages, manifest["ports"][key]), row.HostsListen ? 1 : 0)
                    << key << "\n" << messages;
        }
        EXPECT_EQ(PortsOf(sb, kRoot, "Blue"), ports);
        EXPECT_EQ(nlohmann::json::parse(sb.ReadFile(ManifestPath(kRoot, "Blue")))["ports"], manifest["ports"]);
    }
}

// Reruns over this root's own instance: without --force the plan is the one a
// reinstall would use and the answer is ALREADY_INSTALLED (also with its own
// ports named, and over an unfinished install, which gets its own text);
// --force reinstalls on the same ports.
TEST_F(ManyInstalls, RerunsOfAnInstancePlanItsOwnPorts) {
    const auto installed = Install(sb, main.BaseUrl(), "Blue");
    ASSERT_EQ(Code(installed), "OK") << installed.Stdout << installed.Stderr;
    const auto ports = PortsOf(sb, kRoot, "Blue");
    const auto manifest = nlohmann::json::parse(sb.ReadFile(ManifestPath(kRoot, "Blue")));
    const std::vector<std::string> own = {"--app-port", std::to_string(manifest["ports"]["app"].get<int>()),
                                          "--workflow-port", std::to_string(manifest["ports"]["workflow"].get<int>()),
                                          "--management-port",
                                          std::to_string(manifest["ports"]["management"].get<int>())};
    const auto before = Footprint(sb, kRoot, "Blue");

    // The last row installs into another root once this one is gone (moved
    // away for the run): only the units are left, and the text says so.
    const struct Row {
        const char* Name;
        std::vector<std::string> Extra;
        bool Unfinished, RootGone;
        std::string Text;
    } rows[] = {
        {"plain", {}, false, false, "is already installed in this directory"},
        {"its own ports named", own, false, false, "is already installed in this directory"},
        {"after a killed install", {}, true, false, "did not finish"},
        {"into another root after this one was deleted", {}, false, true,
         "Pass --force to replace them, or remove them first (only this name's services are left; the root they "
         "run from is gone): uninstall --instance Blue --install-dir " + kRoot},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        if (row.Unfinished) {
            auto partial = manifest;
            partial["status"] = "partial";
            sb.WriteFile(ManifestPath(kRoot, "Blue"), partial.dump(2));
        }
        if (row.RootGone) {
            ASSERT_EQ(sb.Shell("mv " + kRoot + " /opt/moved-away").ExitCode, 0);
        }
        const auto r = Install(sb, main.BaseUrl(), "Blue", row.RootGone ? kOther : kRoot, false, row.Extra);
        EXPECT_EQ(Code(r), "ALREADY_INSTALLED") << r.Stdout;
        EXPECT_EQ(r.ExitCode, 2);
        EXPECT_NE(Error(r).find(row.Text), std::string::npos) << Error(r);
        EXPECT_FALSE(HasProgress(r, " moved to ")) << r.Stdout;
        if (row.RootGone) {
            EXPECT_FALSE(sb.Exists(ManifestPath(kOther, "Blue")));
            ASSERT_EQ(sb.Shell("mv /opt/moved-away " + kRoot).ExitCode, 0);
        }
        if (row.Unfinished) sb.WriteFile(ManifestPath(kRoot, "Blue"), before.at(ManifestPath(kRoot, "Blue")));
        EXPECT_EQ(Footprint(sb, kRoot, "Blue"), before);
    }

    const auto forced = Install(sb, main.BaseUrl(), "Blue", kRoot, true);
    ASSERT_EQ(Code(forced), "OK") << forced.Stdout << forced.Stderr;
    EXPECT_EQ(PortsOf(sb, kRoot, "Blue"), ports);
    EXPECT_TRUE(Started(sb, "Blue"));
}
