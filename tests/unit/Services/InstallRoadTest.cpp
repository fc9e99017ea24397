// The install road driven end to end with recording stand-ins for every call
// into other areas: the order of the steps, the manifest checkpoints at each
// stop, and the problems that only warn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "Setup.Core/Errors/SetupError.h"
#include "Support/Http/HttpClient.h"
#include "Setup.Core/Services/FederationRegistrationStep.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Support/Text.h"
#include "support/HeldPort.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using Setup::Core::Errors::InstallationAbortedException;
using Setup::Core::Errors::SetupErrorCode;
using Setup::Core::Install::FrameworkCategoryKind;
using Setup::Core::Install::FrameworkDeployOptions;
using Setup::Core::Install::FrameworkDeployResult;
using Setup::Core::Install::FrameworkInstallResult;
using Setup::Core::Install::StoreAppInstallResult;
using Setup::Core::Input::InstallationOptions;
using Setup::Core::Services::InstallerOrchestrator;
using Status = InstallerOrchestrator::ManifestStatus;
using Support::ProgressSink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// True only for an exact element of v; the tests use HasSubstr when part of a line is enough.
bool Has(const std::vector<std::string>& v, const std::string& item) {
    return std::find(v.begin(), v.end(), item) != v.end();
}

// Three distinct loopback ports that nothing listens on.
std::array<int, 3> FreePorts() {
    // All three are constructed before any goes out of scope, so they are held together when their
    // numbers are read; all are released when the function returns.
    HeldPort a(false), b(false), c(false);
    return {a.port, b.port, c.port};
}

// A road whose every outside call is recorded in `calls`, in order, and
// whose every reported line (from the install-log tee on) is in `lines`.
struct Road {
    // Temporary install directory; every path the road writes or the recorders return lies under
    // it.
    TempDir dir;
    InstallationOptions options;
    InstallerOrchestrator::Collaborators with;
    // Guards calls and lines; callerLines is appended without it.
    std::mutex lock;
    // calls holds each outside call in order, lines what passed through the install-log tee, and
    // callerLines what reached the caller's own sink.
    std::vector<std::string> calls, lines, callerLines;
    // Set by the deploy recorder to the options it received; if it stays empty, deployment never
    // ran.
    std::optional<FrameworkDeployOptions> deployed;
    // Returned by every deploy; rows fill its Warnings and MissingPrerequisites to drive the
    // prerequisite stop.
    FrameworkDeployResult deployResult;
    // The online and offline results differ only in version, so the bootstrap call ('bootstrap
    // 10.2.0' or 'bootstrap 10.1.0') shows which route supplied the framework.
    FrameworkInstallResult online{"10.2.0", {{FrameworkCategoryKind::ApplicationService, "/app"}}, true, ""};
    FrameworkInstallResult offline{"10.1.0", {{FrameworkCategoryKind::ApplicationService, "/app"}}, true, ""};
    StoreAppInstallResult baseApps{true, "", {{"ROVadedu", "2.0.1"}}};
    // The token the road is given. The base-app recorder marks any other value as WRONG-TOKEN, and
    // the output checks make sure its text is never echoed unmasked.
    std::string instanceStoreToken = "tok-SECRET-123";

    void Call(const std::string& what) {
        std::lock_guard g(lock);
        calls.push_back(what);
    }

