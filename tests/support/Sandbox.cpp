/*
 * Runs the built setup binary and test bodies as root inside Linux namespaces. IsolateTestProcess
 * puts the whole test program, once, in private network and mount namespaces with its own /tmp and
 * loopback up. Each Sandbox makes a temporary root holding a copy of /etc and empty directories
 * for chosen host paths, and records (sandbox directory, host path) pairs in mounts_. RunIsolated
 * binds those pairs inside a dedicated forked child, in a fresh mount and PID namespace, before
 * running a command or body. RunArgv, RunInNamespace and DriveTerminal all fork, call RunIsolated
 * and collect the exit status. HostPath maps a path as the run sees it to the file the test can
 * reach.
 */
#include "TestPaths.h"
#include "Sandbox.h"

#include "Support/Process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <pty.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace TestSupport {
namespace {
// Empty private directories mounted over the host's. /etc is a copy instead.
const char* kPrivateDirs[] = {"/opt",  "/var/lib", "/var/log",   "/var/backups", "/var/mail",
                              "/var/tmp", "/home", "/root", "/run", "/usr/local", "/srv"};
// Unit directories that are not under /etc or /run (on a merged /usr,
// /lib/systemd/system is the same directory as /usr/lib/systemd/system).
const char* kUnitDirs[] = {"/usr/lib/systemd/system", "/lib/systemd/system"};
// The fakes directory comes first, so its tools shadow system tools of the same name. The macro
// must expand to a string literal for the concatenation to compile.
const char* kFakesPath = SETUP_TEST_FAKES_DIR ":/usr/sbin:/usr/bin:/sbin:/bin";

// Any nonzero value counts as failure; the status from std::system is not decoded further.
void Check(int rc, const std::string& what) {
    if (rc != 0) throw std::runtime_error("sandbox: " + what + " failed");
}

// Used in forked children. _exit skips atexit handlers and the inherited stdio buffers, so stderr
// is flushed by hand first; 125 marks a failure of the sandbox setup itself.
[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
    std::fflush(stderr);
    ::_exit(125);
}

// A new directory with the mode and owner of the host directory it stands for.
void MakeLike(const std::string& dir, const char* like) {
    // The mode is masked with 07777, keeping setuid and sticky bits. A failed chown is ignored,
    // and when the host directory is missing the copy gets 0755.
    fs::create_directories(dir);
    struct stat st {};
    if (::stat(like, &st) == 0) {
        ::chmod(dir.c_str(), st.st_mode & 07777);
        if (::chown(dir.c_str(), st.st_uid, st.st_gid) != 0) {}
    } else {
        ::chmod(dir.c_str(), 0755);
    }
}

// The trailing slash keeps sibling prefixes apart: Below("/tmp/a", "/tmp") is true, Below("/tmpx",
// "/tmp") is false. A dir of "/" contains every absolute path.
bool Below(const std::string& path, const std::string& dir) {
    return path == dir || path.rfind(dir == "/" ? dir : dir + "/", 0) == 0;
}

// The checkout's own trees the tests read while they run: the sources (with
// the stand-ins, the samples and the scripts) and the build. Resolved once,
// at start, on the host's file system; outermost only.
const std::vector<std::string>& CheckoutTrees() {
    // The static initialiser runs once, on first use. weakly_canonical resolves symlinks in the
    // existing part of the path, and on error the configured string is kept unchanged.
    static const std::vector<std::string> trees = [] {
        std::vector<std::string> all;
        for (const char* dir : {SETUP_TEST_SOURCE_DIR, SETUP_TEST_BUILD_DIR}) {
            std::error_code ec;
            auto real = fs::weakly_canonical(dir, ec);
            all.push_back(ec ? std::string(dir) : real.string());
        }
        std::vector<std::string> outermost;
        for (auto& t : all) {
            // A tree that lies inside the other is dropped. For example, a build at /w/src/build
            // inside a source at /w/src leaves only /w/src. The find check drops exact duplicates,
            // which the o != t test lets through.
            bool inner = std::any_of(all.begin(), all.end(), [&](auto& o) { return o != t && Below(t, o); });
            if (!inner && std::find(outermost.begin(), outermost.end(), t) == outermost.end()) outermost.push_back(t);
        }
        return outermost;
    }();
    return trees;
}

// The checkout's trees a mount over `dir` would hide, each held open so it
// can be bound back at its own path once the mount is made: a checkout under
// /tmp stays reachable below every private /tmp.
struct HeldTree {
    std::string Path;
    // An O_PATH descriptor on the tree, or -1 when opening failed; BindBack reports the latter.
    int Fd = -1;
};

// Must be called before the mount over dir, because once the mount is made the descriptors are the
// only way left to reach the hidden trees.
std::vector<HeldTree> HoldTreesBelow(const std::string& dir) {
    std::vector<HeldTree> held;
    for (auto& t : CheckoutTrees())
        if (Below(t, dir)) held.push_back({t, ::open(t.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)});
    return held;
}

// Binds each held tree back at its path (the directories up to it made as
// mount points). Returns what failed, empty on success; the descriptors are closed.
std::string BindBack(std::vector<HeldTree>& held) {
    std::string failed;
    for (auto& h : held) {
        std::error_code ec;
        // On the freshly mounted, empty file system the path is created as a mount point. The
        // error is checked together with the mount below.
        fs::create_directories(h.Path, ec);
        // A bind from /proc/self/fd/N mounts the directory the descriptor refers to, even though
        // its path is now covered.
        const std::string from = "/proc/self/fd/" + std::to_string(h.Fd);
        // MS_REC carries along any mounts nested inside the tree.
        if (h.Fd < 0 || ec || ::mount(from.c_str(), h.Path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            failed += (failed.empty() ? "" : ", ") + h.Path;
        // Each descriptor is closed whether or not its bind succeeded, and marked -1 so it is not
        // closed twice.
        if (h.Fd >= 0) ::close(h.Fd);
        h.Fd = -1;
    }
    return failed;
}

}  // namespace

// Follows the shell convention: exit 3 gives 3, death by SIGKILL (9) gives 137, and a stopped or
// other status gives -1.
int StatusCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The pointers point into texts, so they stay valid only while texts lives unchanged. The trailing
// nullptr is what execve expects at the end of argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (auto& t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

void IsolateTestProcess() {
    auto fail = [](const char* what) {
        std::fprintf(stderr, "test isolation: %s failed: %s (tests run as root)\n", what, std::strerror(errno));
        std::exit(1);
    };
    // A checkout below a directory every sandboxed run replaces would vanish
    // from those runs (the stand-ins on PATH, the samples): say so once, here,
    // rather than fail test by test.
    std::vector<std::string> replaced = {"/etc", "/tmp"};
    replaced.insert(replaced.end(), std::begin(kPrivateDirs), std::end(kPrivateDirs));
    for (auto* d : kUnitDirs) {
        std::error_code ec;
        auto real = fs::canonical(d, ec);
        replaced.push_back(ec ? std::string(d) : real.string());
    }
    for (auto& tree : CheckoutTrees())
        for (auto& dir : replaced)
            if (dir == "/tmp" ? tree == dir : Below(tree, dir)) {
                std::fprintf(stderr,
                             "test isolation: the checkout tree %s lies in %s, which the test sandbox replaces; "
                             "clone and build the project elsewhere (e.g. below /mnt or /tmp)\n",
                             tree.c_str(), dir.c_str());
                std::exit(1);
            }
    // The new network namespace holds only a loopback interface, which starts down; it is raised
    // at the end.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) fail("unshare of network and mount namespaces");
    // Recursive MS_PRIVATE stops the mounts made from here on from propagating back to the host's
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making mounts private");
    // Taken before the tmpfs covers /tmp, while the checkout is still reachable by path.
    auto held = HoldTreesBelow("/tmp");
    // mode=1777 gives the usual world-writable sticky /tmp; nosuid and nodev limit what files
    // placed there can do.
    if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) fail("tmpfs on /tmp");
    if (auto failed = BindBack(held); !failed.empty()) {
        std::fprintf(stderr, "test isolation: the checkout below /tmp could not be bound back into the private /tmp (%s): %s\n",
                     failed.c_str(), std::strerror(errno));
        std::exit(1);
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) fail("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) fail("reading loopback flags");
    // The current flags are read first and ORed, so only the up and running bits change.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) fail("bringing loopback up");
    ::close(s);
}

bool InCheckout(const std::string& path) {
    const auto& trees = CheckoutTrees();
    return std::any_of(trees.begin(), trees.end(), [&](const std::string& t) { return Below(path, t); });
}

std::string ShQuote(const std::string& w) { return Support::ShellQuote(w); }

// A missing or unreadable file yields an empty string rather than an error.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits on '\n'. A last line without a newline is still kept, a trailing newline adds no empty
// line, and a '\r' stays part of its line.
std::vector<std::string> RunResult::StdoutLines() const {
    std::vector<std::string> lines;
    std::stringstream ss(Stdout);
    std::string line;
    while (std::getline(ss, line)) lines.push_back(line);
    return lines;
}

std::vector<nlohmann::ordered_json> RunResult::JsonObjects() const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& line : StdoutLines()) {
        if (line.empty() || line[0] != '{') continue;
        // Exceptions are turned off, so a malformed line becomes a discarded value and is skipped
        // instead of throwing.
        auto j = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.is_object()) out.push_back(std::move(j));
    }
    return out;
}

