// The online install run of FrameworkInstaller.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include "Orvantis.Common/InstanceLayout/InstancePoolRouter.h"
#include "Orvantis.Common/Zip/ZipReader.h"
#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Install/Framework/FrameworkDownloader.h"
#include "Setup.Core/Install/Framework/FrameworkFeedAcquisition.h"
#include "Setup.Core/Install/Framework/FrameworkInstallSteps.h"
#include "Setup.Core/Install/Framework/FrameworkInstaller.h"
#include "Setup.Core/Install/Framework/FrameworkManifestValidator.h"
#include "Setup.Core/Install/Framework/FrameworkNuGetPayloadInstaller.h"
#include "Setup.Core/Install/Framework/FrameworkPayloadMaterializer.h"
#include "Setup.Core/Install/Framework/FrameworkVersionMarkers.h"
#include "Setup.Core/Install/Framework/KeptDownloadDirectory.h"
#include "Setup.Core/Zip/Extractor.h"
#include "Setup.Crypto/Sha256.h"
#include "Support/Cancellation.h"
#include "Support/Text.h"

namespace fs = std::filesystem;
using Orvantis::Common::InstanceLayout::InstancePoolRouter;
using Orvantis::Common::InstanceLayout::PoolLedgerRows;
using Setup::Core::Errors::InstallationAbortedException;
using Setup::Core::Errors::SetupErrorCode;
using Support::Text::IsBlank;

namespace Setup::Core::Install {

namespace {

constexpr const char* EmDash = "\xE2\x80\x94";
constexpr const char* Arrow = "\xE2\x86\x92";
constexpr const char* Owner = "FrameworkInstaller";
// Caps how many unlisted names the warning spells out; with 7 unlisted files, the first 5 are
// named and ", ..." follows.
constexpr std::size_t UnlistedNamesShown = 5;

// Every refusal in this file goes through here. Callers therefore see one exception type carrying
// a setup error code, with the caught exception kept as the inner one when it is passed.
[[noreturn]] void Stop(SetupErrorCode code, const std::string& text, std::exception_ptr inner = nullptr) {
    throw InstallationAbortedException(code, text, std::move(inner));
}

// One open package file: checked and extracted from the same descriptor.
class OpenPackage {
public:
    // O_NOFOLLOW refuses a symlink as the last path component, and O_NONBLOCK keeps the open from
    // waiting on a FIFO. fstat on the same descriptor then demands a regular file. Any failure
    // closes the descriptor and stops with FrameworkUnavailable, so an object that exists always
    // holds an open regular file.
    explicit OpenPackage(const std::string& path, const std::string& label) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd_ >= 0) ::close(fd_);
            Stop(SetupErrorCode::FrameworkUnavailable, label + ": framework package not found for verification: " + path);
        }
    }
    // Runs only for a constructed object, and the constructor either stores an open descriptor or
    // throws, so fd_ is valid here.
    ~OpenPackage() { ::close(fd_); }
    // Not copyable, so the one descriptor is closed exactly once.
    OpenPackage(const OpenPackage&) = delete;
    OpenPackage& operator=(const OpenPackage&) = delete;
    int Fd() const { return fd_; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// Relative "/" form of a packaged path as the extractor writes it: "\" as
// "/", "." and empty segments dropped.
std::string PackagedPath(const std::string& name) {
    // Backslashes become slashes, then empty and "." segments are dropped. For example,
    // "Binaries\\.\\a.dll" gives "Binaries/a.dll" and "/x//y" gives "x/y"; ".." segments are kept
    // as they are.
    std::vector<std::string> parts;
    for (auto& part : Support::Text::Split(Support::Text::ReplaceAll(name, "\\", "/"), '/'))
        if (!part.empty() && part != ".") parts.push_back(part);
    return Support::Text::Join(parts, "/");
}

// These three names are never checked against checksum.files and never reported as unlisted, even
// when the list names them.
bool IsSignedEntry(const std::string& relative) {
    return relative == "manifest.json" || relative == "manifest.sig" || relative == "manifest.sig.store";
}

// Ids and versions of the declared packages later name files, so each non-null entry must pass
// IsSafeSegment. An absent value is tested as empty, and the message shows at most 80 characters
// of each.
void CheckPackageNames(const std::string& category, const FrameworkPackageManifest& manifest) {
    if (!manifest.Packages) return;
    for (auto& p : *manifest.Packages) {
        if (!p) continue;
        const std::string id = p->Id.value_or(""), version = p->Version.value_or("");
        if (!Support::IsSafeSegment(id) || !Support::IsSafeSegment(version))
            Stop(SetupErrorCode::FrameworkUnavailable,
                 "Framework manifest of " + category + " declares a package whose id or version cannot name a file: '" +
                     Support::Text::CutCharacters(id, 80) + "' '" + Support::Text::CutCharacters(version, 80) + "'.");
    }
}

// Copies the non-null declared packages in manifest order; the result is empty when Packages is
// absent.
std::vector<FrameworkManifestNuGetPackage> PackageList(const FrameworkPackageManifest& manifest) {
    std::vector<FrameworkManifestNuGetPackage> out;
    if (manifest.Packages)
        for (auto& p : *manifest.Packages)
            if (p) out.push_back(*p);
    return out;
}

// Trailing slashes are stripped (a lone "/" is kept) before a case-insensitive compare, so
// "/a/Binaries/" matches "/A/binaries".
bool SamePathIgnoringCase(const std::string& a, const std::string& b) {
    auto norm = [](std::string p) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        return p;
    };
    return Support::Text::EqualsIgnoreCase(norm(a), norm(b));
}

