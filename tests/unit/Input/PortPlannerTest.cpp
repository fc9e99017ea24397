#include "Setup.Core/Input/PortPlanner.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "Setup.Core/Install/Root/InstallRootList.h"
#include "Setup.Platform/Net/PortUtil.h"
#include "Support/Process.h"
#include "Support/Text.h"
#include "support/FrameworkReleaseFixture.h"
#include "support/HeldPort.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"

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

    auto recorded = [&](const std::string& dir, int, std::optional<std::string>& name) {
        if (dir != "/opt/elsewhere") return false;
        name = "Default";
        return true;
    };
    EXPECT_EQ(PortPlanner::ClassifyOwnership(held.port, "/opt/elsewhere", false, detail, recorded),
              PortOwnershipVerdict::Foreign);
    // A port the manifest records is not the instance's while nothing
    // listens there but its bind fails (a socket bound, not listening),
    // whether or not one of its hosts runs ...
    HeldPort bound(false);
    const std::string record = "the install manifest of instance 'Default' under '/opt/elsewhere'";
    const std::string accepted = "recorded as its own port by " + record + " (accepted because a reinstall was requested)";
    const auto running = [] { return true; };
    const auto stopped = [] { return false; };
    for (const bool hostsRun : {true, false}) {
        EXPECT_EQ(PortPlanner::ClassifyOwnership(bound.port, "/opt/elsewhere", true, detail, recorded, {},
                                                 [&] { return hostsRun; }),
                  PortOwnershipVerdict::Foreign);
        EXPECT_EQ(detail, "held by a socket that is bound but does not listen, though " + record +
                              " records it as its own port");
    }
    // ... nor while a program seen to be none of its hosts (this one) listens ...
    EXPECT_EQ(PortPlanner::ClassifyOwnership(held.port, "/opt/elsewhere", true, detail, recorded, {}, running),
              PortOwnershipVerdict::Foreign);
    EXPECT_EQ(detail, "held by another program, '" + exe + "' (pid " + std::to_string(::getpid()) + "), though " +
                          record + " records it as its own port");
    // ... and while its listener cannot be identified (a program of another
    // process namespace: a host stand-in, seen from a run nested in the one
    // that started it), only while one of its hosts runs (asked of the
    // service manager when the caller does not say).
    TestSupport::Sandbox sb(false);
    sb.RunInNamespace([&] {
        TempDir dir;
        const std::string launcher = dir.Path() + "/listener";
        std::ofstream(launcher) << TestSupport::kStandInHostLauncher;
        std::filesystem::permissions(launcher, std::filesystem::perms(0755));
        HostListener listener(launcher, HeldPort(false).port);
        ASSERT_TRUE(listener.Listening());
        std::optional<std::string> seen;
        EXPECT_EQ(PortPlanner::ClassifyOwnership(listener.port, "/opt/elsewhere", true, seen, recorded, {}, running),
                  PortOwnershipVerdict::Foreign);
        EXPECT_EQ(seen.value_or("").rfind("held by another program, '/usr/bin/perl", 0), 0u) << seen.value_or("");
        sb.RunInNamespace([&] {
            std::optional<std::string> seen;
            EXPECT_EQ(PortPlanner::ClassifyOwnership(listener.port, "/opt/elsewhere", true, seen, recorded, {}, running),
                      PortOwnershipVerdict::RecordedByInstall);
            EXPECT_EQ(seen, accepted);
            EXPECT_EQ(PortPlanner::ClassifyOwnership(listener.port, "/opt/elsewhere", true, seen, recorded, {}, stopped),
                      PortOwnershipVerdict::Foreign);
            EXPECT_EQ(seen, "held by a listener that no process of this host can be seen to hold while none of the "
                            "instance's hosts runs, though " + record + " records it as its own port");
            for (const int code : {0, 3}) {
                ScopedSystemctl manager(code);
                EXPECT_EQ(PortPlanner::ClassifyOwnership(listener.port, "/opt/elsewhere", true, seen, recorded),
                          code == 0 ? PortOwnershipVerdict::RecordedByInstall : PortOwnershipVerdict::Foreign)
                    << code;
            }
        });
    });
}

namespace {

// A socket that the given user made (its file system user id at the making,
// which the kernel records as the socket's owner): listening on a free
// loopback port, or bound to the address (every IPv4 address unless told) at
// a free port and not listening, its address not shared (no SO_REUSEADDR);
// -1 when none could be had.
int SocketMadeBy(uid_t maker, bool listens = true, const std::string& address = "0.0.0.0") {
    const int port = HeldPort(false).port;
    ::setfsuid(maker);
    const int fd = listens ? ListenOnLoopbackPort(port) : BindWithoutListening(address, port);
    ::setfsuid(0);
    return fd;
}

}  // namespace

