// Every install route end to end on the built binary inside the sandbox: a
// full install that leaves a working instance (account, units, configuration
// files, polkit rule, nginx site), then "uninstall --all" that leaves the host
// as it was before the install.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/FakeMainServer.h"
#include "support/HostSnapshot.h"
#include "support/InstallRoutes.h"
#include "support/KillPoints.h"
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

// A forced reinstall cut off right after it laid the Workflow Service
// directory out again (its preserved configuration restored, its own
// configuration not yet written): no file under the install root that holds
// a secret of the instance is readable by others.
TEST(InstallRoutesReinstall, AForcedReinstallCutAfterTheHostDirectoriesLeavesNoSecretReadableByOthers) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Sandbox sb;
    const auto first = TestSupport::InstallByRoute(sb, {.Route = InstallRoute::Offline});
    ASSERT_EQ(Code(first), "OK") << first.Stdout << first.Stderr;
    const auto workflow = nlohmann::json::parse(sb.ReadFile(kRoot + "/Services/Workflow Service/appsettings.json"));
    const auto application =
        nlohmann::json::parse(sb.ReadFile(kRoot + "/Services/Application Service/appsettings.json"));
    const std::vector<std::string> secrets = {workflow["Security"]["ForwarderSecret"].get<std::string>(),
                                              workflow["WorkflowService"]["Token"].get<std::string>(),
                                              application["Settings"]["Token"].get<std::string>()};

    const auto again = TestSupport::PrepareInstall(sb, {.Route = InstallRoute::Offline, .Force = true});
    const auto cut = TestSupport::RunKilledAt(sb, again.Args, again.Options, [](const std::string& line) {
        return line.find("deploy[WorkflowService]: ") != std::string::npos &&
               line.find(" from payload, ") != std::string::npos;
    });
    ASSERT_TRUE(cut.Killed) << cut.Stdout << cut.Stderr;

    for (const auto& secret : secrets) {
        const auto found = sb.Shell("grep -rlF -e " + TestSupport::ShQuote(secret) + " " + kRoot);
        EXPECT_FALSE(found.StdoutLines().empty()) << "the secret is kept somewhere";
        for (const auto& path : found.StdoutLines()) {
            struct stat st {};
            ASSERT_EQ(::stat(sb.HostPath(path).c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_mode & 0007, 0u) << path << " holds a secret and is readable by others";
        }
    }
}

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

// What an instance's hosts read: its unit's environment over the shared
// file, as the hosts read configuration ("__" between levels, keys without
// case), one entry per leaf; GUIDs and generated secrets masked.
using Effective = std::map<std::string, std::string>;

void Flatten(const nlohmann::json& node, const std::string& key, Effective& out) {
    if (node.is_object()) {
        for (const auto& [name, child] : node.items()) Flatten(child, key.empty() ? name : key + ":" + name, out);
        return;
    }
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    out[lower] = node.is_string() ? node.get<std::string>() : node.is_null() ? "" : node.dump();
}

// The assignments of a unit's Environment= lines (double-quoted words with
// backslash escapes, "%%" for "%").
std::vector<std::pair<std::string, std::string>> UnitEnvironment(const std::string& unit) {
    std::vector<std::pair<std::string, std::string>> assignments;
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Environment=", 0) != 0) continue;
        std::string word;
        bool quoted = false, any = false;
        auto flush = [&] {
            if (any) {
                const auto eq = word.find('=');
                assignments.emplace_back(word.substr(0, eq), eq == std::string::npos ? "" : word.substr(eq + 1));
            }
            word.clear();
            any = false;
        };
        for (std::size_t i = 12; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"') quoted = !quoted, any = true;
            else if (c == '\\' && i + 1 < line.size()) word += line[++i], any = true;
            else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') word += line[++i], any = true;
            else if (c == ' ' && !quoted) flush();
            else word += c, any = true;
        }
        flush();
    }
    return assignments;
}

const struct {
    const char* Role;
    const char* File;
} kSharedHosts[] = {{"ApplicationService", "/Services/Application Service/appsettings.json"},
                    {"WorkflowService", "/Services/Workflow Service/appsettings.json"},
                    {"WebPortal", "/Web/appsettings.json"}};

std::string UnitOf(const std::string& instance, const std::string& role) {
    return "/etc/systemd/system/Orvantis." + instance + "." + role + ".service";
}

