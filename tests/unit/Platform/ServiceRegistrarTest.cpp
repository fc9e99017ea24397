/*
 * Tests ServiceRegistrar end to end. They cover its process runner (Run with ShellArguments),
 * including the time-out report and output normalisation, and the quoting of Restart and
 * ChownRecursive commands. They check the unit text BuildUnitText produces and the ExecStart shape
 * ResolveExecStart picks, then the full Install, Delete and ReplaceEnvironment flows. The flows
 * that touch accounts, /etc and systemctl run inside TestSupport::Sandbox::RunInNamespace, where
 * systemctl keeps its state under SETUP_FAKE_STATE: it records each call in calls.log and obeys
 * marker files such as fail-start, fail-restart and launch. Reports are captured by a lambda that
 * appends each line to a vector and are then filtered by prefix with Collect. Marker files are
 * created just before the call they should affect and removed right after, so later steps in the
 * same test see success again.
 */
#include "Setup.Platform/ServiceRegistrar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/TempDir.h"

namespace fs = std::filesystem;
using Setup::Platform::ServiceRegistrar;

namespace {

// A stand-in systemctl first in PATH that records its arguments, one per line,
// and fails for a unit named "broken".
struct FakeSystemctl {
    // Holds both the script and the calls file, which the script finds through dirname "$0", so
    // each FakeSystemctl records into its own directory.
    TempDir dir;
    // Emplaced only at the end of the constructor, so PATH is changed only after the script is
    // written and made executable.
    std::optional<ScopedEnv> path;
    FakeSystemctl() {
        // Each argument becomes its own line in calls, so a unit name holding quotes, ";" or
        // "$(...)" shows up as exactly one line when it arrives as one word. Exit 5 with a stderr
        // message when the second argument is "broken" lets the error path be checked.
        std::ofstream(dir / "systemctl") << "#!/bin/sh\n"
                                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$(dirname \"$0\")/calls\"\n"
                                            "[ \"$2\" = broken ] && { echo 'Unit broken.service not found.' >&2; exit 5; }\n"
                                            "exit 0\n";
        // Without the execute bits, the PATH lookup would skip this script or fail to run it.
        fs::permissions(dir / "systemctl", fs::perms(0755));
        // Prepending the directory puts this script ahead of any systemctl already on PATH.
        path.emplace("PATH", dir.Path() + ":" + ::getenv("PATH"));
    }
    // Returns the whole calls file, or an empty string when the script never ran, because the
    // stream then fails and the iterator range is empty.
    std::string Calls() {
        std::ifstream in(dir / "calls");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

}  // namespace

// Checks that the unit name reaches systemctl as one argument however hostile its characters are,
// and that a non-zero exit becomes a runtime_error carrying the code, the command and the child's
// stderr.
TEST(ServiceRegistrarTest, RestartPassesTheUnitAsOneWordAndReportsFailures) {
    FakeSystemctl fake;
    std::vector<std::string> lines;
    ServiceRegistrar registrar([&](const std::string& l) { lines.push_back(l); });
    registrar.Restart("Orvantis.It's;$(x).WebPortal");
    // Two lines exactly: "restart" and the name untouched. Any splitting or expansion by the shell
    // would add or change lines.
    EXPECT_EQ(fake.Calls(), "restart\nOrvantis.It's;$(x).WebPortal\n");
    EXPECT_EQ(lines, std::vector<std::string>{"[host] restart: Orvantis.It's;$(x).WebPortal"});

    try {
        registrar.Restart("broken");
        // Reached only if Restart returned normally, which for exit 5 would be wrong.
        ADD_FAILURE() << "expected a failure";
    } catch (const std::runtime_error& e) {
        // The message shows how the command was built: the unit name is single-quoted inside a
        // /bin/sh -c string, and the child's stderr is kept with its trailing newline.
        EXPECT_STREQ(e.what(),
                     "Command failed (5): /bin/sh -c \"systemctl restart 'broken'\" -> Unit broken.service not found.\n");
    }
}

// ChownRecursive must accept a path with a space and an apostrophe, and must not throw for an
// empty user or a blank path. A missing path must throw.
TEST(ServiceRegistrarTest, ChownRecursive) {
    TempDir dir;
    const fs::path odd = dir / "a b'c";
    fs::create_directories(odd / "sub");
    EXPECT_NO_THROW(ServiceRegistrar::ChownRecursive("root", odd.string()));
    // An empty user and, on the next line, a blank path are both accepted without an exception.
    EXPECT_NO_THROW(ServiceRegistrar::ChownRecursive("", odd.string()));
    EXPECT_NO_THROW(ServiceRegistrar::ChownRecursive("root", " "));
    try {
        ServiceRegistrar::ChownRecursive("root", (dir / "missing").string());
        ADD_FAILURE() << "expected a failure";
    } catch (const std::runtime_error& e) {
        std::string m = e.what();
        // The message starts with the chown command as run, with the path single-quoted.
        // rfind(...,0)==0 is a starts-with test.
        EXPECT_EQ(m.rfind("chown -R root '" + (dir / "missing").string() + "' failed: ", 0), 0u) << m;
        // The command's trailing newline is trimmed from the message, unlike the Restart failure
        // above.
        EXPECT_NE(m.back(), '\n');
    }
}

// A 300 ms budget against a 300 s sleep forces the time-out path. Output written before the kill
// must still be returned.
TEST(ServiceRegistrarTest, RunTimeOutKillsTheTreeAndReports) {
    std::vector<std::string> lines;
    auto r = ServiceRegistrar::Run("/bin/sh", ServiceRegistrar::ShellArguments("echo partial; sleep 300"),
                                   [&](const std::string& l) { lines.push_back(l); }, std::chrono::milliseconds(300));
    // ExitCode -1 marks a time-out rather than a real exit status.
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_EQ(r.StdOut, "partial\n");
    // stdout=8 is the length of "partial\n" (7 characters plus the newline), so the counts report
    // what was collected before the kill.
    const std::string suffix = "Collected so far: stdout=8 char(s), stderr=0 char(s).\n";
    ASSERT_GE(r.StdErr.size(), suffix.size());
    // 300 ms is shown as "0s", so the report gives whole seconds rounded down.
    EXPECT_EQ(r.StdErr.rfind("[timeout] timed out after 0s and was killed (process tree). Awaited: '/bin/sh -c \"echo "
                             "partial; sleep 300\"' to exit, run as '",
                             0),
              0u)
        << r.StdErr;
    EXPECT_EQ(r.StdErr.substr(r.StdErr.size() - suffix.size()), suffix);
    // A time-out yields one "[exec] TIMEOUT" report line and nothing else.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[exec] TIMEOUT /bin/sh -c \"echo partial; sleep 300\" -> timed out after", 0), 0u);

    // A program that cannot be started throws instead of returning a result, and an empty report
    // callback is accepted.
    EXPECT_THROW(ServiceRegistrar::Run("/nonexistent/prog", {}, {}), std::runtime_error);
}

// Output is collected line by line: "a\r\nb" becomes "a\nb\n", so the "\r" is dropped and the
// unterminated last line gains a newline. stderr "e" becomes "e\n" the same way, and exit 4 comes
// back as is.
TEST(ServiceRegistrarTest, RunCollectsLinesWithLineFeeds) {
    auto r = ServiceRegistrar::Run("/bin/sh", ServiceRegistrar::ShellArguments("printf 'a\\r\\nb'; printf 'e' >&2; exit 4"),
                                   {});
    EXPECT_EQ(r.StdOut, "a\nb\n");
    EXPECT_EQ(r.StdErr, "e\n");
    EXPECT_EQ(r.ExitCode, 4);
}

// ---- Unit files, ExecStart shapes and the registration road ----

#include <pwd.h>
#include <sys/stat.h>

#include "Setup.Platform/HostLaunchCore.h"
#include "Setup.Platform/Linux/OrvantisPolkitRule.h"
#include "support/Sandbox.h"

using Orvantis::Common::HostRuntime::HostLaunchCore;
using Setup::Platform::Linux::OrvantisPolkitRule;
using Spec = ServiceRegistrar::ServiceSpec;

namespace {

// Keeps, in their original order, the lines that start with prefix. rfind(prefix, 0) only matches
// at position 0.
std::vector<std::string> Collect(std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : lines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// Directory under SETUP_FAKE_STATE where the sandbox's systemctl keeps calls.log, the per-unit
// .active, .enabled and .pid files and the fail-* markers that the tests below read and create.
std::string StandInState() { return std::string(::getenv("SETUP_FAKE_STATE")) + "/systemctl"; }
// Returns an empty string when the file does not exist.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a one-byte file with an exact mode. The execute bits decide the ExecStart shape in the
// tests below, and parent directories are created first.
void MakeFile(const fs::path& p, unsigned mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    fs::permissions(p, fs::perms(mode));
}

}  // namespace

// Compares BuildUnitText against literal systemd text. Blank fields are dropped and values are
// trimmed, as " 3G " becomes "3G". "%" is doubled everywhere systemd would expand it. "$" is
// doubled only in ExecStart, where "$dir" becomes "$$dir", while the Description's "$HOME" is left
// as is. MemoryHigh "50%" stays single.
TEST(ServiceRegistrarTest, UnitTextWritesEachSpecAsSystemdReadsIt) {
    const std::string head = "[Unit]\n";
    // Kill settings written into every unit whatever the spec says.
    const std::string tail = "KillMode=control-group\nKillSignal=SIGTERM\nFinalKillSignal=SIGKILL\n";
    const std::string path = "Environment=PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n";
    const std::string end = "Restart=on-failure\nRestartSec=5\n\n[Install]\nWantedBy=multi-user.target\n";
    // exec is passed in already resolved, so this test covers only the text, not the choice of
    // shape.
    struct Case {
        Spec spec;
        std::string exec;
        std::string expected;
    } cases[] = {
        {{.Name = "Orvantis.Default.ApplicationService", .Description = "Orvantis Application Service (Default)",
          .BinaryPath = "/opt/o/App", .WorkingDirectory = "/opt/o/Services/Application Service", .User = "orvantis",
          .Environment = "\"ASPNETCORE_URLS=http://127.0.0.1:5005\" DOTNET_gcServer=0", .StopTimeoutSeconds = 150,
          .MemoryHigh = " 3G ", .MemoryMax = "4G"},
         "\"/opt/o/Services/Application Service/App\"",
         head + "Description=Orvantis Application Service (Default)\nAfter=network.target\n"
                "StartLimitIntervalSec=300\nStartLimitBurst=30\n\n[Service]\nType=simple\nUser=orvantis\n"
                "WorkingDirectory=/opt/o/Services/Application Service\n"
                "Environment=\"ASPNETCORE_URLS=http://127.0.0.1:5005\" DOTNET_gcServer=0\n" +
             path + "ExecStart=\"/opt/o/Services/Application Service/App\"\n" + tail +
             "TimeoutStopSec=150\nTimeoutStartSec=90\nMemoryHigh=3G\nMemoryMax=4G\n" + end},
        // Root unit, nothing optional, AutoStart false (the text does not
        // change); "%" and "$" reach the service as written.
        {{.Name = "Orvantis.Default.UpdateService", .Description = "100% up $HOME", .BinaryPath = "/u/Upd",
          .WorkingDirectory = " ", .Environment = "LEVEL=%i", .AutoStart = false, .StopTimeoutSeconds = 300,
          .StartTimeoutSeconds = 180, .MemoryHigh = "50%"},
         "\"/usr/bin/dotnet\" \"/u/$dir%n/Upd.dll\"",
         head + "Description=100%% up $HOME\nAfter=network.target\nStartLimitIntervalSec=300\nStartLimitBurst=30\n\n"
                "[Service]\nType=simple\nEnvironment=LEVEL=%%i\n" +
             path + "ExecStart=\"/usr/bin/dotnet\" \"/u/$$dir%%n/Upd.dll\"\n" + tail +
             "TimeoutStopSec=300\nTimeoutStartSec=180\nMemoryHigh=50%\n" + end},
    };
    // The spec name is streamed so a failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(ServiceRegistrar::BuildUnitText(c.spec, c.exec), c.expected) << c.spec.Name;

    // Appending a newline and a directive to any of these four string fields must throw, so no
    // field value can add a line of its own to the unit.
    for (auto bad : {&Spec::Description, &Spec::WorkingDirectory, &Spec::Environment, &Spec::MemoryMax}) {
        Spec spec = cases[0].spec;
        spec.*bad += "\nExecStartPre=/bin/evil";
        EXPECT_THROW(ServiceRegistrar::BuildUnitText(spec, cases[0].exec), std::invalid_argument);
    }
    // The exec string is checked the same way: a trailing newline is refused.
    EXPECT_THROW(ServiceRegistrar::BuildUnitText(cases[0].spec, "\"/a\"\n"), std::invalid_argument);
}

// Resolving ExecStart against the execute bits and extensions of real files. DOTNET_ROOT points at
// a directory holding an executable "dotnet", so that path is the host written for every dll
// shape.
TEST(ServiceRegistrarTest, ExecStartShapes) {
    TempDir dir, dotnetRoot;
    MakeFile(dotnetRoot / "dotnet", 0755);
    ScopedEnv root("DOTNET_ROOT", dotnetRoot.Path());
    const std::string host = (dotnetRoot / "dotnet").string();
    const std::string d = dir.Path();
    MakeFile(dir / "App", 0750);
    // The extension test ignores case: ".DLL" goes through the host even though the file is
    // executable.
    MakeFile(dir / "Lib.DLL", 0755);  // executable, still run through the host
    // Plain is not executable, so Plain.dll (present) is run through the host with reason
    // not-executable.
    MakeFile(dir / "Plain", 0644);
    MakeFile(dir / "Plain.dll", 0644);
    // Gone itself is absent and Gone.dll exists, which gives reason missing.
    MakeFile(dir / "Gone.dll", 0644);
    const std::string by = HostLaunchCore::CurrentUserName();
    struct Case {
        std::string bin, exec, line;
    } cases[] = {
        {d + "/App", "\"" + d + "/App\"", "shape=apphost path=" + d + "/App reason=executable by=" + by},
        {d + "/Lib.DLL", "\"" + host + "\" \"" + d + "/Lib.DLL\"",
         "shape=dotnet-dll path=" + d + "/Lib.DLL reason=explicit-dll host=" + host + " by=" + by},
        {d + "/Plain", "\"" + host + "\" \"" + d + "/Plain.dll\"",
         "shape=dotnet-dll path=" + d + "/Plain.dll reason=not-executable host=" + host + " by=" + by},
        {d + "/Gone", "\"" + host + "\" \"" + d + "/Gone.dll\"",
         "shape=dotnet-dll path=" + d + "/Gone.dll reason=missing host=" + host + " by=" + by},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        ServiceRegistrar registrar([&](const std::string& l) { lines.push_back(l); });
        // Only Name and BinaryPath are set, which is enough to resolve the shape.
        EXPECT_EQ(registrar.ResolveExecStart({.Name = "Svc", .BinaryPath = c.bin}), c.exec);
        // Each resolution reports exactly one "[execstart]" line naming the role, the shape, the
        // path chosen, the reason, the host when one is used, and the user.
        EXPECT_EQ(lines, std::vector<std::string>{"[execstart] role=Svc " + c.line});
    }
}

// Install must fail before writing a unit when no startable command can be built. That happens
// when the apphost is not executable and its dll is absent, or when only a dll exists and no
// dotnet host can be found.
TEST(ServiceRegistrarTest, NoRunnableShapeOrNoHostWritesNoUnit) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        fs::create_directories("/opt/o/bin");
        MakeFile("/opt/o/bin/Plain", 0644);
        MakeFile("/opt/o/bin/Web.dll", 0644);
        const std::string by = HostLaunchCore::CurrentUserName();
        std::vector<std::string> lines;
        ServiceRegistrar registrar([&](const std::string& l) { lines.push_back(l); });
        try {
            // Plain is 0644 and Plain.dll does not exist, so neither shape can run.
            registrar.Install({.Name = "Orvantis.A.App", .BinaryPath = "/opt/o/bin/Plain"});
            ADD_FAILURE() << "expected a failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Cannot build ExecStart for service 'Orvantis.A.App': neither a runnable apphost nor a managed "
                      "assembly was found. Probed '/opt/o/bin/Plain' (present but not executable) and "
                      "'/opt/o/bin/Plain.dll' (absent), as '" + by +
                          "'. The unit is NOT written — a unit pointing at a non-startable path would fail 203/EXEC "
                          "at every boot while this install reported success. Re-extract the framework category "
                          "that owns this host, then re-run the registration.");
        }
        // This case reports shape=none, with both probes spelled out after the dash.
        EXPECT_EQ(lines, std::vector<std::string>{
                             "[execstart] role=Orvantis.A.App shape=none path=/opt/o/bin/Plain "
                             "reason=no-runnable-shape by=" + by +
                             " — apphost present but not executable, managed assembly '/opt/o/bin/Plain.dll' absent"});
        // No unit file is left for either refused install.
        EXPECT_FALSE(fs::exists("/etc/systemd/system/Orvantis.A.App.service"));

        // No dotnet host anywhere: the bare name is never written.
        ::unsetenv("DOTNET_ROOT");
        ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        lines.clear();
        try {
            registrar.Install({.Name = "Orvantis.A.Web", .BinaryPath = "/opt/o/bin/Web"});
            ADD_FAILURE() << "expected a failure";
        } catch (const std::runtime_error& e) {
            const std::string m = e.what();
            EXPECT_EQ(m.rfind("Cannot build ExecStart for service 'Orvantis.A.Web': '/opt/o/bin/Web.dll' has to be "
                              "launched through the shared .NET host (apphost missing), but no dotnet host could be "
                              "resolved from DOTNET_ROOT, PATH or the well-known install directories while running "
                              "as '" + by + "'. Writing the bare name 'dotnet' is refused on purpose",
                              0),
                      0u)
                << m;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("[execstart] role=Orvantis.A.Web shape=dotnet-dll path=/opt/o/bin/Web.dll "
                                 "reason=missing host=<none> by=",
                                 0),
                  0u);
        EXPECT_FALSE(fs::exists("/etc/systemd/system/Orvantis.A.Web.service"));
    });
}

