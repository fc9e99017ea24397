// Preloaded (LD_PRELOAD) into a run of the built binary to hold it at its
// exit: after main() has returned and everything the program tears down on
// the way out, since exit handlers run in reverse order of registration and
// this one is registered before main() starts. Or, with
// SETUP_TEST_HOLD_AT=first-line, right after its first write to standard
// output (its first line), before the write returns.
//
// Or, with SETUP_TEST_HOLD_AT=after:<text>, after the first line on standard
// output that holds <text>: the thread that wrote it is held once it has let
// the output lock go (at its next unlock of a mutex), so that every other
// thread may write meanwhile. A signal there does not let it on at once: it
// is held on until another thread has written the run's result (the record,
// a standard output line holding "success", or the failure block on
// standard error), and the program's _exit waits, up to two seconds, for
// that thread's next line on standard output. Whatever the held thread would
// write once the result is out so comes before the exit, every time. Let go
// by its release file instead, the thread goes on at once.
//
// Or, with SETUP_TEST_HOLD_AT=created:<text>, right after the run made a file
// (an openat with O_CREAT and O_EXCL, as the atomic writer makes its
// temporary file) whose name holds <text>, before the call returns: the
// first such file, or the n-th with "created:<text>#<n>".
//
// SETUP_TEST_EXIT_HOLD names a directory the run can write. At the hold
// point the hold writes "<dir>/held", then waits until "<dir>/release"
// exists, a signal handler of the program has run, or two minutes have
// passed. So that the signal a test sends there reaches the waiting thread
// (and no other), SIGINT, SIGTERM and SIGHUP stay blocked in every thread
// from the start and are let through from the moment the hold waits (and,
// in the thread that held, from its end). None of the variables reaches the
// programs the run starts.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char held[4096];
char release[4096];
// Set while the first line is still to be held.
bool holdFirstLine = false;

// The hold after a file was made: the text its name holds, and how many
// such files are still to be made before the one held.
char createdText[1024];
int createdLeft = 0;

// The hold after a line: the text, and how far it got.
char afterText[1024];
enum AfterLine : int { Off, Armed, Claimed, Written, Holding, LetOn };
int afterLine = Off;
pthread_t heldThread;
// Another thread wrote the result; the held thread wrote again once let on.
int resultOut = 0;
int wroteAgain = 0;

int Load(const int& value) { return __atomic_load_n(&value, __ATOMIC_SEQ_CST); }
void Store(int& value, int to) { __atomic_store_n(&value, to, __ATOMIC_SEQ_CST); }

bool Holds(const void* data, size_t size, const char* text) {
    return ::memmem(data, size, text, std::strlen(text)) != nullptr;
}

void Pause(int milliseconds) {
    const timespec pause{0, milliseconds * 1000L * 1000L};
    ::nanosleep(&pause, nullptr);
}

void TerminationSignals(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
}

