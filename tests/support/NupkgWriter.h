#pragma once
// Generates ".nupkg" fixtures: a root .nuspec with the given identity plus
// any entries (lib/ folders, runtimes/ assets, hostile names).
#include <string>
#include <vector>

#include "ZipWriter.h"

namespace TestSupport {

// A .nuspec document in the usual NuGet namespace.
std::string NuspecXml(const std::string& id, const std::string& version);

// Writes dir/fileName (default "{id}.{version}.nupkg") holding "{id}.nuspec"
// ("package.nuspec" for an id with a path separator)
// and entries; returns the path.
std::string WriteNupkg(const std::string& dir, const std::string& id, const std::string& version,
                       const std::vector<ZipFixtureEntry>& entries, std::string fileName = "");

}  // namespace TestSupport