TEST(ServiceRegistrarTest, InstallCreatesTheAccountOwnsTheDirectoriesAndStartsTheUnit) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        const std::string wd = "/opt/orvantis/Services/Application Service";
        MakeFile(wd + "/data/x", 0644);
        MakeFile("/opt/orvantis/bin/App", 0755);
        // The account must not exist beforehand, so the values checked below come from the account
        // this Install creates.
        ASSERT_EQ(::getpwnam("orvantis"), nullptr);

        std::vector<std::string> lines;
        ServiceRegistrar registrar([&](const std::string& l) { lines.push_back(l); });
        const Spec spec{.Name = "Orvantis.Default.ApplicationService", .Description = "App",
                        .BinaryPath = "/opt/orvantis/bin/App", .WorkingDirectory = wd + "/", .User = "orvantis",
                        .StopTimeoutSeconds = 150, .MemoryHigh = "3G", .MemoryMax = "4G"};
        // One call creates the account, hands ownership over, writes the unit and the polkit rule,
        // then reloads, enables and starts the unit.
        registrar.Install(spec);

        const passwd* account = ::getpwnam("orvantis");
        ASSERT_NE(account, nullptr);
        // A system account with a non-zero uid, a home under /var/lib and a nologin shell.
        EXPECT_NE(account->pw_uid, 0u);
        EXPECT_STREQ(account->pw_dir, "/var/lib/orvantis");
        EXPECT_STREQ(account->pw_shell, "/usr/sbin/nologin");
        EXPECT_TRUE(fs::is_directory("/var/lib/orvantis"));
        struct stat st {};
        // Ownership reaches files inside the working directory and the binary, because the
        // binary's whole directory is chowned.
        for (auto p : {wd, wd + "/data/x", std::string("/opt/orvantis/bin/App")}) {
            ASSERT_EQ(::stat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, account->pw_uid) << p;
        }
        // The working directory is shown as given in the spec, trailing slash included. The binary
        // directory is the parent of BinaryPath.
        EXPECT_EQ(Collect(lines, "[owner] "),
                  (std::vector<std::string>{
                      "[owner] chown -R orvantis:orvantis → " + wd + "/ (service working dir)",
                      "[owner] chown -R orvantis:orvantis → /opt/orvantis/bin (service binary dir)"}));

        const std::string unit = "/etc/systemd/system/Orvantis.Default.ApplicationService.service";
        ASSERT_EQ(::stat(unit.c_str(), &st), 0);
        // The unit is root-owned with mode 0644, and its text matches BuildUnitText for the
        // apphost command this binary resolves to.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(ReadText(unit), ServiceRegistrar::BuildUnitText(spec, "\"/opt/orvantis/bin/App\""));
        EXPECT_EQ(ReadText("/etc/polkit-1/rules.d/49-orvantis.rules"), OrvantisPolkitRule::BuildRuleContent("orvantis"));

        // The order matters: systemd must reload before it can enable or start a unit file it has
        // not seen yet.
        EXPECT_EQ(ReadText(StandInState() + "/calls.log"),
                  "daemon-reload\nenable Orvantis.Default.ApplicationService\n"
                  "start Orvantis.Default.ApplicationService\n");
        const std::string by = HostLaunchCore::CurrentUserName();
        // The prefix "[s" collects both the "[systemd]" settings line and the "[svc]" lines.
        // TimeoutStartSec=90 is the default, since the spec sets none.
        EXPECT_EQ(Collect(lines, "[s"),
                  (std::vector<std::string>{
                      "[systemd] role=Orvantis.Default.ApplicationService TimeoutStopSec=150 MemoryHigh=3G "
                      "MemoryMax=4G TimeoutStartSec=90 KillMode=control-group KillSignal=SIGTERM "
                      "FinalKillSignal=SIGKILL unit=" + unit + " writtenBy=" + by,
                      "[svc] enable Orvantis.Default.ApplicationService (unit=" + unit + ")",
                      "[svc] start Orvantis.Default.ApplicationService — exec=\"/opt/orvantis/bin/App\" "
                      "user=orvantis workingDir=" + wd + "/ stopBudget=150s startBudget=90s",
                      "[svc] started Orvantis.Default.ApplicationService"}));

        // A start that fails (a first install: no unit file yet): the message
        // of the runner, the unit stays.
        fs::remove(StandInState() + "/Orvantis.Default.ApplicationService.service.active");
        // With the unit file gone, this Install counts as a first install and issues start rather
        // than restart. The fail-start marker, created next, makes that start fail.
        fs::remove(unit);
        std::ofstream(StandInState() + "/fail-start");
        try {
            registrar.Install(spec);
            ADD_FAILURE() << "expected a failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Command failed (1): /bin/sh -c \"systemctl start "
                                   "'Orvantis.Default.ApplicationService'\" -> Failed to start "
                                   "Orvantis.Default.ApplicationService.service (test failure).\n");
        }
        // A failed start does not roll back the unit file that was written.
        EXPECT_TRUE(fs::exists(unit));
        // Removed so the AutoStart=false install below sees a systemctl that succeeds.
        fs::remove(StandInState() + "/fail-start");

        // AutoStart false: reloaded, neither enabled nor started.
        fs::remove(StandInState() + "/calls.log");
        lines.clear();
        MakeFile("/opt/orvantis/upd/Upd", 0755);
        // This spec has no WorkingDirectory or timeouts, and AutoStart false.
        registrar.Install({.Name = "Orvantis.Default.UpdateService", .BinaryPath = "/opt/orvantis/upd/Upd",
                           .User = "orvantis", .AutoStart = false});
        // calls.log was cleared above, so only this Install's calls appear: a reload without
        // enable or start.
        EXPECT_EQ(ReadText(StandInState() + "/calls.log"), "daemon-reload\n");
        EXPECT_EQ(Collect(lines, "[svc] "),
                  std::vector<std::string>{"[svc] registered Orvantis.Default.UpdateService (unit=/etc/systemd/system/"
                                           "Orvantis.Default.UpdateService.service) — NOT started (AutoStart=false)"});
    });
}

