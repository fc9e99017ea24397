#include "Support/Console.h"

#include <cerrno>
#include <string>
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
}  // namespace

std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

void WriteLineLocked(int fd, std::string_view text) {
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

void WriteRaw(int fd, std::string_view text) {
    std::lock_guard guard(Lock());
    WriteAll(fd, text.data(), text.size());
}

}  // namespace Support::Console
