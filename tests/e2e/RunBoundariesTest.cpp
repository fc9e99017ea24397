// How a run of the built binary ends when the operator's day goes wrong,
// inside the sandbox: a second run on the same install root, a signal while a
// child runs, the instance's own manifest damaged, a daily log that cannot be
// written, instances removed in the order they were installed, and a service
// account or home the install did not make.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/FakeMainServer.h"
#include "support/HostSnapshot.h"
#include "support/InstallRoutes.h"
#include "support/KillPointInstalls.h"
#include "support/KillPoints.h"
#include "support/LoopbackHttpServer.h"
#include "support/StandInControls.h"
#include "support/TemplateInstall.h"
#include "Support/Time.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestSupport::HostSnapshot;
using TestSupport::InstallRoute;
using TestSupport::RunOptions;
using TestSupport::RunResult;
using TestSupport::Sandbox;
using TestSupport::ShQuote;

namespace {

const std::string kRoot = "/opt/orvantis";

// Every JSON line with a "success" member: a run has exactly one, the last.
size_t ResultRecords(const RunResult& r) {
    const auto objects = r.JsonObjects();
    return static_cast<size_t>(std::count_if(objects.begin(), objects.end(),
                                             [](const auto& o) { return o.contains("success"); }));
}

bool LastJsonIsTheResult(const RunResult& r) {
    const auto objects = r.JsonObjects();
    return !objects.empty() && objects.back().contains("success");
}

bool HasProgress(const RunResult& r, const std::string& part) {
    for (const auto& m : r.ProgressMessages())
        if (m.find(part) != std::string::npos) return true;
    return false;
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

using TestSupport::Control;
using TestSupport::Touch;
using TestSupport::WaitFor;

// The shell line that runs setup with args in the background, signals it
// once the tool's stand-in hangs in verb, and ends with setup's exit code.
std::string SignalledWhenHanging(const Sandbox& sb, const std::vector<std::string>& args, const std::string& verb,
                                 const std::string& signal, const std::string& tool = "systemctl") {
    std::string line = ShQuote(sb.SetupPath());
    for (const auto& a : args) line += " " + ShQuote(a);
    return line + " & p=$!; while [ ! -e " + ShQuote(Control(sb, "hanging-" + verb, tool)) +
           " ]; do sleep 0.05; done; kill -" + signal + " $p; wait $p";
}

// Read from the account database itself: the id stand-in may be held.
bool AccountExists(const Sandbox& sb) { return sb.Shell("getent passwd orvantis").ExitCode == 0; }

nlohmann::json Manifest(const Sandbox& sb, const std::string& name) {
    return nlohmann::json::parse(sb.ReadFile(kRoot + "/Setup/instance-" + name + ".json"));
}

bool ScopeRecorded(const nlohmann::json& manifest, const std::string& scope) {
    if (!manifest.contains("completedScopes")) return false;
    const auto& scopes = manifest["completedScopes"];
    return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

std::vector<std::string> UninstallArgs(const std::string& name) {
    return {"uninstall", "--instance", name, "--all", "--yes", "--json"};
}

// A finished secondary "Blue" in a fresh sandbox, to copy from.
class InstalledSecondary {
public:
    explicit InstalledSecondary(const std::string& mainUrl) {
        TestSupport::PrepareHost(sb_);
        const auto r = Install(sb_, mainUrl, false);
        EXPECT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
    }
    const Sandbox& Box() const { return sb_; }
    static RunResult Install(const Sandbox& sb, const std::string& mainUrl, bool force,
                             const std::string& name = "Blue") {
        return TestSupport::InstallByRoute(
            sb, {.Route = InstallRoute::Offline, .InstanceName = name, .MainUrl = mainUrl, .Force = force});
    }

private:
    Sandbox sb_;
};

}  // namespace

// Two runs on one install root: the first holds the root (here while the
// service stand-in hangs in it), the second waits its bounded time (10 s) and gives
// up with exit 2 naming the holder and what to do (wait, then run again; an
// install may choose another root), having written nothing; a second install
// waiting for the first says while it waits that it is the same root. The
// first then ends as it would have alone.
TEST(RunBoundaries, ASecondRunOnTheSameRootGivesUpAndTheFirstEndsAsAlone) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    const InstalledSecondary installed(main.BaseUrl());
    enum class Kind { Install, Uninstall };
    const struct Row {
        const char* Name;
        Kind First, Second;
        const char* HangVerb;
    } rows[] = {
        {"install/install", Kind::Install, Kind::Install, "enable"},
        {"install/uninstall", Kind::Install, Kind::Uninstall, "enable"},
        {"uninstall/install", Kind::Uninstall, Kind::Install, "stop"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        Sandbox sb;
        TestSupport::CopySandboxState(installed.Box(), sb);
        const auto prepared = TestSupport::PrepareInstall(
            sb, {.Route = InstallRoute::Offline, .InstanceName = "Blue", .MainUrl = main.BaseUrl(), .Force = true});
        auto runOf = [&](Kind kind) {
            return kind == Kind::Install ? sb.Run(prepared.Args, prepared.Options) : sb.Run(UninstallArgs("Blue"));
        };
        Touch(Control(sb, std::string("hang-") + row.HangVerb));
        RunResult first;
        std::thread winner([&] { first = runOf(row.First); });
        ASSERT_TRUE(WaitFor(Control(sb, std::string("hanging-") + row.HangVerb))) << "the first run never got there";
        const auto before = sb.ListTree();
        const auto asked = std::chrono::steady_clock::now();
        const auto second = runOf(row.Second);
        // Given up only after the root's whole wait (10 s), the holder held throughout.
        EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
        const auto afterLoser = sb.ListTree();
        Touch(Control(sb, std::string("release-") + row.HangVerb));
        winner.join();

        EXPECT_EQ(second.ExitCode, 2) << second.Stdout << second.Stderr;
        EXPECT_EQ(Code(second), "RUN_IN_PROGRESS") << second.Stdout;
        const auto message = second.Result() ? (*second.Result())["error"].get<std::string>() : std::string();
        const std::string expected =
            row.Second == Kind::Install
                ? "Wait for the other setup run \\(pid [0-9]+\\) to finish, then run setup again, or choose another "
                  "--install-dir: that run is working on this same install root " + kRoot + "\\."
                : "Wait for the other setup run \\(pid [0-9]+\\) to finish, then run this uninstall again: that run "
                  "is working on " + kRoot + "\\.";
        EXPECT_TRUE(std::regex_match(message, std::regex(expected))) << message;
        if (row.First == Kind::Install && row.Second == Kind::Install) {
            size_t said = 0;
            for (const auto& m : second.ProgressMessages())
                said += std::regex_match(m, std::regex("Waiting for another setup run \\(pid [0-9]+\\) working on this "
                                                       "same install root " + kRoot +
                                                       ": one run per root at a time, so this one gives up after "
                                                       "10 s\\."));
            EXPECT_EQ(said, 1u) << second.Stdout;
        }
        EXPECT_EQ(ResultRecords(second), 1u);
        // The loser changed nothing on the host, the day's log apart.
        std::vector<std::string> added;
        std::set_difference(afterLoser.begin(), afterLoser.end(), before.begin(), before.end(),
                            std::back_inserter(added));
        for (const auto& path : added) EXPECT_NE(path.find("/logs/"), std::string::npos) << "the loser wrote " << path;

        EXPECT_EQ(first.ExitCode, 0) << first.Stdout << first.Stderr;
        EXPECT_EQ(Code(first), "OK");
        EXPECT_EQ(ResultRecords(first), 1u);
        if (row.First == Kind::Install) {
            EXPECT_EQ(Manifest(sb, "Blue")["status"], "complete");
            for (const char* host : {"ApplicationService", "WorkflowService", "WebPortal"})
                EXPECT_TRUE(fs::exists(Control(sb, std::string("Orvantis.Blue.") + host + ".service.active"))) << host;
            // The lock stays, empty, for the next run.
            EXPECT_EQ(sb.ReadFile(kRoot + "/Setup/.setup.lock"), "");
        } else {
            EXPECT_FALSE(sb.Exists(kRoot)) << "the last uninstall takes the root, its lock included";
            EXPECT_FALSE(AccountExists(sb));
        }
    }
}

// A signal while a child runs stops the run at that step: one record, the
// interrupted code, the signal's exit code, no later step ran or was
// recorded as done, and the cut child's answer is never reported as what it
// found (an account "absent", a unit that "survived removal").
TEST(RunBoundaries, ASignalWhileAChildRunsStopsTheRunAtThatStep) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    const InstalledSecondary installed(main.BaseUrl());
    const std::pair<std::string, int> signals[] = {{"INT", 130}, {"TERM", 143}};
    enum class Kind { Install, Uninstall };
    const struct Step {
        const char* Name;
        Kind Run;
        const char* HangVerb;
        const char* Tool;
        // What the host shows afterwards: the step did not finish, no later one ran.
        std::function<void(const Sandbox&, const RunResult&)> Check;
    } steps[] = {
        {"install: registering the Application Service", Kind::Install, "daemon-reload", "systemctl",
         [](const Sandbox& sb, const RunResult& r) {
             EXPECT_FALSE(HasProgress(r, "Registering Workflow.Service"));
             EXPECT_FALSE(sb.Exists("/etc/nginx/sites-enabled/orvantis-Blue.conf"));
             EXPECT_EQ(Manifest(sb, "Blue")["status"], "partial");
         }},
        {"install: reloading nginx for the portal's site", Kind::Install, "reload", "systemctl",
         [](const Sandbox& sb, const RunResult& r) {
             EXPECT_FALSE(HasProgress(r, "[owner:final]"));
             EXPECT_FALSE(HasProgress(r, "Install manifest written: "));
             const auto manifest = Manifest(sb, "Blue");
             EXPECT_EQ(manifest["status"], "partial");
             // The site written before the reload is the install's own and is
            // recorded so, for an uninstall to take back.
            EXPECT_EQ(manifest["nginx"]["presentBeforeInstall"], false);
         }},
        {"uninstall: stopping the services", Kind::Uninstall, "stop", "systemctl",
         [](const Sandbox& sb, const RunResult& r) {
             // Stopped at the first unit: no next unit tried, no failure told.
             size_t removing = 0;
             for (const auto& m : r.ProgressMessages()) removing += m.starts_with("Removing service ") ? 1 : 0;
             EXPECT_EQ(removing, 1u) << r.Stdout;
             EXPECT_FALSE(HasProgress(r, "survived removal")) << r.Stdout;
             EXPECT_FALSE(HasProgress(r, "Failed to")) << r.Stdout;
             const auto manifest = Manifest(sb, "Blue");
             EXPECT_FALSE(ScopeRecorded(manifest, "services"));
             EXPECT_TRUE(sb.Exists("/etc/nginx/sites-enabled/orvantis-Blue.conf"));
             EXPECT_TRUE(sb.Exists("/etc/polkit-1/rules.d/49-orvantis.rules"));
             EXPECT_TRUE(AccountExists(sb));
         }},
        {"uninstall: reloading nginx", Kind::Uninstall, "reload", "systemctl",
         [](const Sandbox& sb, const RunResult&) {
             const auto manifest = Manifest(sb, "Blue");
             EXPECT_TRUE(ScopeRecorded(manifest, "services"));
             EXPECT_FALSE(ScopeRecorded(manifest, "website"));
             EXPECT_TRUE(sb.Exists("/etc/polkit-1/rules.d/49-orvantis.rules"));
             EXPECT_TRUE(AccountExists(sb));
             EXPECT_FALSE(ScopeRecorded(manifest, "user"));
         }},
        {"uninstall: asking whether the account exists", Kind::Uninstall, "id", "id",
         [](const Sandbox& sb, const RunResult& r) {
             EXPECT_FALSE(HasProgress(r, "already absent: orvantis")) << r.Stdout;
             EXPECT_FALSE(HasProgress(r, "Removed service account")) << r.Stdout;
             EXPECT_TRUE(AccountExists(sb));
             const auto manifest = Manifest(sb, "Blue");
             EXPECT_TRUE(ScopeRecorded(manifest, "polkit"));
             EXPECT_FALSE(ScopeRecorded(manifest, "user"));
         }},
    };
    for (const auto& step : steps) {
        for (const auto& [signal, exitCode] : signals) {
            SCOPED_TRACE(std::string(step.Name) + " / SIG" + signal);
            Sandbox sb;
            std::vector<std::string> args = UninstallArgs("Blue");
            RunOptions options;
            if (step.Run == Kind::Install) {
                TestSupport::PrepareHost(sb);
                const auto prepared = TestSupport::PrepareInstall(
                    sb, {.Route = InstallRoute::Offline, .InstanceName = "Blue", .MainUrl = main.BaseUrl()});
                args = prepared.Args;
                options = prepared.Options;
            } else {
                TestSupport::CopySandboxState(installed.Box(), sb);
            }
            Touch(Control(sb, std::string("hang-") + step.HangVerb, step.Tool));
            const auto r = sb.Shell(SignalledWhenHanging(sb, args, step.HangVerb, signal, step.Tool), options);

            EXPECT_EQ(r.ExitCode, exitCode) << r.Stdout << r.Stderr;
            EXPECT_EQ(ResultRecords(r), 1u) << r.Stdout;
            EXPECT_TRUE(LastJsonIsTheResult(r));
            EXPECT_EQ(Code(r), step.Run == Kind::Install ? "INSTALL_INTERRUPTED" : "UNINSTALL_INTERRUPTED")
                << r.Stdout;
            step.Check(sb, r);
        }
    }
}

// A secondary cut before its registration was sent, then reinstalled at the
// terminal: the reinstall's removal says there was nothing to deregister and
// sends the MAIN no deregistration.
TEST(RunBoundaries, AReinstallOfAnInstallCutBeforeItsRegistrationDeregistersNothing) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    auto prepared = TestSupport::PrepareInstall(
        sb, {.Route = InstallRoute::Offline, .InstanceName = "Blue", .MainUrl = main.BaseUrl()});
    Touch(Control(sb, "hang-daemon-reload"));
    const auto cut = sb.Shell(SignalledWhenHanging(sb, prepared.Args, "daemon-reload", "TERM"), prepared.Options);
    ASSERT_EQ(Code(cut), "INSTALL_INTERRUPTED") << cut.Stdout << cut.Stderr;
    EXPECT_EQ(Manifest(sb, "Blue")["federationRegisterStarted"], false);
    fs::remove(Control(sb, "hang-daemon-reload"));

