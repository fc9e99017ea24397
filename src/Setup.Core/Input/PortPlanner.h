#pragma once
// Port planning for an install. For now: who holds a port (free, this
// installation, or someone else).
#include <functional>
#include <optional>
#include <string>

namespace Setup::Core::Input {

enum class PortOwnershipVerdict : int {
    Free = 0,
    OwnedByInstallListener = 1,
    RecordedByInstall = 2,
    Foreign = 3,
};

struct PortPlanner {
    // Whether an install manifest under the install directory records the
    // port as one of its own; on true, instanceName names that instance.
    using RecordedPortLookup =
        std::function<bool(const std::string& installDir, int port, std::optional<std::string>& instanceName)>;

    // Free when no listener uses the port and a loopback bind succeeds;
    // Foreign for a blank install root; OwnedByInstallListener when the
    // listener runs from under the root; RecordedByInstall on a reinstall when
    // the lookup finds the port in a manifest of the root; else Foreign. The
    // detail is set for verdicts 1 and 2 only. Never throws.
    // Without a lookup, the install manifests of the root are asked
    // (InstallManifestWriter::IsPortRecordedByInstall).
    static PortOwnershipVerdict ClassifyOwnership(int port, const std::string& installRoot, bool reinstall,
                                                  std::optional<std::string>& detail,
                                                  const RecordedPortLookup& lookup = {});
};

}  // namespace Setup::Core::Input