// The rerun of an install whose run was cut after it handed the home of
// the account it made over and before it set the home's mode (0700 left):
// a home holding no more than setup's copy of the skeleton gets the mode the
// install gives a home; one holding more (the account wrote into it, or the
// skeleton changed since) keeps 0700, and one "[warn]" line names it and the
// command that would give it that mode.
TEST(ServiceRegistrarTest, AHomeHandedOverByACutRunGetsItsModeOrIsNamed) {
    using Setup::Platform::Linux::ServiceAccount;
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        // One case per kind of change made between the cut run and the rerun.
        struct Row {
            const char* Name;
            const char* Account;  // each its own: a "[warn]" line is said once a run
            const char* Since;    // run after the cut, before the rerun
            const char* Holds;    // what the home holds beyond setup's copy; none: the mode is set
        };
        const Row rows[] = {
            {"nothing since", "cutmodea", "true", nullptr},
            {"the account wrote into its home", "cutmodeb", "echo rows > /var/lib/cutmodeb/state",
             "what this install did not put there (state)"},
            // Setup's copy, made from the skeleton as it was: said so.
            {"the skeleton changed", "cutmodec", "sed -i '1i # changed by an update' /etc/skel/.bashrc",
             "files that differ from today's skeleton (.bashrc), which setup copied there from the skeleton as it "
             "then was"},
        };
        // Filled by the first row and used in the later rows' expected warning text, so the row
        // without Holds must come first.
        std::string given;  // the mode the first row's home got
        for (const auto& row : rows) {
            SCOPED_TRACE(row.Name);
            const std::string account = row.Account;
            const std::string home = ServiceAccount::HomeOf(account);
            // The mark of the home is taken before useradd, and useradd -M creates no home.
            // FinishHome then fills the home and hands it over the way a first run would.
            const auto mark = ServiceAccount::BeginHome(account);
            const auto uid = ServiceAccount::FreeSystemUid();
            ASSERT_TRUE(uid);
            ASSERT_EQ(std::system(("useradd --system -u " + std::to_string(*uid) + " -M -d " + home + " " + account)
                                      .c_str()),
                      0);
            const auto ids = ServiceAccount::Ids(account);
            ASSERT_TRUE(ids);
            std::string problems;
            ServiceAccount::FinishHome(account, mark, ids->first, ids->second, problems);
            ASSERT_EQ(problems, "");
            // Setting 0700 recreates the state a cut run leaves behind, and row.Since then changes
            // the home or the skeleton.
            ASSERT_EQ(std::system(("chmod 700 " + home + " && " + row.Since).c_str()), 0);

            std::vector<std::string> lines;
            ServiceRegistrar::AccountPlan plan;
            plan.Report = [&](const std::string& l) { lines.push_back(l); };
            // These flags and Recorded tell EnsureSystemUserExists that this install made the
            // account and filled its home. Device, inode and birth identify that exact directory.
            plan.FinishRecordedHome = true;
            plan.HomeFillRecorded = true;
            plan.Recorded = {.Uid = ids->first, .Gid = ids->second, .Home = home, .HomeDevice = mark.Device,
                             .HomeInode = mark.Inode, .HomeBirth = mark.Birth};
            ServiceRegistrar::EnsureSystemUserExists(account, plan);
            // Called a second time to show that the warning is said once per run, not once per
            // call.
            ServiceRegistrar::EnsureSystemUserExists(account, plan);  // the next unit's look at it
            struct stat st {};
            ASSERT_EQ(::stat(home.c_str(), &st), 0);
            const auto warns = Collect(lines, "[warn]");
            if (!row.Holds) {
                EXPECT_NE(st.st_mode & 07777, 0700u);
                char octal[8];
                // Formatted as four octal digits, so a mode of 0750 would give "0750". That text
                // is reused in the expected chmod command.
                std::snprintf(octal, sizeof octal, "%04o", st.st_mode & 07777);
                given = octal;
                EXPECT_EQ(Collect(lines, "[svc-account] the home " + home),
                          std::vector<std::string>{"[svc-account] the home " + home + " of '" + account +
                                                   "' was handed over by an interrupted run of this install before "
                                                   "its mode was set: set now."});
                EXPECT_EQ(warns, std::vector<std::string>{});
            } else {
                EXPECT_EQ(st.st_mode & 07777, 0700u);
                // Exactly one warning, even after two calls. All captured lines are printed when
                // it fails.
                ASSERT_EQ(warns.size(), 1u) << ::testing::PrintToString(lines);
                EXPECT_EQ(warns[0], "[warn] [svc-account] the home " + home + " of '" + account +
                                        "' keeps mode 0700, not the " + given +
                                        " setup gives a home: a run of this install may have been cut after it "
                                        "handed the home over, and it holds " +
                                        row.Holds + ", so its mode is left as it is. To give it that mode, run "
                                        "as root: chmod " + given + " " + home);
            }
        }
    });
}

