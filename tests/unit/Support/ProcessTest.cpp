#include "TestPaths.h"
#include "Support/Process.h"
#include "support/Markers.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using Support::Process;
using Support::ProcessStartInfo;
using Support::ShellQuote;

namespace {

// A killed process whose parent has not reaped it yet is a zombie: dead.
bool ProcessAlive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

TEST(ProcessTest, BothStreamsOfMegabytesAreDrainedWithoutDeadlock) {
    // 4 MiB on each stream, interleaved: with sequential reading the child
    // would block on the full stderr pipe while we wait on stdout.
    ProcessStartInfo info;
    info.Timeout = 60s;
    auto r = Process::RunShell(
        "i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero | tr '\\0' o; head -c 65536 /dev/zero | tr '\\0' e >&2; "
        "i=$((i+1)); done",
        info);
    ASSERT_TRUE(r.Started) << r.StartError;
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.StdOut.size(), 64u * 65536u);
    EXPECT_EQ(r.StdErr.size(), 64u * 65536u);
    EXPECT_EQ(r.StdOut.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(r.StdErr.find_first_not_of('e'), std::string::npos);
}

TEST(ProcessTest, ShellQuotedValueStaysOneWord) {
    const std::string hostile = "it's; echo INJECTED $(echo SUBST) `echo BT` \"q\" \\ *";
    EXPECT_EQ(ShellQuote("a'b"), "'a'\\''b'");
    EXPECT_EQ(ShellQuote(""), "''");
    auto r = Process::RunShell("printf '%s\\n' " + ShellQuote(hostile) + "; echo $#");
    ASSERT_TRUE(r.Started);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.StdOut, hostile + "\n0\n");
}

// A command as the operator would type it: the shell around a line goes,
// and so do the quotes of a word that needs none; a word that needs them
// keeps them.
TEST(ProcessTest, ACommandIsShownAsTheOperatorWouldTypeIt) {
    const struct Row {
        std::string program;
        std::vector<std::string> arguments;
        std::string shown;
    } rows[] = {
        {"/bin/sh", {"-c", "systemctl start " + ShellQuote("Orvantis.Blue.ApplicationService")},
         "systemctl start Orvantis.Blue.ApplicationService"},
        {"/bin/sh", {"-c", "systemctl stop 'u.service'; systemctl disable 'u.service'; rm -f '/etc/x/u.service'"},
         "systemctl stop u.service; systemctl disable u.service; rm -f /etc/x/u.service"},
        {"/bin/sh", {"-c", "ln -sf " + ShellQuote("/opt/a b/site.conf") + " " + ShellQuote("it's")},
         "ln -sf '/opt/a b/site.conf' 'it'\\''s'"},
        {"/bin/sh", {"-c", "echo ''"}, "echo ''"},
        {"/usr/bin/systemctl", {"is-active", "Orvantis.Blue.WebPortal"}, "systemctl is-active Orvantis.Blue.WebPortal"},
        {"useradd", {"--system", "orvantis"}, "useradd --system orvantis"},
    };
    for (const auto& row : rows) EXPECT_EQ(Support::ShownCommand(row.program, row.arguments), row.shown);
}

TEST(ProcessTest, HangingChildAndItsChildrenAreKilledAtTheLimit) {
    char dir[] = "/tmp/proc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string pidFile = std::string(dir) + "/pids";
    ProcessStartInfo info;
    info.Timeout = 700ms;
    auto start = std::chrono::steady_clock::now();
    // A grandchild in the background, one in the foreground, and the shell.
    auto r = Process::RunShell("sleep 300 & echo $! > " + ShellQuote(pidFile) + "; echo $$ >> " + ShellQuote(pidFile) +
                                   "; echo started; sleep 300",
                               info);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.Started);
    EXPECT_TRUE(r.TimedOut);
    EXPECT_TRUE(r.Killed);
    EXPECT_EQ(r.ExitCode, 128 + SIGKILL);
    EXPECT_EQ(r.StdOut, "started\n");
    EXPECT_LT(elapsed, 10s);

    std::ifstream in(pidFile);
    pid_t pid;
    int checked = 0;
    while (in >> pid) {
        for (int i = 0; i < 100 && ProcessAlive(pid); ++i) std::this_thread::sleep_for(10ms);
        // The background sleep is re-parented and reaped by init; it must be gone.
        EXPECT_FALSE(ProcessAlive(pid)) << "pid " << pid << " survived";
        ++checked;
    }
    EXPECT_EQ(checked, 2);
    std::remove(pidFile.c_str());
    ::rmdir(dir);
}