// The files the signed manifest lists, in the form the extractor writes
// them. An empty list is refused only by a package that carries files (see
// the extraction filter): a recipe package holds just its manifest and
// signature, and what it installs comes from the feed packages whose digests
// that manifest lists.
std::set<std::string> ListedFiles(const FrameworkPackageManifest& manifest) {
    // Keys go through PackagedPath so they match the extractor's names. Signed entries are left
    // out, and a missing Checksum or Files gives an empty set.
    std::set<std::string> listed;
    if (manifest.Checksum && manifest.Checksum->Files)
        for (auto& [path, expected] : *manifest.Checksum->Files)
            if (!IsSignedEntry(PackagedPath(path))) listed.insert(PackagedPath(path));
    return listed;
}

// Raised from the extraction filter, so the refusal carries DigestMismatch rather than
// FrameworkUnavailable.
[[noreturn]] void RefuseUnlistedPackage(const std::string& category) {
    Stop(SetupErrorCode::DigestMismatch,
         category + ": the signed manifest.json lists no file digests (checksum.files), so no file of the package "
                    "can be verified; nothing was installed.");
}

// One verified category, collected in configured order and walked by both the version check and
// the deploy loop.
struct Unpacked {
    FrameworkCategoryKind Kind;
    std::string Directory;
    FrameworkPackageManifest Manifest;
};

}  // namespace

// feeds_ falls back to the store client. The null check runs after the members are set, but
// throwing leaves no object behind.
FrameworkInstaller::FrameworkInstaller(const Support::Http::HttpClient* storeClient,
                                       std::shared_ptr<Crypto::ISignerKeyProvider> signerKeyProvider,
                                       std::string bearerToken, const Support::Http::HttpClient* feedClient)
    : store_(storeClient),
      feeds_(feedClient ? feedClient : storeClient),
      signer_(std::move(signerKeyProvider)),
      bearer_(std::move(bearerToken)) {
    if (!storeClient) throw std::invalid_argument("Value cannot be null. (Parameter 'http')");
}

std::vector<std::string> FrameworkInstaller::VerifyExtractedFiles(const std::string& category,
                                                                  const FrameworkPackageManifest& manifest,
                                                                  const std::map<std::string, std::string>& extracted) {
    // No list means no check and an empty result, even when files were extracted.
    if (!manifest.Checksum || !manifest.Checksum->Files || manifest.Checksum->Files->Empty()) return {};
    std::set<std::string> listed;
    for (auto& [path, expected] : *manifest.Checksum->Files) {
        const std::string relative = PackagedPath(path);
        // Signed entries are skipped even when checksum.files names them.
        if (IsSignedEntry(relative)) continue;
        listed.insert(relative);
        // extracted is keyed by the same normalised relative form, so a listed "a\\b.dll" is
        // looked up as "a/b.dll".
        auto found = extracted.find(relative);
        if (found == extracted.end())
            Stop(SetupErrorCode::DigestMismatch, category + ": '" + path +
                                                     "' is listed in checksum.files but missing from the package.");
        const std::string want = expected.value_or("");
        // Case-insensitive, so upper- and lower-case hex digests of the same bytes match.
        if (!Support::Text::EqualsIgnoreCase(want, found->second))
            Stop(SetupErrorCode::DigestMismatch, category + ": '" + path + "' SHA-256 mismatch " + EmDash +
                                                     " expected " + want + ", got " + found->second + ".");
    }
    // std::map iterates in key order, which is why the returned names come out sorted.
    std::vector<std::string> unlisted;
    for (auto& [relative, digest] : extracted)
        if (!IsSignedEntry(relative) && !listed.count(relative)) unlisted.push_back(relative);
    return unlisted;
}

