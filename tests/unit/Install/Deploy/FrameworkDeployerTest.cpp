/*
 * Exercises FrameworkDeployer, which creates an instance's directories, writes and registers
 * systemd units for the Update, Application and Workflow services and the Web Portal, reconciles
 * the portal's appsettings.json and fronts it with an nginx site. Full deployments run inside a
 * Sandbox namespace whose systemctl logs its calls, so the tests can read back unit files,
 * /etc/nginx, the install manifest and the service account. The single steps (config
 * reconciliation, prerequisite checks, the Update Service launcher and ports, host-tree ownership)
 * are called directly against temporary trees. Lines gathers every progress line a call reports,
 * Listeners holds loopback ports busy to steer port searches, and TestSupport::LayOutHostTree
 * builds the extracted payload each test starts from.
 */
#include "Setup.Core/Install/Deploy/FrameworkDeployer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Platform/ServiceRegistrar.h"
#include "Support/Json.h"
#include "Support/Process.h"
#include "support/HeldPort.h"
#include "support/HostTreeFixture.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using Setup::Core::Errors::InstallationAbortedException;
using Setup::Core::Errors::SetupErrorCode;
using Setup::Core::Install::FrameworkCategoryKind;
using Setup::Core::Install::FrameworkDeployer;
using Setup::Core::Install::FrameworkDeployOptions;
using Setup::Core::Install::FrameworkDeployResult;
using Setup::Platform::ServiceRegistrar;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The device, inode and birth time (nanoseconds) of the directory at path,
// as statx tells them (a link not followed): what the manifest records as
// the home's mark.
struct DirectoryMark {
    // Device number rebuilt with makedev from statx's major and minor parts; it is written into
    // the manifest as serviceUserHomeDevice by the account tests.
    uint64_t Device = 0;
    uint64_t Inode = 0;
    // Birth time as one count of nanoseconds: seconds times 1000000000 plus the nanosecond part,
    // so tv_sec 3 with tv_nsec 250 gives 3000000250.
    int64_t Birth = 0;
};
// Empty when statx fails or when the file system does not report a birth time (STATX_BTIME missing
// from stx_mask); callers ASSERT on it, so such a file system fails the marked-home cases instead
// of recording a zero mark.
std::optional<DirectoryMark> MarkOf(const std::string& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0 ||
        !(sx.stx_mask & STATX_BTIME))
        return std::nullopt;
    return DirectoryMark{static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)), sx.stx_ino,
                         static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec};
}

// Absolute path under /opt: the tests that deploy here, write units under /etc/systemd or read
// /etc/nginx do so inside the sandbox's namespace through RunInNamespace.
const std::string kRoot = "/opt/orvantis";
// The instance named Default, whose name appears in every unit and site name checked below.
const std::string kInstance = kRoot + "/Apps/Instance/Default";

// Records each line the deployer reports, in order. Sink's lambda captures this, so a Lines must
// stay alive and in place (not moved or copied) for as long as the sink it handed out may be
// called; every test keeps it on the stack across the call.
struct Lines {
    std::vector<std::string> all;
    Support::ProgressSink Sink() {
        return [this](const std::string& line) { all.push_back(line); };
    }
    // Whole-line equality, not a substring search: an expected line must match to the last
    // character, so any change of wording or punctuation fails it.
    bool Has(const std::string& line) const { return std::find(all.begin(), all.end(), line) != all.end(); }
    // Keeps the lines that begin with prefix; rfind(prefix, 0) can only match at position 0, so it
    // is a prefix test. The deployment test uses it to require exactly one start line for the
    // portal.
    std::vector<std::string> Starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : all)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    // Each line followed by a newline, for substring checks that must look across all lines at
    // once, such as that a secret appears nowhere.
    std::string Joined() const {
        std::string text;
        for (const auto& l : all) text += l + "\n";
        return text;
    }
};

// Whole file as text; a missing or unreadable file yields an empty string, because the stream
// starts failed and the iterator range is empty.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Support::Json::Node ReadJson(const std::string& path) { return Support::Json::Parse(ReadText(path)); }

// Options the tests share: the install root (kRoot by default, a temporary root for WebTree), a
// MainSite the unit and portal checks expect written back, and a web port clear of 80. Tests
// override single fields afterward.
FrameworkDeployOptions Options(const std::string& root = kRoot) {
    FrameworkDeployOptions o;
    o.InstallPath = root;
    o.MainSite = "http://portal.example.test";
    // Clear of the sandbox's default nginx site, which holds port 80.
    o.WebPortalHttpPort = 8080;
    return o;
}

// Calls logged by the systemctl the sandbox provides, one command per line, read from the
// directory named by SETUP_FAKE_STATE; the deployment test compares the whole log.
std::string StandInCalls() { return ReadText(std::string(::getenv("SETUP_FAKE_STATE")) + "/systemctl/calls.log"); }

// A sandbox where nginx is a known unit, so the site's reload goes through.
struct DeploySandbox {
    TestSupport::Sandbox sb{false};
    DeploySandbox() {
        // Writes a unit file for nginx before any deployment runs, so nginx is a known unit when
        // the site is reloaded.
        sb.WriteFile("/etc/systemd/system/nginx.service", "[Service]\nExecStart=/usr/sbin/nginx\n");
    }
    // Drops an empty marker file in the systemctl state directory; the nginx failure case writes
    // fail-reload-nginx.service and fail-enable-nginx.service there and then expects the
    // deployment to fail on the nginx command.
    void Control(const std::string& name) const { sb.WriteFile(sb.FakeStateDir() + "/systemctl/" + name, ""); }
};

// Loopback listeners on consecutive ports (the test's network is its own).
struct Listeners {
    std::vector<int> fds;
    // Binds count ports starting at from, so (41000, 20) holds 41000 through 41019. A port that
    // cannot be bound is reported by EXPECT_GE with its number, and the failed descriptor is still
    // stored.
    Listeners(int from, int count) {
        for (int port = from; port < from + count; ++port) {
            fds.push_back(ListenOnLoopbackPort(port));
            EXPECT_GE(fds.back(), 0) << port;
        }
    }
    // Closing releases the ports; the edge-case loop resets its holder after each case so the next
    // case finds them free.
    ~Listeners() {
        for (int fd : fds) ::close(fd);
    }
};

// Owner of the path itself, not of a link's target, since lstat does not follow links. On failure
// the EXPECT records it and the zeroed struct gives 0.
uid_t UidOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

}  // namespace

// ---- The deployment as a whole ----