// Whose a listener is goes by who made its socket too: the kernel keeps the
// maker when the descriptor passes on, to a process of root's (a set-user-id
// program running from under the root) or into a socket pair where no
// process holds it. Another user's socket holds the port whatever the
// manifest records or its holder runs; root's and the account's keep their
// verdicts. A socket bound and not listening holds it too, whoever holds
// that socket and whatever runs.
TEST(PortPlannerTest, ListenerOwnershipBySocketMaker) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket as another user";
    const struct passwd* nobody = ::getpwuid(65534);
    if (!nobody) GTEST_SKIP() << "no account with user id 65534";
    const std::string account = nobody->pw_name;
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string record = "the install manifest of instance 'Default' under '" + ExeDir + "'";
    const std::string accepted = "recorded as its own port by " + record + " (accepted because a reinstall was requested)";
    const std::string bound = "held by a socket that is bound but does not listen, though " + record +
                              " records it as its own port";
    const auto recorded = [](const std::string&, int, std::optional<std::string>& name) {
        name = "Default";
        return true;
    };
    const auto running = [] { return true; };
    using enum PortOwnershipVerdict;
    const struct Row {
        const char* Name;
        uid_t Maker;
        bool Unseen;          // passed into a socket pair: no process holds it
        std::string Account;  // the service account
        PortOwnershipVerdict Verdict;
        std::string Detail;
        bool Listens = true;  // else bound only
        std::string Address = "0.0.0.0";  // where one bound only is bound
    } rows[] = {
        {"another user's socket held by root, running from under the root", 65534, false, "", Foreign,
         "held by another program, '" + exe + "' (pid " + std::to_string(::getpid()) + "), though " + record +
             " records it as its own port"},
        {"the account's socket held by root, running from under the root", 65534, false, account,
         OwnedByInstallListener, "listener runs from '" + exe + "', under the install root"},
        {"another user's unseen socket while a host runs", 65534, true, "", Foreign,
         "held by a listener that user id 65534 made, neither root nor the service account, though " + record +
             " records it as its own port"},
        {"root's unseen socket while a host runs", 0, true, "", RecordedByInstall, accepted},
        {"the account's unseen socket while a host runs", 65534, true, account, RecordedByInstall, accepted},
        {"another user's socket bound, not listening, held while a host runs", 65534, false, "", Foreign,
         bound, false},
        {"another user's socket bound, not listening, unseen while a host runs", 65534, true, "", Foreign, bound,
         false},
        // Bound where a trial bind on 127.0.0.1 alone passes, while the
        // hosts, binding every address, could not bind.
        {"another user's socket bound to 127.0.0.2, not listening", 65534, false, "", Foreign, bound, false,
         "127.0.0.2"},
        {"another user's socket bound to [::] for both families, not listening", 65534, false, "", Foreign, bound,
         false, "::"},
        {"another user's socket bound to ::1, not listening", 65534, false, "", Foreign, bound, false, "::1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const int fd = SocketMadeBy(row.Maker, row.Listens, row.Address);
        ASSERT_GE(fd, 0);
        const int port = BoundPort(fd);
        std::unique_ptr<InFlight> flight;
        if (row.Unseen) {
            flight = std::make_unique<InFlight>(fd);
            ::close(fd);
            ASSERT_GE(flight->pair[0], 0);
        }
        std::optional<std::string> detail;
        EXPECT_EQ(PortPlanner::ClassifyOwnership(port, ExeDir, true, detail, recorded, row.Account, running),
                  row.Verdict);
        EXPECT_EQ(detail, row.Detail);
        if (!flight) ::close(fd);
    }
}

// A signal that cuts short the service manager's answer to whether one of
// the instance's hosts runs is the run's interruption, not a verdict: asked
// for a recorded port that a listener no process holds (root's, in flight),
// in a process of its own that forwards signals to its children, with a
// stand-in systemctl that signals it.
TEST(PortPlannerTest, ASignalCuttingTheHostsQueryShortIsTheInterruption) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(report[0]);
        std::string outcome;
        {
            Support::ForwardTerminationSignals();
            const int port = HeldPort(false).port;
            const int listener = ListenOnLoopbackPort(port);
            InFlight flight(listener);
            ::close(listener);
            ScopedSystemctl manager("kill -TERM " + std::to_string(::getpid()) + "\nexec /bin/sleep 30\n");
            const auto recorded = [](const std::string&, int, std::optional<std::string>& name) {
                name = "Default";
                return true;
            };
            try {
                std::optional<std::string> detail;
                const auto verdict = PortPlanner::ClassifyOwnership(port, ExeDir, true, detail, recorded);
                outcome = "verdict " + std::to_string(static_cast<int>(verdict)) + " " + detail.value_or("");
            } catch (const Support::RunInterrupted& interrupted) {
                outcome = "interrupted by " + std::to_string(interrupted.Signal()) + " while " + interrupted.Command();
            }
        }
        (void)!::write(report[1], outcome.data(), outcome.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string outcome;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(outcome.rfind("interrupted by " + std::to_string(SIGTERM) + " while ", 0), 0u) << outcome;
    EXPECT_NE(outcome.find("systemctl is-active"), std::string::npos) << outcome;
}

// ---- planning ----

namespace {

using Setup::Core::Input::IInstallInputSource;
using Setup::Core::Input::InstallInputError;
using Setup::Core::Input::InstalledPortReservation;
using Setup::Core::Input::InstalledServicePortInventoryResult;
using Options = Setup::Core::Input::InstallationOptions;
namespace fs = std::filesystem;

struct ScriptedSource : IInstallInputSource {
    bool prompt = false;
    std::deque<std::string> answers;
    std::vector<std::pair<std::string, std::string>> asked;  // label, default
    // Called while a question waits for its answer.
    std::function<void()> whileAsked;
    explicit ScriptedSource(bool canPrompt = false, std::deque<std::string> a = {})
        : prompt(canPrompt), answers(std::move(a)) {}
    bool CanPrompt() const override { return prompt; }
    std::string Ask(const std::string& label, const std::optional<std::string>& def) override {
        asked.emplace_back(label, def.value_or(""));
        if (whileAsked) whileAsked();
        std::string answer = answers.empty() ? "" : answers.front();
        if (!answers.empty()) answers.pop_front();
        return Support::Text::IsBlank(answer) ? def.value_or("") : Support::Text::Trim(answer);
    }
    bool Confirm(const std::string&, bool d) override { return d; }
};

// A port that nothing holds right now.
int FreePort() { return HeldPort(false).port; }

InstalledServicePortInventoryResult Inventory(std::vector<InstalledPortReservation> reservations = {}) {
    return {.Reservations = std::move(reservations), .Complete = true, .Error = std::nullopt};
}

struct PlanRun {
    Options options;
    ScriptedSource source;
    std::vector<InstallInputError> errors;
    std::vector<std::string> lines;
    bool ok = false;

