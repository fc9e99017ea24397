#pragma once
// The instance fingerprint file ("Cache/instance.fingerprint"): read by the
// install road and by the uninstall.
#include <optional>
#include <string>

namespace Setup::Core::Install {

// The GUID stored at path in hyphenated lower-case form; none when the path is
// blank, the file is missing or unreadable, or its text is no GUID. Below
// installRoot no link is followed in any component. Never throws.
std::optional<std::string> TryReadInstanceFingerprint(const std::optional<std::string>& path,
                                                      const std::string& installRoot = {});

}  // namespace Setup::Core::Install