    // Wires every collaborator to a lambda that records its call and returns a fixed, successful
    // result, on a fresh directory with three free ports for the services.
    Road() {
        auto ports = FreePorts();
        options.InstallDir = dir.Path();
        options.InstanceName = "Blue";
        options.AppPort = ports[0];
        options.WorkflowPort = ports[1];
        options.MgmtPort = ports[2];
        // Plain HTTP to a store in mode prod: the key is never asked for.
        options.Framework.StoreBaseUrl = "http://127.0.0.1:9";
        // The key is checked by its literal value in both the online call and the deployed update
        // settings.
        options.SetupCrypto.StorePublicKeyBase64 = "PINNED-KEY";
        // The path lies under the temp directory, but no file is created there, so an offline
        // route finds nothing unless a test writes one.
        options.PayloadPath = (dir.path / "payload.zip").string();

        // Preflight reports through the sink it is handed; the main test shows this line reaches
        // the caller but not the install log.
        with.RunRuntimePreflight = [this](const ProgressSink& progress) {
            Call("preflight");
            progress("[preflight] runtimes present");
        };
        // Records the install dir and returns a tee that appends each line to lines under the lock
        // before passing it to inner, when inner is set; the string out-parameter is left as it
        // is.
        with.WrapInstallLog = [this](const ProgressSink& inner, const std::string& installDir,
                                     std::string&) -> ProgressSink {
            Call("log " + installDir);
            return [this, inner](const std::string& line) {
                {
                    std::lock_guard g(lock);
                    lines.push_back(line);
                }
                if (inner) inner(line);
            };
        };
        // Encodes each manifest write as one call string: complete or partial, '+deploy' when a
        // deploy result is passed, '+registration' once FederationRegisterStarted is set, and the
        // code when one is given. A deploy stop with SETUP-E005, for example, records 'manifest
        // partial SETUP-E005'.
        with.WriteInstallManifest = [this](InstallationOptions& o, const FrameworkDeployResult* result, Status status,
                                           const std::optional<std::string>& code,
                                           const ProgressSink&) -> std::optional<std::string> {
            Call(std::string("manifest ") + (status == Status::Complete ? "complete" : "partial") +
                 (result ? " +deploy" : "") + (o.FederationRegisterStarted ? " +registration" : "") +
                 (code ? " " + *code : ""));
            // Every write reports this path, so the road logs 'Install manifest written' with it.
            return (dir.path / "Setup" / "instance-Blue.json").string();
        };
        with.PrepareUninstallScript = [this](const std::string&, const ProgressSink&) { Call("uninstall-script"); };
        with.SeedFromTemplate = [this](const std::string& t, const std::string&, const std::string& name,
                                       const std::optional<std::string>&, const std::optional<std::string>&,
                                       const ProgressSink&, std::stop_token) {
            Call("template " + t + " " + name);
            // The default seeder returns no version, a false flag and the stop message, so the
            // template route stops unless a test replaces it.
            return FrameworkInstallResult{"", {}, false, "Template instance framework version could not be proven."};
        };
        with.LoadOfflinePayload = [this](const std::string& payload, const std::string&, const std::string& name,
                                         const ProgressSink&, std::stop_token, bool overwrite,
                                         const Setup::Core::Zip::ExtractOptions& extraction) {
            // Records the payload's file name, the overwrite flag and the worker count; the
            // fallback test uses these to see that the configured extraction options were passed
            // through.
            Call("offline " + fs::path(payload).filename().string() + " " + name + (overwrite ? " overwrite" : "") +
                 " workers=" + std::to_string(extraction.Workers));
            return offline;
        };
        with.InstallFrameworkOnline = [this](Support::Http::HttpClient&, const std::string& bearer,
                                             const Setup::Core::Install::FrameworkInstallOptions& framework,
                                             const ProgressSink&, std::stop_token) {
            // The framework must be installed into the temp dir. ' bearer' is appended only when a
            // non-empty bearer is passed, and the expected calls never show it.
            EXPECT_EQ(framework.InstallPath, dir.Path());
            Call("online " + framework.InstanceName + " " + framework.StorePublicKeyBase64 +
                 (bearer.empty() ? "" : " bearer"));
            return online;
        };
        with.DeployHostServices = [this](const FrameworkDeployOptions& deploy,
                                         const InstallerOrchestrator::HostDirectories& hosts,
                                         const ProgressSink& progress, std::stop_token) {
            // Names the application host directory from the framework result, or '-' when the map
            // has none, as with a proven template that reports no directories.
            auto app = hosts.find(FrameworkCategoryKind::ApplicationService);
            Call("deploy " + (app == hosts.end() ? std::string("-") : app->second));
            deployed = deploy;
            progress("[svc] registered Orvantis.Blue.ApplicationService");
            progress("[svc][prereq] UNMET: nothing");
            return deployResult;
        };
        with.ProvisionInstance = [this](const std::string&, const std::string& name, const std::string& site,
                                        const std::string&, const ProgressSink&, std::stop_token,
                                        const std::optional<std::string>&) { Call("provision " + name + " " + site); };
        with.BootstrapMainInstance = [this](InstallationOptions&, const FrameworkInstallResult& framework,
                                            const ProgressSink&, std::stop_token) {
            Call("bootstrap " + framework.Version);
        };
        with.RegisterWithMain = [this](InstallationOptions& o, const FrameworkInstallResult&, const ProgressSink&,
                                       std::stop_token) {
            Call("federation");
            // Sets the status a federation step would leave: 'not-applicable' for a main instance
            // and 'pending' for a secondary.
            o.FederationStatus = o.IsMainInstance ? "not-applicable" : "pending";
        };
        with.InstallBaseApps = [this](Support::Http::HttpClient&, const std::string& store,
                                      const std::string& root, const std::string& id, const std::string& token,
                                      const std::string& key, const Orvantis::Common::Zip::ArchiveLimits&,
                                      const ProgressSink& progress, std::stop_token) {
            // Encodes the store URL, the instance root's folder name, the key, whether the token
            // matches, and whether the instance id has 36 characters.
            Call("base-apps " + store + " " + fs::path(root).filename().string() + " " + key +
                 (token == instanceStoreToken ? " token" : " WRONG-TOKEN") + (id.size() == 36 ? " id" : " no-id"));
            // Echoes the token in a progress line, so the warning test can show the caller never
            // receives it unmasked.
            progress("catalog fetched with " + token);
            return baseApps;
        };
        with.ChownRecursive = [this](const std::string& account, const std::string& path, const ProgressSink&) {
            Call("chown " + account + " " + fs::path(path).filename().string());
        };
        with.RestartUnit = [this](const std::string& unit, const ProgressSink&) { Call("restart " + unit); };
        with.EnsureHostTreeOwnership = [this](const std::string&, const std::string&, const std::string& label,
                                              const ProgressSink&) { Call("host-trees " + label); };
        with.VerifyHostTreeOwnership = [this](const std::string&, const std::string&,
                                              const ProgressSink&) -> std::vector<std::string> {
            Call("verify");
            return {};
        };
        // Reports no remote IPv4 addresses.
        with.ListRemoteIPv4Addresses = [] { return std::vector<std::string>{}; };
        // Stops nothing by default; the reinstall test replaces it to return units.
        with.StopOldHosts = [this](const InstallationOptions&, const ProgressSink&) {
            Call("stop old hosts");
            return std::vector<std::string>{};
        };
    }