    PlanRun() {
        options.InstallDir = "/opt/orvantis-planner-test";
        options.AppPort = FreePort();
        options.WorkflowPort = FreePort();
        options.MgmtPort = FreePort();
    }
    void Plan(const InstalledServicePortInventoryResult& inventory = Inventory()) {
        ok = PortPlanner::Resolve(options, source, errors, [&](const std::string& l) { lines.push_back(l); },
                                  &inventory);
    }
    std::vector<int> Ports() const { return {options.AppPort, options.WorkflowPort, options.MgmtPort}; }
};

bool IsFreeNow(int port) {
    std::optional<std::string> d;
    return PortPlanner::ClassifyOwnership(port, "", false, d) == PortOwnershipVerdict::Free;
}

// A manifest recording the three ports, and the host ports given by their
// record names.
void WriteManifest(const fs::path& root, const std::string& instance, const std::vector<int>& ports,
                   const std::vector<std::pair<std::string, int>>& hostPorts = {}) {
    fs::create_directories(root / "Setup");
    std::string more;
    for (const auto& [key, port] : hostPorts) more += ", \"" + key + "\": " + std::to_string(port);
    std::ofstream(root / "Setup" / ("instance-" + instance + ".json"))
        << "{\"schemaVersion\": 1, \"instanceName\": \"" << instance << "\", \"installDir\": \"" << root.string()
        << "\", \"ports\": {\"app\": " << ports[0] << ", \"workflow\": " << ports[1]
        << ", \"management\": " << ports[2] << more << "}}";
}

}  // namespace

TEST(PortPlannerTest, FreePortsAreKeptSilently) {
    PlanRun run;
    auto before = run.Ports();
    run.Plan();
    EXPECT_TRUE(run.ok);
    EXPECT_TRUE(run.errors.empty());
    EXPECT_EQ(run.Ports(), before);
    EXPECT_TRUE(run.lines.empty());
    EXPECT_TRUE(run.source.asked.empty());

    // A value below 1 stands for the slot's default.
    Options o;
    o.AppPort = 0;
    EXPECT_EQ(PortPlanner::Slots()[0].Default, 5005);
    EXPECT_EQ(PortPlanner::Slots()[0].Get(o), 0);

    ScriptedSource s;
    std::vector<InstallInputError> errors;
    EXPECT_THROW(PortPlanner::Resolve(nullptr, &s, errors, {}, nullptr), std::invalid_argument);
    EXPECT_THROW(PortPlanner::Resolve(&o, nullptr, errors, {}, nullptr), std::invalid_argument);
}

// A port another program (this one) listens on: a default is moved, a port
// option is refused; both texts name the program and its pid.
TEST(PortPlannerTest, BusyDefaultIsMovedButExplicitPortIsRefused) {
    HeldPort held;
    const std::string heldBy = "Port " + std::to_string(held.port) + " is held by another program, '" +
                                fs::read_symlink("/proc/self/exe").string() + "' (pid " + std::to_string(::getpid()) +
                                ").";
    const std::string why = heldBy + " Stop the process holding it, or choose a different port (--app-port / "
                                      "--workflow-port / --management-port). [SETUP-E005]";
    {
        PlanRun run;
        run.options.AppPort = held.port;
        run.Plan();
        EXPECT_TRUE(run.ok);
        EXPECT_NE(run.options.AppPort, held.port);
        EXPECT_TRUE(IsFreeNow(run.options.AppPort));
        ASSERT_EQ(run.lines.size(), 1u);
        // One line: from which port to which, and why, without the stop's remedy.
        EXPECT_EQ(run.lines[0], "[input] Application port: the default " + std::to_string(held.port) + " moved to " +
                                    std::to_string(run.options.AppPort) + ": " + heldBy +
                                    " Pass --app-port to choose it yourself.");
    }
    {
        PlanRun run;
        run.options.MgmtPort = held.port;
        run.options.MgmtPortExplicit = true;
        run.Plan();
        EXPECT_FALSE(run.ok);
        ASSERT_EQ(run.errors.size(), 1u);
        EXPECT_EQ(run.errors[0].Field, "managementPort");
        EXPECT_EQ(run.errors[0].Code, "PORT_IN_USE");
        EXPECT_EQ(run.errors[0].Message, why);
        EXPECT_EQ(run.options.MgmtPort, held.port);
        EXPECT_TRUE(run.lines.empty());
    }
}

// Another user's socket bound to an address of the host other than
// 127.0.0.1, not listening, on the application or the management port, which
// the hosts bind on every address: the port is another program's on a fresh
// install; a default is moved, a port option is refused, and both texts say
// what usually holds such a port and how root finds it.
TEST(PortPlannerTest, AnotherUsersSocketBoundToAnotherAddressHoldsTheApplicationAndManagementPorts) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket as another user";
    for (const std::string place : {"127.0.0.2", "::", "::1"})
        for (const size_t slot : {size_t{0}, size_t{2}})
            for (const bool given : {false, true}) {
                const auto& planned = PortPlanner::Slots()[slot];
                SCOPED_TRACE(place + ", " + planned.Label + (given ? ", named by an option" : ""));
                const int fd = SocketMadeBy(65534, false, place);
                ASSERT_GE(fd, 0);
                const int port = BoundPort(fd);
                PlanRun run;
                planned.Set(run.options, port);
                if (given) planned.MarkExplicit(run.options);
                run.Plan();
                ::close(fd);
                const std::string p = std::to_string(port);
                const auto why = [&](const std::string& text) {
                    // The step within the failure block's 200 characters.
                    const std::string step = "Port " + p + " cannot be bound (Address already in use), even though "
                                             "this OS enumerates no TCP listener on it. Choose another port "
                                             "(--app-port / --workflow-port / --management-port) or stop its holder";
                    EXPECT_EQ(text.rfind(step, 0), 0u) << text;
                    EXPECT_LE(step.size(), 200u);
                    EXPECT_NE(text.find(": on Linux that is usually another local user's socket bound to the port, on "
                                        "any address of this host, without listening."),
                              std::string::npos)
                        << text;
                    EXPECT_NE(text.find("as root, `ss -tBnp 'sport = :" + p +
                                        "'` (ss of iproute2 6.9 or later, on Linux 6.9 or later) names that process"),
                              std::string::npos)
                        << text;
                    EXPECT_NE(text.find("neither listens nor connects. Failing that: Something OUTSIDE this network "
                                        "namespace is holding the port"),
                              std::string::npos)
                        << text;
                    EXPECT_TRUE(text.ends_with("[SETUP-E005]")) << text;
                };
                if (given) {
                    EXPECT_FALSE(run.ok);
                    ASSERT_EQ(run.errors.size(), 1u);
                    EXPECT_EQ(run.errors[0].Field, planned.Field);
                    EXPECT_EQ(run.errors[0].Code, "PORT_IN_USE");
                    why(run.errors[0].Message);
                    continue;
                }
                EXPECT_TRUE(run.ok);
                EXPECT_TRUE(run.errors.empty());
                const int moved = planned.Get(run.options);
                EXPECT_NE(moved, port);
                EXPECT_TRUE(IsFreeNow(moved));
                ASSERT_EQ(run.lines.size(), 1u);
                EXPECT_EQ(run.lines[0], "[input] " + planned.Label + ": the default " + p + " moved to " +
                                            std::to_string(moved) + ": Port " + p +
                                            " cannot be bound (Address already in use), even though this OS "
                                            "enumerates no TCP listener on it. Pass --" +
                                            (slot == 0 ? "app-port" : "management-port") + " to choose it yourself.");
            }
}