namespace {
// The pid the systemctl stand-in recorded for the unit it launched; 0 without one.
int LaunchedPid(const std::string& unit) {
    // Returns 0 when no pid file exists, since the read then fails and pid keeps its initial
    // value.
    std::ifstream in(StandInState() + "/" + unit + ".service.pid");
    int pid = 0;
    in >> pid;
    return pid;
}
// The process's environment ("NAME=value" each), once it has begun its program.
std::vector<std::string> EnvironmentOf(int pid) {
    // Polls up to 200 times, 50 ms apart (about 10 s), until the environment includes the PATH
    // every unit sets. An empty vector means it never appeared.
    for (int i = 0; i < 200; ++i) {
        std::vector<std::string> vars;
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
        for (std::string var; std::getline(in, var, '\0');) vars.push_back(var);
        if (std::find(vars.begin(), vars.end(), "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin") !=
            vars.end())
            return vars;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}
// Gone, or a zombie nobody reaped yet.
bool Ended(int pid) {
    // The state letter follows the ") " that ends the command name. rfind is used because the name
    // itself may contain ")". An empty read means /proc no longer has the pid.
    std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
}
}  // namespace

// A unit file already there may run the process of an earlier install: the
// unit is restarted, and what runs then is a process of the new unit (its
// environment); a unit file made by this call is started as before.
TEST(ServiceRegistrarTest, InstallOverAUnitThatIsThereRestartsIt) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        const std::string name = "Orvantis.Default.WebPortal";
        MakeFile("/opt/orvantis/Web/Portal", 0755);
        // The file is rewritten as a script that execs sleep, so the launched service stays alive
        // with a pid that can be checked.
        std::ofstream("/opt/orvantis/Web/Portal") << "#!/bin/sh\nexec sleep 300\n";
        fs::create_directories(StandInState());
        // The launch marker makes systemctl really start the unit's command and record its pid.
        std::ofstream(StandInState() + "/launch");
        // No report callback is given; the tests below check only files and processes.
        ServiceRegistrar registrar;
        Spec spec{.Name = name, .BinaryPath = "/opt/orvantis/Web/Portal",
                  .Environment = "\"ASPNETCORE_URLS=http://127.0.0.1:5009\""};
        registrar.Install(spec);
        const int first = LaunchedPid(name);
        ASSERT_GT(first, 0);
        EXPECT_THAT(EnvironmentOf(first), ::testing::Contains("ASPNETCORE_URLS=http://127.0.0.1:5009"));

