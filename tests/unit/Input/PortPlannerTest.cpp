#include "Setup.Core/Input/PortPlanner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

using Setup::Core::Input::PortOwnershipVerdict;
using Setup::Core::Input::PortPlanner;

namespace {

struct HeldPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    explicit HeldPort(bool listen = true) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (listen) ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd); }
};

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