TEST(FrameworkDeployerTest, DeploysTheHostsThePortalAndItsSite) {
    // Constructed outside the namespace; the lambda then runs inside it, where kRoot,
    // /etc/systemd/system and /etc/nginx are the sandbox's own.
    DeploySandbox s;
    s.sb.RunInNamespace([] {
        auto dirs = TestSupport::LayOutHostTree(kRoot);
        Lines lines;
        auto options = Options();
        // Port 80 is also the sandbox default site's port, which produces the single warning
        // checked below; the other deployment tests keep 8080 to avoid it.
        options.WebPortalHttpPort = 80;
        // The result is used straight away, so the deployment has finished when the call returns;
        // lines gathers its progress output.
        const auto result = FrameworkDeployer().DeployAsync(options, dirs, lines.Sink());

        // Order is Update Service, Application Service, Workflow Service, then the nginx site. The
        // Web Portal's unit is not in this list even though the log below shows it enabled and
        // started.
        EXPECT_EQ(result.RegisteredHosts,
                  (std::vector<std::string>{"Orvantis.Default.UpdateService", "Orvantis.Default.ApplicationService",
                                            "Orvantis.Default.WorkflowService", "nginx:orvantis-Default"}));
        EXPECT_TRUE(result.Completed);
        EXPECT_TRUE(result.MissingPrerequisites.empty());
        // The sandbox's default site also serves port 80 as its default server.
        EXPECT_EQ(result.Warnings,
                  std::vector<std::string>{"nginx site '/etc/nginx/sites-enabled/default' also listens on port 80 (as "
                                           "default_server) and may answer requests meant for 'orvantis-Default'. "
                                           "Disable it, or re-run the installer with --web-port <n>."});
        // Four daemon-reloads: the Update Service gets only its reload, with no enable or start,
        // matching its being registered stopped; each other host is reloaded, enabled and started
        // in turn, and the nginx reload comes last.
        EXPECT_EQ(StandInCalls(),
                  "daemon-reload\n"
                  "daemon-reload\nenable Orvantis.Default.ApplicationService\nstart Orvantis.Default.ApplicationService\n"
                  "daemon-reload\nenable Orvantis.Default.WorkflowService\nstart Orvantis.Default.WorkflowService\n"
                  "daemon-reload\nenable Orvantis.Default.WebPortal\nstart Orvantis.Default.WebPortal\n"
                  "reload nginx\n");

        // The account owns the instance tree, which has its canonical directories.
        const passwd* account = ::getpwnam("orvantis");
        // ASSERT ends the lambda before the uid checks below could read through a null account.
        ASSERT_NE(account, nullptr);
        // Each canonical instance subdirectory, and DataProtection-Keys below Settings, must
        // belong to the service account rather than root.
        for (auto sub : FrameworkDeployer::CanonicalInstanceSubdirectories)
            EXPECT_EQ(UidOf(kInstance + "/" + std::string(sub)), account->pw_uid) << sub;
        EXPECT_EQ(UidOf(kInstance + "/Settings/DataProtection-Keys"), account->pw_uid);

        // The Update Service is registered, stopped, with its own ports.
        const std::string update = ReadText("/etc/systemd/system/Orvantis.Default.UpdateService.service");
        // The working directory contains a space ("Update Service"); the unit is checked for the
        // path written as is.
        EXPECT_THAT(update, HasSubstr("WorkingDirectory=" + kRoot + "/Services/Update Service\n"));
        // 5100 is the Update Service gate port here, the same value the ports test shows an
        // out-of-range start falling back to.
        EXPECT_THAT(update, HasSubstr("Environment=\"ASPNETCORE_ENVIRONMENT=Production\" "
                                      "\"Kestrel__Endpoints__Http__Url=http://127.0.0.1:5100\""));
        const std::string portal = ReadText("/etc/systemd/system/Orvantis.Default.WebPortal.service");
        EXPECT_THAT(portal, HasSubstr("Description=Orvantis Web Portal Kestrel host (fronted by nginx).\n"));
        // Each host's unit carries the instance's own values over the file
        // the instances of the root share, secrets and tokens excepted.
        EXPECT_THAT(portal, HasSubstr("Environment=\"ASPNETCORE_URLS=http://127.0.0.1:5080\" \"ORVANTIS_DP_KEYS_DIR=" +
                                      kInstance + "/Settings/DataProtection-Keys\" \"Settings__MainPath=" + kInstance +
                                      "/Applications/\" \"Settings__AppFileExtender=" + kInstance +
                                      "/Applications\" \"Settings__AppServiceUrl=http://127.0.0.1:5005\" "
                                      "\"Settings__WorkflowServiceUrl=http://127.0.0.1:5006\" "
                                      "\"Settings__MainSite=http://portal.example.test\"\n"));
        // The Workflow Service takes MainSite under WorkflowService__MainSite rather than
        // Settings__MainSite, and points at the Application Service on 5005 while listening itself
        // on 5006.
        EXPECT_THAT(ReadText("/etc/systemd/system/Orvantis.Default.WorkflowService.service"),
                    HasSubstr("Environment=\"ASPNETCORE_ENVIRONMENT=Production\" "
                              "\"Settings__AppServiceUrl=http://127.0.0.1:5005\" "
                              "\"Kestrel__Endpoints__Http__Url=http://127.0.0.1:5006\" "
                              "\"WorkflowService__MainSite=http://portal.example.test\"\n"));
        // User= appears because the default options name a service account; the blank-account edge
        // case checks that it is left out.
        EXPECT_THAT(portal, HasSubstr("User=orvantis\n"));
        const std::string application = ReadText("/etc/systemd/system/Orvantis.Default.ApplicationService.service");
        EXPECT_THAT(application, HasSubstr("MemoryMax=4G\n"));
        // The Application Service unit carries its own port 5005, MainSite, and the instance's
        // Applications path with a trailing slash, matched verbatim.
        EXPECT_THAT(application, HasSubstr("Environment=\"ASPNETCORE_ENVIRONMENT=Production\" "
                                           "\"Kestrel__EndPoints__Http__Url=http://127.0.0.1:5005\" "
                                           "\"Settings__MainSite=http://portal.example.test\" \"Settings__MainPath=" +
                                           kInstance + "/Applications/\""));
        // The federation node id is written even though it is empty; the spaces around it make the
        // match a whole assignment.
        EXPECT_THAT(application, HasSubstr(" \"Settings__Federation__NodeId=\" "));
        // The generated forwarder secret is read back from the Workflow Service's appsettings.json
        // so its value can be searched for in the units.
        const std::string forwarder = ReadJson(kRoot + "/Services/Workflow Service/appsettings.json")["Security"]
                                              ["ForwarderSecret"].get<std::string>();
        // The Application, portal and Update units must carry neither that value nor any 'Token'
        // or 'Secret' text; the Workflow unit is not in this list.
        for (const auto& unit : {application, portal, update})
            EXPECT_THAT(unit, AllOf(Not(HasSubstr(forwarder)), Not(HasSubstr("Token")), Not(HasSubstr("Secret"))));
        // The nginx site forwards to the portal's Kestrel loopback port, 5080 here.
        EXPECT_THAT(ReadText("/etc/nginx/sites-available/orvantis-Default.conf"),
                    HasSubstr("127.0.0.1:5080"));

        // The portal's file keeps what it shipped and gets the install's keys.
        const auto web = ReadJson(kRoot + "/Web/appsettings.json");
        // Values shipped in the portal's file (log level, Theme, StaticFiles '.css') survive,
        // while MainPath and MainSite take the install's values.
        EXPECT_EQ(web["Logging"]["LogLevel"]["Default"], "Warning");
        EXPECT_EQ(web["Settings"]["Theme"], "blue");
        EXPECT_EQ(web["Settings"]["StaticFiles"], ".css");
        EXPECT_EQ(web["Settings"]["MainPath"], kInstance + "/Applications/");
        EXPECT_EQ(web["Settings"]["MainSite"], "http://portal.example.test");
        // Each directory named in WebAppDataDirectories exists under Web after the deployment.
        for (auto rel : FrameworkDeployer::WebAppDataDirectories)
            EXPECT_TRUE(fs::is_directory(kRoot + "/Web/" + std::string(rel))) << rel;

        EXPECT_TRUE(lines.Has("[web] Kestrel loopback port 5080."));
        EXPECT_TRUE(lines.Has("Workflow.Service Security:ForwarderSecret: Generated"));
        // The Update block's values are reported as <omitted>, never printed.
        EXPECT_TRUE(lines.Has("Application.Service Update block: StoreBaseUrl=<omitted>, StorePublicKeyBase64=<omitted>"));
        // Exactly one start line for the portal, listing what its prerequisite check found: the
        // instance file, pool version 1.4.2, the Gate library in the pool and where MainPath
        // leads.
        EXPECT_THAT(lines.Starting("[svc] starting Orvantis.Default.WebPortal"),
                    ::testing::ElementsAre("[svc] starting Orvantis.Default.WebPortal (instance.json present, "
                                           "Framework.Version=1.4.2, Current/Nugets/NugetLibs/Orvantis.Gate resolved, "
                                           "Settings:MainPath → " + kInstance + ")"));

        // A second deployment keeps the forwarder secret.
        const auto secret =
            ReadJson(kRoot + "/Services/Workflow Service/appsettings.json")["Security"]["ForwarderSecret"];
        // A second run on the same tree with the same options reuses the secret, reports the
        // portal key as already correct, and prints the secret's value in none of its output.
        Lines again;
        FrameworkDeployer().DeployAsync(options, dirs, again.Sink());
        EXPECT_TRUE(again.Has("Workflow.Service Security:ForwarderSecret: Preserved"));
        EXPECT_EQ(ReadJson(kRoot + "/Services/Workflow Service/appsettings.json")["Security"]["ForwarderSecret"], secret);
        EXPECT_TRUE(again.Has("[config] Settings:AppServiceUrl already correct = http://127.0.0.1:5005"));
        EXPECT_THAT(again.Joined(), Not(HasSubstr(secret.get<std::string>())));
    });
}

