#include "Support/Console.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <unistd.h>

namespace Support::Console {
namespace {
void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed stream is not the writer's problem
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Set once, under Lock(); the thread that ended standard output.
std::atomic<bool> outputEnded{false};
std::thread::id outputOwner;

// Whether the descriptor takes the calling thread's text; the caller holds
// Lock().
bool Takes(int fd) { return fd != 1 || !outputEnded.load() || outputOwner == std::this_thread::get_id(); }
}  // namespace

std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

void WriteLineLocked(int fd, std::string_view text) {
    if (!Takes(fd)) return;
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    WriteAll(fd, line.data(), line.size());
}

void WriteLine(int fd, std::string_view text) {
    std::lock_guard guard(Lock());
    WriteLineLocked(fd, text);
}

bool EndStandardOutputLocked() {
    if (outputEnded.load()) return false;
    outputOwner = std::this_thread::get_id();
    outputEnded.store(true);
    return true;
}

bool StandardOutputEnded() { return outputEnded.load(); }

void WriteRaw(int fd, std::string_view text) {
    std::lock_guard guard(Lock());
    if (!Takes(fd)) return;
    WriteAll(fd, text.data(), text.size());
}

}  // namespace Support::Console
