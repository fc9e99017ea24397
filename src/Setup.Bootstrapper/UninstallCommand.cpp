#include "Setup.Bootstrapper/Program.h"
#include "Setup.Core/Logging/Logger.h"
#include "Support/Guid.h"

namespace Setup::Bootstrapper {

// The uninstall command. Until it exists it refuses to run and says so.
int Program::RunUninstallAsync(const OptionMap& map) {
    bool json = map.contains("json");
    auto correlationId = Support::NewGuid();
    const std::string message = "The uninstall command is not built yet: nothing was removed.";
    Setup::Core::Logging::Logger::Error(message);
    WriteResult(json, correlationId, false, "UNINSTALL_FAILED", message);
    WriteFatal("UNINSTALL_FAILED", message, correlationId, json);
    return 1;
}

}  // namespace Setup::Bootstrapper