    prepared.Args.erase(std::find(prepared.Args.begin(), prepared.Args.end(), "--json"));
    prepared.Options.TimeoutSeconds = 120;
    auto answers = TestSupport::SecondaryFirstAnswers();
    answers.emplace_back("reinstall?", "y");
    const auto r = sb.RunOnTerminal(prepared.Args, answers, prepared.Options);
    EXPECT_NE(r.Stdout.find("stopped before it registered with its MAIN - nothing to deregister."), std::string::npos)
        << r.Stdout;
    EXPECT_EQ(r.Stdout.find("deregistering from MAIN"), std::string::npos) << r.Stdout;
    EXPECT_EQ(r.Stdout.find("accepted the deregister"), std::string::npos) << r.Stdout;
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout;
    for (const auto& request : main.Server().Requests())
        EXPECT_NE(request.Target, Setup::Tests::FakeMainServer::DeregisterPath);
    EXPECT_EQ(Manifest(sb, "Blue")["federationRegisterStarted"], true);
}

// The instance's own manifest damaged by hand: it is never taken for another
// instance, it is kept, and the uninstall ends failed saying why.
TEST(RunBoundaries, AnUninstallOverItsOwnDamagedManifestFailsAndKeepsIt) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    const InstalledSecondary installed(main.BaseUrl());
    const std::string whole = installed.Box().ReadFile(kRoot + "/Setup/instance-Blue.json");
    const struct {
        const char* Name;
        std::string Content;
    } rows[] = {
        {"truncated", whole.substr(0, whole.size() / 2)},
        {"garbage", std::string("\x01\x7f not a manifest {{", 20)},
        {"empty", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        Sandbox sb;
        TestSupport::CopySandboxState(installed.Box(), sb);
        const std::string path = kRoot + "/Setup/instance-Blue.json";
        sb.WriteFile(path, row.Content, 0600);
        const auto r = sb.Run(UninstallArgs("Blue"));

        EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
        EXPECT_EQ(Code(r), "UNINSTALL_FAILED");
        EXPECT_EQ(ResultRecords(r), 1u);
        const auto message = r.Result() ? (*r.Result())["error"].get<std::string>() : std::string();
        EXPECT_NE(message.find("The install manifest " + path + " of instance 'Blue' cannot be read"),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("Left in place: the manifest itself"), std::string::npos) << message;
        // The remedy within the failure block's 200 characters.
        EXPECT_LT(message.find("run the same uninstall again"), 200u - 28u) << message;
        // No phantom neighbour: the damaged file is this instance's.
        EXPECT_TRUE(HasProgress(r, "Recorded the payload of 0 other instance(s)")) << r.Stdout;
        EXPECT_FALSE(HasProgress(r, "SHARED INSTALL"));
        EXPECT_FALSE(HasProgress(r, "other unit(s)/instance(s)"));
        // What was found is said: a manifest that cannot be read, not none, nor an install that never finished.
        for (const char* what : {"nginx site", "polkit rule", "service account"})
            EXPECT_TRUE(HasProgress(
                r, std::string("[warn] ") + what + ": left in place - the install manifest that records it cannot be read."))
                << what << "\n" << r.Stdout;
        EXPECT_FALSE(HasProgress(r, "the install never finished")) << r.Stdout;
        EXPECT_FALSE(HasProgress(r, "No install manifest found")) << r.Stdout;
        ASSERT_TRUE(sb.Exists(path));
        EXPECT_EQ(sb.ReadFile(path), row.Content);
    }
}

