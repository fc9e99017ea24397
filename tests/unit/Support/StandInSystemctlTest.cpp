// The systemctl stand-in: unit names resolve as systemd resolves them, its
// state directory must be the caller's own, it signals only processes it
// started itself, a unit it launches gets the environment systemd would give
// it, and it prints a unit's command as systemd does.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Setup.Core/Install/SharedHostSettings.h"
#include "Setup.Platform/ServiceRegistrar.h"
#include "support/Sandbox.h"

using TestSupport::Sandbox;

TEST(StandInSystemctl, UnitNamesResolveAsSystemdDoes) {
    struct Case {
        const char* name;
        const char* file;
    };
    const Case cases[] = {{"Orvantis.Default.ApplicationService", "Orvantis.Default.ApplicationService.service"},
                          {"Orvantis.Default.ApplicationService.service", "Orvantis.Default.ApplicationService.service"},
                          {"nginx", "nginx.service"},
                          {"nginx.service", "nginx.service"},
                          {"a.b.timer", "a.b.timer"},
                          {"a.b", "a.b.service"}};
    Sandbox sb(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sb.Shell("rm -rf \"$SETUP_FAKE_STATE/systemctl\" /etc/systemd/system/*");
        sb.WriteFile(std::string("/etc/systemd/system/") + c.file, "[Service]\nExecStart=/bin/true\n");
        const std::string n = TestSupport::ShQuote(c.name);
        auto r = sb.Shell("systemctl enable --now " + n + " && systemctl is-active " + n + " && systemctl is-enabled " +
                          n + " && systemctl show -p Id --value " + n + " && systemctl status " + n +
                          " | head -n 2 && systemctl restart " + n + " && systemctl reload " + n +
                          " && systemctl stop " + n + "; systemctl is-active " + n + "; echo rc=$?");
        const std::string file = c.file;
        EXPECT_EQ(r.Stdout, "active\nenabled\n" + file + "\n* " + file + "\n     Loaded: loaded (/etc/systemd/system/" +
                                file + "; enabled)\ninactive\nrc=3\n")
            << r.Stderr;
        auto list = sb.Shell("systemctl list-unit-files");
        if (file.ends_with(".service")) {
            EXPECT_EQ(list.Stdout, file + " enabled\n");
        }
    }
    auto missing = sb.Shell("systemctl start ghost");
    EXPECT_EQ(missing.ExitCode, 5);
    EXPECT_EQ(missing.Stderr, "Failed to start ghost.service: Unit ghost.service not found.\n");
    EXPECT_EQ(sb.Shell("systemctl restart ghost.timer").ExitCode, 5);
    EXPECT_EQ(sb.Shell("systemctl stop ghost").ExitCode, 5);
}

