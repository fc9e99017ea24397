/*
 * A progress sink that passes each line to an inner sink and also appends it, timestamped, to a
 * per-run log under the install directory's Logs folder. Wrap opens the file, or runs without one
 * when that fails, and returns the tee in a shared_ptr. AsSink then hands out a callable that
 * keeps the tee alive. Report forwards a line and appends it under Gate; Close appends a last line
 * and closes the descriptor, after which appends do nothing.
 */
#include "Setup.Core/Services/InstallLogTee.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "Support/Beneath.h"
#include "Support/Text.h"
#include "Support/Time.h"

namespace Setup::Core::Services {
namespace {
constexpr mode_t kLogMode = 0640;

// Opens the log for appending below the install root; -1 for a link in any
// component, a non-regular file or a file that another user could have
// planted.
int OpenLog(const Support::BeneathRoot& root, const std::string& rel) {
    Support::UniqueFd fd;
    try {
        fd = root.OpenAppend(rel, kLogMode);
    } catch (...) {
        return -1;
    }
    struct stat st {};
    // A file not owned by the effective user is refused. The mode is reset to 0640 whatever the
    // file had before.
    if (::fstat(fd.Get(), &st) != 0 || st.st_uid != ::geteuid() || ::fchmod(fd.Get(), kLogMode) != 0) return -1;
    return fd.Release();
}
}  // namespace

InstallLogTee::InstallLogTee(Support::ProgressSink inner, int logFd, std::string logPath)
    : InnerSink(std::move(inner)), LogWriter(logFd), logPath_(std::move(logPath)) {}

InstallLogTee::~InstallLogTee() {
    if (LogWriter >= 0) ::close(LogWriter);
}

std::shared_ptr<InstallLogTee> InstallLogTee::Wrap(Support::ProgressSink inner,
                                                   const std::optional<std::string>& installDir) {
    int fd = -1;
    std::string path;
    try {
        if (!Support::Text::IsBlank(installDir.value_or(""))) {
            std::filesystem::create_directories(*installDir);
            const Support::BeneathRoot root(*installDir);
            root.CreateDirectories("Logs");
            // The name carries the UTC time to the second, so two runs in the same second append
            // to one file.
            const std::string rel = "Logs/setup-install-" + Support::Time::FormatUtc("%Y%m%d-%H%M%S") + ".log";
            path = root.Display(rel);
            fd = OpenLog(root, rel);
        }
    } catch (...) {
        fd = -1;
    }
    // Without an open file the path is cleared, so callers show no log line.
    if (fd < 0) path.clear();
    return std::shared_ptr<InstallLogTee>(new InstallLogTee(std::move(inner), fd, std::move(path)));
}

void InstallLogTee::Report(const std::string& line) {
    // The inner sink runs outside the lock; only file writes are serialised.
    if (InnerSink) InnerSink(line);
    std::lock_guard lock(Gate);
    Append(line);
}

void InstallLogTee::Close(const std::string& line) {
    std::lock_guard lock(Gate);
    Append(line);
    if (LogWriter >= 0) ::close(LogWriter);
    LogWriter = -1;
}

void InstallLogTee::Append(const std::string& line) {
    if (LogWriter < 0) return;
    try {
        const std::string stamp = Support::Time::FormatUtcMilliseconds("%Y-%m-%d %H:%M:%S") + "  ";
        std::string text;
        // Every line of a block shares one timestamp, and control characters are escaped so a line
        // cannot split in the log.
        if (const auto* lines = Support::ProgressBlock::LinesOf(line))
            for (const auto& part : *lines) text += stamp + Support::Text::EscapeControl(part) + "\n";
        else
            text = stamp + Support::Text::EscapeControl(line) + "\n";
        // One write per line on an O_APPEND descriptor; a short or failed
        // write only loses (part of) this line.
        ssize_t n;
        // Only EINTR is retried; any other failure drops the line silently.
        do {
            n = ::write(LogWriter, text.data(), text.size());
        } while (n < 0 && errno == EINTR);
    } catch (...) {
    }
}

Support::ProgressSink InstallLogTee::AsSink() {
    return [self = shared_from_this()](const std::string& line) { self->Report(line); };
}

}  // namespace Setup::Core::Services
