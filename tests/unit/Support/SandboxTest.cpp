// The sandbox itself: writes to host locations inside it land in its copies,
// a whole install (accounts, nginx, listeners, signals) stays inside, and the
// host guard names every planted change.
#include "TestPaths.h"
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/LoopbackHttpServer.h"
#include "support/Sandbox.h"

namespace fs = std::filesystem;
using TestSupport::RunOptions;
using TestSupport::Sandbox;

namespace {
const std::string Guard = std::string(SETUP_TEST_SOURCE_DIR) + "/scripts/host-guard.sh";

// Whether a process whose command line holds the argument runs anywhere.
bool Running(const std::string& argument) {
    for (auto& e : fs::directory_iterator("/proc")) {
        auto cmd = TestSupport::ReadWholeFile(e.path().string() + "/cmdline");
        if (cmd.find(std::string(1, '\0') + argument + std::string(1, '\0')) != std::string::npos) return true;
    }
    return false;
}
}  // namespace

TEST(Sandbox, HostLocationsAreThePrivateCopies) {
    Sandbox sb;
    sb.RunInNamespace([] {
        std::ofstream("/etc/systemd/system/sandbox-probe.service") << "x";
        std::filesystem::create_directories("/opt/orvantis/probe");
        EXPECT_TRUE(std::filesystem::is_empty("/usr/lib/systemd/system"));
        EXPECT_TRUE(std::filesystem::is_empty("/run/systemd/system"));
        EXPECT_EQ(std::string(std::getenv("PATH")).rfind(SETUP_TEST_FAKES_DIR, 0), 0u);
        EXPECT_EQ(::getpid(), 2);  // a process namespace of its own
    });
    EXPECT_TRUE(sb.Exists("/etc/systemd/system/sandbox-probe.service"));
    EXPECT_TRUE(std::filesystem::is_directory(sb.HostPath("/opt/orvantis/probe")));
    EXPECT_FALSE(std::filesystem::exists("/etc/systemd/system/sandbox-probe.service"));
    EXPECT_FALSE(std::filesystem::exists("/opt/orvantis/probe"));

    auto r = sb.Shell("echo hi > /etc/sandbox-shell && echo x > /lib/systemd/system/l.service && id -u");
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(r.Stdout, "0\n");
    EXPECT_TRUE(sb.Exists("/etc/sandbox-shell"));
    EXPECT_EQ(sb.ReadFile("/usr/lib/systemd/system/l.service"), "x\n");
    EXPECT_FALSE(std::filesystem::exists("/etc/sandbox-shell"));
}

// Wherever the checkout lies (below /tmp too, whose every copy is private),
// the stand-ins, the samples and the build stay reachable: in the test
// program, in a run, and in a namespace with a private /tmp, which is left
// empty afterwards.
TEST(Sandbox, TheCheckoutStaysReachableBehindEveryPrivateTmp) {
    const std::vector<std::string> needed = {std::string(SETUP_TEST_FAKES_DIR) + "/dotnet",
                                             std::string(SETUP_TEST_DATA_DIR) + "/README.md", SETUP_TEST_BUILD_DIR};
    std::string words;
    for (auto& p : needed) {
        EXPECT_TRUE(fs::exists(p)) << p;
        words += " " + TestSupport::ShQuote(p);
    }
    Sandbox sb(false);
    auto r = sb.Shell("for f in" + words + "; do test -r \"$f\" || echo \"missing $f\"; done");
    EXPECT_EQ(r.Stdout + r.Stderr, "");
    sb.RunInNamespace(
        [&] {
            for (auto& p : needed) EXPECT_TRUE(fs::exists(p)) << p;
        },
        TestSupport::NamespaceOptions{true, 30});
    EXPECT_TRUE(fs::is_empty(sb.Root() + "/tmp"));
}

