// The run lock of an install root: one holder at a time, a bounded wait for
// the second, and a lock file nobody else can plant or swap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "Setup.Core/Install/Root/InstallRootLock.h"
#include "Setup.Core/Install/Root/PathTrust.h"
#include "support/Markers.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using Setup::Core::Install::InstallRootBusy;
using Setup::Core::Install::InstallRootLock;
using namespace std::chrono_literals;

namespace {
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(InstallRootLock, ASecondRunWaitsItsBoundThenNamesTheHolder) {
    TempDir dir;
    const std::string root = (dir / "opt/orvantis").string();
    const fs::path file = fs::path(root) / "Setup" / InstallRootLock::FileName;
    {
        auto first = InstallRootLock::Acquire(root, 0ms);
        ASSERT_TRUE(first.Held());
        EXPECT_FALSE(first.Waited());
        EXPECT_EQ(ReadAll(file), std::to_string(::getpid()) + "\n");
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
        const auto start = std::chrono::steady_clock::now();
        try {
            InstallRootLock::Acquire(root, 300ms);
            ADD_FAILURE() << "two holders";
        } catch (const InstallRootBusy& e) {
            EXPECT_EQ(std::string(e.what()),
                      "another setup run (pid " + std::to_string(::getpid()) + ") is working on " + root);
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    }
    // Released, the file stays and is empty; the next run takes it at once.
    EXPECT_EQ(ReadAll(file), "");
    EXPECT_TRUE(InstallRootLock::Acquire(root, 0ms).Held());
}

// What may be at the lock's path before a run: the lock is taken on a fresh
// file of the run's own, and a planted link is never followed.
TEST(InstallRootLock, APlantedOrRemovedLockFileNeverGivesTwoHolders) {
    const struct {
        const char* Name;
        std::function<void(const fs::path& setup, const fs::path& victim)> Arrange;
    } rows[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"a link to another file",
         [](const fs::path& setup, const fs::path& victim) {
             fs::create_symlink(victim, setup / InstallRootLock::FileName);
         }},
        {"a second name of another file",
         [](const fs::path& setup, const fs::path& victim) { fs::create_hard_link(victim, setup / InstallRootLock::FileName); }},
        {"a directory",
         [](const fs::path& setup, const fs::path&) { fs::create_directory(setup / InstallRootLock::FileName); }},
        {"a socket",
         [](const fs::path& setup, const fs::path&) {
             ASSERT_EQ(::mknod((setup / InstallRootLock::FileName).c_str(), S_IFSOCK | 0600, 0), 0);
         }},
        {"a directory holding a file",
         [](const fs::path& setup, const fs::path&) {
             fs::create_directory(setup / InstallRootLock::FileName);
             std::ofstream(setup / InstallRootLock::FileName / "kept") << "keep";
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TempDir dir;
        const fs::path root = dir / "root";
        fs::create_directories(root / "Setup");
        const fs::path victim = dir / "victim";
        std::ofstream(victim) << "keep";
        row.Arrange(root / "Setup", victim);
        const fs::path file = root / "Setup" / InstallRootLock::FileName;
        try {
            auto lock = InstallRootLock::Acquire(root.string(), 0ms);
            EXPECT_TRUE(lock.Held());
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
            EXPECT_STRNE(row.Name, "a directory holding a file");
        } catch (const std::exception& e) {
            // A directory that holds something is not emptied: the run stops
            // naming the path.
            EXPECT_STREQ(row.Name, "a directory holding a file") << e.what();
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
            EXPECT_EQ(ReadAll(file / "kept"), "keep");
        }
        EXPECT_EQ(ReadAll(victim), "keep");
    }

    // The holder removes the file (the last instance went) while another run
    // waits on it: the waiter takes a fresh file, never the removed one.
    TempDir dir;
    const std::string root = (dir / "root").string();
    auto first = std::make_unique<InstallRootLock>(InstallRootLock::Acquire(root, 0ms));
    std::unique_ptr<InstallRootLock> second;
    std::thread waiter([&] { second = std::make_unique<InstallRootLock>(InstallRootLock::Acquire(root, 30s)); });
    // The waiter holds the file open while it waits: then it is known to wait on it.
    const fs::path file = fs::path(root) / "Setup" / InstallRootLock::FileName;
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return TestSupport::DescriptorsOpenOn(file) >= 2; }, 30s))
        << "the second run never opened the lock file";
    fs::remove_all(root);
    first.reset();
    waiter.join();
    ASSERT_TRUE(second && second->Held());
    EXPECT_TRUE(fs::exists(fs::path(root) / "Setup" / InstallRootLock::FileName));
    EXPECT_THROW(InstallRootLock::Acquire(root, 0ms), InstallRootBusy);
}

// The root and its "Setup" are the lock's to make, each from a held level
// above it: a level another user made meanwhile, or one of root's that others
// may write (a sticky one included), is refused, and nothing is made in it.
TEST(InstallRootLock, ALevelAnotherUserCouldChangeIsRefusedWithNothingMadeInIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    constexpr uid_t kOther = 65534;
    const struct {
        const char* what;
        std::function<void(const fs::path&)> spoil;  // given the sticky directory
        std::string refused;                         // below it
    } cases[] = {
        {"the root made by another user", [](const fs::path& d) {
             fs::create_directory(d / "r");
             ASSERT_EQ(::chown((d / "r").c_str(), kOther, kOther), 0);
         }, "r"},
        {"a missing level made by another user at 0777", [](const fs::path& d) {
             fs::create_directory(d / "r");
             ASSERT_EQ(::chown((d / "r").c_str(), kOther, kOther), 0);
             fs::permissions(d / "r", fs::perms(0777));
         }, "r"},
        {"the root of root's at 1777", [](const fs::path& d) {
             fs::create_directories(d / "r/deep");
             fs::permissions(d / "r/deep", fs::perms(01777));
         }, "r/deep"},
        {"Setup of root's at 1777", [](const fs::path& d) {
             fs::create_directories(d / "r/deep/Setup");
             fs::permissions(d / "r/deep/Setup", fs::perms(01777));
         }, "r/deep/Setup"},
        {"the root a link", [](const fs::path& d) {
             fs::create_directories(d / "elsewhere");
             fs::create_directory(d / "r");
             fs::create_directory_symlink(d / "elsewhere", d / "r/deep");
         }, "r/deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path sticky = fs::canonical(dir.path) / "sticky";
        fs::create_directory(sticky);
        fs::permissions(sticky, fs::perms(01777));
        c.spoil(sticky);
        std::vector<fs::path> before;
        for (const auto& e : fs::recursive_directory_iterator(sticky)) before.push_back(e.path());
        try {
            InstallRootLock::Acquire((sticky / "r/deep").string(), 0ms);
            ADD_FAILURE() << "taken";
        } catch (const Setup::Core::Install::UntrustedInstallRootError& e) {
            EXPECT_EQ(e.Why().Path, (sticky / c.refused).string());
        }
        std::vector<fs::path> after;
        for (const auto& e : fs::recursive_directory_iterator(sticky)) after.push_back(e.path());
        EXPECT_EQ(after, before);
    }
}