        // A new environment written over a unit that already exists must be seen by the process
        // that runs next.
        spec.Environment = "\"ASPNETCORE_URLS=http://127.0.0.1:5012\"";
        registrar.Install(spec);
        const int second = LaunchedPid(name);
        ASSERT_GT(second, 0);
        // Restart ended the first process and started a second one with the new environment.
        EXPECT_NE(second, first);
        EXPECT_TRUE(Ended(first));
        EXPECT_THAT(EnvironmentOf(second), ::testing::Contains("ASPNETCORE_URLS=http://127.0.0.1:5012"));
        // The second Install issues restart instead of start because the unit file was already
        // there.
        EXPECT_EQ(ReadText(StandInState() + "/calls.log"),
                  "daemon-reload\nenable " + name + "\nstart " + name + "\n"
                  "daemon-reload\nenable " + name + "\nrestart " + name + "\n");

        // Over a unit that is not running (stopped by the operator): restarted
        // all the same, which starts it. A restart that fails is reported as such.
        ASSERT_EQ(std::system(("systemctl stop " + name).c_str()), 0);
        // With the unit stopped, Install still issues restart. The fail-restart marker, created
        // next, makes that restart fail.
        std::ofstream(StandInState() + "/fail-restart");
        try {
            registrar.Install(spec);
            ADD_FAILURE() << "expected a failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), ("Command failed (1): /bin/sh -c \"systemctl restart '" + name +
                                    "'\" -> Failed to restart " + name + ".service (test failure).\n").c_str());
        }
        fs::remove(StandInState() + "/fail-restart");
        // With the marker gone, the same restart brings the stopped unit up again.
        registrar.Install(spec);
        EXPECT_GT(LaunchedPid(name), 0);
        EXPECT_TRUE(fs::exists(StandInState() + "/" + name + ".service.active"));
    });
}

