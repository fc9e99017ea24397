// What an operator sees of a run on the built binary, inside the sandbox:
// messages that say what was found and what to do next, the reason of every
// stop in the daily log, the closing summary as lines at the terminal and in
// the install log, and reruns over an existing or unfinished instance.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/ConsoleStandIn.h"
#include "support/FakeMainServer.h"
#include "support/FrameworkReleaseFixture.h"
#include "support/HeldPort.h"
#include "support/InstallRoutes.h"
#include "support/LoopbackHttpServer.h"
#include "support/Markers.h"
#include "support/Sandbox.h"
#include "support/TemplateInstall.h"
#include "support/ZipWriter.h"

namespace fs = std::filesystem;
using TestSupport::InstallRoute;
using TestSupport::RouteFixtures;
using TestSupport::RunResult;
using TestSupport::Sandbox;
using Setup::Tests::LoopbackHttpServer;

namespace {

const std::string kRoot = "/opt/orvantis";
const std::string kRule = "========================================================";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every daily log beside the binary, concatenated.
std::string DailyLog(const Sandbox& sb) {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sb.BinDir() + "/logs", ec))
        all += TestSupport::ReadWholeFile(e.path().string());
    return all;
}

// Terminal output without colour sequences, split at its line ends.
std::vector<std::string> TerminalLines(const std::string& out) {
    std::string text;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
            i = out.find('m', i);
            if (i == std::string::npos) break;
            continue;
        }
        if (out[i] != '\r') text += out[i];
    }
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
        lines.push_back(text.substr(start, at - start));
    lines.push_back(text.substr(start));
    return lines;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The line that begins with prefix; empty when none does.
std::string LineStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& line : lines)
        if (line.rfind(prefix, 0) == 0) return line;
    return {};
}

}  // namespace

