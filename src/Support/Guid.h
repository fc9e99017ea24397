#pragma once
#include <string>

namespace Support {
// A random identifier in its 36-character lower-case hyphenated form
// (8-4-4-4-12 hex digits), from the system's cryptographic random source.
std::string NewGuid();
// True for the 36-character hyphenated form (either letter case).
bool IsGuid(const std::string& text);
}  // namespace Support
