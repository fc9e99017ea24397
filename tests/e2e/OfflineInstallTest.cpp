// The offline route of an install, run by the built binary inside the
// sandbox as an operator would: "--offline --payload <payload.zip>".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "support/FrameworkReleaseFixture.h"
#include "support/HeldPort.h"
#include "support/Sandbox.h"
#include "support/TemplateInstall.h"

using TestSupport::RunResult;
using TestSupport::Sandbox;

namespace {


struct Ports {
    int closed, app, workflow, management;
};

// Four loopback ports that nothing listens on.
Ports FreePorts() {
    HeldPort a(false), b(false), c(false), d(false);
    return {a.port, b.port, c.port, d.port};
}

// Runs the built binary once on the offline route, with JSON output, services skipped and a fresh
// set of ports on each call. The --base-url points at the closed port. A rerun over an existing
// install passes force = true, which appends --force; the second test below expects that run to
// report an update rather than a fresh install.
RunResult InstallOffline(const Sandbox& sb, const std::string& payload, bool force) {
    // Each call takes its own four ports, so two runs in one test do not have to share port
    // numbers.
    const auto ports = FreePorts();
    std::vector<std::string> args = {"--json", "--accept-eula", "--skip-services", "--telemetry-disable",
                                     "--install-dir", "/opt/t", "--offline", "--payload", payload,
                                     "--base-url", "http://127.0.0.1:" + std::to_string(ports.closed),
                                     "--app-port", std::to_string(ports.app), "--workflow-port",
                                     std::to_string(ports.workflow), "--management-port",
                                     std::to_string(ports.management)};
    if (force) args.push_back("--force");
    return sb.Run(args, {.Env = {{"FAKE_DOTNET_RUNTIMES", TestSupport::kHostRuntimes}}});
}

// Matches only whole progress messages. A message that merely contains the text does not count, so
// callers must pass the exact message, version included.
bool HasMessage(const RunResult& r, const std::string& text) {
    for (const auto& m : r.ProgressMessages())
        if (m == text) return true;
    return false;
}

// How often the runs so far had the service manager list its unit files.
long CountListings(const Sandbox& sb) {
    // The fake service manager's log lives in the sandbox state and grows over every run in the
    // sandbox, so the count is cumulative across runs. A missing log means the service manager was
    // never called, which counts as zero.
    const std::string log = sb.FakeStateDir() + "/systemctl/calls.log";
    if (!std::filesystem::exists(log)) return 0;
    const auto lines = TestSupport::ReadWholeFile(log);
    long n = 0;
    // Counts only matches at the start of a line. For "list-unit-files\nstatus list-unit-files\n"
    // the result is 1. The ++at moves past the start of each match so the next find does not
    // return the same position.
    for (std::size_t at = 0; (at = lines.find("list-unit-files", at)) != std::string::npos; ++at)
        if (at == 0 || lines[at - 1] == '\n') ++n;
    return n;
}

// Counts only entries directly under /opt/t whose names begin with ".backup-", without descending
// into subdirectories. rfind(prefix, 0) == 0 is a prefix test.
int CountBackups(const Sandbox& sb) {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(sb.HostPath("/opt/t")))
        if (e.path().filename().string().rfind(".backup-", 0) == 0) ++n;
    return n;
}

}  // namespace

TEST(OfflineInstall, APayloadInstallsTheFrameworkAndAForcedRerunUpdatesItOverBackups) {
    Sandbox sb;
    TestSupport::PayloadShape shape;
    // Asks for the portal package in the payload, which the checks below expect to land in
    // /opt/t/Web and to add "Web" to the marker's categories.
    shape.PortalPackage = true;
    std::filesystem::create_directories(sb.HostPath("/opt/media"));
    TestSupport::WritePayloadZip(sb.HostPath("/opt/media/payload.zip"), shape);

    const auto first = InstallOffline(sb, "/opt/media/payload.zip", false);
    auto result = first.Result();
    ASSERT_TRUE(result) << first.Stdout << first.Stderr;
    EXPECT_EQ((*result)["code"], "OK") << first.Stdout << first.Stderr;
    EXPECT_EQ(first.ExitCode, 0);
    EXPECT_TRUE(HasMessage(first, "Framework installed (offline): v1.02.0")) << first.Stdout;

    const std::string r = "/opt/t/Apps/Instance/Default";
    EXPECT_TRUE(sb.Exists(r + "/Version/Current/Nugets/NugetLibs/Orvantis.Gate/1.02.0/Orvantis.Gate.dll"));
    EXPECT_TRUE(sb.Exists(r + "/Version/Current/pool-manifest.json"));
    EXPECT_TRUE(sb.Exists(r + "/Applications/ROVadedu/ROVadedu.ovpck"));
    EXPECT_TRUE(sb.Exists("/opt/t/Services/Application Service/Orvantis.ApplicationService.dll"));
    EXPECT_TRUE(sb.Exists("/opt/t/Services/Workflow Service/Orvantis.WorkflowService.dll"));
    EXPECT_TRUE(sb.Exists("/opt/t/Web/Orvantis.WebPortal.dll"));
    EXPECT_EQ(sb.ReadFile(r + "/Version/active-framework.txt"), "v1.02.0");
    const auto marker = nlohmann::json::parse(sb.ReadFile(r + "/Version/framework.version"));
    EXPECT_EQ(marker["version"], "v1.02.0");
    EXPECT_EQ(marker["source"], "offline-installed");
    EXPECT_EQ(marker["categories"], nlohmann::json({"Framework", "ApplicationService", "WorkflowService", "Web"}));
    // A first install has nothing to replace, so it leaves no backups.
    EXPECT_EQ(CountBackups(sb), 0);
    // The search for an existing install and the port plan share one
    // listing of the units.
    EXPECT_EQ(CountListings(sb), 1);
    // Nothing of the staging directory stays in the temporary directory.
    for (auto& e : std::filesystem::directory_iterator(sb.HostPath("/tmp")))
        EXPECT_EQ(e.path().filename().string().rfind("orvantis-setup-", 0), std::string::npos) << e.path();

    // The same payload again, now with --force, so the existing install is updated in place.
    const auto second = InstallOffline(sb, "/opt/media/payload.zip", true);
    result = second.Result();
    ASSERT_TRUE(result) << second.Stdout << second.Stderr;
    EXPECT_EQ((*result)["code"], "OK") << second.Stdout << second.Stderr;
    EXPECT_EQ(second.ExitCode, 0);
    EXPECT_TRUE(HasMessage(second, "Framework updated (offline): v1.02.0 → v1.02.0")) << second.Stdout;
    // One backup for each of the three host directories replaced by the update.
    EXPECT_EQ(CountBackups(sb), 3);
    // The log is cumulative, so 2 means the forced rerun listed the unit files exactly once more.
    EXPECT_EQ(CountListings(sb), 2);
    // The marker keeps the version it replaced. Here that is the same v1.02.0, because the same
    // payload was installed twice.
    EXPECT_EQ(nlohmann::json::parse(sb.ReadFile(r + "/Version/framework.version"))["previousVersion"], "v1.02.0");
}

