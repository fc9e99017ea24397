/*
 * Gives the fixed nginx layout and commands for this host, plus a text form for messages.
 */
#include "Setup.Platform/Web/NginxPaths.h"

#include "Setup.Platform/HostPaths.h"

namespace Setup::Platform::Web {

const NginxPaths& NginxPaths::Resolve() {
    // Built once, on the first call; the language makes that initialisation thread-safe, and every
    // caller receives a reference to this one object.
    static const NginxPaths paths{
        .Available = true,
        .Binary = "nginx",
        .ConfDirectory = std::string(HostPaths::NginxSitesAvailable),
        .EnabledDirectory = std::string(HostPaths::NginxSitesEnabled),
        .TestArgs = "nginx -t",
        .ReloadArgs = "systemctl reload nginx",
        .LogDirectory = std::string(HostPaths::NginxLogDirectory),
        .UnavailableReason = std::nullopt,
    };
    return paths;
}

std::string NginxPaths::ToString() const {
    // An absent optional prints as empty text, so in this output absent and empty cannot be told
    // apart.
    return "NginxPaths { Available = " + std::string(Available ? "True" : "False") + ", Binary = " + Binary +
           ", ConfDirectory = " + ConfDirectory + ", EnabledDirectory = " + EnabledDirectory.value_or("") +
           ", TestArgs = " + TestArgs + ", ReloadArgs = " + ReloadArgs + ", LogDirectory = " + LogDirectory +
           ", UnavailableReason = " + UnavailableReason.value_or("") + " }";
}

}  // namespace Setup::Platform::Web