TEST(ServiceRegistrarTest, InstallRefusesSpecsBeforeTouchingAnything) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        MakeFile("/opt/o/App", 0755);
        // An extra uid-0 account lets the test check that a User is refused for uid 0, not only
        // for the name "root".
        std::ofstream("/etc/passwd", std::ios::app) << "toor:x:0:0::/root:/bin/sh\n";
        ServiceRegistrar registrar;
        const Spec good{.Name = "Orvantis.A.App", .BinaryPath = "/opt/o/App", .User = "svc"};
        struct Case {
            Spec spec;
            // An empty message means only the exception type is checked.
            std::string message;  // empty: only the kind is checked
        } cases[] = {
            {{.Name = " ", .BinaryPath = "/opt/o/App"}, "Service name is required."},
            {{.Name = "Orvantis.A.App", .BinaryPath = ""}, "Binary path is required."},
            {{.Name = "../x", .BinaryPath = "/opt/o/App"}, ""},
            {{.Name = "-x", .BinaryPath = "/opt/o/App"}, ""},
            {{.Name = "Orvantis.A.App", .Description = "a\nb", .BinaryPath = "/opt/o/App", .User = "svc"}, ""},
            {{.Name = "Orvantis.A.App", .BinaryPath = "/opt/o/App\" \"--evil", .User = "svc"}, ""},
            {{.Name = "Orvantis.A.App", .BinaryPath = "/opt/o/App", .User = "a\"b"}, ""},
            {{.Name = "Orvantis.A.App", .BinaryPath = "/opt/o/App", .User = "root"}, ""},
            {{.Name = "Orvantis.A.App", .BinaryPath = "/opt/o/App", .User = "toor"}, ""},
        };
        // Every case must throw invalid_argument. Any other exception type fails the test, and a
        // normal return is reported through ADD_FAILURE.
        for (const auto& c : cases) {
            try {
                registrar.Install(c.spec);
                ADD_FAILURE() << c.spec.ToString();
            } catch (const std::invalid_argument& e) {
                if (!c.message.empty()) {
                    EXPECT_EQ(std::string(e.what()), c.message);
                }
            }
        }
        // Validation runs before any side effect: no account, no unit, no polkit rule and no
        // systemctl call.
        EXPECT_EQ(::getpwnam("svc"), nullptr);
        EXPECT_FALSE(fs::exists("/etc/systemd/system/Orvantis.A.App.service"));
        EXPECT_FALSE(fs::exists("/etc/polkit-1/rules.d/49-orvantis.rules"));
        EXPECT_FALSE(fs::exists(StandInState() + "/calls.log"));
        EXPECT_THROW(ServiceRegistrar::EnsureSystemUserExists("toor"), std::invalid_argument);
        EXPECT_THROW(ServiceRegistrar::EnsureSystemUserExists("x;id"), std::invalid_argument);
        // An empty user name is a no-op rather than an error.
        EXPECT_NO_THROW(ServiceRegistrar::EnsureSystemUserExists(""));
        // Unset fields print empty. AutoStart defaults to True and both timeouts to 90.
        EXPECT_EQ(good.ToString(),
                  "ServiceSpec { Name = Orvantis.A.App, DisplayName = , Description = , BinaryPath = /opt/o/App, "
                  "WorkingDirectory = , User = svc, Environment = , AutoStart = True, StopTimeoutSeconds = 90, "
                  "StartTimeoutSeconds = 90, MemoryHigh = , MemoryMax =  }");
    });
}

