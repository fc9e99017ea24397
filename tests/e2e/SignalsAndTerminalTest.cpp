// The built binary interrupted by the operator, and the uninstall script
// sharing the operator's terminal, inside the sandbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "BinaryRun.h"
#include "support/FakeMainServer.h"
#include "support/KillPointInstalls.h"
#include "support/PreloadHold.h"
#include "support/StandInControls.h"

using SetupTests::BinaryCopy;
using SetupTests::ResultRecord;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TestSupport::HeldAt;
using TestSupport::HoldMarker;

const std::vector<std::string> kUninstallAll = {"uninstall", "--instance", "Blue", "--all", "--yes",
                                                "--telemetry-disable"};

std::vector<std::string> WithJson(std::vector<std::string> args, bool json) {
    if (json) args.emplace_back("--json");
    else std::erase(args, "--json");
    return args;
}
}  // namespace

// A signal that arrives while no child runs (here: while the MAIN is asked
// for its identity) still ends the run with its failure record and log line,
// and the exit code of the signal.
TEST(Signals, InterruptWithNoChildRunningEndsWithTheFailureRecord) {
    const std::pair<std::string, int> signals[] = {{"INT", 130}, {"TERM", 143}};
    for (const auto& [name, exitCode] : signals) {
        SCOPED_TRACE(name);
        Setup::Tests::FakeMainServer main(Setup::Tests::FakeMainOptions::TimingOut(20s));
        BinaryCopy copy;
        const std::string go = copy.Root() + "/go";
        // The shell starts setup, waits for the word and signals it.
        const std::vector<std::string> prefix = {
            "/bin/sh", "-c",
            "\"$@\" & p=$!; while [ ! -e '" + go + "' ]; do sleep 0.05; done; kill -" + name + " $p; wait $p",
            "sh"};
        SetupTests::RunResult r;
        std::thread run([&] {
            r = copy.Run({"--json", "--accept-eula", "--skip-services", "--telemetry-disable", "--base-url",
                          "http://127.0.0.1:9", "--install-dir", copy.InstallDir(), "--secondary", "--instance-name",
                          "Blue", "--main-url", main.BaseUrl()},
                         {}, "", prefix);
        });
        for (int i = 0; i < 400 && main.IdentityRequests() == 0; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_GT(main.IdentityRequests(), 0u);
        std::ofstream(go) << "go";
        run.join();

        EXPECT_EQ(r.ExitCode, exitCode) << r.Out << r.Err;
        auto record = ResultRecord(r.Out);
        ASSERT_TRUE(record.has_value()) << r.Out;
        EXPECT_EQ((*record)["success"], false);
        EXPECT_EQ((*record)["code"], "INSTALL_INTERRUPTED");
        EXPECT_NE(copy.LogText().find("[ERROR] The install was interrupted by signal"), std::string::npos)
            << copy.LogText();
        // Stopped while its inputs were resolved, before it held its root:
        // nothing was written, and the record says so.
        const std::string error = (*record)["error"];
        EXPECT_NE(error.find("before it began installing: nothing was installed. Run setup again to install."),
                  std::string::npos)
            << error;
        EXPECT_EQ(error.find("--force"), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(copy.InstallDir() + "/Setup")) << "the stopped run wrote into its root";
    }
}

// Once the result record is out the run ends with its outcome: a SIGTERM
// while the process is held at its very exit (tests/preload/ExitHold.cpp:
// after main() has returned and the run's own interrupt handling is gone)
// changes neither the exit code nor the record.
TEST(Signals, ASignalAfterTheResultRecordLeavesTheExitToTheOutcome) {
    Setup::Tests::NoProxyEnvironment noProxy;  // before any thread starts
    const struct Row {
        const char* Name;
        bool Install;
        const char* Code;
        int ExitCode;
    } rows[] = {
        {"a finished install", true, "OK", 0},
        {"an install refused for a missing option", false, "MISSING_ARGUMENT", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const auto box = TestSupport::NewSandboxForConcurrentRuns();
        const TestSupport::Sandbox& sb = *box;
        std::vector<std::string> args = {"--json", "--accept-eula", "--telemetry-disable"};
        TestSupport::RunOptions options;
        if (row.Install) {
            const auto prepared = TestSupport::PrepareCutInstall(sb, "");
            args = prepared.Args;
            args.emplace_back("--skip-services");
            options = prepared.Options;
        }
        const auto r = TestSupport::RunCutAtMarker(sb, args, HeldAt(sb, options), HoldMarker(sb), SIGTERM);
        ASSERT_TRUE(r.Killed) << "the run never reached its exit:\n" << r.Stdout << r.Stderr;
        EXPECT_EQ(r.ExitCode, row.ExitCode) << r.Stdout << r.Stderr;
        EXPECT_EQ(TestSupport::Code(r), row.Code) << r.Stdout;
    }
}

// A SIGTERM while a step's command runs (the command held by its stand-in)
// stops the install there, and the record says just that: the command
// named as the operator would type it (the tool and its unit, never the
// shell around it), nothing of what the step makes of a failed command (a
// port taken, --web-port), federation not registered (that step never ran),
// what to do next; the manifest records no failure either. The runtime
// check comes before the install's first record: the same holds of it, with
// no manifest to finish.
TEST(Signals, AStepStoppedByASignalIsNamedNotDiagnosed) {
    Setup::Tests::NoProxyEnvironment noProxy;  // before any thread starts
    const std::string mainUrl = TestSupport::SharedMain().BaseUrl();
    const struct Row {
        const char* Command;
        const char* Point;  // the hold point and the stand-in that holds there
        const char* Tool;
        bool Recorded = true;  // the install had made its first record
    } rows[] = {
        {"nginx -t", "nginx-test", ""},
        {"systemctl reload nginx", "reload", "systemctl"},
        {"systemctl enable Orvantis.Branch.ApplicationService", "enable", "systemctl"},
        {"dotnet --list-runtimes", "list-runtimes", "", false},
    };
    auto cut = [&](const Row& row) {
        SCOPED_TRACE(row.Command);
        const auto box = TestSupport::NewSandboxForConcurrentRuns();
        const TestSupport::Sandbox& sb = *box;
        const auto prepared = TestSupport::PrepareCutInstall(sb, mainUrl);
        const auto control = [&](const std::string& name) {
            return *row.Tool ? TestSupport::Control(sb, name, row.Tool) : sb.FakeStateDir() + "/" + name;
        };
        TestSupport::Touch(control(std::string("hang-") + row.Point));
        const auto r = TestSupport::RunCutAtMarker(sb, prepared.Args, prepared.Options,
                                                   control(std::string("hanging-") + row.Point), SIGTERM);
        ASSERT_TRUE(r.Killed) << "the install never ran " << row.Command << ":\n" << r.Stdout << r.Stderr;
        EXPECT_EQ(r.ExitCode, 128 + SIGTERM) << r.Stdout << r.Stderr;
        const auto record = r.Result();
        ASSERT_TRUE(record.has_value()) << r.Stdout;
        EXPECT_EQ((*record)["code"], "INSTALL_INTERRUPTED");
        const std::string error = (*record)["error"];
        EXPECT_NE(error.find(std::string("while `") + row.Command + "` ran"), std::string::npos) << error;
        EXPECT_NE(error.find(row.Recorded ? "Run setup again with --force to finish it, or uninstall it."
                                          : "Run setup again"),
                  std::string::npos)
            << error;
        EXPECT_EQ(error.find("port"), std::string::npos) << error;
        EXPECT_EQ((*record)["federationStatus"], "skipped");
        if (!row.Recorded) return;
        const auto manifest = nlohmann::json::parse(sb.ReadFile(prepared.ManifestPath));
        EXPECT_EQ(manifest["status"], "partial");
        EXPECT_TRUE(manifest["failureCode"].is_null()) << manifest["failureCode"];
    };
    std::vector<std::future<void>> others;
    for (std::size_t i = 1; i < std::size(rows); ++i) others.push_back(std::async(std::launch::async, cut, rows[i]));
    cut(rows[0]);
    for (auto& other : others) other.get();
}

// A signal while input resolution asks the service manager (the stand-in
// held at that query) is the interruption, never the query's failure (no
// input refused, no port inventory unavailable): a forced reinstall over a
// secondary ends with the signal's exit code and one result record, last,
// naming the query and that nothing was installed, the manifest as it
// was; the same run once more reinstalls it.
TEST(Signals, AQueryOfInputResolutionCutBySignalIsTheInterruption) {
    Setup::Tests::NoProxyEnvironment noProxy;  // before any thread starts
    const TestSupport::Reference installed(TestSupport::SharedMain().BaseUrl());
    ASSERT_EQ(TestSupport::Code(installed.Run), "OK") << installed.Run.Stdout << installed.Run.Stderr;
    auto forced = installed.Prepared.Args;
    forced.emplace_back("--force");
    const struct Row {
        const char* Verb;
        int Signal;
    } rows[] = {{"list-unit-files", SIGINT}, {"list-unit-files", SIGTERM}, {"show", SIGINT}, {"show", SIGTERM}};
    auto cut = [&](const Row& row) {
        SCOPED_TRACE(std::string(row.Verb) + (row.Signal == SIGINT ? ", SIGINT" : ", SIGTERM"));
        const auto box = TestSupport::NewSandboxForConcurrentRuns();
        const TestSupport::Sandbox& sb = *box;
        TestSupport::CopySandboxState(installed.Box, sb);
        const std::string manifest = sb.ReadFile(installed.Prepared.ManifestPath);
        const std::string hang = TestSupport::Control(sb, std::string("hang-") + row.Verb);
        TestSupport::Touch(hang);
        const auto r = TestSupport::RunCutAtMarker(sb, forced, installed.Prepared.Options,
                                                   TestSupport::Control(sb, std::string("hanging-") + row.Verb),
                                                   row.Signal);
        ASSERT_TRUE(r.Killed) << "the install never ran systemctl " << row.Verb << ":\n" << r.Stdout << r.Stderr;
        EXPECT_EQ(r.ExitCode, 128 + row.Signal) << r.Stdout << r.Stderr;
        const auto objects = r.JsonObjects();
        EXPECT_EQ(std::count_if(objects.begin(), objects.end(), [](const auto& o) { return o.contains("success"); }),
                  1)
            << r.Stdout;
        ASSERT_FALSE(objects.empty());
        const auto& record = objects.back();
        EXPECT_EQ(record["code"], "INSTALL_INTERRUPTED") << r.Stdout;
        const std::string error = record.value("error", "");
        EXPECT_NE(error.find(std::string("while `systemctl ") + row.Verb), std::string::npos) << error;
        EXPECT_NE(error.find("before it began installing: nothing was installed."), std::string::npos) << error;
        EXPECT_EQ(sb.ReadFile(installed.Prepared.ManifestPath), manifest);
        std::filesystem::remove(hang);
        const auto rerun = sb.Run(forced, installed.Prepared.Options);
        EXPECT_EQ(TestSupport::Code(rerun), "OK") << rerun.Stdout << rerun.Stderr;
        EXPECT_EQ(rerun.ExitCode, 0);
    };
    std::vector<std::future<void>> others;
    for (std::size_t i = 1; i < std::size(rows); ++i) others.push_back(std::async(std::launch::async, cut, rows[i]));
    cut(rows[0]);
    for (auto& other : others) other.get();
}

// A signal right after the run's first line (the daily log's, the run held
// there) ends it as interrupted, with its one result record, or without
// --json its failure block, saying that nothing was done; the refusal an
// install meets after it (no --base-url) is not its outcome.
TEST(Signals, ASignalRightAfterTheFirstLineEndsWithTheResultRecord) {
    const struct Row {
        const char* Name;
        std::vector<std::string> Args;
        const char* Code;
        const char* Says;
    } rows[] = {
        {"install --json", {"--json", "--accept-eula", "--telemetry-disable"}, "INSTALL_INTERRUPTED",
         "The install was interrupted by signal 15 before it began installing: nothing was installed."},
        {"uninstall --json", WithJson(kUninstallAll, true), "UNINSTALL_INTERRUPTED",
         "The uninstall of instance 'Blue' was interrupted by signal 15 before it removed anything."},
        {"uninstall", kUninstallAll, "UNINSTALL_INTERRUPTED",
         "The uninstall of instance 'Blue' was interrupted by signal 15 before it removed anything. Run the same "
         "uninstall again to remove it."},
        // The same uninstall again would end INVALID_ARGUMENT: what to give
        // in its place comes first.
        {"uninstall of a name that is none", {"uninstall", "--instance", "../x", "--all", "--yes", "--json"},
         "UNINSTALL_INTERRUPTED",
         "The uninstall was interrupted by signal 15 before it removed anything. Run it again with --instance set to "
         "the letters and digits the instance was installed under: '../x' is not a valid instance name."},
        {"uninstall of a blank name", {"uninstall", "--instance", "  ", "--all", "--yes"}, "UNINSTALL_INTERRUPTED",
         "The uninstall was interrupted by signal 15 before it removed anything. Run it again with --instance set to "
         "the name of the installed instance: none was given."},
        // A dry run removes nothing, cut or not: the same run shows the plan.
        {"uninstall --dry-run", {"uninstall", "--instance", "Blue", "--dry-run", "--json"}, "UNINSTALL_INTERRUPTED",
         "The uninstall of instance 'Blue' was interrupted by signal 15; a dry run removes nothing. Run the same "
         "uninstall again to see what it would remove."},
    };
    auto cut = [](const Row& row) {
        SCOPED_TRACE(row.Name);
        const auto box = TestSupport::NewSandboxForConcurrentRuns();
        const TestSupport::Sandbox& sb = *box;
        const bool json = std::find(row.Args.begin(), row.Args.end(), "--json") != row.Args.end();
        const auto r = TestSupport::RunCutAtMarker(sb, row.Args, HeldAt(sb, {}, "first-line"), HoldMarker(sb), SIGTERM);
        ASSERT_TRUE(r.Killed) << "the run never wrote its first line:\n" << r.Stdout << r.Stderr;
        EXPECT_EQ(r.ExitCode, 143) << r.Stdout << r.Stderr;
        const auto objects = r.JsonObjects();
        if (json) {
            ASSERT_EQ(objects.size(), 1u) << r.Stdout;
            EXPECT_EQ(objects.back()["code"], row.Code) << r.Stdout;
            EXPECT_NE(objects.back().value("error", "").find(row.Says), std::string::npos) << r.Stdout;
        } else {
            EXPECT_TRUE(objects.empty()) << r.Stdout;
            EXPECT_NE(r.Stderr.find(std::string("code   : ") + row.Code), std::string::npos) << r.Stderr;
            EXPECT_NE(r.Stderr.find(row.Says), std::string::npos) << r.Stderr;
        }
    };
    for (const auto& row : rows) cut(row);
}

// An uninstall cut after the lines that say what it found and how it will
// remove it, before its first change, says that it removed nothing and that
// the same uninstall removes the instance (a deregistration that told no
// MAIN changed nothing); cut once it began to change the host, that the
// removal may be incomplete, and cut while a step's command ran (the
// command held by its stand-in), the command and that the removal is
// incomplete.
TEST(Signals, AnUninstallCutBeforeItsFirstChangeSaysItRemovedNothing) {
    const std::string nothing = "The uninstall of instance 'Blue' was interrupted by signal 15 before it removed "
                                "anything. Run the same uninstall again to remove it.";
    const struct Row {
        const char* After;  // the line the run is cut after (as --json writes it), or the stand-in's verb held
        std::string Says;
        bool Hang = false;
    } rows[] = {
        {"Using install manifest for instance", nothing},
        {"Uninstall script not found in the installation", nothing},
        {"Uninstalling instance", nothing},
        {"Install manifest: ", nothing},
        {"[warn] Uninstall script not found", nothing},
        {"Recorded the payload of 0 other instance(s)", nothing},
        // The manifest records no MAIN to tell.
        {"Federation:", nothing},
        {"Service Orvantis.Blue.WebPortal not present",
         "The uninstall of instance 'Blue' was interrupted by signal 15; the removal may be incomplete."},
        {"stop",
         "The uninstall of instance 'Blue' was interrupted by signal 15 while `systemctl stop "
         "Orvantis.Blue.UpdateService; systemct...` ran; the removal is incomplete. Run the same "
         "uninstall again to finish it.",
         true},
    };
    auto cut = [&](const Row& row) {
        SCOPED_TRACE(row.After);
        const auto box = TestSupport::NewSandboxForConcurrentRuns();
        const TestSupport::Sandbox& sb = *box;
        sb.WriteFile("/opt/orvantis/Setup/instance-Blue.json", "{}");
        // One unit of the instance is there to remove.
        sb.WriteFile("/etc/systemd/system/Orvantis.Blue.UpdateService.service", "[Service]\nExecStart=/bin/true\n");
        if (row.Hang) TestSupport::Touch(TestSupport::Control(sb, std::string("hang-") + row.After));
        const auto r = TestSupport::RunCutAtMarker(
            sb, WithJson(kUninstallAll, true),
            row.Hang ? TestSupport::RunOptions{} : HeldAt(sb, {}, std::string("after:") + row.After),
            row.Hang ? TestSupport::Control(sb, std::string("hanging-") + row.After) : HoldMarker(sb), SIGTERM);
        ASSERT_TRUE(r.Killed) << "the run never wrote '" << row.After << "':\n" << r.Stdout << r.Stderr;
        EXPECT_EQ(r.ExitCode, 143) << r.Stdout << r.Stderr;
        const auto record = r.Result();
        ASSERT_TRUE(record.has_value()) << r.Stdout;
        EXPECT_EQ((*record)["code"], "UNINSTALL_INTERRUPTED") << r.Stdout;
        EXPECT_EQ(record->value("error", ""), row.Says) << r.Stdout;
    };
    std::vector<std::future<void>> others;
    for (std::size_t i = 1; i < std::size(rows); ++i) others.push_back(std::async(std::launch::async, cut, rows[i]));
    cut(rows[0]);
    for (auto& other : others) other.get();
}

// The result of an interrupted run is the last word on its standard output,
// however the run's own thread goes on: held after a line
// (tests/preload/ExitHold.cpp, "after:") it is let on at once when the
// interrupt handler's thread has given the result, and the process exits
// only once that thread has written again (or given up writing). What is
// written after the line is the result and its daily log line alone.
TEST(Signals, NothingFollowsTheResultOfAnInterruptedRun) {
    Setup::Tests::NoProxyEnvironment noProxy;  // before any thread starts
    const struct Row {
        const char* Name;
        bool Install;
        bool Json;
        const char* After;  // the line the run is held after
        const char* Code;
    } rows[] = {
        {"install --json", true, true, "Framework packages will be verified", "INSTALL_INTERRUPTED"},
        {"install", true, false, "Framework packages will be verified", "INSTALL_INTERRUPTED"},
        {"uninstall --json", false, true, "Uninstall script not found", "UNINSTALL_INTERRUPTED"},
        {"uninstall", false, false, "Uninstall script not found", "UNINSTALL_INTERRUPTED"},
    };
    auto cut = [&](const Row& row) {
        SCOPED_TRACE(row.Name);
        const auto box = TestSupport::NewSandboxForConcurrentRuns();
        const TestSupport::Sandbox& sb = *box;
        std::vector<std::string> args = kUninstallAll;
        TestSupport::RunOptions options;
        if (row.Install) {
            const auto prepared = TestSupport::PrepareCutInstall(sb, "");
            args = prepared.Args;
            options = prepared.Options;
        } else {
            sb.WriteFile("/opt/orvantis/Setup/instance-Blue.json", "{}");
        }
        const auto r = TestSupport::RunCutAtMarker(sb, WithJson(args, row.Json),
                                                   HeldAt(sb, options, std::string("after:") + row.After),
                                                   HoldMarker(sb), SIGINT);
        ASSERT_TRUE(r.Killed) << "the run never wrote '" << row.After << "':\n" << r.Stdout << r.Stderr;
        EXPECT_EQ(r.ExitCode, 130) << r.Stdout << r.Stderr;
        const auto held = r.Stdout.find(row.After);
        ASSERT_NE(held, std::string::npos) << r.Stdout;
        std::istringstream after(r.Stdout.substr(r.Stdout.find('\n', held) + 1));
        for (std::string line; std::getline(after, line);)
            EXPECT_NE(line.find("interrupted by signal 2"), std::string::npos) << "written after the result: " << line;
        const auto objects = r.JsonObjects();
        if (row.Json) {
            ASSERT_FALSE(objects.empty()) << r.Stdout;
            EXPECT_EQ(objects.back()["code"], row.Code) << r.Stdout;
        } else {
            EXPECT_NE(r.Stderr.find(std::string("code   : ") + row.Code), std::string::npos) << r.Stderr;
        }
    };
    std::vector<std::future<void>> others;
    for (std::size_t i = 1; i < std::size(rows); ++i) others.push_back(std::async(std::launch::async, cut, rows[i]));
    cut(rows[0]);
    for (auto& other : others) other.get();
}

// A secondary stopped while its registration is on its way to the MAIN
// (the MAIN holds its answer): the manifest records the registration as sent,
// so the record never says it was skipped.
TEST(Signals, ARegistrationInFlightIsNeverReportedSkipped) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    const auto box = TestSupport::NewSandboxForConcurrentRuns();
    const TestSupport::Sandbox& sb = *box;
    const std::string sent = sb.Root() + "/register-sent";
    main.Server().On(Setup::Tests::FakeMainServer::RegisterPath, [&](const Setup::Tests::TestRequest&) {
        std::ofstream(sent).flush();
        auto answer = Setup::Tests::TestResponse::Json(200, R"({"Status":true,"Data":{"NodeId":"n-1","Status":"Pending"}})");
        answer.Delay = std::chrono::seconds(60);
        return answer;
    });
    const auto prepared = TestSupport::PrepareCutInstall(sb, main.BaseUrl());
    const auto r = TestSupport::RunCutAtMarker(sb, prepared.Args, prepared.Options, sent, SIGTERM);
    ASSERT_TRUE(r.Killed) << "the registration was never sent:\n" << r.Stdout << r.Stderr;
    EXPECT_EQ(r.ExitCode, 128 + SIGTERM) << r.Stdout << r.Stderr;
    const auto record = r.Result();
    ASSERT_TRUE(record.has_value()) << r.Stdout;
    EXPECT_EQ((*record)["code"], "INSTALL_INTERRUPTED");
    EXPECT_EQ((*record)["federationStatus"], "failed") << r.Stdout;
    const auto manifest = nlohmann::json::parse(sb.ReadFile(prepared.ManifestPath));
    EXPECT_EQ(manifest["federationRegisterStarted"], true);
}

// The uninstall script runs in the terminal's foreground process group: it
// can ask the operator and read the answer instead of being stopped.
TEST(TerminalUninstall, ScriptOwnsTheTerminalWhileItRuns) {
    BinaryCopy copy;
    copy.WriteFile(copy.InstallDir() + "/Services/Application Service/Scripts/uninstall-instance.sh",
                   "read -r _ _ _ _ pgrp _ _ tpgid _ < /proc/$$/stat\n"
                   "if [ \"$pgrp\" = \"$tpgid\" ]; then echo 'group: foreground'; else echo 'group: background'; fi\n"
                   "printf 'bell\\007 clear\\033[2J\\n'\n"
                   "echo 'Type the word:'\n"
                   "read -r word\n"
                   "echo \"script read: $word\"\n");
    auto r = copy.RunOnTerminal({"uninstall", "--instance", "Default", "--install-dir", copy.InstallDir()},
                                {{"Type the word:", "orange"}});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_NE(r.Out.find("group: foreground"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("script read: orange"), std::string::npos) << r.Out;
    // What the script prints reaches the terminal with its control characters escaped.
    EXPECT_NE(r.Out.find("bell\\x07 clear\\x1B[2J"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find_first_of("\x07"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Uninstall complete"), std::string::npos) << r.Out;
}