TEST(PortPlannerTest, DuplicatesAndRange) {
    int shared = FreePort();
    {
        PlanRun run;
        run.options.AppPort = run.options.WorkflowPort = shared;
        run.options.AppPortExplicit = run.options.WorkflowPortExplicit = true;
        run.Plan();
        ASSERT_EQ(run.errors.size(), 1u);
        EXPECT_EQ(run.errors[0],
                  (InstallInputError{"workflowPort", "PORT_DUPLICATE",
                                     "Port " + std::to_string(shared) +
                                         " is already assigned to another service in this install."}));
    }
    {
        PlanRun run;
        run.options.AppPort = run.options.WorkflowPort = shared;
        run.options.AppPortExplicit = true;
        run.Plan();
        EXPECT_TRUE(run.ok);
        EXPECT_EQ(run.options.AppPort, shared);
        EXPECT_NE(run.options.WorkflowPort, shared);
        ASSERT_EQ(run.lines.size(), 1u);
        EXPECT_NE(run.lines[0].find("Pass --workflow-port to choose it yourself."), std::string::npos);
    }
    {
        PlanRun run;
        run.options.AppPort = 80;
        run.options.AppPortExplicit = true;
        run.Plan();
        ASSERT_EQ(run.errors.size(), 1u);
        EXPECT_EQ(run.errors[0], (InstallInputError{"appPort", "INVALID_PORT",
                                                    "Port 80 is outside the valid range 1024-65535."}));
    }
}

TEST(PortPlannerTest, InstalledReservationsAndOwnership) {
    int reserved = FreePort();
    const std::string root = "/opt/orvantis-planner-test";
    auto inventory = Inventory({{reserved, "Orvantis.Other.ApplicationService", root, "install manifest", "Other"}});
    const std::string text = "Port " + std::to_string(reserved) + " is reserved by instance 'Other' under '" + root +
                             "' (install manifest), even if its services are stopped [SETUP-E005]. Choose a different "
                             "port (--app-port / --workflow-port / --management-port), or free this one by removing "
                             "that instance and its files: uninstall --instance Other --install-dir " + root + " --all";
    {
        PlanRun run;  // another install root
        run.options.InstallDir = "/opt/elsewhere";
        run.options.WorkflowPort = reserved;
        run.options.WorkflowPortExplicit = true;
        run.Plan(inventory);
        ASSERT_EQ(run.errors.size(), 1u);
        EXPECT_EQ(run.errors[0], (InstallInputError{"workflowPort", "PORT_IN_USE", text}));
    }
    {
        PlanRun run;  // the same root, not a reinstall
        run.options.WorkflowPort = reserved;
        run.Plan(inventory);
        EXPECT_TRUE(run.ok);
        EXPECT_NE(run.options.WorkflowPort, reserved);
    }
    {
        PlanRun run;  // a reinstall into that root (trailing separator ignored)
        run.options.InstallDir = root + "/";
        run.options.Framework.OverwriteExisting = true;
        run.options.WorkflowPort = reserved;
        run.options.WorkflowPortExplicit = true;
        run.Plan(inventory);
        EXPECT_TRUE(run.ok);
        EXPECT_EQ(run.options.WorkflowPort, reserved);
    }
    {
        // A running service of this install root holds the port.
        HeldPort held;
        PlanRun run;
        run.options.InstallDir = ExeDir;
        run.options.AppPort = held.port;
        run.options.AppPortExplicit = true;
        run.Plan();
        EXPECT_TRUE(run.ok);
        EXPECT_EQ(run.options.AppPort, held.port);
        ASSERT_EQ(run.lines.size(), 1u);
        EXPECT_EQ(run.lines[0], "[input] Application port " + std::to_string(held.port) +
                                    " is in use but belongs to this installation (listener runs from '" +
                                    std::filesystem::read_symlink("/proc/self/exe").string() +
                                    "', under the install root); it will be freed when the existing instance is "
                                    "replaced.");
        // Without an install directory the same listener is foreign.
        run = PlanRun();
        run.options.InstallDir = "";
        run.options.AppPort = held.port;
        run.options.AppPortExplicit = true;
        run.Plan();
        ASSERT_EQ(run.errors.size(), 1u);
        EXPECT_EQ(run.errors[0].Code, "PORT_IN_USE");
    }
    {
        // A reinstall into a root reached through a link, whose port the
        // host's list of install roots found under the resolved path.
        TempDir tmp;
        fs::create_directories(tmp / "real");
        fs::create_directory_symlink(tmp / "real", tmp / "link");
        PlanRun run;
        run.options.InstallDir = tmp.Path() + "/link";
        run.options.Framework.OverwriteExisting = true;
        run.options.WorkflowPort = reserved;
        run.options.WorkflowPortExplicit = true;
        run.Plan(Inventory({{reserved, "", tmp.Path() + "/real", "install manifest"}}));
        EXPECT_TRUE(run.ok) << (run.errors.empty() ? "" : run.errors[0].Message);
        EXPECT_EQ(run.options.WorkflowPort, reserved);
    }
}

