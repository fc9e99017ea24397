#pragma once
// The framework's NuGet packages in an instance's pool: the choice of a
// package's target-framework folder, and the expansion of ".nupkg" files
// into the pool root `nugetsRoot` ("{install}/Apps/Instance/{instance}/
// Version/Current/Nugets"):
//   NugetPkgs/{package file name}          a verified copy of each package
//   NugetLibs/{id}/{version}/{file name}   the chosen target framework's .dll files
//   runtimes/{rid}/{...}                   the packages' runtime assets
// Everything is written below nugetsRoot only, through a no-follow tree
// writer; ids and versions must be safe path segments.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Progress.h"

#include "Orvantis.Common/Zip/ZipReader.h"

namespace Orvantis::Common::InstanceLayout {

// A refusal of the payload (the installer turns it into setup error 6).
class NuGetPayloadException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One package the framework manifest declares; a blank Sha256 skips the
// digest check.
struct NuGetPackageExpectation {
    std::string Id;
    std::string Version;
    std::string Sha256;
};

struct NuGetRuntimeAssetPlacement {
    std::vector<std::string> RuntimeIdentifiers;  // sorted ordinally ignoring case
    std::vector<std::string> Files;
    // No runtime assets (none in the package, or none requested).
    static const NuGetRuntimeAssetPlacement Empty;
};

struct NuGetPackagePlacement {
    std::string Id;       // as the .nuspec spells it
    std::string Version;  // as the .nuspec spells it
    std::string SourcePath;
    std::string StoredPackagePath;
    std::string LibraryDirectory;
    std::optional<std::string> TargetFramework;
    std::vector<std::string> Files;  // stored copy, libraries, runtime assets
    NuGetRuntimeAssetPlacement RuntimeAssets;
    std::int32_t Outcome = 0;  // 0 installed, 1 skipped (stored without managed libraries)
};

struct NuGetPayloadInstallResult {
    std::string PackagesDirectory;
    std::string LibrariesDirectory;
    std::string RuntimesDirectory;  // empty when runtime assets were not requested
    std::vector<NuGetPackagePlacement> Placements;
    std::vector<std::string> Files;

    std::vector<NuGetPackagePlacement> Installed() const;
    std::vector<NuGetPackagePlacement> Skipped() const;
    std::size_t RuntimeAssetFileCount() const;
    std::vector<std::string> RuntimeIdentifiers() const;
};

struct NuGetPackageIdentity {
    std::string Id;
    std::string Version;
};

struct NuGetPayloadLayout {
    // The rank of one lib/ folder name such as net8.0, netstandard2.0, net472.
    struct TargetFrameworkRank {
        std::string Name;
        std::int32_t Score = 0;
        std::int32_t Major = 0;
        std::int32_t Minor = 0;
        std::int32_t Patch = 0;
        std::int32_t HasNoPlatformSuffix = 0;
        bool AboveCeiling = false;
        bool Recognised = false;

        static TargetFrameworkRank Parse(std::string_view name);
        // Negative, zero or positive as this ranks below, level with or above other.
        int CompareTo(const TargetFrameworkRank& other) const;
    };

    // The folder whose libraries the hosts (running on net10.0) use; none for
    // an empty list. Never throws on odd names.
    static std::optional<std::string> SelectTargetFramework(const std::vector<std::string>& names,
                                                            const Support::ProgressSink& sink = {});

    // Verifies and expands the "*.nupkg" files directly in packageSourceDir
    // into nugetsRoot. expectations may be absent or empty (nothing verified).
    // Throws NuGetPayloadException for a refusal, std::invalid_argument for a
    // blank argument; archive, file-system and XML errors propagate.
    // knownDigests: package file path -> the lower-case SHA-256 its bytes had
    // when the caller wrote them (an extraction that hashed while writing);
    // such a package is checked against that digest and copied in the kernel
    // instead of read and hashed again. limits: the bounds every package
    // must keep within (a refusal otherwise).
    static NuGetPayloadInstallResult InstallPayload(const std::string& packageSourceDir, const std::string& nugetsRoot,
                                                    const std::vector<NuGetPackageExpectation>* expectations,
                                                    const Support::ProgressSink& sink, bool includeRuntimeAssets,
                                                    const std::map<std::string, std::string>* knownDigests = nullptr,
                                                    const Zip::ArchiveLimits& limits = {});

    // Copies binariesDir/NugetLibs and binariesDir/runtimes (when present)
    // into nugetsRoot; returns the destination paths in copying order.
    static std::vector<std::string> CopySharedPayload(const std::string& binariesDir, const std::string& nugetsRoot);

    // SHA-256 of the file as 64 lower-case hexadecimal digits.
    static std::string ComputeSha256(const std::string& path);

    // The id and version of the package's root ".nuspec" (trimmed, as
    // written). path names the package in messages.
    static NuGetPackageIdentity ReadIdentity(Orvantis::Common::Zip::ZipReader& package, const std::string& path);
};

}  // namespace Orvantis::Common::InstanceLayout