// The daily log is a record beside the run, never its judge: a log that fills
// up mid-run, a read-only binary directory or another user's log file is
// reported once on standard error and the run ends as it would have.
TEST(RunBoundaries, ADailyLogThatCannotBeWrittenIsReportedOnceAndTheRunGoesOn) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    const InstalledSecondary installed(main.BaseUrl());
    const std::string notice = "cannot be written (";
    const std::string today = "setup-" + Support::Time::FormatUtc("%Y%m%d") + ".log";
    using Prefix = std::function<std::string(const Sandbox&)>;
    // A small file system under "logs" with room for one more line.
    const Prefix smallLogs = [&](const Sandbox& sb) {
        const std::string logs = sb.BinDir() + "/logs";
        return "mount -t tmpfs -o size=8k tmpfs " + ShQuote(logs) + " && head -c 1 /dev/zero > " +
               ShQuote(logs + "/other") + " && head -c 3990 /dev/zero | tr '\\0' x > " + ShQuote(logs + "/" + today) +
               " && exec ";
    };
    const Prefix readOnlyBin = [](const Sandbox& sb) {
        return "rm -rf " + ShQuote(sb.BinDir() + "/logs") + " && mount --bind " + ShQuote(sb.BinDir()) + " " +
               ShQuote(sb.BinDir()) + " && mount -o remount,bind,ro " + ShQuote(sb.BinDir()) + " && exec ";
    };
    const struct {
        const char* Name;
        Prefix Before;
        std::vector<std::string> Args;
        std::string Code;  // empty: no record (usage text)
        int ExitCode;
    } rows[] = {
        {"full disk, uninstall", smallLogs, UninstallArgs("Blue"), "OK", 0},
        {"full disk, install", smallLogs, {}, "OK", 0},
        {"read-only binary directory, help", readOnlyBin, {"--help"}, "", 0},
        {"read-only binary directory, uninstall", readOnlyBin, UninstallArgs("Blue"), "OK", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        Sandbox sb;
        TestSupport::CopySandboxState(installed.Box(), sb);
        std::vector<std::string> args = row.Args;
        RunOptions options;
        if (args.empty()) {
            const auto prepared = TestSupport::PrepareInstall(
                sb, {.Route = InstallRoute::Offline, .InstanceName = "Green", .MainUrl = main.BaseUrl()});
            args = prepared.Args;
            options = prepared.Options;
        }
        std::string line = row.Before(sb) + ShQuote(sb.SetupPath());
        for (const auto& a : args) line += " " + ShQuote(a);
        const auto r = sb.Shell(line, options);

        EXPECT_EQ(r.ExitCode, row.ExitCode) << r.Stdout << r.Stderr;
        if (row.Code.empty()) {
            // Help starts no log: its text alone.
            EXPECT_EQ(r.Stderr, "");
            EXPECT_NE(r.Stdout.find("Exit codes: 0 success"), std::string::npos) << r.Stdout;
            continue;
        }
        EXPECT_EQ(Occurrences(r.Stderr, notice), 1u) << r.Stderr;
        EXPECT_EQ(Code(r), row.Code) << r.Stdout;
        EXPECT_EQ(ResultRecords(r), 1u) << r.Stdout;
        EXPECT_TRUE(LastJsonIsTheResult(r));
    }

    // After a root run, another user's run still gives its outcome, and its
    // --help its text alone.
    Sandbox sb;
    ASSERT_TRUE(sb.Run({"--json"}).Result());
    const auto r = sb.Run({"--json"}, {.AsNobody = true});
    EXPECT_TRUE(r.Result()) << r.Stdout << r.Stderr;
    EXPECT_EQ(Occurrences(r.Stderr, notice), 1u) << r.Stderr;
    const auto help = sb.Run({"--help"}, {.AsNobody = true});
    EXPECT_EQ(help.ExitCode, 0) << help.Stdout << help.Stderr;
    EXPECT_NE(help.Stdout.find("Exit codes: 0 success"), std::string::npos);
    EXPECT_EQ(help.Stderr, "");
}

