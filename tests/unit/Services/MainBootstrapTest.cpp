#include "TestPaths.h"
#include "Setup.Core/Services/MainBootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "Setup.Core/Errors/SetupError.h"
#include "Support/AtomicFile.h"
#include "support/FakeMainServer.h"
#include "support/LoopbackHttpServer.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Setup::Core::Errors::InstallationAbortedException;
using Setup::Core::Errors::SetupErrorCode;
using Setup::Core::Install::ManagementReadinessProbe;
using Setup::Core::Install::ReadinessResult;
using Setup::Core::Input::InstallationOptions;
using Setup::Core::Services::MainBootstrap;
using Setup::Core::Services::MainBootstrapSteps;
using Setup::Tests::LoopbackHttpServer;
using Setup::Tests::TestRequest;
using Setup::Tests::TestResponse;

namespace {

// The unit name expected for the instance named Default in SetUp. It appears in call records,
// messages and unit file paths.
const std::string Unit = "Orvantis.Default.ApplicationService";

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A MAIN install root with the Application Service's configuration, the
// stand-ins first on PATH, and bootstrap steps with short budgets whose
// ownership, layout and restart calls are recorded.
class MainBootstrapTest : public ::testing::Test {
protected:
    // Members are constructed in declaration order, so both temp dirs exist before fakeState reads
    // state.Path() and before appDir is built from root.
    Setup::Tests::NoProxyEnvironment noProxy;
    TempDir state;
    TempDir root;
    ScopedEnv fakeState{"SETUP_FAKE_STATE", state.Path()};
    ScopedEnv path{"PATH", std::string(SETUP_TEST_FAKES_DIR) + ":" + ::getenv("PATH")};
    fs::path appDir = root.path / "Services" / "Application Service";
    InstallationOptions options;
    MainBootstrapSteps steps;
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
    // A no-op by default. Tests replace it to change server behaviour at the moment the restart
    // hook runs.
    std::function<void()> onRestart = [] {};

    void SetUp() override {
        fs::create_directories(appDir);
        // Seeds an existing Token with mode 0600, so tests can check that the bootstrap keeps
        // unrelated keys and the file mode.
        Support::WriteFileNoFollow((appDir / "appsettings.json").string(), R"({"Settings":{"Store":{"Token":"t"}}})",
                                   0600);
        options.InstallDir = root.Path();
        options.InstanceName = "Default";
        // Differs from InstanceName on purpose: the success test checks that the bootstrap
        // overwrites it with InstanceName.
        options.Deploy.InstanceName = "Other";
        options.AppPort = 5005;
        // A closed port makes the real probe fail with ConnectionRefused unless a test points
        // MgmtPort at a live server.
        options.MgmtPort = Setup::Tests::ClosedLoopbackPort();
        options.Environment = "Staging";

        // Derives the upgrade service port as app port plus 100, so 5005 becomes the ServicePort
        // 5105 seen in the written file.
        steps.ResolveUpgradeServicePort = [](int appPort) { return appPort + 100; };
        steps.EnsureHostTreeOwnership = [this](const InstallationOptions&, const Support::ProgressSink&,
                                               const std::string& label) { Record("host-owner " + label); };
        steps.EnsureInstanceVersionLayout = [this](const InstallationOptions&, const std::string& version,
                                                   const Support::ProgressSink&) { Record("layout " + version); };
        steps.EnsureInstanceTreeOwnership = [this](const InstallationOptions&, const Support::ProgressSink&,
                                                   const std::string& label) { Record("instance-owner " + label); };
        steps.RestartService = [this](const std::string& unit, const Support::ProgressSink&) {
            Record("restart " + unit);
            onRestart();
        };
        steps.WaitForReady = [](int port, std::chrono::milliseconds budget, const Support::ProgressSink& progress,
                                std::stop_token token) {
            // Runs the real readiness probe over HTTP. Only tests that replace this hook avoid the
            // network.
            return ManagementReadinessProbe({500ms, 100ms, 5s}).WaitForReadyAsync(port, budget, progress, token);
        };
        // These budgets show up in messages as "within 1 seconds" and "after 1s".
        steps.ReadinessBudget = 1s;
        steps.StabilityPause = 1s;
        steps.ReprobeBudget = 500ms;
    }

