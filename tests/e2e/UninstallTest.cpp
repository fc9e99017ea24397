// setup uninstall on the built binary, inside the sandbox.
#include <algorithm>
#include <filesystem>
#include <map>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BinaryRun.h"
#include "support/Sandbox.h"

using TestSupport::RunResult;
using TestSupport::Sandbox;

namespace {
const std::string kRoot = "/opt/orvantis";
const std::string kScript = kRoot + "/Services/Application Service/Scripts/uninstall-instance.sh";
// A script elsewhere in the root, and the manifest of instance Default that
// records it (the built-in remover runs it).
const std::string kRecordedScript = kRoot + "/Tools/uninstall-instance.sh";
const std::string kRecordingManifest =
    R"({"schemaVersion":2,"instanceName":"Default","paths":{"scriptPath":")" + kRecordedScript + R"("}})";

// A script that logs its arguments and its environment, leaves a marker and
// exits with the code.
void PlantScript(const Sandbox& sb, int exitCode) {
    sb.WriteFile(kScript,
                 "echo \"args:$*\"\n"
                 "env | sed 's/^/env:/'\n"
                 "echo 'to stderr' >&2\n"
                 "touch /opt/orvantis/script-ran\n"
                 "exit " + std::to_string(exitCode) + "\n",
                 0755);
}

// The exit code that belongs to each result code of a removal.
int ExitFor(const std::string& code) {
    static const std::map<std::string, int> table = {
        {"OK", 0}, {"UNINSTALL_FAILED", 1}, {"UNINSTALL_NEIGHBOUR_DAMAGED", 4}};
    auto it = table.find(code);
    return it == table.end() ? -1 : it->second;
}

bool HasMessage(const RunResult& r, const std::string& text) {
    for (auto& m : r.ProgressMessages())
        if (m.find(text) != std::string::npos) return true;
    return false;
}
}  // namespace

TEST(Uninstall, RefusesBeforeTouchingAnything) {
    Sandbox sb;
    PlantScript(sb, 0);
    struct Case {
        std::vector<std::string> args;
        std::string code;
    };
    const Case cases[] = {
        {{"uninstall", "--json"}, "MISSING_ARGUMENT"},
        {{"uninstall", "--json", "--instance", "  ", "--instance-name="}, "MISSING_ARGUMENT"},
        {{"uninstall", "--json", "--instance", "Default", "--all"}, "CONFIRMATION_REQUIRED"},
        {{"uninstall", "--json", "--instance", "Default", "--remove-user"}, "CONFIRMATION_REQUIRED"},
        {{"uninstall", "--json", "--instance", "../x", "--yes"}, "INVALID_ARGUMENT"},
        {{"uninstall", "--json", "--instance", "a/b"}, "INVALID_ARGUMENT"},
    };
    for (const auto& c : cases) {
        auto r = sb.Run(c.args);
        EXPECT_EQ(r.ExitCode, 2) << c.args.back();
        EXPECT_EQ(Code(r), c.code) << r.Stdout;
        EXPECT_EQ((*r.Result())["failureCode"], c.code);
    }
    // Without a terminal and without --json the same refusal is a failure block.
    auto r = sb.Run({"uninstall", "--instance", "Default", "--delete-files"}, {.Stdin = "y\n"});
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_NE(r.Stderr.find("  code   : CONFIRMATION_REQUIRED"), std::string::npos) << r.Stderr;
    EXPECT_FALSE(sb.Exists(kRoot + "/script-ran"));
}

TEST(Uninstall, ScriptExitCodesAndArguments) {
    Sandbox sb;
    struct Case {
        int scriptExit;
        std::string code;
    };
    const Case cases[] = {{0, "OK"}, {3, "UNINSTALL_FAILED"}, {4, "UNINSTALL_NEIGHBOUR_DAMAGED"}};
    for (const auto& c : cases) {
        PlantScript(sb, c.scriptExit);
        auto r = sb.Run({"uninstall", "--json", "--instance", "Default", "--all", "--yes"});
        EXPECT_EQ(r.ExitCode, c.scriptExit);
        EXPECT_EQ(Code(r), c.code);
        EXPECT_TRUE(HasMessage(r, "Running uninstall-instance.sh..."));
        EXPECT_TRUE(HasMessage(r, "args:--instance Default --install-dir /opt/orvantis --all --delete-files "
                                  "--remove-web-site --remove-polkit-rule --remove-user --yes"))
            << r.Stdout;
        EXPECT_TRUE(HasMessage(r, "to stderr"));
        if (c.scriptExit == 4) {
            EXPECT_EQ((*r.Result())["error"],
                      "Uninstalling instance 'Default' left ANOTHER instance unable to run or to be removed "
                      "(uninstall script exit code 4). Nothing on this box can repair that automatically - inspect "
                      "the other instance before running any further uninstall.");
        }
    }
    // The dry run hands --dry-run to the script and needs no confirmation.
    // The secrets setup was started with are not in the script's environment.
    PlantScript(sb, 0);
    const std::string connection = "Host=db;Database=app;Password=EnvSecret7q", token = "env-store-token-Mx31";
    auto r = sb.Run({"uninstall", "--json", "--instance-name", "Default", "--delete-files", "--dry-run"},
                    {.Env = {{"ORVANTIS_DB_CONNECTION", connection}, {"ORVANTIS_INSTANCE_STORE_TOKEN", token}}});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_TRUE(HasMessage(r, "args:--instance Default --install-dir /opt/orvantis --delete-files --dry-run --yes"));
    EXPECT_TRUE(HasMessage(r, "env:PATH=")) << r.Stdout;
    for (const auto& secret : {connection, token}) EXPECT_EQ(r.Stdout.find(secret), std::string::npos) << r.Stdout;
}

