// A forced reinstall over an instance whose hosts are stopped, while another
// program listens on one of the ports its manifest records: the port is not
// kept. Without a terminal the slot moves to the next free port, with a
// warning naming the program and its pid, and the instance's host serves
// there; on a MAIN the readiness probe asks the console on the new port, never
// the other program's page. A port option naming the taken port is refused
// (found only once the reinstall has begun writing, as a failure of the
// install), and a terminal asks for another. The other program runs in the
// run's own process namespace, where the binary can see which process it is
// (another user's is another program even when it runs from under the root,
// and so is root's holding a socket another user made); or it is a holder
// the binary cannot see (a listener of this test process, outside the run's
// process namespace, as a socket passed on to another process and left in
// flight would be): that one is the instance's only while one of its hosts
// runs, so it is moved when the instance's units are stopped, and, when the
// service manager still calls them active, once the reinstall has stopped
// them, before anything new starts; one another user made is never the
// instance's. Only the slots whose ports were
// taken move, and never onto a port the instance records for another slot.
#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/Text.h"
#include "support/FakeMainServer.h"
#include "support/HeldPort.h"
#include "support/InstallRoutes.h"
#include "support/StandInControls.h"

using TestSupport::RunResult;
using TestSupport::Sandbox;

namespace {

const std::string kName = "Blue";
const std::string kManifest = "/opt/orvantis/Setup/instance-" + kName + ".json";

// A program that is none of the instance's hosts: an HTTP server on
// 127.0.0.1:port answering every request with a full page (as a console
// would), started in the background; its pid is kept in /root/other.pid.
// Another user's runs as nobody from a copy of its interpreter that root
// placed under the install root, as a host's executable lies there. One
// holding another user's socket runs as root with an argument under the root
// and makes its socket as nobody, as a set-user-id program of root's that
// nobody runs with an argument there keeps nobody's socket.
std::string OtherProgram(int port, bool otherUser, bool othersSocket) {
    const std::string perl = otherUser ? "cp /usr/bin/perl /opt/orvantis/perl && chmod 0755 /opt/orvantis/perl\n"
                                         "setpriv --reuid=65534 --regid=65534 --clear-groups /opt/orvantis/perl"
                                       : "perl";
    return perl + R"( -MIO::Socket::INET -e '
)" + (othersSocket ? "$> = 65534;" : "") + R"(
my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $ARGV[0], Listen => 16, ReuseAddr => 1) or die;
)" + (othersSocket ? "$> = 0;" : "") + R"(
my $page = "o" x 5000;
while (1) { my $c = $s->accept or next; sysread($c, my $request, 4096);
  print $c "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n$page";
  close $c; }' )" + std::to_string(port) + (othersSocket ? " /opt/orvantis/Setup" : "") + R"( > /dev/null 2>&1 &
echo $! > /root/other.pid
i=0; until ss -Hltn | grep -q "127.0.0.1:)" + std::to_string(port) + R"( "; do
  i=$((i + 1)); [ $i -ge 100 ] && break; sleep 0.1; done
)";
}

// After the run: waits (a minute at most) until the workflow host's process
// listens, then keeps the listeners and that pid.
const char* const kKeepWorkflowHost = R"(
f=$SETUP_FAKE_STATE/systemctl/Orvantis.Blue.WorkflowService.service.pid; i=0
while :; do
  l=$(ss -Hltnp); p=; [ -f $f ] && read -r p t < $f
  case "$l" in *"pid=$p,"*) break ;; esac
  [ $i -ge 600 ] && break; i=$((i + 1)); sleep 0.1
done
printf '%s\n' "$l" > /root/listeners; echo "$p" > /root/workflow.pid
)";

std::string Words(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) line += " " + TestSupport::ShQuote(a);
    return line;
}

// The arguments without the named port options.
std::vector<std::string> Without(std::vector<std::string> args, const std::vector<std::string>& options) {
    for (const auto& option : options)
        if (auto at = std::find(args.begin(), args.end(), option); at != args.end()) args.erase(at, at + 2);
    return args;
}