TEST(FrameworkDeployerTest, EdgeCasesOfTheDeployment) {
    // Each case edits the options, the category directories or the sandbox before the deployment,
    // then either checks the result and lines or, when error is set, expects the deployment to
    // throw.
    struct Case {
        std::string name;
        std::function<void(FrameworkDeployOptions&, std::map<FrameworkCategoryKind, std::string>&,
                           const DeploySandbox&)>
            arrange;
        std::function<void(const FrameworkDeployResult&, const Lines&)> check;
        std::string error;  // not empty: DeployAsync throws setup error 5 starting with this
    };
    // Ports held by the current case. The arrange lambdas capture it by reference and fill it, so
    // the listeners live through the deployment and are released by the reset at the end of each
    // loop pass.
    std::shared_ptr<Listeners> held;
    const Case cases[] = {
        {"no Application Service",
         [](auto&, auto& dirs, auto&) { dirs.erase(FrameworkCategoryKind::ApplicationService); },
         [](const FrameworkDeployResult& r, const Lines& lines) {
             // Without the Application Service category only its host drops out; the Update
             // Service still registers, using the dll path with reason no-app-root, and the portal
             // unit is still written.
             EXPECT_EQ(r.RegisteredHosts,
                       (std::vector<std::string>{"Orvantis.Default.UpdateService", "Orvantis.Default.WorkflowService",
                                                 "nginx:orvantis-Default"}));
             EXPECT_EQ(r.Warnings, std::vector<std::string>{"ApplicationService category not extracted — service skip."});
             EXPECT_TRUE(lines.Has("[update-svc-bin] shape=dotnet-dll path=" + kRoot +
                                   "/Services/Update Service/Orvantis.Application.Service.dll reason=no-app-root"));
             EXPECT_TRUE(fs::exists("/etc/systemd/system/Orvantis.Default.WebPortal.service"));
         },
         ""},
        {"blank service account",
         [](auto& o, auto&, auto&) { o.ServiceUser = " "; },
         [](const FrameworkDeployResult& r, const Lines& lines) {
             // A whitespace-only account name counts as none: all four hosts register, no account
             // is created, the instance tree stays root's and the portal unit has no User= line.
             EXPECT_EQ(r.RegisteredHosts.size(), 4u);
             EXPECT_TRUE(lines.Has("[svc-account] Linux service account: <none — hosts run as root; set "
                                   "Deploy:ServiceUser to change this> (recorded to the install manifest as "
                                   "serviceUser)"));
             EXPECT_EQ(::getpwnam("orvantis"), nullptr);
             EXPECT_EQ(UidOf(kInstance + "/Cache"), 0u);
             EXPECT_THAT(ReadText("/etc/systemd/system/Orvantis.Default.WebPortal.service"), Not(HasSubstr("User=")));
         },
         ""},
        {"no web server",
         [](auto& o, auto&, auto&) { o.WebServer = " NONE "; },
         [](const FrameworkDeployResult& r, const Lines& lines) {
             // ' NONE ' with its spaces selects no web server: the Workflow Service is the last
             // host, the portal unit describes itself as loopback-only, and no site file is
             // written.
             EXPECT_EQ(r.RegisteredHosts.back(), "Orvantis.Default.WorkflowService");
             EXPECT_TRUE(lines.Has("[web] none (workstation profile) - no reverse proxy configured; Web.Portal "
                                   "answers on http://127.0.0.1:5080/ and the management console on its own port."));
             EXPECT_THAT(ReadText("/etc/systemd/system/Orvantis.Default.WebPortal.service"),
                         HasSubstr("(loopback, no reverse proxy).\n"));
             EXPECT_FALSE(fs::exists("/etc/nginx/sites-available/orvantis-Default.conf"));
         },
         ""},
        {"Kestrel base port busy",
         [&](auto&, auto&, auto&) { held = std::make_shared<Listeners>(5080, 1); },
         [&](const FrameworkDeployResult&, const Lines& lines) {
             // With 5080 held, the portal moves to the next port, 5081, logs why, and its unit
             // listens there.
             EXPECT_TRUE(lines.Has("[web] Kestrel loopback port 5080 is in use — using 5081 instead."));
             EXPECT_THAT(ReadText("/etc/systemd/system/Orvantis.Default.WebPortal.service"),
                         HasSubstr("ASPNETCORE_URLS=http://127.0.0.1:5081\""));
         },
         ""},
        {"all twenty Kestrel ports busy",
         [&](auto& o, auto&, auto&) {
             // Twenty ports from KestrelPort are held, 41000 through 41019, which the error
             // message reports as the closed range [41000, 41019].
             held = std::make_shared<Listeners>(41000, 20);
             o.KestrelPort = 41000;
         },
         {},
         "SETUP-E005: No free Kestrel loopback port for Web.Portal in ["},
        {"unmet prerequisites",
         [](auto&, auto&, auto&) { fs::remove_all(kInstance + "/Version/Current/Nugets/NugetLibs/Orvantis.Gate"); },
         [](const FrameworkDeployResult& r, const Lines& lines) {
             // A missing Gate library does not stop the run: Completed stays true and the miss is
             // reported, but no portal unit and no DataProtection-Keys directory are made, and one
             // host fewer is registered than the full four.
             EXPECT_TRUE(r.Completed);
             ASSERT_EQ(r.MissingPrerequisites.size(), 1u);
             EXPECT_THAT(r.MissingPrerequisites[0], HasSubstr("does not carry Orvantis.Gate.dll"));
             EXPECT_EQ(r.RegisteredHosts.size(), 3u);
             EXPECT_FALSE(fs::exists("/etc/systemd/system/Orvantis.Default.WebPortal.service"));
             EXPECT_FALSE(fs::exists(kInstance + "/Settings/DataProtection-Keys"));
             EXPECT_TRUE(lines.Has("[svc] NOT registering/starting Orvantis.Default.WebPortal — 1 unmet "
                                   "prerequisite(s); the install will abort rather than leave a host restarting into "
                                   "the same missing file."));
         },
         ""},
        {"nginx cannot be applied",
         [](auto&, auto&, const DeploySandbox& s) {
             // With reload and enable of nginx both failing, the error is expected to name
             // systemctl enable --now nginx as the command that failed, on listen port 8080.
             s.Control("fail-reload-nginx.service");
             s.Control("fail-enable-nginx.service");
         },
         {},
         "SETUP-E005: nginx deployment failed for site 'orvantis-Default' (listen port 8080, conf "
         "'/etc/nginx/sites-available/orvantis-Default.conf'): nginx command failed (1): systemctl enable --now "
         "nginx"},
    };
    // Each case gets a fresh sandbox and a freshly laid-out tree, so nothing one case writes under
    // /etc or kRoot reaches the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeploySandbox s;
        s.sb.RunInNamespace([&] {
            auto dirs = TestSupport::LayOutHostTree(kRoot);
            auto options = Options();
            // Arrange runs after the tree is laid out, so it can remove or hold exactly what the
            // deployment is about to use.
            c.arrange(options, dirs, s);
            Lines lines;
            // An empty error selects the success path: check runs and the lambda returns before
            // the try block.
            if (c.error.empty()) {
                const auto result = FrameworkDeployer().DeployAsync(options, dirs, lines.Sink());
                c.check(result, lines);
                return;
            }
            try {
                FrameworkDeployer().DeployAsync(options, dirs, lines.Sink());
                ADD_FAILURE() << "expected setup error 5";
            } catch (const InstallationAbortedException& e) {
                // Both error cases carry the same code, PortConflict, with messages starting
                // SETUP-E005, the nginx failure included.
                EXPECT_EQ(e.ErrorCode(), SetupErrorCode::PortConflict);
                const std::string m = e.what();
                // Prefix match: rfind(c.error, 0) is 0 only when the message starts with the
                // case's text.
                EXPECT_EQ(m.rfind(c.error, 0), 0u) << m;
                // The port case is checked in full, and no portal unit may be left behind.
                if (c.name == "all twenty Kestrel ports busy") {
                    EXPECT_EQ(m, "SETUP-E005: No free Kestrel loopback port for Web.Portal in [41000, 41019]. Free "
                                 "one of them, or pass an explicit port for this instance.");
                    EXPECT_FALSE(fs::exists("/etc/systemd/system/Orvantis.Default.WebPortal.service"));
                } else {
                    // What nginx -t names comes first, right after what failed;
                    // the port is the cause when it names nothing.
                    EXPECT_THAT(m, HasSubstr("\nRun nginx -t and fix what it names, then "
                                             "run the install again. When it finds nothing wrong:\nThe most common "
                                             "cause is another process holding port 8080 that"));
                    EXPECT_THAT(m, HasSubstr("Re-run the installer with --web-port <n> to use a free port, or stop the "
                                             "process holding port 8080 and retry."));
                    // The nginx failure keeps the underlying exception as Inner.
                    EXPECT_NE(e.Inner(), nullptr);
                    // Passes unless the site is enabled while its sites-available file is gone:
                    // both present, both absent, or only the available file all pass.
                    EXPECT_FALSE(fs::exists("/etc/nginx/sites-enabled/orvantis-Default.conf") &&
                                 !fs::exists("/etc/nginx/sites-available/orvantis-Default.conf"));
                }
            }
        });
        // Releases the ports this case held before the next case's sandbox probes them.
        held.reset();
    }
}

