#include "Setup.Platform/Net/PortUtil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/HeldPort.h"
#include "support/TempDir.h"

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

// The trial bind is made where the hosts bind, every address: a socket bound
// to any address of the host, of either family, without SO_REUSEADDR refuses
// it, as it would refuse the host; one bound with SO_REUSEADDR and not
// listening (a host of the instance before it listens, another run's probe)
// does not, one listening does.
TEST(PortUtilTest, TheTrialBindIsRefusedByASocketOnAnyAddressOfTheHost) {
    const struct {
        const char* Address;
        bool Reuse, Listens, Binds;
    } rows[] = {
        {"127.0.0.1", false, false, false}, {"127.0.0.2", false, false, false}, {"0.0.0.0", false, false, false},
        {"::", false, false, false},        {"::1", false, false, false},       {"0.0.0.0", true, false, true},
        {"::", true, false, true},          {"127.0.0.2", true, false, true},   {"127.0.0.2", true, true, false},
        {"::1", true, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.Address) + (row.Reuse ? ", SO_REUSEADDR" : "") +
                     (row.Listens ? ", listening" : ""));
        const int fd = BindWithoutListening(row.Address, FreePort(), row.Reuse);
        ASSERT_GE(fd, 0);
        if (row.Listens) ASSERT_EQ(::listen(fd, 4), 0);
        const int port = BoundPort(fd);
        std::optional<std::string> error;
        EXPECT_EQ(PortUtil::TryBindTcp(port, error), row.Binds);
        EXPECT_EQ(error, row.Binds ? std::nullopt : std::optional<std::string>("Address already in use"));
        int next = 0;
        try {
            next = PortUtil::NextFreePort(port, 1);
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(next == port, row.Binds);
        std::optional<std::string> reason;
        EXPECT_EQ(PortUtil::ValidateSinglePort(port, reason), row.Binds) << reason.value_or("");
        ::close(fd);
    }
}

// A host whose policy refuses IPv6 sockets (a seccomp filter, a security
// module), with whatever errno, or refuses to set one up as the probe needs:
// the probe binds the IPv4 wildcard instead, so a free port is free and one
// another socket holds bound on an IPv4 address is taken. Each row runs in a
// child process under a seccomp filter that refuses that call.
TEST(PortUtilTest, TheTrialBindTakesIPv4WhereIPv6SocketsAreRefused) {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    GTEST_SKIP() << "no seccomp filter written for this architecture";
    constexpr std::uint32_t arch = 0;
#endif
    const struct Row {
        const char* Name;
        long Call;            // the system call refused
        unsigned Argument;    // which of its arguments tells it
        std::uint32_t Value;  // refused when that argument is this
        int Errno;
    } rows[] = {
        {"socket refused, EAFNOSUPPORT", __NR_socket, 0, AF_INET6, EAFNOSUPPORT},
        {"socket refused, EPERM", __NR_socket, 0, AF_INET6, EPERM},
        {"socket refused, EACCES", __NR_socket, 0, AF_INET6, EACCES},
        {"its dual-stack option refused, EPERM", __NR_setsockopt, 1, IPPROTO_IPV6, EPERM},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const int free = FreePort();
        const int held = BindWithoutListening("127.0.0.2", FreePort(), false);
        ASSERT_GE(held, 0);
        const int taken = BoundPort(held);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const auto low = [](unsigned i) {
                return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + i * sizeof(std::uint64_t));
            };
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(row.Call), 0, 3),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low(row.Argument)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, row.Value, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(row.Errno) & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            const sock_fprog program{.len = static_cast<unsigned short>(std::size(filter)), .filter = filter};
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                ::_exit(100);
            int failed = 0;
            std::optional<std::string> error;
            if (!PortUtil::TryBindTcp(free, error) || error) failed |= 1;
            if (PortUtil::TryBindTcp(taken, error) || error != "Address already in use") failed |= 2;
            // The filter refuses what the row says.
            const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
            int zero = 0;
            if (row.Call == __NR_socket ? fd >= 0 || errno != row.Errno
                                        : ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0)
                failed |= 4;
            ::_exit(failed);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(held);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no seccomp filter can be set here";
        EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the filter did not refuse the call";
        EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a free port read as taken";
        EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "a port bound on 127.0.0.2 not read as taken by the bind";
    }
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