// The disk fills while provisioning copies the base apps (here the
// instance's Applications directory is a file system with no room for one
// more entry): the install still ends OK with exit 0, as callers expect,
// but its result record and its closing summary name what was not
// provisioned and that a forced rerun finishes it; one with room does.
TEST(RunBoundaries, AFullDiskWhileProvisioningIsNamedAndAForcedRerunFinishesIt) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    const std::string instance = kRoot + "/Apps/Instance/Green";
    const auto prepared = TestSupport::PrepareInstall(sb, {.Route = InstallRoute::Offline,
                                                           .InstanceName = "Green",
                                                           .MainUrl = main.BaseUrl(),
                                                           .Force = true,
                                                           .Payload = TestSupport::SlimPayload()});
    std::string line = "mkdir -p " + ShQuote(instance + "/Applications") +
                       " && mount -t tmpfs -o size=4k,nr_inodes=1 tmpfs " + ShQuote(instance + "/Applications") +
                       " && exec " + ShQuote(sb.SetupPath());
    for (const auto& a : prepared.Args) line += " " + ShQuote(a);
    const auto full = sb.Shell(line, prepared.Options);
    EXPECT_EQ(full.ExitCode, 0) << full.Stdout << full.Stderr;
    EXPECT_EQ(Code(full), "OK") << full.Stdout;
    const auto record = full.Result();
    ASSERT_TRUE(record && (*record)["data"].is_object()) << full.Stdout;
    const auto& data = (*record)["data"];
    ASSERT_TRUE(data.contains("notProvisioned")) << data.dump();
    const auto missing = data["notProvisioned"].get<std::vector<std::string>>();
    for (const std::string part : {"base app 'ROVadedu'", "management site 'localhost'"})
        EXPECT_NE(std::find(missing.begin(), missing.end(), part), missing.end()) << part << "\n" << data.dump();
    EXPECT_NE(data.value("remedy", "").find("again with --force"), std::string::npos) << data.dump();
    std::string summary;
    for (const auto& m : full.ProgressMessages())
        if (m.find("=====") != std::string::npos && m.find("Management UI") != std::string::npos) summary = m;
    EXPECT_NE(summary.find("\n  INSTALL FINISHED, NOT FULLY PROVISIONED - instance 'Green'\n"), std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("INSTALL COMPLETE"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\n  Not provisioned                   : management site 'localhost'\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("run the same setup command again with --force"), std::string::npos) << summary;
    EXPECT_TRUE(HasProgress(full, "[provision] failed (non-fatal): ")) << full.Stdout;

    const auto again = sb.Run(prepared.Args, prepared.Options);
    EXPECT_EQ(Code(again), "OK") << again.Stdout << again.Stderr;
    const auto repaired = again.Result();
    ASSERT_TRUE(repaired && (*repaired)["data"].is_object()) << again.Stdout;
    EXPECT_FALSE((*repaired)["data"].contains("notProvisioned")) << again.Stdout;
    EXPECT_TRUE(HasProgress(again, "\n  INSTALL COMPLETE - instance 'Green'\n")) << again.Stdout;
    EXPECT_TRUE(sb.Exists(instance + "/Sites/localhost/settings.xml"));
    EXPECT_TRUE(sb.Exists(instance + "/Applications/ROVadedu"));
}

