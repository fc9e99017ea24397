#include "Setup.Core/Install/Framework/OfflineFrameworkLoader.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "Orvantis.Common/FrameworkVersion/InstallTree.h"
#include "Orvantis.Common/InstanceLayout/FileTree.h"
#include "Orvantis.Common/InstanceLayout/InstancePoolRouter.h"
#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Install/Framework/FrameworkInstallSteps.h"
#include "Setup.Core/Install/Framework/FrameworkInstaller.h"
#include "Setup.Core/Install/Framework/FrameworkManifestValidator.h"
#include "Setup.Core/Install/Framework/FrameworkPayloadMaterializer.h"
#include "Setup.Core/Install/Framework/FrameworkVersionMarkers.h"
#include "Setup.Core/Install/Framework/InstallLayoutRouter.h"
#include "Setup.Core/Zip/Extractor.h"
#include "Setup.Crypto/Sha256.h"
#include "Support/AtomicFile.h"
#include "Support/Beneath.h"
#include "Support/Cancellation.h"
#include "Support/Text.h"

namespace fs = std::filesystem;

namespace Setup::Core::Install {

namespace Tree = Orvantis::Common::FrameworkVersion::InstallTree;
namespace FileTree = Orvantis::Common::InstanceLayout::FileTree;
using Errors::InstallationAbortedException;
using Errors::SetupErrorCode;
using Orvantis::Common::InstanceLayout::InstancePoolRouter;
using Orvantis::Common::InstanceLayout::PoolLedgerRows;

namespace {

constexpr const char* ManifestFileName = "manifest.json";
constexpr const char* PackagesDirName = "NuGetPackages";
constexpr const char* PortalPackageName = "ROVadedu.ovpck";

[[noreturn]] void Refuse(const std::string& message) {
    throw InstallationAbortedException(SetupErrorCode::FrameworkUnavailable, message);
}

using Support::Report;

bool IsDirectory(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A NuGet package by its name: ".nupkg", ASCII case ignored.
bool IsPackageFileName(std::string_view name) {
    return name.size() >= 6 && Support::Text::EqualsIgnoreCase(name.substr(name.size() - 6), ".nupkg");
}

bool HasEntries(const std::optional<FrameworkManifestPayloadLayout>& layout) {
    return layout && layout->Entries && !layout->Entries->empty();
}

bool HasPackages(const FrameworkPackageManifest& manifest) {
    return manifest.Packages && !manifest.Packages->empty();
}

std::optional<FrameworkManifestPayloadLayout> ReadLayout(const std::optional<std::string>& manifest,
                                                         const Support::ProgressSink& progress) {
    if (!manifest) return std::nullopt;
    return FrameworkPayloadMaterializer::ReadPayloadLayout(*manifest, progress);
}

// A host category's recipe packages against the digests its own manifest
// declares, before anything is laid out: every ".nupkg" in the category's
// package directory must be declared there by its file name
// ("{id}.{version}.nupkg", ASCII case ignored) and have the declared digest.
// digests holds what the extraction hashed while writing.
void VerifyRecipePackages(const std::string& category, const std::string& packageDir, const std::string& manifestPath,
                          const std::map<std::string, std::string>& digests) {
    if (!IsDirectory(packageDir)) return;  // the materialisation names the missing directory
    const auto manifest =
        FrameworkManifestValidator::ParseManifest(Support::ReadFileNoFollow(manifestPath), manifestPath, {});
    std::map<std::string, std::string> declared;  // lower-case file name -> digest
    if (manifest.Packages)
        for (const auto& p : *manifest.Packages)
            if (p)
                declared.emplace(Support::Text::ToLowerAscii(p->Id.value_or("") + "." + p->Version.value_or("") + ".nupkg"),
                                 Support::Text::ToLowerAscii(p->Sha256.value_or("")));
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(packageDir)) {
        const std::string name = e.path().filename().string();
        if (IsPackageFileName(name)) files.push_back(name);
    }
    std::sort(files.begin(), files.end());
    for (const auto& name : files) {
        const std::string path = (fs::path(packageDir) / name).string();
        auto it = declared.find(Support::Text::ToLowerAscii(name));
        if (it == declared.end())
            Refuse("Offline payload package '" + name + "' of category " + category + " is not declared by " +
                   manifestPath + ", so it cannot be verified. Refusing to install an unverifiable framework payload.");
        auto known = digests.find(path);
        const std::string actual =
            known != digests.end() ? known->second
                                   : Crypto::Sha256HexOfFd(Support::OpenRegularNoFollow(path).Get());
        if (actual != it->second)
            Refuse("Offline payload package '" + name + "' of category " + category +
                   " does not match the SHA-256 its manifest.json declares.");
    }
}

// Copies the portal app package into R/Applications/ROVadedu through
// descriptors held from the install root, so a link planted below it by the
// service account is never followed.
void PlacePortalPackage(const std::string& stagingDir, const FrameworkInstallPaths& paths) {
    const std::string target = Tree::PortalPackage(paths.InstanceRoot);
    const std::string root = FileTree::FullPath(paths.InstallPath);
    const std::string below = fs::path(target).parent_path().lexically_relative(paths.InstallPath).string();
    auto dir = FileTree::OpenDirectory(root);
    std::string display = root;
    for (const auto& segment : Support::Text::Split(below, '/')) {
        if (segment.empty() || segment == ".") continue;
        display += "/" + segment;
        dir = FileTree::OpenOrMakeDirectoryAt(dir.Get(), segment, display);
    }
    auto source = FileTree::OpenDirectory(stagingDir);
    FileTree::CopyFile(source.Get(), PortalPackageName, dir.Get(), PortalPackageName, target);
}

}  // namespace

std::string OfflineFrameworkLoader::ReadPayloadVersion(const std::string& stagingDir) {
    try {
        const std::string path = (fs::path(stagingDir) / "payload.version").string();
        if (!IsRegularFile(path)) return DefaultPayloadVersion;
        std::string text = Support::Text::Trim(Support::ReadFileNoFollow(path));
        return text.empty() ? std::string(DefaultPayloadVersion) : text;
    } catch (...) {
        return DefaultPayloadVersion;
    }
}

std::optional<std::string> OfflineFrameworkLoader::FindExistingManifest(const std::vector<std::string>& candidateDirs) {
    for (const auto& dir : candidateDirs) {
        if (Support::Text::IsBlank(dir)) continue;
        const std::string path = (fs::path(dir) / ManifestFileName).string();
        std::error_code ec;
        if (fs::exists(path, ec)) return path;
    }
    return std::nullopt;
}

std::string OfflineFrameworkLoader::ResolveOfflineManifestPath(const std::string& stagingDir,
                                                               const std::string& frameworkDir,
                                                               const std::string& nugetPackagesDir) {
    std::vector<std::string> candidates;
    const std::string beside = fs::path(nugetPackagesDir).parent_path().string();
    if (!beside.empty()) candidates.push_back((fs::path(beside) / ManifestFileName).string());
    candidates.push_back((fs::path(frameworkDir) / ManifestFileName).string());
    candidates.push_back((fs::path(stagingDir) / ManifestFileName).string());
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate;
    }
    Refuse("Offline payload carries NuGetPackages but no manifest.json — package hashes cannot be verified. Looked in: " +
           Support::Text::Join(candidates, ", ") +
           ". Rebuild the payload with scripts/assemble-payload.ps1 so the framework manifest travels with the "
           "packages; installing them unverified is not offered as an option.");
}