// Each stop or notice, as automation (JSON) or an operator (terminal) meets
// it: the words that say what to do, the result code and exit code scripts
// rely on, and the reason in the daily log the failure block points to.
TEST(OperatorView, MessagesSayWhatWasFoundAndWhatToDo) {
    HeldPort closed(false);
    const std::string base = "http://127.0.0.1:" + std::to_string(closed.port);
    struct Case {
        std::string what;
        std::function<void(const Sandbox&)> plant;
        std::vector<std::string> args;
        // Empty: not on a terminal.
        std::vector<std::pair<std::string, std::string>> answers;
        int exitCode;
        std::string code;  // of the result record; empty on a terminal
        std::vector<std::string> shown;
        std::vector<std::string> notShown;
        std::vector<std::string> logged;
        // Added to the run's environment.
        std::map<std::string, std::string> env = {};
    };
    const std::string manifest = kRoot + "/Setup/instance-Default.json";
    // A server that answers over HTTP but is no MAIN: its identity gate gives a page.
    LoopbackHttpServer notAMain;
    notAMain.On(Setup::Tests::FakeMainServer::IdentityPath,
                [](const Setup::Tests::TestRequest&) { return Setup::Tests::TestResponse::Json(200, "<html>hi</html>"); });
    const Case cases[] = {
        {"no --accept-eula without a terminal",
         {},
         {"--json", "--telemetry-disable", "--base-url", base},
         {},
         2,
         "EULA_REQUIRED",
         {"--accept-eula is required when input is not interactive"},
         {},
         {"[ERROR] Install stopped (EULA_REQUIRED): --accept-eula is required when input is not interactive"}},
        {"agreement refused at the terminal",
         {},
         {"--telemetry-disable", "--skip-services", "--base-url", base},
         {{"Do you accept the agreement?", "n"}},
         2,
         "",
         {"reason : The licence agreement was not accepted, so nothing was installed. Run setup again and accept it, "
          "or pass --accept-eula.",
          "code   : EULA_REJECTED"},
         {"An unexpected error occurred."},
         {"[ERROR] Install stopped (EULA_REJECTED): The licence agreement was not accepted"}},
        {"mistyped options and a stray word are named and ignored",
         {},
         {"--json", "--accept-eula", "--skip-services", "--telemetry-disable", "--instal-dir", "/srv/x", "instal",
          "--base-url", base, "--mode", "bogus"},
         {},
         2,
         "INVALID_MODE",
         {"[warn] unknown option '--instal-dir' ignored", "[warn] unknown option 'instal' ignored"},
         {"unknown option '--mode'", "unknown option '--base-url'", "unknown option 'bogus'", "'/srv/x'"},
         {"[ERROR] Install stopped (INVALID_MODE): Invalid --mode 'bogus'"}},
        {"uninstall of a name nothing is installed under",
         {},
         {"uninstall", "--json", "--instance", "Nope", "--yes-please"},
         {},
         0,
         "OK",
         {"Nothing was found for instance 'Nope' under /opt/orvantis: no install manifest, no service and no instance "
          "directory of that name, so nothing was removed.",
          "[warn] unknown option '--yes-please' ignored"},
         {"falling back to derived names", "Uninstall script not found", "unknown option 'uninstall'"},
         {}},
        {"uninstall of an installed name typed in another letter case",
         [&](const Sandbox& sb) {
             sb.WriteFile(manifest, R"({"schemaVersion":2,"instanceName":"Default","status":"complete"})", 0600);
         },
         {"uninstall", "--json", "--instance", "default", "--delete-files", "--dry-run"},
         {},
         0,
         "OK",
         {"[input] Instance name 'default' matches the installed instance 'Default'.",
          "Using install manifest for instance 'Default'.", "[dry-run] Would remove: services, files"},
         {"No install manifest"},
         {}},
        {"uninstall by derived names when only the instance directory is left",
         [](const Sandbox& sb) { sb.WriteFile(kRoot + "/Apps/Instance/Left/instance.json", "{}"); },
         {"uninstall", "--json", "--instance", "Left"},
         {},
         0,
         "OK",
         {"No install manifest for instance 'Left'; falling back to derived names.",
          "Uninstall script not found (" + kRoot +
              "/Services/Application Service/Scripts/uninstall-instance.sh) - removing in-process by the derived "
              "names."},
         {"recovering in-process from the install manifest", "Nothing was found"},
         {}},
        {"uninstall without an instance name",
         {},
         {"uninstall", "--json"},
         {},
         2,
         "MISSING_ARGUMENT",
         {"uninstall requires --instance <name>."},
         {},
         {"[ERROR] uninstall requires --instance <name>."}},
        {"an unfinished earlier install: the remedy within the failure block's width",
         [&](const Sandbox& sb) {
             sb.WriteFile(manifest, R"({"schemaVersion":2,"instanceName":"Default","status":"partial"})", 0600);
         },
         {"--accept-eula", "--skip-services", "--telemetry-disable", "--base-url", base},
         {},
         2,
         "",
         {"  reason : The previous install of this instance did not finish (install manifest \"partial\"). Fix what "
          "stopped it, then rerun with --force, or run `uninstall --instance Default` first.\n",
          "  code   : ALREADY_INSTALLED\n"},
         {},
         {"[ERROR] Install stopped (ALREADY_INSTALLED): The previous install of this instance did not finish"}},
        // ---- Second pass: texts that say only what was found, in the operator's terms.
        {"an install directory that cannot be used is named",
         {},
         {"--json", "--accept-eula", "--skip-services", "--telemetry-disable", "--base-url", base, "--install-dir",
          "opt/relative"},
         {},
         2,
         "INSTALL_DIR_NOT_WRITABLE",
         {"Install directory 'opt/relative': Is not an absolute path; give the full path from \"/\"."},
         {},
         {"[ERROR] Install inputs rejected (INSTALL_DIR_NOT_WRITABLE): Install directory 'opt/relative': "}},
        {"no store address configured",
         {},
         {"--json", "--accept-eula", "--skip-services", "--telemetry-disable", "--base-url", base},
         {},
         1,
         "INSTALL_ERROR",
         {"SETUP-E006: No store address is configured (\"Framework:StoreBaseUrl\" in appsettings.json beside the "
          "installer), so the framework cannot be downloaded. Set the store address there, or install from a payload "
          "archive with --offline --payload <zip>.",
          "[warn] signature verification skipped, reason: no key \u2014 SetupCrypto:StorePublicKeyBase64 is empty"},
         {"bad/illegal", "missing URL", "ISignerKeyProvider", "wires no"},
         {"[ERROR] Install failed: SETUP-E006: No store address is configured"},
         {{"FAKE_DOTNET_RUNTIMES", TestSupport::kHostRuntimes}}},
        {"a MAIN address that answers with a page, not an identity",
         {},
         {"--json", "--accept-eula", "--skip-services", "--telemetry-disable", "--base-url", base, "--secondary",
          "--instance-name", "Branch", "--main-url", notAMain.BaseUrl()},
         {},
         2,
         "MAIN_URL_NOT_ORVANTIS",
         {"(the Federation.Identity answer was not readable JSON)."},
         {"parse error", "parse_error", "json.exception", "syntax error"},
         {"[ERROR] Install inputs rejected (MAIN_URL_NOT_ORVANTIS): "}},
        {"licence question without its text",
         {},
         {"--telemetry-disable", "--skip-services", "--base-url", base},
         {{"Do you accept the agreement?", "n"}},
         2,
         "",
         {"The licence agreement text was not found at", "/packaging/EULA.txt",
          ". Read the agreement that came with this package before you answer."},
         {"License Agreement:"},
         {"[ERROR] Install stopped (EULA_REJECTED)"}},
        {"an instance name that reads as a path is refused by install",
         {},
         {"--json", "--accept-eula", "--skip-services", "--telemetry-disable", "--base-url", base, "--instance-name",
          "../evil"},
         {},
         2,
         "INSTANCE_NAME_INVALID",
         {"Instance name '../evil' is not a valid instance name: '/', '\\', '..' and control characters are refused; "
          "use letters and digits."},
         {"normalised to 'evil'"},
         {"[ERROR] Install inputs rejected (INSTANCE_NAME_INVALID): Instance name '../evil'"}},
        {"... and by uninstall",
         {},
         {"uninstall", "--json", "--instance", "../evil"},
         {},
         2,
         "INVALID_ARGUMENT",
         {"Instance name '../evil' is not a valid instance name: use the letters and digits it was installed under."},
         {"normalised to 'evil'"},
         {"[ERROR] Instance name '../evil' is not a valid instance name"}},
        // ---- End of the second pass.
        {"usage examples",
         {},
         {"--help"},
         {},
         0,
         "",
         {"  --time-zone <IANA>        instance display timezone (for example Europe/Berlin)\n",
          "  --locale <BCP47>          instance locale (for example de-DE)\n"},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sb;
        if (c.plant) c.plant(sb);
        const TestSupport::RunOptions options{.Env = c.env};
        const auto r = c.answers.empty() ? sb.Run(c.args, options) : sb.RunOnTerminal(c.args, c.answers, options);
        EXPECT_EQ(r.ExitCode, c.exitCode) << r.Stdout << r.Stderr;
        std::string seen = r.Stdout + r.Stderr;
        if (!c.code.empty()) {
            ASSERT_TRUE(r.Result()) << r.Stdout;
            EXPECT_EQ(Code(r), c.code);
            const auto& error = (*r.Result())["error"];
            if (!error.is_null()) seen += "\n" + error.get<std::string>();
            for (const auto& m : r.ProgressMessages()) seen += "\n" + m;
        }
        for (const auto& text : c.shown) EXPECT_TRUE(Contains(seen, text)) << text << "\n" << seen;
        for (const auto& text : c.notShown) EXPECT_FALSE(Contains(seen, text)) << text << "\n" << seen;
        const auto log = DailyLog(sb);
        for (const auto& text : c.logged) EXPECT_TRUE(Contains(log, text)) << text << "\n" << log;
    }
}

// A payload refused once the install has begun (its manifest missing)
// leaves an unfinished install; its failure block names the per-install log,
// the corrected rerun is told that the earlier install did not finish and how
// to retry, and the retry with --force reports the framework version it
// installed.
TEST(OperatorView, AFailedInstallIsNamedOnItsRerunAndRetriedWithForce) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Sandbox sb;
    const auto ports = TestSupport::PickPorts();
    TestSupport::PayloadShape shape;
    shape.FrameworkManifest = false;
    TestSupport::WritePayloadZip(sb.HostPath("/root/no-manifest.zip"), shape);
    TestSupport::RouteInstallSpec spec{.Route = InstallRoute::Offline, .Payload = "/root/no-manifest.zip",
                                       .Ports = ports};
    auto prepared = TestSupport::PrepareInstall(sb, spec);
    prepared.Args.erase(std::find(prepared.Args.begin(), prepared.Args.end(), "--json"));
    const auto failed = sb.Run(prepared.Args, prepared.Options);
    EXPECT_EQ(failed.ExitCode, 1) << failed.Stdout << failed.Stderr;
    EXPECT_TRUE(Contains(failed.Stderr, "  code   : INSTALL_ERROR\n")) << failed.Stderr;
    EXPECT_TRUE(Contains(failed.Stderr, "  install log: " + kRoot + "/Logs/setup-install-")) << failed.Stderr;
    EXPECT_TRUE(Contains(DailyLog(sb), "[ERROR] Install failed: ")) << DailyLog(sb);
    ASSERT_TRUE(sb.Exists(kRoot + "/Setup/instance-Default.json"));

    spec.Payload.clear();
    const auto again = TestSupport::InstallByRoute(sb, spec);
    EXPECT_EQ(again.ExitCode, 2) << again.Stdout << again.Stderr;
    ASSERT_EQ(Code(again), "ALREADY_INSTALLED") << again.Stdout;
    EXPECT_EQ((*again.Result())["failureCode"], "ALREADY_INSTALLED");
    const std::string error = (*again.Result())["error"];
    EXPECT_TRUE(Contains(error, "The previous install of this instance did not finish")) << error;
    EXPECT_TRUE(Contains(error, "rerun with --force")) << error;
    EXPECT_TRUE(Contains(DailyLog(sb), "[ERROR] Install stopped (ALREADY_INSTALLED): The previous install"));

    spec.Force = true;
    const auto retried = TestSupport::InstallByRoute(sb, spec);
    ASSERT_EQ(Code(retried), "OK") << retried.Stdout << retried.Stderr;
    EXPECT_EQ(retried.ExitCode, 0);
    const auto& version = RouteFixtures::Shared().Version();
    ASSERT_NE(version, "1.0.0");
    EXPECT_EQ((*retried.Result())["data"]["installedVersion"], version);
    // Machine output keeps the summary as one record, and it names the install log.
    size_t summaries = 0;
    for (const auto& m : retried.ProgressMessages()) {
        if (!Contains(m, "INSTALL COMPLETE")) continue;
        ++summaries;
        EXPECT_TRUE(Contains(m, "\n  INSTALL COMPLETE - instance 'Default'\n" + kRule + "\n")) << m;
        EXPECT_TRUE(Contains(m, "\n  Install log                       : " + kRoot + "/Logs/setup-install-")) << m;
    }
    EXPECT_EQ(summaries, 1u) << retried.Stdout;
}

