#pragma once
// Whether an instance name and an instance's uninstall script may be used by
// a run as root: shared by the uninstall command and the in-process remover.
#include <optional>
#include <string>

#include "Support/Beneath.h"

namespace Setup::Core::Install {

// A name that could leave the install root once it is joined to a path ("/",
// "\", "..", a control character).
bool IsUnsafeInstanceName(const std::string& name);

// Opens the script for root to run: every directory from "/" down is root's
// and not writable by group or others (unless sticky), no component is a
// link, it lies under the install root and the script is root's and written
// by root alone. The descriptor is what runs; an empty one with why set when
// the script is not trusted.
Support::UniqueFd OpenTrustedScript(const std::string& scriptPath, const std::string& installRoot, std::string& why);

// Whether path (not followed if it is a link) still names the file that the
// descriptor from OpenTrustedScript holds. The trust check proved that only
// root can change any component of the path, so a script found here is run
// by its path: it sees its own path as $0 and BASH_SOURCE.
bool NamesCheckedScript(const std::string& path, int fd);

// Why root must not run the script (it is not a regular file, or it or a
// directory up to the install root is not root's alone, or it does not lie
// under the install root); none when it may.
std::optional<std::string> UntrustedScriptReason(const std::string& scriptPath, const std::string& installRoot);

}  // namespace Setup::Core::Install
