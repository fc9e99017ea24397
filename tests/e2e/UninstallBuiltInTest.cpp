// setup uninstall through the built-in remover (the installation carries no
// uninstall script), on the built binary inside the sandbox: instances laid
// out by hand, and instances that the binary itself installed.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/FakeMainServer.h"
#include "support/HostSnapshot.h"
#include "support/InstallRoutes.h"
#include "support/LoopbackHttpServer.h"
#include "support/Sandbox.h"
#include "support/TemplateInstall.h"

namespace fs = std::filesystem;
using TestSupport::HostSnapshot;
using TestSupport::RunResult;
using TestSupport::Sandbox;
using TestSupport::UninstallAll;

namespace {
const std::string kRoot = "/opt/orvantis";

bool HasMessage(const RunResult& r, const std::string& text) {
    for (auto& m : r.ProgressMessages())
        if (m.find(text) != std::string::npos) return true;
    return false;
}

// The progress line that holds text; empty when none does.
std::string MessageWith(const RunResult& r, const std::string& text) {
    for (auto& m : r.ProgressMessages())
        if (m.find(text) != std::string::npos) return m;
    return {};
}

// An instance's tree and its manifest; hostDirs is the JSON array recorded.
void LayOut(const Sandbox& sb, const std::string& name, const std::string& instanceDir = "",
            const std::string& hostDirs = "") {
    sb.WriteFile(kRoot + "/Apps/Instance/" + name + "/instance.json", "{}");
    sb.WriteFile(kRoot + "/Services/Application Service/Orvantis.dll", "payload");
    sb.WriteFile(kRoot + "/Web/index.html", "web");
    sb.WriteFile(kRoot + "/Logs/" + name + ".log", "log");
    const std::string dir = instanceDir.empty() ? kRoot + "/Apps/Instance/" + name : instanceDir;
    const std::string hosts = hostDirs.empty() ? "[\"" + kRoot + "/Services/Application Service\"]" : hostDirs;
    sb.WriteFile(kRoot + "/Setup/instance-" + name + ".json",
                 "{\"schemaVersion\":2,\"instanceName\":\"" + name + "\",\"installDir\":\"" + kRoot +
                     "\",\"status\":\"complete\",\"paths\":{\"instanceDir\":\"" + dir + "\",\"hostDirs\":" + hosts +
                     ",\"webDir\":\"" + kRoot + "/Web\",\"logsDir\":\"" + kRoot + "/Logs\"}}");
}

// A secondary named name installed from the template, registered with main.
void InstallSecondary(const Sandbox& sb, const Setup::Tests::FakeMainServer& main, const std::string& name) {
    const auto r = TestSupport::InstallFromTemplate(sb, {.InstanceName = name, .MainUrl = main.BaseUrl()});
    ASSERT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
    ASSERT_EQ(r.ExitCode, 0);
}

size_t Deregistrations(Setup::Tests::FakeMainServer& main) {
    return main.Server().RequestCount(Setup::Tests::FakeMainServer::DeregisterPath);
}

}  // namespace

TEST(UninstallBuiltIn, TwoInstancesInOneRootThenTheLast) {
    Sandbox sb;
    LayOut(sb, "A");
    LayOut(sb, "B");
    // A neighbour in another root whose web directory was gone before the run.
    sb.WriteFile("/opt/other/Setup/instance-C.json", "{}");
    sb.WriteFile("/opt/other/Services/Application Service/Orvantis.dll", "payload");
    const std::string bManifest = sb.ReadFile(kRoot + "/Setup/instance-B.json");

    auto a = UninstallAll(sb, "A");
    EXPECT_EQ(a.ExitCode, 0) << a.Stdout;
    EXPECT_EQ(Code(a), "OK");
    EXPECT_TRUE(HasMessage(a, "Kept (shared, 1 other instance(s) still installed): " + kRoot + "/Web"));
    // Only what was found: the missing web directory is named, the uninstall
    // script (optional in a payload) is not; the kept directory is no leftover.
    const std::string missing = MessageWith(a, "were ALREADY missing payload before this run started: ");
    EXPECT_NE(missing.find("/opt/other/Web"), std::string::npos) << a.Stdout;
    EXPECT_EQ(missing.find("uninstall-instance.sh"), std::string::npos) << missing;
    EXPECT_TRUE(HasMessage(a, "Kept (not empty, 1 entry: B): " + kRoot + "/Apps/Instance")) << a.Stdout;
    for (const char* text : {"entry/entries", "Apps/Instance (empty leftover)", "legacy nginx site"})
        EXPECT_FALSE(HasMessage(a, text)) << text << "\n" << a.Stdout;
    EXPECT_TRUE(HasMessage(a, "Uninstall of 'A' complete."));
    EXPECT_FALSE(sb.Exists(kRoot + "/Apps/Instance/A"));
    EXPECT_FALSE(sb.Exists(kRoot + "/Setup/instance-A.json"));
    EXPECT_EQ(sb.ReadFile(kRoot + "/Setup/instance-B.json"), bManifest);
    EXPECT_EQ(sb.ReadFile(kRoot + "/Services/Application Service/Orvantis.dll"), "payload");
    EXPECT_TRUE(sb.Exists(kRoot + "/Apps/Instance/B/instance.json"));

    auto b = UninstallAll(sb, "B");
    EXPECT_EQ(b.ExitCode, 0) << b.Stdout;
    EXPECT_TRUE(HasMessage(b, "Removed the now-empty install root " + kRoot));
    EXPECT_FALSE(sb.Exists(kRoot));
}

