#include "TestPaths.h"
#include "Setup.Core/Diagnostics/InstallFailureDiagnostics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "Support/Process.h"
#include "Support/Text.h"
#include "support/Markers.h"
#include "support/FakeMainServer.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Setup::Core::Diagnostics::InstallDiagnosticsContext;
using Setup::Core::Diagnostics::InstallFailureDiagnostics;

namespace {

void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// An install root with the instance's Logs directory, the stand-ins first on
// PATH and their state in a temporary directory.
class InstallFailureDiagnosticsTest : public ::testing::Test {
protected:
    TempDir state;
    TempDir root;
    ScopedEnv fakeState{"SETUP_FAKE_STATE", state.Path()};
    ScopedEnv path{"PATH", std::string(SETUP_TEST_FAKES_DIR) + ":" + ::getenv("PATH")};
    const std::string unit = "Orvantis.Default.ApplicationService";
    fs::path logs = root.path / "Apps" / "Instance" / "Default" / "Logs";
    InstallDiagnosticsContext context;
    InstallFailureDiagnostics::HostQueries host;

    void SetUp() override {
        context.InstanceName = "Default";
        context.InstallDir = root.Path();
        context.ServiceName = unit;
        context.ChildLogPath = logs.string();
        context.ManagementPort = Setup::Tests::ClosedLoopbackPort();
        fs::create_directories(logs);
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "---- last report ----\n" << report;
    }
    // The systemctl stand-in names units as systemd does: a bare name gets ".service".
    void UnitActive() { WriteText(state.path / "systemctl" / (unit + ".service.active"), ""); }
    void ShowValue(const std::string& property, const std::string& value) {
        WriteText(state.path / "systemctl" / (unit + ".service.show-" + property), value);
    }
    void Journal(const std::string& text) { WriteText(state.path / "journalctl" / (unit + ".log"), text); }

    std::string report;
    std::vector<std::string> lines;
    void Collect() {
        report = InstallFailureDiagnostics::Collect(context, host);
        ASSERT_FALSE(report.empty());
        ASSERT_EQ(report.back(), '\n');
        lines = Support::Text::Split(report.substr(0, report.size() - 1), '\n');
    }
    bool Has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    bool Contains(const std::string& text) const { return report.find(text) != std::string::npos; }
};

}  // namespace

TEST_F(InstallFailureDiagnosticsTest, FreePortInactiveUnitEmptyLogsDirectory) {
    WriteText(logs / "web.txt", "x");
    WriteText(logs / "other.log", "y");
    Collect();
    const std::string port = std::to_string(context.ManagementPort);
    const std::vector<std::string> head(lines.begin(), lines.begin() + 13);
    EXPECT_EQ(head[0], "=== INSTALL DIAGNOSTICS (SETUP-E009) ===");
    EXPECT_EQ(head[1].rfind("Timestamp        : ", 0), 0u);
    EXPECT_EQ(std::vector<std::string>(head.begin() + 2, head.end()),
              (std::vector<std::string>{"Platform         : Linux", "Instance         : Default",
                                        "Install directory: " + root.Path(), "Management port  : " + port,
                                        "Service          : " + unit, "", "--- MANAGEMENT PORT " + port + " ---",
                                        "listener : NONE - no process is bound to this port.",
                                        "           The host never opened the socket; this is a startup failure,",
                                        "           not a slow start and not a network problem.", ""}));
    EXPECT_TRUE(Has("--- SYSTEMD UNIT '" + unit + "' ---"));
    EXPECT_TRUE(Has("systemctl is-active " + unit + ": (exit 3)"));
    EXPECT_TRUE(Has("    inactive"));
    EXPECT_TRUE(Has("systemctl show " + unit + ": (exit 0)"));
    EXPECT_TRUE(Has("journalctl -u " + unit + " -n 80: (exit 0)"));
    EXPECT_TRUE(Has("searched: <installdir>/Apps/Instance/Default/Logs (directory)"));
    EXPECT_TRUE(Has("state: NO CHILD LOG - the directory exists but holds no 'child-*.log' (2 other file(s) present). "
                    "The supervisor either never spawned the child or could not write its log (check ownership of "
                    "this directory)."));
    EXPECT_TRUE(Has("marker : NONE (no 'child-*.failed' file)"));
    EXPECT_TRUE(Has("(none recorded)"));
    EXPECT_TRUE(Has("* HOST CRASHING: the service is not running and/or exited with a non-zero"));
    EXPECT_FALSE(Contains("SILENT CHILD"));
    EXPECT_FALSE(Contains("No decisive signal"));
    EXPECT_EQ(lines.back(), "=== END INSTALL DIAGNOSTICS ===");
    // The unit's environment shows no PATH.
    EXPECT_TRUE(Has("* DOTNET NOT RESOLVABLE: the supervisor launches a bare 'dotnet' and the"));
}

