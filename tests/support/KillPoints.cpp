#include "TestPaths.h"
#include "support/KillPoints.h"
#include "support/FrameworkReleaseFixture.h"
#include "support/InstallRoutes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace TestSupport {
namespace {

bool IsJsonLine(const std::string& line) {
    if (line.empty() || line[0] != '{') return false;
    auto j = nlohmann::ordered_json::parse(line, nullptr, false);
    return !j.is_discarded() && j.is_object();
}

// The first process of the run's process namespace (a child of the forked
// runner), or 0 when it cannot be read.
pid_t NamespaceInit(pid_t runner) {
    std::ifstream in("/proc/" + std::to_string(runner) + "/task/" + std::to_string(runner) + "/children");
    long pid = 0;
    return in >> pid ? static_cast<pid_t>(pid) : 0;
}

// Waits until the process is gone. The first process of a namespace leaves
// only once the kernel has reaped every other process in it.
void AwaitGone(pid_t pid) {
    if (pid <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct stat st {};
    while (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("the killed run's processes are still there after 30 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

namespace {

// The host pid of the run's setup process: the first child of the
// namespace's first process; 0 when it cannot be read.
pid_t SetupProcess(pid_t runner) {
    const pid_t init = NamespaceInit(runner);
    if (init <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(init) + "/task/" + std::to_string(init) + "/children");
    long pid = 0;
    return in >> pid ? static_cast<pid_t>(pid) : 0;
}

// Runs setup and reads its output line by line; once cutNow says so (asked
// after each line and, with a marker, at every turn of the wait), the run is
// cut: SIGKILL kills every process of the run at once, any other signal goes
// to the setup process alone and the run is then read to its end.
StreamedRun RunCut(const Sandbox& sb, const std::vector<std::string>& args, const RunOptions& options,
                   const std::function<bool(const StreamedRun&)>& cutNow, int signal, bool watchMarker,
                   const std::function<void(const std::string&)>& onLine) {
    static std::atomic<int> counter{0};
    const std::string tag = sb.Root() + "/.run-streamed" + std::to_string(++counter);
    const std::string in = tag + ".in", err = tag + ".err";
    std::ofstream(in, std::ios::binary) << options.Stdin;
    std::vector<std::string> argv = {sb.SetupPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = sb.Environment(options);
    auto a = Pointers(argv);
    auto e = Pointers(env);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    const pid_t runner = ::fork();
    if (runner < 0) throw std::runtime_error("fork failed");
    if (runner == 0) {
        // Only system calls here: the test program may hold other threads' locks.
        int fi = ::open(in.c_str(), O_RDONLY);
        int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fi < 0 || fe < 0) ::_exit(125);
        ::dup2(fi, 0);
        ::dup2(pipeFds[1], 1);
        ::dup2(fe, 2);
        // This process and the namespace's first one never exec: descriptors
        // other threads hold open (a binary being copied) must not live on here.
        ::close_range(3, ~0U, 0);
        ::_exit(sb.RunIsolated([&]() -> int {
            Sandbox::ExecBinary(a.data(), e.data());
            return 127;
        }));
    }
    ::close(pipeFds[1]);
    const int out = pipeFds[0];

    StreamedRun run;
    std::string pending;
    bool cut = false;
    bool signalled = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.TimeoutSeconds);
    auto kill = [&] {
        const pid_t init = NamespaceInit(runner);
        ::kill(runner, SIGKILL);  // the namespace's first process dies with it, and so does the rest
        int status = 0;
        while (::waitpid(runner, &status, 0) < 0 && errno == EINTR) {}
        AwaitGone(init);
        cut = true;
    };
    // Cuts the run now; true when that ended it (SIGKILL).
    auto cutRun = [&] {
        run.Killed = true;
        if (signal == SIGKILL) {
            kill();
            run.ExitCode = 128 + SIGKILL;
            return true;
        }
        signalled = true;
        if (const pid_t setup = SetupProcess(runner); setup > 0) ::kill(setup, signal);
        return false;
    };
    auto takeLine = [&](std::string line) {
        if (onLine) onLine(line);
        if (IsJsonLine(line)) ++run.JsonLines;
        run.Stdout += line + "\n";
    };
    while (!cut) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill();
            run.ExitCode = 124;
            break;
        }
        if (watchMarker && !signalled && cutNow(run) && cutRun()) break;
        pollfd ready{out, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), watchMarker ? 20 : 200))) <= 0)
            continue;
        char buffer[8192];
        const ssize_t got = ::read(out, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the run closed its output: it has ended
        pending.append(buffer, static_cast<size_t>(got));
        for (size_t nl; !cut && (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            takeLine(std::move(line));
            if (!signalled && cutNow(run) && cutRun()) break;
        }
    }
    ::close(out);
    if (!cut) {
        if (!pending.empty()) takeLine(pending);
        int status = 0;
        while (::waitpid(runner, &status, 0) < 0 && errno == EINTR) {}
        run.ExitCode = StatusCode(status);
    }
    run.Stderr = ReadWholeFile(err);
    return run;
}

}  // namespace