// At a terminal the summary is shown as its lines, and the install log holds
// them line by line; a rerun without --force that the operator confirms
// keeps the instance on its own ports.
TEST(OperatorView, AtATerminalTheSummaryIsLinesAndAConfirmedRerunKeepsItsPorts) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Sandbox sb;
    const auto ports = TestSupport::PickPorts();
    const std::string mgmt = std::to_string(ports.Management);
    TestSupport::RouteInstallSpec spec{.Route = InstallRoute::Offline,
                                       .ExtraArguments = {"--environment", "Production"},
                                       .Ports = ports,
                                       .OnTerminal = true,
                                       .TerminalAnswers = {{"Is this the MAIN installation?", ""}, {"Instance name", ""}}};
    const auto first = TestSupport::InstallByRoute(sb, spec);
    EXPECT_EQ(first.ExitCode, 0) << first.Stdout;
    const auto lines = TerminalLines(first.Stdout);
    EXPECT_TRUE(HasLine(lines, kRule)) << first.Stdout;
    EXPECT_TRUE(HasLine(lines, "  INSTALL COMPLETE - instance 'Default'")) << first.Stdout;
    EXPECT_TRUE(HasLine(lines, "  Management UI (this machine)      : http://127.0.0.1:" + mgmt + "/")) << first.Stdout;
    EXPECT_TRUE(HasLine(lines, "  Remote access needs port " + mgmt + " open in the firewall.")) << first.Stdout;
    EXPECT_FALSE(Contains(first.Stdout, "\\n" + kRule)) << first.Stdout;

    const std::string logLine = LineStarting(lines, "  Install log                       : ");
    ASSERT_FALSE(logLine.empty()) << first.Stdout;
    const std::string installLog = logLine.substr(logLine.find(": ") + 2);
    EXPECT_EQ(installLog.rfind(kRoot + "/Logs/setup-install-", 0), 0u) << installLog;
    ASSERT_TRUE(sb.Exists(installLog)) << installLog;
    const std::string logged = sb.ReadFile(installLog);
    // Each line of the log: "yyyy-MM-dd HH:mm:ss.fff" and two blanks before the text.
    std::vector<std::string> texts;
    for (const auto& line : TerminalLines(logged))
        if (line.size() >= 25) texts.push_back(line.substr(25));
    for (const std::string& line : {std::string("  INSTALL COMPLETE - instance 'Default'"),
                                    "  Management UI (this machine)      : http://127.0.0.1:" + mgmt + "/", kRule})
        EXPECT_TRUE(HasLine(texts, line)) << line << "\n" << logged;
    EXPECT_FALSE(Contains(logged, "\\n  INSTALL COMPLETE")) << logged;

    // The rerun: the instance's own ports are offered to it, no port question
    // comes, and after "yes" it is reinstalled on them.
    spec.TerminalAnswers = {
        {"Is this the MAIN installation?", ""}, {"Instance name", ""}, {"Remove and reinstall?", "y"}};
    const auto rerun = TestSupport::InstallByRoute(sb, spec);
    EXPECT_EQ(rerun.ExitCode, 0) << rerun.Stdout;
    const std::string shown = std::to_string(ports.App) + "/" + std::to_string(ports.Workflow) + "/" + mgmt;
    EXPECT_TRUE(Contains(rerun.Stdout, "ports=" + shown)) << rerun.Stdout;
    EXPECT_FALSE(Contains(rerun.Stdout, "(suggesting ")) << rerun.Stdout;
    EXPECT_FALSE(Contains(rerun.Stdout, "PORT_IN_USE")) << rerun.Stdout;
    // Each line once, where it belongs: the host's lock is let go for the
    // question, just before it; what is installed where is said once the
    // answer is given; the ports the instance's own manifest reserves get no
    // line.
    const auto shownLines = TerminalLines(rerun.Stdout);
    const auto at = [&](const std::string& start) {
        return std::find_if(shownLines.begin(), shownLines.end(), [&](const std::string& l) {
            return l.find(start) != std::string::npos;
        });
    };
    const auto countOf = [&](const std::string& part) {
        return std::count_if(shownLines.begin(), shownLines.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    const auto question = at("An instance named 'Default' is already installed. Remove and reinstall?");
    const auto letGo = at("[INFO] The host's install lock is let go while a question waits for its answer.");
    const auto installing = at("Installing Default to " + kRoot + " on ports " + shown);
    ASSERT_NE(question, shownLines.end()) << rerun.Stdout;
    ASSERT_NE(letGo, shownLines.end()) << rerun.Stdout;
    EXPECT_EQ(letGo + 1, question) << rerun.Stdout;
    EXPECT_GT(installing, question) << rerun.Stdout;
    EXPECT_NE(installing, shownLines.end()) << rerun.Stdout;
    EXPECT_EQ(countOf("The host's install lock is let go"), 1) << rerun.Stdout;
    EXPECT_EQ(countOf("Installing Default to "), 1) << rerun.Stdout;
    EXPECT_EQ(countOf("[ports] instance 'Default' under '" + kRoot + "' reserves"), 0) << rerun.Stdout;
    const auto manifest = nlohmann::json::parse(sb.ReadFile(kRoot + "/Setup/instance-Default.json"));
    EXPECT_EQ(manifest["status"], "complete");
    EXPECT_NE(manifest.dump().find(std::to_string(ports.App)), std::string::npos) << manifest.dump();
    EXPECT_NE(manifest.dump().find(mgmt), std::string::npos) << manifest.dump();

    // Ctrl-C at the reinstall question: the instance stays as it was, and the
    // run says so rather than that nothing was installed.
    const std::string before = sb.ReadFile(kRoot + "/Setup/instance-Default.json");
    spec.TerminalAnswers.back().second = "\x03";
    const auto cut = TestSupport::InstallByRoute(sb, spec);
    EXPECT_EQ(cut.ExitCode, 130) << cut.Stdout;
    EXPECT_TRUE(Contains(cut.Stdout, "before it began installing: the existing installation was left as it was. Run "
                                     "setup again to reinstall it."))
        << cut.Stdout;
    EXPECT_FALSE(Contains(cut.Stdout, "nothing was installed")) << cut.Stdout;
    EXPECT_EQ(sb.ReadFile(kRoot + "/Setup/instance-Default.json"), before);
}

// Every run that opened an install log ends it with its outcome (code and
// message), and the failure block names that log: an install that failed
// (its payload holds no framework), one that was refused (a payload without
// its manifest), and one cut by Ctrl-C while no child runs (a MAIN's
// re-probe pause) or while one runs (with --json, whose record carries the
// planned ports).
TEST(OperatorView, TheInstallLogEndsWithTheRunsOutcome) {
    Setup::Tests::NoProxyEnvironment noProxy;
    enum class Cut { None, AtTheReprobePause, InDaemonReload };
    const struct Row {
        const char* What;
        std::string Payload;  // empty: the fixture's
        Cut Interrupt;
        bool Json;
        int ExitCode;
        std::string Code;
        std::string ReasonStart;
    } rows[] = {
        {"failed: a payload without a framework", "/root/hollow.zip", Cut::None, false, 1, "INSTALL_ERROR",
         "SETUP-E006: Offline payload contains neither Framework nor NuGetPackages directory."},
        {"refused: a payload without its manifest", "/root/no-manifest.zip", Cut::None, false, 1, "INSTALL_ERROR",
         "SETUP-E006: Offline payload carries NuGetPackages but no manifest.json"},
        {"interrupted while no child runs", "", Cut::AtTheReprobePause, false, 130, "INSTALL_INTERRUPTED",
         "The install was interrupted by signal 2"},
        {"interrupted while a child runs, --json", "", Cut::InDaemonReload, true, 130, "INSTALL_INTERRUPTED",
         "The install was interrupted by signal 2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.What);
        Sandbox sb;
        TestSupport::PrepareHost(sb);
        if (row.Payload == "/root/no-manifest.zip") {
            TestSupport::PayloadShape shape;
            shape.FrameworkManifest = false;
            TestSupport::WritePayloadZip(sb.HostPath(row.Payload), shape);
        }
        if (row.Payload == "/root/hollow.zip")
            TestSupport::WriteZip(sb.HostPath(row.Payload), {TestSupport::ZipFile("readme.txt", "no framework here")});
        auto prepared = TestSupport::PrepareInstall(
            sb, {.Route = InstallRoute::Offline, .Payload = row.Payload, .Ports = TestSupport::PickPorts()});
        if (!row.Json) prepared.Args.erase(std::find(prepared.Args.begin(), prepared.Args.end(), "--json"));
        std::string line = TestSupport::ShQuote(sb.SetupPath());
        for (const auto& a : prepared.Args) line += " " + TestSupport::ShQuote(a);
        // The MAIN's console, up while the instance's application host runs.
        TestSupport::ConsoleStandIn console(prepared.ManagementPort,
                                            TestSupport::ApplicationHostActive(sb, prepared.InstanceName));
        if (row.Interrupt != Cut::None) {
            // Ctrl-C once the run is at the step; the marker is waited for.
            std::string reached;
            if (row.Interrupt == Cut::AtTheReprobePause) {
                reached = "grep -qs 're-probing after' " + kRoot + "/Logs/setup-install-*.log";
            } else {
                const std::string controls = sb.FakeStateDir() + "/systemctl";
                fs::create_directories(controls);
                std::ofstream(controls + "/hang-daemon-reload") << "";
                reached = "[ -e " + TestSupport::ShQuote(controls + "/hanging-daemon-reload") + " ]";
            }
            line += " & p=$!; while kill -0 $p 2>/dev/null && ! " + reached + "; do sleep 0.05; done; kill -INT $p; "
                    "wait $p";
        }
        const auto r = sb.Shell(line, prepared.Options);
        EXPECT_EQ(r.ExitCode, row.ExitCode) << r.Stdout << r.Stderr;

        std::string installLog, reason;
        if (row.Json) {
            ASSERT_TRUE(r.Result()) << r.Stdout;
            EXPECT_EQ(Code(r), row.Code);
            const auto record = *r.Result();
            reason = record["error"].get<std::string>();
            EXPECT_EQ(record["ports"].dump(), "{\"app\":" + std::to_string(prepared.Ports.App) + ",\"workflow\":" +
                                                  std::to_string(prepared.Ports.Workflow) + ",\"management\":" +
                                                  std::to_string(prepared.Ports.Management) + "}");
            for (const auto& e : fs::directory_iterator(sb.HostPath(kRoot + "/Logs")))
                installLog = kRoot + "/Logs/" + e.path().filename().string();
        } else {
            const auto lines = TerminalLines(r.Stderr);
            EXPECT_TRUE(HasLine(lines, "  code   : " + row.Code)) << r.Stderr;
            reason = LineStarting(lines, "  reason : ");
            reason = reason.empty() ? reason : reason.substr(11);
            const std::string named = LineStarting(lines, "  install log: ");
            ASSERT_FALSE(named.empty()) << "the failure block names no install log\n" << r.Stderr;
            installLog = named.substr(15);
        }
        EXPECT_EQ(reason.rfind(row.ReasonStart, 0), 0u) << reason;
        ASSERT_TRUE(sb.Exists(installLog)) << installLog;
        auto logged = TerminalLines(sb.ReadFile(installLog));
        while (!logged.empty() && logged.back().empty()) logged.pop_back();
        ASSERT_FALSE(logged.empty());
        // "yyyy-MM-dd HH:mm:ss.fff" and two blanks, then the outcome.
        const std::string last = logged.back().size() > 25 ? logged.back().substr(25) : logged.back();
        const std::string outcome = "=== Install end: " + row.Code + " - ";
        EXPECT_EQ(last.rfind(outcome, 0), 0u) << last;
        EXPECT_TRUE(last.ends_with(" ===")) << last;
        // The same message as the failure's, up to the block's cut.
        const std::string shown = reason.substr(0, std::min<size_t>(reason.find('\n'), 150));
        EXPECT_EQ(last.substr(outcome.size(), shown.size()), shown) << last << "\n" << reason;
    }
}

// A secondary's summary against its units: every port a unit binds on all
// interfaces is named as reachable from other machines, every loopback one
// as internal. The summary is what operators set their firewalls from.
TEST(OperatorView, ASecondarysSummaryNamesEveryPortItsUnitsOpen) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    const auto ports = TestSupport::PickPorts();
    const auto r = TestSupport::InstallByRoute(
        sb, {.Route = InstallRoute::Offline, .InstanceName = "Branch", .MainUrl = main.BaseUrl(), .Ports = ports});
    ASSERT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
    std::string summary;
    for (const auto& m : r.ProgressMessages()) {
        if (Contains(m, "INSTALL COMPLETE")) summary = m;
        for (const char* internal : {"ISignerKeyProvider", "(or Vault)"}) EXPECT_FALSE(Contains(m, internal)) << m;
    }
    ASSERT_FALSE(summary.empty()) << r.Stdout;

    // Each endpoint a unit binds: "Kestrel__Endpoints__Http__Url=http://<host>:<port>" or ASPNETCORE_URLS.
    const std::regex endpoint(R"((kestrel__endpoints__http__url|aspnetcore_urls)=http://([^:/"\s]+):(\d+))",
                              std::regex::icase);
    std::map<int, std::string> bound;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sb.HostPath("/etc/systemd/system"), ec)) {
        if (!Contains(e.path().filename().string(), ".Branch.")) continue;
        const std::string unit = TestSupport::ReadWholeFile(e.path().string());
        for (std::sregex_iterator m(unit.begin(), unit.end(), endpoint), end; m != end; ++m)
            bound[std::stoi((*m)[3])] = (*m)[2];
    }
    ASSERT_EQ(bound[ports.App], "0.0.0.0") << "a secondary's app port is open to other machines";
    for (const auto& [port, host] : bound) {
        SCOPED_TRACE(std::to_string(port) + " on " + host);
        const std::string p = std::to_string(port);
        if (port != ports.App && port != ports.Workflow && port != ports.Management) continue;
        if (host == "0.0.0.0") {
            EXPECT_TRUE(Contains(summary, " port " + p + " listens on all interfaces")) << summary;
            EXPECT_FALSE(Contains(summary, "(" + p + ")")) << summary;
        } else if (host == "127.0.0.1") {
            EXPECT_TRUE(Contains(summary, " port " + p + " is loopback-only (127.0.0.1) and stays internal.")) << summary;
        }
    }
    EXPECT_FALSE(Contains(summary, "are loopback-only")) << summary;
}

