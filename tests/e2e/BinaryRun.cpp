/*
 * Copies the built setup binary into a fresh temporary tree, then runs it inside the sandbox with
 * a filtered environment and collects its output within a time limit. The constructor builds the
 * tree that Run, RunOnTerminal and LogText depend on: the binary directory, a private fake-state
 * directory and the binary copy. The destructor deletes that whole tree. Run feeds stdin text and
 * captures stdout and stderr through pipes, while RunOnTerminal drives the binary through a
 * terminal. JsonLines and ResultRecord then pick the JSON records out of the captured stdout.
 */
#include "TestPaths.h"
#include "BinaryRun.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "Support/Text.h"

extern char** environ;

namespace SetupTests {
namespace fs = std::filesystem;
namespace {
// Bounds each run: Run kills the child after 60000 ms, and RunOnTerminal passes the same limit as
// 60 seconds.
constexpr int TimeLimitMs = 60000;

// Matches case-insensitively, so "http_proxy" becomes "HTTP_PROXY", ends with "_PROXY" and is
// dropped; proxy, locale, time zone and ORVANTIS_ settings from the host never reach the binary.
bool Dropped(const std::string& name) {
    auto upper = Support::Text::ToUpperAscii(name);
    return Support::Text::StartsWith(upper, "ORVANTIS_") || Support::Text::EndsWith(upper, "_PROXY") ||
           upper == "LANG" || upper == "LANGUAGE" || upper == "TZ" || Support::Text::StartsWith(upper, "LC_");
}

}  // namespace

BinaryCopy::BinaryCopy(const std::string& binDir) {
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable array and not a
    // literal pointer.
    char pattern[] = "/tmp/setup-e2e-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    // Readable by an unprivileged account, for the privilege-drop runs.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    binDir_ = root_ + "/" + binDir;
    fs::create_directories(binDir_);
    // Walks from binDir_ up to, but not including, root_ (already opened above), so every
    // directory on the way to the binary can be entered by the unprivileged account.
    for (fs::path p = binDir_; p != fs::path(root_); p = p.parent_path())
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root_ + "/fake-state");
    // Owner-only access, unlike the rest of the tree.
    fs::permissions(root_ + "/fake-state", fs::perms::owner_all);
    fs::copy_file(SETUP_TEST_BINARY, Binary());
    fs::permissions(Binary(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
}

BinaryCopy::~BinaryCopy() {
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void BinaryCopy::WriteFile(const std::string& path, const std::string& text) const {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string BinaryCopy::LogText() const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(binDir_ + "/logs", ec)) {
        if (!entry.is_regular_file()) continue;
        all += TestSupport::ReadWholeFile(entry.path().string());
    }
    return all;
}

// Caller entries win: any name present in extra is skipped here and appended at the end, and PATH
// and SETUP_FAKE_STATE get defaults only when extra lacks them.
std::vector<std::string> BinaryCopy::Environment(const std::map<std::string, std::string>& extra) const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq == std::string::npos || Dropped(entry.substr(0, eq))) continue;
        auto name = entry.substr(0, eq);
        if (name == "PATH" || name == "SETUP_FAKE_STATE" || extra.contains(name)) continue;
        env.push_back(entry);
    }
    env.push_back("LANG=C.UTF-8");
    // Stand-ins for systemctl, dotnet and friends come first, so a run never
    // reaches the host's own service manager.
    if (!extra.contains("PATH"))
        env.push_back("PATH=" + std::string(SETUP_TEST_FAKES_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin");
    if (!extra.contains("SETUP_FAKE_STATE")) env.push_back("SETUP_FAKE_STATE=" + root_ + "/fake-state");
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
}

RunResult BinaryCopy::Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          const std::string& stdinText, const std::vector<std::string>& prefix) const {
    std::vector<std::string> argv = prefix;
    argv.push_back(Binary());
    argv.insert(argv.end(), args.begin(), args.end());
    auto envp = Environment(env);
    auto a = TestSupport::Pointers(argv);
    auto e = TestSupport::Pointers(envp);
    // The pipes are close-on-exec, but dup2 clears that flag on descriptors 0 to 2, so only those
    // three reach the exec'd binary.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The child starts in the tree's root, and if it cannot get there it exits with 127 before
        // the sandbox is set up.
        if (::chdir(root_.c_str()) != 0) ::_exit(127);
        // Descriptors other threads hold open (a binary being copied) must
        // not live on here while the sandbox is set up.
        ::close_range(3, ~0U, 0);
        ::_exit(sandbox_.RunIsolated([&]() -> int {
            // ExecBinary returns only if the exec failed, and that case is reported as exit code
            // 127.
            TestSupport::Sandbox::ExecBinary(a.data(), e.data());
            return 127;
        }));
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored, writing to a child that has already exited fails quietly instead of
    // killing the test process; closing in[1] afterwards gives the child end-of-file.
    if (!stdinText.empty()) (void)!::write(in[1], stdinText.data(), stdinText.size());
    ::close(in[1]);

    RunResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.Out, &result.Err};
    int open = 2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeLimitMs);
    // Reads until both streams hit end-of-file; at the deadline the child is killed and the loop
    // ends, and any stream still open is closed below.
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        // An interrupted poll just retries; any other poll error stops collection.
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            // A read of 0 (end-of-file) or an error closes that stream and counts it as done.
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) sinks[i]->append(buffer, static_cast<size_t>(n));
            else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // waitpid reaps the child, including one killed at the deadline, before its status is
    // converted.
    result.ExitCode = TestSupport::StatusCode(status);
    return result;
}

// Takes no stdin text and no prefix and adds TERM=xterm; only stdout and the exit code are copied,
// so Err stays empty.
RunResult BinaryCopy::RunOnTerminal(const std::vector<std::string>& args,
                                    const std::vector<std::pair<std::string, std::string>>& answers,
                                    const std::map<std::string, std::string>& env) const {
    std::vector<std::string> argv = {Binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto envp = Environment(env);
    envp.push_back("TERM=xterm");
    const auto run = TestSupport::DriveTerminal(sandbox_, argv, envp, root_, answers, TimeLimitMs / 1000);
    RunResult result;
    result.ExitCode = run.ExitCode;
    result.Out = run.Stdout;
    return result;
}

std::vector<nlohmann::json> JsonLines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    for (const auto& line : Support::Text::Split(out, '\n')) {
        // With exceptions off, a line that fails to parse comes back discarded and is skipped, as
        // are valid JSON values that are not objects.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.is_object()) lines.push_back(std::move(j));
    }
    return lines;
}

// Returns the last object carrying "code", or nullopt when no line has one.
std::optional<nlohmann::json> ResultRecord(const std::string& out) {
    std::optional<nlohmann::json> last;
    for (auto& j : JsonLines(out))
        if (j.contains("code")) last = std::move(j);
    return last;
}

}  // namespace SetupTests