// Removed in the order they were installed, the instances take the account
// the first install created with the last of them, and with it the rule and
// every unit: the host is as before.
TEST(RunBoundaries, InstancesRemovedInInstallOrderLeaveNoAccountRuleOrUnit) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    const auto before = HostSnapshot::Record(sb);
    for (const char* name : {"B", "A"}) {
        const auto r = InstalledSecondary::Install(sb, main.BaseUrl(), false, name);
        ASSERT_EQ(Code(r), "OK") << name << "\n" << r.Stdout << r.Stderr;
    }
    for (const char* name : {"B", "A"}) {
        const auto r = TestSupport::UninstallAll(sb, name);
        EXPECT_EQ(Code(r), "OK") << name << "\n" << r.Stdout << r.Stderr;
        EXPECT_EQ(r.ExitCode, 0);
    }
    EXPECT_FALSE(AccountExists(sb));
    EXPECT_FALSE(sb.Exists("/etc/polkit-1/rules.d/49-orvantis.rules"));
    const auto units = sb.Shell("ls /etc/systemd/system | grep '^Orvantis\\.' || true");
    EXPECT_EQ(units.Stdout, "");
    EXPECT_TRUE(TestSupport::SameHost(before, HostSnapshot::Record(sb)));
}

// What of a service account the install did not make, as operators' hosts
// have it: a home that holds data with no account, an account whose home
// changed since its useradd (a newer skeleton, mode 0700), an account made by
// hand after a stopped install, one made by hand without a home, one whose
// shadow line was removed by hand (the install adds only what it lacks, and
// every other line, a neighbour's too, stays byte for byte), one made again
// by hand after the install (with another user id and home, or with the same
// ones and a new home directory), and one whose home was given to root (the
// uninstall takes the account, not the home). Whatever runs then, every file
// of the home and the account's uid stay as they were.
// The table runs in two halves, each within a test's time limit.
class RunBoundariesAccounts : public ::testing::TestWithParam<int> {};