StreamedRun RunKilledAfter(const Sandbox& sb, const std::vector<std::string>& args, const RunOptions& options,
                           int killAfterJsonLines, const std::function<void(const std::string&)>& onLine) {
    return RunCut(
        sb, args, options,
        [&](const StreamedRun& run) { return killAfterJsonLines > 0 && run.JsonLines >= killAfterJsonLines; },
        SIGKILL, false, onLine);
}

StreamedRun RunKilledAt(const Sandbox& sb, const std::vector<std::string>& args, const RunOptions& options,
                        const std::function<bool(const std::string& line)>& killAfter) {
    std::string last;
    return RunCut(
        sb, args, options, [&](const StreamedRun&) { return killAfter(last); }, SIGKILL, false,
        [&](const std::string& line) { last = line; });
}

StreamedRun RunCutAtMarker(const Sandbox& sb, const std::vector<std::string>& args, const RunOptions& options,
                           const std::string& markerHostPath, int signal) {
    return RunCut(
        sb, args, options,
        [&](const StreamedRun&) {
            struct stat st {};
            return ::lstat(markerHostPath.c_str(), &st) == 0;
        },
        signal, true, {});
}

std::unique_ptr<Sandbox> NewSandboxForConcurrentRuns() {
    auto sb = std::make_unique<Sandbox>(false);
    const int in = ::open(SETUP_TEST_BINARY, O_RDONLY | O_CLOEXEC);
    const int out = ::open(sb->SetupPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    bool ok = in >= 0 && out >= 0;
    char buffer[1 << 16];
    for (ssize_t got; ok && (got = ::read(in, buffer, sizeof buffer)) != 0;) {
        ok = got > 0 && ::write(out, buffer, static_cast<size_t>(got)) == got;
    }
    if (in >= 0) ::close(in);
    if (out >= 0 && ::close(out) != 0) ok = false;
    if (!ok || ::chmod(sb->SetupPath().c_str(), 0755) != 0) throw std::runtime_error("copy of the setup binary failed");
    return sb;
}

void CopySandboxState(const Sandbox& from, const Sandbox& to) {
    namespace fs = std::filesystem;
    for (const auto& entry : fs::directory_iterator(to.Root())) fs::remove_all(entry.path());
    const auto copy = std::system(("cp -a " + ShQuote(from.Root() + "/.") + " " + ShQuote(to.Root())).c_str());
    if (copy != 0) throw std::runtime_error("copy of the sandbox state failed");
    // The copy stands for the same host: a manifest names the service
    // account's home by its device, inode and birth time, which the copy's
    // home has anew.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(to.Root() + "/opt", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("instance-") || !name.ends_with(".json") || !it->is_regular_file()) continue;
        std::ifstream in(it->path());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::smatch found;
        if (!std::regex_search(text, found, std::regex(R"re("serviceUserHome": "([^"]+)")re"))) continue;
        const std::string home = to.Root() + found[1].str();
        struct statx sx {};
        if (::statx(AT_FDCWD, home.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0) continue;
        text = std::regex_replace(text, std::regex(R"re("serviceUserHomeDevice": [0-9]+)re"),
                                  "\"serviceUserHomeDevice\": " +
                                      std::to_string(makedev(sx.stx_dev_major, sx.stx_dev_minor)));
        text = std::regex_replace(text, std::regex(R"re("serviceUserHomeInode": [0-9]+)re"),
                                  "\"serviceUserHomeInode\": " + std::to_string(sx.stx_ino));
        if (sx.stx_mask & STATX_BTIME)
            text = std::regex_replace(
                text, std::regex(R"re("serviceUserHomeBirthTime": [0-9]+)re"),
                "\"serviceUserHomeBirthTime\": " +
                    std::to_string(static_cast<long long>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec));
        std::ofstream(it->path(), std::ios::trunc) << text;
    }
}

namespace {

// Values that differ between two runs of the same install, whatever happened
// before them; each is replaced by a placeholder before contents are compared.
struct PerRunValue {
    std::regex Pattern;
    const char* Placeholder;
    const char* Reason;
};

const std::vector<PerRunValue>& PerRunValues() {
    static const std::vector<PerRunValue> values = {
        {std::regex("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"), "<guid>",
         "instance fingerprints, service tokens and site ids are new GUIDs on every install (also in file names)"},
        {std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})?)"), "<time>",
         "install and update times"},
        {std::regex("\"ForwarderSecret\": \"[0-9a-f]{64}\""), "\"ForwarderSecret\": \"<secret>\"",
         "the Workflow Service's forwarder secret is generated for each install"},
        {std::regex("\"previousVersion\": (null|\"[^\"]*\")"), "\"previousVersion\": <previous>",
         "an install over the framework an earlier run laid out names that run's version as the previous one"},
        {std::regex("\"PreviosVersion\": (null|\"[^\"]*\")"), "\"PreviosVersion\": <previous>",
         "an app registered again over the entry an earlier run made names that entry's version as the previous one"},
        {std::regex(R"((^|\n)([^:\n]*:[^:\n]*:)[0-9]+(:[0-9]*:[0-9]*:[0-9]*:[0-9]*:[0-9]*:[^:\n]*)(?=\n|$))"),
         "$1$2<day>$3",
         "a shadow entry's last-change field is the day its account was made: two runs either side of midnight "
         "differ there"},
        {std::regex(R"re("serviceUserHome(Device|Inode|BirthTime)": [0-9]+)re"), "\"serviceUserHome$1\": <home-id>",
         "the account's home directory is a new inode (on another sandbox's file system, born anew) in every run"},
    };
    return values;
}

// Paths that one run has and the other need not.
const std::vector<std::pair<std::regex, const char*>>& PerRunPaths() {
    static const std::vector<std::pair<std::regex, const char*>> paths = {
        {std::regex(R"(^/opt/orvantis/Logs/setup-install-[0-9-]+\.log$)"),
         "every run keeps its own log, named by its start time; a cut run's log stays"},
        {std::regex(R"(/\.backup-[^/]+-[0-9]{17}(/|$))"),
         "an install over an earlier run's host directories moves them into stamped backups first"},
    };
    return paths;
}

// Where an installed tree writes a port: after a host and ':' (URLs, nginx
// upstreams), after nginx's "listen", and as the value of a key that names a
// port (JSON "UIPOrt": / "ServicePort": and the manifest's "ports" object,
// "...Port=" in unit environments). Only a number in one of these places is
// taken for a port; the same number anywhere else (a size, a count) stays.
const std::regex& PortPlaces() {
    static const std::regex places(
        R"re(((?:://[^/\s"'<>:@]+|(?:^|[^0-9A-Za-z.])(?:127\.0\.0\.1|0\.0\.0\.0|localhost)):)re"
        R"re(|\blisten\s+)re"
        R"re(|"(?:[A-Za-z_]*port|app|workflow|management|web|upgradeService)"\s*:\s*)re"
        R"re(|[A-Za-z_]*port=)re"
        R"re()([0-9]{1,5})(?![0-9]))re",
        std::regex::icase);
    return places;
}

}  // namespace

std::string MaskPerRunValues(std::string text, const RunValues& run) {
    for (const auto& value : PerRunValues()) text = std::regex_replace(text, value.Pattern, value.Placeholder);
    // The MAIN a secondary names is the same for every run; taken out whole.
    if (!run.MainUrl.empty())
        for (size_t at; (at = text.find(run.MainUrl)) != std::string::npos;)
            text.replace(at, run.MainUrl.size(), "<main-url>");

    // Ports differ between installs that run side by side. Each port of the
    // run gets the name of its role, and so does each value the install
    // derives from one: the upgrade-mode service takes the first free port of
    // [app + 100, app + 109], which of them depends on the moment, so the
    // whole range is one name. A port place holding any other number keeps
    // it, and is compared as it is.
    //
    // Why no coincidence can mislead: PickPorts gives ports that are distinct,
    // outside the upgrade range and above the product's own fixed ports
    // (5080.., 5100..), and keeps that range clear of every listener there is
    // when it picks: the store, the feeds and the MAIN stand-in, whose
    // addresses a tree holds. So every number below has exactly one name, a
    // port of another service never takes a name of this run's, and a number
    // outside a port place is never touched; two runs so mask the same role
    // alike, and a port written for the wrong role keeps a different name.
    // A table that breaks this (ports not from PickPorts) is refused.
    std::map<int, std::string> names;
    auto name = [&](int port, const std::string& what) {
        const auto [it, added] = names.emplace(port, what);
        if (!added && it->second != what)
            throw std::invalid_argument("port " + std::to_string(port) + " stands for both " + it->second + " and " +
                                        what + ": the run's ports must come from PickPorts");
    };
    for (const auto& [option, port] : run.Ports) name(port, "<" + option.substr(2) + ">");
    if (const auto app = run.Ports.find("--app-port"); app != run.Ports.end())
        for (int k = 100; k <= 109; ++k) name(app->second + k, "<upgrade-port>");
    if (const auto at = run.MainUrl.rfind(':'); at != std::string::npos && !names.empty()) {
        const auto digits = run.MainUrl.substr(at + 1, run.MainUrl.find_first_not_of("0123456789", at + 1) - at - 1);
        if (!digits.empty() && names.contains(std::stoi(digits)))
            throw std::invalid_argument("the MAIN's port " + digits + " is also " + names[std::stoi(digits)] +
                                        " of the run");
    }

    std::string out;
    size_t done = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), PortPlaces()); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        const auto found = names.find(std::stoi(m[2].str()));
        if (found == names.end()) continue;
        out.append(text, done, static_cast<size_t>(m.position(2)) - done);
        out += found->second;
        done = static_cast<size_t>(m.position(2) + m.length(2));
    }
    out.append(text, done, std::string::npos);
    return out;
}

