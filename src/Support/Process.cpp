#include "Support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <termios.h>
#include <thread>

extern char** environ;

namespace Support {

std::string ShellQuote(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '\'';
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Close(); }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool IsExecutableFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Splits a stream into lines for a callback, keeping the unfinished tail.
struct LineSplitter {
    std::string pending;
    const std::function<void(const std::string&)>* sink = nullptr;

    void Feed(const char* data, size_t size) {
        if (!sink || !*sink) return;
        size_t start = 0;
        for (size_t i = 0; i < size; ++i) {
            if (data[i] != '\n') continue;
            pending.append(data + start, i - start);
            Emit();
            start = i + 1;
        }
        pending.append(data + start, size - start);
    }
    void Finish() {
        if (!sink || !*sink || pending.empty()) return;
        Emit();
    }
    void Emit() {
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        (*sink)(pending);
        pending.clear();
    }
};

std::vector<std::string> BuildEnvironment(const ProcessStartInfo& info, std::string& pathValue) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        bool replaced = false;
        for (const auto& [k, v] : info.Environment)
            if (k == name) replaced = true;
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [k, v] : info.Environment) env.push_back(k + "=" + v);
    const char* callerPath = ::getenv("PATH");
    pathValue = callerPath ? callerPath : "/usr/local/bin:/usr/bin:/bin";
    for (const auto& [k, v] : info.Environment)
        if (k == "PATH") pathValue = v;
    return env;
}

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE for the
// whole program: the signal is blocked on this thread and a pending one is
// consumed.
ssize_t WriteNoSigPipe(int fd, const char* data, size_t size) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t n = ::write(fd, data, size);
    int saved = errno;
    if (n < 0 && saved == EPIPE) {
        struct timespec zero{};
        while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

// Termination signals and the process groups of the running children.
std::atomic<int> receivedSignal{0};
// Set once the run's outcome is given: signals are then only noted.
std::atomic<bool> onlyNoteSignals{false};
// The interrupt handler of the current run and the pipe that wakes its
// watcher thread (write end; -1 until the first handler is set).
std::atomic<bool> interruptHandlerSet{false};
std::atomic<int> interruptPipe{-1};
std::mutex interruptLock;
std::function<bool(int)> interruptHandler;
std::array<std::atomic<pid_t>, 32> runningGroups{};
// Runners between their last look at receivedSignal before a spawn and the
// registration of the child's group (StartingChild).
std::atomic<int> childrenStarting{0};

void OnTerminationSignal(int sig) {
    int saved = errno;
    receivedSignal.store(sig);
    if (onlyNoteSignals.load()) {
        errno = saved;
        return;
    }
    // Read before the groups: a runner that has left this state has its
    // group registered, and one that has not yet entered it sees the signal
    // before it spawns.
    const bool starting = childrenStarting.load() > 0;
    bool forwarded = false;
    for (auto& group : runningGroups) {
        pid_t g = group.load();
        if (g > 0) {
            ::kill(-g, sig);
            forwarded = true;
        }
    }
    if (!forwarded && !starting) {
        // The run's interrupt handler ends it on the watcher thread; without
        // one the signal ends the program as it would have. A child being
        // started gets the signal from its runner once its group is known.
        int fd = interruptPipe.load();
        if (!interruptHandlerSet.load() || fd < 0 || ::write(fd, &sig, sizeof sig) != sizeof sig) {
            ::signal(sig, SIG_DFL);
            ::raise(sig);  // delivered when the handler returns
        }
    }
    errno = saved;
}

struct RunningGroup {
    std::atomic<pid_t>* slot = nullptr;
    explicit RunningGroup(pid_t pid) {
        for (auto& g : runningGroups) {
            pid_t empty = 0;
            if (g.compare_exchange_strong(empty, pid)) {
                slot = &g;
                break;
            }
        }
    }
    ~RunningGroup() {
        if (slot) slot->store(0);
    }
};

// A child being started: termination signals are held back in the calling
// thread from before the spawn until the child's group is registered
// (Registered), so that one arriving meanwhile is delivered with the group
// known and forwarded to it; the child's own mask is set by the spawn's
// attributes. A signal another thread takes meanwhile finds the child
// starting (childrenStarting) and is left to Registered, which forwards it.
class StartingChild {
public:
    StartingChild() {
        sigset_t termination;
        sigemptyset(&termination);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&termination, sig);
        pthread_sigmask(SIG_BLOCK, &termination, &callerMask_);
        childrenStarting.fetch_add(1);
    }
    ~StartingChild() { Leave(); }
    StartingChild(const StartingChild&) = delete;
    StartingChild& operator=(const StartingChild&) = delete;
    // The child's group is in runningGroups: a signal taken meanwhile goes
    // to it, and the caller's mask is back.
    void Registered(pid_t group) {
        if (!starting_) return;
        childrenStarting.fetch_sub(1);
        starting_ = false;
        if (int sig = receivedSignal.load()) ::kill(-group, sig);
        Leave();
    }

private:
    void Leave() {
        if (starting_) childrenStarting.fetch_sub(1);
        starting_ = false;
        if (masked_) pthread_sigmask(SIG_SETMASK, &callerMask_, nullptr);
        masked_ = false;
    }
    sigset_t callerMask_{};
    bool starting_ = true;
    bool masked_ = true;
};

