/*
 * These tests cover HostLaunchCore's static helpers for executable bits, mode copying, locating
 * the dotnet host and naming the current user. Touch creates each file with an exact permission
 * mode, so every case controls which execute bits are set.
 */
#include "Setup.Platform/HostLaunchCore.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/TempDir.h"

namespace fs = std::filesystem;
using Orvantis::Common::HostRuntime::HostLaunchCore;

namespace {
// Creates the parent directories and writes one byte. It then replaces the mode outright, so the
// process umask has no effect on the result.
void Touch(const fs::path& p, fs::perms mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    fs::permissions(p, mode, fs::perm_options::replace);
}
}  // namespace

TEST(HostLaunchCoreTest, ExecutableTestAndModeCarry) {
    TempDir dir;
    Touch(dir / "plain", fs::perms(0644));
    Touch(dir / "tool", fs::perms(0750));
    // 0601 sets only the others' execute bit, and it still counts as executable: any execute bit
    // is enough.
    Touch(dir / "otherx", fs::perms(0601));
    EXPECT_FALSE(HostLaunchCore::IsExecutable(""));
    EXPECT_FALSE(HostLaunchCore::IsExecutable((dir / "missing").string()));
    // A directory is not executable here, even though its search bits are set.
    EXPECT_FALSE(HostLaunchCore::IsExecutable(dir.Path()));
    EXPECT_FALSE(HostLaunchCore::IsExecutable((dir / "plain").string()));
    EXPECT_TRUE(HostLaunchCore::IsExecutable((dir / "tool").string()));
    EXPECT_TRUE(HostLaunchCore::IsExecutable((dir / "otherx").string()));

    Touch(dir / "copy", fs::perms(0600));
    // Carrying from a non-executable source returns false and leaves the copy's mode alone. From
    // an executable source the whole mode, 0750, is copied onto the copy. A missing source throws
    // filesystem_error.
    EXPECT_FALSE(HostLaunchCore::CarryExecutableMode((dir / "plain").string(), (dir / "copy").string()));
    EXPECT_EQ(fs::status(dir / "copy").permissions(), fs::perms(0600));
    EXPECT_TRUE(HostLaunchCore::CarryExecutableMode((dir / "tool").string(), (dir / "copy").string()));
    EXPECT_EQ(fs::status(dir / "copy").permissions(), fs::perms(0750));
    EXPECT_THROW(HostLaunchCore::CarryExecutableMode((dir / "missing").string(), (dir / "copy").string()),
                 fs::filesystem_error);
}

TEST(HostLaunchCoreTest, DotnetHostSearchOrder) {
    TempDir dir;
    // Under DOTNET_ROOT the file only has to exist, so a 0644 dotnet there is still chosen.
    Touch(dir / "root" / "dotnet", fs::perms(0644));  // existence is enough
    Touch(dir / "p2" / "dotnet", fs::perms(0755));
    // PATH lists a missing directory and an empty entry before p2, so the search has to pass both
    // to reach the executable in p2.
    ScopedEnv path("PATH", (dir / "p1").string() + "::" + (dir / "p2").string());
    {
        ScopedEnv root("DOTNET_ROOT", (dir / "root").string());
        EXPECT_EQ(HostLaunchCore::ResolveDotnetHost(), (dir / "root" / "dotnet").string());
    }
    // With DOTNET_ROOT naming a directory that has no dotnet, the PATH search takes over.
    ScopedEnv root("DOTNET_ROOT", (dir / "empty").string());
    EXPECT_EQ(HostLaunchCore::ResolveDotnetHost(), (dir / "p2" / "dotnet").string());
}

TEST(HostLaunchCoreTest, CurrentUserIsTheEffectiveUser) {
    std::string name = HostLaunchCore::CurrentUserName();
    EXPECT_FALSE(name.empty());
    // Only under root is the expected name fixed; otherwise the test just requires a non-empty
    // name.
    if (::geteuid() == 0) {
        EXPECT_EQ(name, "root");
    }
}