// The last object with a "success" key wins, so progress lines printed earlier do not count.
std::optional<nlohmann::ordered_json> RunResult::Result() const {
    std::optional<nlohmann::ordered_json> last;
    for (auto& j : JsonObjects())
        if (j.contains("success")) last = j;
    return last;
}

// Yields "<no result>" when no result object exists, and "<no code>" when the result has no "code"
// key.
std::string Code(const RunResult& r) {
    const auto result = r.Result();
    return result ? result->value("code", "<no code>") : std::string("<no result>");
}

std::vector<std::string> RunResult::ProgressMessages() const {
    std::vector<std::string> out;
    for (auto& j : JsonObjects())
        if (j.value("type", "") == "progress") out.push_back(j.value("message", ""));
    return out;
}

Sandbox::Sandbox(bool copySetup) {
    char tmpl[] = "/tmp/setup-sandbox-XXXXXX";
    // mkdtemp creates the directory with mode 0700; the chmod opens it so that runs dropped to
    // nobody can reach paths below it.
    if (!::mkdtemp(tmpl)) throw std::runtime_error("sandbox: mkdtemp failed");
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    // cp -a keeps the owners, modes and links of the host's /etc; the destination is shell-quoted
    // because std::system goes through the shell.
    Check(std::system(("cp -a /etc " + ShQuote(root_ + "/etc")).c_str()), "copy of /etc");
    // mounts_ holds (sandbox directory, path seen inside) pairs, which MountPrivateDirs binds and
    // HostPath maps, in this order.
    mounts_.emplace_back(root_ + "/etc", "/etc");
    // Only the test's own units exist in the sandbox.
    fs::remove_all(root_ + "/etc/systemd/system");
    MakeLike(root_ + "/etc/systemd/system", "/etc/systemd/system");
    for (auto* d : kPrivateDirs) {
        struct stat st {};
        // A host directory that does not exist has no mount point to bind over, so it gets no
        // private copy.
        if (::stat(d, &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // never created on the host
        MakeLike(root_ + d, d);
        mounts_.emplace_back(root_ + d, d);
    }
    // What nginx -t, nginx's pid file and systemd detection expect to find.
    for (auto* d : {"/var/lib/nginx", "/var/log/nginx", "/run/systemd/system", "/run/lock"})
        fs::create_directories(root_ + d);
    ::chmod((root_ + "/run/lock").c_str(), 01777);
    // /usr/local is covered by an empty private copy, so its usual subdirectories are made here.
    for (auto* d : {"bin", "sbin", "lib", "share", "etc", "include", "src"})
        fs::create_directories(root_ + "/usr/local/" + d);
    std::set<std::string> seen;
    for (auto* d : kUnitDirs) {
        std::error_code ec;
        auto real = fs::canonical(d, ec);
        // On a merged /usr both unit directories resolve to the same real directory, and the set
        // skips the second. For example, /lib/systemd/system becomes /usr/lib/systemd/system,
        // which is already taken.
        if (ec || !fs::is_directory(real) || !seen.insert(real.string()).second) continue;
        auto mine = root_ + "/units" + real.string();
        MakeLike(mine, d);
        mounts_.emplace_back(mine, real.string());
    }
    fs::create_directories(FakeStateDir());
    ::chmod(FakeStateDir().c_str(), 0700);
    fs::create_directories(root_ + "/fake-state-nobody");
    ::chmod((root_ + "/fake-state-nobody").c_str(), 0700);
    // Runs dropped to nobody (uid and gid 65534) get their own state directory that they own,
    // since they cannot write the root-only one.
    if (::chown((root_ + "/fake-state-nobody").c_str(), 65534, 65534) != 0)
        throw std::runtime_error("sandbox: chown of the unprivileged state directory failed");
    fs::create_directories(BinDir());
    // create_directories applies the umask, so each level of the binary's path is set to 0755
    // explicitly.
    for (auto* d : {"/app", "/app/x", "/app/x/y", "/app/x/y/bin"}) ::chmod((root_ + d).c_str(), 0755);
    if (copySetup) {
        fs::copy_file(SETUP_TEST_BINARY, SetupPath(), fs::copy_options::overwrite_existing);
        ::chmod(SetupPath().c_str(), 0755);
    }
}

Sandbox::~Sandbox() {
    std::error_code ec;
    // Setting SETUP_TEST_KEEP_SANDBOX leaves the tree for inspection; removal errors are swallowed
    // by ec.
    if (!root_.empty() && !std::getenv("SETUP_TEST_KEEP_SANDBOX")) fs::remove_all(root_, ec);
}

std::string Sandbox::BinDir() const { return root_ + "/app/x/y/bin"; }
std::string Sandbox::SetupPath() const { return BinDir() + "/setup"; }

// Picks the mount with the longest matching prefix. For example, with (root/etc, /etc) recorded,
// "/etc/nginx/nginx.conf" maps to root + "/etc/nginx/nginx.conf". A path under no mount is
// returned unchanged, as a host path.
std::string Sandbox::HostPath(const std::string& p) const {
    auto under = [&](const std::string& prefix) {
        return p == prefix || p.rfind(prefix + "/", 0) == 0;
    };
    // /lib/systemd/system may be written through the /lib link.
    std::string q = p;
    if (under("/lib/systemd/system")) {
        std::error_code ec;
        auto real = fs::canonical("/lib/systemd/system", ec);
        // For example, on a merged /usr, "/lib/systemd/system/a.service" becomes
        // "/usr/lib/systemd/system/a.service" before the lookup.
        if (!ec) q = real.string() + p.substr(std::string("/lib/systemd/system").size());
    }
    const std::pair<std::string, std::string>* best = nullptr;
    for (auto& m : mounts_) {
        bool in = q == m.second || q.rfind(m.second + "/", 0) == 0;
        if (in && (!best || m.second.size() > best->second.size())) best = &m;
    }
    if (!best) return p;
    return best->first + q.substr(best->second.size());
}

void Sandbox::WriteFile(const std::string& insidePath, const std::string& content, unsigned mode) const {
    auto host = HostPath(insidePath);
    // Missing parent directories are created, including ones not in the sandbox copy.
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
    ::chmod(host.c_str(), mode);
}

std::string Sandbox::ReadFile(const std::string& insidePath) const { return ReadWholeFile(HostPath(insidePath)); }

bool Sandbox::Exists(const std::string& insidePath) const {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink still counts as existing.
    return fs::exists(fs::symlink_status(HostPath(insidePath), ec));
}

// Runs in a child of the test program that nothing else uses; only system
// calls (the test program may hold other threads' locks at fork time).
void Sandbox::MountPrivateDirs() const {
    // CLONE_NEWPID moves only children forked afterwards into the new PID namespace, which is why
    // RunIsolated forks a process 1 next.
    if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) Die("unshare of mount and process namespaces");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("making mounts private");
    // Any failed bind ends the child with exit 125 and names the target path.
    for (auto& [from, to] : mounts_)
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) Die(to.c_str());
}

