// The notes of unfinished installs in a root, one per instance: a rerun
// keeps its instance's earliest note, another instance's note opens no
// window for this one, and an install that ends OK takes only its own away.
#include "Setup.Core/Install/UnfinishedInstall.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "Support/Beneath.h"
#include "support/TempDir.h"

namespace UnfinishedInstall = Setup::Core::Install::UnfinishedInstall;
namespace fs = std::filesystem;

namespace {
// The next second of the clock file systems take birth times from.
void AwaitNextSecond() {
    timespec start {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
    for (timespec now = start; now.tv_sec <= start.tv_sec; ::clock_gettime(CLOCK_REALTIME_COARSE, &now))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Begin moves the process's mark: the tests after these keep theirs.
struct KeepInstallBegan {
    std::time_t saved = Support::InstallBegan();
    ~KeepInstallBegan() { Support::SetInstallBegan(saved); }
};
}  // namespace

TEST(UnfinishedInstall, ARerunKeepsTheEarliestNote) {
    const KeepInstallBegan keep;
    TempDir tmp;
    fs::create_directories(tmp / "Setup");
    const fs::path note = tmp / "Setup" / UnfinishedInstall::NoteName("Branch");
    ASSERT_TRUE(UnfinishedInstall::Begin(tmp.Path(), "Branch"));
    // Held open, the first note's inode cannot be taken by a note made anew.
    const int held = ::open(note.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct stat first {};
    ASSERT_EQ(::fstat(held, &first), 0);
    ASSERT_TRUE(UnfinishedInstall::Begin(tmp.Path(), "Branch"));
    struct stat now {};
    EXPECT_EQ(::stat(note.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, first.st_ino);
    EXPECT_EQ(now.st_dev, first.st_dev);
    ::close(held);
}

TEST(UnfinishedInstall, AnotherInstancesCutRunOpensNoWindowAndKeepsItsNote) {
    const KeepInstallBegan keep;
    TempDir tmp;
    fs::create_directories(tmp / "Setup");
    const auto cut = UnfinishedInstall::Begin(tmp.Path(), "Other");
    ASSERT_TRUE(cut);
    AwaitNextSecond();
    const auto began = UnfinishedInstall::Begin(tmp.Path(), "Branch");
    ASSERT_TRUE(began);
    EXPECT_GT(*began, *cut);
    EXPECT_EQ(Support::InstallBegan(), *began);
    // The cut instance's rerun still starts where its cut run did.
    EXPECT_EQ(UnfinishedInstall::Begin(tmp.Path(), "Other"), cut);

    EXPECT_TRUE(UnfinishedInstall::Finish(tmp.Path(), "Branch"));
    EXPECT_FALSE(fs::exists(tmp / "Setup" / UnfinishedInstall::NoteName("Branch")));
    EXPECT_TRUE(fs::exists(tmp / "Setup" / UnfinishedInstall::NoteName("Other")));
    EXPECT_FALSE(UnfinishedInstall::Finish(tmp.Path(), "Branch"));
}
