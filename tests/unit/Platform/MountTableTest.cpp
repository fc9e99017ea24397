#include "Setup.Platform/Linux/MountTable.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace fs = std::filesystem;
namespace MountTable = Setup::Platform::Linux::MountTable;

// The mount point is the fifth field, with the kernel's octal escapes undone;
// a short or empty line names none.
TEST(MountTable, MountPointsAreReadWithTheirEscapesUndone) {
    const std::string text =
        "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
        "40 22 0:35 / /var/lib/orvantis/my\\040volume rw - tmpfs tmpfs rw\n"
        "41 22 0:36 /data /srv/a\\011b\\134c\\012 rw - ext4 /dev/vdb rw\n"
        "42 22 0:37 / /trailing\\04 rw - tmpfs tmpfs rw\n"
        "\n"
        "43 22 0:38 /\n";
    EXPECT_EQ(MountTable::ParseMountPoints(text),
              (std::vector<std::string>{"/", "/var/lib/orvantis/my volume", "/srv/a\tb\\c\n", "/trailing\\04"}));
}

// What lies at a path or below it, from this process's own table (a
// tmpfs mounted in the test program's private mount namespace); a directory
// whose name only begins with the path's is not below it.
TEST(MountTable, MountPointsAtOrBelowAPath) {
    TempDir d;
    const fs::path home = d / "home", inside = home / "db vol", beside = d / "home2";
    fs::create_directories(inside);
    fs::create_directories(beside);
    for (const auto& at : {inside, beside}) {
        ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    }
    struct Unmount {
        std::vector<fs::path> at;
        ~Unmount() {
            for (const auto& p : at) ::umount2(p.c_str(), MNT_DETACH);
        }
    } unmount{{inside, beside}};

    EXPECT_EQ(MountTable::MountPointsAtOrBelow(home.string()), std::vector<std::string>{inside.string()});
    EXPECT_EQ(MountTable::MountPointsAtOrBelow(home.string() + "/"), std::vector<std::string>{inside.string()});
    EXPECT_EQ(MountTable::MountPointsAtOrBelow(inside.string()), std::vector<std::string>{inside.string()});
    EXPECT_EQ(MountTable::MountPointsAtOrBelow((home / "elsewhere").string()), std::vector<std::string>{});
}
