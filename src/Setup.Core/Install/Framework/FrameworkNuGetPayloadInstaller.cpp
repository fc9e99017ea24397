/*
 * Installs a framework package's NuGet payload into the shared nugets root by handing the
 * manifest's package list to NuGetPayloadLayout::InstallPayload. Payload and write failures are
 * turned into install stops, and a summary is reported once runtime assets are included.
 */
#include "Setup.Core/Install/Framework/FrameworkNuGetPayloadInstaller.h"

#include <filesystem>
#include <system_error>

#include "Orvantis.Common/InstanceLayout/NuGetPayloadLayout.h"
#include "Setup.Core/Errors/SetupError.h"
#include "Support/Text.h"

namespace Setup::Core::Install {

using namespace Orvantis::Common::InstanceLayout;

void FrameworkNuGetPayloadInstaller::Install(const std::string& packageSourceDir, const std::string& nugetsRoot,
                                             const std::optional<Serialization::List<FrameworkManifestNuGetPackage>>& packages,
                                             const Support::ProgressSink& progress, bool includeRuntimeAssets,
                                             const std::map<std::string, std::string>* knownDigests,
                                             const Orvantis::Common::Zip::ArchiveLimits& limits)
{
    // Null entries in the list are skipped. Missing fields become "", so the layout code receives
    // complete records.
    std::vector<NuGetPackageExpectation> expectations;
    if (packages)
        for (auto& p : *packages)
            if (p) expectations.push_back({p->Id.value_or(""), p->Version.value_or(""), p->Sha256.value_or("")});

    NuGetPayloadInstallResult result;
    // filesystem_error derives from system_error, so it must be caught first to keep the path it
    // carries.
    try {
        result = NuGetPayloadLayout::InstallPayload(packageSourceDir, nugetsRoot, &expectations, progress,
                                                    includeRuntimeAssets, knownDigests, limits);
    } catch (const NuGetPayloadException& e) {
        throw Errors::InstallationAbortedException(Errors::SetupErrorCode::FrameworkUnavailable, e.what(),
                                                   std::current_exception());
    } catch (const std::filesystem::filesystem_error& e) {
        // A full disk or a refused write names where, like every other write
        // of the framework step.
        const std::string where = e.path1().empty() ? nugetsRoot : e.path1().string();
        throw Errors::InstallationAbortedException(Errors::SetupErrorCode::FrameworkUnavailable,
                                                   "NuGet pool expansion cannot write '" + where +
                                                       "': " + e.code().message(),
                                                   std::current_exception());
    } catch (const std::system_error& e) {
        throw Errors::InstallationAbortedException(Errors::SetupErrorCode::FrameworkUnavailable,
                                                   "NuGet pool expansion cannot write '" + nugetsRoot +
                                                       "': " + e.code().message() + " (" + e.what() + ")",
                                                   std::current_exception());
    }
    // The summary is built only when there is a sink to receive it and runtime assets were part of
    // the install. The RID list is appended only when it is not empty.
    if (progress && includeRuntimeAssets) {
        auto rids = result.RuntimeIdentifiers();
        progress("Framework NuGet payload: " + std::to_string(result.Installed().size()) +
                 " package(s) with managed libraries, " + std::to_string(result.Skipped().size()) + " without, " +
                 std::to_string(result.RuntimeAssetFileCount()) + " runtime file(s) across " +
                 std::to_string(rids.size()) + " RID(s)" +
                 (rids.empty() ? std::string() : ": " + Support::Text::Join(rids, ", ")) + ".");
    }
}

}  // namespace Setup::Core::Install