TEST(ProcessTest, BackgroundChildHoldingThePipesIsKilledAfterTheShellExits) {
    ProcessStartInfo info;
    info.Timeout = 500ms;
    auto r = Process::RunShell("sleep 300 & exit 3", info);
    EXPECT_TRUE(r.TimedOut);
    EXPECT_FALSE(r.Killed);
    EXPECT_EQ(r.ExitCode, 3);
}

TEST(ProcessTest, ExitCodesAndSignals) {
    struct Case {
        const char* line;
        int code;
    } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
    for (const auto& c : cases) {
        auto r = Process::RunShell(c.line);
        EXPECT_TRUE(r.Started);
        EXPECT_FALSE(r.TimedOut);
        EXPECT_EQ(r.ExitCode, c.code) << c.line;
    }
}

TEST(ProcessTest, ProgramThatCannotStartIsToldApart) {
    ProcessStartInfo info;
    info.Program = "no-such-program-for-setup-tests";
    auto r = Process::Run(info);
    EXPECT_FALSE(r.Started);
    EXPECT_NE(r.StartError.find("no-such-program-for-setup-tests"), std::string::npos);

    info.Program = "/nonexistent/dir/prog";
    r = Process::Run(info);
    EXPECT_FALSE(r.Started);
    EXPECT_FALSE(r.StartError.empty());
}

TEST(ProcessTest, ArgumentVectorStdinEnvironmentDirectoryAndLines) {
    ProcessStartInfo info;
    info.Program = "sh";  // found through PATH
    info.Arguments = {"-c", "cat; printf '%s|%s|' \"$1\" \"$SETUP_TEST_VAR\"; pwd; printf 'e1\\r\\ne2' >&2", "sh",
                      "two words"};
    info.StdinText = std::string(200000, 'x') + "\n";
    info.Environment = {{"SETUP_TEST_VAR", "v a l"}};
    info.WorkingDirectory = "/tmp";
    std::vector<std::string> errLines;
    info.OnStderrLine = [&](const std::string& l) { errLines.push_back(l); };
    auto r = Process::Run(info);
    ASSERT_TRUE(r.Started) << r.StartError;
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.StdOut, std::string(200000, 'x') + "\ntwo words|v a l|/tmp\n");
    EXPECT_EQ(errLines, (std::vector<std::string>{"e1", "e2"}));
}

TEST(ProcessTest, StdinIgnoredByChildDoesNotKillTheCaller) {
    ProcessStartInfo info;
    info.Program = "true";
    info.StdinText = std::string(1 << 20, 'x');
    auto r = Process::Run(info);
    EXPECT_TRUE(r.Started);
    EXPECT_EQ(r.ExitCode, 0);
}

TEST(ProcessTest, FakeDotnetPrintsFailsOrHangsAsChosen) {
    const std::string fake = std::string(SETUP_TEST_FAKES_DIR) + "/dotnet";
    ProcessStartInfo info;
    info.Program = fake;
    info.Arguments = {"--list-runtimes"};
    info.Timeout = 10s;
    info.Environment = {{"FAKE_DOTNET_RUNTIMES",
                         "Microsoft.NETCore.App 10.0.7 [/usr/share/dotnet/shared/Microsoft.NETCore.App]\n"
                         "Microsoft.AspNetCore.App 10.0.7 [/usr/share/dotnet/shared/Microsoft.AspNetCore.App]"}};
    auto r = Process::Run(info);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.StdOut,
              "Microsoft.NETCore.App 10.0.7 [/usr/share/dotnet/shared/Microsoft.NETCore.App]\n"
              "Microsoft.AspNetCore.App 10.0.7 [/usr/share/dotnet/shared/Microsoft.AspNetCore.App]\n");

    info.Environment = {{"FAKE_DOTNET_EXIT", "3"}, {"FAKE_DOTNET_STDERR", "broken host"}};
    r = Process::Run(info);
    EXPECT_EQ(r.ExitCode, 3);
    EXPECT_EQ(r.StdErr, "broken host\n");

    info.Environment = {{"FAKE_DOTNET_HANG", "1"}};
    info.Timeout = 300ms;
    r = Process::Run(info);
    EXPECT_TRUE(r.TimedOut);
    EXPECT_EQ(r.ExitCode, 128 + SIGKILL);
}

