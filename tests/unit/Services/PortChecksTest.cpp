/*
 * Tests the port checks of InstallerOrchestrator against real sockets and a real child process.
 * EnsurePortIsFree accepts a free port, and a port whose listener runs from an executable under
 * the install root. Any other holder throws InstallationAbortedException with PortConflict and a
 * SETUP-E005 message. With OverwriteExisting set, the message adds why the port could not be tied
 * to the installation. A port that the install manifest records, and whose listener no process can
 * be seen to hold, is accepted while one of the instance's hosts runs. ResolveUpgradeServicePort
 * searches a ten-port window starting 100 above the app port.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Setup.Platform/Net/PortUtil.h"
#include "support/HeldPort.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using Setup::Core::Errors::InstallationAbortedException;
using Setup::Core::Errors::SetupErrorCode;
using Setup::Core::Input::InstallationOptions;
using Setup::Core::Services::InstallerOrchestrator;

namespace {

// A real listener process whose executable lies under installRoot: a copy of
// perl that listens on a free loopback port until it is killed.
class ChildListener {
public:
    // The copy lives under installRoot/Services/bin, so the listening process's executable path
    // lies inside the install root that the check compares against.
    explicit ChildListener(const fs::path& installRoot) {
        exe_ = installRoot / "Services" / "bin" / "perl";
        fs::create_directories(exe_.parent_path());
        fs::copy_file("/usr/bin/perl", exe_);
        // Permissions are replaced with 0755 so the copy is executable whatever mode the copy
        // produced.
        fs::permissions(exe_, fs::perms(0755), fs::perm_options::replace);
        int out[2];
        // If the pipe fails, pid_ stays -1 and port_ stays 0, and the test's ASSERT_GT on the port
        // stops it.
        if (::pipe(out) != 0) return;
        pid_t pid = ::fork();
        // The child sends its stdout into the pipe so the parent can read the port it was given.
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            // LocalPort 0 lets the kernel pick a free port. $| turns off buffering so the port
            // line arrives at once, and sleep 60 keeps the socket listening until the destructor
            // kills the child.
            const char* script =
                "use IO::Socket::INET; my $s = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, "
                "Listen => 5, ReuseAddr => 1) or die; $| = 1; print $s->sockport(), \"\\n\"; sleep 60;";
            ::execl(exe_.c_str(), "perl", "-e", script, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The fork result is stored unchecked. A failed fork leaves -1, which the destructor
        // skips.
        pid_ = pid;
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // The read stops at the newline or at end of file. A child that dies before printing
        // closes the pipe, leaving an empty line and port_ at 0.
        if (!line.empty()) port_ = std::stoi(line);
    }
    // SIGKILL and then waitpid, so the listener is gone and reaped before the temporary directory
    // is removed.
    ~ChildListener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int Port() const { return port_; }
    std::string Exe() const { return exe_.string(); }

private:
    fs::path exe_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Runs the check for role "app" with no sink. On a conflict it returns the exception text after
// asserting the PortConflict code; otherwise it returns "no error".
std::string PortError(int port, const InstallationOptions& o,
                      const InstallerOrchestrator::Collaborators& with = InstallerOrchestrator::Collaborators()) {
    try {
        InstallerOrchestrator::EnsurePortIsFree(port, "app", o, {}, with);
    } catch (const InstallationAbortedException& e) {
        EXPECT_EQ(e.ErrorCode(), SetupErrorCode::PortConflict);
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(PortChecksTest, ListenerOutsideTheInstallRootIsSetupError5AndOwnListenerIsAccepted) {
    TempDir root, elsewhere;
    ChildListener child(root.path);
    ASSERT_GT(child.Port(), 0);
    const std::string p = std::to_string(child.Port());

    InstallationOptions o;
    o.InstallDir = root.Path();
    std::vector<std::string> lines;
    // Accepted without a line: port planning named it already.
    InstallerOrchestrator::EnsurePortIsFree(child.Port(), "workflow", o, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(lines.empty()) << lines[0];

    const std::string base = "SETUP-E005: Port " + p +
                             " (app) is already in use by another process. Choose a different port (--app-port / "
                             "--workflow-port / --management-port) or stop the process holding it.";
    // The same listener, checked against another install dir, is now foreign and gives the plain
    // E005 message.
    o.InstallDir = elsewhere.Path();
    EXPECT_EQ(PortError(child.Port(), o), base);
    // With force, the message adds that neither the listener nor a manifest under that dir ties
    // the port to it.
    o.Framework.OverwriteExisting = true;
    EXPECT_EQ(PortError(child.Port(), o),
              base + " (--force was given, but nothing ties this port to the installation in '" + elsewhere.Path() +
                  "': neither the running listener nor any install manifest there.)");
}

TEST(PortChecksTest, FreePortAndManifestRecordedPort) {
    TempDir root;
    InstallationOptions o;
    o.InstallDir = root.Path();
    std::vector<std::string> lines;
    auto sink = [&](const std::string& l) { lines.push_back(l); };
    // Nothing holds this port, as the empty line list after the check shows.
    const int freePort = HeldPort(false).port;
    InstallerOrchestrator::EnsurePortIsFree(freePort, "app", o, sink);
    EXPECT_TRUE(lines.empty());

    // Recorded in a manifest and held by a listener no process holds (root's,
    // left in flight): accepted (without a line) only on a reinstall, while
    // one of the instance's hosts runs. A socket bound there that does not
    // listen (the bind fails) is no host's, whether or not one runs; nor is a
    // program that listens there (this one), whatever the manifest says.
    const int unseen = HeldPort(false).port;
    const int listener = ListenOnLoopbackPort(unseen);
    ASSERT_GE(listener, 0);
    InFlight flight(listener);
    ::close(listener);
    ASSERT_GE(flight.pair[0], 0);
    // bound holds a socket that is bound but not listening. held is a listener owned by this test
    // process.
    HeldPort bound(false), held;
    InstallerOrchestrator::Collaborators with;
    // Every port counts as recorded, by instance "Default", but only for the root install dir.
    with.IsPortRecordedByInstall = [&](const std::string& dir, int, std::optional<std::string>& name) {
        name = "Default";
        return dir == root.Path();
    };
    const std::string record = "the install manifest of instance 'Default' under '" + root.Path() + "'";
    // Without force, a manifest-recorded port is still rejected.
    EXPECT_NE(PortError(unseen, o, with), "no error");
    o.Framework.OverwriteExisting = true;
    for (const int code : {0, 3}) {
        SCOPED_TRACE(code == 0 ? "a host runs" : "no host runs");
        // The exit code given to ScopedSystemctl selects the case: 0 when one of the instance's
        // hosts runs, 3 when none does, as the traces name them.
        ScopedSystemctl manager(code);
        if (code == 0) {
            InstallerOrchestrator::EnsurePortIsFree(unseen, "management", o, sink, with);
            EXPECT_TRUE(lines.empty()) << lines[0];
        } else {
            EXPECT_NE(PortError(unseen, o, with).find("(--force was given, but the port is held by a listener that "
                                                      "no process of this host can be seen to hold while none of the "
                                                      "instance's hosts runs, though " + record +
                                                      " records it as its own port.)"),
                      std::string::npos)
                << PortError(unseen, o, with);
        }
        // The bound-only socket is rejected whether or not a host runs.
        EXPECT_NE(PortError(bound.port, o, with).find("(--force was given, but the port is held by a socket that is "
                                                      "bound but does not listen, though " + record +
                                                      " records it as its own port.)"),
                  std::string::npos)
            << PortError(bound.port, o, with);
    }
    // A listener of this test process is named by its executable, read from /proc/self/exe, and by
    // its pid, and is rejected despite the manifest.
    EXPECT_EQ(PortError(held.port, o, with),
              "SETUP-E005: Port " + std::to_string(held.port) +
                  " (app) is already in use by another process. Choose a different port (--app-port / "
                  "--workflow-port / --management-port) or stop the process holding it. (--force was given, but the "
                  "port is held by another program, '" + fs::read_symlink("/proc/self/exe").string() + "' (pid " +
                  std::to_string(::getpid()) + "), though the install manifest of instance 'Default' under '" +
                  root.Path() + "' records it as its own port.)");
}

TEST(PortChecksTest, UpgradeServicePortWindow) {
    EXPECT_THROW(
        {
            try {
                // App port 65500 gives the window [65600, 65609], wholly above 65535, so no port
                // can be free and the call throws.
                InstallerOrchestrator::ResolveUpgradeServicePort(65500);
            } catch (const InstallationAbortedException& e) {
                EXPECT_EQ(std::string(e.what()),
                          "SETUP-E005: No free upgrade-mode service port found in [65600, 65609].");
                throw;
            }
        },
        InstallationAbortedException);

    // Placing the app port 100 below the held port puts the held port first in the window, so the
    // chosen port must lie above it and at most app + 109.
    HeldPort held;
    const int app = held.port - 100;
    // A held port of 100 or less would give an app port below 1, so the test is skipped.
    if (app < 1) GTEST_SKIP();
    int chosen = InstallerOrchestrator::ResolveUpgradeServicePort(app);
    EXPECT_GT(chosen, held.port);
    EXPECT_LE(chosen, app + 109);
}
