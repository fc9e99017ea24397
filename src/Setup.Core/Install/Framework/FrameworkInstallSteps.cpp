/*
 * Carries out the install steps that both framework routes share once a release's version is
 * known. PrivateWorkDirectory makes a work directory below a parent that only the effective user
 * can change. It holds an exclusive flock on that directory for its lifetime and first sweeps
 * older directories of the same label whose lock nobody holds. FrameworkInstallPaths derives every
 * path of an instance once, and the other steps read from it. NuGetPoolUpdate fills a stage beside
 * the pool, swaps it live on Commit and drops the old pool on Finish. Steps that change the tree
 * push undo actions onto a RollbackList, and RunRollback replays that list last first.
 */
#include "Setup.Core/Install/Framework/FrameworkInstallSteps.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "Orvantis.Common/FrameworkVersion/InstallTree.h"
#include "Orvantis.Common/InstanceLayout/FileTree.h"
#include "Orvantis.Common/InstanceLayout/NuGetPayloadLayout.h"
#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Install/Framework/FrameworkNuGetPayloadInstaller.h"
#include "Setup.Core/Install/Framework/FrameworkVersionMarkers.h"
#include "Setup.Core/Install/InstanceTreeFiles.h"
#include "Setup.Core/Install/Framework/NuGetPoolStage.h"
#include "Support/AtomicFile.h"
#include "Support/Beneath.h"
#include "Support/Text.h"

namespace fs = std::filesystem;

