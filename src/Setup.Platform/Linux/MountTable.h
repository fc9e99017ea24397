#pragma once
// The mounts this process sees, as the kernel lists them for its own mount
// namespace ("<proc>/self/mountinfo").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Setup::Platform::Linux::MountTable {

// The mount points of a mountinfo text, in its order: the fifth field of
// each line, with the kernel's octal escapes ("\040" for a space, ...)
// turned back into their characters. Lines of fewer fields are passed over.
std::vector<std::string> ParseMountPoints(std::string_view mountinfo);

// The mount points at path or below it (path taken lexically, without a
// trailing "/"); none when the mount table cannot be read.
std::optional<std::vector<std::string>> MountPointsAtOrBelow(const std::string& path);

}  // namespace Setup::Platform::Linux::MountTable