    // Builds a fresh orchestrator over the wired collaborators on each call and returns RunAsync's
    // result. The caller's sink appends to callerLines, the third argument is default-constructed,
    // and the instance store token goes last.
    bool Run() {
        InstallerOrchestrator road(with);
        return road.RunAsync(
            options, [this](const std::string& line) { callerLines.push_back(line); }, {}, instanceStoreToken);
    }

    // The exception the road stops with; fails the test when it completes.
    std::string RunToStop(std::optional<SetupErrorCode> expected) {
        // Returns the stop's message. An InstallationAbortedException must carry the expected
        // code; any other exception is accepted only when no code is expected.
        try {
            Run();
        } catch (const InstallationAbortedException& e) {
            EXPECT_EQ(expected, e.ErrorCode());
            return e.what();
        } catch (const std::exception& e) {
            EXPECT_FALSE(expected) << e.what();
            return e.what();
        }
        // Reached only when Run returned normally.
        ADD_FAILURE() << "the road completed";
        return {};
    }
};

// A main install with the default recorders runs preflight before the log tee. A partial manifest
// follows each of the startup checkpoint, the framework install and deploy, and provisioning
// ('+deploy'). Then come bootstrap, federation, base apps, ownership and restarts of the three
// hosts, the complete manifest, and a final ownership pass and check.
TEST(InstallRoad, MainRunsEveryStepInOrder) {
    Road r;
    // Creates the instance's Applications folder before the run; the expected calls include a
    // chown of it.
    fs::create_directories(r.dir.path / "Apps" / "Instance" / "Blue" / "Applications");
    ASSERT_TRUE(r.Run());

    EXPECT_THAT(r.calls,
                ElementsAre("preflight", "log " + r.dir.Path(), "manifest partial", "online Blue PINNED-KEY",
                            "uninstall-script", "deploy /app", "manifest partial", "provision Blue localhost",
                            "manifest partial +deploy", "bootstrap 10.2.0", "federation",
                            "base-apps http://127.0.0.1:9 Blue PINNED-KEY token id", "chown orvantis Blue",
                            "chown orvantis Applications", "restart Orvantis.Blue.ApplicationService",
                            "restart Orvantis.Blue.WorkflowService", "restart Orvantis.Blue.WebPortal",
                            "manifest complete +deploy", "chown orvantis Blue", "host-trees final", "verify"));

    ASSERT_FALSE(r.lines.empty());
    // The first tee line names the instance, the directory, all three ports and the mode; Mode is
    // left unset here and the line shows 'prod'.
    EXPECT_EQ(r.lines.front(), "=== Install start: instance='Blue' dir='" + r.dir.Path() + "' appPort=" +
                                   std::to_string(r.options.AppPort) + " wfPort=" +
                                   std::to_string(r.options.WorkflowPort) + " mgmtPort=" +
                                   std::to_string(r.options.MgmtPort) + " mode=prod ===");
    EXPECT_TRUE(Has(r.lines, "Framework packages will be verified against the pinned Store ECDSA P-256 key "
                             "(SetupCrypto:StorePublicKeyBase64) before extraction."));
    EXPECT_TRUE(Has(r.lines, "Base app installed: ROVadedu 2.0.1"));
    EXPECT_TRUE(Has(r.lines, "Install manifest written: " + (r.dir.path / "Setup" / "instance-Blue.json").string()));
    // The host checks reach the caller but not the install log.
    EXPECT_TRUE(Has(r.callerLines, "[preflight] runtimes present"));
    // The preflight line is missing from the log because preflight runs before the tee is wrapped.
    EXPECT_FALSE(Has(r.lines, "[preflight] runtimes present"));

    ASSERT_TRUE(r.deployed);
    // A main instance binds to loopback and has no main URL or node fingerprint.
    EXPECT_EQ(r.deployed->BindAddress, "127.0.0.1");
    EXPECT_EQ(r.deployed->MainServiceUrl, "");
    EXPECT_EQ(r.deployed->NodeFingerprint, "");
    EXPECT_EQ(r.deployed->InstanceName, "Blue");
    EXPECT_EQ(r.deployed->UpdateStoreBaseUrl, "http://127.0.0.1:9");
    EXPECT_EQ(r.deployed->UpdateStorePublicKeyBase64, "PINNED-KEY");
    // The version layout was written with the framework's version.
    EXPECT_TRUE(fs::exists(r.dir.path / "Apps" / "Instance" / "Blue" / "Version" / "instance.json"));
}

