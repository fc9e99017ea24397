// Every install route end to end on the built binary inside the sandbox: a
// full install that leaves a working instance (account, units, configuration
// files, polkit rule, nginx site), then "uninstall --all" that leaves the host
// as it was before the install.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/FakeMainServer.h"
#include "support/HostSnapshot.h"
#include "support/InstallRoutes.h"
#include "support/LoopbackStore.h"

namespace fs = std::filesystem;
using TestSupport::HostSnapshot;
using TestSupport::InstallRoute;
using TestSupport::RouteFixtures;
using TestSupport::RunResult;
using TestSupport::Sandbox;

namespace {

const std::string kRoot = "/opt/orvantis";

// The usual record and every other host directory of the sandbox a run could
// leave something in (an account's home, a runtime or spool file).
const std::vector<std::string>& WholeHost() {
    static const std::vector<std::string> dirs = [] {
        auto all = HostSnapshot::DefaultDirectories();
        all.insert(all.end(), {"/home", "/root", "/run", "/usr/local", "/var/mail", "/var/tmp"});
        return all;
    }();
    return dirs;
}

std::string Code(const RunResult& r) {
    const auto result = r.Result();
    return result ? (*result)["code"].get<std::string>() : std::string("<no result>");
}

bool HasMessage(const RunResult& r, const std::string& text) {
    const auto messages = r.ProgressMessages();
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

long AccountUid(const Sandbox& sb, const std::string& account) {
    const auto r = sb.Shell("id -u " + TestSupport::ShQuote(account));
    return r.ExitCode == 0 ? std::stol(r.Stdout) : -1;
}

// What a finished install leaves: the manifest, the account, the three hosts
// running through the stand-in, their settings readable by the account only,
// the polkit rule and a site nginx accepts.
void ExpectWorkingInstance(const Sandbox& sb, const std::string& name) {
    const auto manifest = nlohmann::json::parse(sb.ReadFile(kRoot + "/Setup/instance-" + name + ".json"));
    EXPECT_EQ(manifest["status"], "complete");
    const long uid = AccountUid(sb, "orvantis");
    ASSERT_GT(uid, 0) << "no service account";
    const std::string state = sb.FakeStateDir() + "/systemctl/Orvantis." + name + ".";
    for (const char* host : {"ApplicationService", "WorkflowService", "WebPortal"}) {
        EXPECT_TRUE(fs::exists(state + host + ".service.enabled")) << host;
        EXPECT_TRUE(fs::exists(state + host + ".service.active")) << host;
    }
    // The hosts' settings carry secrets for the account; the manifest the
    // uninstaller trusts is root's alone.
    const struct {
        std::string File;
        unsigned Mode;
        long Uid;
    } modes[] = {{kRoot + "/Services/Application Service/appsettings.json", 0640, uid},
                 {kRoot + "/Services/Workflow Service/appsettings.json", 0640, uid},
                 {kRoot + "/Setup/instance-" + name + ".json", 0600, 0}};
    for (const auto& [file, mode, owner] : modes) {
        struct stat st {};
        ASSERT_EQ(::stat(sb.HostPath(file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, mode) << file;
        EXPECT_EQ(static_cast<long>(st.st_uid), owner) << file;
    }
    // The console site, provisioned from the framework's own copy (the template brings its own).
    EXPECT_TRUE(sb.Exists(kRoot + "/Apps/Instance/" + name + "/Sites/localhost/settings.xml"));
    EXPECT_TRUE(sb.Exists("/etc/polkit-1/rules.d/49-orvantis.rules"));
    EXPECT_TRUE(sb.Exists("/etc/nginx/sites-enabled/orvantis-" + name + ".conf"));
    const auto nginx = sb.Shell("nginx -t");
    EXPECT_EQ(nginx.ExitCode, 0) << nginx.Stderr;
}

void ExpectUninstalled(const Sandbox& sb, const std::string& name) {
    const auto r = TestSupport::UninstallAll(sb, name);
    EXPECT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
    EXPECT_EQ(r.ExitCode, 0);
}

// The base apps of the store, each with its receipt, and the token that
// fetched them nowhere to be read.
void ExpectBaseApps(const Sandbox& sb, const RunResult& r) {
    const auto& fixtures = RouteFixtures::Shared();
    const std::string sites = sb.ReadFile(kRoot + "/Apps/Instance/Default/Sites/localhost/settings.xml");
    for (const auto& [name, version] : fixtures.BaseApps()) {
        EXPECT_TRUE(HasMessage(r, "Base app installed: " + name + " " + version)) << r.Stdout;
        const std::string dir = kRoot + "/Apps/Instance/Default/Applications/" + name + "/" + version;
        EXPECT_EQ(sb.ReadFile(dir + "/bin/" + name + ".dll"), "MZ-" + name);
        ASSERT_TRUE(sb.Exists(dir + "/.orvantis/verified-install.json")) << dir;
        EXPECT_NE(sites.find(">" + name + "</Name>"), std::string::npos) << "no site entry for " << name;
    }
    size_t grants = 0;
    for (const auto& request : fixtures.Store().Server().Requests()) {
        if (request.Path != "/api/instance/install") continue;
        ++grants;
        EXPECT_NE(request.Header("Authorization").value_or("").find(RouteFixtures::StoreToken()), std::string::npos);
    }
    EXPECT_EQ(grants, fixtures.BaseApps().size());
    for (const auto* secret : {&RouteFixtures::StoreToken(), &RouteFixtures::FeedApiKey()}) {
        EXPECT_EQ(r.Stdout.find(*secret), std::string::npos);
        EXPECT_EQ(r.Stderr.find(*secret), std::string::npos);
        // The configuration beside the binary is where the operator put the feed key.
        const auto found = sb.Shell("grep -rlF --exclude=appsettings.json -e " + TestSupport::ShQuote(*secret) + " " +
                                    kRoot + " /etc /var/log /var/lib /tmp " + TestSupport::ShQuote(sb.BinDir()));
        std::vector<std::string> written;
        for (const auto& path : found.StdoutLines())
            if (!TestSupport::InCheckout(path)) written.push_back(path);
        EXPECT_EQ(written, std::vector<std::string>{}) << "a secret written to disk";
    }
}

class InstallRoutes : public ::testing::TestWithParam<InstallRoute> {};

// A MAIN on the route, then uninstall: the host is as before. The online
// route also carries the store token and installs the base apps; the offline
// one is run a second time with --force before the uninstall.
TEST_P(InstallRoutes, AMainInstallsWorkingAndUninstallsWithoutTrace) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    const auto before = HostSnapshot::Record(sb, WholeHost());
    const bool token = GetParam() == InstallRoute::Online;

    const auto r = TestSupport::InstallByRoute(sb, {.Route = GetParam(), .StoreToken = token});
    ASSERT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
    EXPECT_EQ(r.ExitCode, 0);
    ExpectWorkingInstance(sb, "Default");
    if (token) ExpectBaseApps(sb, r);
    if (GetParam() == InstallRoute::Offline) {
        // Run again over the installed instance.
        const auto again = TestSupport::InstallByRoute(sb, {.Route = GetParam(), .Force = true});
        ASSERT_EQ(Code(again), "OK") << again.Stdout << again.Stderr;
        ExpectWorkingInstance(sb, "Default");
    }

    EXPECT_EQ(sb.Shell("ls -a /tmp").Stdout.find("orvantis-setup"), std::string::npos) << "a work area was left";

    ExpectUninstalled(sb, "Default");
    EXPECT_TRUE(TestSupport::SameHost(before, HostSnapshot::Record(sb, WholeHost())));
}

INSTANTIATE_TEST_SUITE_P(Routes, InstallRoutes, ::testing::ValuesIn(TestSupport::kAllRoutes),
                         [](const auto& info) { return std::string(TestSupport::RouteName(info.param)); });

TEST(InstallRoutesSecondary, AnOfflineSecondaryRegistersAndDeregistersWithoutTrace) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    const auto before = HostSnapshot::Record(sb, WholeHost());

    const auto r = TestSupport::InstallByRoute(
        sb, {.Route = InstallRoute::Offline, .InstanceName = "Branch", .MainUrl = main.BaseUrl()});
    ASSERT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(main.RegistrationBodies().size(), 1u);
    ExpectWorkingInstance(sb, "Branch");

    ExpectUninstalled(sb, "Branch");
    EXPECT_EQ(main.Server().RequestCount(Setup::Tests::FakeMainServer::DeregisterPath), 1u);
    EXPECT_TRUE(TestSupport::SameHost(before, HostSnapshot::Record(sb, WholeHost())));
}

// Whether an entry of the host record is the named instance's own.
bool OfInstance(const std::string& path, const std::string& name) {
    for (const std::string& mark : {"/Apps/Instance/" + name, "/instance-" + name + ".json", "/Orvantis." + name + ".",
                                   "/orvantis-" + name + "."})
        if (path.find(mark) != std::string::npos) return true;
    return false;
}

TEST(InstallRoutesTwoInstances, RemovingOneLeavesTheOtherAsItWasAndTheLastLeavesTheHostAsBefore) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    const auto before = HostSnapshot::Record(sb, WholeHost());
    for (const char* name : {"B", "A"}) {
        const auto r = TestSupport::InstallByRoute(
            sb, {.Route = InstallRoute::Offline, .InstanceName = name, .MainUrl = main.BaseUrl()});
        ASSERT_EQ(Code(r), "OK") << name << "\n" << r.Stdout << r.Stderr;
    }
    ExpectWorkingInstance(sb, "A");
    ExpectWorkingInstance(sb, "B");
    const auto both = HostSnapshot::Record(sb, WholeHost());

    ExpectUninstalled(sb, "A");
    const auto withoutA = HostSnapshot::Record(sb, WholeHost());
    // What is not A's is byte for byte as it was; nothing new appeared.
    for (const auto& [path, entry] : both.Entries()) {
        if (OfInstance(path, "A")) continue;
        const auto now = withoutA.Entries().find(path);
        EXPECT_TRUE(now != withoutA.Entries().end() && now->second == entry) << "changed: " << path;
    }
    for (const auto& line : HostSnapshot::Difference(both, withoutA))
        EXPECT_TRUE(line.rfind("+ ", 0) != 0) << line;
    ExpectWorkingInstance(sb, "B");

    ExpectUninstalled(sb, "B");
    EXPECT_TRUE(TestSupport::SameHost(before, HostSnapshot::Record(sb, WholeHost())));
}

}  // namespace
