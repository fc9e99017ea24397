#pragma once
#include <string>

namespace Support::Paths {
// The full path of the running executable and the directory that holds it.
std::string ExecutablePath();
std::string ExecutableDirectory();
}  // namespace Support::Paths