// A port the instance's manifest records that a listener no process shows
// holds (root's, passed on and left in flight) is the instance's only on a
// reinstall while one of its hosts runs (the service manager says so); one a
// socket holds that is bound and does not listen is never. A port option
// naming a port that is not the instance's is refused; its slot, when no
// option names it, moves with a warning.
TEST(PortPlannerTest, RecordedPortWithoutListenerIsAcceptedOnlyOnReinstallWhileItsHostsRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket as root";
    const int unseen = FreePort();
    const int listener = ListenOnLoopbackPort(unseen);
    ASSERT_GE(listener, 0);
    InFlight flight(listener);
    ::close(listener);
    ASSERT_GE(flight.pair[0], 0);
    HeldPort bound(false);  // bound, not listening: no listener, and the bind fails
    const struct Row {
        bool Reinstall, HostsRun, Given;
    } rows[] = {{false, true, true}, {true, true, true}, {true, false, true}, {true, true, false}};
    for (const int port : {unseen, bound.port})
        for (const auto& row : rows) {
            TempDir root;
            WriteManifest(root.path, "Default", {port, FreePort(), FreePort()});
            SCOPED_TRACE(std::string(port == unseen ? "a listener in flight" : "a socket bound, not listening") +
                         (row.Reinstall ? ", reinstall" : ", new install") +
                         (row.HostsRun ? ", its hosts run" : ", no host runs") +
                         (row.Given ? ", named by an option" : ""));
            ScopedSystemctl manager(row.HostsRun ? 0 : 3);
            PlanRun run;
            run.options.InstallDir = root.Path();
            run.options.InstanceName = "Default";
            run.options.Framework.OverwriteExisting = row.Reinstall;
            run.options.AppPort = port;
            run.options.AppPortExplicit = row.Given;
            run.Plan();
            const bool accepted = port == unseen && row.Reinstall && row.HostsRun;
            const std::string refusal = "Port " + std::to_string(port) + (port == bound.port ? " cannot be bound (" : " ");
            const std::string moved = "Port " + std::to_string(port) + " is held by a socket that is bound but does not "
                                      "listen, though the install manifest of instance 'Default' under '" + root.Path() +
                                      "' records it as its own port.";
            EXPECT_EQ(run.ok, accepted || !row.Given);
            EXPECT_EQ(run.options.AppPort == port, accepted || row.Given);
            if (accepted) {
                ASSERT_EQ(run.lines.size(), 1u);
                EXPECT_NE(run.lines[0].find("recorded as its own port by the install manifest of instance 'Default' "
                                            "under '" + root.Path() + "' (accepted because a reinstall was requested)"),
                          std::string::npos)
                    << run.lines[0];
            } else if (row.Given) {
                ASSERT_EQ(run.errors.size(), 1u);
                EXPECT_EQ(run.errors[0].Code, "PORT_IN_USE");
                EXPECT_EQ(run.errors[0].Message.rfind(refusal, 0), 0u) << run.errors[0].Message;
            } else {
                ASSERT_EQ(run.lines.size(), 1u);
                ASSERT_EQ(port, bound.port);
                EXPECT_EQ(run.lines[0], "[warn] Application port: its own recorded port " + std::to_string(port) +
                                            " moved to " + std::to_string(run.options.AppPort) + ": " + moved +
                                            " Pass --app-port to choose it yourself.");
            }
        }
}

TEST(PortPlannerTest, ReinstallDoesNotTakeAnotherInstancesPorts) {
    TempDir root;
    std::vector<int> a = {FreePort(), FreePort(), FreePort()};
    std::vector<int> b = {FreePort(), FreePort(), FreePort()};
    WriteManifest(root.path, "A", a);
    WriteManifest(root.path, "B", b);
    std::vector<InstalledPortReservation> reservations;
    for (int p : a) reservations.push_back({p, "Orvantis.A.ApplicationService", root.Path(), "install manifest"});
    for (int p : b) reservations.push_back({p, "Orvantis.A.ApplicationService", root.Path(), "install manifest"});

    auto reinstall = [&](const std::string& instance, const std::vector<int>& ports) {
        PlanRun run;
        run.options.InstallDir = root.Path();
        run.options.InstanceName = instance;
        run.options.Framework.OverwriteExisting = true;
        run.options.AppPort = ports[0];
        run.options.WorkflowPort = ports[1];
        run.options.MgmtPort = ports[2];
        run.Plan(Inventory(reservations));
        EXPECT_TRUE(run.ok);
        return run.Ports();
    };
    // Each instance keeps its own ports on a reinstall.
    EXPECT_EQ(reinstall("B", b), b);
    EXPECT_EQ(reinstall("a", a), a);
    // B offered A's ports (the defaults it would get) is moved off all of them.
    for (int p : reinstall("B", a)) EXPECT_EQ(std::find(a.begin(), a.end(), p), a.end()) << p;
}

TEST(PortPlannerTest, InteractiveReasking) {
    HeldPort held;
    auto ask = [&](std::deque<std::string> answers) {
        PlanRun run;
        run.source = ScriptedSource(true, std::move(answers));
        run.options.AppPort = held.port;
        run.options.AppPortExplicit = true;
        run.Plan();
        return run;
    };
    const std::string heldText = "Port " + std::to_string(held.port) + " is held by another program, '";

    auto blank = ask({""});
    EXPECT_TRUE(blank.ok);
    ASSERT_EQ(blank.source.asked.size(), 1u);
    EXPECT_EQ(blank.source.asked[0].first, "Application port");
    EXPECT_EQ(blank.source.asked[0].second, std::to_string(blank.options.AppPort));
    EXPECT_NE(blank.options.AppPort, held.port);
    ASSERT_EQ(blank.lines.size(), 1u);
    EXPECT_EQ(blank.lines[0].rfind("[input] Application port " + std::to_string(held.port) + " (suggesting " +
                                       std::to_string(blank.options.AppPort) + "): " + heldText,
                                   0),
              0u)
        << blank.lines[0];

    auto words = ask({"abc", "-5", "5x"});
    EXPECT_FALSE(words.ok);
    ASSERT_EQ(words.errors.size(), 1u);
    EXPECT_EQ(words.errors[0], (InstallInputError{"appPort", "PORT_IN_USE",
                                                  "Application port could not be resolved after 3 attempts: '5x' is "
                                                  "not a number."}));
    ASSERT_EQ(words.source.asked.size(), 3u);
    // The question stays short; why an answer was refused is a line of its own.
    EXPECT_EQ(words.source.asked[2].first, "Application port");
    ASSERT_EQ(words.lines.size(), 3u);
    EXPECT_EQ(words.lines[2], "[input] Application port (suggesting " + words.source.asked[2].second +
                                  "): '-5' is not a number.");
    EXPECT_EQ(words.options.AppPort, held.port);

    int good = FreePort();
    auto retry = ask({"0", "80", std::to_string(good)});
    EXPECT_TRUE(retry.ok);
    EXPECT_EQ(retry.options.AppPort, good);
    EXPECT_EQ(retry.source.asked[2].first, "Application port");
    EXPECT_EQ(retry.source.asked[2].second, std::to_string(Setup::Platform::Net::PortUtil::NextFreePort(1024, 50)));
    EXPECT_EQ(retry.lines.back(), "[input] Application port 80 (suggesting " + retry.source.asked[2].second +
                                      "): Port 80 is outside the valid range 1024-65535.");
}