// Whether a line of "ss -Hltnp" output shows the process ("pid=N,")
// listening on the port.
bool Serves(const std::string& listeners, int port, const std::string& pid) {
    for (size_t at = 0, end; at < listeners.size(); at = end + 1) {
        end = listeners.find('\n', at);
        if (end == std::string::npos) end = listeners.size();
        const std::string line = listeners.substr(at, end - at);
        if (line.find(":" + std::to_string(port) + " ") != std::string::npos && line.find(pid) != std::string::npos)
            return true;
    }
    return false;
}

struct Row {
    const char* Name;
    bool Main = false;
    bool PortGiven = false;   // the rerun names the taken port (--workflow-port)
    bool OnTerminal = false;  // the rerun runs at a terminal
    bool Hidden = false;      // the holder is one the binary cannot identify
    bool UnitsStopped = false;  // the instance's units are stopped before the rerun
    bool OtherUser = false;   // the other program is another user's, run from under the root
    // The other program is root's, with an argument under the root, and
    // another user made its socket.
    bool OthersSocket = false;
    uid_t HiddenMaker = 0;    // who made the hidden holder's socket
    // The slots whose ports are taken (by manifest name); none: the
    // management port on a MAIN, else the workflow port.
    std::vector<std::string> Taken = {};
    // The instance's three ports lie side by side (app, app + 1, app + 2),
    // so that a slot moved to the next free port meets the others' ports; the
    // ports then recorded, as offsets from the application port.
    std::vector<int> Neighbours = {};
    // How a refused port option ends the run: refused before anything is
    // written, or, found only once the reinstall has stopped the old hosts
    // (after it began writing), as a failure of the install that its
    // manifest records.
    const char* RefusedCode = "PORT_IN_USE";
    int RefusedExit = 2;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.Name; }

class ReinstallPortTaken : public ::testing::TestWithParam<Row> {};