TEST_F(InstallFailureDiagnosticsTest, ChildLogWithUnhandledExceptionAndStackFrames) {
    UnitActive();
    ShowValue("Environment", "PATH=/usr/bin");
    std::string log = "[sup] starting child\ninfo: Web.Base starting\n";
    log += "Unhandled exception. System.IO.FileNotFoundException: Could not find file '" +
           Support::Text::ToUpperAscii(root.Path()) + "/Apps/Instance/Default/instance.json'.\n";
    for (int i = 0; i < 10; ++i) log += "   at Frame" + std::to_string(i) + "()\n";
    log += "[sup] child exited exitCode=134\n";
    WriteText(logs / "child-20260101.log", log);
    Collect();
    EXPECT_TRUE(Has("file    : <installdir>/Apps/Instance/Default/Logs/child-20260101.log"));
    EXPECT_TRUE(Has("last 14 line(s):"));
    EXPECT_TRUE(Has("    Unhandled exception. System.IO.FileNotFoundException: Could not find file "
                    "'<installdir>/Apps/Instance/Default/instance.json'."));
    EXPECT_TRUE(Has("       at Frame3()"));
    EXPECT_FALSE(Contains("Frame4"));
    EXPECT_TRUE(Has("    ... (6 more stack frame(s) omitted)"));
    EXPECT_TRUE(Has("* THE HOST DIED WITH AN EXCEPTION: System.IO.FileNotFoundException"));
    EXPECT_TRUE(Has("  Could not find file '<installdir>/Apps/Instance/Default/instance.json'."));
    EXPECT_TRUE(Has("  The supervisor recorded child exit code 134 (134 = SIGABRT: an unhandled exception tore the "
                    "process down)."));
    EXPECT_TRUE(Has("* CONFIGURATION / LAYOUT: the log names a missing file or configuration key"));
    EXPECT_FALSE(Contains("DOTNET NOT RESOLVABLE"));
    EXPECT_FALSE(Contains("HOST CRASHING"));
}

TEST_F(InstallFailureDiagnosticsTest, SecretsNeverReachTheReport) {
    ShowValue("Environment",
              "ASPNETCORE_URLS=http://127.0.0.1:5005 Store__Token=tok123 ORVANTIS_DB_PASSWORD=\"db pw\" "
              "ORVANTIS_DP_KEYS_DIR=/keys PATH=/usr/bin");
    ShowValue("ExecMainStatus", "1");
    Journal("fail: connect Host=db;Username=app;Password=S3cr3t;Database=x\n"
            "error: feed https://app:pw123@127.0.0.1/flat2/ refused\n"
            "error: Authorization: Bearer abc.def-ghi\n"
            "error: {\"ApiKey\": \"k3y\", \"Name\": \"n\"}\n"
            "error: Authorization: Basic YWRtaW46cHc= X-Api-Key: xk9 SMTP_PASS=sp1 TLS_KEY_PASSPHRASE=pp1\n");
    WriteText(logs / "child-1.log", "crit: SigningKey=sk1 failed, client_secret=cs1\n");
    context.LastProbeError = "ConnectionRefused with PWD=lp1";
    Collect();
    for (const char* secret : {"tok123", "db pw", "S3cr3t", "pw123", "abc.def-ghi", "k3y", "sk1", "cs1", "lp1",
                               "YWRtaW46cHc=", "xk9", "sp1", "pp1"})
        EXPECT_FALSE(Contains(secret)) << secret;
    EXPECT_TRUE(Contains("Store__Token=*** ORVANTIS_DB_PASSWORD=*** ORVANTIS_DP_KEYS_DIR=/keys PATH=/usr/bin"));
    EXPECT_TRUE(Contains("Username=app;Password=***;Database=x"));
    EXPECT_TRUE(Contains("https://app:***@127.0.0.1/flat2/"));
    EXPECT_TRUE(Contains("\"ApiKey\": \"***\", \"Name\": \"n\""));
    EXPECT_TRUE(Has("* HOST CRASHING: the service is not running and/or exited with a non-zero"));
}

