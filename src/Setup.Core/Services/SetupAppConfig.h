#pragma once
// The setup configuration file "appsettings.json" beside the executable:
// sections "Framework", "Offline", "Seed", "SetupCrypto", "Deploy" and
// "Mode", applied key by key onto the install options. A key of the wrong
// JSON kind is skipped; a missing, unreadable or not strictly valid file is
// ignored as a whole.
#include <optional>
#include <string>

#include "Setup.Core/Input/InstallationOptions.h"

namespace Setup::Core::Services {

struct SetupAppConfig {
    // Throws std::invalid_argument for a null options object, and
    // std::runtime_error when the top-level value is not an object or a web
    // portal port is not a 32-bit integer.
    static void Apply(Input::InstallationOptions* options, const std::optional<std::string>& path);
    static void Apply(Input::InstallationOptions& options, const std::optional<std::string>& path) { Apply(&options, path); }
};

}  // namespace Setup::Core::Services
