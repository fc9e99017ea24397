#include "Setup.Bootstrapper/Program.h"
#include "Setup.Core/Logging/Logger.h"
#include "Support/Guid.h"

namespace Setup::Bootstrapper {

// The install command. Until its steps exist it ends every run as a failed
// install and says so, so that no run can report a false success.
int Program::RunInstallAsync(const std::vector<std::string>&, const OptionMap& map) {
    bool json = map.contains("json");
    auto correlationId = Support::NewGuid();
    const std::string message = "The install command is not built yet: no install steps can run.";
    Setup::Core::Logging::Logger::Error(message);
    WriteResult(json, correlationId, false, "INSTALL_ERROR", message);
    WriteFatal("INSTALL_ERROR", message, correlationId, json);
    return 1;
}

}  // namespace Setup::Bootstrapper