// Whose a listener is, by what another user cannot make: a process of any
// user but root and the service account is never the install's, whatever its
// executable, arguments or control group; root's and the account's are, when
// their executable or an argument lies under the root or they run in one of
// the instance's units.
TEST(PortUtilTest, ListenerIdentityByOwner) {
    using Process = PortUtil::ListenerProcess;
    const std::string root = "/opt/orv";
    const std::string host = root + "/Services/Workflow Service/Orvantis.Workflow.Service";
    const std::string unit = "Orvantis.Blue.WorkflowService.service";
    const PortUtil::InstanceHosts hosts{.Account = "orvantis", .AccountUid = 990u,
                                        .Units = {"Orvantis.Blue.ApplicationService", "Orvantis.Blue.WorkflowService"}};
    const PortUtil::InstanceHosts noAccount{.Account = "orvantis", .AccountUid = std::nullopt, .Units = hosts.Units};
    auto as = [&](unsigned real, unsigned effective, std::string exe, std::vector<std::string> args = {},
                  std::string cgroupUnit = {}) {
        return Process{.Pid = 42, .RealUid = real, .EffectiveUid = effective, .Executable = std::move(exe),
                       .Arguments = std::move(args), .Unit = std::move(cgroupUnit)};
    };
    const struct Row {
        const char* Name;
        Process Listener;
        const PortUtil::InstanceHosts* Hosts;
        const char* Seen;  // nullptr: not the install's
    } rows[] = {
        {"another user, its executable under the root", as(65534, 65534, host), &hosts, nullptr},
        {"another user, an argument under the root", as(65534, 65534, "/usr/bin/dotnet", {"dotnet", host + ".dll"}),
         &hosts, nullptr},
        {"another user, in the instance's unit", as(65534, 65534, "/usr/bin/perl", {}, unit), &hosts, nullptr},
        {"another user's set-id program of root's", as(65534, 0, host), &hosts, nullptr},
        {"root run as another user", as(0, 65534, host), &hosts, nullptr},
        {"a process that cannot be read", Process{.Pid = 42, .Executable = host}, &hosts, nullptr},
        {"root, its executable under the root", as(0, 0, host), &hosts,
         "runs from '/opt/orv/Services/Workflow Service/Orvantis.Workflow.Service', under the install root"},
        {"root, an argument under the root", as(0, 0, "/usr/bin/dotnet", {"dotnet", host + ".dll"}), &hosts,
         "runs from under '/opt/orv' (pid 42, '/usr/bin/dotnet' as 'root' with the argument "
         "'/opt/orv/Services/Workflow Service/Orvantis.Workflow.Service.dll')"},
        {"root, in the instance's unit", as(0, 0, "/usr/bin/perl", {"perl"}, unit), &hosts,
         "runs in the instance's unit 'Orvantis.Blue.WorkflowService.service' (pid 42, '/usr/bin/perl')"},
        {"root, in another unit", as(0, 0, "/usr/bin/perl", {"perl"}, "Orvantis.Green.WorkflowService.service"), &hosts,
         nullptr},
        {"root, nothing under the root", as(0, 0, "/usr/bin/perl", {"perl", "/opt/orvantis/x"}), &hosts, nullptr},
        {"the account, its executable under the root", as(990, 990, host), &hosts,
         "runs from '/opt/orv/Services/Workflow Service/Orvantis.Workflow.Service', under the install root"},
        {"the account, an argument under the root", as(990, 990, "/usr/bin/dotnet", {host + ".dll"}), &hosts,
         "runs from under '/opt/orv' (pid 42, '/usr/bin/dotnet' as 'orvantis' with the argument "
         "'/opt/orv/Services/Workflow Service/Orvantis.Workflow.Service.dll')"},
        {"the account, in the instance's unit", as(990, 990, "", {}, unit), &hosts,
         "runs in the instance's unit 'Orvantis.Blue.WorkflowService.service' (pid 42, '?')"},
        {"root dropped to the account", as(0, 990, host), &hosts,
         "runs from '/opt/orv/Services/Workflow Service/Orvantis.Workflow.Service', under the install root"},
        {"the user id of an account that does not exist", as(990, 990, host), &noAccount, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const auto seen = PortUtil::JudgeInstallListener(row.Listener, root, *row.Hosts);
        EXPECT_EQ(seen, row.Seen ? std::optional<std::string>(row.Seen) : std::nullopt);
        EXPECT_FALSE(PortUtil::JudgeInstallListener(row.Listener, " ", *row.Hosts));
    }
}

// A port's listeners judged on a /proc of their own: a socket another user
// made is not the install's whoever holds it, here a process of root's with
// an argument under the root (as a set-user-id program of root's keeps the
// descriptor of the user who runs it); root's and the account's sockets are
// judged by their holder as before.
TEST(PortUtilTest, PortListenersBySocketMaker) {
    const PortUtil::InstanceHosts hosts{.Account = "orvantis", .AccountUid = 990u, .Units = {}};
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    auto socket = [](const std::string& port, const std::string& uid, const std::string& inode) {
        return "   0: 0100007F:" + port + " 00000000:0000 0A 00000000:00000000 00:00000000 00000000 " + uid +
               "        0 " + inode + " 1 0\n";
    };
    const std::string seen =
        "runs from under '/opt/orv' (pid 42, '/usr/bin/passwd' as 'root' with the argument '/opt/orv/x')";
    const struct Row {
        const char* Name;
        std::string Tcp, Tcp6;  // the lines of either table
        const char* Seen;       // nullptr: not the install's
    } rows[] = {
        {"root's socket", socket("1F90", "0", "111"), "", seen.c_str()},
        {"the account's socket", socket("1F90", "990", "111"), "", seen.c_str()},
        {"another user's socket", socket("1F90", "65534", "111"), "", nullptr},
        {"a socket whose maker the table does not say", socket("1F90", "-", "111"), "", nullptr},
        {"root's socket beside another user's unseen one", socket("1F90", "0", "111"), socket("1F90", "65534", "222"),
         nullptr},
        {"root's socket, another user's on another port", socket("1F90", "0", "111") + socket("1F91", "65534", "222"),
         "", seen.c_str()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TempDir proc;
        std::filesystem::create_directories(proc.path / "net");
        std::filesystem::create_directories(proc.path / "42" / "fd");
        std::ofstream(proc.path / "net" / "tcp") << header << row.Tcp;
        std::ofstream(proc.path / "net" / "tcp6") << header << row.Tcp6;
        std::ofstream(proc.path / "42" / "status") << "Name:\tpasswd\nUid:\t0\t0\t0\t0\n";
        const char cmdline[] = "passwd\0/opt/orv/x";
        std::ofstream(proc.path / "42" / "cmdline", std::ios::binary) << std::string(cmdline, sizeof cmdline);
        std::filesystem::create_symlink("/usr/bin/passwd", proc.path / "42" / "exe");
        std::filesystem::create_symlink("socket:[111]", proc.path / "42" / "fd" / "3");
        EXPECT_EQ(PortUtil::JudgePortListeners(0x1F90, "/opt/orv", hosts, proc.Path()),
                  row.Seen ? std::optional<std::string>(row.Seen) : std::nullopt);
    }
}

// This host's listeners of a port (asked of the kernel, not read from the
// tables under /proc) are the sockets its tables show listening there, with
// their inodes and makers: of either family, another user's among them, and
// neither a connection on the port nor a socket bound there without
// listening.
TEST(PortUtilTest, TheHostsListenersOfAPortAreThoseItsTablesShow) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket as another user";
    const int port = FreePort();
    std::vector<int> fds;
    auto listening = [&](const std::string& address) {
        const int fd = BindWithoutListening(address, port, true);
        if (fd >= 0 && ::listen(fd, 4) == 0) fds.push_back(fd);
        return fd >= 0;
    };
    ASSERT_TRUE(listening("127.0.0.1"));
    const bool six = listening("::1");
    // A socket another user makes is that user's ("uid" column).
    ASSERT_EQ(::setfsuid(65534), 0);
    const bool others = listening("127.0.0.2");
    ::setfsuid(0);
    ASSERT_TRUE(others);
    const int bound = BindWithoutListening("127.0.0.3", port, true);
    ASSERT_GE(bound, 0);
    fds.push_back(bound);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const int accepted = ::accept(fds.front(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    fds.insert(fds.end(), {client, accepted});

    using Seen = std::vector<std::pair<std::string, std::optional<unsigned>>>;
    auto seen = [](const std::vector<PortUtil::ListeningSocket>& sockets) {
        Seen all;
        for (const auto& socket : sockets) all.emplace_back(socket.Inode, socket.Uid);
        std::sort(all.begin(), all.end());
        return all;
    };
    std::vector<PortUtil::ListeningSocket> tables;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        PortUtil::CollectListeningSockets(in, port, tables);
    }
    ASSERT_EQ(tables.size(), six ? 3u : 2u);
    EXPECT_EQ(std::count_if(tables.begin(), tables.end(), [](const auto& s) { return s.Uid == 65534u; }), 1);
    EXPECT_EQ(seen(PortUtil::ReadListeningSockets(port, "/proc")), seen(tables));
    EXPECT_FALSE(PortUtil::IsPortAvailable(port));
    for (const int fd : fds) ::close(fd);
    EXPECT_TRUE(PortUtil::ReadListeningSockets(port, "/proc").empty());
    EXPECT_TRUE(PortUtil::IsPortAvailable(port));
}

// What the judgement reads of a process, from a /proc of its own.
TEST(PortUtilTest, ListenerProcessIsReadFromProc) {
    TempDir proc;
    const auto dir = proc.path / "4242";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "status") << "Name:\tperl\nUmask:\t0022\nUid:\t65534\t0\t0\t0\nGid:\t0\t0\t0\t0\n";
    const char cmdline[] = "perl\0-e\0\0/opt/orv/x.dll";
    std::ofstream(dir / "cmdline", std::ios::binary) << std::string(cmdline, sizeof cmdline);
    std::ofstream(dir / "cgroup") << "0::/system.slice/Orvantis.Blue.WorkflowService.service\n";
    std::filesystem::create_symlink("/opt/orv/bin/perl", dir / "exe");
    const auto read = PortUtil::ReadListenerProcess(4242, proc.Path());
    EXPECT_EQ(read.Pid, 4242);
    EXPECT_EQ(read.RealUid, 65534u);
    EXPECT_EQ(read.EffectiveUid, 0u);
    EXPECT_EQ(read.Executable, "/opt/orv/bin/perl");
    EXPECT_EQ(read.Arguments, (std::vector<std::string>{"perl", "-e", "/opt/orv/x.dll"}));
    EXPECT_EQ(read.Unit, "Orvantis.Blue.WorkflowService.service");

    const auto gone = PortUtil::ReadListenerProcess(4243, proc.Path());
    EXPECT_FALSE(gone.RealUid);
    EXPECT_FALSE(gone.EffectiveUid);
    EXPECT_TRUE(gone.Executable.empty());

    const struct {
        const char* Text;
        bool Read;
        unsigned Real, Effective;
    } statuses[] = {
        {"Uid:\t0\t990\t0\t0\n", true, 0, 990},
        {"Name:\tx\nUid:  1000 1001 1000 1000\n", true, 1000, 1001},
        {"Name:\tx\n", false, 0, 0},
        {"Uid:\t0\n", false, 0, 0},
        {"Uid:\t-1\t0\t0\t0\n", false, 0, 0},
        {"Uid:\t0x0\t0\t0\t0\n", false, 0, 0},
    };
    for (const auto& c : statuses) {
        std::istringstream in(c.Text);
        unsigned real = 7, effective = 7;
        EXPECT_EQ(PortUtil::ParseStatusUids(in, real, effective), c.Read) << c.Text;
        if (c.Read) {
            EXPECT_EQ(real, c.Real) << c.Text;
            EXPECT_EQ(effective, c.Effective) << c.Text;
        }
    }
}

// Only the service manager's own hierarchy names a unit, and only a unit of
// the system's manager at the top: one a user's own manager runs sits below
// "user@<uid>.service".
TEST(PortUtilTest, ControlGroupUnit) {
    const struct {
        const char* Text;
        const char* Unit;
    } cases[] = {
        {"0::/system.slice/Orvantis.Blue.WorkflowService.service\n", "Orvantis.Blue.WorkflowService.service"},
        {"0::/system.slice/Orvantis.Blue.WorkflowService.service/worker\n", "Orvantis.Blue.WorkflowService.service"},
        {"0::/system.slice/system-getty.slice/getty@tty1.service\n", "getty@tty1.service"},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/Orvantis.Blue.WorkflowService.service\n",
         "user@1000.service"},
        {"0::/user.slice/user-1000.slice/session-3.scope\n", "session-3.scope"},
        {"0::/init.scope\n", "init.scope"},
        {"0::/\n", ""},
        {"0::/system.slice\n", ""},
        {"0::/../system.slice/Orvantis.Blue.WorkflowService.service\n", ""},
        {"0::system.slice/Orvantis.Blue.WorkflowService.service\n", ""},
        {"12:cpu,cpuacct:/system.slice/a.service\n1:name=systemd:/system.slice/b.service\n0::/system.slice/c.service\n",
         "b.service"},
        {"12:cpu,cpuacct:/system.slice/a.service\n", ""},
        {"garbage\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.Text);
        EXPECT_EQ(PortUtil::ControlGroupUnit(in), c.Unit) << c.Text;
    }
}

// A user who runs a copy of an executable placed under the root (the trees
// are readable and searchable by all) runs another program; the same
// process counts when that user is the service account.
TEST(PortUtilTest, AnotherUsersProcessRunningFromUnderTheRootIsNotTheInstalls) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another account";
    struct passwd* nobody = ::getpwuid(65534);
    if (!nobody) GTEST_SKIP() << "no account with user id 65534";
    const std::string nobodyName = nobody->pw_name;
    TempDir root;
    std::filesystem::permissions(root.path, std::filesystem::perms(0755));
    const auto copy = root.path / "Services" / "Workflow Service" / "Orvantis.Workflow.Service";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file("/bin/sleep", copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
        ::execl(copy.c_str(), "host", "30", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 400 && PortUtil::TryReadSymlinkTarget("/proc/" + std::to_string(pid) + "/exe") != copy.string();
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(PortUtil::TryReadSymlinkTarget("/proc/" + std::to_string(pid) + "/exe"), copy.string());
    std::string seen;
    EXPECT_FALSE(PortUtil::IsUnixProcessRunningFromInstall(pid, root.Path(), "", &seen)) << seen;
    EXPECT_FALSE(PortUtil::IsUnixProcessRunningFromInstall(pid, root.Path(), "orvantis-other", &seen)) << seen;
    EXPECT_TRUE(PortUtil::IsUnixProcessRunningFromInstall(pid, root.Path(), nobodyName, &seen));
    EXPECT_EQ(seen, "runs from '" + copy.string() + "', under the install root");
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
        "   6: 0100007F 00000000:0000 0A 0:0 0:0 0 0 0 666\n"
        "   7: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 65534 0 777\n"
        "   8: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 -1 0 888\n";
    std::istringstream in(table);
    std::set<std::string> inodes;
    PortUtil::CollectListenerSocketInodes(in, 0x1F90, inodes);
    EXPECT_EQ(inodes, (std::set<std::string>{"111", "444", "777", "888"}));
    // Each with the user id that made it, when the column is a number.
    std::istringstream again(table);
    std::vector<PortUtil::ListeningSocket> sockets;
    PortUtil::CollectListeningSockets(again, 0x1F90, sockets);
    std::vector<std::pair<std::string, std::optional<unsigned>>> read;
    for (const auto& socket : sockets) read.emplace_back(socket.Inode, socket.Uid);
    EXPECT_EQ(read, (std::vector<std::pair<std::string, std::optional<unsigned>>>{
                        {"111", 0u}, {"444", 0u}, {"777", 65534u}, {"888", std::nullopt}}));
}