TEST(Uninstall, ScriptThatOthersCouldChangeIsNotRunAsRoot) {
    Sandbox sb;
    struct Case {
        std::string what;
        std::function<void()> spoil;
        // The install root itself is another user's to change: the uninstall
        // refuses it before it reads anything there.
        bool rootRefused = false;
    };
    const auto scriptHost = sb.HostPath(kScript);
    const auto scriptsDir = std::filesystem::path(scriptHost).parent_path().string();
    const Case cases[] = {
        {"group-writable script", [&] { ::chmod(scriptHost.c_str(), 0775); }},
        {"script of another account", [&] { ASSERT_EQ(::chown(scriptHost.c_str(), 65534, 65534), 0); }},
        {"world-writable directory", [&] { ::chmod(scriptsDir.c_str(), 0777); }},
        {"directory of another account", [&] { ASSERT_EQ(::chown(scriptsDir.c_str(), 65534, 65534), 0); }},
        {"directory above the scripts of another account",
         [&] { ASSERT_EQ(::chown(sb.HostPath(kRoot + "/Services").c_str(), 65534, 65534), 0); }},
        {"install root of another account", [&] { ASSERT_EQ(::chown(sb.HostPath(kRoot).c_str(), 65534, 65534), 0); },
         true},
        {"install root others may write", [&] { ::chmod(sb.HostPath(kRoot).c_str(), 0777); }, true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(sb.HostPath(kRoot));
        PlantScript(sb, 0);
        c.spoil();
        auto r = sb.Run({"uninstall", "--json", "--instance", "Default"});
        EXPECT_FALSE(sb.Exists(kRoot + "/script-ran")) << c.what;
        if (c.rootRefused) {
            EXPECT_EQ(Code(r), "INSTALL_DIR_UNTRUSTED") << c.what << r.Stdout;
            EXPECT_EQ(r.ExitCode, 2) << c.what << r.Stdout;
            continue;
        }
        EXPECT_TRUE(HasMessage(r, "[warn] The installation's uninstall script is not run as root")) << c.what;
        // The built-in remover takes over; it must never claim a removal it
        // did not do, and its exit code says what its record says.
        EXPECT_TRUE(Code(r) == "OK" || Code(r) == "UNINSTALL_FAILED") << c.what << r.Stdout;
        EXPECT_EQ(r.ExitCode, ExitFor(Code(r))) << c.what << r.Stdout;
    }
}

// The script runs by its own path on both routes: found in the installation
// by the command, or recorded in the manifest and run by the built-in
// remover. A script that finds its helpers through $(dirname "$0") works.
TEST(Uninstall, TheScriptSeesItsOwnPathOnBothRoutes) {
    struct Case {
        std::string what;
        std::string script;
        std::string manifest;
    };
    const Case cases[] = {
        {"script of the installation", kScript, ""},
        {"script the manifest records", kRecordedScript, kRecordingManifest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sb;
        const std::string dir = std::filesystem::path(c.script).parent_path().string();
        sb.WriteFile(dir + "/helper.sh", "echo helper-ran\n", 0644);
        sb.WriteFile(c.script,
                     "echo \"self: $0\"\necho \"source: ${BASH_SOURCE[0]}\"\n. \"$(dirname \"$0\")/helper.sh\"\n", 0755);
        if (!c.manifest.empty()) sb.WriteFile(kRoot + "/Setup/instance-Default.json", c.manifest, 0600);
        auto r = sb.Run({"uninstall", "--json", "--instance", "Default"});
        EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
        EXPECT_EQ(Code(r), "OK") << r.Stdout;
        EXPECT_TRUE(HasMessage(r, "self: " + c.script)) << r.Stdout;
        EXPECT_TRUE(HasMessage(r, "source: " + c.script)) << r.Stdout;
        EXPECT_TRUE(HasMessage(r, "helper-ran")) << r.Stdout;
    }
}

TEST(Uninstall, WithoutScriptUsesTheBuiltInRemover) {
    Sandbox sb;
    sb.WriteFile(kRoot + "/Setup/instance-prod2.json", "{}");
    auto plan = sb.Run({"uninstall", "--json", "--instance", "prod-2", "--delete-files", "--dry-run"});
    EXPECT_EQ(plan.ExitCode, 0);
    EXPECT_EQ(Code(plan), "OK");
    auto data = (*plan.Result())["data"];
    EXPECT_TRUE(data.is_object() && data["installedVersion"].is_null() && data["portal"].is_null());
    EXPECT_TRUE(HasMessage(plan, "Using install manifest for instance 'prod2'."));
    EXPECT_TRUE(HasMessage(plan, "Uninstall script not found in the installation; using the built-in remover."));
    EXPECT_TRUE(HasMessage(plan, "[dry-run] Would remove: services, files"));

    // No manifest, but the instance directory is left: the derived names.
    sb.WriteFile(kRoot + "/Apps/Instance/Other/instance.json", "{}");
    auto missing = sb.Run({"uninstall", "--json", "--instance", "Other"});
    EXPECT_TRUE(HasMessage(missing, "No install manifest for instance 'Other'; falling back to derived names."));
    // A services-only uninstall never asks, even without a terminal.
    EXPECT_NE(Code(missing), "CONFIRMATION_REQUIRED");
    EXPECT_EQ(missing.ExitCode, Code(missing) == "OK" ? 0 : 1);
}

// An install cut after listing its root but before its first manifest: the
// uninstall of its name finds nothing of it, and takes the root off the host's
// list of install roots (the list and its directory with the last root), also
// when the root itself is gone; a root that still holds another instance's
// manifest stays listed.
TEST(Uninstall, ARootListedWithoutManifestGoesOffTheHostsList) {
    const std::string list = "/var/lib/orvantis-setup/install-roots";
    const struct Row {
        const char* What;
        std::vector<std::string> Files;
        bool Listed;
        std::vector<std::string> Directories = {};
        bool RootStays = false;
    } rows[] = {
        {"a cut install's lock file and log", {"/Setup/.setup.lock", "/Logs/setup-install-20261216-010000.log"}, false},
        {"a cut install's lock file, the notes of unfinished installs and log",
         {"/Setup/.setup.lock", "/Setup/.install-unfinished-Cut", "/Setup/.install-unfinished-Other",
          "/Logs/setup-install-20261216-010000.log"},
         false},
        {"no root at all", {}, false},
        {"another instance's manifest", {"/Setup/instance-Other.json"}, true},
        // Beside another instance, the cut install's note goes with it.
        {"another instance's manifest and the notes of unfinished installs",
         {"/Setup/instance-Other.json", "/Setup/.install-unfinished-Cut", "/Setup/.install-unfinished-Other"},
         true},
        // A removal cut after its manifest went, before the empty directories did.
        {"a cut removal's lock file and empty directories", {"/Setup/.setup.lock"}, false,
         {"/Apps/Instance", "/Services"}},
        {"a cut removal's empty Apps directory alone", {}, false, {"/Apps"}},
        {"an operator's file beside a cut removal's empty directory", {"/notes.txt"}, false, {"/Apps"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.What);
        Sandbox sb;
        for (const auto& file : row.Files) sb.WriteFile(kRoot + file, file.ends_with(".json") ? "{}" : "", 0600);
        for (const auto& directory : row.Directories) sb.Shell("mkdir -p " + TestSupport::ShQuote(kRoot + directory));
        sb.WriteFile(list, kRoot + "\n");
        const auto r = sb.Run({"uninstall", "--json", "--instance", "Cut", "--all", "--yes"});
        EXPECT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
        EXPECT_EQ(sb.Exists(list), row.Listed);
        EXPECT_EQ(sb.Exists("/var/lib/orvantis-setup"), row.Listed);
        EXPECT_EQ(sb.Exists(kRoot), row.Listed || row.RootStays);
        for (const auto& directory : row.Directories) EXPECT_FALSE(sb.Exists(kRoot + directory)) << directory;
        if (row.RootStays) EXPECT_TRUE(sb.Exists(kRoot + "/notes.txt"));
        const bool noted = std::find(row.Files.begin(), row.Files.end(), "/Setup/.install-unfinished-Cut") !=
                           row.Files.end();
        EXPECT_EQ(HasMessage(r, "Nothing was found for instance 'Cut'"), row.Listed && !noted) << r.Stdout;
        EXPECT_FALSE(sb.Exists(kRoot + "/Setup/.install-unfinished-Cut"));
        if (row.Listed) {
            EXPECT_EQ(HasMessage(r, "An install of instance 'Cut' cut before its first record left only its note of "
                                    "an unfinished install in " + kRoot + "; it was removed."),
                      noted)
                << r.Stdout;
            EXPECT_EQ(sb.Exists(kRoot + "/Setup/.install-unfinished-Other"), noted);
        }
    }
}

TEST(Uninstall, OperatorWhoAnswersNoKeepsTheInstance) {
    SetupTests::BinaryCopy copy;
    const std::string manifest = copy.InstallDir() + "/Setup/instance-Default.json";
    copy.WriteFile(manifest, "{}");
    auto r = copy.RunOnTerminal({"uninstall", "--instance", "Default", "--install-dir", copy.InstallDir(), "--all"},
                                {{"Remove instance 'Default'?", "n\r"}});
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_NE(r.Out.find("About to remove:"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("services, files, web site, polkit rule, service account"), std::string::npos);
    EXPECT_NE(copy.LogText().find("[INFO] Uninstall cancelled by the operator."), std::string::npos);
    EXPECT_EQ(r.Out.find("Setup could not continue."), std::string::npos) << "no failure block";
    EXPECT_TRUE(std::filesystem::exists(manifest));
}

// At a terminal, a name with nothing of it under the root is reported as
// such and nothing is asked: there is nothing to confirm.
TEST(Uninstall, NothingOfTheNameIsReportedWithoutAQuestion) {
    SetupTests::BinaryCopy copy;
    auto r = copy.RunOnTerminal({"uninstall", "--instance", "Ghost", "--install-dir", copy.InstallDir(), "--all"},
                                {{"Remove instance 'Ghost'?", "y"}});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_NE(r.Out.find("Nothing was found for instance 'Ghost'"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Nothing to uninstall"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("Remove instance"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("About to remove"), std::string::npos) << r.Out;
}

// A script stopped by the signal the uninstall got: the record says how far
// the removal got, whichever route ran the script; a dry run (the script is
// told --dry-run) removed nothing.
TEST(Uninstall, AStoppedUninstallStopsItsScriptAndSaysSo) {
    const std::string head = "The uninstall of instance 'Default' was interrupted by signal 15";
    const struct Row {
        const char* What;
        std::string Script;
        std::string Manifest;
        const char* Scope;
        std::string Says;
    } rows[] = {
        {"script of the installation", kScript, "", "--all --yes",
         head + " while its uninstall script ran; the removal may be incomplete."},
        {"script the manifest records", kRecordedScript, kRecordingManifest, "--all --yes",
         head + "; the removal may be incomplete."},
        {"script of the installation, dry run", kScript, "", "--dry-run",
         head + " while its uninstall script ran; a dry run removes nothing. Run the same uninstall again to see what "
                "it would remove."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.What);
        Sandbox sb;
        // An uninstall script (root's, trusted) that runs until it is stopped.
        sb.WriteFile(row.Script,
                     "trap 'touch /opt/orvantis/script-stopped; exit 143' TERM\n"
                     "touch /opt/orvantis/script-started\n"
                     "sleep 60 & wait $!\n"
                     "touch /opt/orvantis/script-finished\n",
                     0755);
        if (!row.Manifest.empty()) sb.WriteFile(kRoot + "/Setup/instance-Default.json", row.Manifest, 0600);
        const auto r = sb.Shell(TestSupport::ShQuote(sb.SetupPath()) + " uninstall --instance Default " + row.Scope +
                                " --json & pid=$!\n"
                                "for i in $(seq 400); do [ -e /opt/orvantis/script-started ] && break; sleep 0.05; "
                                "done\n"
                                "kill -TERM $pid; wait $pid; echo \"exit=$?\"\n");
        EXPECT_NE(r.Stdout.find("exit=143\n"), std::string::npos) << r.Stdout << r.Stderr;
        EXPECT_EQ(Code(r), "UNINSTALL_INTERRUPTED") << r.Stdout;
        const auto record = r.Result();
        ASSERT_TRUE(record.has_value()) << r.Stdout;
        EXPECT_EQ(record->value("error", ""), row.Says) << r.Stdout;
        EXPECT_TRUE(sb.Exists(kRoot + "/script-stopped"));
        EXPECT_FALSE(sb.Exists(kRoot + "/script-finished"));
    }
}
