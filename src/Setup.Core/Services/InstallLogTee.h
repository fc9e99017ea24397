#pragma once
// A progress sink that passes every line on and also appends it, with a UTC
// time stamp, to the log of this install:
// <install dir>/Logs/setup-install-yyyyMMdd-HHmmss.log, one line per report
// in the form "yyyy-MM-dd HH:mm:ss.fff" + two blanks + the line.
//
// The log is created 0640 (failure messages end up in it), opened for
// appending without following a link, and used only when it is a regular
// file of this process's user. When it cannot be opened the tee only forwards.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Support/Progress.h"

namespace Setup::Core::Services {

class InstallLogTee : public std::enable_shared_from_this<InstallLogTee> {
public:
    // Opens the install log and returns a tee around inner. Never fails.
    static std::shared_ptr<InstallLogTee> Wrap(Support::ProgressSink inner,
                                               const std::optional<std::string>& installDir);
    ~InstallLogTee();
    InstallLogTee(const InstallLogTee&) = delete;
    InstallLogTee& operator=(const InstallLogTee&) = delete;

    // Passes the line to the inner sink first, then appends it to the log.
    // A failed log write loses that line silently.
    void Report(const std::string& line);
    // Appends the run's last line to the log and closes it: lines reported
    // later are only passed on. The first call writes; later ones do nothing.
    void Close(const std::string& line);
    // A sink that reports through this tee (and keeps it alive).
    Support::ProgressSink AsSink();
    // The log file's path; empty when the tee writes no log.
    const std::string& LogPath() const { return logPath_; }

private:
    InstallLogTee(Support::ProgressSink inner, int logFd, std::string logPath);
    // Writes one stamped line; Gate is held.
    void Append(const std::string& line);

    Support::ProgressSink InnerSink;
    int LogWriter = -1;
    std::mutex Gate;
    std::string logPath_;
};

}  // namespace Setup::Core::Services