TEST_P(RunBoundariesAccounts, AnAccountOrHomeTheInstallDidNotMakeKeepsItsFilesAndUid) {
    const std::size_t half = static_cast<std::size_t>(GetParam());
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    const std::string kHomeDefault = "/var/lib/orvantis";
    const std::string& home = kHomeDefault;
    const std::string stopUseradd = "fail-useradd";
    std::string handUid;
    // The four account files, shadow last, the day of change of orvantis's
    // shadow line as "D".
    const std::string accountFilesLine =
        "cat /etc/passwd /etc/group /etc/gshadow; sed -E '/^orvantis:/s/^([^:]*:[^:]*:)[0-9]*:/\\1D:/' /etc/shadow";
    std::string accountFiles;
    struct Situation {
        const char* Name;
        std::function<void(const Sandbox&)> BeforeInstall;
        std::function<void(const Sandbox&, const RunResult&)> CheckInstall;
        std::function<void(const Sandbox&)> AfterInstall;  // then "--force" (when set) ...
        bool Uninstall;                                      // ... and "uninstall --all"
        const char* Home = nullptr;                          // the account's home, when not the usual one
        bool AccountGoes = false;                            // the uninstall takes the account (not its home)
        const char* Warning = nullptr;                       // part of the one "[warn]" line of the uninstall
    };
    const auto installs = [](const Sandbox&, const RunResult& r) { EXPECT_EQ(Code(r), "OK") << r.Stdout << r.Stderr; };
    const std::vector<Situation> situations = {
        {"a home with files and no account",
         [&](const Sandbox& sb) { sb.WriteFile(home + "/db/data", "rows"); },
         [&](const Sandbox& sb, const RunResult& r) {
             EXPECT_EQ(r.ExitCode, 2) << r.Stdout << r.Stderr;
             EXPECT_EQ(Code(r), "SERVICE_USER_HOME_IN_USE") << r.Stdout;
             EXPECT_NE(r.Stdout.find("home '" + home + "'"), std::string::npos) << r.Stdout;
             EXPECT_FALSE(sb.Exists(kRoot + "/Setup"));
         },
         nullptr, true},
        {"a whole account after a change of the skeleton", nullptr, installs,
         [&](const Sandbox& sb) {
             sb.WriteFile("/etc/skel/.bashrc", sb.ReadFile("/etc/skel/.bashrc") + "alias ll='ls -l'\n");
         },
         false},
        {"a whole account whose home is 0700", nullptr, installs,
         [&](const Sandbox& sb) { ASSERT_EQ(sb.Shell("chmod 700 " + home).ExitCode, 0); }, false},
        {"an account made by hand after a stopped install",
         [&](const Sandbox& sb) { Touch(sb.FakeStateDir() + "/" + stopUseradd); },
         [&](const Sandbox& sb, const RunResult& r) {
             EXPECT_EQ(Code(r), "INSTALL_ERROR") << r.Stdout;
             fs::remove(sb.FakeStateDir() + "/" + stopUseradd);
             ASSERT_EQ(sb.Shell("/usr/sbin/useradd --system -m -d " + home + " orvantis").ExitCode, 0);
         },
         nullptr, true},
        {"an account made by hand without a home",
         [&](const Sandbox& sb) {
             ASSERT_EQ(sb.Shell("/usr/sbin/useradd --system -M -d " + home + " orvantis").ExitCode, 0);
             handUid = sb.Shell("getent passwd orvantis | cut -d: -f3").Stdout;
         },
         [&](const Sandbox& sb, const RunResult& r) {
             EXPECT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
             EXPECT_TRUE(HasProgress(r, "[svc-account] 'orvantis' was not whole; finished: added its home"))
                 << r.Stdout;
             EXPECT_EQ(sb.Shell("stat -c '%U %F' " + home).Stdout, "orvantis directory\n");
             EXPECT_TRUE(sb.Exists(home + "/.bashrc"));
             EXPECT_EQ(sb.Shell("getent passwd orvantis | cut -d: -f3").Stdout, handUid);
         },
         nullptr, true},
        {"an account whose shadow line was removed by hand",
         [&](const Sandbox& sb) {
             ASSERT_EQ(sb.Shell("/usr/sbin/useradd --system -m -d " + home + " orvantis && /usr/sbin/useradd "
                                "--system orvantis2")
                           .ExitCode,
                       0);
             ASSERT_EQ(sb.Shell("sed -i '/^orvantis:/d' /etc/shadow").ExitCode, 0);
             accountFiles = sb.Shell(accountFilesLine).Stdout + "orvantis:!:D::::::\n";
         },
         [&](const Sandbox& sb, const RunResult& r) {
             EXPECT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
             EXPECT_TRUE(HasProgress(r, "[svc-account] 'orvantis' was not whole; finished: added its shadow entry"))
                 << r.Stdout;
             EXPECT_EQ(sb.Shell(accountFilesLine).Stdout, accountFiles);
         },
         nullptr, true},
        {"the account made again by hand after the install, another user id and home",
         nullptr, installs,
         [&](const Sandbox& sb) {
             ASSERT_EQ(sb.Shell("/usr/sbin/userdel -r orvantis && /usr/sbin/useradd --system -u 1236 -m -d "
                                "/home/orvantis orvantis && echo mine > /home/orvantis/notes")
                           .ExitCode,
                       0);
         },
         true, "/home/orvantis", false, "user id 1236 is not the user id "},
        {"the account made again by hand after the install, the same user id and home", nullptr, installs,
         [&](const Sandbox& sb) {
             ASSERT_EQ(sb.Shell("uid=$(getent passwd orvantis | cut -d: -f3) && /usr/sbin/userdel -r orvantis && "
                                "/usr/sbin/useradd --system -m -d " + home + " orvantis && [ \"$(getent passwd "
                                "orvantis | cut -d: -f3)\" = \"$uid\" ] && echo mine > " + home + "/notes && chown "
                                "orvantis: " + home + "/notes")
                           .ExitCode,
                       0);
         },
         true, nullptr, false, "is not the directory this install made"},
        {"its home given to root with a file of root's", nullptr, installs,
         [&](const Sandbox& sb) {
             ASSERT_EQ(sb.Shell("chown root:root " + home + " && echo root > " + home + "/roots").ExitCode, 0);
         },
         true, nullptr, true, "kept: /var/lib/orvantis belongs to user id 0"},
    };
    for (std::size_t i = half; i < situations.size(); i += 2) {
        const auto& s = situations[i];
        SCOPED_TRACE(s.Name);
        const std::string home = s.Home ? s.Home : kHomeDefault;
        Sandbox sb;
        TestSupport::PrepareHost(sb);
        if (s.BeforeInstall) s.BeforeInstall(sb);
        const auto first = InstalledSecondary::Install(sb, main.BaseUrl(), false);
        s.CheckInstall(sb, first);
        const bool account = AccountExists(sb);
        if (account) {
            ASSERT_EQ(sb.Shell("echo kept > " + kHomeDefault + "/notes && chown orvantis: " + kHomeDefault + "/notes").ExitCode, 0);
        }
        if (s.AfterInstall) s.AfterInstall(sb);
        const auto files = sb.Shell("cd " + home + " && find . -printf '%p %U %m\\n' -exec sha256sum {} \\; 2>&1");
        ASSERT_NE(files.Stdout.find(account ? "./notes" : "./db/data"), std::string::npos) << files.Stdout;
        const auto uid = sb.Shell("getent passwd orvantis | cut -d: -f3").Stdout;
        if (s.AfterInstall) {
            const auto force = InstalledSecondary::Install(sb, main.BaseUrl(), true);
            EXPECT_EQ(Code(force), "OK") << force.Stdout << force.Stderr;
        }
        if (s.Uninstall) {
            const auto r = TestSupport::UninstallAll(sb, "Blue");
            EXPECT_EQ(r.ExitCode, account ? 0 : r.ExitCode) << r.Stdout << r.Stderr;
            if (s.Warning) {
                EXPECT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
                size_t warnings = 0;
                for (const auto& m : r.ProgressMessages())
                    warnings += m.starts_with("[warn]") && m.find("ervice account") != std::string::npos ? 1 : 0;
                EXPECT_EQ(warnings, 1u) << r.Stdout;
                EXPECT_TRUE(HasProgress(r, s.Warning)) << r.Stdout;
            }
        }
        EXPECT_EQ(sb.Shell("cd " + home + " && find . -printf '%p %U %m\\n' -exec sha256sum {} \\; 2>&1").Stdout,
                  files.Stdout);
        if (!s.AccountGoes) EXPECT_EQ(sb.Shell("getent passwd orvantis | cut -d: -f3").Stdout, uid);
        EXPECT_EQ(AccountExists(sb), account && !s.AccountGoes);
    }
}

