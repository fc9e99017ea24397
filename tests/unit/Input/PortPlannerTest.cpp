#include "Setup.Core/Input/PortPlanner.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/HeldPort.h"

using Setup::Core::Input::PortOwnershipVerdict;
using Setup::Core::Input::PortPlanner;

namespace {

const std::string ExeDir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();

}  // namespace

TEST(PortPlannerTest, ClassifyOwnershipVerdicts) {
    std::optional<std::string> detail = "stale";
    int freePort = HeldPort(false).port;
    EXPECT_EQ(PortPlanner::ClassifyOwnership(freePort, "", false, detail), PortOwnershipVerdict::Free);
    EXPECT_FALSE(detail);

    HeldPort held;
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(PortPlanner::ClassifyOwnership(held.port, ExeDir, false, detail),
              PortOwnershipVerdict::OwnedByInstallListener);
    EXPECT_EQ(detail, "listener runs from '" + exe + "', under the install root");

    EXPECT_EQ(PortPlanner::ClassifyOwnership(held.port, "  ", true, detail), PortOwnershipVerdict::Foreign);
    EXPECT_FALSE(detail);
    EXPECT_EQ(PortPlanner::ClassifyOwnership(held.port, "/opt/elsewhere", false, detail), PortOwnershipVerdict::Foreign);

    auto recorded = [&](const std::string& dir, int port, std::optional<std::string>& name) {
        if (dir != "/opt/elsewhere" || port != held.port) return false;
        name = "Default";
        return true;
    };
    EXPECT_EQ(PortPlanner::ClassifyOwnership(held.port, "/opt/elsewhere", false, detail, recorded),
              PortOwnershipVerdict::Foreign);
    EXPECT_EQ(PortPlanner::ClassifyOwnership(held.port, "/opt/elsewhere", true, detail, recorded),
              PortOwnershipVerdict::RecordedByInstall);
    EXPECT_EQ(detail,
              "recorded as its own port by the install manifest of instance 'Default' under '/opt/elsewhere' "
              "(accepted because a reinstall was requested)");
}