TEST_P(ReinstallPortTaken, IsNotKept) {
    const auto& row = GetParam();
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    TestSupport::Touch(TestSupport::Control(sb, "launch"));
    Setup::Tests::FakeMainServer main;
    TestSupport::RouteInstallSpec spec{.InstanceName = kName, .MainUrl = row.Main ? "" : main.BaseUrl()};
    spec.Ports = TestSupport::PickPorts();
    if (!row.Neighbours.empty()) {
        // The ports handed out lie apart; the two above the third stay free.
        while (spec.Ports->Web >= spec.Ports->App - 1 && spec.Ports->Web <= spec.Ports->App + 112)
            spec.Ports = TestSupport::PickPorts();
        spec.Ports->Workflow = spec.Ports->App + 1;
        spec.Ports->Management = spec.Ports->App + 2;
    }
    // Its hosts end with the run: the instance is installed, its hosts stopped.
    const auto installed = TestSupport::InstallByRoute(sb, spec);
    ASSERT_EQ(TestSupport::Code(installed), "OK") << installed.Stdout << installed.Stderr;
    const auto before = nlohmann::json::parse(sb.ReadFile(kManifest))["ports"];
    const std::vector<std::string> slots =
        row.Taken.empty() ? std::vector<std::string>{row.Main ? "management" : "workflow"} : row.Taken;
    const char* const slot = slots[0].c_str();
    const int taken = before[slot];

    if (row.UnitsStopped)
        for (const char* role : {"ApplicationService", "WorkflowService", "WebPortal"})
            std::filesystem::remove(TestSupport::Control(sb, "Orvantis." + kName + "." + role + ".service.active"));
    // The hidden holder listens from this process, outside the run's process
    // namespace; the other program is started by the run's shell.
    struct Closed {
        std::vector<int> fds;
        ~Closed() {
            for (int fd : fds) ::close(fd);
        }
    } hidden;
    if (row.Hidden)
        for (const auto& name : slots) {
            ::setfsuid(row.HiddenMaker);
            hidden.fds.push_back(ListenOnLoopbackPort(before[name]));
            ::setfsuid(0);
            ASSERT_GE(hidden.fds.back(), 0) << name;
        }
    const std::string other = row.Hidden ? std::string() : OtherProgram(taken, row.OtherUser, row.OthersSocket);

    spec.Force = true;
    spec.OnTerminal = row.OnTerminal;
    auto prepared = TestSupport::PrepareInstall(sb, spec);
    prepared.Args = Without(prepared.Args, row.PortGiven ? std::vector<std::string>{"--app-port", "--management-port"}
                                                         : std::vector<std::string>{"--app-port", "--workflow-port",
                                                                                    "--management-port"});
    // A MAIN's console comes up on the management port the rerun records.
    std::unique_ptr<TestSupport::ConsoleAfterManifest> console;
    if (row.Main) console = std::make_unique<TestSupport::ConsoleAfterManifest>(sb, 0, sb.HostPath(kManifest), kName);
    prepared.Options.TimeoutSeconds = 200;

    RunResult r;
    if (row.OnTerminal) {
        auto answers = TestSupport::SecondaryFirstAnswers();
        answers.emplace_back("Workflow port:", "");
        answers.emplace_back("reinstall?", "y");
        auto env = sb.Environment(prepared.Options);
        env.push_back("TERM=xterm");
        r = TestSupport::DriveTerminal(
            sb, {"/bin/sh", "-c", other + "exec " + sb.SetupPath() + Words(prepared.Args)}, env, "",
            answers, prepared.Options.TimeoutSeconds);
        EXPECT_EQ(r.ExitCode, 0) << r.Stdout;
        // Asked once, after the line that says why.
        EXPECT_NE(r.Stdout.find("Workflow port " + std::to_string(taken) + " (suggesting "), std::string::npos)
            << r.Stdout;
        EXPECT_NE(r.Stdout.find("): Port " + std::to_string(taken) + " is held by another program"), std::string::npos)
            << r.Stdout;
    } else {
        // A secondary's workflow host is waited for once the run has ended.
        const bool keep = !row.Main && !row.PortGiven;
        const auto script = sb.Shell(other + sb.SetupPath() + Words(prepared.Args) +
                                         " > /root/out 2> /root/err; echo $? > /root/rc\n" +
                                         (keep ? kKeepWorkflowHost : ""),
                                     prepared.Options);
        ASSERT_EQ(script.ExitCode, 0) << script.Stdout << script.Stderr;
        r.ExitCode = std::stoi(sb.ReadFile("/root/rc"));
        r.Stdout = sb.ReadFile("/root/out");
        r.Stderr = sb.ReadFile("/root/err");
    }
    // What names the holder: its pid, or that no process shows it (and
    // who made it, when that was another user).
    const std::string record = "the install manifest of instance '" + kName + "' under '/opt/orvantis'";
    const std::string holder =
        !row.Hidden ? "(pid " + Support::Text::Trim(sb.ReadFile("/root/other.pid")) + ")"
        : row.HiddenMaker != 0
            ? " that user id " + std::to_string(row.HiddenMaker) +
                  " made, neither root nor the service account, though " + record + " records it as its own port."
            : " that no process of this host can be seen to hold while none of the instance's hosts runs, though " +
                  record + " records it as its own port.";
    const auto why = [&](int port) {
        return "Port " + std::to_string(port) +
               (row.Hidden ? " is held by a listener" : " is held by another program, '");
    };

    if (row.PortGiven) {
        EXPECT_EQ(TestSupport::Code(r), row.RefusedCode) << r.Stdout << r.Stderr;
        EXPECT_EQ(r.ExitCode, row.RefusedExit);
        EXPECT_NE(r.Stdout.find(why(taken)), std::string::npos) << r.Stdout;
        EXPECT_NE(r.Stdout.find(holder), std::string::npos) << r.Stdout;
        const auto manifest = nlohmann::json::parse(sb.ReadFile(kManifest));
        if (row.RefusedExit == 2) {
            EXPECT_EQ(manifest["status"], "complete") << manifest.dump();
        } else {
            EXPECT_EQ(manifest["status"], "partial") << manifest.dump();
            EXPECT_EQ(manifest["failureCode"], "SETUP-E005") << manifest.dump();
        }
        return;
    }
    const auto after = nlohmann::json::parse(sb.ReadFile(kManifest))["ports"];
    const int moved = after[slot];
    // Only the slots whose ports were taken move.
    for (const char* name : {"app", "workflow", "management"}) {
        if (std::find(slots.begin(), slots.end(), name) == slots.end()) {
            EXPECT_EQ(after[name], before[name]) << name;
        } else {
            EXPECT_NE(after[name], before[name]) << name;
        }
    }
    if (!row.Neighbours.empty()) {
        const int app = before["app"];
        EXPECT_EQ(std::vector<int>({after["app"].get<int>(), after["workflow"].get<int>(),
                                    after["management"].get<int>()}),
                  std::vector<int>({app + row.Neighbours[0], app + row.Neighbours[1], app + row.Neighbours[2]}))
            << r.Stdout;
    }
    if (row.OnTerminal) return;

    ASSERT_EQ(TestSupport::Code(r), "OK") << r.Stdout << r.Stderr;
    const auto messages = r.ProgressMessages();
    // The ports its own manifest reserves are what the rerun plans with: no
    // line says they are reserved.
    for (const auto& m : messages)
        EXPECT_FALSE(m.starts_with("[ports] instance '" + kName + "' under '/opt/orvantis' reserves")) << m;
    // One warning for each slot that moved, naming the holder and the new port.
    const std::map<std::string, std::string> labels = {
        {"app", "Application"}, {"workflow", "Workflow"}, {"management", "Management"}};
    for (const auto& name : slots) {
        const int was = before[name], now = after[name];
        const std::string warning = "[warn] " + labels.at(name) + " port: its own recorded port " +
                                    std::to_string(was) + " moved to " + std::to_string(now) + ": " + why(was);
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [&](const std::string& m) {
                                    return m.starts_with(warning) && m.find(holder) != std::string::npos;
                                }),
                  1)
            << name << "\n" << r.Stdout;
    }
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                return m.starts_with("[warn] ") &&
                                       m.find(" its own recorded port ") != std::string::npos;
                            }),
              static_cast<std::ptrdiff_t>(slots.size()))
        << r.Stdout;
    if (row.Main) {
        // The console the probe found is the one on the new port.
        for (const auto& m : messages)
            if (m.starts_with("[health] mgmt port=")) {
                EXPECT_TRUE(m.starts_with("[health] mgmt port=" + std::to_string(moved) + " ")) << m;
            }
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.starts_with("[health] mgmt port=" + std::to_string(moved) + " ") && m.ends_with("console answered");
        })) << r.Stdout;
    } else {
        // The workflow host serves on its port (the new one when it moved).
        const int serving = after["workflow"];
        const std::string host = "pid=" + Support::Text::Trim(sb.ReadFile("/root/workflow.pid")) + ",";
        const std::string listeners = sb.ReadFile("/root/listeners");
        EXPECT_TRUE(Serves(listeners, serving, host)) << host << "\n" << listeners;
    }
}