    // Recorders and the sink share one mutex, so hooks and progress may be called from any thread
    // without racing on the vectors.
    void Record(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    Support::ProgressSink Sink() {
        return [this](const std::string& l) {
            std::lock_guard lock(mutex);
            lines.push_back(l);
        };
    }
    // Always bootstraps version v1.02.3 against the real appDir. The default token never requests
    // a stop.
    void Run(std::stop_token token = {}) {
        MainBootstrap::BootstrapMainInstanceAsync(options, "v1.02.3", appDir.string(), Sink(), token, steps);
    }
    // Runs the bootstrap expecting a setup error 9; returns its message.
    std::string RunExpectingError9() {
        try {
            Run();
        } catch (const InstallationAbortedException& e) {
            EXPECT_EQ(e.ErrorCode(), SetupErrorCode::ManagementNotReady);
            return e.what();
        }
        // Reached only if no exception was thrown. The empty string then fails the caller's
        // message checks as well.
        ADD_FAILURE() << "no setup error";
        return "";
    }
    bool HasLine(const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    void TearDown() override {
        // Captured progress is printed only for failed tests, to keep passing runs quiet.
        if (HasFailure())
            for (const auto& l : lines) std::cerr << "| " << l << "\n";
    }
};

// A 5000-byte page, which the health line reports as bytes=5000.
TestResponse Console() { return TestResponse::Text(200, std::string(5000, 'c'), "text/html"); }

}  // namespace

TEST_F(MainBootstrapTest, WithoutApplicationServiceNothingIsDone) {
    // Both a missing dir and a whitespace-only dir count as no Application Service. Only the skip
    // line appears, no hook runs and appsettings.json keeps its bytes.
    for (const std::optional<std::string>& dir : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
        lines.clear();
        MainBootstrap::BootstrapMainInstanceAsync(options, "v1.02.3", dir, Sink(), {}, steps);
        EXPECT_EQ(lines, std::vector<std::string>{"MAIN bootstrap skipped (no Application.Service category)"});
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(Support::ReadFile((appDir / "appsettings.json").string()), R"({"Settings":{"Store":{"Token":"t"}}})");
}

TEST_F(MainBootstrapTest, ConsoleThatComesUpAfterTheRestartAndStaysUp) {
    LoopbackHttpServer console;
    options.MgmtPort = console.Port();
    bool restarted = false;
    onRestart = [&] { restarted = true; };
    // Before the restart hook flips restarted, the server returns only a short pending page. The
    // run still expects one health line per probe, both taken after the restart.
    console.On("/", [&](const TestRequest&) {
        return restarted ? Console() : TestResponse::Text(200, "Application service pending");
    });
    Run();

    // Ownership of the host tree, then the version layout, then instance ownership, all happen
    // before the restart.
    EXPECT_EQ(calls, (std::vector<std::string>{"host-owner post-mode-block (MAIN bootstrap)", "layout v1.02.3",
                                               "instance-owner pre-restart (MAIN bootstrap)", "restart " + Unit}));
    EXPECT_EQ(options.Deploy.InstanceName, "Default");
    const std::string port = std::to_string(console.Port());
    const std::string health = "[health] mgmt port=" + port + " status=200 bytes=5000 \xE2\x80\x94 console answered";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Writing MAIN instance configuration", "Restarting " + Unit,
                         "Waiting for management UI (port " + port + ")", health,
                         "Management UI answered; re-probing after 1s to confirm it stays up (a first answer alone "
                         "does not prove the console survived startup)",
                         health, "Management UI still responding after 1s (stable)"}));