// Retries while execve fails with ETXTBSY (the binary still open for writing, as when another
// thread is copying it): up to 1000 tries 10 ms apart, about 10 s. It returns on any other error
// or when the tries run out, leaving the caller to report.
void Sandbox::ExecBinary(char* const argv[], char* const envp[]) {
    const timespec pause{0, 10 * 1000 * 1000};
    for (int tries = 0; tries < 1000; ++tries) {
        ::execve(argv[0], argv, envp);
        if (errno != ETXTBSY) return;
        ::nanosleep(&pause, nullptr);
    }
}

int Sandbox::RunIsolated(const std::function<int()>& fn) const {
    MountPrivateDirs();
    pid_t init = ::fork();
    if (init < 0) Die("fork");
    if (init == 0) {
        // Process 1 of the new namespace: when it ends, the kernel kills
        // whatever the run left behind. It dies with the caller.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A fresh /proc shows the new PID namespace's processes rather than the host's.
        if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) Die("mount of /proc");
        pid_t worker = ::fork();
        if (worker < 0) Die("fork");
        if (worker == 0) {
            // Resets any SIGTERM disposition inherited from the test program, so SIGTERM ends the
            // worker with the default action.
            std::signal(SIGTERM, SIG_DFL);
            ::_exit(fn());
        }
        for (;;) {
            int status = 0;
            // Waiting on -1 also reaps the orphans that are reparented to this process 1.
            pid_t done = ::waitpid(-1, &status, 0);
            if (done == worker) ::_exit(StatusCode(status));
            // An error other than EINTR (ECHILD, for instance) ends process 1 with 125.
            if (done < 0 && errno != EINTR) ::_exit(125);
        }
    }
    int status = 0;
    // Retries only on EINTR; the status is then decoded as in the other waits.
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {}
    return StatusCode(status);
}