const Row kRows[] = {
    {.Name = "Secondary"},
    {.Name = "Main", .Main = true},
    {.Name = "SecondaryPortGiven", .PortGiven = true},
    {.Name = "SecondaryOnTerminal", .OnTerminal = true},
    {.Name = "SecondaryHiddenHolder", .Hidden = true},
    {.Name = "SecondaryHiddenHolderUnitsStopped", .Hidden = true, .UnitsStopped = true},
    {.Name = "SecondaryHiddenHolderPortGiven",
     .PortGiven = true,
     .Hidden = true,
     .RefusedCode = "INSTALL_ERROR",
     .RefusedExit = 1},
    {.Name = "SecondaryOtherUserRunsFromUnderTheRoot", .OtherUser = true},
    {.Name = "SecondaryRootHoldsOtherUsersSocket", .OthersSocket = true},
    {.Name = "SecondaryHiddenOtherUsersSocketPortGiven", .PortGiven = true, .Hidden = true, .HiddenMaker = 65534},
    {.Name = "SecondaryHiddenHolderNeighbourPorts", .Hidden = true, .Neighbours = {0, 3, 2}},
    {.Name = "SecondaryHiddenHoldersOfTwoNeighbourPorts", .Hidden = true, .Taken = {"app", "management"},
     .Neighbours = {3, 1, 4}},
};