// A secondary's manifest says its registration was sent before it is (the
// write right before "federation"), so the uninstall of an install cut
// before then has nothing to deregister.
TEST(InstallRoad, SecondaryProbesNoManagementPortAndSkipsBaseAppsWithoutToken) {
    // A secondary does not probe the held management port, so the run does not fail on it. The
    // main URL is trimmed and the host binds on all interfaces. A blank token skips base apps with
    // a message, an empty key brings a warning instead of a stop, and the '+registration' manifest
    // is written before federation.
    Road r;
    HeldPort management;  // in use by another process: a secondary does not probe it
    r.options.MgmtPort = management.port;
    r.options.IsMainInstance = false;
    r.options.MainInstanceUrl = "  http://127.0.0.1:7001  ";
    r.options.SetupCrypto.StorePublicKeyBase64 = "";
    // Whitespace only, which the road treats as no token at all.
    r.instanceStoreToken = "   ";
    ASSERT_TRUE(r.Run());

    EXPECT_THAT(r.calls, ElementsAre("preflight", "log " + r.dir.Path(), "manifest partial", "online Blue ",
                                     "uninstall-script", "deploy /app", "manifest partial", "provision Blue localhost",
                                     "manifest partial +deploy", "manifest partial +deploy +registration",
                                     "federation", "manifest complete +deploy +registration", "chown orvantis Blue",
                                     "host-trees final", "verify"));
    EXPECT_TRUE(Has(r.lines, "Base app install skipped: no instance store token (set ORVANTIS_INSTANCE_STORE_TOKEN). "
                             "The ROVadedu app can be installed later by running setup again or from the management "
                             "UI."));
    EXPECT_THAT(r.lines, ::testing::Contains(HasSubstr("[warn] signature verification skipped, reason: no key")));
    ASSERT_TRUE(r.deployed);
    EXPECT_EQ(r.deployed->BindAddress, "0.0.0.0");
    EXPECT_EQ(r.deployed->MainServiceUrl, "http://127.0.0.1:7001");
    // A secondary is given a 36-character node fingerprint.
    EXPECT_EQ(r.deployed->NodeFingerprint.size(), 36u);
}

// With SkipServices there are no deploy, provisioning, bootstrap, ownership or restart calls, yet
// federation and base apps still run, and the complete manifest carries no '+deploy'.
TEST(InstallRoad, SkipServicesStillRegistersAndInstallsBaseApps) {
    Road r;
    r.options.SkipServices = true;
    r.options.AppBind = " 10.0.0.5 ";
    ASSERT_TRUE(r.Run());
    EXPECT_THAT(r.calls,
                ElementsAre("preflight", "log " + r.dir.Path(), "manifest partial", "online Blue PINNED-KEY",
                            "uninstall-script", "federation", "base-apps http://127.0.0.1:9 Blue PINNED-KEY token id",
                            "manifest complete"));
    EXPECT_TRUE(Has(r.lines, "Service registration skipped (dev bypass: --skip-services)"));
    EXPECT_FALSE(r.deployed);
}