FrameworkInstallResult FrameworkInstaller::RunAsync(const FrameworkInstallOptions& options,
                                                    const Support::ProgressSink& progress,
                                                    std::stop_token cancellation) {
    // A null progress sink is allowed; every report goes through this guard.
    auto report = [&](const std::string& line) {
        if (progress) progress(line);
    };

    // 1. Options.
    if (IsBlank(options.InstallPath)) throw std::invalid_argument("InstallPath is required. (Parameter 'options')");
    // Both checks run before any directory is created.
    if (options.InstallCategories.empty())
        throw std::invalid_argument("At least one install category is required. (Parameter 'options')");

    // 2. A private work area for this run (unpacked packages), removed when
    // the run ends whichever way it ends. Downloads go to the kept directory,
    // so that a transfer cut part-way resumes on the next run.
    const PrivateWorkDirectory work("online");
    // When no kept directory can be claimed, downloads go inside the work area and vanish with it.
    // A cut transfer then starts over on the next run.
    const auto kept = KeptDownloadDirectory::Claim(progress);
    const std::string downloadDir = kept ? kept->Path() : (fs::path(work.Path()) / "framework").string();
    const std::string staging = (fs::path(work.Path()) / "staging").string();
    fs::create_directories(options.InstallPath);
    fs::create_directory(staging);
    // The previous version is read before anything changes. It feeds the update summary and the
    // version markers.
    const auto paths = FrameworkInstallPaths::Resolve(options.InstallPath, options.InstanceName);
    const std::optional<std::string> previous = FrameworkVersionMarkers::ReadCurrentVersion(paths.VersionDir);
    // Later stages register undo steps here. The catch below replays them when anything throws.
    RollbackList rollback;

    // Any exception, cancellation included, runs the rollback, trims the kept downloads to partial
    // transfers and is rethrown unchanged.
    try {
        // 3. Downloads.
        report("Downloading framework packages (" + std::to_string(options.InstallCategories.size()) +
               " categories)");
        // Maps each category to its download; the path used below is the entry's second member.
        FrameworkDownloader::DownloadMap downloads;
        try {
            downloads = FrameworkDownloader(*store_, bearer_)
                            .DownloadAllAsync(options.StoreBaseUrl, options.StoreApiPath, options.InstallCategories,
                                              downloadDir, cancellation);
        } catch (const InstallationAbortedException&) {
            throw;
        } catch (const Errors::PayloadCorruptException&) {
            throw;
        } catch (const Support::OperationCanceledException&) {
            throw;
        } catch (const std::exception& e) {
            Stop(SetupErrorCode::FrameworkUnavailable,
                 std::string("Framework download orchestration failed: ") + e.what(), std::current_exception());
        }

        // 4. Legacy signer key.
        std::optional<std::vector<std::uint8_t>> legacyKey;
        // A key from options counts only when it is exactly 32 bytes. A provider key of exactly 32
        // bytes overrides it.
        if (options.SignerPublicKey.size() == 32)
            legacyKey.emplace(options.SignerPublicKey.begin(), options.SignerPublicKey.end());
        if (signer_) {
            try {
                auto provided = signer_->GetSignerPublicKeyAsync(cancellation);
                // A provider result of another size keeps the options key; the warning appears
                // only when there is no key at all.
                if (provided && provided->size() == 32) legacyKey = std::move(*provided);
                else if (!legacyKey)
                    report(std::string("[warn] signature verification skipped, reason: no key ") + EmDash +
                           " the signer key provider returned nothing usable and no key was supplied in options. "
                           "The legacy Ed25519 manifest check will not run.");
            } catch (const Support::OperationCanceledException&) {
                // Cancellation still ends the run. Any other provider failure only warns and keeps
                // whatever key options gave.
                throw;
            } catch (const std::exception& e) {
                report(std::string("[warn] Framework signer key provider threw, falling back to options: ") +
                       e.what());
            }
        } else if (!legacyKey) {
            report(std::string("[warn] signature verification skipped, reason: no key ") + EmDash +
                   " no Ed25519 signer public key was supplied to the installer, so the legacy Ed25519 manifest "
                   "check cannot run for any category.");
        }

        // 5. Each package: signature, then unpack from the same open file,
        // then the manifest the signature covered, then its file digests.
        std::vector<Unpacked> unpacked;
        // In the configured order (a category listed twice counts where it
        // is first listed), not the order of the category names.
        std::vector<FrameworkCategoryKind> order;
        // Removes duplicates while keeping first positions, so categories A, B, A give A, B.
        for (auto kind : options.InstallCategories)
            if (std::find(order.begin(), order.end(), kind) == order.end()) order.push_back(kind);
        for (auto kind : order) {
            const auto& download = downloads.at(kind);
            Support::ThrowIfCancellationRequested(cancellation);
            const std::string category(ToString(kind));
            report("Verifying framework package signature: " + category);
            // Checked per category before the package file is opened, so a missing store key stops
            // the run before anything is unpacked.
            if (IsBlank(options.StorePublicKeyBase64))
                Stop(SetupErrorCode::SignatureInvalid,
                     category + ": no Store public key is configured, so the package signature cannot be verified "
                                "and nothing was unpacked. Set SetupCrypto:StorePublicKeyBase64 in the installer's "
                                "appsettings.json to the Store's Base64 ECDSA P-256 SPKI public key.");
            // The signature check and the extraction both read through this one descriptor, not by
            // reopening the path.
            OpenPackage package(download.second, category);
            std::string manifestBytes;
            // Verifies the store signature before extraction and hands back the manifest bytes it
            // covered. Those bytes drive the filter below and the later validation.
            FrameworkManifestValidator::VerifyStorePackageSignaturePreExtract(
                package.Fd(), package.Path(), options.StorePublicKeyBase64, category, &manifestBytes);
            report("Signature verified (ECDSA P-256) before extract: " + category);

            const std::string unpackDir = (fs::path(staging) / (category + "-unpack")).string();
            const std::string manifestPath = (fs::path(unpackDir) / "manifest.json").string();
            // Only what the signed manifest lists is unpacked: a file it does
            // not name carries no signature and is never installed.
            const std::set<std::string> listed =
                ListedFiles(FrameworkManifestValidator::ParseManifest(manifestBytes, manifestPath, {}));
            std::vector<std::string> unlisted;
            Zip::ExtractOptions extraction = options.Extraction;
            // Asked once every name has passed the checks and before the
            // first write, so a refusal here writes nothing.
            extraction.Include = [&](const std::string& relative) {
                if (IsSignedEntry(relative) || listed.count(relative)) return true;
                if (listed.empty()) RefuseUnlistedPackage(category);
                unlisted.push_back(relative);
                return false;
            };
            report("Unpacking framework package: " + category);
            fs::create_directories(unpackDir);
            Zip::FileDigests digests;
            try {
                // Returns the digest of each extracted file, keyed by its relative "/" path. Limit
                // breaches are turned into FrameworkUnavailable naming the category.
                digests = Zip::Extractor::ExtractZip(package.Fd(), package.Path(), unpackDir, true, extraction);
            } catch (const Zip::ZipLimitExceededError& refused) {
                // A package past a bound stops the framework like any other
                // it cannot lay out, naming its category.
                Stop(SetupErrorCode::FrameworkUnavailable, category + ": " + refused.what(), std::current_exception());
            }
            // The manifest written to disk must hash to the exact bytes whose signature was
            // checked. This ties the unpacked tree to the verified manifest.
            auto manifestDigest = digests.find("manifest.json");
            if (manifestDigest == digests.end() || manifestDigest->second != Crypto::Sha256Hex(manifestBytes))
                Stop(SetupErrorCode::SignatureInvalid,
                     category + ": the unpacked manifest.json is not the one whose signature was verified.");

            report("Verifying framework manifest: " + category);
            // Full validation: the minimum version and, when a key is present, the legacy Ed25519
            // check.
            FrameworkPackageManifest manifest = FrameworkManifestValidator::ValidateManifestBytes(
                manifestBytes, manifestPath, options.MinimumVersion, legacyKey, progress);
            CheckPackageNames(category, manifest);
            // Called here only for its checks; the unlisted names for the warning come from the
            // extraction filter.
            VerifyExtractedFiles(category, manifest, digests);
            if (!unlisted.empty()) {
                // Only the first names are shown; for example, 7 unlisted files give five names
                // and ", ...".
                std::vector<std::string> shown(unlisted.begin(),
                                               unlisted.begin() + std::min(unlisted.size(), UnlistedNamesShown));
                report("[warn] " + category + ": " + std::to_string(unlisted.size()) +
                       " packaged file(s) are not listed in checksum.files and were not installed: " +
                       Support::Text::Join(shown, ", ") + (unlisted.size() > shown.size() ? ", ..." : ""));
            }
            // The validated manifest moves into the list, and later stages read it from there.
            unpacked.push_back({kind, unpackDir, std::move(manifest)});
        }

        // 6. One version for all packages.
        std::vector<std::string> versions, listed;
        // Versions are deduplicated case-insensitively. "1.2.0" twice yields one version, while
        // "1.2.0" and "1.3.0" stop the run with both category=version pairs listed.
        for (auto& u : unpacked) {
            const std::string v = u.Manifest.Version.value_or("");
            listed.push_back(std::string(ToString(u.Kind)) + "=" + v);
            if (std::none_of(versions.begin(), versions.end(),
                             [&](const std::string& seen) { return Support::Text::EqualsIgnoreCase(seen, v); }))
                versions.push_back(v);
        }
        if (versions.size() != 1)
            Stop(SetupErrorCode::FrameworkUnavailable,
                 "Framework packages report inconsistent versions: " + Support::Text::Join(listed, ", "));
        const std::string version = versions.front();

        // 7, 8, 9. Already installed, legacy pool, the version tree.
        FrameworkInstallSteps::RemoveExistingOrRefuse(paths, version, options.OverwriteExisting, progress);
        FrameworkInstallSteps::WarnLegacyPool(paths, progress);
        FrameworkInstallSteps::CreateVersionTree(paths, true);
        // Host deployments add rows here; the ledger is written once, after every category is
        // deployed.
        PoolLedgerRows ledger;
        std::map<FrameworkCategoryKind, std::string> hostDirectories;
        // Created only when the Framework category is present, so Commit and Finish below are
        // skipped otherwise.
        std::optional<NuGetPoolUpdate> pool;

        // 10. Each category.
        for (auto& u : unpacked) {
            Support::ThrowIfCancellationRequested(cancellation);
            const std::string category(ToString(u.Kind));
            const std::string manifestPath = (fs::path(u.Directory) / "manifest.json").string();
            const std::string packageDir = (fs::path(u.Directory) / "NuGetPackages").string();
            const std::string binariesPath = (fs::path(u.Directory) / "Binaries").string();

            // Missing packages are acquired only when the layout has at least one entry.
            // Materialize runs in every case, with or without a layout.
            auto layout = FrameworkPayloadMaterializer::ReadPayloadLayout(manifestPath, progress);
            if (layout && layout->Entries && !layout->Entries->empty())
                Acquire(packageDir, ResolveLayoutPackages(u.Manifest, *layout), options, progress, cancellation);
            FrameworkPayloadMaterializer::Materialize(packageDir, binariesPath, layout, progress, options.Extraction);

            std::error_code ec;
            // Without a Binaries directory, the unpack directory itself is deployed.
            const std::string binaries = fs::is_directory(binariesPath, ec) ? binariesPath : u.Directory;
            // Only the Framework category may deploy from the unpack directory. Any other category
            // must have a Binaries directory, either shipped or produced by materialisation.
            if (u.Kind != FrameworkCategoryKind::Framework && !SamePathIgnoringCase(binaries, binariesPath)) {
                // The detail tells apart a release whose layout wrote nothing from one that
                // declares no layout.
                const std::string detail =
                    layout ? "This release declares " +
                                 std::to_string(layout->Entries ? layout->Entries->size() : 0) +
                                 " payloadLayout entr(ies), so materialisation ran but wrote nothing " + EmDash +
                                 " check the entries' target paths."
                           : std::string("This release declares no payloadLayout at all: it was produced by a tool "
                                         "older than the recipe format, and its binaries were expected inside the "
                                         "archive.");
                Stop(SetupErrorCode::FrameworkUnavailable,
                     "Category '" + category +
                         "' has no Binaries/ directory and none was produced from manifest.payloadLayout, so there is "
                         "nothing to deploy. Continuing would copy the package metadata into the service directory "
                         "and report a successful install of a host that owns no assemblies " + EmDash +
                         " the failure would surface later as a service that starts and immediately cannot resolve a "
                         "type. " + detail +
                         " The install body was refused before any binary or registration was written, but this run "
                         "may already have left diagnostic and state files (Setup/instance-*.json, Logs/) under the "
                         "install root, so retry with a DIFFERENT --install-dir rather than reusing this one.");
            }

            report("Deploying: " + category);
            if (u.Kind == FrameworkCategoryKind::Framework) {
                auto packages = PackageList(u.Manifest);
                // The Framework category must declare packages; without them the pool has nothing
                // to install.
                if (packages.empty())
                    Stop(SetupErrorCode::FrameworkUnavailable,
                         "Framework package does not declare embedded NuGet packages.");
                // Fills in declared packages that are absent from the payload before the coverage
                // check compares them with Binaries.
                Acquire(packageDir, packages, options, progress, cancellation);
                VerifyPlatformAssemblyCoverage(packageDir, binaries, version, progress);
                // The pool is filled in a stage and goes live only once every
                // category is in place.
                pool.emplace(paths);
                pool->InstallPackages(packageDir, u.Manifest.Packages, progress, nullptr, options.Extraction);
                pool->CopySharedPayload(binaries);
                ResolveForeignClosureChannel(binaries, u.Manifest.Packages, progress);
            } else {
                // Host deployment registers its undo steps in rollback and adds this category's
                // rows to ledger.
                FrameworkInstallSteps::DeployHostCategory(u.Kind, binaries, paths, version, rollback, progress, ledger);
            }
            // Collected for the result, one directory per deployed category.
            hostDirectories[u.Kind] = paths.HostDirectory(u.Kind);
        }
        // Commit receives rollback, so a failure in the ledger or markers that follow can undo it.
        if (pool) pool->Commit(rollback);

        // 11, 12. Pool ledger, markers.
        FrameworkInstallSteps::WriteLedger(paths, ledger, progress, &rollback);
        std::vector<std::string> categories;
        for (auto& u : unpacked) categories.emplace_back(ToString(u.Kind));
        // The previous version goes to the markers along with every installed category.
        FrameworkInstallSteps::WriteMarkers(paths, version, std::nullopt, categories, previous, &rollback);
        // Finish runs only after the markers are written.
        if (pool) pool->Finish();

        // 13. Summary.
        if (previous) report("Framework updated: " + *previous + " " + Arrow + " " + version);
        else report("Framework installed: " + version);

        // 14. Old backups (what is kept is a warning of the run; failures go
        // to standard error).
        InstallBackupPruner::Prune(options.InstallPath, FrameworkInstallSteps::BackupsToKeep, progress);

        // 15. Result; the work area goes with `work`, the downloads are done with.
        if (kept) kept->Remove();
        FrameworkInstallResult result;
        result.Version = version;
        result.HostDirectories = std::move(hostDirectories);
        result.Success = true;
        return result;
    } catch (...) {
        // Owner labels the rollback's messages.
        FrameworkInstallSteps::RunRollback(rollback, Owner);
        if (kept) kept->KeepOnlyPartials();
        throw;
    }
}

// Only a feed integrity failure is turned into FrameworkUnavailable; every other exception,
// cancellation included, passes through unchanged.
void FrameworkInstaller::Acquire(const std::string& packageDir,
                                 const std::vector<FrameworkManifestNuGetPackage>& packages,
                                 const FrameworkInstallOptions& options, const Support::ProgressSink& progress,
                                 std::stop_token cancellation) const {
    try {
        FrameworkFeedAcquisition::EnsurePackagesPresentAsync(*feeds_, packageDir, packages, options.FeedBaseUrl,
                                                             options.AnonymousFeedBaseUrl, options.FeedApiKey,
                                                             progress, cancellation);
    } catch (const Orvantis::Common::FeedAcquisition::NupkgIntegrityException& e) {
        // Bytes from a feed that the release does not vouch for refuse the
        // framework like any other refused package.
        Stop(SetupErrorCode::FrameworkUnavailable, e.what(), std::current_exception());
    }
}

}  // namespace Setup::Core::Install
