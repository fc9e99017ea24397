#pragma once
// A small host tree as a framework install leaves it: the three host
// directories with their launchers, the Web Portal's shipped
// "appsettings.json", the instance's "instance.json" naming a version, and
// "Orvantis.Gate.dll" in the instance's pool. Laid out with plain paths, so
// call it inside a sandbox (or below a temporary directory).
#include <map>
#include <string>

#include "Setup.Core/Serialization/Records/FrameworkCategoryKind.h"

namespace TestSupport {

struct HostTreeShape {
    std::string InstanceName = "Default";
    // Launchers as executable scripts; otherwise as ".dll" files run through
    // the dotnet host.
    bool Executables = false;
    // Written into "instance.json" as Framework.Version; empty: no file.
    std::string PoolVersion = "1.4.2";
    bool GateInPool = true;
};

// The Web Portal's shipped configuration: keys the install does not own
// ("Logging", "Settings:Theme", "Settings:StaticFiles") and stale owned ones.
extern const char* const kShippedWebSettings;

// Lays the tree out below installDir (an existing "Web/appsettings.json" is
// kept) and returns the host directories as
// the framework install reports them.
std::map<Setup::Core::Install::FrameworkCategoryKind, std::string> LayOutHostTree(const std::string& installDir,
                                                                                 const HostTreeShape& shape = {});

}  // namespace TestSupport