// Gives the terminal to the child's group and takes it back. The child
// takes it itself before its program starts (AddTo), so the program never
// reads the terminal from the background (and is stopped); the caller gives
// it too (Give), as job-control shells do.
struct ForegroundTerminal {
    int tty = -1;
    pid_t previous = -1;
    bool handing = false;
    explicit ForegroundTerminal(bool wanted) {
        if (!wanted || !::isatty(0)) return;
        previous = ::tcgetpgrp(0);
        handing = previous == ::getpgrp();  // only when in the foreground ourselves
    }
    void AddTo(posix_spawn_file_actions_t& actions) const {
        if (handing) posix_spawn_file_actions_addtcsetpgrp_np(&actions, 0);
    }
    void Give(pid_t group) {
        if (!handing) return;
        Set(group);
        tty = 0;
    }
    ~ForegroundTerminal() {
        if (tty >= 0) Set(previous);
    }
    static bool Set(pid_t group) {
        // A background caller would be stopped by SIGTTOU for tcsetpgrp.
        sigset_t ttou, old;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        pthread_sigmask(SIG_BLOCK, &ttou, &old);
        bool ok = ::tcsetpgrp(0, group) == 0;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return ok;
    }
};

// How long output is still read after the child itself has exited: a
// grandchild left running with the pipes open must not hold the caller.
constexpr auto DrainGrace = std::chrono::seconds(2);
// How long an interrupted child has to end before its group is killed.
constexpr auto InterruptGrace = std::chrono::seconds(10);

}  // namespace

void ForwardTerminationSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

int ReceivedTerminationSignal() { return receivedSignal.load(); }

void NoteTerminationSignalsOnly() { onlyNoteSignals.store(true); }

RunInterrupted::RunInterrupted(int signal, std::string command)
    : std::runtime_error("the run was interrupted by signal " + std::to_string(signal) +
                         (command.empty() ? std::string() : " while `" + command + "` ran")),
      signal_(signal),
      command_(std::move(command)) {}

void ThrowIfInterrupted() {
    if (int sig = ReceivedTerminationSignal()) throw RunInterrupted(sig);
}

void ThrowIfCutShort(const ProcessResult& result, const std::string& program,
                     const std::vector<std::string>& arguments) {
    if (!result.InterruptSignal) return;
    throw RunInterrupted(result.InterruptSignal, result.Started ? ShownCommand(program, arguments) : std::string());
}

InterruptHandlerScope::InterruptHandlerScope(std::function<bool(int signal)> handler) {
    std::lock_guard lock(interruptLock);
    if (interruptPipe.load() < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        std::thread([readEnd = fds[0]] {
            int sig = 0;
            while (true) {
                ssize_t n = ::read(readEnd, &sig, sizeof sig);
                if (n == sizeof sig) break;
                if (n < 0 && errno == EINTR) continue;
                return;
            }
            // Held until the exit: the handler's scope cannot close beneath
            // it, and no second interrupt runs it again.
            interruptLock.lock();
            if (interruptHandler && !interruptHandler(sig)) {
                // The run had given its outcome: it ends by itself, with
                // that outcome's exit code.
                interruptLock.unlock();
                return;
            }
            ::_exit(128 + sig);
        }).detach();
        interruptPipe.store(fds[1]);
    }
    interruptHandler = std::move(handler);
    interruptHandlerSet.store(true);
}

InterruptHandlerScope::~InterruptHandlerScope() {
    std::lock_guard lock(interruptLock);
    interruptHandlerSet.store(false);
    interruptHandler = nullptr;
}

std::string Process::FindInPath(const std::string& program, const std::string& pathVariable) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return program;
    size_t start = 0;
    while (start <= pathVariable.size()) {
        size_t end = pathVariable.find(':', start);
        if (end == std::string::npos) end = pathVariable.size();
        std::string dir = pathVariable.substr(start, end - start);
        start = end + 1;
        // An empty or relative entry would run whatever lies in the current
        // directory.
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = dir + "/" + program;
        if (IsExecutableFile(candidate)) return candidate;
    }
    return {};
}

