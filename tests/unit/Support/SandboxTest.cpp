// The sandbox itself: writes to host locations inside it land in its copies.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "support/Sandbox.h"

TEST(Sandbox, HostLocationsAreThePrivateCopies) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        std::ofstream("/etc/systemd/system/sandbox-probe.service") << "x";
        std::filesystem::create_directories("/opt/orvantis/probe");
        EXPECT_TRUE(std::filesystem::is_empty("/usr/lib/systemd/system"));
        EXPECT_EQ(std::string(std::getenv("PATH")).rfind(SETUP_TEST_FAKES_DIR, 0), 0u);
    });
    EXPECT_TRUE(sb.Exists("/etc/systemd/system/sandbox-probe.service"));
    EXPECT_TRUE(std::filesystem::is_directory(sb.HostPath("/opt/orvantis/probe")));
    EXPECT_FALSE(std::filesystem::exists("/etc/systemd/system/sandbox-probe.service"));
    EXPECT_FALSE(std::filesystem::exists("/opt/orvantis/probe"));

    auto r = sb.Shell("echo hi > /etc/sandbox-shell && id -u");
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Stdout, "0\n");
    EXPECT_TRUE(sb.Exists("/etc/sandbox-shell"));
    EXPECT_FALSE(std::filesystem::exists("/etc/sandbox-shell"));
}
