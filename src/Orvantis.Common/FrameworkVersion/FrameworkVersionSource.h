#pragma once
// Finds the framework version installed in an instance: the anchor assembly
// in the NuGet pool, the legacy framework directory, then the two marker
// files. Nothing here throws; whatever cannot be read counts as Unknown.
#include <string>

#include "Orvantis.Common/FrameworkVersion/FrameworkVersionTag.h"

namespace Orvantis::Common::FrameworkVersion {

class FrameworkVersionSource {
public:
    // The first known tag of: NugetLibs payloads, legacy framework payloads,
    // "framework.version", "active-framework.txt" (all below R/Version).
    static FrameworkVersionTag ResolveInstance(const std::string& instanceRoot);

    // The anchor package's directory below NugetLibs: only "v1" when it
    // exists, else the highest of every version directory.
    static FrameworkVersionTag ResolveFromNugetLibsPayloads(const std::string& nugetLibsDir);
    // The highest version of every anchor assembly anywhere below dir.
    static FrameworkVersionTag ReadHighestAnchorStampBelow(const std::string& dir);
    // The highest version of the anchor assembly in each direct subdirectory.
    static FrameworkVersionTag ResolveFromFrameworkPayloads(const std::string& frameworkDir);
    static FrameworkVersionTag ReadAssemblyFile(const std::string& path);
    static FrameworkVersionTag ReadMarkerFile(const std::string& path);
    static FrameworkVersionTag ReadActiveFrameworkFile(const std::string& path);

    // Build metadata stripped; "1.0.0" and "1.0.0.0" are unversioned builds.
    static FrameworkVersionTag FromInformationalVersion(const std::string& text, FrameworkVersionOrigin origin);
    // Everything before the first "+".
    static std::string StripBuildMetadata(const std::string& text);
    // "[v]major[.minor[.revision[...]]]", each part 0..2^31-1 in plain digits.
    static bool TryParse(const std::string& text, FrameworkVersionOrigin origin, FrameworkVersionTag& tag);
};

}  // namespace Orvantis::Common::FrameworkVersion
