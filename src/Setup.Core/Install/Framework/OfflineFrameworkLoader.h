#pragma once
// Installs an instance's framework from the "payload.zip" an operator brings
// along, without network access: the same pool, host directories (with
// backups), ledger and markers as the store route. The payload's packages are
// checked against the digests of the payload's own manifest, and a host
// category's recipe packages against that category's manifest, before
// anything is laid out; a payload whose packages no manifest vouches for is
// refused.
//
// Payload layout once extracted: "payload.version" (optional), "NuGetPackages"
// (at the top or inside "Framework"), "Framework", "ApplicationService",
// "WorkflowService", "Web" (each with "Binaries" or its files directly, and
// possibly its own "manifest.json" and "NuGetPackages"), a framework
// "manifest.json" and the portal app "ROVadedu.ovpck" (optional).
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Setup.Core/Install/FrameworkInstallResult.h"
#include "Setup.Core/Zip/Extractor.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

class OfflineFrameworkLoader {
public:
    static constexpr const char* Owner = "OfflineFrameworkLoader";
    static constexpr const char* DefaultPayloadVersion = "v0.00.0";
    static constexpr const char* Source = "offline-installed";

    // The payload is extracted into a private work directory (in the install
    // path when it exists, else in the temporary directory) that is removed
    // when the call ends, however it ends; the host directories take its
    // files by rename. Argument errors
    // (std::invalid_argument) for a blank payload or install path; setup
    // errors for a refused payload (6) or an installed version without
    // overwriteExisting (10). A failure after the install tree was touched
    // undoes the host-directory and pool changes before it propagates.
    // extraction: the workers and caps of the payload's extraction
    // ("Framework:Extract*" of the configuration).
    FrameworkInstallResult LoadFromPayloadAsync(const std::string& payloadZipPath, const std::string& installPath,
                                                const std::string& instanceName, const Support::ProgressSink& progress,
                                                std::stop_token cancellation, bool overwriteExisting,
                                                const Zip::ExtractOptions& extraction = {}) const;

    // "payload.version" of the staging directory, trimmed; "v0.00.0" when
    // missing, blank or unreadable. Never throws.
    static std::string ReadPayloadVersion(const std::string& stagingDir);
    // The first candidate directory's "manifest.json" that exists; blank
    // candidates are skipped.
    static std::optional<std::string> FindExistingManifest(const std::vector<std::string>& candidateDirs);
    // The manifest vouching for the packages in nugetPackagesDir: beside that
    // directory, in the Framework directory, or at the top; setup error 6
    // naming the three places when there is none.
    static std::string ResolveOfflineManifestPath(const std::string& stagingDir, const std::string& frameworkDir,
                                                  const std::string& nugetPackagesDir);
};

}  // namespace Setup::Core::Install