TEST(UninstallBuiltIn, IncompleteRemovalsAreNotReportedAsSuccess) {
    {
        // A host directory outside the root is refused and nothing there changes.
        Sandbox sb;
        sb.WriteFile("/var/lib/marker", "keep");
        LayOut(sb, "A", "", "[\"/var/lib\"]");
        auto r = UninstallAll(sb, "A");
        EXPECT_EQ(r.ExitCode, 1) << r.Stdout;
        EXPECT_EQ(Code(r), "UNINSTALL_FAILED");
        EXPECT_TRUE(HasMessage(r, "[warn] Refusing to delete protected path: /var/lib"));
        EXPECT_EQ(sb.ReadFile("/var/lib/marker"), "keep");
    }
    {
        // With B there, A's manifest names the shared "Services" as its own.
        Sandbox sb;
        LayOut(sb, "B");
        LayOut(sb, "A", kRoot + "/Services");
        auto r = UninstallAll(sb, "A");
        EXPECT_EQ(r.ExitCode, 4) << r.Stdout;
        EXPECT_EQ(Code(r), "UNINSTALL_NEIGHBOUR_DAMAGED");
    }
}

// Instances that the built binary really installed (the template route, as a
// secondary of a MAIN stand-in): the host is compared with a record taken
// before the install.
TEST(UninstallInstalled, TheHostIsAsBeforeTheInstall) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    const auto before = HostSnapshot::Record(sb);
    InstallSecondary(sb, main, "A");
    ASSERT_EQ(main.RegistrationBodies().size(), 1u);
    ASSERT_TRUE(sb.Exists("/etc/nginx/sites-enabled/orvantis-A.conf"));

    // A dry run of the whole removal only tells: every file is still there.
    const auto installed = HostSnapshot::Record(sb);
    const auto plan = sb.Run({"uninstall", "--instance", "A", "--all", "--dry-run", "--json"});
    EXPECT_EQ(plan.ExitCode, 0) << plan.Stdout;
    EXPECT_EQ(Code(plan), "OK");
    EXPECT_TRUE(HasMessage(plan, "[dry-run] Would remove: services, files, web site, polkit rule, service account"));
    EXPECT_TRUE(TestSupport::SameHost(installed, HostSnapshot::Record(sb)));
    EXPECT_EQ(Deregistrations(main), 0u);

    const auto r = UninstallAll(sb, "A");
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_EQ(Code(r), "OK");
    EXPECT_EQ(Deregistrations(main), 1u);
    EXPECT_TRUE(HasMessage(r, "Federation: MAIN accepted the deregister.")) << r.Stdout;
    EXPECT_TRUE(TestSupport::SameHost(before, HostSnapshot::Record(sb)));
}

// A secondary installed with --skip-federation-register never registered:
// its uninstall sends no deregistration and asks for no revocation.
TEST(UninstallInstalled, ASecondaryThatNeverRegisteredIsNotDeregistered) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    const auto installed = TestSupport::InstallFromTemplate(
        sb, {.InstanceName = "A", .MainUrl = main.BaseUrl(), .ExtraArguments = {"--skip-federation-register"}});
    ASSERT_EQ(Code(installed), "OK") << installed.Stdout << installed.Stderr;
    ASSERT_EQ(main.RegistrationBodies().size(), 0u);
    EXPECT_EQ(nlohmann::json::parse(sb.ReadFile(kRoot + "/Setup/instance-A.json"))["federationRegisterSkipped"], true);

    const auto r = UninstallAll(sb, "A");
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_EQ(Code(r), "OK");
    EXPECT_EQ(Deregistrations(main), 0u);
    EXPECT_TRUE(HasMessage(r, "Federation: this instance was installed with --skip-federation-register, so setup "
                              "never registered it with a MAIN - nothing to deregister."))
        << r.Stdout;
    for (const char* text : {"evoke the node", "deregistering from MAIN"})
        EXPECT_FALSE(HasMessage(r, text)) << text << "\n" << r.Stdout;
}