// Accounts, nginx on port 80 with a reload, a signal to every process and
// writes all over the file system: the host's record does not move, and the
// test program's own processes survive.
TEST(Sandbox, AWholeInstallStaysInside) {
    Sandbox sb;
    auto record = sb.Root() + "/host.record";
    ASSERT_EQ(std::system((TestSupport::ShQuote(Guard) + " record " + TestSupport::ShQuote(record)).c_str()), 0);
    pid_t bystander = ::fork();
    if (bystander == 0) {
        ::execl("/bin/sleep", "sleep", "300", nullptr);
        ::_exit(127);
    }

    auto r = sb.Shell(R"(set -e
useradd -m sandbox-probe
getent passwd sandbox-probe >/dev/null && id sandbox-probe >/dev/null && test -d /home/sandbox-probe
nginx -t 2>&1
nginx
nginx -s reload
for i in $(seq 100); do curl -sf http://127.0.0.1:80/ | grep -q nginx && { echo port80; break; }; sleep 0.1; done
for d in /var/lib /var/log /var/backups /var/mail /var/tmp /home /root /usr/local /usr/local/bin /run /opt; do
  echo x > "$d/probe-file"
done
kill -TERM -1
for i in $(seq 100); do pgrep -x nginx >/dev/null || { echo signalled; break; }; sleep 0.1; done
userdel -r sandbox-probe 2>/dev/null || true
useradd -m sandbox-probe2
)");
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    EXPECT_NE(r.Stdout.find("syntax is ok"), std::string::npos) << r.Stdout;
    EXPECT_NE(r.Stdout.find("port80"), std::string::npos) << r.Stdout;
    EXPECT_NE(r.Stdout.find("signalled"), std::string::npos) << r.Stdout;
    EXPECT_TRUE(sb.ReadFile("/etc/passwd").find("sandbox-probe2:") != std::string::npos);
    EXPECT_TRUE(sb.Exists("/home/sandbox-probe2"));
    EXPECT_TRUE(sb.Exists("/var/lib/probe-file"));

    EXPECT_EQ(::kill(bystander, 0), 0) << "a signal from inside reached the test program's child";
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
    auto check = TestSupport::ShQuote(Guard) + " check " + TestSupport::ShQuote(record);
    EXPECT_EQ(std::system(check.c_str()), 0) << "the host guard saw a difference (see above)";
}

// Test servers and runs share the test program's own network: the run
// reaches the server, and neither is on the host's network.
TEST(Sandbox, RunsReachTestServersOnAPrivateNetwork) {
    auto parent = "/proc/" + std::to_string(::getppid()) + "/ns/net";  // the runner, on the host's network
    EXPECT_NE(fs::read_symlink("/proc/self/ns/net"), fs::read_symlink(parent));
    Setup::Tests::LoopbackHttpServer server;
    server.On("/probe", [](const Setup::Tests::TestRequest&) {
        return Setup::Tests::TestResponse::Text(200, "inside");
    });
    Sandbox sb(false);
    auto r = sb.Shell("curl -sf " + server.Url("/probe"));
    EXPECT_EQ(r.Stdout, "inside") << r.Stderr;
}

// Whatever a run starts ends with it, also when the run runs out of time.
TEST(Sandbox, RunsEndWithEverythingTheyStarted) {
    Sandbox sb(false);
    auto r = sb.Shell("setsid sleep 313 >/dev/null 2>&1 < /dev/null & echo started");
    EXPECT_EQ(r.Stdout, "started\n");
    RunOptions quick;
    quick.TimeoutSeconds = 1;
    auto slow = sb.Shell("setsid sleep 314 & sleep 315", quick);
    EXPECT_EQ(slow.ExitCode, 124);
    for (int i = 0; i < 100 && (Running("313") || Running("314") || Running("315")); ++i) ::usleep(20000);
    EXPECT_FALSE(Running("313"));
    EXPECT_FALSE(Running("314"));
    EXPECT_FALSE(Running("315"));
}

// Planted inside the sandbox, so the host never changes: every area the
// guard records names its change.
TEST(Sandbox, GuardNamesEveryPlantedChange) {
    Sandbox sb(false);
    auto r = sb.Shell(TestSupport::ShQuote(Guard) + R"( record /tmp/guard.record || exit 9
echo 'x:!:1::::::' >> /etc/shadow
echo 'x:!::' >> /etc/gshadow
echo changed > /etc/hostname.probe && rm /etc/hostname.probe
sed -i 's/^/#/' /etc/nsswitch.conf
mkdir -p /etc/sudoers.d /etc/letsencrypt && echo x > /etc/sudoers.d/x
echo x > /etc/systemd/system/x.service
echo x > /run/systemd/system/y.service
echo x > /usr/lib/systemd/system/z.service
echo x > /opt/x; echo x > /var/lib/x; echo x > /var/backups/x; echo x > /var/log/x
mkdir /home/x; echo x > /root/x; echo x > /usr/local/bin/dotnet
nginx
)" + TestSupport::ShQuote(Guard) + " check /tmp/guard.record");
    EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
    for (auto* line : {"/etc: changed /etc/shadow", "/etc: changed /etc/gshadow", "/etc: changed /etc/nsswitch.conf",
                       "/etc: added /etc/sudoers.d/x", "/etc: added /etc/letsencrypt",
                       "units: added /etc/systemd/system/x.service", "units: added /run/systemd/system/y.service",
                       "units: added /usr/lib/systemd/system/z.service", "/opt: added /opt/x",
                       "/var/lib: added /var/lib/x", "/var/backups: added /var/backups/x",
                       "/var/log: added /var/log/x", "/home: added /home/x", "/root: added /root/x",
                       "/usr/local: added /usr/local/bin/dotnet", "nginx: added /run/nginx.pid"})
        EXPECT_NE(r.Stderr.find(std::string("host guard: ") + line + "\n"), std::string::npos) << line << "\n"
                                                                                               << r.Stderr;
    EXPECT_EQ(r.Stderr.find("hostname.probe"), std::string::npos) << "a file gone again is no difference";
}
