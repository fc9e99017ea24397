#pragma once
#include <functional>
#include <string>

namespace Support {
// A line reporter: one call is one progress line. Called from any thread.
using ProgressSink = std::function<void(const std::string&)>;
}  // namespace Support
