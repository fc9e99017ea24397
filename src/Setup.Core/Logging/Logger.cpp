#include "Setup.Core/Logging/Logger.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "Orvantis.Diagnostics/LogProxy.h"
#include "Support/Console.h"
#include "Support/Paths.h"
#include "Support/Text.h"
#include "Support/Time.h"

namespace Setup::Core::Logging {
namespace {
std::string& PathSlot() {
    static std::string path;
    return path;
}

void AppendToFile(const std::string& path, const std::string& line) {
    // O_NONBLOCK: a FIFO planted at the day's log never holds the run.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0640);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open log file " + path);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::system_error(EINVAL, std::generic_category(), "Not a regular file: log file " + path);
    }
    const char* data = line.data();
    size_t size = line.size();
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "Cannot write log file " + path);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    ::close(fd);
}
}  // namespace

void Logger::Initialize(const std::optional<std::string>& directory) {
    std::filesystem::path base = directory ? std::filesystem::path(*directory)
                                           : std::filesystem::path(Support::Paths::ExecutableDirectory());
    auto logs = base / "logs";
    std::filesystem::create_directories(logs);
    auto file = logs / ("setup-" + Support::Time::FormatUtc("%Y%m%d") + ".log");
    std::lock_guard guard(Support::Console::Lock());
    PathSlot() = std::filesystem::absolute(file).string();
}

std::string Logger::LogFilePath() {
    std::lock_guard guard(Support::Console::Lock());
    return PathSlot();
}

std::string Logger::FormatLine(const std::string& level, const std::string& message) {
    // One line whatever the message holds: no forged lines, no terminal escapes.
    return Support::Time::RoundTripUtc() + " [" + level + "] " + Support::Text::EscapeControl(message);
}

int Logger::MapLevel(const std::string& level) {
    if (level == "WARN") return 3;
    if (level == "ERROR") return 4;
    return 2;
}

void Logger::Write(const std::string& level, const std::string& message) {
    auto line = FormatLine(level, message);
    {
        std::lock_guard guard(Support::Console::Lock());
        Support::Console::WriteLineLocked(1, line);
        const auto& path = PathSlot();
        if (!path.empty()) AppendToFile(path, line + "\n");
    }
    Orvantis::Diagnostics::LogProxy::Log("Setup", MapLevel(level), message);
}

}  // namespace Setup::Core::Logging
