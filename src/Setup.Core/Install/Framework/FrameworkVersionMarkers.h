#pragma once
// The two version marker files in an instance's "Version" directory, written
// by both framework installers after the pool ledger, and the previous
// version they read back before overwriting them.
#include <optional>
#include <string>

#include "Setup.Core/Serialization/Records/FrameworkReleaseDto.h"

namespace Setup::Core::Install::FrameworkVersionMarkers {

// "active-framework.txt" (the version text, no line feed) and
// "framework.version" (the marker, indented JSON), both UTF-8 without BOM,
// each replacing its file atomically.
void Write(const std::string& versionDir, const FrameworkVersionMarker& marker);

// The "version" string of versionDir/framework.version; none when the file is
// missing or unreadable, is not JSON, or has no string member "version".
std::optional<std::string> ReadCurrentVersion(const std::string& versionDir);

}  // namespace Setup::Core::Install::FrameworkVersionMarkers