// GUIDs (tokens, fingerprints, node ids) and 64-digit secrets masked, and
// then the host ports planned per instance (Web Portal 5080-5099, Update
// Service from 5100): every instance of a host has its own, so one installed
// beside another has others than it had alone (the run's own ports lie above
// them). Random values go first: one may begin with a port's digits.
std::string Masked(const std::string& value) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    auto isGuid = [&](std::size_t at) {
        if (at + 36 > value.size()) return false;
        for (std::size_t i = 0; i < 36; ++i)
            if ((i == 8 || i == 13 || i == 18 || i == 23) ? value[at + i] != '-' : !hex(value[at + i])) return false;
        return true;
    };
    auto isSecret = [&](std::size_t at) {
        return at + 64 <= value.size() && std::all_of(value.begin() + at, value.begin() + at + 64, hex);
    };
    std::string out;
    for (std::size_t i = 0; i < value.size();) {
        if (isGuid(i)) out += "<guid>", i += 36;
        else if (isSecret(i)) out += "<secret>", i += 64;
        else out += value[i++];
    }
    static const std::regex hostPort(R"((^|:)(50[89][0-9]|51[0-5][0-9])($|[^0-9]))");
    while (std::regex_search(out, hostPort)) out = std::regex_replace(out, hostPort, "$1<host-port>$3");
    return out;
}

Effective EffectiveConfiguration(const Sandbox& sb, const std::string& instance) {
    Effective all;
    for (const auto& [role, file] : kSharedHosts) {
        Effective one;
        Flatten(nlohmann::json::parse(sb.ReadFile(kRoot + file)), "", one);
        for (auto [name, value] : UnitEnvironment(sb.ReadFile(UnitOf(instance, role)))) {
            for (std::size_t at; (at = name.find("__")) != std::string::npos;) name.replace(at, 2, ":");
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            one[name] = value;
        }
        for (auto& [key, value] : one)
            all[std::string(role) + " " + key] = Masked(value);
    }
    return all;
}

void ExpectSameConfiguration(const Effective& single, const Effective& now, const std::string& what) {
    for (const auto& [key, value] : single) {
        const auto found = now.find(key);
        EXPECT_TRUE(found != now.end() && found->second == value)
            << what << ": " << key << " = " << (found == now.end() ? "<absent>" : found->second) << ", alone "
            << value;
    }
    for (const auto& [key, value] : now) EXPECT_TRUE(single.contains(key)) << what << ": extra " << key;
}

// Units are world-readable: none carries the forwarder secret, a token of
// the shared files or a connection string.
void ExpectNoSecretInUnits(const Sandbox& sb, const std::string& what) {
    const auto workflow = nlohmann::json::parse(sb.ReadFile(kRoot + kSharedHosts[1].File));
    const auto application = nlohmann::json::parse(sb.ReadFile(kRoot + kSharedHosts[0].File));
    for (const std::string& secret :
         {workflow["Security"]["ForwarderSecret"].get<std::string>(),
          workflow["WorkflowService"]["Token"].get<std::string>(), application["Settings"]["Token"].get<std::string>(),
          std::string("Password="), std::string("Host=")}) {
        const auto found = sb.Shell("grep -rlF -e " + TestSupport::ShQuote(secret) + " /etc/systemd/system");
        EXPECT_EQ(found.Stdout, "") << what << ": a unit holds a secret";
    }
}

// No host file or unit still names a removed instance.
void ExpectNothingNames(const Sandbox& sb, const std::string& removed, const std::string& what) {
    const auto found =
        sb.Shell("grep -rlw -e " + TestSupport::ShQuote(removed) + " /etc/systemd/system /etc/nginx " +
                 TestSupport::ShQuote(kRoot + "/Services/Application Service/appsettings.json") + " " +
                 TestSupport::ShQuote(kRoot + "/Services/Workflow Service/appsettings.json") + " " +
                 TestSupport::ShQuote(kRoot + "/Web/appsettings.json"));
    EXPECT_EQ(found.Stdout, "") << what << ": still names " << removed;
}

// The configuration compared across instances: a random value that begins
// with a port's digits is masked as the random value it is.
TEST(InstallRoutesTwoInstances, TheMaskTakesRandomValuesBeforePorts) {
    const std::string secret = "5091" + std::string(60, 'a');
    const std::string guid = "5085abcd-0123-4567-89ab-cdef01234567";
    const struct {
        std::string Value, Masked;
    } rows[] = {
        {secret, "<secret>"},
        {guid, "<guid>"},
        {"Bearer " + guid + ";" + secret, "Bearer <guid>;<secret>"},
        {"5090", "<host-port>"},
        {"http://localhost:5101/api", "http://localhost:<host-port>/api"},
        {"http://127.0.0.1:5085", "http://127.0.0.1:<host-port>"},
        {"15090", "15090"},
    };
    for (const auto& row : rows) EXPECT_EQ(Masked(row.Value), row.Masked) << row.Value;
}