FrameworkInstallResult OfflineFrameworkLoader::LoadFromPayloadAsync(const std::string& payloadZipPath,
                                                                    const std::string& installPath,
                                                                    const std::string& instanceName,
                                                                    const Support::ProgressSink& progress,
                                                                    std::stop_token cancellation,
                                                                    bool overwriteExisting,
                                                                    const Zip::ExtractOptions& extraction) const {
    // 1. Arguments.
    if (Support::Text::IsBlank(payloadZipPath)) throw std::invalid_argument("payloadZipPath is required.");
    {
        std::error_code ec;
        if (!fs::exists(payloadZipPath, ec)) Refuse("Offline payload zip not found: " + payloadZipPath);
    }
    if (Support::Text::IsBlank(installPath)) throw std::invalid_argument("installPath is required.");
    Support::ThrowIfCancellationRequested(cancellation);

    // 2. A private staging directory, gone when this call ends: in the
    // install root when it exists, so the host directories take the
    // extracted files by rename instead of a second copy.
    const PrivateWorkDirectory staging("offline-staging", installPath);
    const std::string S = staging.Path();
    Report(progress, "Extracting offline payload.zip");
    // Every extracted package by its path, with the digest taken as it was
    // written: the packages are not read again to be verified. Only the
    // ".nupkg" files are ever looked up, so only theirs are kept: a payload
    // of many files would otherwise hold a path and a digest per file to the
    // end of the install.
    std::map<std::string, std::string> digests;
    try {
        auto options = extraction;
        options.KeepDigest = [](const std::string& path) { return IsPackageFileName(path); };
        // Each entry is moved over and re-keyed in place, so the two maps
        // never hold the packages' entries twice.
        auto extracted = Zip::Extractor::ExtractZip(payloadZipPath, S, true, options);
        while (!extracted.empty()) {
            auto node = extracted.extract(extracted.begin());
            node.key() = S + "/" + node.key();
            digests.insert(std::move(node));
        }
    } catch (const std::exception& error) {
        throw InstallationAbortedException(SetupErrorCode::FrameworkUnavailable,
                                           std::string("Offline payload extract failed: ") + error.what(),
                                           std::current_exception());
    }
    const std::string version = ReadPayloadVersion(S);

    // The host categories' routing tables, and their recipe packages checked
    // against their manifests before anything is laid out.
    std::map<FrameworkCategoryKind, std::optional<FrameworkManifestPayloadLayout>> hostLayouts;
    for (auto category : {FrameworkCategoryKind::ApplicationService, FrameworkCategoryKind::WorkflowService,
                          FrameworkCategoryKind::Web}) {
        const std::string C = (fs::path(S) / ToString(category)).string();
        if (!IsDirectory(C)) continue;
        const auto manifest = FindExistingManifest({C});
        auto layout = ReadLayout(manifest, progress);
        if (HasEntries(layout))
            VerifyRecipePackages(std::string(ToString(category)), (fs::path(C) / PackagesDirName).string(), *manifest,
                                 digests);
        hostLayouts.emplace(category, std::move(layout));
    }

    // 3. The install tree.
    fs::create_directories(installPath);
    const auto paths = FrameworkInstallPaths::Resolve(installPath, instanceName);
    const auto previous = FrameworkVersionMarkers::ReadCurrentVersion(paths.VersionDir);
    RollbackList rollback;

    try {
        // 4. Already installed, legacy pool, version tree.
        FrameworkInstallSteps::RemoveExistingOrRefuse(paths, version, overwriteExisting, progress);
        FrameworkInstallSteps::WarnLegacyPool(paths, progress);
        FrameworkInstallSteps::CreateVersionTree(paths, false);
        PoolLedgerRows ledger;
        FrameworkInstallResult result;

        // 5. Locate the packages and the Framework category.
        const std::string F = (fs::path(S) / ToString(FrameworkCategoryKind::Framework)).string();
        std::string N = (fs::path(S) / PackagesDirName).string();
        if (!IsDirectory(N)) N = (fs::path(F) / PackagesDirName).string();
        const bool hasPackages = IsDirectory(N);
        if (!IsDirectory(F) && !hasPackages)
            Refuse("Offline payload contains neither Framework nor NuGetPackages directory.");
        const std::string besidePackages = fs::path(N).parent_path().string();
        const auto frameworkLayout = ReadLayout(FindExistingManifest({besidePackages, F, S}), progress);

        // 6. The package channel, checked against the payload's manifest,
        // expanded into a stage of the pool.
        std::optional<NuGetPoolUpdate> pool;
        std::optional<Serialization::List<FrameworkManifestNuGetPackage>> packages;
        if (hasPackages) {
            const std::string manifestPath = ResolveOfflineManifestPath(S, F, N);
            auto manifest = FrameworkManifestValidator::LoadAndValidate(manifestPath, DefaultPayloadVersion,
                                                                        std::nullopt, progress);
            if (!HasPackages(manifest))
                Refuse("Offline payload manifest.json declares no NuGet packages, so the .nupkg files under "
                       "NuGetPackages/ cannot be verified against anything. Refusing to install an unverifiable "
                       "framework payload.");
            packages = manifest.Packages;
            FrameworkInstaller::VerifyPlatformAssemblyCoverage(N, InstancePoolRouter::ResolveBinariesDir(F), version,
                                                               progress);
            pool.emplace(paths);
            pool->InstallPackages(N, packages, progress, &digests, extraction);
            result.HostDirectories[FrameworkCategoryKind::Framework] = paths.NugetLibsDir;
        }

        // 7. The categories in their fixed order.
        for (auto category : {FrameworkCategoryKind::Framework, FrameworkCategoryKind::ApplicationService,
                              FrameworkCategoryKind::WorkflowService, FrameworkCategoryKind::Web}) {
            const std::string name(ToString(category));
            const std::string C = (fs::path(S) / name).string();
            const bool isFramework = category == FrameworkCategoryKind::Framework;
            if (!IsDirectory(C)) {
                if (!isFramework || !hasPackages) Refuse("Offline payload missing required category directory: " + name);
                continue;
            }
            const auto layout = isFramework ? frameworkLayout : hostLayouts.at(category);
            if (HasEntries(layout)) {
                const std::string source = isFramework ? N : (fs::path(C) / PackagesDirName).string();
                Report(progress, "Materializing recipe payload for category: " + name);
                const std::string binaries = (fs::path(C) / "Binaries").string();
                fs::create_directories(binaries);
                FrameworkPayloadMaterializer::Materialize(source, binaries, layout, progress, extraction);
            }
            const std::string B = InstancePoolRouter::ResolveBinariesDir(C);
            Report(progress, "Deploying offline category: " + name);
            if (isFramework) {
                if (!hasPackages) {
                    if (layout)
                        Refuse("Framework payload is a RECIPE package (manifest declares payloadLayout) but carries no "
                               "NuGetPackages directory, so the dependency bytes it names are nowhere on this medium. "
                               "A recipe payload resolves those bytes from the vendor's NuGet feed, which an offline "
                               "install by definition cannot reach. Rebuild the offline payload with its packages "
                               "embedded — this is NOT a legacy-format problem.");
                    Refuse("Legacy Framework payload has no embedded NuGetPackages directory.");
                }
                pool->CopySharedPayload(B);
                FrameworkInstaller::ResolveForeignClosureChannel(B, packages, progress);
                result.HostDirectories[category] = paths.NugetLibsDir;
                continue;
            }
            FrameworkInstallSteps::DeployHostCategory(category, B, paths, version, rollback, progress, ledger, true);
            result.HostDirectories[category] = paths.HostDirectory(category);
        }

        // The pool goes live only now that every category is in place; the
        // swap-back stays on the rollback list until the markers are written.
        if (pool) pool->Commit(rollback);

        // 8. Ledger; 9. the portal app.
        FrameworkInstallSteps::WriteLedger(paths, ledger, progress, &rollback);
        if (IsRegularFile((fs::path(S) / PortalPackageName).string())) {
            FrameworkInstallSteps::PreserveFile(Tree::PortalPackage(paths.InstanceRoot), rollback);
            PlacePortalPackage(S, paths);
            Report(progress, "ROVadedu.ovpck placed under Applications/");
        }

        // 10. Last chance to stop; 11. markers.
        Support::ThrowIfCancellationRequested(cancellation);
        std::vector<std::string> categories;
        for (auto category : {FrameworkCategoryKind::Framework, FrameworkCategoryKind::ApplicationService,
                              FrameworkCategoryKind::WorkflowService, FrameworkCategoryKind::Web})
            categories.emplace_back(ToString(category));
        FrameworkInstallSteps::WriteMarkers(paths, version, std::string(Source), categories, previous, &rollback);

        // 12. The outcome.
        if (previous)
            Report(progress, "Framework updated (offline): " + *previous + " → " + version);
        else
            Report(progress, "Framework installed (offline): " + version);

        // 13. The previous pool goes; the staging directory goes with `staging`.
        if (pool) pool->Finish();
        // 14. Old backups, kept as the store route keeps them (what is kept
        // is a warning of the run; failures go to standard error): every
        // rebuild of the host directories makes one.
        InstallBackupPruner::Prune(installPath, FrameworkInstallSteps::BackupsToKeep, progress);
        result.Version = version;
        result.Success = true;
        return result;
    } catch (...) {
        FrameworkInstallSteps::RunRollback(rollback, Owner);
        throw;
    }
}

}  // namespace Setup::Core::Install