INSTANTIATE_TEST_SUITE_P(Halves, RunBoundariesAccounts, ::testing::Values(0, 1));

// A user id another account takes between its choice and the install's
// useradd is chosen again: the install ends OK with the account under the
// next free user id (recorded so), and the other account keeps its own.
TEST(RunBoundaries, AUserIdTakenBeforeUseraddRunsIsChosenAgain) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    const auto prepared = TestSupport::PrepareInstall(
        sb, {.Route = InstallRoute::Offline, .InstanceName = "Blue", .MainUrl = main.BaseUrl()});
    const std::string state = sb.FakeStateDir();
    Touch(state + "/hang-useradd-start");
    std::string line = ShQuote(sb.SetupPath());
    for (const auto& a : prepared.Args) line += " " + ShQuote(a);
    line += " > /tmp/install.out 2>&1 & i=$!; while [ ! -e " + ShQuote(state + "/hanging-useradd-start") +
            " ]; do kill -0 $i 2>/dev/null || break; sleep 0.05; done; uid=$(grep -rhoE '\"serviceUserUid\": "
            "[0-9]+' /opt --include='instance-*.json' | grep -oE '[0-9]+$'); /usr/sbin/useradd --system -M -u "
            "\"$uid\" intruder && echo \"taken=$uid\"; touch " + ShQuote(state + "/release-useradd-start") +
            "; wait $i; echo install=$?";
    auto options = prepared.Options;
    options.TimeoutSeconds = 600;
    const auto both = sb.Shell(line, options);
    const std::string install = sb.Shell("cat /tmp/install.out").Stdout;
    const auto taken = both.Stdout.find("taken=");
    ASSERT_NE(taken, std::string::npos) << both.Stdout << install;
    const std::string uid = both.Stdout.substr(taken + 6, both.Stdout.find('\n', taken) - taken - 6);
    EXPECT_NE(both.Stdout.find("install=0"), std::string::npos) << both.Stdout << install;
    EXPECT_EQ(sb.Shell("getent passwd intruder | cut -d: -f3").Stdout, uid + "\n");
    const std::string mine = sb.Shell("getent passwd orvantis | cut -d: -f3").Stdout;
    EXPECT_NE(mine, uid + "\n");
    EXPECT_NE(mine, "");
    const auto manifest = nlohmann::json::parse(sb.ReadFile("/opt/orvantis/Setup/instance-Blue.json"));
    EXPECT_EQ(manifest["serviceUserCreatedByInstall"], true) << manifest.dump(2);
    EXPECT_EQ(std::to_string(manifest.value("serviceUserUid", -1)) + "\n", mine);
}