    const auto file = (appDir / "appsettings.json").string();
    EXPECT_EQ(Support::ReadFile(file),
              "{\n  \"Settings\": {\n    \"Store\": {\n      \"Token\": \"t\"\n    },\n    \"Mode\": {\n      \"Type\": "
              "\"Staging\",\n      \"Main\": true,\n      \"Management\": {\n        \"UIPOrt\": " +
                  port +
                  ",\n        \"ServicePort\": 5105,\n        \"StartType\": \"Always\"\n      }\n    }\n  },\n  "
                  "\"Kestrel\": {\n    \"EndPoints\": {\n      \"Http\": {\n        \"Url\": "
                  "\"http://127.0.0.1:5005\"\n      }\n    }\n  }\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(MainBootstrapTest, ConsoleThatNeverAnswersStopsWithError9AndTheReport) {
    // The closed port refuses every probe for the whole 1s budget. The message opens with the
    // headline and the probe summary, then carries the full diagnostics block.
    const std::string port = std::to_string(options.MgmtPort);
    const auto message = RunExpectingError9();
    // Where to look next comes within what the failure block shows.
    EXPECT_TRUE(StartsWith(message, "SETUP-E009: Management UI did not respond on port " + port +
                                        " within 1 seconds. See NEXT STEPS in the install log ("))
        << message;
    EXPECT_NE(message.find(" probes over 1s; last error: ConnectionRefused (Connection refused)).\n"
                           "=== INSTALL DIAGNOSTICS (SETUP-E009) ===\n"),
              std::string::npos)
        << message;
    // The report names the unit, the state of the port and the next steps.
    for (const std::string& part : std::vector<std::string>{"\n--- SYSTEMD UNIT '" + Unit + "' ---\n", "\n--- MANAGEMENT PORT " + port + " ---\n",
          "\nlistener : NONE - no process is bound to this port.\n", "\n--- NEXT STEPS ---\n", "\n* HOST CRASHING: ",
          "\n=== END INSTALL DIAGNOSTICS ===\n"})
        EXPECT_NE(message.find(part), std::string::npos) << part;
    // The report is echoed line by line between its markers.
    auto begin = std::find(lines.begin(), lines.end(), "=== Management readiness diagnostics ===");
    ASSERT_NE(begin, lines.end());
    EXPECT_EQ(*(begin + 1), "=== INSTALL DIAGNOSTICS (SETUP-E009) ===");
    EXPECT_EQ(lines.back(), "=== end diagnostics ===");
    EXPECT_EQ(*(lines.end() - 2), "");
    EXPECT_EQ(*(lines.end() - 3), "=== END INSTALL DIAGNOSTICS ===");
}

TEST_F(MainBootstrapTest, ConsoleThatAnswersThenDiesStopsWithError9) {
    // Held in an optional so the server can be destroyed right after the first probe. The re-probe
    // after the pause then finds nothing listening.
    std::optional<LoopbackHttpServer> console(std::in_place);
    options.MgmtPort = console->Port();
    console->On("/", [](const TestRequest&) { return Console(); });
    auto probe = steps.WaitForReady;
    // The console dies during the pause after its first answer.
    steps.WaitForReady = [&](int port, std::chrono::milliseconds budget, const Support::ProgressSink& progress,
                             std::stop_token token) {
        auto result = probe(port, budget, progress, token);
        console.reset();
        return result;
    };
    // A formatter replaces the real collector, so the whole message can be matched exactly. The
    // context carries the unit name, the port, the instance Logs dir and the last probe error.
    steps.CollectDiagnostics = [](const auto& context) {
        return "report for " + context.ServiceName + " port " + std::to_string(context.ManagementPort) + " logs " +
               context.ChildLogPath + " error " + context.LastProbeError + "\n";
    };
    const std::string port = std::to_string(options.MgmtPort);
    const std::string message = RunExpectingError9();
    // The next step lies within the 200 characters the failure block shows.
    const std::string next = "See NEXT STEPS in the install log";
    // The hint must end within the first 200 characters of the message.
    EXPECT_LE(message.find(next) + next.size(), 200u) << message;
    EXPECT_EQ(message,
              "SETUP-E009: Management UI answered on port " + port +
                  " but STOPPED responding 1s later - it started and then died, which is why the first probe "
                  "passed. See NEXT STEPS in the install log (a crash after startup, not a slow start; last error: "
                  "ConnectionRefused (Connection refused)).\nreport for " + Unit + " port " + port + " logs " + root.Path() +
                  "/Apps/Instance/Default/Logs error ConnectionRefused (Connection refused)\n");
    EXPECT_FALSE(HasLine("Management UI still responding after 1s (stable)"));
}

// The real restart step sends the bare unit name; the stand-in service
// manager finds the unit file named with ".service" as systemd would.
TEST_F(MainBootstrapTest, RestartByBareNameReachesTheServiceUnitFile) {
    TestSupport::Sandbox sb(false);
    sb.WriteFile("/etc/systemd/system/" + Unit + ".service", "[Service]\nExecStart=/bin/true\n");
    LoopbackHttpServer console;
    options.MgmtPort = console.Port();
    console.On("/", [](const TestRequest&) { return Console(); });
    steps.RestartService = nullptr;  // the default: systemctl restart <unit>
    sb.RunInNamespace([&] { EXPECT_NO_THROW(Run()); });
    EXPECT_TRUE(fs::exists(sb.FakeStateDir() + "/systemctl/" + Unit + ".service.active"));
    // The mode reaches the unit first: its hosts read it over the shared file.
    EXPECT_EQ(TestSupport::ReadWholeFile(sb.FakeStateDir() + "/systemctl/calls.log"),
              "daemon-reload\nrestart " + Unit + "\n");
    EXPECT_THAT(TestSupport::ReadWholeFile(sb.HostPath("/etc/systemd/system/" + Unit + ".service")),
                ::testing::HasSubstr("[Service]\nEnvironment=\"Settings__Mode__Type=" + options.Environment +
                                     "\" \"Settings__Mode__Main=true\" \"Settings__Mode__Management__UIPOrt=" +
                                     std::to_string(options.MgmtPort) + "\" \"Settings__Mode__Management__ServicePort=" +
                                     std::to_string(options.AppPort + 100) + "\" "
                                     "\"Settings__Mode__Management__StartType=Always\" "
                                     "\"Kestrel__EndPoints__Http__Url=http://127.0.0.1:" +
                                     std::to_string(options.AppPort) + "\"\n"));
}

TEST_F(MainBootstrapTest, RestartFailureIsError9WithItsCause) {
    // A throwing restart aborts with error 9. The message names systemctl status and keeps the
    // original exception as Inner. The readiness probe is never reached.
    steps.RestartService = [](const std::string&, const Support::ProgressSink&) {
        throw std::runtime_error("Command failed (1): systemctl restart");
    };
    bool probed = false;
    steps.WaitForReady = [&](auto&&...) {
        probed = true;
        return ReadinessResult{true, std::nullopt, 1, 0ms};
    };
    try {
        Run();
        ADD_FAILURE();
    } catch (const InstallationAbortedException& e) {
        EXPECT_EQ(std::string(e.what()), "SETUP-E009: Application.Service restart failed (see `systemctl status " +
                                             Unit + "`): Command failed (1): systemctl restart");
        ASSERT_TRUE(e.Inner());
        EXPECT_THROW(std::rethrow_exception(e.Inner()), std::runtime_error);
    }
    EXPECT_FALSE(probed);
}

TEST_F(MainBootstrapTest, FailedDiagnosticsLeaveAWarningAndNoTail) {
    // Zero probes over 1600ms show up as "0 probes over 2s". Because collecting diagnostics
    // throws, the message falls back to a journalctl hint, and the warning is the last progress
    // line.
    steps.WaitForReady = [](auto&&...) { return ReadinessResult{false, std::nullopt, 0, 1600ms}; };
    steps.CollectDiagnostics = [](const auto&) -> std::string { throw std::runtime_error("no report"); };
    EXPECT_EQ(RunExpectingError9(), "SETUP-E009: Management UI did not respond on port " +
                                        std::to_string(options.MgmtPort) +
                                        " within 1 seconds. See `journalctl -u " + Unit +
                                        "` (0 probes over 2s; last error: none recorded).");
    EXPECT_EQ(lines.back(), "[warn] Failure diagnostics could not be collected: no report");
}

TEST_F(MainBootstrapTest, CancellationDuringThePausePropagates) {
    // The first probe succeeds, so the run enters the 20s pause. A stop requested after 100ms must
    // end that pause with OperationCanceledException instead of letting the pause run out.
    steps.WaitForReady = [](auto&&...) { return ReadinessResult{true, std::nullopt, 1, 0ms}; };
    steps.StabilityPause = 20s;
    std::stop_source source;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        source.request_stop();
    });
    EXPECT_THROW(Run(source.get_token()), Support::OperationCanceledException);
    // Joined after the throw, so the thread never outlives the stop_source it uses.
    canceller.join();
}

// An empty environment becomes Production. Any other value passes through unchanged, with case and
// non-ASCII characters kept. The given service port 5106 and the options' 5007 and 5005 land in
// the ModeSpec beside Main true and StartType Always.
TEST(MainBootstrapModeBlock, TypeIsTheEnvironmentOrProduction) {
    InstallationOptions options;
    options.AppPort = 5005;
    options.MgmtPort = 5007;
    for (const auto& [environment, type] : std::vector<std::pair<std::string, std::string>>{
             {"", "Production"}, {"staging", "staging"}, {"Ünïcode<", "Ünïcode<"}}) {
        options.Environment = environment;
        auto mode = MainBootstrap::BuildModeSpec(options, 5106);
        EXPECT_EQ(mode, (Setup::Core::Install::ModeSpec{true, 5106, 5007, 5005, "Always", type}));
    }
}