std::vector<std::string> Sandbox::Environment(const RunOptions& options) const {
    // A map keeps each key once and in sorted order. HOME is /root, which inside the sandbox is
    // the empty private copy.
    std::map<std::string, std::string> vars = {
        {"PATH", kFakesPath}, {"HOME", "/root"}, {"LANG", "C.UTF-8"},
        {"SETUP_FAKE_STATE", options.AsNobody ? root_ + "/fake-state-nobody" : FakeStateDir()}};
    for (auto& [k, v] : options.Env) vars[k] = v;  // the test's own values win
    std::vector<std::string> env;
    for (auto& [k, v] : vars) env.push_back(k + "=" + v);
    return env;
}

RunResult Sandbox::RunArgv(const std::vector<std::string>& argvIn, const RunOptions& options) const {
    // The counter gives each run in this process its own .runN.in, .out and .err files under the
    // root.
    static int counter = 0;
    std::string tag = root_ + "/.run" + std::to_string(++counter);
    std::ofstream(tag + ".in", std::ios::binary) << options.Stdin;
    std::vector<std::string> env = Environment(options);
    std::vector<std::string> argv = argvIn;
    // The argv and envp arrays are built before the fork, so the child has no allocation to make
    // before execve.
    auto a = Pointers(argv);
    auto e = Pointers(env);
    std::string in = tag + ".in", out = tag + ".out", err = tag + ".err";
    bool nobody = options.AsNobody;

    // Flushes every stdio buffer before fork, so the child cannot write pending output a second
    // time.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("sandbox: fork failed");
    if (pid == 0) {
        int fi = ::open(in.c_str(), O_RDONLY);
        int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // This happens before RunIsolated; a failure here exits the forked child with 125 via Die.
        if (fi < 0 || fo < 0 || fe < 0) Die("opening the run's files");
        ::dup2(fi, 0);
        ::dup2(fo, 1);
        ::dup2(fe, 2);
        // This process and the namespace's first one never exec: descriptors
        // other threads hold open (a binary being copied) must not live on here.
        ::close_range(3, ~0U, 0);
        ::_exit(RunIsolated([&]() -> int {
            // Order matters: supplementary groups and gid are dropped first, because after setuid
            // to nobody the process may no longer change them.
            if (nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                Die("dropping to nobody");
            ExecBinary(a.data(), e.data());
            // Reached only when ExecBinary returned, and reports the path with the errno of the
            // last execve.
            Die(a[0]);
        }));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.TimeoutSeconds);
    int status = 0;
    bool timedOut = false;
    for (;;) {
        // Polls with WNOHANG every 5 ms instead of blocking, so the deadline can be enforced.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);  // its namespace's first process dies with it, and so does the rest
            ::waitpid(pid, &status, 0);
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    RunResult r;
    // 124 marks a timeout, kept apart from the 137 that StatusCode would give for the SIGKILL.
    r.ExitCode = timedOut ? 124 : StatusCode(status);
    // Output is read from the files after the run ends; the .run files stay in the root and
    // ListTree skips them.
    r.Stdout = ReadWholeFile(out);
    r.Stderr = ReadWholeFile(err);
    return r;
}

RunResult Sandbox::Run(const std::vector<std::string>& args, const RunOptions& options) const {
    std::vector<std::string> argv = {SetupPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunArgv(argv, options);
}

RunResult Sandbox::Shell(const std::string& commandLine, const RunOptions& options) const {
    return RunArgv({"/bin/sh", "-c", commandLine}, options);
}

void Sandbox::RunInNamespace(const std::function<void()>& body) const { RunInNamespace(body, NamespaceOptions{}); }

// Lists every path below the root, relative to it and sorted. Only top-level names beginning with
// ".run" are skipped, which are the run files.
std::vector<std::string> Sandbox::ListTree() const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().string().substr(root_.size() + 1);
        if (rel.rfind(".run", 0) == 0) continue;
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void Sandbox::RunInNamespace(const std::function<void()>& body, const NamespaceOptions& options) const {
    // root_/tmp is made before the fork, in the test program, so it exists as the bind source.
    if (options.PrivateTmp) fs::create_directories(root_ + "/tmp");
    std::fflush(nullptr);
    pid_t pid = ::fork();
    // Runs in the test program: on a failed fork the assertion returns from this function.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string state = FakeStateDir();
        ::_exit(RunIsolated([&]() -> int {
            int code = 0;
            try {
                ::setenv("PATH", kFakesPath, 1);
                ::setenv("SETUP_FAKE_STATE", state.c_str(), 1);
                // Last: the sandbox root itself lies below /tmp.
                if (options.PrivateTmp) {
                    // As in IsolateTestProcess, the trees are held before the bind hides them.
                    auto held = HoldTreesBelow("/tmp");
                    if (::mount((root_ + "/tmp").c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0)
                        throw std::runtime_error("bind mount over /tmp failed");
                    if (auto failed = BindBack(held); !failed.empty())
                        throw std::runtime_error("binding the checkout back below the private /tmp failed: " + failed);
                }
                // On timeout SIGALRM's default action ends the worker, which the parent's wait
                // reports as death by a signal.
                if (options.TimeoutSeconds > 0) ::alarm(static_cast<unsigned>(options.TimeoutSeconds));
                // The child carries the test's earlier results: only what the
                // body itself adds decides its exit status, so each case of a
                // table reports on its own.
                const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
                const ::testing::TestResult* result = test != nullptr ? test->result() : nullptr;
                // Counts the parts recorded before the body. For example, with 3 earlier parts and
                // 2 new passing ones, only indices 3 and 4 are checked, and the exit code is 0.
                const int earlier = result != nullptr ? result->total_part_count() : 0;
                body();
                if (result == nullptr) {
                    // With no current test, falls back to HasFailure.
                    code = ::testing::Test::HasFailure() ? 1 : 0;
                } else {
                    for (int i = earlier; i < result->total_part_count(); ++i)
                        if (result->GetTestPartResult(i).failed()) code = 1;
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "sandbox child: %s\n", e.what());
                // An escaping exception is reported as exit 2, kept apart from the 1 for failed
                // assertions.
                code = 2;
            }
            // Flushes now, because the process ends through _exit, which skips the stdio flush.
            std::fflush(nullptr);
            return code;
        }));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The mount points the child made for the checkout, now empty again.
    if (options.PrivateTmp)
        for (auto& tree : CheckoutTrees())
            if (Below(tree, "/tmp"))
                for (fs::path at = root_ + tree; at != fs::path(root_ + "/tmp") && ::rmdir(at.c_str()) == 0;)
                    at = at.parent_path();
    // A child ended by a signal, such as SIGALRM after the timeout, fails here.
    ASSERT_TRUE(WIFEXITED(status)) << "sandbox child died by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the test body failed inside the sandbox (see its output above)";
}

RunResult Sandbox::RunOnTerminal(const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& answers,
                                 const RunOptions& options,
                                 const std::function<void(size_t)>& beforeAnswer) const {
    std::vector<std::string> argv = {SetupPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = Environment(options);
    // Appended after the merged environment, so a TERM in options.Env adds a second entry.
    env.push_back("TERM=xterm");
    return DriveTerminal(*this, argv, env, "", answers, options.TimeoutSeconds, beforeAnswer);
}

// forkpty makes the pseudo-terminal the child's controlling terminal and its stdin, stdout and
// stderr. The run's output and errors therefore arrive mixed in result.Stdout, and Stderr stays
// empty.
RunResult DriveTerminal(const Sandbox& sb, const std::vector<std::string>& argvIn,
                        const std::vector<std::string>& envIn, const std::string& cwd,
                        const std::vector<std::pair<std::string, std::string>>& answers, int timeoutSeconds,
                        const std::function<void(size_t)>& beforeAnswer) {
    std::vector<std::string> argv = argvIn, env = envIn;
    auto a = Pointers(argv);
    auto e = Pointers(env);
    std::fflush(nullptr);
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        // The terminal session starts here; the run inherits it inside the sandbox.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        // Descriptors other threads hold open (a binary being copied) must
        // not live on here while the sandbox is set up.
        ::close_range(3, ~0U, 0);
        ::_exit(sb.RunIsolated([&]() -> int {
            Sandbox::ExecBinary(a.data(), e.data());
            // Reached only when ExecBinary returned, that is when execve failed.
            return 127;
        }));
    }
    RunResult result;
    // next indexes answers in order. searchFrom starts each search after the previous match, so
    // one prompt is never answered twice. For example, two "Name?" answers need two occurrences in
    // the output.
    size_t next = 0, searchFrom = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Killing the forked child takes down process 1 through its death signal, and with it the
        // whole namespace; the exit code then becomes 137.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd fd{master, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        // Nothing to read yet (time up, or a signal): never block in read,
        // or a run waiting for an answer nobody gives holds the test forever.
        if (ready <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the child has closed the terminal
        result.Stdout.append(buffer, static_cast<size_t>(n));
        // Several questions can arrive in one read.
        while (next < answers.size()) {
            auto at = result.Stdout.find(answers[next].first, searchFrom);
            if (at == std::string::npos) break;
            if (beforeAnswer) beforeAnswer(next);
            // "\r" is the Enter key a terminal sends.
            std::string reply = answers[next].second + "\r";
            (void)!::write(master, reply.data(), reply.size());
            searchFrom = at + answers[next].first.size();
            ++next;
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child was either reaped normally or killed above, so waitpid does not block for long.
    result.ExitCode = StatusCode(status);
    return result;
}

}  // namespace TestSupport
