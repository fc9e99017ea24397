#pragma once
// The installer's line logger. A line is the UTC time (round-trip form with
// Z), " [LEVEL] " and the message; it is printed on standard output and
// appended to the day's log file "logs/setup-yyyyMMdd.log" beside the
// executable, under the process-wide console lock. A message of several
// lines gives one such line for each.
//
// The logger writes what it is given: callers pass only redacted text (no
// passwords, tokens, keys or connection-string secrets). It has no filter of
// its own.
//
// The log file is opened for each line with O_APPEND|O_NOFOLLOW and created
// with mode 0640: root appends to it, so a planted symbolic link must not
// redirect the write and other local users must not read it.
#include <optional>
#include <string>

namespace Setup::Core::Logging {

class Logger {
public:
    // Sets the log file path under directory (none: the executable's
    // directory) and creates "logs" there. A log that cannot be made or
    // written is reported once on standard error; lines then go to standard
    // output only and the run goes on.
    static void Initialize(const std::optional<std::string>& directory = std::nullopt);
    static void Write(const std::string& level, const std::string& message);
    static void Info(const std::string& message) { Write("INFO", message); }
    static void Warn(const std::string& message) { Write("WARN", message); }
    static void Error(const std::string& message) { Write("ERROR", message); }
    static int MapLevel(const std::string& level);
    // The log file's full path; empty before Initialize.
    static std::string LogFilePath();
};

}  // namespace Setup::Core::Logging