// Each way the road stops: the error, and the manifest writes it leaves.
TEST(InstallRoad, StopsWithTheirErrorAndManifestCheckpoints) {
    // Each row holds a name, how to break the road, the expected code (none for a plain
    // exception), part of the message, and the manifest calls in order.
    struct Case {
        std::string name;
        std::function<void(Road&)> arrange;
        std::optional<SetupErrorCode> error;
        std::string message;  // a part of the stop's message
        std::vector<std::string> manifests;
    };
    // Builds a thrower for one code; rows call it inside the collaborator they replace.
    auto abort = [](SetupErrorCode code) {
        return [code] { throw InstallationAbortedException(code, "stopped here"); };
    };
    const std::vector<Case> cases = {
        {"preflight",
         [&](Road& r) {
             // A preflight stop leaves no manifest, and the loop below then also checks that no
             // install log was wrapped.
             r.with.RunRuntimePreflight = [&](const ProgressSink&) { abort(SetupErrorCode::RuntimeMissing)(); };
         },
         SetupErrorCode::RuntimeMissing, "SETUP-E017: stopped here", {}},
        {"duplicate ports", [](Road& r) { r.options.WorkflowPort = r.options.AppPort; }, SetupErrorCode::PortConflict,
         "must be distinct (app=", {}},
        {"port taken",
         [](Road& r) {
             // Static, so the port stays held while the road probes it and the app port is
             // reported as in use.
             static HeldPort held;
             r.options.AppPort = held.port;
         },
         SetupErrorCode::PortConflict, "(app) is already in use by another process", {}},
        {"offline without payload", [](Road& r) { r.options.Offline = true; }, SetupErrorCode::FrameworkUnavailable,
         "SETUP-E006: --offline specified but payload.zip not found at ", {"manifest partial"}},
        {"online fails, no fallback",
         [&](Road& r) {
             // The return after the throw only satisfies the declared result type.
             r.with.InstallFrameworkOnline = [&](auto&, auto&, auto&, auto&, auto) -> FrameworkInstallResult {
                 abort(SetupErrorCode::SignatureInvalid)();
                 return {};
             };
         },
         SetupErrorCode::SignatureInvalid, "SETUP-E001", {"manifest partial"}},
        {"deploy setup error",
         [&](Road& r) {
             // Deploy emits one line and then stops. The third manifest write carries the stop's
             // code, so a setup error during deploy still leaves a tagged checkpoint.
             r.with.DeployHostServices = [&](auto&, auto&, const ProgressSink& p, auto) -> FrameworkDeployResult {
                 p("[svc] registered one");
                 abort(SetupErrorCode::PortConflict)();
                 return {};
             };
         },
         SetupErrorCode::PortConflict, "SETUP-E005: stopped here",
         {"manifest partial", "manifest partial", "manifest partial SETUP-E005"}},
        {"deploy other failure",
         [](Road& r) {
             r.with.DeployHostServices = [](auto&, auto&, auto&, auto) -> FrameworkDeployResult {
                 // Unlike the setup error above, a plain exception from deploy leaves only the
                 // first partial manifest and no code-tagged write.
                 throw fs::filesystem_error("copy failed", std::make_error_code(std::errc::io_error));
             };
         },
         std::nullopt, "copy failed", {"manifest partial"}},
        {"missing prerequisites",
         [](Road& r) {
             // Both lists come back from a deploy that returns normally: the road goes on through
             // provisioning and its '+deploy' manifest, then stops with E006, listing each
             // prerequisite on its own line.
             r.deployResult.Warnings = {"first", "second"};
             r.deployResult.MissingPrerequisites = {"ApplicationService: dotnet 10", "Web: aspnet 10"};
         },
         SetupErrorCode::FrameworkUnavailable,
         "SETUP-E006: Instance runtime prerequisites are missing, so the affected host(s) were NOT registered or "
         "started (starting them would only produce a crash loop):\n  - ApplicationService: dotnet 10\n  - Web: "
         "aspnet 10",
         {"manifest partial", "manifest partial", "manifest partial +deploy", "manifest partial +deploy SETUP-E006"}},
        {"bootstrap",
         [&](Road& r) {
             r.with.BootstrapMainInstance = [&](auto&, auto&, auto&, auto) {
                 abort(SetupErrorCode::ManagementNotReady)();
             };
         },
         SetupErrorCode::ManagementNotReady, "SETUP-E009",
         {"manifest partial", "manifest partial", "manifest partial +deploy", "manifest partial +deploy SETUP-E009"}},
        {"ownership gate",
         [](Road& r) {
             // The ownership check runs after the complete manifest. A reported path brings a
             // further partial manifest tagged E012, so the last record is no longer complete.
             auto config = r.dir.path / "Services" / "Application Service" / "appsettings.json";
             fs::create_directories(config.parent_path());
             std::ofstream(config) << "{}";
             // Reports one host config file as wrongly owned.
             r.with.VerifyHostTreeOwnership = [config](auto&, auto&, auto&) {
                 return std::vector<std::string>{config.string()};
             };
         },
         SetupErrorCode::OwnershipGate, "SETUP-E012",
         {"manifest partial", "manifest partial", "manifest partial +deploy", "manifest complete +deploy",
          "manifest partial +deploy SETUP-E012"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road r;
        c.arrange(r);
        // RunToStop checks the code; the message is matched only as a substring.
        EXPECT_THAT(r.RunToStop(c.error), HasSubstr(c.message));
        std::vector<std::string> manifests;
        for (const auto& call : r.calls)
            if (Support::Text::StartsWith(call, "manifest")) manifests.push_back(call);
        EXPECT_EQ(manifests, c.manifests);
        // No manifest write means the road stopped before the install log was wrapped.
        if (c.manifests.empty()) {
            EXPECT_FALSE(Has(r.calls, "log " + r.dir.Path()));
        }
    }
}

// Each deploy warning is logged with a '[warn] ' prefix, and provisioning still runs before the
// prerequisite stop.
TEST(InstallRoad, MissingPrerequisitesReportWarningsAndStillProvision) {
    Road r;
    r.deployResult.Warnings = {"first", "second"};
    r.deployResult.MissingPrerequisites = {"x"};
    r.RunToStop(SetupErrorCode::FrameworkUnavailable);
    EXPECT_TRUE(Has(r.lines, "[warn] first"));
    EXPECT_TRUE(Has(r.lines, "[warn] second"));
    EXPECT_TRUE(Has(r.calls, "provision Blue localhost"));
}

TEST(InstallRoad, OfflineFallbackOnlyForANetworkSetupErrorWithAPayload) {
    // FrameworkUnavailable with a refused connection as its cause: the kind of failure after which
    // the road may fall back to the payload.
    auto networkStop = [](auto&, auto&, auto&, auto&, auto) -> FrameworkInstallResult {
        throw InstallationAbortedException(
            SetupErrorCode::FrameworkUnavailable, "Framework download orchestration failed: no route",
            std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::connection_refused))));
    };
    {
        Road r;
        // Creates the payload file so the fallback has something to load; the recorder never reads
        // its contents.
        std::ofstream(r.options.PayloadPath) << "zip";
        r.options.Framework.OverwriteExisting = true;
        r.options.Framework.Extraction.Workers = 2;  // the configured extraction reaches the payload's
        r.with.InstallFrameworkOnline = networkStop;
        ASSERT_TRUE(r.Run());
        EXPECT_TRUE(Has(r.lines, "Store unreachable (SETUP-E006: Framework download orchestration failed: no route); "
                                 "trying offline payload.zip — it is not signature-checked: its packages are "
                                 "checked only against the digests of its own manifest.json"));
        EXPECT_TRUE(Has(r.calls, "offline payload.zip Blue overwrite workers=2"));
        // The offline result's version reaches bootstrap, so the rest of the road used the
        // payload's framework.
        EXPECT_TRUE(Has(r.calls, "bootstrap 10.1.0"));
    }
    // Each row removes one condition of the fallback: permission, a payload file, or a network
    // cause.
    struct NoFallback {
        std::string name;
        bool allow, payload;
        bool network;
    };
    for (const auto& c : std::vector<NoFallback>{{"fallback not allowed", false, true, true},
                                                 {"no payload", true, false, true},
                                                 {"not a network failure", true, true, false}}) {
        SCOPED_TRACE(c.name);
        Road r;
        // Set on every row; the first block left it unset and still fell back.
        r.options.AllowOfflineFallback = c.allow;
        if (c.payload) std::ofstream(r.options.PayloadPath) << "zip";
        if (c.network) r.with.InstallFrameworkOnline = networkStop;
        else
            r.with.InstallFrameworkOnline = [](auto&, auto&, auto&, auto&, auto) -> FrameworkInstallResult {
                // A digest mismatch is a setup error but not a network one, so the run stops with
                // its own code.
                throw InstallationAbortedException(SetupErrorCode::DigestMismatch, "digest differs");
            };
        r.RunToStop(c.network ? SetupErrorCode::FrameworkUnavailable : SetupErrorCode::DigestMismatch);
        for (const auto& call : r.calls) EXPECT_FALSE(Support::Text::StartsWith(call, "offline")) << call;
    }
}