// Another install takes the port offered while the question waits: the answer
// is checked against what is reserved once it is given, and the refusal, on a
// line of its own, names that instance and the uninstall that frees it.
TEST(PortPlannerTest, AnAnswerIsCheckedAgainstWhatIsReservedWhenGiven) {
    TestSupport::Sandbox sb(false);
    sb.RunInNamespace([] {
        HeldPort held;
        PlanRun run;
        run.options.AppPort = held.port;
        run.options.AppPortExplicit = true;
        run.source = ScriptedSource(true, {"", ""});
        int taken = 0, fd = -1;
        run.source.whileAsked = [&] {
            if (taken) return;
            taken = std::stoi(run.source.asked[0].second);
            WriteManifest("/opt/b", "B", {taken, FreePort(), FreePort()});
            Setup::Core::Install::InstallRootList().Add("/opt/b");
            fd = ListenOnLoopbackPort(taken);
        };
        run.ok = PortPlanner::Resolve(run.options, run.source, run.errors,
                                      [&](const std::string& l) { run.lines.push_back(l); });
        ASSERT_TRUE(run.ok) << run.errors[0].Message;
        ASSERT_GE(fd, 0);
        EXPECT_NE(run.options.AppPort, taken);
        ASSERT_EQ(run.source.asked.size(), 2u);
        EXPECT_EQ(run.source.asked[1].first, "Application port");
        const std::string p = std::to_string(taken);
        EXPECT_NE(std::find(run.lines.begin(), run.lines.end(),
                            "[input] Application port " + p + " (suggesting " + run.source.asked[1].second +
                                "): Port " + p +
                                " is reserved by instance 'B' under '/opt/b' (install manifest), even if its services "
                                "are stopped [SETUP-E005]. Choose a different port (--app-port / --workflow-port / "
                                "--management-port), or free this one by removing that instance and its files: "
                                "uninstall --instance B --install-dir /opt/b --all"),
                  run.lines.end())
            << ::testing::PrintToString(run.lines);
        ::close(fd);
    });
}

TEST(PortPlannerTest, UnavailableInventoryStopsPlanning) {
    PlanRun run;
    auto before = run.Ports();
    run.Plan({.Reservations = {}, .Complete = false, .Error = "Could not enumerate systemd service registrations: x"});
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.errors, (std::vector<InstallInputError>{
                              {"ports", "PORT_INVENTORY_UNAVAILABLE",
                               "Could not enumerate systemd service registrations: x Setup cannot safely allocate "
                               "ports because stopped services would be invisible. [SETUP-E005]"}}));
    EXPECT_EQ(run.Ports(), before);
}

TEST(PortPlannerTest, SecondInstanceOfARootAvoidsTheFirstOnesStoppedPorts) {
    TestSupport::Sandbox sb;
    std::vector<int> first = {FreePort(), FreePort(), FreePort()};
    sb.WriteFile("/etc/systemd/system/Orvantis.Default.ApplicationService.service",
                 "[Service]\nExecStart=/usr/bin/dotnet \"/opt/orvantis/Services/Application "
                 "Service/Orvantis.Application.Service.dll\"\n");
    sb.WriteFile("/opt/orvantis/Services/Application Service/appsettings.json",
                 R"({"Kestrel": {"EndPoints": {"Http": {"Url": "http://127.0.0.1:)" + std::to_string(first[0]) +
                     R"("}}}})");
    sb.WriteFile("/opt/orvantis/Setup/instance-Default.json",
                 "{\"instanceName\": \"Default\", \"installDir\": \"/opt/orvantis\", \"ports\": {\"app\": " +
                     std::to_string(first[0]) + ", \"workflow\": " + std::to_string(first[1]) +
                     ", \"management\": " + std::to_string(first[2]) + "}}");
    sb.RunInNamespace([&] {
        for (bool reinstall : {false, true}) {
            // The second instance is offered the first one's ports, as it would
            // be with the defaults; nothing listens on them.
            Options options;
            options.InstallDir = "/opt/orvantis";
            options.InstanceName = "Second";
            options.Framework.OverwriteExisting = reinstall;
            options.AppPort = first[0];
            options.WorkflowPort = first[1];
            options.MgmtPort = first[2];
            ScriptedSource source;
            std::vector<InstallInputError> errors;
            std::vector<std::string> lines;
            EXPECT_TRUE(PortPlanner::Resolve(options, source, errors, [&](const std::string& l) { lines.push_back(l); }))
                << (errors.empty() ? "" : errors[0].Message);
            std::vector<int> planned = {options.AppPort, options.WorkflowPort, options.MgmtPort};
            for (int p : planned) {
                EXPECT_EQ(std::find(first.begin(), first.end(), p), first.end()) << p;
                EXPECT_EQ(std::count(planned.begin(), planned.end(), p), 1) << p;
            }
            ASSERT_EQ(lines.size(), 6u);  // three reservations, three moved defaults
            EXPECT_EQ(lines[0], "[ports] instance 'Default' under '/opt/orvantis' reserves " + std::to_string(first[0]) +
                                    " (install manifest and host appsettings; found through its service "
                                    "'Orvantis.Default.ApplicationService').");
            EXPECT_EQ(lines[3], "[input] Application port: the default " + std::to_string(first[0]) + " moved to " +
                                    std::to_string(options.AppPort) + ": Port " + std::to_string(first[0]) +
                                    " is reserved by instance 'Default' under '/opt/orvantis' (install manifest and "
                                    "host appsettings). Pass --app-port to choose it yourself.");
        }
    });
}

