#pragma once
// The installer's entry to the NuGet package expansion: the framework
// manifest's package records become the expectations, refusals of the payload
// become setup error 6 with the same text, and a summary line closes the run.
#include <map>
#include <optional>
#include <string>

#include "Orvantis.Common/Zip/ZipReader.h"
#include "Setup.Core/Serialization/Records/FrameworkPackageManifest.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

struct FrameworkNuGetPayloadInstaller {
    // packageSourceDir: the "NuGetPackages" directory of the extracted
    // category or offline payload; nugetsRoot: the instance's pool root.
    // Throws InstallationAbortedException (error 6) for a refused payload;
    // argument, archive, file-system and XML errors propagate unchanged.
    // knownDigests, limits: see NuGetPayloadLayout::InstallPayload.
    static void Install(const std::string& packageSourceDir, const std::string& nugetsRoot,
                        const std::optional<Serialization::List<FrameworkManifestNuGetPackage>>& packages,
                        const Support::ProgressSink& progress, bool includeRuntimeAssets,
                        const std::map<std::string, std::string>* knownDigests = nullptr,
                        const Orvantis::Common::Zip::ArchiveLimits& limits = {});
};

}  // namespace Setup::Core::Install
