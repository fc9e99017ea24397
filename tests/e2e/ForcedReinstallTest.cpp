// A forced reinstall over an instance whose hosts run, by the built binary in
// the sandbox: the systemctl stand-in launches each unit's command (the
// release's launchers listen where their unit's environment says), and both
// runs happen in one sandbox run so that the first one's processes are still
// there for the second. When the reinstall ends, every host it started runs a
// new process that listens on the port its unit names; the old ones are gone,
// and the Update Service was not started.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ConsoleStandIn.h"
#include "support/FakeMainServer.h"
#include "support/InstallRoutes.h"
#include "support/StandInControls.h"

using TestSupport::InstallRoute;
using TestSupport::RunResult;
using TestSupport::Sandbox;

namespace {

const std::string kName = "Blue";
const char* const kHosts[] = {"ApplicationService", "WorkflowService", "WebPortal"};

std::string Unit(const std::string& host) { return "Orvantis." + kName + "." + host; }

std::string Words(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) line += " " + TestSupport::ShQuote(a);
    return line;
}

// What one run left, as kept by the script below.
struct Kept {
    RunResult Run;
    std::map<std::string, int> Pids;            // by host
    std::map<std::string, std::string> Units;   // unit file text, by host
    std::map<int, std::set<int>> Listeners;    // port -> pids listening there
    std::vector<std::string> Alive;            // hosts whose process of the first run still lives
};

// The port a unit's host listens on, as the release's launcher reads it.
int UnitPort(const std::string& unitText) {
    static const std::regex kestrel(R"re(Kestrel__Endpoints__Http__Url=[a-z]+://[^:/"\s]*:([0-9]+))re",
                                    std::regex::icase);
    static const std::regex urls(R"re(ASPNETCORE_URLS=[a-z]+://[^:/"\s]*:([0-9]+))re");
    std::smatch m;
    if (std::regex_search(unitText, m, kestrel) || std::regex_search(unitText, m, urls)) return std::stoi(m[1]);
    return 0;
}

Kept Read(const Sandbox& sb, const std::string& run) {
    const std::string dir = "/root/" + run;
    Kept k;
    k.Run.ExitCode = std::stoi(sb.ReadFile(dir + "/rc"));
    k.Run.Stdout = sb.ReadFile(dir + "/out");
    k.Run.Stderr = sb.ReadFile(dir + "/err");
    for (const char* host : kHosts) {
        if (sb.Exists(dir + "/" + host + ".pid")) k.Pids[host] = std::stoi(sb.ReadFile(dir + "/" + host + ".pid"));
        if (sb.Exists(dir + "/" + host + ".service")) k.Units[host] = sb.ReadFile(dir + "/" + host + ".service");
    }
    // "LISTEN 0 16 127.0.0.1:5012 0.0.0.0:* users:(("perl",pid=77,fd=3))"
    static const std::regex pid(R"(pid=([0-9]+),)");
    std::istringstream lines(sb.ReadFile(dir + "/listeners"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string state, recvQ, sendQ, local;
        if (!(words >> state >> recvQ >> sendQ >> local)) continue;
        const int port = std::stoi(local.substr(local.rfind(':') + 1));
        for (std::sregex_iterator it(line.begin(), line.end(), pid), end; it != end; ++it)
            k.Listeners[port].insert(std::stoi((*it)[1]));
    }
    if (sb.Exists(dir + "/alive")) {
        std::istringstream alive(sb.ReadFile(dir + "/alive"));
        for (std::string host; alive >> host;) k.Alive.push_back(host);
    }
    return k;
}

// Both installs in one sandbox run. After each, the script waits (a minute
// at most) until the process recorded for every host listens, then keeps the
// run's output, the listeners (ss), each host's pid and unit file, and which
// hosts still run their first process.
std::string Script(const Sandbox& sb, const std::vector<std::string>& first, const std::vector<std::string>& second) {
    std::string hosts;
    for (const char* host : kHosts) hosts += std::string(hosts.empty() ? "" : " ") + host;
    return "s=$SETUP_FAKE_STATE/systemctl; hosts='" + hosts + "'; unit=Orvantis." + kName + R"(
keep() {
  d=/root/$1; i=0
  while :; do
    l=$(ss -Hltnp); ok=1
    for h in $hosts; do
      p=; [ -f $s/$unit.$h.service.pid ] && read -r p t < $s/$unit.$h.service.pid
      case "$l" in *"pid=$p,"*) ;; *) ok=0 ;; esac
    done
    if [ $ok = 1 ] || [ $i -ge 600 ]; then break; fi
    i=$((i + 1)); sleep 0.1
  done
  printf '%s\n' "$l" > $d/listeners
  for h in $hosts; do
    cp /etc/systemd/system/$unit.$h.service $d/$h.service
    [ -f $s/$unit.$h.service.pid ] && read -r p t < $s/$unit.$h.service.pid && echo $p > $d/$h.pid
    [ -f /root/first/$h.pid ] && [ -d /proc/$(cat /root/first/$h.pid) ] && echo $h >> $d/alive
  done
  return 0
}
mkdir -p /root/first /root/second
)" + sb.SetupPath() + Words(first) + R"( > /root/first/out 2> /root/first/err; echo $? > /root/first/rc
keep first
)" + sb.SetupPath() + Words(second) + R"( > /root/second/out 2> /root/second/err; echo $? > /root/second/rc
keep second
)";
}

