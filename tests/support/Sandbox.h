#pragma once
// The test sandbox. Code and runs that write host locations never see the
// real host.
//
// Two layers:
// - Every test program enters, in main() before any test or server starts
//   (IsolateTestProcess, see TestMain.cpp), its own network namespace with
//   only loopback (up) and its own mount namespace with a fresh tmpfs on
//   /tmp. Loopback test servers and every run below share that network, so
//   the binary reaches them and nothing ever listens on the host's network;
//   sandbox roots and temporary files never reach the host's /tmp.
// - Each Sandbox owns a root (under that /tmp) holding a copy of /etc (the
//   host's systemd units removed; nginx's default site kept), empty private
//   /opt, /var/lib (with an empty nginx directory), /var/log (likewise),
//   /var/backups, /var/mail, /var/tmp, /home, /root, /run (with an empty
//   systemd/system), /usr/local and systemd unit directories, a state
//   directory for the stand-ins, and a copy of the built setup binary.
//   Every run (Run, Shell, RunInNamespace, RunIsolated for callers with
//   their own pipes or pseudo-terminal) happens in a new mount namespace where
//   those directories are mounted over the real ones, and in a new process
//   namespace with its own /proc: a stray "kill -1" or a reload reaches only
//   the run's own processes, and when the run ends (or times out) everything
//   it started dies with it. PATH starts with tests/fakes and
//   SETUP_FAKE_STATE names the sandbox's stand-in state directory (0700).
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace TestSupport {

struct RunResult {
    int ExitCode = -1;
    std::string Stdout;
    std::string Stderr;
    std::vector<std::string> StdoutLines() const;
    // The lines of standard output that parse as JSON objects, in order.
    std::vector<nlohmann::ordered_json> JsonObjects() const;
    // The last JSON object with a "success" member (the result record).
    std::optional<nlohmann::ordered_json> Result() const;
    // Every JSON object of type "progress", by message.
    std::vector<std::string> ProgressMessages() const;
};

// The result record's "code"; "<no result>" without a record, "<no code>"
// for a record without one.
std::string Code(const RunResult& r);

// Options of a forked test body inside the namespace.
struct NamespaceOptions {
    bool PrivateTmp = false;  // an empty /tmp of the sandbox's own (Root() + "/tmp")
    int TimeoutSeconds = 0;   // the child is killed after this (0: no limit)
};

struct RunOptions {
    std::map<std::string, std::string> Env;  // added to a clean environment
    std::string Stdin;                       // fed on standard input (not a terminal)
    bool AsNobody = false;                   // drop to uid/gid 65534 before exec
    int TimeoutSeconds = 120;
};

// Enters the test program's private network (loopback up) and mount
// namespaces and mounts a tmpfs on /tmp. Called once from main(), while the
// program has a single thread; exits the program when that is not possible
// (tests must never fall back to the host's network).
void IsolateTestProcess();

class Sandbox {
public:
    // copySetup: place a copy of the built setup binary in BinDir().
    explicit Sandbox(bool copySetup = true);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& Root() const { return root_; }
    // The directory that holds the setup copy (its appsettings.json and logs go here).
    std::string BinDir() const;
    std::string SetupPath() const;
    // Where a path seen inside the namespace (/etc/…, /opt/…, /var/lib/…,
    // /run/…, a unit directory, …) lies outside it; any other path is
    // returned unchanged.
    std::string HostPath(const std::string& insidePath) const;
    // Writes a file at a path seen inside the namespace (parents created).
    void WriteFile(const std::string& insidePath, const std::string& content, unsigned mode = 0644) const;
    std::string ReadFile(const std::string& insidePath) const;
    bool Exists(const std::string& insidePath) const;

    // Runs setup with the arguments inside the namespace.
    RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {}) const;
    // Runs setup on a pseudo-terminal inside the namespace: each time the
    // output shows the next trigger text, its reply is typed. Stdout holds
    // everything the terminal showed (line feeds as "\r\n").
    // beforeAnswer, when given, is called with the answer's index once its
    // trigger showed, before its reply is typed: the run idles at that
    // question meanwhile.
    RunResult RunOnTerminal(const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& answers,
                            const RunOptions& options = {},
                            const std::function<void(size_t)>& beforeAnswer = {}) const;
    // Runs a /bin/sh command line inside the namespace.
    RunResult Shell(const std::string& commandLine, const RunOptions& options = {}) const;

    // Runs body in a forked child inside the namespace (for unit tests of
    // code that writes host locations). Gtest failures in the child fail the
    // calling test.
    void RunInNamespace(const std::function<void()>& body) const;
    void RunInNamespace(const std::function<void()>& body, const NamespaceOptions& options) const;

    // Every path below Root() (links not followed), relative and sorted,
    // without the sandbox's own run files: compared before and after a run
    // it shows whatever the run created anywhere in the sandbox.
    std::vector<std::string> ListTree() const;

    // For callers that fork themselves (pipes, a pseudo-terminal): call in the
    // forked child. Enters fresh mount and process namespaces, runs fn in a
    // process of them and returns its exit status (128+signal when killed).
    // If the calling child is killed, the whole process namespace dies.
    int RunIsolated(const std::function<int()>& fn) const;
    // execve for a run's child, system calls only. A binary another thread
    // has just copied may still be open for writing in a process forked
    // meanwhile, until that process closes its descriptors or execs
    // (ETXTBSY): the exec is tried again for a while. Returns only on
    // failure.
    static void ExecBinary(char* const argv[], char* const envp[]);
    // The stand-ins' state directory for runs as root (0700, root's).
    std::string FakeStateDir() const { return root_ + "/fake-state"; }
    // The environment of a run ("NAME=value" entries): PATH through the
    // stand-ins, the state directory, and the options' own values on top.
    std::vector<std::string> Environment(const RunOptions& options) const;

private:
    RunResult RunArgv(const std::vector<std::string>& argv, const RunOptions& options) const;
    void MountPrivateDirs() const;
    std::string root_;
    // Pairs of (directory of the sandbox, directory it is mounted over).
    std::vector<std::pair<std::string, std::string>> mounts_;
};

// The pseudo-terminal run of Sandbox::RunOnTerminal for callers with their
// own program, environment and working directory (empty: unchanged).
RunResult DriveTerminal(const Sandbox& sb, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& cwd, const std::vector<std::pair<std::string, std::string>>& answers,
                        int timeoutSeconds, const std::function<void(size_t)>& beforeAnswer = {});

// Whether the path lies in the checkout's own trees (sources, build): a
// checkout under /tmp stays reachable below the test program's private /tmp,
// so scans of /tmp for what a run left there leave these out.
bool InCheckout(const std::string& path);

// One word for /bin/sh: single-quoted, embedded quotes closed and escaped.
std::string ShQuote(const std::string& word);
std::string ReadWholeFile(const std::string& path);

// For callers that fork and exec themselves: a wait status as an exit code
// (128+signal when killed), and an argv/envp array over texts (kept alive by
// the caller).
int StatusCode(int status);
std::vector<char*> Pointers(std::vector<std::string>& texts);

}  // namespace TestSupport
