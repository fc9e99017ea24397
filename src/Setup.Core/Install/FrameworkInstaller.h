#pragma once
// Framework installer operations. Here: the consistency checks that refuse a
// release whose binaries and packages disagree before anything is deployed.
// Each writes nothing and stops the install only with setup error 6.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Setup.Core/Install/FrameworkPackageManifest.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

struct FrameworkInstaller {
    // The platform's own assemblies in the flat Binaries listing and in the
    // embedded NuGet packages (their chosen lib/ folder) must be the same set.
    static void VerifyPlatformAssemblyCoverage(const std::string& nugetPackagesDir, const std::string& binariesDir,
                                               const std::string& version, const Support::ProgressSink& progress);

    // Some channel must carry the third-party assemblies: the payload's
    // NugetLibs / runtimes trees or flat foreign assemblies, or foreign
    // packages in the manifest.
    static void ResolveForeignClosureChannel(
        const std::string& binariesDir,
        const std::optional<Serialization::List<FrameworkManifestNuGetPackage>>& packages,
        const Support::ProgressSink& progress);

    // The manifest packages that the layout's entries name, in entry order.
    static std::vector<FrameworkManifestNuGetPackage> ResolveLayoutPackages(const FrameworkPackageManifest& manifest,
                                                                            const FrameworkManifestPayloadLayout& layout);

    // Files below dir at any depth; 0 when it does not exist.
    static int CountFiles(const std::string& dir);
    // "*.dll" files directly in dir whose names are not platform-owned.
    static int CountFlatForeignAssemblies(const std::string& dir);
    static bool IsOrvantisOwnedPackageId(std::string_view id);
    // Platform-owned and not "OV_": in effect "Orvantis." names.
    static bool IsCrossChannelComparable(std::string_view fileName);
};

}  // namespace Setup::Core::Install
