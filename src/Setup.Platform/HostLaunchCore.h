#pragma once
// How host programs are launched: executable test, the dotnet host, the
// account this installer runs as, and carrying the executable mode to copies.
#include <string>

namespace Orvantis::Common::HostRuntime {

struct HostLaunchCore {
    // False for a blank path or one that is not an existing file; otherwise
    // whether any of the owner, group or other execute bits is set.
    static bool IsExecutable(const std::string& path);
    // The first existing "dotnet" file under DOTNET_ROOT, each PATH entry and
    // the well-known install directories, in that order; empty when none.
    static std::string ResolveDotnetHost();
    // The passwd name of the effective user; "unknown" when it cannot be told.
    static std::string CurrentUserName();
    // When the source has an execute bit, gives the destination the source's
    // permission bits and returns true; otherwise changes nothing. Only the
    // 0777 bits travel: set-user-id, set-group-id and sticky bits never do.
    // Failures to read or set the mode throw std::filesystem::filesystem_error.
    static bool CarryExecutableMode(const std::string& source, const std::string& destination);
    // The same between two open files (no path is resolved, so no link is
    // followed); failures throw std::system_error.
    static bool CarryExecutableMode(int sourceFd, int destinationFd);
};

}  // namespace Orvantis::Common::HostRuntime