TEST(FrameworkDeployerTest, RetiredSharedForwarderSecretIsKeptWithAWarning) {
    DeploySandbox s;
    s.sb.RunInNamespace([] {
        auto dirs = TestSupport::LayOutHostTree(kRoot);
        const std::string legacy = "retired-shared-value";
        // The Workflow Service's settings start with nothing but the retired value as forwarder
        // secret.
        std::ofstream(kRoot + "/Services/Workflow Service/appsettings.json")
            << "{\"Security\":{\"ForwarderSecret\":\"" << legacy << "\"}}";
        Lines lines;
        // The digest of the retired value, as a build is given it.
        const auto sum = Support::Process::Run(
            {.Program = "/bin/sh", .Arguments = {"-c", "printf %s '" + legacy + "' | sha256sum"}});
        // sha256sum prints 64 hex digits and then a file marker; substr(0, 64) keeps only the
        // digest, which the FrameworkDeployer constructor takes to recognise the retired value.
        const auto result = FrameworkDeployer(sum.StdOut.substr(0, 64)).DeployAsync(Options(), dirs, lines.Sink());
        // The value is kept (PreservedLegacy) and left unchanged in the file, one warning says so,
        // and the value never reaches the progress output.
        EXPECT_TRUE(lines.Has("Workflow.Service Security:ForwarderSecret: PreservedLegacy"));
        ASSERT_EQ(result.Warnings.size(), 1u);
        EXPECT_EQ(result.Warnings[0].rfind("Workflow.Service Security:ForwarderSecret still carries the retired "
                                           "SHARED value every install before 2026-09-22 received;",
                                           0),
                  0u);
        EXPECT_EQ(ReadJson(kRoot + "/Services/Workflow Service/appsettings.json")["Security"]["ForwarderSecret"],
                  legacy);
        EXPECT_THAT(lines.Joined(), Not(HasSubstr(legacy)));
    });
}

// ---- Web Portal configuration and prerequisites ----

namespace {

// A host tree below a temporary directory (no service registration).
struct WebTree {
    // Members initialise in declaration order: each later member is built from an earlier one, so
    // dir must come first, then root, then the paths and options made from root.
    TempDir dir;
    std::string root = dir.Path();
    std::string web = root + "/Web";
    std::string instance = root + "/Apps/Instance/Default";
    std::string config = web + "/appsettings.json";
    FrameworkDeployOptions options = Options(root);
    // Lays out the same tree the deployment tests use, below the temporary root.
    WebTree() { TestSupport::LayOutHostTree(root); }
};

}  // namespace

TEST(FrameworkDeployerTest, WebPortalConfigurationIsReconciled) {
    struct Case {
        std::string name;
        std::optional<std::string> shipped;  // none: no file
        std::string mainSite;
        std::function<void(const Support::Json::Node&, const Lines&, const FrameworkDeployResult&)> check;
    } cases[] = {
        {"no shipped file", std::nullopt, "",
         [](const auto& doc, const Lines& lines, const auto&) {
             // With no file, the first line says it was created, and Settings gets exactly these
             // eight keys in this order; MainSite is not among them because this case's MainSite
             // is blank.
             EXPECT_THAT(lines.all.at(0), ::testing::EndsWith("(shipped file absent — created)"));
             std::vector<std::string> keys;
             for (auto& [k, v] : doc["Settings"].items()) keys.push_back(k);
             EXPECT_EQ(keys, (std::vector<std::string>{"MainPath", "AppFileExtender", "PortalPath", "LogPath",
                                                       "RequestSerializerPath", "AppServiceUrl", "WorkflowServiceUrl",
                                                       "StaticFiles"}));
             EXPECT_EQ(doc["Settings"]["StaticFiles"], std::string(FrameworkDeployer::DefaultStaticFiles));
             // RequestSerializerPath is written as an empty string rather than left out.
             EXPECT_EQ(doc["Settings"]["RequestSerializerPath"], "");
         }},
        {"Settings is a text", R"({"Other":1,"Settings":"x"})", "",
         [](const auto& doc, const Lines&, const auto&) {
             // A Settings that is not an object is replaced by one holding the install's values,
             // while other top-level members such as Other stay.
             EXPECT_EQ(doc["Other"], 1);
             EXPECT_TRUE(doc["Settings"].is_object());
             EXPECT_EQ(doc["Settings"]["AppServiceUrl"], "http://127.0.0.1:5005");
         }},
        {"owned key already correct, static files kept",
         R"({"Settings":{"AppServiceUrl":"http://127.0.0.1:5005","StaticFiles":".css","MainSite":"http://kept"}})", "",
         [](const auto& doc, const Lines& lines, const auto&) {
             // A blank MainSite option leaves the shipped MainSite alone and never mentions it; a
             // present StaticFiles string is kept as shipped.
             EXPECT_TRUE(lines.Has("[config] Settings:AppServiceUrl already correct = http://127.0.0.1:5005"));
             EXPECT_TRUE(lines.Has("[config] Settings:StaticFiles already present - left as shipped"));
             EXPECT_EQ(doc["Settings"]["StaticFiles"], ".css");
             EXPECT_EQ(doc["Settings"]["MainSite"], "http://kept");  // blank MainSite: neither written nor reported
             EXPECT_THAT(lines.Joined(), Not(HasSubstr("Settings:MainSite")));
         }},
        {"empty static files and a stale owned value",
         R"({"Settings":{"StaticFiles":"","WorkflowServiceUrl":"http://old:1"}})", "http://portal",
         [](const auto& doc, const Lines& lines, const auto&) {
             // A stale owned value is rewritten and logged with old and new values, a non-blank
             // MainSite is set, and an empty StaticFiles counts as missing and gets the default.
             EXPECT_TRUE(lines.Has("[config] Settings:WorkflowServiceUrl rewritten: 'http://old:1' -> "
                                   "'http://127.0.0.1:5006'"));
             EXPECT_TRUE(lines.Has("[config] Settings:MainSite set = http://portal"));
             EXPECT_EQ(doc["Settings"]["StaticFiles"], std::string(FrameworkDeployer::DefaultStaticFiles));
         }},
        {"static files as an array", R"({"Settings":{"StaticFiles":[".css"]}})", "",
         [](const auto& doc, const Lines& lines, const auto&) {
             // A StaticFiles that is not a string is reported as absent and replaced by the
             // default string.
             EXPECT_TRUE(lines.Has("[config] Settings:StaticFiles was absent - default written = " +
                                   std::string(FrameworkDeployer::DefaultStaticFiles)));
             EXPECT_TRUE(doc["Settings"]["StaticFiles"].is_string());
         }},
        {"unparseable file", "{\"Settings\": {,}", "",
         [](const auto& doc, const Lines&, const FrameworkDeployResult& r) {
             // A parse failure yields one warning and a file rebuilt from install values only: the
             // same eight keys as when no file shipped.
             ASSERT_EQ(r.Warnings.size(), 1u);
             EXPECT_EQ(r.Warnings[0].rfind("Web.Portal appsettings.json was unparseable (", 0), 0u);
             EXPECT_THAT(r.Warnings[0], ::testing::EndsWith(") — rebuilt from install values."));
             EXPECT_EQ(doc["Settings"].size(), 8u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebTree t;
        // Every case starts without a file, then writes the shipped text when there is one.
        fs::remove(t.config);
        if (c.shipped) std::ofstream(t.config) << *c.shipped;
        t.options.MainSite = c.mainSite;
        Lines lines;
        FrameworkDeployResult result;
        // Called directly, outside any sandbox, against the temporary tree.
        FrameworkDeployer::ReconcileWebPortalConfig(t.web, t.options, lines.Sink(), result);
        const auto doc = ReadJson(t.config);
        // Checked in every case: MainPath is the instance's Applications directory with a trailing
        // slash, LogPath the portal's App_Data/Logs.
        EXPECT_EQ(doc["Settings"]["MainPath"], t.instance + "/Applications/");
        EXPECT_EQ(doc["Settings"]["LogPath"], t.web + "/App_Data/Logs/");
        c.check(doc, lines, result);
    }

    // A root that is not an object: the JSON library's error, nothing written.
    WebTree t;
    // The root is an array, so the call below throws and the file still holds '[1]' afterward; an
    // empty sink is passed.
    std::ofstream(t.config) << "[1]";
    FrameworkDeployResult result;
    EXPECT_ANY_THROW(FrameworkDeployer::ReconcileWebPortalConfig(t.web, t.options, {}, result));
    EXPECT_EQ(ReadText(t.config), "[1]");
}

TEST(FrameworkDeployerTest, WebPortalPrerequisites) {
    struct Case {
        std::string name;
        std::function<void(WebTree&)> arrange;
        std::vector<std::string> failures;  // each the start of one failure, in order
        // Which version member of instance.json the check read, and its value; most cases keep
        // Framework.Version at 1.4.2.
        std::string key = "Framework.Version";
        std::string version = "1.4.2";
    } cases[] = {
        {"all present", [](WebTree&) {}, {}},
        {"main path into another instance",
         [](WebTree& t) {
             // MainPath points into a sibling instance, Other; the failure names both roots, which
             // the end of the loop checks.
             std::ofstream(t.config) << R"({"Settings":{"MainPath":")" << t.root
                                     << R"(/Apps/Instance/Other/Applications/"}})";
         },
         {"Settings:MainPath '"}},
        {"portal version only",
         [](WebTree& t) {
             // An empty Framework.Version with Portal.Version set still passes, and the check
             // reports Portal.Version as the key it used.
             std::ofstream(t.instance + "/Version/instance.json")
                 << R"({"Framework":{"Version":""},"Portal":{"Version":"1.4.2"}})";
         },
         {},
         "Portal.Version"},
        {"no gate in the pool",
         [](WebTree& t) { fs::remove_all(t.instance + "/Version/Current/Nugets/NugetLibs/Orvantis.Gate"); },
         {"the instance framework pool does not carry Orvantis.Gate.dll — expected it under '"}},
        {"unreadable configuration",
         [](WebTree& t) { std::ofstream(t.config) << "{oops"; },
         {"Web.Portal config '", "Settings:MainPath is not configured in '"}},
        {"no configuration, no instance file",
         [](WebTree& t) {
             // Without either file the check reports both, has no version, and keeps
             // Framework.Version as the key name.
             fs::remove(t.config);
             fs::remove(t.instance + "/Version/instance.json");
         },
         {"Web.Portal config '", "instance configuration '"},
         "Framework.Version",
         ""},
        {"instance file without a version",
         [](WebTree& t) { std::ofstream(t.instance + "/Version/instance.json") << R"({"Framework":[]})"; },
         {"'"},
         "Portal.Version",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebTree t;
        FrameworkDeployResult ignored;
        // Reconciling first gives a well-formed portal file, so each arrange breaks only the one
        // thing its case is about.
        FrameworkDeployer::ReconcileWebPortalConfig(t.web, t.options, {}, ignored);
        c.arrange(t);
        Lines lines;
        const auto r = FrameworkDeployer::EvaluateWebPortalPrerequisites(t.web, t.options, lines.Sink());
        EXPECT_EQ(r.Satisfied, c.failures.empty());
        // InstanceRoot is the install's instance in every case, even when MainPath points
        // elsewhere; it comes from the install, not from the portal file.
        EXPECT_EQ(r.InstanceRoot, t.instance);
        EXPECT_EQ(r.PoolVersionKey, c.key);
        EXPECT_EQ(r.PoolVersion, c.version);
        // On a count mismatch the whole result is printed through ToString.
        ASSERT_EQ(r.Failures.size(), c.failures.size()) << r.ToString();
        for (std::size_t i = 0; i < c.failures.size(); ++i) {
            EXPECT_EQ(r.Failures[i].rfind(c.failures[i], 0), 0u) << r.Failures[i];
            // Every failure is also reported as an UNMET line, word for word.
            EXPECT_TRUE(lines.Has("[svc][prereq] UNMET: " + r.Failures[i]));
        }
        if (c.failures.empty()) {
            // A satisfied check reports exactly one line, naming the key it read and the instance
            // MainPath leads to.
            EXPECT_EQ(lines.all, std::vector<std::string>{"[svc][prereq] Web.Portal OK: '" + t.instance +
                                                          "/Version/instance.json' present (" + c.key + "=1.4.2), "
                                                          "Current/Nugets/NugetLibs carries Orvantis.Gate.dll, "
                                                          "Settings:MainPath → '" + t.instance + "'"});
        }
        if (c.name == "main path into another instance") {
            EXPECT_THAT(r.Failures[0], HasSubstr("' resolves to '" + t.root + "/Apps/Instance/Other', not to this "
                                                 "install's instance root '" + t.instance + "'"));
        }
    }
}