// TemplateDir wins over Offline: the seeder is called although no payload exists, and an unproven
// version stops the run before any deploy.
TEST(InstallRoad, TemplateRouteWinsOverOfflineAndAnUnprovenVersionStopsIt) {
    Road r;
    r.options.TemplateDir = "/srv/template";
    r.options.Offline = true;  // no payload exists: the template route never looks
    // The seeder copied nothing: nothing may be deployed or reported as installed.
    EXPECT_THAT(r.RunToStop(SetupErrorCode::FrameworkUnavailable),
                HasSubstr("Template instance framework version could not be proven."));
    EXPECT_TRUE(Has(r.calls, "template /srv/template Blue"));
    EXPECT_TRUE(Has(r.lines, "Template mode: seeding instance from /srv/template"));
    for (const auto& call : r.calls) EXPECT_FALSE(Support::Text::StartsWith(call, "deploy")) << call;

    Road proven;
    proven.options.TemplateDir = "/srv/template";
    // A seeder that proves a version but reports no host directories deploys with '-' as the
    // application path.
    proven.with.SeedFromTemplate = [](auto&, auto&, auto&, auto&, auto&, auto&, std::stop_token) {
        return FrameworkInstallResult{"v2.03.1", {}, true, ""};
    };
    ASSERT_TRUE(proven.Run());
    EXPECT_TRUE(Has(proven.calls, "deploy -"));
}

// A throwing provisioning call, a refused registration in the real federation step and an
// unsuccessful base-app result each only warn; the run still succeeds and ends with a complete
// '+deploy +registration' manifest.
TEST(InstallRoad, ProvisioningFederationAndBaseAppProblemsOnlyWarn) {
    Road r;
    r.options.IsMainInstance = false;
    r.options.MainInstanceUrl = "http://127.0.0.1:7001";
    r.with.ProvisionInstance = [](auto&, auto&, auto&, auto&, auto&, auto, auto&) {
        throw std::runtime_error("seed root missing");
    };
    // The real federation step with a MAIN that refuses the registration.
    r.with.RegisterWithMain = [](InstallationOptions& o, const FrameworkInstallResult&, const ProgressSink& p,
                                 std::stop_token) {
        // The real federation step, using the orchestrator's own root and id resolvers, a fixed
        // local address and a register call that always fails.
        Setup::Core::Services::FederationRegistrationCollaborators steps;
        steps.ResolveInstanceRootDir = &InstallerOrchestrator::ResolveInstanceRootDir;
        steps.ResolveOrCreateInstanceId = &InstallerOrchestrator::ResolveOrCreateInstanceId;
        steps.ResolveLocalIPv4 = [] { return std::string("127.0.0.1"); };
        steps.Register = [](auto&, auto&, auto&, std::stop_token) {
            Setup::Core::Federation::FederationRegisterResult result;
            result.ErrorCode = "FEDERATION_REGISTER_FAILED";
            result.Message = "MAIN refused";
            return result;
        };
        // The step leaves FederationStatus as 'failed' and reports a '[warn] [federation]' line,
        // as checked below.
        Setup::Core::Services::FederationRegistrationStep::RegisterWithMainAsync(o, nullptr, p, {}, steps);
    };
    // An unsuccessful result whose error text holds the token; the warning must show it masked as
    // '***'.
    r.baseApps = {false, "catalog unavailable for tok-SECRET-123", {{"ROVadedu", "2.0.1"}}};
    ASSERT_TRUE(r.Run());

    EXPECT_TRUE(Has(r.lines, "[provision] failed (non-fatal): seed root missing"));
    EXPECT_EQ(r.options.FederationStatus, "failed");
    EXPECT_THAT(r.lines, ::testing::Contains(HasSubstr("[warn] [federation] FEDERATION_REGISTER_FAILED")));
    EXPECT_TRUE(Has(r.lines, "[warn] Base app install failed (non-fatal): catalog unavailable for ***"));
    // An unsuccessful result installs nothing, so nothing is restarted.
    for (const auto& call : r.calls) EXPECT_FALSE(Support::Text::StartsWith(call, "restart")) << call;
    // Even the progress line that echoes the token must reach the caller without it.
    for (const auto& line : r.callerLines) EXPECT_THAT(line, ::testing::Not(HasSubstr("tok-SECRET-123")));
    EXPECT_TRUE(Has(r.calls, "manifest complete +deploy +registration"));
}