// A MAIN and a secondary in one root, installed and removed in turn: after
// every step each remaining instance runs with exactly the configuration it
// has when installed alone (records taken after its own single install),
// nothing names a removed instance, no unit holds a secret, and the last
// removal leaves the host as before.
TEST(InstallRoutesTwoInstances, RemovingOneLeavesTheOtherAsItWasAndTheLastLeavesTheHostAsBefore) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    const auto before = HostSnapshot::Record(sb, WholeHost());
    const std::string kMain = "Anchor", kSecondary = "Branch";
    const std::map<std::string, TestSupport::RouteInstallSpec> specs = {
        {kMain, {.Route = InstallRoute::Offline, .InstanceName = kMain, .Ports = TestSupport::PickPorts()}},
        {kSecondary,
         {.Route = InstallRoute::Offline, .InstanceName = kSecondary, .MainUrl = main.BaseUrl(),
          .Ports = TestSupport::PickPorts()}}};
    auto install = [&](const std::string& name) {
        const auto r = TestSupport::InstallByRoute(sb, specs.at(name));
        ASSERT_EQ(Code(r), "OK") << name << "\n" << r.Stdout << r.Stderr;
        ExpectWorkingInstance(sb, name);
    };

    // Each instance alone: the records every later step is held to.
    std::map<std::string, Effective> alone;
    install(kSecondary);
    alone[kSecondary] = EffectiveConfiguration(sb, kSecondary);
    ExpectUninstalled(sb, kSecondary);
    EXPECT_TRUE(TestSupport::SameHost(before, HostSnapshot::Record(sb, WholeHost())));
    install(kMain);
    alone[kMain] = EffectiveConfiguration(sb, kMain);

    const struct {
        bool Install;
        std::string Instance;
        std::vector<std::string> Remaining;
    } steps[] = {{true, kSecondary, {kMain, kSecondary}},
                 {false, kSecondary, {kMain}},
                 {true, kSecondary, {kMain, kSecondary}},
                 {false, kMain, {kSecondary}}};
    for (const auto& step : steps) {
        const std::string what = (step.Install ? "install " : "remove ") + step.Instance;
        const auto earlier = HostSnapshot::Record(sb, WholeHost());
        if (step.Install) {
            install(step.Instance);
        } else {
            ExpectUninstalled(sb, step.Instance);
            ExpectNothingNames(sb, step.Instance, what);
            // Only the shared files may change for a removal, and only when
            // they held the removed instance's values; a remaining instance's
            // manifest may take over the service account the removed one made.
            const auto after = HostSnapshot::Record(sb, WholeHost());
            for (const auto& [path, entry] : earlier.Entries()) {
                if (OfInstance(path, step.Instance) || path.ends_with("/appsettings.json")) continue;
                if (path.find("/Setup/instance-") != std::string::npos) continue;
                const auto now = after.Entries().find(path);
                EXPECT_TRUE(now != after.Entries().end() && now->second == entry) << what << " changed: " << path;
            }
            for (const auto& line : HostSnapshot::Difference(earlier, after))
                EXPECT_TRUE(line.rfind("+ ", 0) != 0) << what << ": " << line;
        }
        if (HasFailure()) return;
        for (const auto& name : step.Remaining) {
            ExpectWorkingInstance(sb, name);
            ExpectSameConfiguration(alone.at(name), EffectiveConfiguration(sb, name), what + ", " + name);
        }
        ExpectNoSecretInUnits(sb, what);
    }

    // The last removal leaves the host as before, the service account
    // included: the MAIN's install created it, and its removal handed that
    // fact on to the secondary that still used it.
    ExpectUninstalled(sb, kSecondary);
    EXPECT_TRUE(TestSupport::SameHost(before, HostSnapshot::Record(sb, WholeHost())));
}

// A MAIN address with credentials is a secret: it stays in the shared file
// and never reaches a unit. A second secondary whose own credentials would
// have to replace the first one's there is refused before anything changes.
TEST(InstallRoutesTwoInstances, ASecondInstanceNeedingOtherCredentialsInTheSharedFileIsRefused) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    auto withCredentials = [&](const std::string& password) {
        std::string url = main.BaseUrl();
        return url.insert(url.find("://") + 3, "ops:" + password + "@");
    };
    const auto first = TestSupport::InstallByRoute(
        sb, {.Route = InstallRoute::Offline, .InstanceName = "Alpha", .MainUrl = withCredentials("pw-one")});
    ASSERT_EQ(Code(first), "OK") << first.Stdout << first.Stderr;
    const auto installed = HostSnapshot::Record(sb, WholeHost());
    EXPECT_EQ(sb.Shell("grep -rlF -e pw-one /etc/systemd/system").Stdout, "") << "a unit holds the credentials";

    const auto second = TestSupport::InstallByRoute(
        sb, {.Route = InstallRoute::Offline, .InstanceName = "Bravo", .MainUrl = withCredentials("pw-two")});
    EXPECT_EQ(Code(second), "SHARED_CONFIG_CONFLICT") << second.Stdout << second.Stderr;
    EXPECT_EQ(second.ExitCode, 2);
    const auto result = second.Result();
    ASSERT_TRUE(result);
    const std::string message = result->value("error", "");
    EXPECT_NE(message.find("instance 'Alpha'"), std::string::npos) << message;
    EXPECT_EQ(message.find("pw-"), std::string::npos) << message;
    EXPECT_TRUE(TestSupport::SameHost(installed, HostSnapshot::Record(sb, WholeHost())));

    ExpectUninstalled(sb, "Alpha");
}

}  // namespace