TEST(FrameworkDeployerTest, PortalConfigurationLinkIsNeitherReadNorWrittenThrough) {
    WebTree t;
    // A file only its owner can read, holding a marker MainPath; the portal config is replaced by
    // a link to it.
    const std::string secret = t.root + "/root-only.json";
    const std::string text = R"({"Settings":{"MainPath":"TOPSECRET-4711"}})";
    std::ofstream(secret) << text;
    fs::permissions(secret, fs::perms(0600));
    fs::remove(t.config);
    fs::create_symlink(secret, t.config);

    Lines lines;
    // The prerequisite check runs first, on the link, then the reconcile.
    const auto before = FrameworkDeployer::EvaluateWebPortalPrerequisites(t.web, t.options, lines.Sink());
    FrameworkDeployResult result;
    FrameworkDeployer::ReconcileWebPortalConfig(t.web, t.options, lines.Sink(), result);

    // The link is not read through: the check's first failure says the config could not be read
    // back, and reconcile treats the file as unparseable.
    ASSERT_GE(before.Failures.size(), 2u);
    EXPECT_EQ(before.Failures[0].rfind("Web.Portal config '" + t.config + "' could not be read back: ", 0), 0u);
    ASSERT_EQ(result.Warnings.size(), 1u);
    EXPECT_EQ(result.Warnings[0].rfind("Web.Portal appsettings.json was unparseable (", 0), 0u);
    std::string everything = lines.Joined() + before.ToString();
    for (const auto& w : result.Warnings) everything += w;
    // The marker appears in no progress line, failure or warning.
    EXPECT_THAT(everything, Not(HasSubstr("TOPSECRET")));
    // The target keeps its text and its 0600 mode, the link itself is replaced by a regular file,
    // and that file holds the install's MainPath.
    EXPECT_EQ(ReadText(secret), text);
    EXPECT_EQ(fs::status(secret).permissions(), fs::perms(0600));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.config)));
    EXPECT_EQ(ReadJson(t.config)["Settings"]["MainPath"], t.instance + "/Applications/");
}

// ---- Update Service ----

TEST(FrameworkDeployerTest, UpdateServiceLauncherFollowsTheApplicationServiceShape) {
    TempDir dir;
    // app is where the Application Service payload was extracted; upd is the Update Service
    // directory the launcher path points into.
    const std::string app = dir.Path() + "/app", upd = dir.Path() + "/upd";
    const std::string name = "Orvantis.Application.Service";
    // The shape is read from what lies in app, while every launcher returned names a file below
    // upd: an executable apphost gives upd/<name>, a non-executable apphost or a dll alone gives
    // upd/<name>.dll, no app directory gives the dll with reason no-app-root, and an empty app
    // directory is refused.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, unsigned>> files;  // below app, with mode
        bool noAppDir = false;
        std::string launcher, line;  // launcher empty: refused
    } cases[] = {
        {"not extracted", {}, true, upd + "/" + name + ".dll",
         "[update-svc-bin] shape=dotnet-dll path=" + upd + "/" + name + ".dll reason=no-app-root"},
        {"apphost", {{name, 0755}, {name + ".dll", 0644}}, false, upd + "/" + name,
         "[update-svc-bin] shape=apphost path=" + upd + "/" + name + " reason=executable"},
        {"apphost not executable", {{name, 0644}, {name + ".dll", 0644}}, false, upd + "/" + name + ".dll",
         "[update-svc-bin] shape=dotnet-dll path=" + upd + "/" + name + ".dll reason=not-executable"},
        {"dll only", {{name + ".dll", 0644}}, false, upd + "/" + name + ".dll",
         "[update-svc-bin] shape=dotnet-dll path=" + upd + "/" + name + ".dll reason=missing"},
        {"nothing", {}, false, "", "[update-svc-bin] shape=none path=" + app + "/" + name + ".dll reason=missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The app directory is recreated for each case, so files and modes from the previous case
        // do not carry over.
        fs::remove_all(app);
        fs::create_directories(app);
        for (const auto& [file, mode] : c.files) {
            std::ofstream(app + "/" + file) << "x";
            // Modes are set explicitly: 0755 makes the apphost executable, 0644 does not.
            fs::permissions(app + "/" + file, fs::perms(mode));
        }
        Lines lines;
        // No directory models the category not being extracted.
        const std::optional<std::string> appDir = c.noAppDir ? std::nullopt : std::optional<std::string>(app);
        if (c.launcher.empty()) {
            try {
                FrameworkDeployer::ResolveUpdateServiceBinary(Options(), appDir, upd, lines.Sink());
                ADD_FAILURE() << "expected a refusal";
            } catch (const std::logic_error& e) {
                // The refusal names both paths it looked for and says the Update Service unit is
                // not registered.
                EXPECT_EQ(std::string(e.what()),
                          "The extracted Application Service payload at '" + app + "' offers no launchable form of '" +
                              name + "': the apphost '" + app + "/" + name + "' is missing and '" + app + "/" + name +
                              ".dll' does not exist. The Update Service unit is NOT registered rather than pointed at "
                              "a path that cannot start — re-extract the ApplicationService package and re-run the "
                              "installer.");
            }
        } else {
            EXPECT_EQ(FrameworkDeployer::ResolveUpdateServiceBinary(Options(), appDir, upd, lines.Sink()), c.launcher);
        }
        // Each call reports exactly one [update-svc-bin] line, the refused one included; there the
        // logged path is the dll below app.
        EXPECT_EQ(lines.all, std::vector<std::string>{c.line});
    }
}