// A state directory that is not the caller's own is refused before anything
// is read from it: the process its pid file names lives on.
TEST(StandInSystemctl, RefusesAStateDirectoryThatIsNotTheCallersOwn) {
    struct Case {
        const char* what;
        const char* prepare;  // run with $d the state directory
    };
    const Case cases[] = {{"owned by another user", "chown 65534:65534 \"$d\""},
                          {"writable by others", "chmod 0777 \"$d\""},
                          {"writable by its group", "chmod 0770 \"$d\""},
                          {"a link to the caller's own", "mv \"$d\" \"$d.real\" && ln -s \"$d.real\" \"$d\""},
                          {"missing", "rm -r \"$d\""},
                          {"not named", "unset SETUP_FAKE_STATE"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sb(false);
        auto r = sb.Shell(std::string(R"(d=/tmp/state; mkdir -m 700 -p $d/systemctl
sleep 300 & victim=$!
echo "$victim token" > $d/systemctl/x.service.pid; touch $d/systemctl/x.service.active
export SETUP_FAKE_STATE=$d
)") + c.prepare + R"(
systemctl stop x; echo rc=$?
kill -0 $victim && echo alive)");
        EXPECT_EQ(r.Stdout, "rc=1\nalive\n") << r.Stderr;
        EXPECT_NE(r.Stderr.find("state directory"), std::string::npos) << r.Stderr;
    }
}

// Stop signals the unit's process only while it carries the token recorded
// when the stand-in started it; any other pid in the file is left alone.
TEST(StandInSystemctl, SignalsOnlyProcessesItStarted) {
    Sandbox sb(false);
    sb.WriteFile("/etc/systemd/system/own.service", "[Service]\nExecStart=/bin/sleep 301\n");
    auto r = sb.Shell(R"(s=$SETUP_FAKE_STATE/systemctl; mkdir -p $s; touch $s/launch
systemctl start own
for i in $(seq 50); do pgrep -fx '/bin/sleep 301' >/dev/null && { echo started; break; }; sleep 0.1; done
systemctl stop own
for i in $(seq 50); do pgrep -fx '/bin/sleep 301' >/dev/null || { echo stopped; break; }; sleep 0.1; done
sleep 302 & victim=$!
for content in "$victim" "$victim forged" "1" "$$ x"; do
  echo "$content" > $s/other.service.pid; touch $s/other.service.active
  systemctl stop other.service 2>/dev/null
  kill -0 $victim && echo alive
done)");
    EXPECT_EQ(r.Stdout, "started\nstopped\nalive\nalive\nalive\nalive\n") << r.Stderr;
}

// A launched unit gets the variables of all its Environment= lines as systemd
// reads them (several assignments a line, quotes anywhere in a word, the
// unit writer's escapes, "%%" as "%", a later value of a name winning, an
// empty line clearing), systemd's PATH unless the unit names one, and none of
// the caller's variables.
TEST(StandInSystemctl, ALaunchedUnitGetsItsEnvironmentAsSystemdReadsIt) {
    using Setup::Core::Install::SharedHostSettings;
    using Setup::Platform::ServiceRegistrar;
    const std::vector<SharedHostSettings::Assignment> written = {
        {"ASPNETCORE_URLS", "http://127.0.0.1:5012"}, {"Blanks", "a b  c"},       {"Quotes", "say \"hi\" 'there'"},
        {"Backslashes", "C:\\dir\\"},             {"Share", "50%"},            {"Lines", "one\ntwo\tthree"},
        {"Empty", ""}};
    std::vector<std::string> fromWriter;
    for (const auto& [name, value] : written) fromWriter.push_back(name + "=" + value);
    fromWriter.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    const std::string systemdPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin";

    struct Case {
        const char* what;
        std::string environment;  // the unit's Environment= lines
        std::vector<std::string> variables;
    };
    const std::string writerUnit = ServiceRegistrar::BuildUnitText(
        {.Name = "env", .BinaryPath = "/usr/bin/env", .Environment = SharedHostSettings::EnvironmentText(written, {})},
        "/usr/bin/env -0");
    const Case cases[] = {
        {"as the unit writer writes them", "", fromWriter},
        {"by hand",
         "Environment=A=1 B=\"two words\" 'C=single quoted' D=x\"y z\"w\n"
         "Environment=A=replaced E=50%% F=\\x41\\s\\\"\n"
         "Environment=NoValue =nameless G=\n",
         {"A=replaced", "B=two words", "C=single quoted", "D=xy zw", "E=50%", "F=A \"", "G=", systemdPath}},
        {"after an empty line", "Environment=A=1\nEnvironment=\nEnvironment=B=2\n", {"B=2", systemdPath}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sb(false);
        sb.WriteFile("/etc/systemd/system/env.service",
                     c.environment.empty() ? writerUnit
                                           : "[Service]\n" + c.environment + "ExecStart=/usr/bin/env -0\n");
        // The run waits for env's output (one write when it ends): its end
        // ends every process it started.
        auto r = sb.Shell(R"(s=$SETUP_FAKE_STATE/systemctl; mkdir -p $s; touch $s/launch
CALLERS_OWN=1 systemctl start env || exit
for i in $(seq 200); do [ -s $s/env.service.out ] && break; sleep 0.05; done)");
        ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
        const std::string text = TestSupport::ReadWholeFile(sb.FakeStateDir() + "/systemctl/env.service.out");
        const std::string token = "SETUP_FAKE_UNIT_TOKEN=";
        std::vector<std::string> variables;
        for (size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
            if (text.compare(at, token.size(), token) != 0) variables.push_back(text.substr(at, end - at));
        auto expected = c.variables;
        std::sort(expected.begin(), expected.end());
        std::sort(variables.begin(), variables.end());
        EXPECT_EQ(variables, expected) << text;
    }
}

// `show -p ExecStart --value` prints a unit's command as systemd does: the
// executable, then every argument unquoted and joined with plain blanks (a
// blank inside a path is not escaped), "%%" resolved as the unit is loaded
// and "$$" kept (systemd undoubles it only when it runs the command).
TEST(StandInSystemctl, PrintsExecStartAsSystemdDoes) {
    using Setup::Platform::ServiceRegistrar;
    struct Case {
        const char* what;
        std::string execStart;  // as the unit writer is given it
        std::string path, argv;
    };
    const std::string dll = "/srv/my data/Services/Application Service/Orvantis.Application.Service.dll";
    const std::string apphost = "/srv/my data/Services/Web Portal/Orvantis.Web.Portal";
    const Case cases[] = {
        {"the shared host and an assembly", "\"/usr/bin/dotnet\" \"" + dll + "\"", "/usr/bin/dotnet",
         "/usr/bin/dotnet " + dll},
        {"an apphost", "\"" + apphost + "\"", apphost, apphost},
        {"a percent sign and a dollar sign", "\"/usr/bin/dotnet\" \"/srv/a$b 50%/x.dll\"", "/usr/bin/dotnet",
         "/usr/bin/dotnet /srv/a$$b 50%/x.dll"},
    };
    Sandbox sb(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sb.WriteFile("/etc/systemd/system/x.service",
                     ServiceRegistrar::BuildUnitText({.Name = "x", .BinaryPath = c.path}, c.execStart));
        const auto r = sb.Shell("systemctl show -p ExecStart --value x");
        EXPECT_EQ(r.Stdout, "{ path=" + c.path + " ; argv[]=" + c.argv +
                                " ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; "
                                "status=0/0 }\n")
            << sb.ReadFile("/etc/systemd/system/x.service") << r.Stderr;
    }
}
