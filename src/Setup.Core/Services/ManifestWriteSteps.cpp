#include <mutex>

#include "Setup.Core/Install/Manifest/InstallManifestWriter.h"
#include "Setup.Core/Install/Manifest/UpdateServiceLayout.h"
#include "Setup.Core/Serialization/SetupJsonOptions.h"
#include "Setup.Core/Services/InstallationOptions.h"
#include "Setup.Core/Services/InstallerOrchestratorManifest.h"
#include "Support/Text.h"

namespace Setup::Core::Services {
namespace {
using Install::InstallManifestWriter;
using Install::UpdateServiceLayout;

using Support::Report;

std::string UpdateServiceInstanceName(const InstallationOptions& options) {
    if (!Support::Text::IsBlank(options.InstanceName)) return options.InstanceName;
    if (!Support::Text::IsBlank(options.Deploy.InstanceName)) return options.Deploy.InstanceName;
    return "Default";
}
}  // namespace

std::optional<std::string> InstallerOrchestratorManifest::WriteInstallManifest(
    InstallationOptions& options, const Install::FrameworkDeployResult* deployResult,
    Install::InstallManifestStatus status, const std::optional<std::string>& failureCode,
    const Support::ProgressSink& progress) {
    try {
        std::lock_guard lock(InstallManifestWriter::WriteLock());
        auto path = InstallManifestWriter::Write(&options, deployResult, status, failureCode, progress);
        RecordUpdateServiceInManifest(path, options, progress);
        return path;
    } catch (const std::exception& e) {
        Report(progress, "[warn] Install manifest (" + Install::ToString(status) + ") could not be written: " + e.what());
        return std::nullopt;
    }
}

void InstallerOrchestratorManifest::RecordUpdateServiceInManifest(const std::optional<std::string>& path,
                                                                  const InstallationOptions& options,
                                                                  const Support::ProgressSink& progress) {
    if (Support::Text::IsBlank(path.value_or(""))) return;
    try {
        std::lock_guard lock(InstallManifestWriter::WriteLock());
        auto manifest = InstallManifestWriter::TryReadPrevious(*path);
        if (!manifest) {
            Report(progress,
                   "[warn][update-svc] the install manifest could not be read back, so the UpdateService role was "
                   "not recorded \xE2\x80\x94 an uninstall will not remove that unit.");
            return;
        }
        const auto instance = UpdateServiceInstanceName(options);
        if (!UpdateServiceLayout::Record(&*manifest, options.InstallDir, instance)) return;
        InstallManifestWriter::WriteAtomic(
            *path, Serialization::JsonSerializer::Serialize(*manifest, Serialization::SetupJsonOptions::Indented));
        Report(progress, "[update-svc] manifest records role=UpdateService name=" +
                             UpdateServiceLayout::ResolveServiceName(instance) +
                             " hostDir=" + UpdateServiceLayout::ResolveDirectory(options.InstallDir));
    } catch (const std::exception& e) {
        Report(progress, std::string("[warn][update-svc] the UpdateService role could not be recorded in the install "
                                     "manifest (") +
                             e.what() +
                             ") \xE2\x80\x94 the unit is registered, but an uninstall driven by this manifest will "
                             "leave it behind.");
    }
}

std::function<void()> InstallerOrchestratorManifest::CheckpointCallback(InstallationOptions& options,
                                                                        Support::ProgressSink tee) {
    return [&options, tee = std::move(tee)] {
        WriteInstallManifest(options, nullptr, Install::InstallManifestStatus::Partial, std::nullopt, tee);
    };
}

}  // namespace Setup::Core::Services
