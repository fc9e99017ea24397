#pragma once
// A generated framework release: one tree per category, as a release's
// packages carry them, and the offline "payload.zip" built on them.
//
//   Framework/Binaries/Orvantis.Gate.dll          (tiny assembly, informational version)
//   Framework/NuGetPackages/{Id}.{Version}.nupkg  (Orvantis.Gate and a foreign package)
//   Framework/manifest.json                       (declares the packages with their digests)
//   ApplicationService/Binaries/...               (assembly, launcher, appsettings.json)
//   WorkflowService/Binaries/...
//   Web/Binaries/...
//   {category}/manifest.json                      (the category's own manifest, no packages)
//
// Each category directory is what the category's store package holds, so a
// test can zip and sign it; the payload moves the pieces where its knobs say.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Setup.Core/Serialization/Records/FrameworkCategoryKind.h"

namespace TestSupport {

struct ReleasePackage {
    std::string Id;
    std::string Version;
    std::string Sha256;  // lower-case hex of the .nupkg file
    std::string Path;    // the .nupkg file in the release tree
};

// A host's launcher as the test releases ship it: a script that listens, as
// the platform's hosts do, on the address its environment names (the Kestrel
// endpoint "Kestrel__Endpoints__Http__Url" in any case, else the first of
// ASPNETCORE_URLS) until it is stopped, and only waits without one. Its
// process keeps "<launcher path>.dll" on its command line, as a host run
// through dotnet keeps its assembly.
extern const char* const kStandInHostLauncher;

struct FrameworkReleaseShape {
    std::string Version = "v1.02.0";
    // Packages of the Framework category besides the anchor (Orvantis.Gate)
    // and the foreign closure package; each with one lib/net10.0 assembly.
    std::vector<std::pair<std::string, std::string>> ExtraPackages;
    // Bytes of incompressible filler spread over files of at most
    // FillerFileBytes in the three host categories' "Binaries" (round robin),
    // to give the release a realistic size.
    std::uint64_t FillerBytes = 0;
    std::uint64_t FillerFileBytes = 8u << 20;
    // The Application Service carries the management site
    // ("BaseSites/ManagementSite/Site") and a base-app seed ("BaseApps"), as a
    // release does, so an install provisions the instance's console site.
    bool ManagementSite = false;
};

struct FrameworkRelease {
    std::string Root;
    std::string Version;
    std::vector<ReleasePackage> Packages;
    // Root joined with the category name.
    std::string CategoryDir(Setup::Core::Install::FrameworkCategoryKind category) const;
};

// The "manifest.json" of one category's package; packages are declared for
// the Framework category.
std::string CategoryManifestJson(Setup::Core::Install::FrameworkCategoryKind category, const std::string& version,
                                 const std::vector<ReleasePackage>& packages);

// Lays the release out below root (created).
FrameworkRelease WriteFrameworkRelease(const std::string& root, const FrameworkReleaseShape& shape = {});

// Knobs of an offline payload.
struct PayloadShape {
    FrameworkReleaseShape Release;
    bool PayloadVersionFile = true;      // "payload.version" holding the release version
    std::string PayloadVersionText;      // written there instead of the release version when not empty
    bool TopLevelPackages = false;       // "NuGetPackages" at the top instead of inside "Framework"
    bool FrameworkDir = true;            // the "Framework" category directory
    bool FrameworkManifest = true;       // the manifest that declares the packages
    bool ManifestDeclaresPackages = true;
    bool Web = true;                     // the "Web" category directory
    bool PortalPackage = false;          // "ROVadedu.ovpck" at the top
    // Replaces the digest declared for the first package (a payload whose
    // package does not match its manifest).
    std::string WrongDigest;
    // Changes the payload tree (its directory) before it is zipped.
    std::function<void(const std::string& tree)> Adjust;
};

// Writes the release's pieces as the offline payload tree below dir (created).
void WritePayloadTree(const std::string& dir, const PayloadShape& shape = {});
// Zips every file below dir into zipPath, names relative to dir ("/" separators).
void ZipDirectory(const std::string& dir, const std::string& zipPath);
// The payload tree in a temporary directory next to zipPath, zipped into zipPath.
void WritePayloadZip(const std::string& zipPath, const PayloadShape& shape = {});

}  // namespace TestSupport