// Delete runs stop, disable, rm and daemon-reload as one shell command joined by ";", so each step
// runs even when an earlier one fails.
TEST(ServiceRegistrarTest, DeleteStopsDisablesAndRemovesTheUnit) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        const std::string unit = "/etc/systemd/system/Orvantis.A.WebPortal.service";
        std::ofstream(unit) << "[Service]\n";
        fs::create_directories(StandInState());
        // The .active and .enabled files make the unit look running and enabled before Delete.
        for (auto f : {".active", ".enabled"}) std::ofstream(StandInState() + "/Orvantis.A.WebPortal.service" + f);

        std::vector<std::string> lines;
        ServiceRegistrar registrar([&](const std::string& l) { lines.push_back(l); });
        registrar.Delete("Orvantis.A.WebPortal");
        EXPECT_FALSE(fs::exists(unit));
        EXPECT_FALSE(fs::exists(StandInState() + "/Orvantis.A.WebPortal.service.active"));
        EXPECT_FALSE(fs::exists(StandInState() + "/Orvantis.A.WebPortal.service.enabled"));
        EXPECT_EQ(ReadText(StandInState() + "/calls.log"),
                  "stop Orvantis.A.WebPortal\ndisable Orvantis.A.WebPortal\ndaemon-reload\n");
        const std::string line = "/bin/sh -c \"systemctl stop 'Orvantis.A.WebPortal'; systemctl disable "
                                 "'Orvantis.A.WebPortal'; rm -f '/etc/systemd/system/Orvantis.A.WebPortal.service'; "
                                 "systemctl daemon-reload\"";
        // One "[host]" line and one "[exec]" line giving the full command and its exit status.
        EXPECT_EQ(lines, (std::vector<std::string>{"[host] delete: Orvantis.A.WebPortal",
                                                   "[exec] " + line + " -> exit=0"}));

        // A unit systemd does not know: stop and disable fail, the delete
        // still succeeds and shows their errors.
        std::ofstream(StandInState() + "/fail-stop-Orvantis.B.WebPortal.service");
        // Per-unit markers make stop and disable fail for this unit only.
        std::ofstream(StandInState() + "/fail-disable-Orvantis.B.WebPortal.service");
        lines.clear();
        EXPECT_NO_THROW(registrar.Delete("Orvantis.B.WebPortal"));
        ASSERT_EQ(lines.size(), 2u);
        // The exit is still 0 because the last command succeeds. Both error messages are joined by
        // a newline, and the final newline is trimmed.
        EXPECT_EQ(lines[1].substr(lines[1].find(" -> ")),
                  " -> exit=0 stderr=Failed to stop Orvantis.B.WebPortal.service (test failure).\n"
                  "Failed to disable Orvantis.B.WebPortal.service (test failure).");

        lines.clear();
        // Names with "..", spaces or shell characters, and the empty name, throw before anything
        // is reported.
        for (auto bad : {"../x", "", "a b", "x;rm -rf /"})
            EXPECT_THROW(registrar.Delete(bad), std::invalid_argument) << bad;
        EXPECT_TRUE(lines.empty());
    });
}