namespace Setup::Core::Install {

namespace Tree = Orvantis::Common::FrameworkVersion::InstallTree;
namespace FileTree = Orvantis::Common::InstanceLayout::FileTree;
using Orvantis::Common::InstanceLayout::InstancePoolRouter;
using Orvantis::Common::InstanceLayout::NuGetPayloadLayout;
using Orvantis::Common::InstanceLayout::PoolLedgerRows;

namespace {

// lstat, so a symlink counts as present even when it dangles, and it is never followed.
bool PathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

using Support::Report;

void WriteErrorLine(const std::string& line) {
    // One write per line, so lines of parallel writers never mix.
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// ---- PrivateWorkDirectory ----

PrivateWorkDirectory::PrivateWorkDirectory(const std::string& label)
    : path_(Tree::CreatePrivateTemporaryDirectory(label)) {}

namespace {

// O_NOFOLLOW makes the open fail when the last component is a symlink, so a link put in a work
// directory's place is never locked or swept; O_DIRECTORY fails for anything that is not a
// directory.
int OpenDirectoryNoFollow(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the work directories of label below parent that no live run holds.
void RemoveAbandonedWorkDirectories(const std::string& parent, const std::string& label) {
    // Matches only this label's directories: for label "store", an entry must start with
    // NamePrefix + "store-", so work directories of other labels are left alone.
    const std::string prefix = PrivateWorkDirectory::NamePrefix + label + "-";
    std::error_code ec;
    // Any iteration error ends the sweep quietly; an unreadable parent only means nothing is
    // removed.
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        // rfind with position 0 is a starts-with test.
        if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
        if (PrivateWorkDirectory::IsAbandoned(it->path().string()))
            InstallSwapHelper::TryDeleteDirectory(it->path().string());
    }
}

}  // namespace

bool PrivateWorkDirectory::IsAbandoned(const std::string& path) {
    // The lock goes with the descriptor; a run that starts meanwhile makes a
    // directory of its own name.
    Support::UniqueFd dir(OpenDirectoryNoFollow(path));
    // True only when the open succeeded and the non-blocking exclusive lock was granted; a live
    // run's held LOCK_EX makes flock fail, and an entry that cannot be opened (missing, a symlink,
    // not a directory) is kept.
    return dir && ::flock(dir.Get(), LOCK_EX | LOCK_NB) == 0;
}

// Falls back to CreatePrivateTemporaryDirectory, without a lock, when the parent is blank, is not
// a real directory, is not owned by the effective user, or is group- or world-writable, or when
// mkdtemp or the lock check fails.
PrivateWorkDirectory::PrivateWorkDirectory(const std::string& label, const std::string& parentDir) {
    // Only a parent nobody else can change: another user who could rename
    // entries there could swap the work directory for one of their own.
    struct stat st {};
    // lstat rather than stat, so a parent that is a symlink fails S_ISDIR and is refused.
    if (!Support::Text::IsBlank(parentDir) && ::lstat(parentDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        // The sweep runs before this run's own directory exists, so it can never take the new one.
        RemoveAbandonedWorkDirectories(parentDir, label);
        std::string pattern = (fs::path(parentDir) / (NamePrefix + label + "-XXXXXX")).string();
        // mkdtemp rewrites the XXXXXX in pattern's own buffer, so pattern holds the created name
        // afterwards.
        if (::mkdtemp(pattern.data())) {
            Support::UniqueFd dir(OpenDirectoryNoFollow(pattern));
            // Still the directory made above once locked (a sweeping run may
            // have taken it in between).
            struct stat held {}, named {};
            // The blocking lock waits out a sweeper that holds it briefly. Matching inode and
            // device of the locked descriptor against the name proves the name still refers to the
            // directory that is locked; on a mismatch the directory is given up.
            if (dir && ::flock(dir.Get(), LOCK_EX) == 0 && ::fstat(dir.Get(), &held) == 0 &&
                ::lstat(pattern.c_str(), &named) == 0 && held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
                path_ = pattern;
                // The descriptor moves into lock_, so the lock outlives dir and lasts until the
                // destructor closes it.
                lock_ = dir.Release();
                return;
            }
            ::rmdir(pattern.c_str());
        }
    }
    path_ = Tree::CreatePrivateTemporaryDirectory(label);
}

// The tree is deleted before the lock is closed, so a sweeping run never finds this directory
// unlocked while it still has content.
PrivateWorkDirectory::~PrivateWorkDirectory() {
    InstallSwapHelper::TryDeleteDirectory(path_);
    if (lock_ >= 0) ::close(lock_);
}

// ---- FrameworkInstallPaths ----

FrameworkInstallPaths FrameworkInstallPaths::Resolve(const std::string& installPath, const std::string& instanceName) {
    FrameworkInstallPaths p;
    p.InstallPath = installPath;
    // A blank instance name falls back to Tree::DefaultInstanceName, and every derived path below
    // follows that name.
    p.InstanceName = Support::Text::IsBlank(instanceName) ? std::string(Tree::DefaultInstanceName) : instanceName;
    p.InstanceRoot = Tree::InstanceRoot(installPath, p.InstanceName);
    p.VersionDir = Tree::VersionDir(p.InstanceRoot);
    p.CurrentDir = Tree::CurrentDir(p.InstanceRoot);
    p.DllsDir = Tree::DllsDir(p.InstanceRoot);
    p.NugetsDir = Tree::NugetsDir(p.InstanceRoot);
    p.NugetLibsDir = Tree::NugetLibsDir(p.InstanceRoot);
    p.ApplicationServiceDir = Tree::HostDir(installPath, Tree::ApplicationServiceDir);
    p.WorkflowServiceDir = Tree::HostDir(installPath, Tree::WorkflowServiceDir);
    p.WebDir = Tree::HostDir(installPath, Tree::WebDir);
    return p;
}

const std::string& FrameworkInstallPaths::HostDirectory(FrameworkCategoryKind category) const {
    switch (category) {
        case FrameworkCategoryKind::ApplicationService: return ApplicationServiceDir;
        case FrameworkCategoryKind::WorkflowService: return WorkflowServiceDir;
        case FrameworkCategoryKind::Web: return WebDir;
        case FrameworkCategoryKind::Framework: break;
    }
    // Framework, and any value outside the listed cases, maps to the pool's NugetLibs directory.
    return NugetLibsDir;
}

// ---- NuGetPoolUpdate ----

NuGetPoolUpdate::NuGetPoolUpdate(const FrameworkInstallPaths& paths)
    : pool_(paths.NugetsDir), stage_(NuGetPoolStage::Begin(paths.NugetsDir)) {}

NuGetPoolUpdate::~NuGetPoolUpdate() {
    // After Commit the stage is the live pool, so it is deleted only when the update was never
    // committed.
    if (!committed_) InstallSwapHelper::TryDeleteDirectory(stage_);
}

void NuGetPoolUpdate::InstallPackages(const std::string& packageDir,
                                      const std::optional<Serialization::List<FrameworkManifestNuGetPackage>>& packages,
                                      const Support::ProgressSink& progress,
                                      const std::map<std::string, std::string>* knownDigests,
                                      const Orvantis::Common::Zip::ArchiveLimits& limits) {
    // Writes only into stage_; a refused package leaves the live pool untouched, and the
    // destructor discards the stage.
    FrameworkNuGetPayloadInstaller::Install(packageDir, stage_, packages, progress, true, knownDigests, limits);
}

void NuGetPoolUpdate::CopySharedPayload(const std::string& binariesDir) {
    NuGetPayloadLayout::CopySharedPayload(binariesDir, stage_);
}

void NuGetPoolUpdate::Commit(RollbackList& rollback) {
    // committed_ is set only after Swap returns, so a throwing Swap leaves the stage to be removed
    // by the destructor.
    NuGetPoolStage::Swap(pool_, rollback);
    committed_ = true;
}

void NuGetPoolUpdate::Finish() {
    // Does nothing without a Commit, so calling it after a failed run cannot drop a pool.
    if (committed_) NuGetPoolStage::Finish(pool_);
}

// ---- FrameworkInstallSteps ----

void FrameworkInstallSteps::RemoveExistingOrRefuse(const FrameworkInstallPaths& paths, const std::string& version,
                                                   bool overwrite, const Support::ProgressSink& progress) {
    // The version comes from the package or payload and becomes a directory
    // name that may be deleted: it must stay one component below Framework.
    if (!Support::IsSafeSegment(version))
        throw Errors::InstallationAbortedException(Errors::SetupErrorCode::FrameworkUnavailable,
                                                   "Framework version '" + version + "' cannot name a directory.");
    // The version was checked as one safe segment above, so this path stays one component below
    // the instance's framework directory.
    const std::string existing = Tree::LegacyFrameworkDir(paths.InstanceRoot, version);
    // Nothing installed means overwrite does not matter, and the call returns without touching
    // anything.
    if (!PathExists(existing)) return;
    if (!overwrite) throw Errors::FrameworkAlreadyInstalledException(version, existing);
    Report(progress, "Removing existing framework " + version + " for reinstall");
    // The removal goes through a handle held on the install root, so it stays below that root.
    auto [held, rel] = InstanceTreeFiles::HoldBelowInstallRoot(existing);
    held.RemoveTree(rel);
}

std::string FrameworkInstallSteps::LegacyPoolWarning(const std::string& legacyPool) {
    return "[warn] Legacy framework pool found at '" + legacyPool +
           "'. Since 2026-08-13 the installer writes Version/Current/Nugets/NugetLibs/{PackageId}/{Version} and NO "
           "host reads the legacy path any more. It has been left untouched (nothing was migrated or deleted); review "
           "it against Version/Current/pool-manifest.json before removing it by hand.";
}

void FrameworkInstallSteps::WarnLegacyPool(const FrameworkInstallPaths& paths, const Support::ProgressSink& progress) {
    const std::string legacy = Tree::LegacyFrameworkPool(paths.InstanceRoot);
    std::error_code ec;
    // The error_code form turns an unreadable path into "no warning" instead of an exception.
    if (fs::is_directory(legacy, ec)) Report(progress, LegacyPoolWarning(legacy));
}

void FrameworkInstallSteps::CreateVersionTree(const FrameworkInstallPaths& paths, bool withPoolDirectories) {
    // Below the install root nothing on the way is followed.
    fs::create_directories(paths.InstallPath);
    // CreateDirectoryBelow works from InstallPath downward, which the comment above requires.
    InstanceTreeFiles::CreateDirectoryBelow(paths.InstallPath, paths.CurrentDir);
    if (!withPoolDirectories) return;
    InstanceTreeFiles::CreateDirectoryBelow(paths.InstallPath, paths.DllsDir);
    InstanceTreeFiles::CreateDirectoryBelow(paths.InstallPath, paths.NugetsDir);
}

void FrameworkInstallSteps::DeployHostCategory(FrameworkCategoryKind category, const std::string& binariesDir,
                                               const FrameworkInstallPaths& paths, const std::string& version,
                                               RollbackList& rollback, const Support::ProgressSink& progress,
                                               PoolLedgerRows& ledger, bool movePayload) {
    auto rows = InstallLayoutRouter::DeployServiceOrWebDir(binariesDir, paths.HostDirectory(category),
                                                           paths.InstallPath, std::string(ToString(category)),
                                                           version, rollback, progress, movePayload);
    // Moved, never copied: with many files the rows are most of what an
    // install holds.
    if (ledger.empty()) {
        // An empty ledger takes the rows whole in one move, so no row is touched.
        ledger = std::move(rows);
        return;
    }
    // Otherwise the rows are moved one by one onto the end in their order, which keeps the
    // categories in deployment order.
    while (!rows.empty()) {
        ledger.push_back(std::move(rows.front()));
        rows.pop_front();
    }
}

void FrameworkInstallSteps::RunRollback(RollbackList& rollback, std::string_view owner) {
    // Reverse order undoes the latest change first, because later actions may depend on state that
    // earlier ones set up.
    for (auto it = rollback.rbegin(); it != rollback.rend(); ++it) {
        // Each action has its own try, so a failing step is logged and the steps after it still
        // run.
        try {
            (*it)();
        } catch (const std::exception& error) {
            WriteErrorLine("[" + std::string(owner) + "] rollback step failed: " + error.what());
        } catch (...) {
            WriteErrorLine("[" + std::string(owner) + "] rollback step failed: unknown error");
        }
    }
    // Clearing makes a second call do nothing, so the actions are never replayed.
    rollback.clear();
}

void FrameworkInstallSteps::PreserveFile(const std::string& path, RollbackList& rollback) {
    // Read, and on rollback put back or removed, below the install root.
    auto [held, rel] = InstanceTreeFiles::HoldBelowInstallRoot(path);
    const auto kind = InstanceTreeFiles::KindBelow(held, rel);
    // The content is read now, before the caller writes, and rollback writes those bytes back.
    if (kind == InstanceTreeFiles::EntryKind::File) {
        rollback.push_back([path, previous = held.Read(rel)] { InstanceTreeFiles::WriteInstanceFile(path, previous); });
    } else if (kind == InstanceTreeFiles::EntryKind::Missing) {
        rollback.push_back([path] {
            // The install root is held again when rollback runs instead of reusing held.
            auto [again, againRel] = InstanceTreeFiles::HoldBelowInstallRoot(path);
            again.RemoveTree(againRel);
        });
    }
}

void FrameworkInstallSteps::WriteLedger(const FrameworkInstallPaths& paths, const PoolLedgerRows& rows,
                                        const Support::ProgressSink& progress, RollbackList* rollback) {
    try {
        // The previous ledger is preserved before the write so the undo captures the old content.
        // Any failure here, including the preservation, becomes only a warning, so the ledger
        // never aborts an install.
        if (rollback) PreserveFile(paths.CurrentDir + "/" + std::string(Tree::PoolManifestFileName), *rollback);
        InstancePoolRouter::WriteLedger(paths.CurrentDir, rows, progress, paths.InstallPath);
    } catch (const std::exception& error) {
        Report(progress, std::string("[warn] Pool ledger could not be written: ") + error.what());
    }
}

void FrameworkInstallSteps::WriteMarkers(const FrameworkInstallPaths& paths, const std::string& version,
                                         const std::optional<std::string>& source,
                                         const std::vector<std::string>& categories,
                                         const std::optional<std::string>& previousVersion,
                                         RollbackList* rollback) {
    if (rollback) {
        // Both marker files are preserved before the write, for the same reason as the ledger.
        PreserveFile(paths.VersionDir + "/" + std::string(Tree::ActiveFrameworkFileName), *rollback);
        PreserveFile(paths.VersionDir + "/" + std::string(Tree::MarkerFileName), *rollback);
    }
    FrameworkVersionMarker marker;
    marker.Version = version;
    // The timestamp is taken at write time, so a rolled-back and retried run gets a new stamp.
    marker.InstalledAt = Serialization::DateTimeOffset::UtcNow();
    marker.Source = source;
    Serialization::StringArray names;
    for (const auto& c : categories) names.push_back(c);
    marker.Categories = names;
    marker.PreviousVersion = previousVersion;
    marker.InstanceName = paths.InstanceName;
    FrameworkVersionMarkers::Write(paths.VersionDir, marker);
}

}  // namespace Setup::Core::Install