TEST(FrameworkDeployerTest, UpdateServicePortsAndEnvironment) {
    // The first candidate is held, the second is the application port.
    Listeners held(42000, 1);
    // AppPort 42001 is excluded by value, so with 42000 held the three ports are the next three,
    // 42002 to 42004.
    auto options = Options();
    options.UpdateServicePortStart = 42000;
    options.AppPort = 42001;
    Lines lines;
    FrameworkDeployResult result;
    const auto ports = FrameworkDeployer::ResolveUpdateServicePorts(options, lines.Sink(), result);
    EXPECT_EQ(ports, (FrameworkDeployer::UpdateServicePorts{42002, 42003, 42004}));
    // ToString names the three ports Gate, ManagementUi and ManagementService in that order.
    EXPECT_EQ(ports.ToString(), "UpdateServicePorts { Gate = 42002, ManagementUi = 42003, ManagementService = 42004 }");
    EXPECT_TRUE(result.Warnings.empty());
    // The log also names 5006 and 5007 as excluded by value; they are not probed because the
    // instance has not bound them yet.
    EXPECT_EQ(lines.all, std::vector<std::string>{
                             "[update-svc] ports gate=42002 mgmtUi=42003 mgmtService=42004 (searched from 42000; "
                             "instance ports 42001/5006/5007 excluded by value, not by probe - they are not bound yet "
                             "at this point in the deploy)"});

    // A start below the usable range falls back to 5100.
    options.UpdateServicePortStart = 80;
    lines.all.clear();
    // The fallback only logs: it adds nothing to result's warnings, as the size check after the
    // next call shows.
    EXPECT_EQ(FrameworkDeployer::ResolveUpdateServicePorts(options, lines.Sink(), result).Gate, 5100);
    EXPECT_EQ(lines.all.at(0), "[warn][update-svc] Deploy:UpdateServicePortStart=80 is outside the usable range "
                               "[1024, 65475] — falling back to 5100.");

    // Every candidate busy: the first three are used, with a warning.
    Listeners all(43000, 60);
    // Sixty ports are held from 43000, the whole window the warning names as [43000, 43059]; with
    // none free the first three are used anyway and one warning is added.
    options.UpdateServicePortStart = 43000;
    // An empty sink is passed.
    EXPECT_EQ(FrameworkDeployer::ResolveUpdateServicePorts(options, {}, result),
              (FrameworkDeployer::UpdateServicePorts{43000, 43001, 43002}));
    // One warning in total after three calls sharing result: neither the first search nor the
    // out-of-range fallback added one.
    ASSERT_EQ(result.Warnings.size(), 1u);
    EXPECT_EQ(result.Warnings[0].rfind("Fewer than 3 free ports in [43000, 43059] for the Update Service; it was "
                                       "registered on 43000, 43001, 43002 without all of them being proven free.",
                                       0),
              0u);

    // The three ports map in order to the Kestrel URL, the management UI port and the management
    // service port; StartType is Manual.
    EXPECT_EQ(FrameworkDeployer::BuildUpdateServiceEnvironment({5100, 5101, 5102}),
              "\"ASPNETCORE_ENVIRONMENT=Production\" \"Kestrel__Endpoints__Http__Url=http://127.0.0.1:5100\" "
              "\"Settings__Mode__Management__UIPOrt=5101\" \"Settings__Mode__Management__ServicePort=5102\" "
              "\"Settings__Mode__Management__StartType=Manual\"");
}

TEST(FrameworkDeployerTest, ApphostApplicationServiceLeavesTheUpdateServiceUnregisteredOnAFreshInstall) {
    DeploySandbox s;
    s.sb.RunInNamespace([] {
        // Executables makes the extracted Application Service an apphost, while the Update Service
        // directory starts empty, so its unit has no program to point at.
        auto dirs = TestSupport::LayOutHostTree(kRoot, {.Executables = true});
        Lines lines;
        FrameworkDeployResult result;
        // RegisterUpdateService is called alone, with the Application Service directory and a
        // registrar reporting to the same sink.
        FrameworkDeployer::RegisterUpdateService(Options(), dirs[FrameworkCategoryKind::ApplicationService],
                                                 ServiceRegistrar(lines.Sink()), lines.Sink(), result);
        // No host, one warning that is also logged as [warn][update-svc], and no unit file.
        EXPECT_TRUE(result.RegisteredHosts.empty());
        ASSERT_EQ(result.Warnings.size(), 1u);
        const std::string& w = result.Warnings[0];
        EXPECT_EQ(w.rfind("Update Service 'Orvantis.Default.UpdateService' could not be registered (Cannot build "
                          "ExecStart for service 'Orvantis.Default.UpdateService'",
                          0),
                  0u)
            << w;
        // A rerun before the program is there would fail the same way: the
        // advice says when one writes the unit.
        EXPECT_THAT(w, ::testing::EndsWith(") — the instance installs and runs, but it has no independent update "
                                           "supervisor until the unit exists. The unit is written by the next install "
                                           "run (the same install again with --force) once the Application Service "
                                           "has put its program at '/opt/orvantis/Services/Update "
                                           "Service/Orvantis.Application.Service'."));
        EXPECT_TRUE(lines.Has("[warn][update-svc] " + w));
        // The empty Update Service directory is still created.
        EXPECT_TRUE(lines.Has("[layout] update service dir created (empty — payload is a run-time copy): "
                              "/opt/orvantis/Services/Update Service"));
        // payloadPresent=False: the apphost is not yet in the Update Service directory.
        EXPECT_THAT(lines.Joined(), HasSubstr("' payloadPresent=False autoStart=false gatePort=5100 "));
        EXPECT_FALSE(fs::exists("/etc/systemd/system/Orvantis.Default.UpdateService.service"));

        // Once the program is there, the next run writes the unit.
        const std::string program = "/opt/orvantis/Services/Update Service/Orvantis.Application.Service";
        // An executable program at the path the warning names is enough for the rerun to register
        // the unit with that program, quoted, as ExecStart.
        std::ofstream(program) << "#!/bin/sh\n";
        fs::permissions(program, fs::perms(0755));
        FrameworkDeployResult rerun;
        FrameworkDeployer::RegisterUpdateService(Options(), dirs[FrameworkCategoryKind::ApplicationService],
                                                 ServiceRegistrar(lines.Sink()), lines.Sink(), rerun);
        EXPECT_TRUE(rerun.Warnings.empty()) << rerun.Warnings.front();
        EXPECT_EQ(rerun.RegisteredHosts, std::vector<std::string>{"Orvantis.Default.UpdateService"});
        EXPECT_THAT(ReadText("/etc/systemd/system/Orvantis.Default.UpdateService.service"),
                    HasSubstr("ExecStart=\"" + program + "\""));
    });
}

// ---- Host tree ownership ----

namespace {

// The four host trees below a temporary root, owned by root.
struct HostTrees {
    TempDir dir;
    std::string root = dir.Path();
    // Four host trees in a fixed order: Application, Workflow, Web, Update; the ownership test
    // relies on that order through its indexes.
    std::vector<std::string> trees = FrameworkDeployer::ResolveHostTrees(root);
    HostTrees() {
        for (const auto& t : trees) fs::create_directories(t);
    }
    // A file owned by uid and gid 65534, which the verify line calls 'nobody', with its parent
    // directories made first; the chown needs the test to have the right to change owners.
    void Foreign(const std::string& path) const {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "x";
        EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
    }
};

}  // namespace