// What a child gets of the caller: no relative PATH entry, no input unless
// asked, no descriptor beyond 0-2, and no wait on a grandchild that keeps
// the pipes open after the child has exited.
TEST(ProcessTest, ChildGetsOnlyWhatItNeeds) {
    char dirTemplate[] = "/tmp/setup-proc-XXXXXX";
    std::string dir = ::mkdtemp(dirTemplate);
    const std::string planted = dir + "/planted-tool";
    std::ofstream(planted) << "#!/bin/sh\necho planted\n";
    ::chmod(planted.c_str(), 0755);
    for (const char* path : {".", "", "relative/dir"}) {
        ProcessStartInfo info;
        info.Program = "planted-tool";
        info.WorkingDirectory = dir;
        info.Environment = {{"PATH", std::string(path) + ":/usr/bin:/bin"}};
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(::chdir(dir.c_str()), 0);
        auto r = Process::Run(info);
        ASSERT_EQ(::chdir(cwd), 0);
        EXPECT_FALSE(r.Started) << "PATH entry '" << path << "'";
    }
    EXPECT_EQ(Process::FindInPath("sh", "relative:/bin"), "/bin/sh");
    ::unlink(planted.c_str());
    ::rmdir(dir.c_str());

    // A descriptor left open without close-on-exec stays in this process.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    // ls is not the last command, so the shell forks it and waits holding
    // only what it was given (a pipeline would show the shell's own pipe
    // ends while it sets them up).
    auto fds = Process::RunShell("ls /proc/$$/fd; :");
    EXPECT_EQ(fds.StdOut, "0\n1\n2\n");
    ::close(leaked);

    auto input = Process::RunShell("if read -r line; then echo got; else echo eof; fi");
    EXPECT_EQ(input.StdOut, "eof\n");

    auto start = std::chrono::steady_clock::now();
    auto r = Process::RunShell("sleep 30 & echo done; exit 4");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(r.StdOut, "done\n");
    EXPECT_EQ(r.ExitCode, 4);
    EXPECT_FALSE(r.TimedOut);
}

// SIGTERM to the caller reaches the running child's group, the caller waits
// for the child, and no further child starts.
TEST(ProcessTest, TerminationSignalIsForwardedToTheRunningChild) {
    TempDir dir;
    const std::string trapped = (dir / "trap-set").string();  // the child's shell is ready for the signal
    int pipeFd[2];
    ASSERT_EQ(::pipe(pipeFd), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipeFd[0]);
        Support::ForwardTerminationSignals();
        auto r = Process::RunShell("trap 'echo trapped; exit 9' TERM; : > '" + trapped + "'; sleep 30 & wait");
        auto next = Process::RunShell("echo never");
        std::string report = std::to_string(r.InterruptSignal) + " " + std::to_string(r.ExitCode) + " " +
                             (r.StdOut.find("trapped") != std::string::npos ? "trapped" : "-") + " " +
                             (next.Started ? "started" : "refused");
        (void)!::write(pipeFd[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipeFd[1]);
    EXPECT_TRUE(TestSupport::WaitFor(trapped, std::chrono::seconds(30))) << "the child's shell never started";
    ::kill(pid, SIGTERM);
    std::string report;
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    ::close(pipeFd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(report, std::to_string(SIGTERM) + " 9 trapped refused");
}

// An interrupt while no child runs goes to the run's handler: a handler that
// ended the run makes the program exit with 128 + the signal; one that found
// the run's outcome already given leaves the exit to the run, with that
// outcome's code.
TEST(ProcessTest, AnInterruptAfterTheOutcomeLeavesTheExitToTheRun) {
    for (const bool ended : {true, false}) {
        SCOPED_TRACE(ended ? "the handler ended the run" : "the outcome was given already");
        int ran[2];
        ASSERT_EQ(::pipe(ran), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Support::ForwardTerminationSignals();
            {
                Support::InterruptHandlerScope scope([&](int sig) {
                    (void)!::write(ran[1], &sig, sizeof sig);
                    return ended;
                });
                ::raise(SIGTERM);
                int sig = 0;
                while (::read(ran[0], &sig, sizeof sig) != static_cast<ssize_t>(sizeof sig)) {
                }
                // Closing the scope waits for the handler's thread to let go.
            }
            ::_exit(7);
        }
        ::close(ran[0]);
        ::close(ran[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), ended ? 128 + SIGTERM : 7);
    }
}
