#include "Setup.Core/Input/PortPlanner.h"

#include "Setup.Core/Install/InstallManifestWriter.h"
#include "Setup.Platform/Net/PortUtil.h"
#include "Support/Text.h"

namespace Setup::Core::Input {

using Setup::Platform::Net::PortUtil;

PortOwnershipVerdict PortPlanner::ClassifyOwnership(int port, const std::string& installRoot, bool reinstall,
                                                    std::optional<std::string>& detail,
                                                    const RecordedPortLookup& lookup) {
    detail.reset();
    try {
        std::optional<std::string> bindError;
        if (PortUtil::IsPortAvailable(port) && PortUtil::TryBindTcp(port, bindError)) return PortOwnershipVerdict::Free;
        if (Support::Text::IsBlank(installRoot)) return PortOwnershipVerdict::Foreign;
        if (!PortUtil::IsPortAvailable(port) && PortUtil::IsPortFreeOrOwnedByInstall(port, installRoot)) {
            std::optional<std::string> exe;
            if (PortUtil::TryGetListenerProcessPath(port, exe) && exe)
                detail = "listener runs from '" + *exe + "', under the install root";
            else
                detail = "listener runs from under '" + installRoot + "'";
            return PortOwnershipVerdict::OwnedByInstallListener;
        }
        std::optional<std::string> instance;
        const bool recorded =
            reinstall && (lookup ? lookup(installRoot, port, instance)
                                 : Install::InstallManifestWriter::IsPortRecordedByInstall(installRoot, port, instance));
        if (recorded) {
            detail = "recorded as its own port by the install manifest of instance '" + instance.value_or("") +
                     "' under '" + installRoot + "' (accepted because a reinstall was requested)";
            return PortOwnershipVerdict::RecordedByInstall;
        }
    } catch (...) {
        detail.reset();
    }
    return PortOwnershipVerdict::Foreign;
}

}  // namespace Setup::Core::Input