TEST(FrameworkDeployerTest, HostTreeOwnershipPassAndCheck) {
    HostTrees h;
    EXPECT_EQ(h.trees, (std::vector<std::string>{h.root + "/Services/Application Service",
                                                 h.root + "/Services/Workflow Service", h.root + "/Web",
                                                 h.root + "/Services/Update Service"}));
    // Twelve foreign files in the Web tree plus one in the Application tree whose name holds a
    // '|', thirteen in all.
    for (int i = 0; i < 12; ++i) h.Foreign(h.trees[2] + "/wwwroot/f" + std::to_string(i) + ".js");
    const std::string barred = h.trees[0] + "/odd|name.json";
    h.Foreign(barred);

    // A blank account: nothing done, nothing said.
    Lines lines;
    // A whitespace-only account for the pass and an empty one for the check both do nothing and
    // report nothing.
    FrameworkDeployer::EnsureHostTreeOwnership(h.root, " ", "final", lines.Sink());
    EXPECT_TRUE(FrameworkDeployer::VerifyHostTreeOwnership(h.root, "", lines.Sink()).empty());
    EXPECT_TRUE(lines.all.empty());

    // Thirteen foreign files: ten listed, the rest counted, all returned.
    const auto foreign = FrameworkDeployer::VerifyHostTreeOwnership(h.root, "root", lines.Sink());
    // The Application tree is walked first, so its file leads; ten files get a line each, one more
    // line counts the remaining three (13 - 10), and all thirteen are returned.
    ASSERT_EQ(foreign.size(), 13u);
    EXPECT_EQ(foreign[0], barred);
    EXPECT_EQ(lines.all.size(), 11u);
    EXPECT_EQ(lines.all[0], "[warn][owner:verify] file='" + barred + "' owner='nobody' expectedOwner='root' - the "
                            "host runs as 'root' and cannot write this file; a framework apply fails with \"Access to "
                            "the path ... is denied\". Fix: chown root:root '" + barred + "'");
    EXPECT_EQ(lines.all[10], "[warn][owner:verify] 3 further file(s) with the wrong owner were not listed "
                             "individually; expectedOwner='root'.");

    // The pass gives each existing tree to the account; then all is clean.
    fs::remove_all(h.trees[3]);
    lines.all.clear();
    // The Update tree was removed, so the pass reports three lines; only existing trees are
    // changed, the Web tree being the third.
    FrameworkDeployer::EnsureHostTreeOwnership(h.root, "root", "final", lines.Sink());
    ASSERT_EQ(lines.all.size(), 3u);
    EXPECT_EQ(lines.all[2], "[owner:final] chown -R root:root -> " + h.trees[2] + " (host tree)");
    lines.all.clear();
    // Afterward there are no foreign files, and the summary counts three trees.
    EXPECT_TRUE(FrameworkDeployer::VerifyHostTreeOwnership(h.root, "root", lines.Sink()).empty());
    EXPECT_EQ(lines.all, std::vector<std::string>{"[owner:verify] 3 host tree(s) verified: every file is owned by "
                                                  "'root' (0 foreign-owned files)."});
}

TEST(FrameworkDeployerTest, TreesThatCannotBeMeasuredAreNotCountedClean) {
    HostTrees h;
    // A find that fails without output for the Web tree only.
    TempDir bin;
    // The script fails only when its first argument ends in /Web, printing to stderr and exiting
    // 1; for every other tree it runs the system find with the same arguments.
    std::ofstream(bin / "find") << "#!/bin/sh\ncase \"$1\" in */Web) echo 'find: boom' >&2; exit 1;; esac\n"
                                   "exec /usr/bin/find \"$@\"\n";
    fs::permissions(bin / "find", fs::perms(0755));
    // Placed ahead of the rest of PATH so the deployer's find call reaches the script.
    ScopedEnv path("PATH", bin.Path() + ":" + ::getenv("PATH"));

    Lines lines;
    // The unmeasured tree adds no foreign files but gets its own warning with the exit code, the
    // stderr text and a command to check by hand; the summary counts three trees, the four
    // existing less the Web one.
    EXPECT_TRUE(FrameworkDeployer::VerifyHostTreeOwnership(h.root, "root", lines.Sink()).empty());
    EXPECT_EQ(lines.all, (std::vector<std::string>{
                             "[warn][owner:verify] ownership of '" + h.trees[2] + "' could NOT be verified (find "
                             "exited 1: find: boom) - this is not a clean result, it is an unmeasured one. Check by "
                             "hand: find '" + h.trees[2] + "' ! -user root",
                             "[owner:verify] 3 host tree(s) verified: every file is owned by 'root' (0 foreign-owned "
                             "files)."}));

    // No program to run at all.
    ScopedEnv none("PATH", bin.Path() + "/missing");
    // With PATH pointing at a directory that does not exist, find cannot be started: the probe
    // reports failure with that error text instead of an empty list.
    const auto probe = FrameworkDeployer::FindForeignOwnedFiles(h.trees[0], "root");
    EXPECT_FALSE(probe.Success);
    EXPECT_EQ(probe.Error, "process could not be started");
}

// ---- The service account ----

