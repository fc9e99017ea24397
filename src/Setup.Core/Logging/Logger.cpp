#include "Setup.Core/Logging/Logger.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <vector>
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

// The daily log is a record beside the run, never its judge: a log that
// cannot be opened or written (a full disk, a read-only directory, another
// user's file) is reported once on standard error, and the run goes on
// without it. Called with the console lock held.
void GiveUpOnLogFile(const std::string& path, const std::string& reason) {
    PathSlot().clear();
    Support::Console::WriteLineLocked(2, "setup: the daily log " + Support::Text::EscapeControl(path) +
                                             " cannot be written (" + Support::Text::EscapeControl(reason) +
                                             "); this run goes on without it.");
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
    auto file = std::filesystem::absolute(logs / ("setup-" + Support::Time::FormatUtc("%Y%m%d") + ".log")).string();
    std::error_code ec;
    std::filesystem::create_directories(logs, ec);
    std::lock_guard guard(Support::Console::Lock());
    if (ec) {
        GiveUpOnLogFile(file, ec.message());
        return;
    }
    PathSlot() = file;
}

std::string Logger::LogFilePath() {
    std::lock_guard guard(Support::Console::Lock());
    return PathSlot();
}

int Logger::MapLevel(const std::string& level) {
    if (level == "WARN") return 3;
    if (level == "ERROR") return 4;
    return 2;
}

void Logger::Write(const std::string& level, const std::string& message) {
    // A message of several lines (a diagnostics report, say) is written as
    // several log lines, each with its time and level, so none is forged.
    const std::string stamp = Support::Time::RoundTripUtc() + " [" + level + "] ";
    std::vector<std::string> lines;
    auto parts = Support::Text::Split(message, '\n');
    while (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    for (auto& part : parts) {
        if (!part.empty() && part.back() == '\r') part.pop_back();
        lines.push_back(stamp + Support::Text::EscapeControl(part));
    }
    {
        std::lock_guard guard(Support::Console::Lock());
        std::string text;
        for (const auto& line : lines) {
            Support::Console::WriteLineLocked(1, line);
            text += line + "\n";
        }
        const std::string path = PathSlot();
        if (!path.empty()) {
            try {
                AppendToFile(path, text);
            } catch (const std::system_error& e) {
                GiveUpOnLogFile(path, e.code().message());
            }
        }
    }
    Orvantis::Diagnostics::LogProxy::Log("Setup", MapLevel(level), message);
}

}  // namespace Setup::Core::Logging
