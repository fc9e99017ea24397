/*
 * Exercises how a payload directory is deployed over a host directory, and how that step is
 * undone. The previous contents are moved into a stamped ".backup-" directory in the install root,
 * and one undo step per deploy or pool swap is appended to a RollbackList that RunRollback
 * replays. The pruner thins those backups per host directory. The delete helper removes trees
 * without following links. NuGetPoolStage builds a new package pool in a sibling stage that Begin
 * clears, Swap makes live and Finish drops. The local Put, Snapshot and Backups helpers record
 * every entry's mode bits and bytes or link target, so "restored" is checked byte for byte,
 * including permissions and links.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "Orvantis.Common/InstanceLayout/FileTree.h"
#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Install/Framework/InstallLayoutRouter.h"
#include "Orvantis.Common/InstanceLayout/NuGetPayloadLayout.h"
#include "Setup.Core/Install/Framework/NuGetPoolStage.h"
#include "Support/AtomicFile.h"
#include "Support/Beneath.h"
#include "support/InstallBegan.h"
#include "support/NupkgWriter.h"
#include "support/TempDir.h"
#include "support/TreeFiles.h"

namespace fs = std::filesystem;
using namespace Setup::Core::Install;
using Setup::Core::Errors::InstallationAbortedException;

namespace {

// chmod runs after the write because a newly created file gets the umask applied, and Snapshot
// compares exact mode bits.
void Put(const fs::path& path, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
}

// Every entry below root: bytes (or link target) and mode.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // An absent root gives an empty map, so a directory that rollback removed compares equal to an
    // empty snapshot.
    if (!fs::exists(root)) return out;
    // The iterator does not follow directory symlinks by default, so a link is recorded once as a
    // link and its target is not walked a second time.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // lstat reports a symlink's own mode rather than its target's; masking with 07777 keeps
        // the permission, setuid, setgid and sticky bits and drops the file-type bits, so a link
        // shows as "511:" (0777).
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        std::string value = std::to_string(st.st_mode & 07777) + ":";
        if (e.is_symlink()) {
            value += "->" + fs::read_symlink(e.path()).string();
        } else if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            value += s.str();
        }
        // Keys are relative to root, so two trees at different places compare equal when their
        // contents match.
        out[e.path().lexically_relative(root).string()] = value;
    }
    return out;
}

// Lists only the top-level names that begin with ".backup-" (rfind at position 0 is a prefix
// test), sorted so comparisons do not depend on directory order.
std::vector<std::string> Backups(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root))
        if (e.path().filename().string().rfind(".backup-", 0) == 0) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A trailing slash is ignored and only the last path component is used, with spaces turned into
// underscores, so "Application Service/" becomes "Application_Service". Stamp yields 17 digits
// starting with "20".
TEST(InstallLayoutRouterTest, BackupNamesAndStamp) {
    EXPECT_EQ(InstallLayoutRouter::BackupName("/i/Services/Application Service/", "20260101000000123"),
              ".backup-Application_Service-20260101000000123");
    EXPECT_EQ(InstallLayoutRouter::BackupName("/i/Web", "1"), ".backup-Web-1");
    EXPECT_TRUE(std::regex_match(InstallLayoutRouter::Stamp(), std::regex("20[0-9]{15}")));
}

// An upgrade that fails after the Application Service was deployed puts both
// host directories back exactly; a host directory the run created goes.
TEST(InstallLayoutRouterTest, RollbackRestoresHostDirectoriesWhole) {
    TempDir dir;
    const auto install = dir / "install";
    const auto app = install / "Services/Application Service";
    const auto workflow = install / "Services/Workflow Service";
    Put(app / "appsettings.json", "edited", 0600);
    Put(app / "Old.dll", "old");
    Put(app / "bin/tool", "#!", 0750);
    fs::create_symlink("bin/tool", app / "tool-link");
    Put(dir / "payload/New.dll", "new");
    Put(dir / "payload/bin/tool", "#!new", 0755);
    // Captured before any deploy, including the 0600 settings file, the 0750 tool and the relative
    // link, so both the backup and the restore can be compared against it.
    const auto before = Snapshot(app);

    RollbackList rollback;
    std::vector<std::string> lines;
    auto sink = [&](const std::string& l) { lines.push_back(l); };
    // The host directory already exists, so its whole tree is moved aside into a backup before the
    // payload is copied in.
    auto rows = InstallLayoutRouter::DeployServiceOrWebDir((dir / "payload").string(), app.string(), install.string(),
                                                           "ApplicationService", "v2.00.0", rollback, sink);
    // The Workflow Service directory does not exist yet; it is created without any backup, and its
    // undo step is to remove it.
    InstallLayoutRouter::DeployServiceOrWebDir((dir / "payload").string(), workflow.string(), install.string(),
                                               "WorkflowService", "v2.00.0", rollback, sink);
    EXPECT_FALSE(fs::exists(app / "Old.dll"));
    EXPECT_TRUE(fs::exists(workflow / "New.dll"));
    // Only one backup exists because only the Application Service directory existed before the
    // run.
    ASSERT_EQ(Backups(install).size(), 1u);
    EXPECT_TRUE(std::regex_match(Backups(install)[0], std::regex("\\.backup-Application_Service-[0-9]{17}")));
    EXPECT_EQ(Snapshot(install / Backups(install)[0]), before);
    // Each of the two deploys appended exactly one undo step.
    ASSERT_EQ(rollback.size(), 2u);

    // Undo restores the Application Service from its backup, deletes the Workflow Service
    // directory the run created, and consumes the backup directory.
    RunRollback(rollback);
    EXPECT_EQ(Snapshot(app), before);
    EXPECT_FALSE(fs::exists(workflow));
    EXPECT_TRUE(Backups(install).empty());
}

// A missing payload surfaces as InstallationAbortedException with code 6; the message names the
// target directory and the stage that failed, and the underlying exception is kept as Inner.
TEST(InstallLayoutRouterTest, FailuresAreSetupError6WithTheirCause) {
    TempDir dir;
    const auto install = dir / "install";
    const auto web = install / "Web";
    Put(web / "index.html", "old");
    const auto before = Snapshot(web);
    RollbackList rollback;
    try {
        InstallLayoutRouter::DeployServiceOrWebDir((dir / "no-payload").string(), web.string(), install.string(), "Web",
                                                   "v1", rollback, {});
        FAIL() << "no error";
    } catch (const InstallationAbortedException& e) {
        EXPECT_EQ(static_cast<int>(e.ErrorCode()), 6);
        EXPECT_EQ(std::string(e.what()).rfind("SETUP-E006: Failed to copy payload into " + web.string() + ": ", 0), 0u)
            << e.what();
        EXPECT_TRUE(e.Inner());
    }
    // The backup was made before the copy failed, so replaying the undo steps brings the original
    // index.html back.
    RunRollback(rollback);
    EXPECT_EQ(Snapshot(web), before);

    // The backup cannot be made: the install path does not exist.
    try {
        // The install path is the backup's parent; because it does not exist, the move aside fails
        // before anything is touched, and the message names the backup stage instead.
        InstallLayoutRouter::DeployServiceOrWebDir((dir / "no-payload").string(), web.string(),
                                                   (dir / "elsewhere").string(), "Web", "v1", rollback, {});
        FAIL() << "no error";
    } catch (const InstallationAbortedException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("SETUP-E006: Failed to back up existing " + web.string() + ": ", 0), 0u)
            << e.what();
    }
    // Checked with no further rollback, which shows that the failed backup left the host directory
    // in place.
    EXPECT_EQ(Snapshot(web), before);
}

// Backups are kept per host directory, newest first.
TEST(InstallBackupPrunerTest, KeepsTheNewestOfEachHostDirectory) {
    TempDir dir;
    const std::vector<std::string> hosts = {"Application_Service", "Workflow_Service", "Web"};
    // Three hosts, four upgrades each; the stamps differ only in their last digit, so upgrade 4 is
    // the newest of each host.
    for (int upgrade = 1; upgrade <= 4; ++upgrade)
        for (const auto& h : hosts) fs::create_directories(dir / (".backup-" + h + "-2026010100000000" + std::to_string(upgrade)));
    // A bare ".backup-" has no host or stamp; the expected list shows it survives every prune.
    fs::create_directories(dir / ".backup-");
    fs::create_directories(dir / "Services");
    // An older Web backup that holds a file; with a keep count of 3 it falls out along with Web's
    // upgrade 1, leaving upgrades 2 to 4.
    Put(dir / ".backup-Web-20250101000000000/f", "x");

    InstallBackupPruner::Prune(dir.Path(), 3);
    std::vector<std::string> expected;
    for (const auto& h : {"Application_Service", "Web", "Workflow_Service"})
        for (int upgrade = 2; upgrade <= 4; ++upgrade)
            expected.push_back(std::string(".backup-") + h + "-2026010100000000" + std::to_string(upgrade));
    expected.insert(expected.begin(), ".backup-");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Backups(dir.path), expected);

    // Pruning twice with the same count removes nothing more.
    InstallBackupPruner::Prune(dir.Path(), 3);  // nothing more to do
    EXPECT_EQ(Backups(dir.path), expected);
    // A negative keep count removes every stamped backup, yet the bare ".backup-" and the
    // unrelated Services directory remain.
    InstallBackupPruner::Prune(dir.Path(), -1);
    EXPECT_EQ(Backups(dir.path), std::vector<std::string>{".backup-"});
    EXPECT_TRUE(fs::exists(dir / "Services"));
    // A missing directory and an empty path both return without throwing.
    InstallBackupPruner::Prune((dir / "missing").string(), 0);
    InstallBackupPruner::Prune("", 0);
}

// A file of root's in the account's host directory is not carried over by
// its rebuild; it stays in the backup, which the prune then keeps whole and
// names with it, until the file is moved out. A backup of root's own tree
// holds nothing of the kind.
TEST(InstallBackupPrunerTest, KeepsABackupHoldingWhatItsRebuildLeftThere) {
    TempDir dir;
    const auto install = dir / "install";
    const auto web = install / "Web";
    Put(web / "index.html", "old");
    Put(web / "App_Data/rows.txt", "the account's rows");
    Put(web / "robots.txt", "root's note");
    // Everything except robots.txt is handed to uid 65534, and lchown changes links themselves
    // rather than their targets; the calls must succeed, so the test needs the privilege to change
    // ownership.
    for (const auto& e : fs::recursive_directory_iterator(web))
        EXPECT_TRUE(e.path().filename() == "robots.txt" || ::lchown(e.path().c_str(), 65534, 65534) == 0) << e.path();
    ASSERT_EQ(::lchown(web.c_str(), 65534, 65534), 0);
    // An older backup whose only file belongs to the test's own account; the prune below removes
    // it without a warning.
    Put(install / ".backup-Web-20200101000000000/robots.txt", "root's tree");
    Put(dir / "payload/index.html", "new");
    // The install begins once they are there.
    const TestSupport::InstallBeganNow began;

    RollbackList rollback;
    std::vector<std::string> lines;
    // The account's App_Data file is carried into the rebuilt directory, while robots.txt, owned
    // by the test's own account, stays behind in this run's backup.
    InstallLayoutRouter::DeployServiceOrWebDir((dir / "payload").string(), web.string(), install.string(), "Web", "v2",
                                               rollback, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_FALSE(fs::exists(web / "robots.txt"));
    EXPECT_EQ(TestSupport::ReadTreeFile(web / "App_Data/rows.txt"), "the account's rows");
    const auto backups = Backups(install);
    // Backup names sort by their stamp, so the planted older backup comes first and this run's own
    // backup is backups[1].
    ASSERT_EQ(backups.size(), 2u);
    const std::string kept = (install / backups[1]).string();

    // The run's own warning, never a line on standard error alone.
    lines.clear();
    // Capturing stderr proves that the warning reaches only the sink.
    testing::internal::CaptureStderr();
    // A keep count of 0 removes the older backup but keeps the run's backup whole, naming the file
    // that was left behind.
    InstallBackupPruner::Prune(install.string(), 0, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lines, std::vector<std::string>{
                         "[warn] [backups] kept " + kept + ": '" + kept +
                         "/robots.txt' in it was not carried over into the rebuilt host directory (neither the "
                         "service account's nor made by the install, or linked by another name); move it where it "
                         "belongs or remove it, and the next run prunes the backup."});
    EXPECT_EQ(Backups(install), std::vector<std::string>{backups[1]});
    EXPECT_EQ(TestSupport::ReadTreeFile(kept + "/robots.txt"), "root's note");
    EXPECT_EQ(TestSupport::ReadTreeFile(kept + "/App_Data/rows.txt"), "the account's rows");

    // Once the file is moved out, the next prune removes the backup silently, even with no sink
    // given.
    fs::rename(kept + "/robots.txt", dir / "robots.txt");
    testing::internal::CaptureStderr();
    InstallBackupPruner::Prune(install.string(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(Backups(install).empty());
}

// The link inside the tree is unlinked rather than followed, so the file it points at survives; a
// missing path and an empty path produce no output on stderr.
TEST(InstallSwapHelperTest, DeletesTreesWithoutFollowingLinks) {
    TempDir dir;
    Put(dir / "outside/keep", "keep");
    Put(dir / "tree/a/b", "x");
    fs::create_symlink(dir / "outside", dir / "tree/a/link");
    InstallSwapHelper::TryDeleteDirectory((dir / "tree").string());
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_TRUE(fs::exists(dir / "outside/keep"));
    testing::internal::CaptureStderr();
    InstallSwapHelper::TryDeleteDirectory((dir / "missing").string());
    InstallSwapHelper::TryDeleteDirectory("");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

namespace {
// Writes packages into a pool the way the pool writers do (new files renamed
// into place); the third of five is refused half-way.
void ExpandFive(const std::string& pool) {
    namespace FileTree = Orvantis::Common::InstanceLayout::FileTree;
    // Opens the pool, then NugetLibs and each package directory, creating any that are missing.
    auto root = FileTree::OpenDirectory(pool);
    auto libs = FileTree::OpenOrMakeDirectoryAt(root.Get(), "NugetLibs", pool + "/NugetLibs");
    for (int i = 1; i <= 5; ++i) {
        const std::string id = "Pkg" + std::to_string(i);
        auto pkg = FileTree::OpenOrMakeDirectoryAt(libs.Get(), id, id);
        // Pkg1 to Pkg3 get "v2" before the throw, while Pkg4 and Pkg5 keep whatever the target
        // already held.
        Support::WriteFileAtomicAt(pkg.Get(), id + ".dll", "v2", {}, id);
        if (i == 3) throw std::runtime_error("package 3 refused");
    }
}
}  // namespace

TEST(NuGetPoolStageTest, ARefusedRunLeavesTheLivePoolByteIdentical) {
    TempDir dir;
    const auto pool = dir / "Version/Current/Nugets";
    // Five "v1" packages, a 0755 native library and a relative link pointing back up, so the
    // snapshot covers modes, contents and links.
    for (int i = 1; i <= 5; ++i) Put(pool / ("NugetLibs/Pkg" + std::to_string(i) + "/Pkg" + std::to_string(i) + ".dll"), "v1");
    Put(pool / "runtimes/linux-x64/native/lib.so", "so", 0755);
    fs::create_symlink("../NugetLibs", pool / "runtimes/back");
    const auto before = Snapshot(pool);
    // 511 is 0777 in decimal, the mode lstat reports for a symlink here.
    ASSERT_EQ(before.at("runtimes/back"), "511:->../NugetLibs");

    // A stage a killed run left behind is cleared first.
    Put(NuGetPoolStage::StagePath(pool.string()) + "/junk", "x");
    RollbackList rollback;
    // The stage is a sibling named ".Nugets.stage" in the pool's parent directory.
    const auto stage = NuGetPoolStage::Begin(pool.string());
    EXPECT_EQ(stage, (dir / "Version/Current/.Nugets.stage").string());
    // After Begin the stage is an exact copy of the live pool, and the junk is gone.
    EXPECT_EQ(Snapshot(stage), before);
    EXPECT_THROW(ExpandFive(stage), std::runtime_error);
    // The partial writes went to the stage only; the live pool is untouched.
    EXPECT_EQ(Snapshot(pool), before);
    // The list is still empty because nothing was swapped, so rollback has nothing to undo.
    RunRollback(rollback);
    EXPECT_EQ(Snapshot(pool), before);

    // A complete run: swap, then a later failure swaps back; success drops the old pool.
    NuGetPoolStage::Begin(pool.string());
    // Swallows the refusal and then completes the work by replacing Pkg5, so the stage holds a
    // full new pool.
    auto expand = [&](const std::string& root) {
        try {
            ExpandFive(root);
        } catch (...) {
        }
        // A pool writer replaces files, never writes into them.
        fs::remove(fs::path(root) / "NugetLibs/Pkg5/Pkg5.dll");
        Put(fs::path(root) / "NugetLibs/Pkg5/Pkg5.dll", "v2");
    };
    expand(stage);
    // Swap makes the stage live and appends an undo step that swaps the previous pool back.
    NuGetPoolStage::Swap(pool.string(), rollback);
    // 420 is 0644 in decimal.
    EXPECT_EQ(Snapshot(pool).at("NugetLibs/Pkg5/Pkg5.dll"), "420:v2");
    // Undo restores the old pool exactly and leaves no stage behind.
    RunRollback(rollback);
    EXPECT_EQ(Snapshot(pool), before);
    EXPECT_FALSE(fs::exists(stage));

    // Clearing the list keeps the already-replayed swap from being undone a second time.
    rollback.clear();
    NuGetPoolStage::Begin(pool.string());
    expand(stage);
    NuGetPoolStage::Swap(pool.string(), rollback);
    // Finish discards the previous pool once the run has succeeded; the stage path is then gone
    // too.
    NuGetPoolStage::Finish(pool.string());
    EXPECT_EQ(Snapshot(pool).at("NugetLibs/Pkg1/Pkg1.dll"), "420:v2");
    EXPECT_FALSE(fs::exists(stage));
}

// With no live pool, Begin gives an empty stage; after Swap, undo deletes the pool entirely rather
// than restoring anything.
TEST(NuGetPoolStageTest, AFirstPoolIsRemovedOnRollback) {
    TempDir dir;
    const auto pool = dir / "Version/Current/Nugets";
    RollbackList rollback;
    const auto stage = NuGetPoolStage::Begin(pool.string());
    Put(fs::path(stage) / "NugetLibs/A/A.dll", "a");
    NuGetPoolStage::Swap(pool.string(), rollback);
    EXPECT_TRUE(fs::exists(pool / "NugetLibs/A/A.dll"));
    RunRollback(rollback);
    EXPECT_FALSE(fs::exists(pool));
}

// The real expansion into a stage: a refusal of the third of five packages
// leaves the live pool exactly as it was.
TEST(NuGetPoolStageTest, ARefusedExpansionLeavesTheLivePoolByteIdentical) {
    using Orvantis::Common::InstanceLayout::NuGetPackageExpectation;
    using Orvantis::Common::InstanceLayout::NuGetPayloadException;
    using Orvantis::Common::InstanceLayout::NuGetPayloadLayout;
    TempDir dir;
    const auto pool = dir / "Version/Current/Nugets";
    // Writes five single-library packages whose library bytes are the id followed by the version,
    // so each version's contents differ.
    auto packages = [&](const std::string& version) {
        const auto source = dir / ("pkgs-" + version);
        fs::create_directories(source);
        for (const char* id : {"A", "B", "C", "D", "E"})
            TestSupport::WriteNupkg(source.string(), id, version,
                                    {TestSupport::ZipFile("lib/net8.0/" + std::string(id) + ".dll", id + version)});
        return source.string();
    };
    // The first version is installed directly into the live pool, without a stage.
    NuGetPayloadLayout::InstallPayload(packages("1.0.0"), pool.string(), nullptr, {}, true);
    const auto before = Snapshot(pool);
    ASSERT_FALSE(before.empty());

    const auto source = packages("2.0.0");
    std::vector<NuGetPackageExpectation> expected;
    // Each expectation carries the real SHA-256 of its .nupkg file, except C's, which is 64 zeros
    // and cannot match.
    for (const char* id : {"A", "B", "C", "D", "E"})
        expected.push_back({id, "2.0.0",
                            id == std::string("C") ? std::string(64, '0')
                                                   : NuGetPayloadLayout::ComputeSha256(source + "/" + id + ".2.0.0.nupkg")});
    RollbackList rollback;
    const auto stage = NuGetPoolStage::Begin(pool.string());
    // Expansion into the stage stops at C's mismatch; A and B may already be in the stage, but
    // nothing is swapped.
    EXPECT_THROW(NuGetPayloadLayout::InstallPayload(source, stage, &expected, {}, true), NuGetPayloadException);
    // Nothing was registered, so the live pool is left exactly as it was.
    RunRollback(rollback);
    EXPECT_EQ(Snapshot(pool), before);

    // The same run without the bad digest goes live whole.
    expected[2].Sha256.clear();
    NuGetPoolStage::Begin(pool.string());
    NuGetPayloadLayout::InstallPayload(source, stage, &expected, {}, true);
    NuGetPoolStage::Swap(pool.string(), rollback);
    NuGetPoolStage::Finish(pool.string());
    // The stage started as a copy of the live pool and each version expands into its own
    // directory, so 1.0.0 stays beside 2.0.0.
    EXPECT_TRUE(fs::exists(pool / "NugetLibs/C/2.0.0/C.dll"));
    EXPECT_TRUE(fs::exists(pool / "NugetLibs/C/1.0.0/C.dll"));
    EXPECT_FALSE(fs::exists(stage));
}