// True when the release file ended the hold.
bool Hold() {
    const int fd = ::open(held, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    sigset_t letThrough;
    sigprocmask(SIG_SETMASK, nullptr, &letThrough);
    sigdelset(&letThrough, SIGINT);
    sigdelset(&letThrough, SIGTERM);
    sigdelset(&letThrough, SIGHUP);
    struct stat st {};
    const timespec pause{0, 10 * 1000 * 1000};
    bool released = false;
    for (int turn = 0; turn < 12000 && !(released = ::stat(release, &st) == 0); ++turn) {
        // A handled signal, pending before or arriving during the pause, ends it.
        if (::ppoll(nullptr, 0, &pause, &letThrough) < 0 && errno == EINTR) break;
    }
    // The pause ends with the signals blocked again: what the handler left
    // pending (the signal raised again under its default action, say) is
    // delivered now, as it would have been without the hold.
    sigset_t termination;
    TerminationSignals(termination);
    sigprocmask(SIG_UNBLOCK, &termination, nullptr);
    return released;
}

__attribute__((constructor)) void Register() {
    const char* dir = std::getenv("SETUP_TEST_EXIT_HOLD");
    const bool wanted = dir && *dir;
    if (wanted) {
        std::snprintf(held, sizeof held, "%s/held", dir);
        std::snprintf(release, sizeof release, "%s/release", dir);
    }
    const char* at = std::getenv("SETUP_TEST_HOLD_AT");
    const bool firstLine = at && std::strcmp(at, "first-line") == 0;
    const bool after = at && std::strncmp(at, "after:", 6) == 0 && at[6];
    if (after) std::snprintf(afterText, sizeof afterText, "%s", at + 6);
    const bool created = at && std::strncmp(at, "created:", 8) == 0 && at[8];
    if (created) {
        std::snprintf(createdText, sizeof createdText, "%s", at + 8);
        char* count = std::strrchr(createdText, '#');
        const int nth = count ? std::atoi(count + 1) : 1;
        if (count) *count = '\0';
        createdLeft = wanted ? (nth > 0 ? nth : 1) : 0;
    }
    ::unsetenv("SETUP_TEST_EXIT_HOLD");
    ::unsetenv("SETUP_TEST_HOLD_AT");
    ::unsetenv("LD_PRELOAD");
    if (!wanted) return;
    sigset_t termination;
    TerminationSignals(termination);
    sigprocmask(SIG_BLOCK, &termination, nullptr);
    if (firstLine) holdFirstLine = true;
    else if (after) afterLine = Armed;
    else if (!created) std::atexit([] { Hold(); });
}

// The held thread, once the output lock is let go: held until the signal,
// then until the result is out (or until its release).
void HoldUntilTheResult() {
    if (!Hold())
        for (int turn = 0; turn < 10000 && !Load(resultOut); ++turn) Pause(1);
    Store(afterLine, LetOn);
}

// Notes what a write to standard output or standard error means to the
// hold after a line.
void NoteWrite(int fd, const void* data, size_t size) {
    int state = Load(afterLine);
    if (state == Off || (fd != 1 && fd != 2)) return;
    if (state == Armed) {
        if (fd == 1 && Holds(data, size, afterText) &&
            __atomic_compare_exchange_n(&afterLine, &state, Claimed, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            heldThread = pthread_self();
            Store(afterLine, Written);
        }
        return;
    }
    if (state < Written) return;
    if (pthread_equal(pthread_self(), heldThread)) {
        if (state == LetOn && fd == 1) Store(wroteAgain, 1);
        return;
    }
    if ((fd == 1 && Holds(data, size, "\"success\"")) || (fd == 2 && Holds(data, size, "Setup could not continue.")))
        Store(resultOut, 1);
}

}  // namespace

// Every write of the program goes through here: the first one to standard
// output is held once it is written.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    const ssize_t written = next(fd, data, size);
    const int saved = errno;
    if (fd == 1 && __atomic_exchange_n(&holdFirstLine, false, __ATOMIC_SEQ_CST)) Hold();
    if (written > 0) NoteWrite(fd, data, static_cast<size_t>(written));
    errno = saved;
    return written;
}

// A file made whose name holds the text: the n-th such is held once made.
extern "C" int openat(int dirFd, const char* path, int flags, ...) {
    using OpenAt = int (*)(int, const char*, int, ...);
    static OpenAt next = nullptr;
    OpenAt call = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
    if (!call) {
        call = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, "openat"));
        __atomic_store_n(&next, call, __ATOMIC_RELEASE);
    }
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    const int fd = call(dirFd, path, flags, mode);
    if (fd >= 0 && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && Load(createdLeft) > 0 &&
        std::strstr(path, createdText) && __atomic_sub_fetch(&createdLeft, 1, __ATOMIC_SEQ_CST) == 0) {
        const int saved = errno;
        Hold();
        errno = saved;
    }
    return fd;
}

// The thread that wrote the line is held as it lets the output lock go.
// (Resolved without a guarded static: the guard itself may unlock a mutex.)
extern "C" int pthread_mutex_unlock(pthread_mutex_t* mutex) noexcept {
    using Unlock = int (*)(pthread_mutex_t*);
    static Unlock next = nullptr;
    Unlock unlock = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
    if (!unlock) {
        unlock = reinterpret_cast<Unlock>(dlsym(RTLD_NEXT, "pthread_mutex_unlock"));
        __atomic_store_n(&next, unlock, __ATOMIC_RELEASE);
    }
    const int result = unlock(mutex);
    int written = Written;
    if (Load(afterLine) == Written && pthread_equal(pthread_self(), heldThread) &&
        __atomic_compare_exchange_n(&afterLine, &written, Holding, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        const int saved = errno;
        HoldUntilTheResult();
        errno = saved;
    }
    return result;
}

// The exit waits for the line the let-on thread writes next, if any.
extern "C" void _exit(int status) {
    using Exit = void (*)(int);
    static const Exit next = reinterpret_cast<Exit>(dlsym(RTLD_NEXT, "_exit"));
    for (int turn = 0; turn < 1000 && Load(afterLine) == Holding; ++turn) Pause(1);
    if (Load(afterLine) == LetOn)
        for (int turn = 0; turn < 200 && !Load(wroteAgain); ++turn) Pause(10);
    next(status);
    __builtin_unreachable();
}