namespace {

std::string MaskPath(const std::string& path) {
    return std::regex_replace(path, PerRunValues()[0].Pattern, PerRunValues()[0].Placeholder);
}

bool PerRunPath(const std::string& path) {
    for (const auto& [pattern, reason] : PerRunPaths())
        if (std::regex_search(path, pattern)) return true;
    return false;
}

// The first line that differs, as "expected | actual".
std::string FirstDifference(const std::string& a, const std::string& b) {
    std::istringstream x(a), y(b);
    std::string p, q;
    while (true) {
        const bool more = static_cast<bool>(std::getline(x, p)), other = static_cast<bool>(std::getline(y, q));
        if (!more && !other) return "(same lines)";
        if (!more) p = "<end>";
        if (!other) q = "<end>";
        if (p != q) return p.substr(0, 160) + " | " + q.substr(0, 160);
    }
}

// Masked path -> (inside path, entry), without what lies below leftOut.
std::map<std::string, std::pair<std::string, HostEntry>> Comparable(const InstallTree& tree,
                                                                    const std::string& leftOut) {
    std::map<std::string, std::pair<std::string, HostEntry>> out;
    for (const auto& [path, entry] : tree.Record.Entries()) {
        if (HostSnapshot::AlwaysAllowed(path) || PerRunPath(path)) continue;
        if (!leftOut.empty() && path.starts_with(leftOut + "/")) continue;
        out[MaskPath(path)] = {path, entry};
    }
    return out;
}

}  // namespace