// Every instance's Application Service, a secondary's as a MAIN's, gets a
// management service port from its window above the application port,
// planned with the host's other ports: none another installation reserves,
// none of its own Update Service's (whose search here starts in that window).
TEST(PortPlannerTest, EveryInstancesManagementServicePortIsPlanned) {
    for (bool main : {true, false}) {
        SCOPED_TRACE(main ? "MAIN" : "secondary");
        PlanRun run;
        run.options.IsMainInstance = main;
        const int first = run.options.AppPort + PortPlanner::UpgradeServicePortOffset;
        run.options.Deploy.UpdateServicePortStart = first;
        run.Plan(Inventory({{first, "", "/opt/one", "install manifest"}}));
        ASSERT_TRUE(run.ok) << (run.errors.empty() ? "" : run.errors[0].Message);
        const auto& d = run.options.Deploy;
        EXPECT_GT(d.UpgradeServicePort, first);
        EXPECT_LT(d.UpgradeServicePort, first + PortPlanner::UpgradeServicePortCandidates);
        const std::vector<int> planned = {run.options.AppPort,  run.options.WorkflowPort,   run.options.MgmtPort,
                                          d.WebPortalPort,      d.UpdateGatePort,           d.UpdateManagementUiPort,
                                          d.UpdateManagementServicePort, d.UpgradeServicePort};
        for (int port : planned) EXPECT_EQ(std::count(planned.begin(), planned.end(), port), 1) << port;
    }
}