// DEV mode or a disabled base-app install skips the step with no call and no 'Base app' line at
// all.
TEST(InstallRoad, DevModeAndDisabledBaseAppsSkipTheStepSilently) {
    for (auto arrange : std::vector<std::function<void(Road&)>>{
             [](Road& r) { r.options.Mode = "DEV"; },
             [](Road& r) { r.options.BaseAppInstall.BaseAppInstallEnabled = false; }}) {
        Road r;
        arrange(r);
        ASSERT_TRUE(r.Run());
        for (const auto& call : r.calls) EXPECT_FALSE(Support::Text::StartsWith(call, "base-apps")) << call;
        for (const auto& line : r.lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("Base app")));
    }
}

TEST(InstallRoad, BaseAppFailureIsAWarningAndTheFinalManifestStillFollows) {
    Road r;
    // A thrown base-app error becomes a non-fatal warning instead of stopping the run.
    r.with.InstallBaseApps = [](auto&, auto&, auto&, auto&, auto&, auto&, auto&, auto&, auto) -> StoreAppInstallResult {
        throw std::runtime_error("store down");
    };
    // Only the complete write reports a path, so the single 'Install manifest written' line must
    // come from the final manifest.
    r.with.WriteInstallManifest = [&r](InstallationOptions&, const FrameworkDeployResult*, Status status,
                                       const std::optional<std::string>&,
                                       const ProgressSink&) -> std::optional<std::string> {
        r.Call(status == Status::Complete ? "manifest complete" : "manifest partial");
        return status == Status::Complete ? std::optional<std::string>("/m.json") : std::nullopt;
    };
    ASSERT_TRUE(r.Run());
    EXPECT_TRUE(Has(r.lines, "[warn] Base app install failed (non-fatal): store down"));
    EXPECT_TRUE(Has(r.lines, "Install manifest written: /m.json"));
}

// The final manifest is the uninstall's only record: when it cannot be
// written the run ends with an error naming it and what is installed, never
// as a plain success.
TEST(InstallRoad, AFinalManifestThatCannotBeWrittenStopsTheRunNamingItAndWhatIsInstalled) {
    Road r;
    // Partial writes succeed and the complete write returns nullopt; the road must then throw a
    // runtime_error instead of succeeding.
    r.with.WriteInstallManifest = [&r](InstallationOptions&, const FrameworkDeployResult*, Status status,
                                       const std::optional<std::string>&,
                                       const ProgressSink&) -> std::optional<std::string> {
        r.Call(status == Status::Complete ? "manifest complete" : "manifest partial");
        if (status == Status::Complete) return std::nullopt;
        return std::optional<std::string>("/partial.json");
    };
    try {
        r.Run();
        ADD_FAILURE() << "the run ended as a success";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_THAT(what, HasSubstr("The install manifest " + r.options.InstallDir + "/Setup/instance-" +
                                    r.options.InstanceName + ".json could not be written"));
        EXPECT_THAT(what, HasSubstr("instance '" + r.options.InstanceName + "' in " + r.options.InstallDir));
        EXPECT_THAT(what, HasSubstr(" is installed."));
        // The remedy within a failure block's 200 characters.
        EXPECT_LT(what.find("run the same install again with --force."), 200u - 40u) << what;
    }
    // No success line is logged for the final write that failed.
    EXPECT_FALSE(Has(r.lines, "Install manifest written: "));
}

}  // namespace