TEST_F(InstallFailureDiagnosticsTest, SsLinesMatchTheManagementPortExactly) {
    context.ManagementPort = 5007;
    host.IsPortAvailable = [](int) { return false; };
    host.TryGetListenerProcessPath = [](int, std::optional<std::string>&) { return false; };
    WriteText(state.path / "ss.out",
              "State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
              "LISTEN 0      512    0.0.0.0:50070      0.0.0.0:*    users:((\"java\",pid=5007,fd=3))\n"
              "LISTEN 0      512    127.0.0.1:5007     0.0.0.0:*    users:((\"x\",pid=1,fd=3))\n"
              "LISTEN 0      512    [::]:15007         [::]:*\n"
              "LISTEN 0      512    [::]:5007          [::]:*\n");
    Collect();
    EXPECT_TRUE(Has("listener : PRESENT - owner could not be resolved"));
    EXPECT_TRUE(Has("           (insufficient privilege, or a foreign process holds the port)."));
    std::vector<std::string> ss;
    for (const auto& l : lines)
        if (l.rfind("           ss", 0) == 0) ss.push_back(l);
    EXPECT_EQ(ss, (std::vector<std::string>{
                      "           ss: LISTEN 0      512    127.0.0.1:5007     0.0.0.0:*    users:((\"x\",pid=1,fd=3))",
                      "           ss: LISTEN 0      512    [::]:5007          [::]:*"}));
    EXPECT_TRUE(Has("  installer could not reach http://127.0.0.1:5007/. Either a foreign process"));
    EXPECT_FALSE(Contains("SILENT CHILD"));
}

TEST_F(InstallFailureDiagnosticsTest, ListenerOwnedByAKnownProcess) {
    UnitActive();
    Setup::Tests::LoopbackHttpServer listener;
    context.ManagementPort = listener.Port();
    Collect();
    const auto self = fs::read_symlink("/proc/self/exe").string();
    EXPECT_TRUE(Has("listener : PRESENT - held by " + self));
    EXPECT_TRUE(Has("* PORT IS OPEN BUT THE PROBE FAILED: something answers on this port yet the"));
}

TEST_F(InstallFailureDiagnosticsTest, SupervisorMarkerChoosesTheNextStep) {
    UnitActive();
    ShowValue("Environment", "PATH=/usr/bin");
    struct Case {
        std::string marker;
        std::vector<std::string> expected;
    } cases[] = {
        {"attempts=5\nlastExitCode=0\n\nlastProbeError=timeout at " + root.Path() + "\n",
         {"* SUPERVISOR GAVE UP, CHILD ALIVE: 5 attempt(s) and no",
          "  Last probe error recorded by the supervisor: timeout at <installdir>", "    attempts=5"}},
        {"lastExitCode = 139\nattempts=3\n",
         {"* SUPERVISOR GAVE UP, CHILD CRASHING: the child exited with code 139 after 3 attempt(s). The host"}},
    };
    for (const auto& c : cases) {
        WriteText(logs / "child-a.failed", c.marker);
        Collect();
        EXPECT_TRUE(Has("         the supervisor EXHAUSTED its retry budget and gave up:"));
        for (const auto& line : c.expected) EXPECT_TRUE(Has(line)) << line << "\n" << report;
        EXPECT_FALSE(Contains("SILENT CHILD"));
    }

    // Nothing at all: the silent child.
    fs::remove(logs / "child-a.failed");
    Collect();
    EXPECT_TRUE(Has("* SILENT CHILD: nothing is listening, the service looks alive, the child left no"));
    EXPECT_FALSE(Contains("No decisive signal"));
}

TEST_F(InstallFailureDiagnosticsTest, MissingLogsDirectoryListsItsParentAndMissingContext) {
    fs::remove_all(logs);
    WriteText(logs.parent_path() / "instance.json", "{}");
    context.ServiceName = "";
    Collect();
    EXPECT_FALSE(Contains("searched:"));
    EXPECT_TRUE(Contains("holds no 'child-*.log' (1 other file(s) present)"));
    EXPECT_TRUE(Has("--- SYSTEMD UNIT '(not supplied)' ---"));
    EXPECT_TRUE(Has("unavailable: no service name in the diagnostics context."));

    context.ChildLogPath = (root.path / "nowhere" / "Logs").string();
    Collect();
    EXPECT_TRUE(Has("state: LOG DIRECTORY MISSING - <installdir>/nowhere does not exist, so the child never got as far "
                    "as opening a log."));
    context.ChildLogPath = "";
    Collect();
    EXPECT_TRUE(Has("no child log path was supplied - the host is not teeing the Web.Base"));
}

