/*
 * Tests the ownership steps of InstallerOrchestrator: the chown pass over the instance tree, the
 * ownership gate over the host configuration files, the host restarts and the host-tree pass. Each
 * test goes through a Collaborators set whose members the Fixture replaces with lambdas, so no
 * real chown, restart or file search runs. The Fixture builds a temporary install root holding the
 * requested host trees, each with an appsettings.json. It records chown targets, restarted units
 * and partial-manifest codes. The verifier stub returns the foreign list as set by the test.
 * Depending on what that list holds, the gate passes, passes with a warning, or throws SETUP-E012
 * after a partial manifest is written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Setup.Platform/HostLaunchCore.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using Setup::Core::Errors::InstallationAbortedException;
using Setup::Core::Errors::SetupErrorCode;
using Setup::Core::Input::InstallationOptions;
using Setup::Core::Services::InstallerOrchestrator;

namespace {

// An install root with the host trees asked for, each with its appsettings.json.
struct Fixture {
    TempDir dir;
    InstallationOptions options;
    std::vector<std::string> lines;
    std::vector<std::string> chowns, restarts, manifestCodes;
    // Returned as it stands by the VerifyHostTreeOwnership stub, so a test sets it before calling
    // Gate to choose which files the gate sees as foreign-owned.
    std::vector<std::string> foreign;
    InstallerOrchestrator::Collaborators with;

    // Three host trees by default, which is why the plain gate pass counts 3 appsettings.json
    // files.
    explicit Fixture(std::vector<std::string> trees = {"Services/Application Service", "Services/Workflow Service",
                                                       "Web"}) {
        options.InstallDir = dir.Path();
        for (const auto& t : trees) {
            fs::create_directories(dir.path / t);
            std::ofstream(dir.path / t / "appsettings.json") << "{}";
        }
        with.ChownRecursive = [this](const std::string& a, const std::string& p, const Support::ProgressSink&) {
            chowns.push_back(a + " " + p);
        };
        // Every unit is recorded, and any unit whose name contains "Workflow" throws, so a restart
        // run has exactly one failing unit among three.
        with.RestartUnit = [this](const std::string& unit, const Support::ProgressSink&) {
            restarts.push_back(unit);
            if (unit.find("Workflow") != std::string::npos) throw std::runtime_error("unit failed");
        };
        with.VerifyHostTreeOwnership = [this](const std::string&, const std::string&, const Support::ProgressSink&) {
            return foreign;
        };
        // Only the failure code is kept, so a test can check that a partial manifest was written,
        // and with which code, before the gate threw.
        with.WritePartialInstallManifest = [this](const InstallationOptions&, const auto*, const std::string& code,
                                                  const Support::ProgressSink&) { manifestCodes.push_back(code); };
    }
    // The sink and every stub capture this, so they write into this Fixture's vectors only.
    Support::ProgressSink Sink() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
    std::string Path(const std::string& rel) const { return (dir.path / rel).string(); }
    // The gate is always called with a null second argument and the fixture's stubs.
    void Gate() { InstallerOrchestrator::VerifyHostConfigOwnership(options, nullptr, Sink(), with); }
};

}  // namespace

TEST(OwnershipPassesTest, BlankAccountSkipsPassesAndGate) {
    Fixture f;
    // A whitespace-only account counts as none. The instance pass then does nothing and logs
    // nothing, even though the instance root exists. Only the gate logs, with a skip line.
    f.options.Deploy.ServiceUser = "  ";
    fs::create_directories(f.dir.path / "Apps" / "Instance" / "Default");
    InstallerOrchestrator::EnsureInstanceTreeOwnership(f.options, f.Sink(), "final", f.with);
    f.Gate();
    EXPECT_TRUE(f.chowns.empty());
    EXPECT_EQ(f.lines, (std::vector<std::string>{
                           "[owner] gate skipped: no service account \xE2\x80\x94 this install runs its hosts as root, "
                           "so every file they write is already owned by the account they run as."}));
}

TEST(OwnershipPassesTest, GateVerdicts) {
    {
        // No foreign files, so the gate passes and counts the 3 configuration files of the default
        // trees.
        Fixture f;
        f.Gate();
        EXPECT_EQ(f.lines, (std::vector<std::string>{
                               "[owner] gate passed: 3 host appsettings.json file(s) and every other file under the "
                               "host trees are owned by 'orvantis'."}));
    }
    {
        // A foreign log file under Web; a missing Workflow tree counts nothing.
        Fixture f({"Services/Application Service", "Web"});
        // The log file is foreign but is not a configuration file. The gate therefore warns and
        // passes, naming only the file name under its tree, and counts the 2 configuration files
        // that exist.
        f.foreign = {f.Path("Web/logs/a.log")};
        f.Gate();
        EXPECT_EQ(f.lines, (std::vector<std::string>{
                               "[owner] foreign-owned under " + f.Path("Web") + ": 1 file(s): a.log",
                               "[warn][owner:verify] 1 file(s) under the host trees are not owned by 'orvantis'. "
                               "These are the files the hosts will fail to write until the ownership is corrected.",
                               "[owner] gate passed: all 2 host appsettings.json file(s) are owned by 'orvantis'; "
                               "the 1 remaining mismatch(es) are outside the set a framework apply has to rewrite "
                               "and are reported fail-soft. The install COMPLETED."}));
        // A mismatch outside the configuration files is fail-soft, so no partial manifest is
        // written.
        EXPECT_TRUE(f.manifestCodes.empty());
    }
    {
        // Seven foreign files under one tree: all counted, five named.
        Fixture f;
        // All seven are counted, but the line names only the first five, in the order returned.
        for (int i = 1; i <= 7; ++i) f.foreign.push_back(f.Path("Web/f" + std::to_string(i) + ".txt"));
        f.Gate();
        EXPECT_EQ(f.lines.at(0), "[owner] foreign-owned under " + f.Path("Web") +
                                     ": 7 file(s): f1.txt, f2.txt, f3.txt, f4.txt, f5.txt");
    }
}

TEST(OwnershipPassesTest, ForeignOwnedConfigurationFileIsSetupError12AfterAPartialManifest) {
    Fixture f;
    const std::string config = f.Path("Services/Application Service/appsettings.json");
    // Only the configuration file ends up in the error text. The foreign log next to it is not
    // named.
    f.foreign = {f.Path("Web/x.log"), config};
    try {
        f.Gate();
        FAIL() << "the gate passed";
    } catch (const InstallationAbortedException& e) {
        EXPECT_EQ(e.ErrorCode(), SetupErrorCode::OwnershipGate);
        // The message names the account that ran the installer, so the expected text takes it from
        // the current user and does not hard-code it.
        const std::string user = Orvantis::Common::HostRuntime::HostLaunchCore::CurrentUserName();
        EXPECT_EQ(std::string(e.what()),
                  "SETUP-E012: 1 host configuration file(s) are NOT owned by the service account 'orvantis': '" +
                      config +
                      "'. The hosts run as that account and a framework update rewrites these files, so the update "
                      "would fail with \"Access to the path ... is denied\" (MEASURED 2026-08-22 on instance T5) "
                      "\xE2\x80\x94 an instance that cannot be updated is not a completed install, which is why "
                      "this is fatal rather than a warning. The installer ran as '" +
                      user + "'. Fix and re-run the install: chown orvantis:orvantis '" + config + "'");
    }
    // The manifest code is checked after the catch: the partial manifest was written once, with
    // SETUP-E012, before the exception left the gate.
    EXPECT_EQ(f.manifestCodes, (std::vector<std::string>{"SETUP-E012"}));
}

TEST(OwnershipPassesTest, UncheckableTreesLetTheInstallCompleteWithAWarning) {
    Fixture f;
    f.with.VerifyHostTreeOwnership = [](const std::string&, const std::string&,
                                        const Support::ProgressSink&) -> std::vector<std::string> {
        // A failing verifier must not fail the install. The gate turns the exception into one
        // warning line.
        throw std::runtime_error("find failed");
    };
    f.Gate();
    ASSERT_EQ(f.lines.size(), 1u);
    // rfind at position 0 is a prefix test. The warning starts with the exception type and
    // message.
    EXPECT_EQ(f.lines[0].rfind("[warn][owner:verify] host-tree ownership could not be verified: std::runtime_error: "
                               "find failed; attempted by '",
                               0),
              0u);
    // The warning also quotes the search that was attempted, a find for files not owned by the
    // account.
    EXPECT_NE(f.lines[0].find("' -type f ! -user orvantis"), std::string::npos);
    // An uncheckable tree writes no partial manifest.
    EXPECT_TRUE(f.manifestCodes.empty());
}

TEST(OwnershipPassesTest, InstanceTreePassAndHostRestarts) {
    Fixture f;
    const std::string root = f.Path("Apps/Instance/Default");
    // The instance root does not exist yet, so the pass only logs a skip line.
    InstallerOrchestrator::EnsureInstanceTreeOwnership(f.options, f.Sink(), "final", f.with);
    EXPECT_EQ(f.lines.back(), "[owner:final] instance root '" + root +
                                  "' does not exist \xE2\x80\x94 ownership pass skipped");

    // Creating Applications also creates the root, so the next pass runs the chown stub and logs
    // "(ok)".
    fs::create_directories(fs::path(root) / "Applications");
    InstallerOrchestrator::EnsureInstanceTreeOwnership(f.options, f.Sink(), "final", f.with);
    EXPECT_EQ(f.lines.back(), "[owner:final] chown -R orvantis:orvantis \xE2\x86\x92 " + root + " (ok)");
    // From here on every chown throws. The pass only warns and names the command to re-run by
    // hand.
    f.with.ChownRecursive = [](const std::string&, const std::string&, const Support::ProgressSink&) {
        throw std::runtime_error("denied");
    };
    InstallerOrchestrator::EnsureInstanceTreeOwnership(f.options, f.Sink(), "final", f.with);
    EXPECT_EQ(f.lines.back(), "[warn][owner:final] chown -R orvantis:orvantis '" + root +
                                  "' FAILED: denied \xE2\x80\x94 hosts running as this account may be unable to "
                                  "write logs, cache or installed apps. Re-run manually: chown -R orvantis:orvantis '" +
                                  root + "'");

    // One failing restart does not stop the others.
    f.lines.clear();
    // The chown stub still throws, so the Applications chown before the restarts logs a non-fatal
    // warning at index 1. Each unit then gets a "Restarting" line. The Workflow unit, second, adds
    // a warning at index 4, and the third unit is still restarted.
    InstallerOrchestrator::RestartInstanceHosts(f.options, f.Sink(), f.with);
    ASSERT_EQ(f.restarts.size(), 3u);
    EXPECT_EQ(f.lines.at(1), "[warn] chown of '" + root + "/Applications' failed (non-fatal): denied");
    EXPECT_EQ(f.lines.at(2), "Restarting " + f.restarts[0] + " (base-app install)");
    EXPECT_EQ(f.lines.at(4), "[warn] Restart of '" + f.restarts[1] + "' failed (non-fatal): unit failed");
    EXPECT_EQ(f.lines.at(5), "Restarting " + f.restarts[2] + " (base-app install)");
}

TEST(OwnershipPassesTest, HostTreePassGoesThroughTheCollaborator) {
    Fixture f;
    std::vector<std::string> seen;
    // The stub captures its arguments so the test can check what the pass forwards: install dir,
    // default account and the label.
    f.with.EnsureHostTreeOwnership = [&](const std::string& dir, const std::string& account, const std::string& label,
                                         const Support::ProgressSink&) { seen = {dir, account, label}; };
    InstallerOrchestrator::EnsureHostTreeOwnership(f.options, f.Sink(), "final", f.with);
    EXPECT_EQ(seen, (std::vector<std::string>{f.dir.Path(), "orvantis", "final"}));
}