struct ReinstallCase {
    const char* Name;
    bool Main = false;
    // The rerun names other application and workflow ports.
    bool MovePorts = false;
    std::vector<std::string> Extra;  // on both runs
};

void PrintTo(const ReinstallCase& c, std::ostream* os) { *os << c.Name; }

class ForcedReinstall : public ::testing::TestWithParam<ReinstallCase> {};

TEST_P(ForcedReinstall, RestartsEveryHostItStartsOnWhatItWrote) {
    const auto& c = GetParam();
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    TestSupport::Touch(TestSupport::Control(sb, "launch"));
    Setup::Tests::FakeMainServer main;
    TestSupport::RouteInstallSpec spec{.Route = InstallRoute::Offline,
                                       .InstanceName = kName,
                                       .MainUrl = c.Main ? "" : main.BaseUrl(),
                                       .ExtraArguments = c.Extra};
    const auto first = TestSupport::PrepareInstall(sb, spec);
    spec.Force = true;
    spec.Ports = first.Ports;
    if (c.MovePorts) {
        const auto other = TestSupport::PickPorts();
        spec.Ports->App = other.App;
        spec.Ports->Workflow = other.Workflow;
    }
    const auto second = TestSupport::PrepareInstall(sb, spec);
    // A MAIN's management console, up while the instance's application host runs.
    std::unique_ptr<TestSupport::ConsoleStandIn> console;
    if (c.Main)
        console = std::make_unique<TestSupport::ConsoleStandIn>(first.ManagementPort,
                                                                TestSupport::ApplicationHostActive(sb, first.InstanceName));

    TestSupport::RunOptions options = first.Options;
    options.TimeoutSeconds = 280;
    const auto script = sb.Shell(Script(sb, first.Args, second.Args), options);
    ASSERT_EQ(script.ExitCode, 0) << script.Stdout << script.Stderr;

    const Kept before = Read(sb, "first"), after = Read(sb, "second");
    ASSERT_EQ(TestSupport::Code(before.Run), "OK") << before.Run.Stdout << before.Run.Stderr;
    ASSERT_EQ(TestSupport::Code(after.Run), "OK") << after.Run.Stdout << after.Run.Stderr;
    for (const char* host : kHosts) {
        SCOPED_TRACE(host);
        ASSERT_TRUE(before.Pids.contains(host) && after.Pids.contains(host));
        const int oldPort = UnitPort(before.Units.at(host)), newPort = UnitPort(after.Units.at(host));
        ASSERT_GT(oldPort, 0) << before.Units.at(host);
        ASSERT_GT(newPort, 0) << after.Units.at(host);
        // The stand-in host listened where its first unit said.
        EXPECT_TRUE(before.Listeners.contains(oldPort) && before.Listeners.at(oldPort).contains(before.Pids.at(host)))
            << sb.ReadFile("/root/first/listeners");
        // A new process, on the port its unit names now; the old one is gone.
        EXPECT_NE(after.Pids.at(host), before.Pids.at(host));
        EXPECT_TRUE(after.Listeners.contains(newPort) && after.Listeners.at(newPort).contains(after.Pids.at(host)))
            << newPort << "\n" << sb.ReadFile("/root/second/listeners");
        for (const auto& [port, pids] : after.Listeners) EXPECT_FALSE(pids.contains(before.Pids.at(host))) << port;
    }
    EXPECT_TRUE(after.Alive.empty()) << ::testing::PrintToString(after.Alive);
    if (c.MovePorts) {
        EXPECT_EQ(UnitPort(after.Units.at("ApplicationService")), spec.Ports->App);
        EXPECT_EQ(UnitPort(after.Units.at("WorkflowService")), spec.Ports->Workflow);
        EXPECT_FALSE(after.Listeners.contains(first.Ports.App)) << sb.ReadFile("/root/second/listeners");
        EXPECT_FALSE(after.Listeners.contains(first.Ports.Workflow)) << sb.ReadFile("/root/second/listeners");
    }
    // Started on demand by the Application Service, never by the install.
    EXPECT_FALSE(std::filesystem::exists(TestSupport::Control(sb, Unit("UpdateService") + ".service.active")));
}

const ReinstallCase kCases[] = {
    {.Name = "Secondary"},
    {.Name = "SecondaryOnMovedPorts", .MovePorts = true},
    {.Name = "SecondaryNotRegistered", .Extra = {"--skip-federation-register"}},
    {.Name = "Main", .Main = true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ForcedReinstall, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