// What the deployment does with an account it finds: only what a useradd this
// instance's install recorded beginning left, and nothing else uses, is made
// anew; anything else is used as it is (uid, home and files kept).
TEST(FrameworkDeployerTest, OnlyAnAccountItsOwnCutUseraddLeftIsMadeAnew) {
    DeploySandbox s;
    s.sb.RunInNamespace([] {
        // Each case builds the account and home with a shell command, writes a manifest as a cut
        // or finished install would leave it, deploys, and checks what became of the account.
        struct Case {
            const char* Name;
            const char* Make;      // the account as the deployment finds it
            const char* Recorded;  // the manifest's account members ("UID": the user id useradd picks)
            int OtherUsers;
            bool MadeAnew;
            bool Claimed;          // recorded as the install's afterwards
            const char* Warning;   // part of a "[warn]" line, or ""
        };
        // Account entries without a home (-M).
        const char* const entriesOnly = "useradd --system -M -d /var/lib/orvantis orvantis";
        // Account with its home, 0700, and a file in it the install did not make.
        const char* const whole =
            "useradd --system -m -d /var/lib/orvantis orvantis && chmod 700 /var/lib/orvantis && "
            "touch /var/lib/orvantis/notes";
        // Like entriesOnly, but with user id 1235 fixed, so it differs from the free id the
        // manifest records.
        const char* const byHand = "useradd --system -u 1235 -M -d /var/lib/orvantis orvantis";
        // Whole, with the home as the install leaves it for its fill: root's, 0700, empty.
        const char* const wholeAsMade =
            "useradd --system -M -d /var/lib/orvantis orvantis && mkdir -m 700 /var/lib/orvantis";
        // A begun useradd with its user id and home recorded but no home mark; UID is replaced
        // below.
        const char* const begun = R"("serviceUserAddStarted": true, "serviceUserUid": UID, "serviceUserHome": "/var/lib/orvantis")";
        // With the mark of the home as the install recorded making it ("OTHER":
        // another directory made at the path since, born later).
        const char* const begunHome = R"("serviceUserAddStarted": true, "serviceUserUid": UID, "serviceUserHome": "/var/lib/orvantis", MARK)";
        // OTHER differs from MARK only in the birth time written in, one nanosecond later, so the
        // recorded mark does not match the home.
        const char* const begunOtherHome = R"("serviceUserAddStarted": true, "serviceUserUid": UID, "serviceUserHome": "/var/lib/orvantis", OTHER)";
        const std::vector<Case> cases = {
            {"its own cut useradd, no mark recorded before it ran", entriesOnly, begun, 0, false, false,
             "was not recorded as made by this install"},
            {"its own cut useradd, another installation uses it", entriesOnly, begun, 1, false, false, ""},
            {"its own cut useradd ended before it was recorded", wholeAsMade, begunHome, 0, false, true, ""},
            {"its own cut useradd ended, then data put in the home", whole, begunHome, 0, false, false,
             "holds what this install did not put there"},
            {"its own cut useradd, then the account made again by hand with the same user id and home", whole,
             begunOtherHome, 0, false, false, "is not the directory this install made"},
            {"its own cut useradd, then a home made by hand that was not recorded", whole, begun, 0, false, false,
             "was not recorded as made by this install"},
            {"its own cut useradd, then an account made by hand with another user id", byHand, begun, 0, false,
             false, "user id 1235 is not the user id "},
            {"its own cut useradd in a manifest that recorded no user id", entriesOnly,
             R"("serviceUserAddStarted": true)", 0, false, false, "its user id was not recorded"},
            {"its own useradd, ended", whole,
             R"("serviceUserAddStarted": true, "serviceUserCreatedByInstall": true)", 0, false, true, ""},
            {"no useradd of its own", entriesOnly, R"("serviceUserAddStarted": false)", 0, false, false, ""},
            {"an older manifest: absent as the install began", whole, R"("serviceUserPresentBeforeInstall": false)", 0,
             false, false, ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            // A free system uid asked for before useradd runs, so it is the one useradd then picks
            // and the one written for UID; byHand forces 1235 instead.
            const auto free = Setup::Platform::Linux::ServiceAccount::FreeSystemUid();
            ASSERT_TRUE(free);
            std::string recorded = c.Recorded;
            // Only the first UID is replaced; each fragment has at most one.
            if (const auto at = recorded.find("UID"); at != std::string::npos)
                recorded.replace(at, 3, std::to_string(*free));
            ASSERT_EQ(Support::Process::Run({.Program = "/bin/sh", .Arguments = {"-c", c.Make}}).ExitCode, 0);
            const uid_t uid = ::getpwnam("orvantis")->pw_uid;
            // MARK and OTHER become the home's device, inode and birth time; OTHER adds 1, so a
            // birth time of 5000 is recorded as 5001 and no longer names this home.
            for (const char* mark : {"MARK", "OTHER"})
                if (const auto at = recorded.find(mark); at != std::string::npos) {
                    const auto home = MarkOf("/var/lib/orvantis");
                    ASSERT_TRUE(home);
                    recorded.replace(at, std::string(mark).size(),
                                     "\"serviceUserHomeDevice\": " + std::to_string(home->Device) +
                                         ", \"serviceUserHomeInode\": " + std::to_string(home->Inode) +
                                         ", \"serviceUserHomeBirthTime\": " +
                                         std::to_string(home->Birth + (std::string(mark) == "OTHER" ? 1 : 0)));
                }
            fs::create_directories(kRoot + "/Setup");
            // The manifest of instance Default names the service account and carries the case's
            // members.
            std::ofstream(kRoot + "/Setup/instance-Default.json")
                << R"({"instanceName": "Default", "serviceUser": "orvantis", )" << recorded << "}";
            auto dirs = TestSupport::LayOutHostTree(kRoot);
            FrameworkDeployer deployer;
            // The count of other installations using the account comes from the case rather than
            // the system; 1 makes the account in use elsewhere.
            deployer.CountOtherAccountUsers = [&](const auto&, const std::string&) { return c.OtherUsers; };
            auto options = Options();
            options.ServiceUser = "orvantis";
            Lines lines;
            deployer.DeployAsync(options, dirs, lines.Sink());
            const passwd* after = ::getpwnam("orvantis");
            ASSERT_NE(after, nullptr);
            // Made anew: whole, with its home; else as it was found, given the
            // home it lacked.
            EXPECT_TRUE(fs::exists("/var/lib/orvantis/.profile"));
            // entriesOnly and byHand were made with -M, so only those report finishing the account
            // by adding its home.
            const bool homeless = std::string(c.Make) == entriesOnly || std::string(c.Make) == byHand;
            EXPECT_EQ(lines.Has("[svc-account] 'orvantis' was not whole; finished: added its home"),
                      !c.MadeAnew && homeless);
            // The notes file survives exactly where the case put one.
            EXPECT_EQ(fs::exists("/var/lib/orvantis/notes"), std::string(c.Make) == whole);
            if (!c.MadeAnew) {
                EXPECT_EQ(after->pw_uid, uid);
            }
            // 'took away' appears only when the account is made anew.
            EXPECT_EQ(lines.Joined().find("took away") != std::string::npos, c.MadeAnew) << lines.Joined();
            std::string warned;
            for (const auto& l : lines.all)
                if (l.starts_with("[warn] [svc-account]")) warned += l + "\n";
            // With a Warning part, some [warn] [svc-account] line must contain it; without one, no
            // such line may exist.
            if (c.Warning[0])
                EXPECT_NE(warned.find(c.Warning), std::string::npos) << lines.Joined();
            else
                EXPECT_EQ(warned, "") << lines.Joined();
            const auto manifest = ReadJson(kRoot + "/Setup/instance-Default.json");
            // Claimed cases record serviceUserCreatedByInstall as true; the others must not.
            EXPECT_EQ(manifest.contains("serviceUserCreatedByInstall") && manifest["serviceUserCreatedByInstall"] == true,
                      c.Claimed);
            // What the rerun decided of an account it used as it is, for the uninstall to follow.
            EXPECT_EQ(manifest.contains("serviceUserUsedAsFound") && manifest["serviceUserUsedAsFound"] == true,
                      c.Warning[0] != '\0');
            // Who the account is goes with the claim.
            if (c.Claimed && std::string(c.Recorded).find("serviceUserUid") != std::string::npos) {
                // A claim carries who the account is now: uid, gid, the home's inode and birth
                // time, and its path.
                EXPECT_EQ(manifest.value("serviceUserUid", -1), static_cast<int>(after->pw_uid));
                EXPECT_EQ(manifest.value("serviceUserGid", -1), static_cast<int>(after->pw_gid));
                struct stat st {};
                ASSERT_EQ(::lstat("/var/lib/orvantis", &st), 0);
                EXPECT_EQ(manifest.value("serviceUserHomeInode", int64_t{-1}), static_cast<int64_t>(st.st_ino));
                const auto home = MarkOf("/var/lib/orvantis");
                ASSERT_TRUE(home);
                EXPECT_EQ(manifest.value("serviceUserHomeBirthTime", int64_t{-1}), home->Birth);
                EXPECT_EQ(manifest.value("serviceUserHome", std::string()), "/var/lib/orvantis");
            }
            // Account, home and install root are removed so the next case starts from nothing.
            Support::Process::Run({.Program = "/bin/sh",
                                   .Arguments = {"-c", "userdel -r orvantis; rm -rf /var/lib/orvantis " + kRoot}});
        }
    });
}

// A run cut between making the home and recording its mark leaves an empty
// home of root's beside a record of the user id and home: the rerun takes
// that home away and makes the account anew; a home with anything in it is
// not the install's and stops the deployment with its files kept.
TEST(FrameworkDeployerTest, AHomeACutRunMadeBeforeItsMarkWasRecordedIsMadeAnewOnlyEmpty) {
    DeploySandbox s;
    s.sb.RunInNamespace([] {
        // Both passes face the same manifest, a useradd begun with uid and home recorded, with no
        // account and a root-owned 0700 home that is either empty or holds a file.
        for (const bool withFile : {false, true}) {
            SCOPED_TRACE(withFile ? "a file put in it" : "empty, as the install makes it");
            // Asked for before anything is made, so it is the uid the recorded useradd would have
            // picked.
            const auto free = Setup::Platform::Linux::ServiceAccount::FreeSystemUid();
            ASSERT_TRUE(free);
            const std::string make =
                std::string("mkdir -m 0700 /var/lib/orvantis") + (withFile ? " && echo mine > /var/lib/orvantis/notes" : "");
            ASSERT_EQ(Support::Process::Run({.Program = "/bin/sh", .Arguments = {"-c", make}}).ExitCode, 0);
            fs::create_directories(kRoot + "/Setup");
            // No home mark is recorded, the state the cut left.
            std::ofstream(kRoot + "/Setup/instance-Default.json")
                << R"({"instanceName": "Default", "serviceUser": "orvantis", "serviceUserAddStarted": true, )"
                << R"("serviceUserUid": )" << *free << R"(, "serviceUserHome": "/var/lib/orvantis"})";
            auto dirs = TestSupport::LayOutHostTree(kRoot);
            FrameworkDeployer deployer;
            // No other installation uses the account.
            deployer.CountOtherAccountUsers = [](const auto&, const std::string&) { return 0; };
            auto options = Options();
            options.ServiceUser = "orvantis";
            Lines lines;
            if (withFile) {
                // A home with a file stops the deployment: no account is made and the file
                // remains.
                EXPECT_ANY_THROW(deployer.DeployAsync(options, dirs, lines.Sink()));
                EXPECT_EQ(::getpwnam("orvantis"), nullptr);
                EXPECT_TRUE(fs::exists("/var/lib/orvantis/notes"));
            } else {
                // The empty home is taken away, the account made with a new home, the change
                // reported, and the account claimed in the manifest.
                deployer.DeployAsync(options, dirs, lines.Sink());
                ASSERT_NE(::getpwnam("orvantis"), nullptr);
                EXPECT_TRUE(fs::exists("/var/lib/orvantis/.profile"));
                EXPECT_TRUE(lines.Has("[svc-account] took away the empty home /var/lib/orvantis an interrupted run "
                                      "of this install began for 'orvantis'; it is made again."))
                    << lines.Joined();
                const auto manifest = ReadJson(kRoot + "/Setup/instance-Default.json");
                EXPECT_TRUE(manifest.value("serviceUserCreatedByInstall", false));
            }
            Support::Process::Run({.Program = "/bin/sh",
                                   .Arguments = {"-c", "userdel -r orvantis; rm -rf /var/lib/orvantis " + kRoot}});
        }
    });
}
