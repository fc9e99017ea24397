// The notes of unfinished installs in a root, one per instance: a rerun
// keeps its instance's earliest note, another instance's note opens no
// window for this one, and an install that ends OK takes only its own away.
#include "Setup.Core/Install/Root/UnfinishedInstall.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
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

std::int64_t Ns(const struct timespec& at) { return std::int64_t{at.tv_sec} * 1000000000 + at.tv_nsec; }

// Begin moves the process's mark: the tests after these keep theirs.
struct KeepInstallBegan {
    struct timespec saved = Support::InstallBegan();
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
    EXPECT_GT(Ns(*began), Ns(*cut));
    EXPECT_EQ(Ns(Support::InstallBegan()), Ns(*began));
    // The cut instance's rerun still starts where its cut run did.
    const auto again = UnfinishedInstall::Begin(tmp.Path(), "Other");
    ASSERT_TRUE(again);
    EXPECT_EQ(Ns(*again), Ns(*cut));

    EXPECT_TRUE(UnfinishedInstall::Finish(tmp.Path(), "Branch"));
    EXPECT_FALSE(fs::exists(tmp / "Setup" / UnfinishedInstall::NoteName("Branch")));
    EXPECT_TRUE(fs::exists(tmp / "Setup" / UnfinishedInstall::NoteName("Other")));
    EXPECT_FALSE(UnfinishedInstall::Finish(tmp.Path(), "Branch"));
}

// The proof window is exact: a root file born in the same second as the
// run's note but before it (as one planted just before the run starts) is
// not the run's, and a file born after the note is, both judged on the birth
// times' seconds and nanoseconds.
TEST(UnfinishedInstall, AFileBornInTheNotesSecondButBeforeItIsNotTheRuns) {
    const KeepInstallBegan keep;
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 20) << "no file and note born in the same second";
        TempDir tmp;
        fs::create_directories(tmp / "Setup");
        const fs::path planted = tmp / "planted";
        std::ofstream(planted) << "root only";
        // A later tick of the clock birth times come from.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const auto began = UnfinishedInstall::Begin(tmp.Path(), "Branch");
        ASSERT_TRUE(began);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const fs::path made = tmp / "made";
        std::ofstream(made) << "made by the run";

        const auto born = [](const fs::path& path) {
            struct statx at {};
            EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &at), 0);
            EXPECT_TRUE(at.stx_mask & STATX_BTIME) << "no birth times on " << path;
            return at.stx_btime;
        };
        const auto plantedBorn = born(planted);
        if (plantedBorn.tv_sec != began->tv_sec) continue;  // across a second: tried again
        ASSERT_LT(plantedBorn.tv_nsec, static_cast<std::uint32_t>(began->tv_nsec));
        const auto judged = [](const fs::path& path) {
            const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            struct stat st {};
            EXPECT_EQ(::fstat(fd, &st), 0);
            const bool foreign = Support::IsForeignFile(fd, st, 65534);
            ::close(fd);
            return foreign;
        };
        EXPECT_TRUE(judged(planted));
        EXPECT_FALSE(judged(made));
        return;
    }
}