// A home at the service account's path with no account: the stop names every
// way on, the one through the home first (make the account with that home),
// is logged once, and that way works: the account made by hand with that
// home is used as it is, and every file of the home stays.
TEST(OperatorView, AHomeWithoutItsAccountNamesTheWayThroughItAndThatWayWorks) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    const std::string home = "/var/lib/orvantis";
    sb.WriteFile(home + "/db/data", "rows");
    const TestSupport::RouteInstallSpec spec{.InstanceName = "Branch", .MainUrl = main.BaseUrl()};
    const auto refused = TestSupport::InstallByRoute(sb, spec);
    EXPECT_EQ(refused.ExitCode, 2) << refused.Stdout << refused.Stderr;
    ASSERT_EQ(Code(refused), "SERVICE_USER_HOME_IN_USE") << refused.Stdout;
    const std::string error = (*refused.Result())["error"];
    const std::string remedy = "Make the service account 'orvantis' yourself with home '" + home +
                               "', move that home away, or choose another --service-user, then run setup again";
    EXPECT_EQ(error.rfind(remedy, 0), 0u) << error;
    EXPECT_TRUE(Contains(error, "setup uses an existing account as it is")) << error;
    size_t errors = 0;
    for (const auto& line : TerminalLines(DailyLog(sb))) errors += Contains(line, "[ERROR]") ? 1 : 0;
    EXPECT_EQ(errors, 1u) << DailyLog(sb);
    EXPECT_TRUE(Contains(DailyLog(sb), "[ERROR] Install stopped (SERVICE_USER_HOME_IN_USE): " + remedy))
        << DailyLog(sb);
    // At a terminal the failure block, which cuts its reason after 200
    // characters, shows that way whole.
    auto atTerminal = spec;
    atTerminal.OnTerminal = true;
    atTerminal.TerminalAnswers = {{"Is this the MAIN installation?", ""},
                                  {"Installation type", ""},
                                  {"Instance name", ""},
                                  {"MAIN instance URL", ""}};
    const auto shown = TestSupport::InstallByRoute(sb, atTerminal);
    EXPECT_EQ(shown.ExitCode, 2) << shown.Stdout;
    const auto reason = LineStarting(TerminalLines(shown.Stdout), "  reason : ");
    EXPECT_EQ(reason.rfind("  reason : " + remedy, 0), 0u) << shown.Stdout;

    ASSERT_EQ(sb.Shell("/usr/sbin/useradd --system -M -d " + home + " orvantis && chown -R orvantis: " + home)
                  .ExitCode,
              0);
    const std::string uid = sb.Shell("getent passwd orvantis | cut -d: -f3").Stdout;
    const auto installed = TestSupport::InstallByRoute(sb, spec);
    EXPECT_EQ(Code(installed), "OK") << installed.Stdout << installed.Stderr;
    EXPECT_EQ(sb.ReadFile(home + "/db/data"), "rows");
    EXPECT_EQ(sb.Shell("getent passwd orvantis | cut -d: -f3").Stdout, uid);
    const auto manifest = nlohmann::json::parse(sb.ReadFile(kRoot + "/Setup/instance-Branch.json"));
    EXPECT_NE(manifest.value("serviceUserCreatedByInstall", false), true) << manifest.dump(2);
}

