// The note of an unfinished install in a root: a rerun keeps the earliest
// run's note, and an install that ends OK takes it away only while no other
// instance of the root is unfinished (so that instance's rerun still hands
// over what its cut run made).
#include "Setup.Core/Install/UnfinishedInstall.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TempDir.h"
#include "support/TreeFiles.h"

namespace UnfinishedInstall = Setup::Core::Install::UnfinishedInstall;
using TestSupport::WriteTreeFile;
namespace fs = std::filesystem;

TEST(UnfinishedInstall, ARerunKeepsTheEarliestNote) {
    TempDir tmp;
    fs::create_directories(tmp / "Setup");
    const auto first = UnfinishedInstall::Begin(tmp.Path());
    ASSERT_TRUE(first);
    EXPECT_EQ(UnfinishedInstall::Begin(tmp.Path()), first);
    EXPECT_TRUE(fs::exists(tmp / "Setup" / UnfinishedInstall::FileName));
}

TEST(UnfinishedInstall, TheNoteGoesOnlyOnceNoInstanceOfTheRootIsUnfinished) {
    const struct Row {
        const char* What;
        const char* Other;  // the other instance's manifest; null: none
        bool Kept;
    } rows[] = {
        {"no other instance", nullptr, false},
        {"another instance that finished", R"({"status": "complete"})", false},
        {"another instance whose install was cut", R"({"status": "partial"})", true},
        {"another instance whose manifest cannot be read", "{", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.What);
        TempDir tmp;
        WriteTreeFile(tmp / "Setup" / "instance-A.json", R"({"status": "complete"})");
        if (row.Other) WriteTreeFile(tmp / "Setup" / "instance-B.json", row.Other);
        ASSERT_TRUE(UnfinishedInstall::Begin(tmp.Path()));
        EXPECT_EQ(UnfinishedInstall::Finish(tmp.Path()), !row.Kept);
        EXPECT_EQ(fs::exists(tmp / "Setup" / UnfinishedInstall::FileName), row.Kept);
    }
}