// Work another area does not do yet stops the install even in the steps whose
// own failures are only warnings: no run that skipped it ends as a success.
TEST(InstallRoad, WorkNotBuiltYetStopsEvenWhereFailuresOnlyWarn) {
    using Setup::Core::Errors::NotBuiltException;
    // Makes a collaborator of any signature that throws NotBuiltException with the given text.
    auto notBuilt = [](const char* what) { return [what](auto&&...) -> void { throw NotBuiltException(what); }; };
    const std::vector<std::pair<std::string, std::function<void(Road&)>>> cases{
        {"provisioning", [&](Road& r) { r.with.ProvisionInstance = notBuilt("Provisioning"); }},
        {"base apps",
         [](Road& r) {
             r.with.InstallBaseApps = [](auto&&...) -> StoreAppInstallResult {
                 throw NotBuiltException("The store base-app installer");
             };
         }},
        {"ownership pass", [&](Road& r) { r.with.ChownRecursive = notBuilt("The ownership pass"); }},
        {"host restart", [&](Road& r) { r.with.RestartUnit = notBuilt("Restarting units"); }},
        {"ownership check",
         [](Road& r) {
             r.with.VerifyHostTreeOwnership = [](auto&&...) -> std::vector<std::string> {
                 throw NotBuiltException("The ownership check");
             };
         }},
        {"federation",
         [](Road& r) {
             r.options.IsMainInstance = false;
             r.options.MainInstanceUrl = "http://127.0.0.1:7001";
             // The real step, with none of its lookups wired.
             r.with.RegisterWithMain = [](InstallationOptions& o, const FrameworkInstallResult&,
                                          const ProgressSink& p, std::stop_token) {
                 // The real step with no collaborators wired, expected to throw NotBuiltException.
                 Setup::Core::Services::FederationRegistrationStep::RegisterWithMainAsync(o, nullptr, p, {}, {});
             };
         }},
    };
    for (const auto& [name, arrange] : cases) {
        SCOPED_TRACE(name);
        Road r;
        r.options.Deploy.ServiceUser = "orvantis";
        arrange(r);
        // Every row must escape as NotBuiltException, even from steps whose other failures only
        // warn, and no log line may say the work is not built.
        EXPECT_THROW(r.Run(), NotBuiltException);
        // Never turned into a warning on the way.
        for (const auto& line : r.lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("is not built yet")));
    }
}

// A reinstall that kept ports its installation held stops the instance's old
// hosts once its framework is in place and plans its ports again before
// anything new starts: the ports planned then are what the deployment gets. A
// plan that stops the run starts again what was stopped, and nothing is
// deployed. One that kept no held port leaves its hosts to the deployment.
TEST(InstallRoad, AReinstallPlansItsPortsAgainOnceItsOldHostsAreStopped) {
    {
        // Overwrite alone, with no held ports, does not stop old hosts.
        Road r;
        r.options.Framework.OverwriteExisting = true;
        ASSERT_TRUE(r.Run());
        EXPECT_FALSE(Has(r.calls, "stop old hosts"));
    }
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the plan stops the run" : "a port moved");
        Road r;
        r.options.Framework.OverwriteExisting = true;
        // A port held by the old installation is what makes the road stop old hosts and plan its
        // ports again.
        r.options.HeldOwnPorts = {r.options.WorkflowPort};
        // A fresh free port that the new plan moves the workflow service to.
        const int moved = FreePorts()[0];
        std::vector<std::string> started;
        r.with.StopOldHosts = [&](const InstallationOptions&, const ProgressSink&) {
            r.Call("stop old hosts");
            return std::vector<std::string>{"Orvantis.Blue.ApplicationService"};
        };
        // The new plan either throws, standing for a refused plan, or moves the workflow port.
        r.with.PlanPortsAgain = [&](InstallationOptions& o, const ProgressSink&) {
            r.Call("plan again");
            if (refused) throw std::runtime_error("PORT_IN_USE");
            o.WorkflowPort = moved;
        };
        r.with.StartOldHosts = [&](const std::vector<std::string>& units, const ProgressSink&) {
            r.Call("start old hosts");
            started = units;
        };
        if (refused) {
            // A refused plan restarts exactly the units StopOldHosts returned and deploys nothing.
            EXPECT_EQ(r.RunToStop(std::nullopt), "PORT_IN_USE");
            EXPECT_EQ(started, std::vector<std::string>{"Orvantis.Blue.ApplicationService"});
            EXPECT_FALSE(Has(r.calls, "deploy /app"));
            continue;
        }
        ASSERT_TRUE(r.Run());
        // Index of a call in the recorded order, or calls.size() when it is absent.
        const auto at = [&](const std::string& call) {
            return std::find(r.calls.begin(), r.calls.end(), call) - r.calls.begin();
        };
        // Old hosts stop after the uninstall script, the new plan follows, then deploy; on success
        // nothing is started again.
        EXPECT_LT(at("uninstall-script"), at("stop old hosts"));
        EXPECT_LT(at("stop old hosts"), at("plan again"));
        EXPECT_LT(at("plan again"), at("deploy /app"));
        EXPECT_FALSE(Has(r.calls, "start old hosts"));
        ASSERT_TRUE(r.deployed);
        // The deployment receives the newly planned port, not the one set at the start.
        EXPECT_EQ(r.deployed->WorkflowPort, moved);
    }
}
