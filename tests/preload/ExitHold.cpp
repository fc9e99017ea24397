// Preloaded (LD_PRELOAD) into a run of the built binary to hold it at its
// exit: after main() has returned and everything the program tears down on
// the way out, since exit handlers run in reverse order of registration and
// this one is registered before main() starts. Or, with
// SETUP_TEST_HOLD_AT=first-line, right after its first write to standard
// output (its first line), before the write returns.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char held[4096];
char release[4096];
// Set while the first line is still to be held.
bool holdFirstLine = false;

void TerminationSignals(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
}

void Hold() {
    const int fd = ::open(held, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    sigset_t letThrough;
    sigprocmask(SIG_SETMASK, nullptr, &letThrough);
    sigdelset(&letThrough, SIGINT);
    sigdelset(&letThrough, SIGTERM);
    sigdelset(&letThrough, SIGHUP);
    struct stat st {};
    const timespec pause{0, 10 * 1000 * 1000};
    for (int turn = 0; turn < 12000 && ::stat(release, &st) != 0; ++turn) {
        // A handled signal, pending before or arriving during the pause, ends it.
        if (::ppoll(nullptr, 0, &pause, &letThrough) < 0 && errno == EINTR) break;
    }
    // The pause ends with the signals blocked again: what the handler left
    // pending (the signal raised again under its default action, say) is
    // delivered now, as it would have been without the hold.
    sigset_t termination;
    TerminationSignals(termination);
    sigprocmask(SIG_UNBLOCK, &termination, nullptr);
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
    ::unsetenv("SETUP_TEST_EXIT_HOLD");
    ::unsetenv("SETUP_TEST_HOLD_AT");
    ::unsetenv("LD_PRELOAD");
    if (!wanted) return;
    sigset_t termination;
    TerminationSignals(termination);
    sigprocmask(SIG_BLOCK, &termination, nullptr);
    if (firstLine) holdFirstLine = true;
    else std::atexit(Hold);
}

}  // namespace

// Every write of the program goes through here: the first one to standard
// output is held once it is written.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    const ssize_t written = next(fd, data, size);
    if (fd == 1 && __atomic_exchange_n(&holdFirstLine, false, __ATOMIC_SEQ_CST)) {
        const int saved = errno;
        Hold();
        errno = saved;
    }
    return written;
}
