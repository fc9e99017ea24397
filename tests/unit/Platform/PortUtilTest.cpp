#include "Setup.Platform/Net/PortUtil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

using Setup::Platform::Net::PortUtil;

namespace {

// A listening socket on a loopback address; port 0 lets the kernel choose.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int family = AF_INET, int wanted = 0) {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(wanted));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) { Fail(); return; }
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(static_cast<uint16_t>(wanted));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) { Fail(); return; }
        }
        if (::listen(fd, 16) != 0) { Fail(); return; }
        sockaddr_storage s{};
        socklen_t len = sizeof s;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
    }
    void Fail() {
        ::close(fd);
        fd = -1;
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

int FreePort() {
    Listener l;
    return l.port;  // closed on return; nobody listens on it now
}

std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace

TEST(PortUtilTest, HeldPortIsInUseAndItsOwnerIsFoundThroughProc) {
    Listener held;
    ASSERT_GT(held.port, 0);
    EXPECT_FALSE(PortUtil::IsPortAvailable(held.port));
    std::optional<std::string> reason;
    EXPECT_FALSE(PortUtil::ValidateSinglePort(held.port, reason));
    EXPECT_EQ(reason, "Port " + std::to_string(held.port) + " is already in use (active TCP listener detected).");

    std::optional<std::string> error;
    EXPECT_FALSE(PortUtil::TryBindTcp(held.port, error));
    EXPECT_EQ(error, "Address already in use");

    std::optional<std::string> path;
    ASSERT_TRUE(PortUtil::TryGetListenerProcessPath(held.port, path));
    EXPECT_EQ(path, SelfExe());
    auto pids = PortUtil::FindUnixPidsHoldingSockets(PortUtil::ReadUnixListenerSocketInodes(held.port));
    EXPECT_EQ(pids, std::vector<int>{::getpid()});

    const std::string exeDir = std::filesystem::path(SelfExe()).parent_path().string();
    EXPECT_TRUE(PortUtil::IsPortFreeOrOwnedByInstall(held.port, exeDir));
    EXPECT_TRUE(PortUtil::IsPortFreeOrOwnedByInstall(held.port, exeDir + "/"));
    EXPECT_FALSE(PortUtil::IsPortFreeOrOwnedByInstall(held.port, "/nonexistent-root"));
    EXPECT_FALSE(PortUtil::IsPortFreeOrOwnedByInstall(held.port, "/"));
    EXPECT_FALSE(PortUtil::IsPortFreeOrOwnedByInstall(held.port, "  "));
}

TEST(PortUtilTest, ListenerOnIpv6LoopbackMakesThePortUnavailable) {
    Listener held(AF_INET6);
    if (held.fd < 0) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_FALSE(PortUtil::IsPortAvailable(held.port));
    // A bind on 127.0.0.1 may succeed, but the listener test still says busy.
    std::optional<std::string> reason;
    EXPECT_FALSE(PortUtil::ValidateSinglePort(held.port, reason));
}

TEST(PortUtilTest, FreePortIsFreeAndBinds) {
    int port = FreePort();
    EXPECT_TRUE(PortUtil::IsPortAvailable(port));
    std::optional<std::string> error = "stale";
    EXPECT_TRUE(PortUtil::TryBindTcp(port, error));
    EXPECT_FALSE(error.has_value());
    std::optional<std::string> reason;
    EXPECT_TRUE(PortUtil::ValidateSinglePort(port, reason));
    EXPECT_TRUE(PortUtil::IsPortFreeOrOwnedByInstall(port, ""));
    std::optional<std::string> path;
    EXPECT_FALSE(PortUtil::TryGetListenerProcessPath(port, path));
    EXPECT_EQ(PortUtil::NextFreePort(port, 1), port);
}

// Installs that run at the same time probe the same fixed ports: one's probe
// must neither refuse the other's nor show it a listener, or the two plan
// different ports for the same role depending on the moment.
TEST(PortUtilTest, ProbesOfOnePortAtTheSameTimeSeeItFree) {
    const int port = FreePort();
    constexpr int kProbes = 20000;
    std::atomic<int> refused{0}, seenListening{0};
    auto probe = [&] {
        for (int i = 0; i < kProbes; ++i) {
            std::optional<std::string> error;
            if (!PortUtil::TryBindTcp(port, error)) ++refused;
        }
    };
    std::atomic<bool> done{false};
    std::thread a(probe), b(probe);
    std::thread watcher([&] {
        while (!done)
            if (!PortUtil::IsPortAvailable(port)) ++seenListening;
    });
    a.join();
    b.join();
    done = true;
    watcher.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(seenListening, 0);

    // A listener there still refuses the probe.
    Listener held(AF_INET, port);
    ASSERT_GT(held.port, 0);
    std::optional<std::string> error;
    EXPECT_FALSE(PortUtil::TryBindTcp(port, error));
}

TEST(PortUtilTest, RangeChecksAndNextFreePortMessage) {
    for (int port : {1023, 65536, 0, -1}) {
        std::optional<std::string> reason;
        EXPECT_FALSE(PortUtil::ValidateSinglePort(port, reason));
        EXPECT_EQ(reason, "Port " + std::to_string(port) + " is outside the valid range 1024-65535.");
    }
    EXPECT_GE(PortUtil::NextFreePort(1000, 50), 1024);

    // Hold 65530-65535 so the search from 65530 runs out at the top.
    std::vector<std::unique_ptr<Listener>> held;
    for (int p = 65530; p <= 65535; ++p) {
        held.push_back(std::make_unique<Listener>(AF_INET, p));
        if (held.back()->fd < 0 && PortUtil::IsPortAvailable(p)) GTEST_SKIP() << "port " << p << " not holdable";
    }
    try {
        PortUtil::NextFreePort(65530, 50);
        ADD_FAILURE() << "expected no free port";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No free TCP port found in [65530, 65535].");
    }
}

TEST(PortUtilTest, ProcessCountsAsRunningFromTheRootByAnArgument) {
    // Like a host started through the dotnet host: the executable is outside
    // the root, its entry file inside.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", "sleep 30", "/opt/orvantis-test/Services/x/app.dll", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 200 && PortUtil::ReadUnixCommandLine(pid).size() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(PortUtil::IsUnixProcessRunningFromInstall(pid, "/opt/orvantis-test"));
    EXPECT_FALSE(PortUtil::IsUnixProcessRunningFromInstall(pid, "/opt/orvantis-tes"));
    EXPECT_FALSE(PortUtil::IsUnixProcessRunningFromInstall(pid, "/"));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Anyone can start a program whose arguments name the install root: by an
// argument alone only processes of root or of the service account count.
TEST(PortUtilTest, AnArgumentCountsOnlyForRootOrTheServiceAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another account";
    struct passwd* nobody = ::getpwuid(65534);
    if (!nobody) GTEST_SKIP() << "no account with user id 65534";
    const std::string nobodyName = nobody->pw_name;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
        ::execl("/bin/sh", "sh", "-c", "sleep 30", "/opt/orvantis-test/Services/x/app.dll", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 200 && PortUtil::ReadUnixCommandLine(pid).size() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const struct {
        std::string account;
        bool owned;
    } cases[] = {{"", false}, {"orvantis-other", false}, {nobodyName, true}};
    for (const auto& c : cases) {
        std::string seen;
        EXPECT_EQ(PortUtil::IsUnixProcessRunningFromInstall(pid, "/opt/orvantis-test", c.account, &seen), c.owned)
            << c.account;
        if (c.owned) {
            EXPECT_NE(seen.find("as '" + nobodyName + "'"), std::string::npos) << seen;
            EXPECT_NE(seen.find("'/opt/orvantis-test/Services/x/app.dll'"), std::string::npos) << seen;
        }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(PortUtilTest, PathContainment) {
    struct Case {
        const char* path;
        const char* dir;
        bool under;
    } cases[] = {
        {"/opt/orvantis/Services/x/app", "/opt/orvantis", true},
        {"/opt/orvantis/Services/x/app", "/opt/orvantis/", true},
        {"/opt/orvantis", "/opt/orvantis", true},
        {"/opt/orvantis/Services/x/app", "/opt/orv", false},
        {"/opt/orvantis/Services/x/app", "/OPT/orvantis", false},
        {"/opt/orvantis/x", "/", false},
        {"/opt/orvantis/x", " ", false},
        {"", "/opt", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PortUtil::IsUnderDirectory(c.path, c.dir, '/', true), c.under) << c.path << " in " << c.dir;
    EXPECT_EQ(PortUtil::NormalizePath(" /a/b// ", '/'), "/a/b");
    EXPECT_EQ(PortUtil::NormalizePath("C:/a/", '\\'), "C:\\a");
}

// The table reader on text of its own: only listening ("0A") lines of the
// port count, in either address form; a short, garbled or signed line is
// passed over, never fatal.
TEST(PortUtilTableTest, OnlyListeningLinesOfThePortGiveTheirInode) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0\n"
        "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 222 1 0\n"
        "   2: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 333 1 0\n"
        "   3: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0a 0:0 0:0 0 0 0 444\n"
        "   4: 0100007F:-1F90 00000000:0000 0A 0:0 0:0 0 0 0 555\n"
        "   5: 0100007F:1F90 00000000:0000 0A 0:0\n"
        "   6: 0100007F 00000000:0000 0A 0:0 0:0 0 0 0 666\n";
    std::istringstream in(table);
    std::set<std::string> inodes;
    PortUtil::CollectListenerSocketInodes(in, 0x1F90, inodes);
    EXPECT_EQ(inodes, (std::set<std::string>{"111", "444"}));
}
