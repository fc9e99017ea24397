#pragma once
// The steps both framework installers (the store route and the offline
// payload) take the same way once a release's version is known: the
// already-installed check, the legacy-pool warning, the NuGet pool changed
// whole through a stage, the host directories deployed with backups, the
// rollback of a failed run, the pool ledger and the two version markers, and
// a private work directory that goes when the run ends.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Orvantis.Common/InstanceLayout/InstancePoolRouter.h"
#include "Orvantis.Common/Zip/ZipReader.h"
#include "Setup.Core/Serialization/Records/FrameworkCategoryKind.h"
#include "Setup.Core/Serialization/Records/FrameworkPackageManifest.h"
#include "Setup.Core/Install/Framework/InstallLayoutRouter.h"
#include "Setup.Core/Install/WorkDirectory.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

// The paths of one instance's framework tree and of the host directories.
struct FrameworkInstallPaths {
    std::string InstallPath;
    std::string InstanceName;  // "Default" when given blank
    std::string InstanceRoot;  // R = install path + "/Apps/Instance/" + instance name
    std::string VersionDir;    // R/Version
    std::string CurrentDir;    // R/Version/Current
    std::string DllsDir;       // R/Version/Current/Dlls
    std::string NugetsDir;     // R/Version/Current/Nugets (the pool)
    std::string NugetLibsDir;  // R/Version/Current/Nugets/NugetLibs (the Framework host directory)
    std::string ApplicationServiceDir;
    std::string WorkflowServiceDir;
    std::string WebDir;

    static FrameworkInstallPaths Resolve(const std::string& installPath, const std::string& instanceName);
    // The host directory a category is deployed to; the pool's NugetLibs for
    // Framework.
    const std::string& HostDirectory(FrameworkCategoryKind category) const;
};

// One run's change of the instance's NuGet pool. The packages and the shared
// payload go into a stage beside the live pool (a hard-linked copy of it);
// Commit puts the stage live in one exchange and adds the swap-back to the
// rollback list, so a failure after the pool was filled leaves the pool as
// it was. A stage that was never committed is removed when the object goes.
class NuGetPoolUpdate {
public:
    explicit NuGetPoolUpdate(const FrameworkInstallPaths& paths);
    ~NuGetPoolUpdate();
    NuGetPoolUpdate(const NuGetPoolUpdate&) = delete;
    NuGetPoolUpdate& operator=(const NuGetPoolUpdate&) = delete;

    const std::string& StageDir() const { return stage_; }
    // The framework's packages into the stage, runtime assets included
    // (setup error 6 for a refused package). knownDigests: the packages'
    // digests taken when they were extracted (path -> hex), not taken again;
    // limits: the bounds each package must keep within.
    void InstallPackages(const std::string& packageDir,
                         const std::optional<Serialization::List<FrameworkManifestNuGetPackage>>& packages,
                         const Support::ProgressSink& progress,
                         const std::map<std::string, std::string>* knownDigests = nullptr,
                         const Orvantis::Common::Zip::ArchiveLimits& limits = {});
    // The Framework category's own NugetLibs/runtimes trees into the stage.
    void CopySharedPayload(const std::string& binariesDir);
    // The stage goes live; the previous pool comes back when rollback runs.
    void Commit(RollbackList& rollback);
    // After the whole run succeeded: the previous pool is dropped.
    void Finish();

private:
    std::string pool_;
    std::string stage_;
    bool committed_ = false;
};

struct FrameworkInstallSteps {
    // Backups kept per host directory by both routes.
    static constexpr int BackupsToKeep = 3;

    // When R/Version/Current/Framework/{version} exists: without overwrite,
    // FrameworkAlreadyInstalledException; with it, "Removing existing
    // framework {version} for reinstall" and the directory goes. A version
    // that cannot stand as one path component is setup error 6.
    static void RemoveExistingOrRefuse(const FrameworkInstallPaths& paths, const std::string& version, bool overwrite,
                                       const Support::ProgressSink& progress);
    // The "[warn] Legacy framework pool found ..." line when R/Version/Framework exists.
    static void WarnLegacyPool(const FrameworkInstallPaths& paths, const Support::ProgressSink& progress);
    // R/Version and R/Version/Current, with "Dlls" and "Nugets" when asked.
    static void CreateVersionTree(const FrameworkInstallPaths& paths, bool withPoolDirectories);

    // A service or web category's binaries into its host directory (backup
    // and rollback action included); its ledger rows are moved onto the end
    // of ledger. movePayload: binariesDir lies in a private work directory
    // that goes afterwards, so its files are renamed into place where the
    // file system allows.
    static void DeployHostCategory(FrameworkCategoryKind category, const std::string& binariesDir,
                                   const FrameworkInstallPaths& paths, const std::string& version,
                                   RollbackList& rollback, const Support::ProgressSink& progress,
                                   Orvantis::Common::InstanceLayout::PoolLedgerRows& ledger,
                                   bool movePayload = false);

    // The undo actions last first, each on its own; a failing one writes
    // "[{owner}] rollback step failed: {message}" to standard error.
    static void RunRollback(RollbackList& rollback, std::string_view owner);

    // "pool-manifest.json" in R/Version/Current; a failure is only
    // "[warn] Pool ledger could not be written: {message}". With a rollback
    // list, the previous ledger comes back when the run fails later.
    static void WriteLedger(const FrameworkInstallPaths& paths,
                            const Orvantis::Common::InstanceLayout::PoolLedgerRows& rows,
                            const Support::ProgressSink& progress, RollbackList* rollback = nullptr);
    // "active-framework.txt" and "framework.version" in R/Version, stamped
    // now (UTC). With a rollback list, the previous files come back (or the
    // new ones go) when the run fails later, so markers never name a version
    // the restored host directories do not hold.
    static void WriteMarkers(const FrameworkInstallPaths& paths, const std::string& version,
                             const std::optional<std::string>& source, const std::vector<std::string>& categories,
                             const std::optional<std::string>& previousVersion, RollbackList* rollback = nullptr);
    // Adds to rollback the return of path's present content (regular file),
    // or its removal when there is none.
    static void PreserveFile(const std::string& path, RollbackList& rollback);

    // The legacy-pool warning for a path.
    static std::string LegacyPoolWarning(const std::string& legacyPool);
};

}  // namespace Setup::Core::Install
