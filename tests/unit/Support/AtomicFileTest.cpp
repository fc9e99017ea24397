#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Support/AtomicFile.h"
#include "Support/Beneath.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;


TEST(AtomicFile, ReplacesKeepingModeAndLeavesNoTemporary) {
    TempDir d;
    auto target = d.Path() + "/doc.json";
    Support::WriteFileAtomic(target, "one", {.Mode = 0640});
    Support::WriteFileAtomic(target, "two");
    EXPECT_EQ(Support::ReadFile(target), "two");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(d.Path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, NeverWritesThroughAPlantedLink) {
    TempDir d;
    auto victim = d.Path() + "/victim";
    std::ofstream(victim) << "keep";
    auto target = d.Path() + "/doc.json";
    fs::create_symlink(victim, target);
    Support::WriteFileAtomic(target, "new");
    EXPECT_EQ(Support::ReadFile(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(Support::ReadFile(target), "new");

    fs::create_symlink(victim, d.Path() + "/inplace");
    EXPECT_THROW(Support::WriteFileNoFollow(d.Path() + "/inplace", "x"), std::system_error);
    EXPECT_EQ(Support::ReadFile(victim), "keep");
}

TEST(AtomicFile, FailedWriteLeavesTheTargetUntouched) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        // A 64 KiB file system, private to this namespace: the new content does not fit.
        TempDir d;
        auto mnt = d.Path() + "/small";
        fs::create_directories(mnt);
        ASSERT_EQ(std::system(("mount -t tmpfs -o size=64k tmpfs " + mnt).c_str()), 0);
        auto target = mnt + "/doc.json";
        Support::WriteFileAtomic(target, "old");
        std::string big(256 * 1024, 'x');
        EXPECT_THROW(Support::WriteFileAtomic(target, big), std::system_error);
        EXPECT_EQ(Support::ReadFile(target), "old");
        EXPECT_EQ(std::distance(fs::directory_iterator(mnt), fs::directory_iterator()), 1);
        std::system(("umount " + mnt).c_str());
    });
}

// A write cut off by a kill leaves its temporary file; the next write of the
// same target removes it, but not one a live writer still holds, nor anything
// that is not a temporary of this target.
TEST(AtomicFile, NextWriteRemovesTheTemporaryACutOffWriteLeft) {
    TempDir d;
    const auto target = d.Path() + "/doc.json";
    const std::string abandoned = target + ".tmp.0123456789ab", held = target + ".tmp.ba9876543210";
    const std::vector<std::string> kept = {d.Path() + "/other.json.tmp.0123456789ab", target + ".tmp.notrandom000",
                                           target + ".tmp.0123456789abc"};
    for (const auto& path : kept) std::ofstream(path) << "x";
    std::ofstream(abandoned) << "half";
    std::ofstream(held) << "busy";
    const int writer = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);

    Support::WriteFileAtomic(target, "whole");
    EXPECT_EQ(Support::ReadFile(target), "whole");
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(held));
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;

    ::close(writer);
    Support::WriteFileAtomic(target, "again");
    EXPECT_FALSE(fs::exists(held));
}

// What an uninstall takes back by name: the abandoned temporary files of
// that target alone, counted, and with an owner given only that user's.
TEST(AtomicFile, AbandonedTemporariesOfATargetGoByNameAndOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    TempDir d;
    const auto target = d.Path() + "/doc.json";
    const std::string mine = target + ".tmp.0123456789ab", theirs = target + ".tmp.ba9876543210",
                      other = d.Path() + "/other.json.tmp.0123456789ab";
    for (const auto& path : {mine, theirs, other}) std::ofstream(path) << "x";
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const Support::UniqueFd dir(::open(d.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    EXPECT_EQ(Support::RemoveAbandonedTemporariesAt(dir.Get(), "doc.json", 0), 1);
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(theirs));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(Support::RemoveAbandonedTemporariesAt(dir.Get(), "doc.json"), 1);
    EXPECT_FALSE(fs::exists(theirs));
    EXPECT_TRUE(fs::exists(other));
}
