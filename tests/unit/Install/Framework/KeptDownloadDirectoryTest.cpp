// The kept download directory below the system temporary directory is used
// only when both its directories belong to the running user and no one else
// may write them; otherwise the run falls back with one warning naming what
// was found.
#include "Setup.Core/Install/Framework/KeptDownloadDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/TempDir.h"

namespace fs = std::filesystem;
using Setup::Core::Install::KeptDownloadDirectory;

TEST(KeptDownloadDirectoryTest, AForeignWritableOrLinkedDirectoryIsNeverUsed) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& parent)> plant;
        std::string warning;  // part of the warning; empty: the directory is used
    };
    TempDir decoy;
    const std::vector<Case> cases = {
        {"private directories", [](const fs::path&) {}, ""},
        {"parent of another user",
         [](const fs::path& p) {
             fs::create_directories(p);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         "orvantis-setup is not a directory that only this user can write"},
        {"directory others may write",
         [](const fs::path& p) {
             fs::create_directories(p / "framework");
             ::chmod((p / "framework").c_str(), 0777);
         },
         "orvantis-setup/framework is not a directory that only this user can write"},
        {"directory of another user",
         [](const fs::path& p) {
             fs::create_directories(p / "framework");
             ASSERT_EQ(::chown((p / "framework").c_str(), 65534, 65534), 0);
         },
         "orvantis-setup/framework is not a directory that only this user can write"},
        {"link as the directory",
         [&](const fs::path& p) {
             fs::create_directories(p);
             ::chmod(p.c_str(), 0700);
             fs::create_directory_symlink(decoy.path, p / "framework");
         },
         "orvantis-setup/framework is a symbolic link, not a directory"},
        {"link as the parent", [&](const fs::path& p) { fs::create_directory_symlink(decoy.path, p); },
         "orvantis-setup is a symbolic link, not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        ScopedEnv tmpdir{"TMPDIR", temp.Path()};
        c.plant(temp.path / "orvantis-setup");
        std::vector<std::string> lines;
        auto kept = KeptDownloadDirectory::Claim([&](const std::string& l) { lines.push_back(l); });
        if (c.warning.empty()) {
            ASSERT_TRUE(kept);
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(kept->Path(), (temp.path / "orvantis-setup/framework").string());
            continue;
        }
        EXPECT_FALSE(kept);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("[warn] Framework downloads go to a private directory of this run", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("cannot create"), std::string::npos) << lines[0];
        EXPECT_TRUE(fs::is_empty(decoy.path)) << "nothing is made through a link";
    }
}