std::string ShownCommand(const std::string& program, const std::vector<std::string>& arguments) {
    std::string line;
    if (arguments.size() == 2 && arguments[0] == "-c" && (program == "/bin/sh" || program == "sh")) {
        line = arguments[1];
    } else {
        line = program.substr(program.rfind('/') + 1);
        for (const auto& argument : arguments) line += " " + argument;
    }
    // '<plain>' standing as a whole word loses its quotes.
    auto plain = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._-/:@+=,%", c) != nullptr;
    };
    auto boundary = [&](std::size_t at) { return at >= line.size() || line[at] == ' ' || line[at] == ';'; };
    std::string shown;
    for (std::size_t at = 0; at < line.size();) {
        if (line[at] == '\'' && (at == 0 || line[at - 1] == ' ')) {
            std::size_t end = at + 1;
            while (end < line.size() && plain(line[end])) ++end;
            if (end > at + 1 && end < line.size() && line[end] == '\'' && boundary(end + 1)) {
                shown.append(line, at + 1, end - at - 1);
                at = end + 1;
                continue;
            }
        }
        shown += line[at++];
    }
    return shown;
}

ProcessResult Process::RunShell(const std::string& commandLine, ProcessStartInfo info) {
    info.Program = "/bin/sh";
    info.Arguments = {"-c", commandLine};
    return Run(info);
}