// The account that runs the hosts owns the instance's tree: a link it plants
// at any directory on the way to the child logs never lets the report list or
// print what lies elsewhere.
TEST_F(InstallFailureDiagnosticsTest, LinksOnTheWayToTheChildLogsAreNeverFollowed) {
    TempDir outside;
    WriteText(outside.path / "Logs" / "child-1.log", "root-only line: Unhandled exception. X.SecretException: s3\n");
    WriteText(outside.path / "Logs" / "child-1.failed", "attempts=9\nlastExitCode=77\n");
    fs::create_directories(outside.path / "Instance" / "Default");
    fs::create_symlink(outside.path / "Logs", outside.path / "Instance" / "Default" / "Logs");
    const std::pair<fs::path, fs::path> links[] = {
        {logs, outside.path / "Logs"},                        // the Logs directory itself
        {root.path / "Apps" / "Instance", outside.path / "Instance"},  // a directory further up
    };
    for (const auto& [at, to] : links) {
        SCOPED_TRACE(at.string());
        fs::remove_all(root.path / "Apps");
        fs::create_directories(at.parent_path());
        fs::create_symlink(to, at);
        Collect();
        EXPECT_FALSE(Contains("root-only")) << report;
        EXPECT_FALSE(Contains("SecretException"));
        EXPECT_FALSE(Contains("lastExitCode=77"));
        EXPECT_TRUE(Contains("marker : NONE"));
    }
}

TEST_F(InstallFailureDiagnosticsTest, FailingQueriesLeaveUnavailableLinesAndTheEndLine) {
    host.IsPortAvailable = [](int) -> bool { throw std::runtime_error("boom"); };
    host.Run = [](const std::string& program, const std::vector<std::string>&) {
        InstallFailureDiagnostics::CommandResult r;
        if (program == "journalctl") throw std::logic_error("no journal");
        r.Failure = "process could not be started";
        return r;
    };
    Collect();
    EXPECT_TRUE(Has("listener : unavailable: std::runtime_error: boom"));
    EXPECT_TRUE(Has("systemctl is-active " + unit + ": unavailable: process could not be started"));
    EXPECT_TRUE(Has("[diagnostics collector aborted: std::logic_error: no journal]"));
    EXPECT_EQ(lines.back(), "=== END INSTALL DIAGNOSTICS ===");
}

TEST(InstallFailureDiagnosticsHelpers, RunKillsTheWholeTreeAtItsLimit) {
    TempDir dir;
    const auto pidFile = (dir / "pid").string();
    auto result = InstallFailureDiagnostics::Run(
        "/bin/sh", {"-c", "sleep 30 & echo $! > '" + pidFile + "'; wait"}, 1s);
    EXPECT_FALSE(result.Started);
    EXPECT_EQ(result.Failure, "timed out after 1 s");
    int pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0);
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string content((std::istreambuf_iterator<char>(stat)), {});
        gone = content.empty() || content.find(") Z") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);

    auto missing = InstallFailureDiagnostics::Run("/nonexistent/program", {});
    EXPECT_FALSE(missing.Started);
    EXPECT_EQ(missing.Failure, "process could not be started");

    auto both = InstallFailureDiagnostics::Run("/bin/sh", {"-c", "echo out; echo err >&2; exit 4"});
    EXPECT_TRUE(both.Started);
    EXPECT_EQ(both.ExitCode, 4);
    EXPECT_EQ(both.Output, "out\n\nerr\n");
    auto errOnly = InstallFailureDiagnostics::Run("/bin/sh", {"-c", "echo err >&2"});
    EXPECT_EQ(errOnly.Output, "err\n");
}