TEST(UninstallInstalled, ASiteThatStillNeedsTheConfStopsTheRemovalUntilItIsGone) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    InstallSecondary(sb, main, "A");
    // Another site of the operator's that includes A's server block.
    sb.WriteFile("/etc/nginx/sites-enabled/operator.conf", "include /etc/nginx/sites-available/orvantis-A.conf;\n");

    auto r = UninstallAll(sb, "A");
    EXPECT_EQ(r.ExitCode, 1) << r.Stdout;
    EXPECT_EQ(Code(r), "UNINSTALL_FAILED");
    EXPECT_TRUE(HasMessage(r, "[warn] REFUSING to delete files: these scope(s) did not complete: website."))
        << r.Stdout;
    EXPECT_TRUE(sb.Exists("/etc/nginx/sites-available/orvantis-A.conf")) << "the site was not taken back";
    EXPECT_EQ(sb.Shell("nginx -t").ExitCode, 0);
    for (const auto& dir : {kRoot + "/Apps/Instance/A", kRoot + "/Services/Application Service", kRoot + "/Web"})
        EXPECT_TRUE(sb.Exists(dir)) << dir;
    const auto manifest = nlohmann::ordered_json::parse(sb.ReadFile(kRoot + "/Setup/instance-A.json"));
    EXPECT_EQ(manifest.begin().key(), "completedScopes");
    EXPECT_EQ(manifest["completedScopes"], nlohmann::json({"deregister", "services", "polkit", "user"}));

    // Without the include the same command finishes the job; the backup of
    // the site that the first run restored is kept for the operator.
    fs::remove(sb.HostPath("/etc/nginx/sites-enabled/operator.conf"));
    r = UninstallAll(sb, "A");
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_EQ(Code(r), "OK");
    EXPECT_FALSE(sb.Exists(kRoot));
    EXPECT_FALSE(sb.Exists("/etc/nginx/sites-available/orvantis-A.conf"));
    EXPECT_EQ(sb.Shell("nginx -t").ExitCode, 0);
}

TEST(UninstallInstalled, TwoInstancesInOneRootComeOffOneByOne) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    const auto before = HostSnapshot::Record(sb);
    InstallSecondary(sb, main, "B");
    InstallSecondary(sb, main, "A");
    // The shared legacy site is spoken of only where it exists: here, while
    // B still uses it.
    const std::string legacySite = "/etc/nginx/sites-available/orvantis-web-portal.conf";
    sb.WriteFile(legacySite, "# an earlier release's site\n");
    const auto both = HostSnapshot::Record(sb);

    const auto a = UninstallAll(sb, "A");
    EXPECT_EQ(a.ExitCode, 0) << a.Stdout;
    EXPECT_EQ(Code(a), "OK");
    EXPECT_TRUE(HasMessage(a, "Kept (shared, 1 other instance(s) still installed): " + kRoot + "/Web")) << a.Stdout;
    EXPECT_TRUE(HasMessage(a, "the shared legacy nginx site 'orvantis-web-portal' is left in place: ")) << a.Stdout;
    EXPECT_FALSE(HasMessage(a, "were ALREADY missing payload")) << a.Stdout;
    EXPECT_TRUE(sb.Exists(legacySite));
    EXPECT_EQ(sb.Shell("nginx -t").ExitCode, 0);
    // Whatever changed was A's own.
    for (const auto& line : HostSnapshot::Difference(both, HostSnapshot::Record(sb))) {
        bool ofA = false;
        for (const char* mark : {"/Apps/Instance/A", "/instance-A.json", "/Orvantis.A.", "/orvantis-A."})
            ofA = ofA || line.find(mark) != std::string::npos;
        EXPECT_TRUE(ofA) << line;
    }
    sb.Shell("rm " + legacySite);

    const auto b = UninstallAll(sb, "B");
    EXPECT_EQ(b.ExitCode, 0) << b.Stdout;
    EXPECT_EQ(Code(b), "OK");
    EXPECT_FALSE(HasMessage(b, "legacy")) << b.Stdout;
    EXPECT_TRUE(TestSupport::SameHost(before, HostSnapshot::Record(sb)));
}