// A reinstall starts each slot the operator gave no port for from the port its
// own manifest records, though its own hosts hold them and the defaults are
// taken (one by another instance of the root, one by a foreign listener); a
// port option still wins. A new install, or --force over a name this root
// does not hold, plans around all of them.
TEST(PortPlannerTest, AReinstallKeepsTheInstancesOwnPorts) {
    TestSupport::Sandbox sb(false);
    sb.RunInNamespace([&] {
        TempDir root;
        // Instance A's hosts listen on its ports, each a process of its own as
        // the systemctl stand-in starts them (its assembly on its command line).
        const fs::path launcher = root.path / "Services" / "Application Service" / "Orvantis.Application.Service";
        fs::create_directories(launcher.parent_path());
        std::ofstream(launcher) << TestSupport::kStandInHostLauncher;
        fs::permissions(launcher, fs::perms(0755));
        std::vector<int> ports;
        while (ports.size() < 7)
            if (const int p = FreePort(); std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
        ports.push_back(ports[0] + PortPlanner::UpgradeServicePortOffset + 3);
        std::vector<std::unique_ptr<HostListener>> hosts;
        for (int p : ports) hosts.push_back(std::make_unique<HostListener>(launcher.string(), p));
        for (const auto& host : hosts) ASSERT_TRUE(host->Listening()) << host->port;
        const int app = ports[0], workflow = ports[1], management = ports[2], portal = ports[3], gate = ports[4],
                  ui = ports[5], service = ports[6], upgrade = ports[7];
        const std::vector<int> own = {app, workflow, management};
        WriteManifest(root.path, "A", own,
                      {{"webPortal", portal}, {"updateGate", gate}, {"updateManagementUi", ui},
                       {"updateManagementService", service}, {"upgradeService", upgrade}});
        // The defaults: another instance's stopped port, a foreign listener, a free port.
        const int other = FreePort();
        WriteManifest(root.path, "B", {other, FreePort(), FreePort()});
        HeldPort foreign;
        const int spare = FreePort();
        std::vector<InstalledPortReservation> reservations;
        for (int p : {app, workflow, management, portal, gate, ui, service, upgrade})
            reservations.push_back({p, "Orvantis.A.ApplicationService", root.Path(), "install manifest", "A"});
        reservations.push_back({other, "Orvantis.A.ApplicationService", root.Path(), "install manifest", "B"});

        const int given = FreePort();
        const struct Case {
            const char* Name;
            std::string Instance;
            bool Reinstall, AppGiven;
            std::vector<int> Expected;  // empty: none of A's ports nor the taken defaults
        } cases[] = {
            {"reinstall", "A", true, false, own},
            {"reinstall with --app-port", "A", true, true, {given, workflow, management}},
            {"new install", "C", false, false, {}},
            {"--force over nothing", "C", true, false, {}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            PlanRun run;
            run.options.InstallDir = root.Path();
            run.options.InstanceName = c.Instance;
            run.options.Framework.OverwriteExisting = c.Reinstall;
            run.options.AppPort = other;
            run.options.WorkflowPort = foreign.port;
            run.options.MgmtPort = spare;
            if (c.AppGiven) {
                run.options.AppPort = given;
                run.options.AppPortExplicit = true;
            }
            run.Plan(Inventory(reservations));
            ASSERT_TRUE(run.ok) << run.errors[0].Message;
            const auto& d = run.options.Deploy;
            if (!c.Expected.empty()) {
                EXPECT_EQ(run.Ports(), c.Expected);
                EXPECT_EQ(std::vector<int>({d.WebPortalPort, d.UpdateGatePort, d.UpdateManagementUiPort,
                                            d.UpdateManagementServicePort}),
                          std::vector<int>({portal, gate, ui, service}));
                if (!c.AppGiven) {
                    EXPECT_EQ(d.UpgradeServicePort, upgrade);
                }
                continue;
            }
            const std::vector<int> planned = {run.options.AppPort,
                                              run.options.WorkflowPort,
                                              run.options.MgmtPort,
                                              d.WebPortalPort,
                                              d.UpdateGatePort,
                                              d.UpdateManagementUiPort,
                                              d.UpdateManagementServicePort,
                                              d.UpgradeServicePort};
            for (int p : planned) {
                EXPECT_EQ(std::count_if(reservations.begin(), reservations.end(), [&](const auto& r) { return r.Port == p; }),
                          0)
                    << p;
                EXPECT_NE(p, foreign.port);
            }
            EXPECT_EQ(run.options.MgmtPort, spare);
        }
    });
}

// A port the instance's manifest records is not kept while a program seen to
// be none of its hosts (this test process) listens there: without a terminal
// the slot moves, with a warning naming the program and its pid; a port option
// naming it is refused; a terminal asks for another.
TEST(PortPlannerTest, ARecordedPortAnotherProgramHoldsIsNotKept) {
    TempDir root;
    HeldPort taken;
    const std::vector<int> own = {FreePort(), taken.port, FreePort()};
    WriteManifest(root.path, "A", own);
    const std::string p = std::to_string(taken.port);
    const std::string why = "Port " + p + " is held by another program, '" +
                            fs::read_symlink("/proc/self/exe").string() + "' (pid " + std::to_string(::getpid()) +
                            "), though the install manifest of instance 'A' under '" + root.Path() +
                            "' records it as its own port.";
    const std::string remedy =
        " Stop the process holding it, or choose a different port (--app-port / --workflow-port / "
        "--management-port). [SETUP-E005]";
    const struct Row {
        const char* Name;
        bool Explicit, Terminal;
    } rows[] = {{"no terminal", false, false}, {"--workflow-port", true, false}, {"at a terminal", false, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        PlanRun run;
        run.options.InstallDir = root.Path();
        run.options.InstanceName = "A";
        run.options.Framework.OverwriteExisting = true;
        if (row.Explicit) {
            run.options.WorkflowPort = taken.port;
            run.options.WorkflowPortExplicit = true;
        }
        if (row.Terminal) run.source = ScriptedSource(true, {""});
        run.Plan();
        if (row.Explicit) {
            EXPECT_EQ(run.errors, (std::vector<InstallInputError>{{"workflowPort", "PORT_IN_USE", why + remedy}}));
            continue;
        }
        ASSERT_TRUE(run.ok) << run.errors[0].Message;
        EXPECT_EQ(run.options.AppPort, own[0]);
        EXPECT_EQ(run.options.MgmtPort, own[2]);
        const int moved = run.options.WorkflowPort;
        EXPECT_NE(moved, taken.port);
        if (row.Terminal) {
            ASSERT_EQ(run.source.asked.size(), 1u);
            EXPECT_EQ(run.source.asked[0], std::make_pair(std::string("Workflow port"), std::to_string(moved)));
            // Planned again (as after a question that let the host's lock
            // go), the answer stays and nothing is asked.
            ScriptedSource again(true);
            std::vector<InstallInputError> errors;
            const auto inventory = Inventory();
            EXPECT_TRUE(PortPlanner::Resolve(run.options, again, errors, {}, &inventory));
            EXPECT_TRUE(again.asked.empty()) << again.asked[0].first;
            EXPECT_EQ(run.Ports(), (std::vector<int>{own[0], moved, own[2]}));
            continue;
        }
        EXPECT_NE(std::find(run.lines.begin(), run.lines.end(),
                            "[warn] Workflow port: its own recorded port " + p + " moved to " +
                                std::to_string(moved) + ": " + why + " Pass --workflow-port to choose it yourself."),
                  run.lines.end())
            << ::testing::PrintToString(run.lines);
    }
}

// After a reinstall stopped the old hosts, every port the instance records is
// free; when another program takes one of them, only that slot moves, and it
// never lands on a port the instance records for another slot (nor does a
// host port that searches its window).
TEST(PortPlannerTest, OnlyTheSlotWhosePortWasTakenMoves) {
    // Twelve neighbouring free ports: the three slots at base .. base+2 with
    // room for two moves, the Update Service's three at base+6 .. base+8 with
    // room for one, the Web Portal's at base+11.
    int base = 0;
    for (int attempt = 0; attempt < 200 && base == 0; ++attempt) {
        const int p = FreePort();
        bool clear = p + 11 <= 65535;
        for (int i = 0; clear && i < 12; ++i) clear = IsFreeNow(p + i);
        if (clear) base = p;
    }
    ASSERT_NE(base, 0) << "no twelve neighbouring free ports";
    TempDir root;
    WriteManifest(root.path, "A", {base, base + 1, base + 2},
                  {{"webPortal", base + 11},
                   {"updateGate", base + 6},
                   {"updateManagementUi", base + 7},
                   {"updateManagementService", base + 8}});
    const struct Row {
        const char* Name;
        std::vector<int> Taken;     // offsets another program listens on
        std::vector<int> Expected;  // app, workflow, management, gate, ui, service
    } rows[] = {
        {"one own port taken", {1}, {0, 3, 2, 6, 7, 8}},
        {"two own ports taken", {0, 2}, {3, 1, 4, 6, 7, 8}},
        {"an update port taken", {6}, {0, 1, 2, 9, 7, 8}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        std::vector<int> fds;
        for (int offset : row.Taken) {
            fds.push_back(ListenOnLoopbackPort(base + offset));
            ASSERT_GE(fds.back(), 0) << base + offset;
        }
        PlanRun run;
        run.options.InstallDir = root.Path();
        run.options.InstanceName = "A";
        run.options.Framework.OverwriteExisting = true;
        run.options.Deploy.UpdateServicePortStart = base + 6;
        run.Plan();
        for (int fd : fds) ::close(fd);
        ASSERT_TRUE(run.ok) << run.errors[0].Message;
        const auto& d = run.options.Deploy;
        std::vector<int> expected;
        for (int offset : row.Expected) expected.push_back(base + offset);
        EXPECT_EQ(std::vector<int>({run.options.AppPort, run.options.WorkflowPort, run.options.MgmtPort,
                                    d.UpdateGatePort, d.UpdateManagementUiPort, d.UpdateManagementServicePort}),
                  expected);
        EXPECT_EQ(d.WebPortalPort, base + 11);
        // One warning for each slot that moved, none for the others.
        EXPECT_EQ(std::count_if(run.lines.begin(), run.lines.end(),
                                [](const std::string& l) { return l.starts_with("[warn] "); }),
                  std::count_if(row.Taken.begin(), row.Taken.end(), [](int offset) { return offset < 3; }))
            << ::testing::PrintToString(run.lines);
    }
}