// A query a termination signal cut short reads as unavailable: what it
// printed before the cut is not taken for what the host shows. The signal
// comes as soon as the query runs, often while its runner has just started
// it: repeated, so that a signal taken before the child's group is known
// (which would end the process instead) is met.
TEST(InstallFailureDiagnosticsHelpers, RunCutShortByASignalIsUnavailable) {
    TempDir dir;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto started = (dir / ("started-" + std::to_string(round))).string();
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(report[0]);
            Support::ForwardTerminationSignals();
            const auto r = InstallFailureDiagnostics::Run(
                "/bin/sh", {"-c", "echo 'ActiveState=inactive'; : > '" + started + "'; sleep 30 & wait"});
            const std::string text = (r.Started ? "started|" : "-|") + r.Failure + "|" + r.Output;
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(report[1]);
        EXPECT_TRUE(TestSupport::WaitFor(started, 30s)) << "the query never started";
        ::kill(pid, SIGTERM);
        std::string text;
        char buffer[256];
        for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        ::close(report[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_EQ(text, "-|interrupted by signal " + std::to_string(SIGTERM) + "|")
            << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "exited");
    }
}

TEST(InstallFailureDiagnosticsHelpers, TextHelpers) {
    using D = InstallFailureDiagnostics;
    EXPECT_EQ(D::SplitLines("\n\r\na\r\n\nb\n \n\n"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(D::SplitLines("").empty());

    EXPECT_EQ(D::Sanitize("at C:\\Opt\\Orv\\x and c:/opt/orv/y  ", "C:\\opt\\orv"),
              "at <installdir>\\x and <installdir>/y");
    EXPECT_EQ(D::Sanitize(std::string(301, 'a'), ""), std::string(300, 'a') + " ...(truncated)");

    std::string type, message;
    EXPECT_TRUE(D::TryExtractExceptionType("x System.TypeLoadException: Could not load", type, message));
    EXPECT_EQ(type, "System.TypeLoadException");
    EXPECT_EQ(message, "Could not load");
    EXPECT_FALSE(D::TryExtractExceptionType("no colon Exception here", type, message));
    int code = 0;
    EXPECT_TRUE(D::TryExtractExitCode("child EXITCODE=139 after", code));
    EXPECT_EQ(code, 139);
    EXPECT_FALSE(D::TryExtractExitCode("exitCode=-1", code));

    InstallFailureDiagnostics::Signals s;
    D::ScanChildLog({"TypeLoadException: Could not load type 'X' from assembly 'Microsoft.AspNetCore.Server.IIS'"}, s);
    EXPECT_TRUE(s.WindowsOnlyType);

    EXPECT_TRUE(D::LineNamesPort("0.0.0.0:5007 *", 5007));
    EXPECT_TRUE(D::LineNamesPort("[::]:5007", 5007));
    EXPECT_FALSE(D::LineNamesPort("0.0.0.0:50070 *", 5007));

    // "2026-03-01 14:05:09 +01:00"
    auto stamp = D::LocalTimestamp(std::chrono::system_clock::now());
    ASSERT_EQ(stamp.size(), 26u);
    EXPECT_EQ(stamp[10], ' ');
    EXPECT_EQ(stamp[19], ' ');
    EXPECT_TRUE(stamp[20] == '+' || stamp[20] == '-');
    EXPECT_EQ(stamp[23], ':');
    {
        ScopedEnv tz("TZ", "Asia/Kolkata");
        ::tzset();
        EXPECT_EQ(D::LocalTimestamp(std::chrono::system_clock::from_time_t(0)), "1970-01-01 05:30:00 +05:30");
    }
    ::tzset();
}

TEST(InstallFailureDiagnosticsHelpers, ResolveChildLogPicksTheNewestChildLog) {
    TempDir dir;
    WriteText(dir / "child-old.log", "a");
    WriteText(dir / "CHILD-new.LOG", "b");
    WriteText(dir / "notes.txt", "c");
    fs::last_write_time(dir / "child-old.log", fs::file_time_type::clock::now() - 1h);
    auto found = InstallFailureDiagnostics::ResolveChildLog(" " + dir.Path() + " ");
    EXPECT_TRUE(found.Listed);
    EXPECT_TRUE(found.GivenIsDirectory);
    EXPECT_EQ(found.File, (dir / "CHILD-new.LOG").string());
    EXPECT_EQ(found.LogCount, 2);
    EXPECT_EQ(found.OtherCount, 1);

    auto file = InstallFailureDiagnostics::ResolveChildLog((dir / "notes.txt").string());
    EXPECT_EQ(file.File, (dir / "notes.txt").string());
    EXPECT_EQ(file.Directory, dir.Path());
    EXPECT_EQ(file.LogCount, 1);

    auto blank = InstallFailureDiagnostics::ResolveChildLog("  ");
    EXPECT_FALSE(blank.Listed);
    EXPECT_FALSE(blank.Directory);
}