// A root with a link to it beside it, in the same directory (a data
// directory and its short name, or a release and its "current" name): the
// root met again under the link's name is the same root, not another
// instance. Installed and reinstalled through the link, the instance is
// uninstalled by either name with nothing reported of a neighbour, and the
// host is as it was before the install: the root directory goes once empty,
// the link stays as the operator made it.
struct LinkBesideRoot {
    const char* Name;  // the test's own name
    const char* What;
    std::string Link;
    std::string Target;  // relative to the link's directory
    bool ByLink;
};

class ARootWithALinkToItBesideIt : public ::testing::TestWithParam<LinkBesideRoot> {};

// Each row in a test of its own: two installs and an uninstall each, which a
// loaded machine makes long.
TEST_P(ARootWithALinkToItBesideIt, IsOneRoot) {
    Setup::Tests::NoProxyEnvironment noProxy;
    const auto& row = GetParam();
    SCOPED_TRACE(row.What);
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    const std::string target = "/opt/" + row.Target;
    fs::create_directories(sb.HostPath(target));
    // Relative, so that the test's own look through the sandbox's path
    // never leaves the sandbox.
    fs::create_directory_symlink(row.Target, sb.HostPath(row.Link));
    const auto before = HostSnapshot::Record(sb);
    TestSupport::RouteInstallSpec spec{.InstallDir = row.Link};
    for (const bool force : {false, true}) {
        spec.Force = force;
        const auto r = TestSupport::InstallByRoute(sb, spec);
        ASSERT_EQ(Code(r), "OK") << (force ? "forced rerun\n" : "first run\n") << r.Stdout << r.Stderr;
    }
    ASSERT_TRUE(sb.Exists("/var/lib/orvantis"));

    const auto r = sb.Run({"uninstall", "--json", "--instance", "Default", "--install-dir",
                           row.ByLink ? row.Link : target, "--all", "--yes"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    EXPECT_EQ(Code(r), "OK") << r.Stdout;
    for (const char* wrong : {"THIS RUN removed files", "other instance(s) remain installed",
                              "still depend on", "still run as",
                              "was created by an install: recorded in"})
        EXPECT_FALSE(HasMessage(r, wrong)) << wrong << "\n" << r.Stdout;
    EXPECT_TRUE(HasMessage(r, "Removed the now-empty install root " + target)) << r.Stdout;
    EXPECT_NE(sb.Shell("getent passwd orvantis").ExitCode, 0);
    EXPECT_FALSE(sb.Exists("/var/lib/orvantis"));
    // Only the root directory the operator made for the install is gone.
    std::vector<std::string> changed = HostSnapshot::Difference(before, HostSnapshot::Record(sb));
    std::erase_if(changed, [&](const std::string& line) { return line.starts_with("- " + target + " ("); });
    EXPECT_TRUE(changed.empty()) << ::testing::PrintToString(changed);
}

INSTANTIATE_TEST_SUITE_P(
    UninstallInstalled, ARootWithALinkToItBesideIt,
    ::testing::Values(
        LinkBesideRoot{"ADataDirectoryByItsLink", "a data directory and its short name, uninstalled by the link",
                       "/opt/orv", "orv-data", true},
        LinkBesideRoot{"TheDefaultRootByTheDirectory",
                       "the default root and its current name, uninstalled by the directory", "/opt/orvantis-current",
                       "orvantis", false}),
    [](const ::testing::TestParamInfo<LinkBesideRoot>& info) { return std::string(info.param.Name); });

// A neighbour installed through a link in another directory is not met by the
// walk around the root (it follows no link), but the host's list of install
// roots names the directory it resolved to: it still counts.
TEST(UninstallInstalled, ANeighbourInstalledThroughALinkElsewhereStillCounts) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    fs::create_directories(sb.HostPath("/srv/b"));
    fs::create_directory_symlink("../srv/b", sb.HostPath("/opt/b"));
    const auto a = TestSupport::InstallByRoute(sb, TestSupport::RouteInstallSpec{});
    ASSERT_EQ(Code(a), "OK") << a.Stdout << a.Stderr;
    const auto b = TestSupport::InstallByRoute(
        sb, TestSupport::RouteInstallSpec{.InstallDir = "/opt/b", .InstanceName = "B", .ExtraArguments = {"--skip-services"}});
    ASSERT_EQ(Code(b), "OK") << b.Stdout << b.Stderr;

    const auto r = sb.Run({"uninstall", "--json", "--instance", "Default", "--install-dir", "/opt/orvantis", "--all",
                           "--yes"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    EXPECT_EQ(sb.Shell("getent passwd orvantis").ExitCode, 0) << r.Stdout;
    EXPECT_TRUE(sb.Exists("/srv/b/Setup")) << r.Stdout;
}
