#pragma once
// Logging hook: called after every logger line. Empty in this program; other
// hosts of the platform plug their sinks in here.
#include <any>
#include <map>
#include <string>

namespace Orvantis::Diagnostics {

enum class LogLevel : int { Trace = 0, Debug = 1, Information = 2, Warning = 3, Error = 4, Critical = 5 };

struct LogProxy {
    static void Log(const std::string& category, int level, const std::string& message,
                    const std::map<std::string, std::any>* properties = nullptr);
};

}  // namespace Orvantis::Diagnostics