// Every forced rerun rebuilds the host directories and backs each one up:
// the offline route keeps only the newest three of each, as the store route
// does, so reruns do not grow the root without bound.
TEST(OfflineInstall, ForcedRerunsKeepTheNewestThreeBackupsOfEachHostDirectory) {
    Sandbox sb;
    std::filesystem::create_directories(sb.HostPath("/opt/media"));
    TestSupport::WritePayloadZip(sb.HostPath("/opt/media/payload.zip"), TestSupport::PayloadShape{});
    const auto first = InstallOffline(sb, "/opt/media/payload.zip", false);
    ASSERT_EQ(first.ExitCode, 0) << first.Stdout << first.Stderr;
    // Host names as they appear inside backup names, with underscores, unlike the "Application
    // Service" directory names.
    const char* const hosts[] = {"Application_Service", "Workflow_Service", "Web"};
    // made grows across all reruns, while kept is rebuilt after each rerun. Comparing the two
    // shows which backups were pruned.
    std::map<std::string, std::set<std::string>> made;  // every backup seen, by host directory
    for (int rerun = 1; rerun <= 5; ++rerun) {
        const auto again = InstallOffline(sb, "/opt/media/payload.zip", true);
        ASSERT_EQ(again.ExitCode, 0) << "rerun " << rerun << "\n" << again.Stdout << again.Stderr;
        std::map<std::string, std::set<std::string>> kept;
        for (auto& e : std::filesystem::directory_iterator(sb.HostPath("/opt/t"))) {
            const std::string name = e.path().filename().string();
            for (const char* host : hosts)
                if (name.starts_with(std::string(".backup-") + host + "-")) {
                    kept[host].insert(name);
                    made[host].insert(name);
                }
        }
        for (const char* host : hosts) {
            SCOPED_TRACE(std::string(host) + ", rerun " + std::to_string(rerun));
            // The newest ones: the stamps sort as the times they name.
            const std::vector<std::string> all(made[host].begin(), made[host].end());
            // Takes the last three names in sorted order, or all of them while fewer exist. On
            // rerun 2, made holds two names and both must still be present; on rerun 5 it holds
            // five and only the two oldest may be gone.
            const std::set<std::string> newest(all.end() - std::min<std::size_t>(all.size(), 3), all.end());
            EXPECT_EQ(kept[host], newest);
        }
    }
    // Each rerun must have added one new, distinctly named backup per host, giving five over the
    // five reruns.
    for (const char* host : hosts) EXPECT_EQ(made[host].size(), 5u) << host;
}

TEST(OfflineInstall, ARefusedPayloadEndsAsAnInstallErrorWithItsSetupError) {
    Sandbox sb;
    TestSupport::PayloadShape shape;
    // A payload that still carries NuGetPackages but no manifest.json; setup must refuse it with
    // the SETUP-E006 text checked below.
    shape.FrameworkManifest = false;
    std::filesystem::create_directories(sb.HostPath("/opt/media"));
    TestSupport::WritePayloadZip(sb.HostPath("/opt/media/payload.zip"), shape);
    const auto r = InstallOffline(sb, "/opt/media/payload.zip", false);
    auto result = r.Result();
    ASSERT_TRUE(result) << r.Stdout << r.Stderr;
    EXPECT_EQ((*result)["code"], "INSTALL_ERROR") << r.Stdout;
    // A refused payload still yields a JSON result, with code INSTALL_ERROR and exit code 1.
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Stdout.find("SETUP-E006: Offline payload carries NuGetPackages but no manifest.json"), std::string::npos)
        << r.Stdout << r.Stderr;
    // The refusal comes before any host directory or version marker is written.
    EXPECT_FALSE(sb.Exists("/opt/t/Web"));
    EXPECT_FALSE(sb.Exists("/opt/t/Apps/Instance/Default/Version/framework.version"));
}