// A port a stopped instance of another root reserves, named by a port
// option: the refusal offers another port first, then the uninstall that
// frees it, last and bare, so that it pastes whatever the root holds (here a
// blank and backticks). Run as printed, at a terminal, that uninstall
// removes the instance and its files (its manifest with them), and the same
// install then ends OK.
TEST(OperatorView, AReservedPortsRefusalNamesTheUninstallThatFreesItAndThatUninstallDoes) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    const std::string root = "/srv/my `data`";
    const auto teal = TestSupport::InstallByRoute(sb, {.InstallDir = root, .InstanceName = "Teal"});
    ASSERT_EQ(Code(teal), "OK") << teal.Stdout << teal.Stderr;
    const int reserved = nlohmann::json::parse(sb.ReadFile(root + "/Setup/instance-Teal.json"))["ports"]["app"];
    auto ports = TestSupport::PickPorts();
    ports.App = reserved;
    const TestSupport::RouteInstallSpec spec{.Ports = ports};

    const auto refused = TestSupport::InstallByRoute(sb, spec);
    EXPECT_EQ(refused.ExitCode, 2) << refused.Stdout << refused.Stderr;
    ASSERT_EQ(Code(refused), "PORT_IN_USE") << refused.Stdout;
    const std::string error = (*refused.Result())["error"];
    const std::string command = "uninstall --instance Teal --install-dir '" + root + "' --all";
    EXPECT_EQ(error.rfind("Port " + std::to_string(reserved) + " is reserved by instance 'Teal' under '" + root + "' (",
                          0),
              0u)
        << error;
    EXPECT_NE(error.find("[SETUP-E005]. Choose a different port (--app-port / --workflow-port / --management-port), "
                         "or free this one by removing that instance and its files: " + command),
              std::string::npos)
        << error;
    ASSERT_TRUE(error.ends_with(": " + command)) << error;

    auto env = sb.Environment({});
    env.push_back("TERM=xterm");
    const auto removed = TestSupport::DriveTerminal(
        sb, {"/bin/sh", "-c", "exec " + TestSupport::ShQuote(sb.SetupPath()) + " " + command}, env, "",
        {{"Remove instance 'Teal'?", "y"}}, 120);
    EXPECT_EQ(removed.ExitCode, 0) << removed.Stdout;
    EXPECT_FALSE(sb.Exists(root + "/Setup/instance-Teal.json")) << removed.Stdout;

    const auto installed = TestSupport::InstallByRoute(sb, spec);
    EXPECT_EQ(Code(installed), "OK") << installed.Stdout << installed.Stderr;
    EXPECT_EQ(installed.ExitCode, 0);
    EXPECT_EQ((*installed.Result())["ports"]["app"], reserved) << installed.Stdout;
}