ProcessResult Process::Run(const ProcessStartInfo& info) {
    ProcessResult result;
    const auto interruptedBeforeStart = [&] {
        const int sig = ReceivedTerminationSignal();
        if (sig == 0) return false;
        result.InterruptSignal = sig;
        result.StartError = "not started: the run was interrupted by signal " + std::to_string(sig);
        return true;
    };
    if (interruptedBeforeStart()) return result;
    std::string pathValue;
    std::vector<std::string> env = BuildEnvironment(info, pathValue);
    std::string program = FindInPath(info.Program, pathValue);
    if (program.empty()) {
        result.StartError = info.Program.empty() ? "no program given" : info.Program + ": not found in PATH";
        return result;
    }

    int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        result.StartError = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        result.StartError = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    Fd errRead(errPipe[0]), errWrite(errPipe[1]);
    Fd inRead, inWrite;
    if (info.StdinText) {
        if (::pipe2(inPipe, O_CLOEXEC) != 0) {
            result.StartError = std::string("pipe: ") + std::strerror(errno);
            return result;
        }
        inRead.fd = inPipe[0];
        inWrite.fd = inPipe[1];
    }

    StartingChild starting;
    // A signal that came since the first look.
    if (interruptedBeforeStart()) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (info.StdinText)
        posix_spawn_file_actions_adddup2(&actions, inRead.fd, 0);
    else if (!info.InheritStdin)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);
    if (info.PassFd >= 0) posix_spawn_file_actions_adddup2(&actions, info.PassFd, 3);
    // Nothing else of this process (sockets, logs, records) reaches a child.
    posix_spawn_file_actions_addclosefrom_np(&actions, info.PassFd >= 0 ? 4 : 3);
    if (!info.WorkingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, info.WorkingDirectory.c_str());
    ForegroundTerminal terminal(info.Foreground);
    // Only a child whose standard input is this process's terminal can take it.
    if (!info.StdinText && info.InheritStdin) terminal.AddTo(actions);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(info.Program.c_str()));
    for (const auto& a : info.Arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        result.StartError = program + ": " + std::strerror(rc);
        return result;
    }
    result.Started = true;
    RunningGroup running(pid);
    terminal.Give(pid);
    starting.Registered(pid);
    outWrite.Close();
    errWrite.Close();
    inRead.Close();
    if (inWrite.fd >= 0) ::fcntl(inWrite.fd, F_SETFL, O_NONBLOCK);

    const auto deadline = info.Timeout ? std::optional(Clock::now() + *info.Timeout) : std::nullopt;
    LineSplitter outLines{{}, &info.OnStdoutLine}, errLines{{}, &info.OnStderrLine};
    std::string_view toWrite = info.StdinText ? std::string_view(*info.StdinText) : std::string_view();
    if (inWrite.fd >= 0 && toWrite.empty()) inWrite.Close();

    bool reaped = false;
    bool pollFailed = false;
    int status = 0;
    std::optional<Clock::time_point> drainEnd, interruptEnd;
    std::vector<char> buffer(64 * 1024);

    auto drain = [&](Fd& fd, std::string& text, LineSplitter& lines) {
        for (;;) {
            ssize_t n = ::read(fd.fd, buffer.data(), buffer.size());
            if (n > 0) {
                if (info.CaptureOutput) text.append(buffer.data(), static_cast<size_t>(n));
                lines.Feed(buffer.data(), static_cast<size_t>(n));
                return;  // one read per readiness; poll again
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            lines.Finish();
            fd.Close();
            return;
        }
    };

    while (!(reaped && outRead.fd < 0 && errRead.fd < 0)) {
        if (!reaped) {
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) reaped = true;
        }
        if (reaped && outRead.fd < 0 && errRead.fd < 0) break;
        if (reaped) {
            if (!drainEnd) drainEnd = Clock::now() + DrainGrace;
            if (Clock::now() >= *drainEnd) {
                outLines.Finish();
                errLines.Finish();
                break;
            }
        }
        if (int sig = ReceivedTerminationSignal(); sig && !reaped) {
            result.InterruptSignal = sig;
            if (!interruptEnd) interruptEnd = Clock::now() + InterruptGrace;
            if (Clock::now() >= *interruptEnd) {
                ::kill(-pid, SIGKILL);
                interruptEnd = Clock::now() + std::chrono::hours(1);
            }
        }

        int waitMs = 100;
        if (outRead.fd < 0 && errRead.fd < 0) waitMs = 10;  // only the exit is awaited
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                result.TimedOut = true;
                break;
            }
            if (left < waitMs) waitMs = static_cast<int>(left);
        }

        pollfd fds[3];
        int count = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outRead.fd >= 0) { outIdx = count; fds[count++] = {outRead.fd, POLLIN, 0}; }
        if (errRead.fd >= 0) { errIdx = count; fds[count++] = {errRead.fd, POLLIN, 0}; }
        if (inWrite.fd >= 0) { inIdx = count; fds[count++] = {inWrite.fd, POLLOUT, 0}; }
        int ready = count ? ::poll(fds, static_cast<nfds_t>(count), waitMs) : (::usleep(waitMs * 1000), 0);
        if (ready < 0 && errno != EINTR) {
            pollFailed = true;
            break;
        }
        if (ready <= 0) continue;
        if (outIdx >= 0 && fds[outIdx].revents) drain(outRead, result.StdOut, outLines);
        if (errIdx >= 0 && fds[errIdx].revents) drain(errRead, result.StdErr, errLines);
        if (inIdx >= 0 && fds[inIdx].revents) {
            if (fds[inIdx].revents & (POLLERR | POLLHUP)) {
                inWrite.Close();
            } else {
                ssize_t n = WriteNoSigPipe(inWrite.fd, toWrite.data(), toWrite.size());
                if (n > 0) toWrite.remove_prefix(static_cast<size_t>(n));
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || toWrite.empty()) inWrite.Close();
            }
        }
    }

    if (pollFailed && !reaped) {
        // Nothing more can be read: the child must not be left behind.
        ::kill(-pid, SIGKILL);
        reaped = ::waitpid(pid, &status, 0) == pid;
    }
    if (int sig = ReceivedTerminationSignal()) result.InterruptSignal = sig;
    if (result.TimedOut) {
        result.Killed = !reaped;
        ::kill(-pid, SIGKILL);
        if (!reaped) {
            // SIGKILL is not refused; allow a grace period for the reaping.
            auto graceEnd = Clock::now() + std::chrono::seconds(5);
            while (!reaped && Clock::now() < graceEnd) {
                pid_t w = ::waitpid(pid, &status, WNOHANG);
                if (w == pid) reaped = true;
                else std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // Whatever the killed group still had in the pipes.
        for (Fd* fd : {&outRead, &errRead}) {
            if (fd->fd < 0) continue;
            ::fcntl(fd->fd, F_SETFL, O_NONBLOCK);
            std::string& text = fd == &outRead ? result.StdOut : result.StdErr;
            LineSplitter& lines = fd == &outRead ? outLines : errLines;
            for (int i = 0; i < 1024 && fd->fd >= 0; ++i) {
                ssize_t before = static_cast<ssize_t>(text.size());
                drain(*fd, text, lines);
                if (fd->fd >= 0 && static_cast<ssize_t>(text.size()) == before && info.CaptureOutput) break;
            }
            lines.Finish();
        }
    }
    result.ExitCode = reaped ? ExitCodeOf(status) : -1;
    return result;
}

}  // namespace Support
