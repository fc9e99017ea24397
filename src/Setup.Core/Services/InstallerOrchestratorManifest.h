#pragma once
// The install road's manifest write steps: every write of the install
// manifest during an install goes through WriteInstallManifest, which calls
// the manifest writer and then makes sure the manifest records the
// instance's Update Service. Neither step ever stops the install.
#include <functional>
#include <optional>
#include <string>

#include "Setup.Core/Install/FrameworkDeployResult.h"
#include "Setup.Core/Serialization/Records/InstallManifest.h"
#include "Support/Progress.h"

namespace Setup::Core::Services {

struct InstallerOrchestratorManifest {
    // Writes the manifest and records the Update Service in it, both under the
    // manifest write lock, so a checkpoint from a progress line and the road's
    // own write never interleave. Returns the manifest path, or none.
    static std::optional<std::string> WriteInstallManifest(Input::InstallationOptions& options,
                                                           const Install::FrameworkDeployResult* deployResult,
                                                           Install::InstallManifestStatus status,
                                                           const std::optional<std::string>& failureCode,
                                                           const Support::ProgressSink& progress);

    // Adds or repairs the Update Service entry of the manifest at path and
    // rewrites the file when that changed something.
    static void RecordUpdateServiceInManifest(const std::optional<std::string>& path,
                                              const Input::InstallationOptions& options,
                                              const Support::ProgressSink& progress);

    // The checkpoint callback the road gives ManifestCheckpointProgress: a
    // partial write without a deploy result or code, reporting through the
    // install-log tee (never through the checkpoint wrapper itself).
    static std::function<void()> CheckpointCallback(Input::InstallationOptions& options, Support::ProgressSink tee);
};

}  // namespace Setup::Core::Services