// The file system that holds the host's list of install roots is full (no
// room for one more file, or for the list's text): the install stops before
// its first manifest (and before it notes its start in the root) saying so
// and to free space there, not that something blocks the list.
TEST(OperatorView, AFullFileSystemUnderTheListOfRootsSaysToFreeSpace) {
    const std::string directory = "/var/lib/orvantis-setup";
    const struct {
        const char* Name;
        const char* Options;  // of the tmpfs mounted at the list's directory
        bool Fill;            // its one block taken by another file
    } rows[] = {
        {"no room for one more file", "size=64k,nr_inodes=1", false},
        {"no room for the list's text", "size=4k", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        Sandbox sb;
        TestSupport::PrepareHost(sb);
        const auto prepared = TestSupport::PrepareInstall(sb, {.ExtraArguments = {"--skip-services"}});
        std::string line = "mkdir -p " + directory + " && mount -t tmpfs -o mode=0755," + row.Options + " tmpfs " +
                           directory + (row.Fill ? " && head -c 4096 /dev/zero > " + directory + "/filler" : "") +
                           " && exec " + TestSupport::ShQuote(sb.SetupPath());
        for (const auto& a : prepared.Args) line += " " + TestSupport::ShQuote(a);
        const auto r = sb.Shell(line, prepared.Options);
        EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
        ASSERT_EQ(Code(r), "INSTALL_ERROR") << r.Stdout;
        const std::string error = (*r.Result())["error"];
        EXPECT_EQ(error.rfind("Free space on the file system that holds the host's list of install roots (" +
                                  directory + "), then run setup again: it is full",
                              0),
                  0u)
            << error;
        EXPECT_TRUE(Contains(error, "No space left on device")) << error;
        EXPECT_FALSE(sb.Exists(kRoot + "/Setup/instance-Default.json"));
        // Nor a note of its start: files made later are not taken for its own.
        EXPECT_FALSE(sb.Exists(kRoot + "/Setup/.install-unfinished-Default"));
    }
}

// The stops an operator meets at the install root's own path give their
// remedy whole in the failure block, long paths included: something mounted
// in a host directory, another user's link on the way to the root, a link
// that leads to nothing. Another user's directory (a home) is never taken
// from them first: another directory comes before the chown. A path the
// remedy gives as a command is quoted as a shell needs it; one the terminal
// shows escaped (a control character in it) is named by no command, and
// reaches the terminal escaped. The uninstall refuses such a root with its
// own next step: what makes the root trustworthy, then the same uninstall
// again (another directory holds nothing of the install).
TEST(OperatorView, TheRemedyOfAStopAtTheRootsPathFitsTheFailureBlock) {
    const std::string store = "/srv/storage/warehouse-east-production-cluster-02";
    const std::string again = ", then run the same uninstall again:";
    const struct {
        const char* Name;
        std::string Root;     // --install-dir
        std::string Prepare;  // /bin/sh commands run before setup, in its namespaces
        std::string Code, Remedy;
        std::string Removal = {};  // the uninstall's remedy, when not the install's
    } rows[] = {
        {"a host directory a mount point", store + "/orvantis-installation",
         "mkdir -p " + store + "/orvantis-installation/Web " + store + "/volume && mount --bind " + store +
             "/volume " + store + "/orvantis-installation/Web",
         "INSTALL_ERROR",
         "SETUP-E006: Unmount " + store +
             "/orvantis-installation/Web or mount it outside the install root, then run the same install again:"},
        {"another user's link", store + "/current-release/orvantis",
         "mkdir -p " + store + "/releases/2024-q3 && ln -s releases/2024-q3 " + store + "/current-release && chown -h "
             "nobody " + store + "/current-release",
         "INSTALL_DIR_UNTRUSTED",
         "Pass the directory " + store + "/current-release leads to, or a link of root's:"},
        {"another user's root", store + "/orvantis-installation",
         "mkdir -p " + store + "/orvantis-installation && chown nobody " + store + "/orvantis-installation",
         "INSTALL_DIR_UNTRUSTED",
         "Use another directory of root's, such as /opt/orvantis, or run chown root:root " + store +
             "/orvantis-installation if it is meant to be root's:",
         "Run chown root:root " + store + "/orvantis-installation if it is meant to be root's" + again},
        {"another user's home on the path", "/home/alice/orvantis",
         "mkdir -p /home/alice && chown nobody /home/alice", "INSTALL_DIR_UNTRUSTED",
         "Use another directory of root's, such as /opt/orvantis, or run chown root:root /home/alice if it is meant "
         "to be root's:",
         "Run chown root:root /home/alice if it is meant to be root's" + again},
        {"a path with a blank", "/srv/my data/orvantis", "mkdir -p '/srv/my data' && chmod 0777 '/srv/my data'",
         "INSTALL_DIR_UNTRUSTED", "Run chmod go-w '/srv/my data', or use another directory:",
         "Run chmod go-w '/srv/my data'" + again},
        {"a root others may write", store + "/orvantis-installation",
         "mkdir -p " + store + "/orvantis-installation && chmod 0777 " + store + "/orvantis-installation",
         "INSTALL_DIR_UNTRUSTED",
         "Run chmod go-w " + store + "/orvantis-installation, or use another directory:",
         "Run chmod go-w " + store + "/orvantis-installation" + again},
        {"a link to nothing", "/opt/orvantis-warehouse-east-production",
         "mkdir -p /opt && ln -s " + store + "/orvantis-installation /opt/orvantis-warehouse-east-production",
         "INSTALL_DIR_MISSING",
         "Create " + store + "/orvantis-installation or mount its disk, or pass an existing directory:",
         "Mount the disk " + store + "/orvantis-installation is on" + again},
        {"another user's directory with a newline in its name", "/srv/new\nline/orvantis",
         "d=$(printf '/srv/new\\nline') && mkdir -p \"$d\" && chown nobody \"$d\"", "INSTALL_DIR_UNTRUSTED",
         "Use another directory of root's, such as /opt/orvantis (no command: its name holds a control character): "
         "install directory '/srv/new\\nline/orvantis' refused: /srv/new\\nline is owned by nobody",
         "Make the refused directory root's and writable by its owner alone (no command: its name holds a control "
         "character)" + again},
    };
    // A newline in a path shows as its escape wherever the path is shown:
    // never as a line's end, nor as a blank in its place.
    const auto escapedWherever = [](const std::string& text, const std::string& root) {
        const auto newline = root.find('\n');
        if (newline == std::string::npos) return true;
        const std::string head = root.substr(0, newline);
        for (auto at = text.find(head); at != std::string::npos; at = text.find(head, at + 1))
            if (text.compare(at + head.size(), 2, "\\n") != 0) return false;
        return true;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        Sandbox sb;
        const auto prepared = TestSupport::PrepareInstall(sb, {.InstallDir = row.Root});
        std::string line = row.Prepare + " && exec " + TestSupport::ShQuote(sb.SetupPath());
        for (const auto& a : prepared.Args)
            if (a != "--json") line += " " + TestSupport::ShQuote(a);
        const auto r = sb.Shell(line, prepared.Options);
        const auto block = TerminalLines(r.Stderr);
        EXPECT_EQ(LineStarting(block, "  code   : "), "  code   : " + row.Code) << r.Stderr;
        // The reason as the block shows it (at most 200 characters): the
        // remedy is there whole.
        const std::string reason = LineStarting(block, "  reason : ");
        EXPECT_TRUE(reason.starts_with("  reason : " + row.Remedy)) << reason;
        EXPECT_TRUE(escapedWherever(r.Stdout + r.Stderr, row.Root)) << r.Stdout << r.Stderr;
        if (!row.Code.starts_with("INSTALL_DIR_")) continue;
        const auto removal =
            sb.Run({"uninstall", "--instance", "Default", "--install-dir", row.Root, "--all", "--yes"});
        const auto shown = TerminalLines(removal.Stderr);
        EXPECT_EQ(LineStarting(shown, "  code   : "), "  code   : " + row.Code) << removal.Stderr;
        if (row.Removal.empty())
            EXPECT_EQ(LineStarting(shown, "  reason : "), reason) << removal.Stderr;
        else
            EXPECT_TRUE(LineStarting(shown, "  reason : ").starts_with("  reason : " + row.Removal))
                << removal.Stderr;
        EXPECT_TRUE(escapedWherever(removal.Stdout + removal.Stderr, row.Root)) << removal.Stdout << removal.Stderr;
    }
}

// A run waiting for the host's install lock names its holder, and names the
// next one when another run takes the lock over (another pid, then another
// root and work), so the line never names a run that is gone; once the lock
// is free it installs.
TEST(OperatorView, TheWaitingLineNamesEachHolderInTurn) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    const std::string lockPath = sb.HostPath("/run/orvantis-setup.lock");
    fs::create_directories(sb.HostPath("/run"));
    // A holder as a run is one: its file at the lock's path, locked, with its
    // note; the next one's file replaces it there before the last lets go.
    auto hold = [&](const std::string& note) {
        const std::string made = lockPath + ".next";
        const int fd = ::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
        EXPECT_EQ(::write(fd, note.data(), note.size()), static_cast<ssize_t>(note.size()));
        EXPECT_EQ(::rename(made.c_str(), lockPath.c_str()), 0);
        return fd;
    };
    const struct {
        std::string Note;
        std::string Line;
    } holders[] = {
        {"4001\n/opt/first\n", "Waiting for another setup run (pid 4001) installing into /opt/first"},
        {"4002\n/opt/first\n", "Waiting for another setup run (pid 4002) installing into /opt/first"},
        {"4003\n/opt/second\nuninstall\n", "Waiting for another setup run (pid 4003) uninstalling from /opt/second"},
    };
    int held = hold(holders[0].Note);
    const auto prepared =
        TestSupport::PrepareInstall(sb, {.InstanceName = "Branch", .MainUrl = main.BaseUrl()});
    RunResult r;
    std::thread run([&] { r = sb.Run(prepared.Args, prepared.Options); });
    bool said = true;
    for (size_t i = 0; i < std::size(holders); ++i) {
        if (i > 0) {
            const int next = hold(holders[i].Note);
            ::close(held);
            held = next;
        }
        said = said && TestSupport::WaitUntil([&] { return Contains(DailyLog(sb), holders[i].Line); },
                                              std::chrono::seconds(60));
    }
    ::close(held);
    run.join();
    ASSERT_TRUE(said) << DailyLog(sb);
    EXPECT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
    std::vector<std::string> lines;
    for (const auto& m : r.ProgressMessages())
        if (m.starts_with("Waiting for another setup run")) lines.push_back(m);
    ASSERT_EQ(lines.size(), std::size(holders)) << r.Stdout;
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], holders[i].Line + ": installs on one host take turns.") << r.Stdout;
}
