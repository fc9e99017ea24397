/*
 * Bridges the installer's manifest records and the shared payload materializer. Layouts are
 * converted to the shared form before materializing and back into manifest records after reading.
 * Progress lines pass through a wrapper sink. Refusals from the shared code, and in Materialize
 * also file-system and system write errors, are rethrown as setup error FrameworkUnavailable with
 * the original exception kept as cause.
 */
#include "Setup.Core/Install/Framework/FrameworkPayloadMaterializer.h"

#include <filesystem>

#include "Setup.Core/Errors/SetupError.h"

namespace Setup::Core::Install {

namespace Shared = Orvantis::Common::InstanceLayout;
using Errors::InstallationAbortedException;
using Errors::SetupErrorCode;

Support::ProgressSink FrameworkPayloadMaterializer::Sink(const Support::ProgressSink& progress) {
    // An empty sink stays empty instead of being wrapped; otherwise the lambda holds its own copy
    // of the caller's sink, so it does not depend on the argument reference.
    if (!progress) return {};
    return [progress](const std::string& line) { progress(line); };
}

std::optional<Shared::FrameworkPayloadLayout> FrameworkPayloadMaterializer::ToShared(
    const std::optional<FrameworkManifestPayloadLayout>& layout) {
    if (!layout) return std::nullopt;
    Shared::FrameworkPayloadLayout shared;
    shared.SchemaVersion = layout->SchemaVersion;
    // A layout with no Entries list becomes a shared layout with the same SchemaVersion and no
    // entries.
    if (layout->Entries)
        for (const auto& entry : *layout->Entries) {
            // Null entries are dropped and missing fields become empty strings, so an entry with
            // only Id "x" maps to {"x", "", ""}.
            if (!entry) continue;
            shared.Entries.push_back({entry->Id.value_or(""), entry->Version.value_or(""), entry->Target.value_or("")});
        }
    return shared;
}

std::optional<FrameworkManifestPayloadLayout> FrameworkPayloadMaterializer::ReadPayloadLayout(
    const std::string& manifestPath, const Support::ProgressSink& progress) {
    try {
        auto shared = Shared::FrameworkPayloadMaterializer::ReadPayloadLayout(manifestPath, Sink(progress));
        // When the shared reader reports no layout, the result is none rather than an empty
        // layout.
        if (!shared) return std::nullopt;
        FrameworkManifestPayloadLayout layout;
        layout.SchemaVersion = shared->SchemaVersion;
        // Entries is set even when the shared layout has none, so a layout read here carries a
        // list, possibly empty.
        layout.Entries.emplace();
        for (const auto& entry : shared->Entries) {
            FrameworkManifestPayloadEntry row;
            row.Id = entry.Id;
            row.Version = entry.Version;
            row.Target = entry.Target;
            layout.Entries->push_back(row);
        }
        return layout;
    } catch (const Shared::FrameworkPayloadException& refusal) {
        // The refusal's text becomes the setup error message unchanged; other exceptions from the
        // reader propagate as they are.
        throw InstallationAbortedException(SetupErrorCode::FrameworkUnavailable, refusal.what(), std::current_exception());
    }
}

MaterializationResult FrameworkPayloadMaterializer::Materialize(const std::string& packageSourceDir,
                                                                const std::string& binariesDir,
                                                                const std::optional<FrameworkManifestPayloadLayout>& layout,
                                                                const Support::ProgressSink& progress,
                                                                const Orvantis::Common::Zip::ArchiveLimits& limits) {
    try {
        auto r = Shared::FrameworkPayloadMaterializer::Materialize(packageSourceDir, binariesDir, ToShared(layout),
                                                                   Sink(progress), limits);
        // Fields are copied by position, so this order must follow MaterializationResult's
        // declaration.
        return {r.BytesWritten, r.PackagesMaterialized, r.FilesWritten, r.Collisions, r.NothingToMaterialize};
    } catch (const Shared::FrameworkPayloadException& refusal) {
        throw InstallationAbortedException(SetupErrorCode::FrameworkUnavailable, refusal.what(), std::current_exception());
    } catch (const std::filesystem::filesystem_error& e) {
        // A full disk or a refused write names where, like every other write
        // of the framework step.
        const std::string where = e.path1().empty() ? binariesDir : e.path1().string();
        throw InstallationAbortedException(SetupErrorCode::FrameworkUnavailable,
                                           "Payload layout materialization cannot write '" + where +
                                               "': " + e.code().message(),
                                           std::current_exception());
    } catch (const std::system_error& e) {
        throw InstallationAbortedException(SetupErrorCode::FrameworkUnavailable,
                                           "Payload layout materialization cannot write '" + binariesDir +
                                               "': " + e.code().message() + " (" + e.what() + ")",
                                           std::current_exception());
    }
}

}  // namespace Setup::Core::Install