// An instance's environment is rewritten in its unit alone: the unit's own
// Environment= line is replaced (added before PATH, or first in [Service],
// when it has none), every other line stays, "%" is escaped, and a unit that
// does not exist is left alone.
TEST(ServiceRegistrarTest, ReplaceEnvironmentRewritesOnlyTheUnitsOwnLine) {
    // Each case writes a unit, replaces its Environment value, and checks the exact text, the mode
    // 0644 and a single report line.
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        const std::string path = "Environment=PATH=/usr/bin\n";
        const struct {
            const char* Name;
            std::string Before, After;
        } cases[] = {
            {"own line replaced", "[Service]\nUser=u\nEnvironment=\"A=1\"\n" + path + "ExecStart=/x\n",
             "[Service]\nUser=u\nEnvironment=\"B__C=50%%\"\n" + path + "ExecStart=/x\n"},
            {"added before PATH", "[Service]\n" + path + "ExecStart=/x\n",
             "[Service]\nEnvironment=\"B__C=50%%\"\n" + path + "ExecStart=/x\n"},
            {"added first in [Service]", "[Unit]\nDescription=d\n\n[Service]\nExecStart=/x\n",
             "[Unit]\nDescription=d\n\n[Service]\nEnvironment=\"B__C=50%%\"\nExecStart=/x\n"},
        };
        const std::string unit = "/etc/systemd/system/Orvantis.A.ApplicationService.service";
        fs::create_directories(StandInState());
        for (const auto& c : cases) {
            std::ofstream(unit, std::ios::trunc) << c.Before;
            std::vector<std::string> lines;
            ServiceRegistrar registrar([&](const std::string& l) { lines.push_back(l); });
            // The value's "%" is doubled in the file, as in the unit text BuildUnitText writes.
            EXPECT_TRUE(registrar.ReplaceEnvironment("Orvantis.A.ApplicationService", "\"B__C=50%\"")) << c.Name;
            EXPECT_EQ(ReadText(unit), c.After) << c.Name;
            EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
                << c.Name;
            EXPECT_EQ(lines, std::vector<std::string>{"[host] environment: Orvantis.A.ApplicationService"}) << c.Name;
        }
        // One daemon-reload per successful replace, three in all.
        EXPECT_EQ(ReadText(StandInState() + "/calls.log"), "daemon-reload\ndaemon-reload\ndaemon-reload\n");
        // A missing unit makes ReplaceEnvironment return false without creating the file.
        EXPECT_FALSE(ServiceRegistrar().ReplaceEnvironment("Orvantis.Missing.ApplicationService", "\"X=1\""));
        EXPECT_FALSE(fs::exists("/etc/systemd/system/Orvantis.Missing.ApplicationService.service"));
    });
}
