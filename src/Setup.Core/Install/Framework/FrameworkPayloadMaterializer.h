#pragma once
// The installer's side of payload-layout materialisation: converts the
// manifest records to the shared form and back, reports through the progress
// sink, and turns refusals into setup error 6 (the refusal kept as cause).
#include <cstdint>
#include <optional>
#include <string>

#include "Orvantis.Common/InstanceLayout/FrameworkPayloadMaterializer.h"
#include "Setup.Core/Serialization/Records/FrameworkPackageManifest.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

struct MaterializationResult {
    std::int64_t BytesWritten = 0;
    std::int32_t PackagesMaterialized = 0;
    std::int32_t FilesWritten = 0;
    std::int32_t Collisions = 0;
    bool NothingToMaterialize = false;
};

struct FrameworkPayloadMaterializer {
    static std::optional<FrameworkManifestPayloadLayout> ReadPayloadLayout(const std::string& manifestPath,
                                                                           const Support::ProgressSink& progress = {});
    static MaterializationResult Materialize(const std::string& packageSourceDir, const std::string& binariesDir,
                                             const std::optional<FrameworkManifestPayloadLayout>& layout,
                                             const Support::ProgressSink& progress = {},
                                             const Orvantis::Common::Zip::ArchiveLimits& limits = {});
    static std::optional<Orvantis::Common::InstanceLayout::FrameworkPayloadLayout> ToShared(
        const std::optional<FrameworkManifestPayloadLayout>& layout);
    static Support::ProgressSink Sink(const Support::ProgressSink& progress);
};

}  // namespace Setup::Core::Install