// A fresh secondary install with services while another user's socket,
// bound to 127.0.0.2 and not listening, holds the application port and the
// management port, which the hosts bind on every address (a LAN address of a
// real host would do the same). A port option naming one is refused before
// anything is written; without port options both defaults move, each with
// its line, and every host then listens on the port the manifest records.
TEST(FreshInstallPortTaken, BySocketOfAnotherUserOnAnotherAddress) {
    constexpr int kApp = 5005, kManagement = 5007;  // the defaults
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    TestSupport::Touch(TestSupport::Control(sb, "launch"));
    Setup::Tests::FakeMainServer main;
    TestSupport::RouteInstallSpec spec{.InstanceName = kName, .MainUrl = main.BaseUrl()};
    spec.Ports = TestSupport::PickPorts();
    spec.Ports->App = kApp;
    struct Closed {
        std::vector<int> fds;
        ~Closed() {
            for (int fd : fds) ::close(fd);
        }
    } held;
    for (const int port : {kApp, kManagement}) {
        ::setfsuid(65534);
        held.fds.push_back(BindWithoutListening("127.0.0.2", port));
        ::setfsuid(0);
        ASSERT_GE(held.fds.back(), 0) << port;
    }
    const auto cause = [](int port) {
        return "Port " + std::to_string(port) +
               " cannot be bound (Address already in use), even though this OS enumerates no TCP listener on it.";
    };

    auto prepared = TestSupport::PrepareInstall(sb, spec);
    prepared.Options.TimeoutSeconds = 200;
    const auto refused = sb.Run(prepared.Args, prepared.Options);
    EXPECT_EQ(TestSupport::Code(refused), "PORT_IN_USE") << refused.Stdout << refused.Stderr;
    EXPECT_EQ(refused.ExitCode, 2);
    EXPECT_NE(refused.Stdout.find(cause(kApp) + " Choose another port (--app-port / --workflow-port / "
                                                "--management-port) or stop its holder: on Linux that is usually "
                                                "another local user's socket bound to the port"),
              std::string::npos)
        << refused.Stdout;
    EXPECT_FALSE(sb.Exists(kManifest));

    const auto args = Without(prepared.Args, {"--app-port", "--management-port"});
    const auto script = sb.Shell(sb.SetupPath() + Words(args) + R"( > /root/out 2> /root/err; echo $? > /root/rc
s=$SETUP_FAKE_STATE/systemctl; i=0
while :; do
  l=$(ss -Hltnp); ok=1
  for h in ApplicationService WorkflowService WebPortal; do
    p=; [ -f $s/Orvantis.)" + kName + R"(.$h.service.pid ] && read -r p t < $s/Orvantis.)" + kName + R"(.$h.service.pid
    echo "$p" > /root/$h.pid
    case "$l" in *"pid=$p,"*) ;; *) ok=0 ;; esac
  done
  if [ $ok = 1 ] || [ $i -ge 600 ]; then break; fi
  i=$((i + 1)); sleep 0.1
done
printf '%s\n' "$l" > /root/listeners
)",
                                 prepared.Options);
    ASSERT_EQ(script.ExitCode, 0) << script.Stdout << script.Stderr;
    RunResult r;
    r.ExitCode = std::stoi(sb.ReadFile("/root/rc"));
    r.Stdout = sb.ReadFile("/root/out");
    r.Stderr = sb.ReadFile("/root/err");
    ASSERT_EQ(TestSupport::Code(r), "OK") << r.Stdout << r.Stderr;
    const auto ports = nlohmann::json::parse(sb.ReadFile(kManifest))["ports"];
    const auto messages = r.ProgressMessages();
    for (const auto& [label, name, was] : {std::tuple{"Application", "app", kApp},
                                           std::tuple{"Management", "management", kManagement}}) {
        const int now = ports[name];
        EXPECT_NE(now, was) << name;
        const std::string line = std::string("[input] ") + label + " port: the default " + std::to_string(was) +
                                 " moved to " + std::to_string(now) + ": " + cause(was) + " Pass --" + name +
                                 "-port to choose it yourself.";
        EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1)
            << name << "\n" << r.Stdout;
    }
    // Each host listens on the port the manifest records for it.
    const std::string listeners = sb.ReadFile("/root/listeners");
    for (const auto& [host, name] : {std::pair{"ApplicationService", "app"}, std::pair{"WorkflowService", "workflow"},
                                     std::pair{"WebPortal", "webPortal"}}) {
        const std::string pid = "pid=" + Support::Text::Trim(sb.ReadFile(std::string("/root/") + host + ".pid")) + ",";
        const int port = ports[name];
        EXPECT_TRUE(Serves(listeners, port, pid)) << host << " " << pid << " on " << port << "\n" << listeners;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReinstallPortTaken, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
