#pragma once
// Reading a stored install manifest ("<root>/Setup/instance-<name>.json"):
// the install road, the uninstall and the settings instances share all read
// it through here.
#include <optional>
#include <string>

#include "Setup.Core/Serialization/Records/InstallManifest.h"

namespace Setup::Core::Install {

// The manifest at path, or none when it is missing, blank or unreadable
// (malformed, a member of the wrong kind, the literal null). A leading UTF-8
// byte order mark is skipped. Never throws.
std::optional<InstallManifest> TryReadStoredManifest(const std::string& path);

}  // namespace Setup::Core::Install