// An uninstall that takes the account back and an install into another
// root that uses the same account take turns on the host's install lock:
// the install started while the uninstall is inside userdel waits, then
// finds the account gone and makes it anew as its own (recorded with the
// user id it has), and nothing of the account is half there.
TEST(RunBoundaries, AnUninstallTakingTheAccountAndAnInstallIntoAnotherRootTakeTurns) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    ASSERT_EQ(Code(InstalledSecondary::Install(sb, main.BaseUrl(), false)), "OK");
    const auto green = TestSupport::PrepareInstall(sb, {.Route = InstallRoute::Offline,
                                                        .InstallDir = "/opt/second",
                                                        .InstanceName = "Green",
                                                        .MainUrl = main.BaseUrl()});
    const std::string state = sb.FakeStateDir();
    Touch(state + "/hang-userdel-group");
    std::string line = ShQuote(sb.SetupPath());
    for (const auto& a : UninstallArgs("Blue")) line += " " + ShQuote(a);
    line += " > /tmp/uninstall.out 2>&1 & u=$!; while [ ! -e " + ShQuote(state + "/hanging-userdel-group") +
            " ]; do kill -0 $u 2>/dev/null || break; sleep 0.05; done; " + ShQuote(sb.SetupPath());
    for (const auto& a : green.Args) line += " " + ShQuote(a);
    line += " > /tmp/install.out 2>&1 & i=$!; while ! grep -q 'Waiting for another setup run' /tmp/install.out; do "
            "kill -0 $i 2>/dev/null || break; sleep 0.05; done; grep -q 'Waiting for another setup run' "
            "/tmp/install.out && echo waited; touch " + ShQuote(state + "/release-userdel-group") +
            "; wait $u; echo uninstall=$?; wait $i; echo install=$?";
    auto options = green.Options;
    options.TimeoutSeconds = 600;
    const auto both = sb.Shell(line, options);
    const std::string uninstall = sb.Shell("cat /tmp/uninstall.out").Stdout;
    const std::string install = sb.Shell("cat /tmp/install.out").Stdout;
    EXPECT_TRUE(both.Stdout.starts_with("waited\n")) << "the install did not wait:\n" << both.Stdout << install;
    // The waiting run is told what the holder does.
    EXPECT_TRUE(std::regex_search(install, std::regex("Waiting for another setup run \\(pid [0-9]+\\) uninstalling "
                                                      "from /opt/orvantis: ")))
        << install;
    EXPECT_EQ(install.find("installing into"), std::string::npos) << install;
    EXPECT_NE(both.Stdout.find("uninstall=0"), std::string::npos) << both.Stdout << uninstall;
    EXPECT_NE(both.Stdout.find("install=0"), std::string::npos) << both.Stdout << install;
    EXPECT_NE(uninstall.find("Removed service account orvantis"), std::string::npos) << uninstall;
    ASSERT_TRUE(AccountExists(sb)) << install;
    const auto manifest = nlohmann::json::parse(sb.ReadFile("/opt/second/Setup/instance-Green.json"));
    EXPECT_EQ(manifest["serviceUserCreatedByInstall"], true) << manifest.dump(2);
    EXPECT_EQ(std::to_string(manifest.value("serviceUserUid", -1)) + "\n",
              sb.Shell("getent passwd orvantis | cut -d: -f3").Stdout);
    EXPECT_EQ(sb.Shell("stat -c %U /var/lib/orvantis").Stdout, "orvantis\n");
}
