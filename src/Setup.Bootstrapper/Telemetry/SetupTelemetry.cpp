#include "Setup.Bootstrapper/Telemetry/SetupTelemetry.h"

namespace Setup::Bootstrapper {
bool SetupTelemetry::TryInitialize(const std::string&, bool) { return false; }
void SetupTelemetry::Shutdown() {}
}  // namespace Setup::Bootstrapper