InstallTree RecordInstallTree(const Sandbox& sb, const std::vector<std::string>& args) {
    InstallTree tree;
    tree.Box = &sb;
    tree.Record = HostSnapshot::Record(sb);
    for (const char* option : {"--app-port", "--workflow-port", "--management-port", "--web-port"})
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == option) tree.Run.Ports[option] = std::stoi(args[i + 1]);
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--main-url") tree.Run.MainUrl = args[i + 1];
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(sb.FakeStateDir() + "/systemctl", ec)) {
        const auto name = entry.path().filename().string();
        if (name.ends_with(".enabled") || name.ends_with(".active")) tree.UnitStates.insert(name);
    }
    return tree;
}

::testing::AssertionResult SameInstallTree(const InstallTree& expected, const InstallTree& actual,
                                           const std::string& leftOut) {
    const auto a = Comparable(expected, leftOut), b = Comparable(actual, leftOut);
    std::vector<std::string> lines;
    for (const auto& [path, was] : a)
        if (!b.contains(path)) lines.push_back("- " + path);
    for (const auto& [path, now] : b) {
        auto it = a.find(path);
        if (it == a.end()) {
            lines.push_back("+ " + path);
            continue;
        }
        const HostEntry& x = it->second.second;
        const HostEntry& y = now.second;
        if (x.Type != y.Type || x.Mode != y.Mode || x.Uid != y.Uid || x.Gid != y.Gid || x.LinkTarget != y.LinkTarget) {
            auto describe = [](const HostEntry& e) {
                char mode[8];
                std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(e.Mode));
                return std::string(1, e.Type) + " " + mode + " " + std::to_string(e.Uid) + ":" + std::to_string(e.Gid) +
                       (e.Type == 'l' ? " -> " + e.LinkTarget : std::string());
            };
            lines.push_back("~ " + path + ": type/mode/owner/target differ: " + describe(x) + " | " + describe(y));
        } else if (x.Type == 'f' && x.Digest != y.Digest) {
            const auto want = MaskPerRunValues(expected.Box->ReadFile(it->second.first), expected.Run);
            const auto got = MaskPerRunValues(actual.Box->ReadFile(now.first), actual.Run);
            if (want != got) lines.push_back("~ " + path + ": content differs: " + FirstDifference(want, got));
        }
    }
    for (const auto& unit : expected.UnitStates)
        if (!actual.UnitStates.contains(unit)) lines.push_back("- unit state " + unit);
    for (const auto& unit : actual.UnitStates)
        if (!expected.UnitStates.contains(unit)) lines.push_back("+ unit state " + unit);
    if (lines.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << lines.size() << " difference(s) from the uninterrupted install:";
    for (const auto& line : lines) failure << "\n  " << line;
    return failure;
}

}  // namespace TestSupport
