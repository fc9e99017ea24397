#pragma once
// Host directories during a framework install: each is moved aside as a
// timestamped backup under the install path ("{install}/.backup-{name with
// '_' for ' '}-{yyyyMMddHHmmssfff}") and rebuilt from that backup and the
// category's new binaries; a rollback action per host directory puts the
// previous one back whole. Old backups are pruned per host directory.
#include <functional>
#include <string>
#include <vector>

#include "Orvantis.Common/InstanceLayout/InstancePoolRouter.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

// Undo actions of one installer call, run in reverse order when it fails.
using RollbackList = std::vector<std::function<void()>>;

// Runs the actions last first; a failing action is written to standard
// error and the others still run.
void RunRollback(RollbackList& actions);

struct InstallLayoutRouter {
    // Backs hostDir up (when it exists) and rebuilds it; the Application
    // Service ("ApplicationService") also loses stale .dll/.pdb files. The
    // rollback action removes the rebuilt directory and moves the backup
    // back; a host directory this call created is removed. Failures are
    // setup error 6 ("Failed to back up existing {hostDir}: ..." / "Failed to
    // copy payload into {hostDir}: ...") with the cause kept. movePayload:
    // binariesDir is the caller's private copy, its files may be renamed
    // into place (InstancePoolRouter::DeployHostDir).
    static Orvantis::Common::InstanceLayout::PoolLedgerRows DeployServiceOrWebDir(
        const std::string& binariesDir, const std::string& hostDir, const std::string& installPath,
        const std::string& category, const std::string& release, RollbackList& rollback,
        const Support::ProgressSink& progress, bool movePayload = false);

    // A host directory is never moved aside nor copied across a mount point:
    // the mount points at or below hostDir (hostDir itself included), found
    // by the one walk (Support::WalkEntryAt) from a held directory below
    // installPath; empty when hostDir is missing.
    static std::vector<std::string> MountPointsIn(const std::string& hostDir, const std::string& installPath);
    // Stops the install (setup error 6) before anything of the host
    // directories below installPath changes when one of them holds a mount
    // point or is one, naming each with the remedy.
    static void RefuseMountedHostDirectories(const std::string& installPath);

    // The backup directory name for a host directory at time stamp.
    static std::string BackupName(const std::string& hostDir, const std::string& stamp);
    // UTC "yyyyMMddHHmmssfff" of now.
    static std::string Stamp();

    static Support::ProgressSink ToLogSink(const Support::ProgressSink& progress);
};

struct InstallBackupPruner {
    // Keeps the newest `keep` backups (".backup-*", longer than ".backup-")
    // of each host directory under root and deletes the rest; a negative keep
    // counts as 0. Deletion failures go to standard error, never thrown. A
    // backup holding a mount point keeps it with everything on it (and the
    // directories above it), named in one line; once it is unmounted, the
    // next run prunes the backup. A backup holding a file its rebuild did
    // not carry over (someone else's in the account's tree,
    // Support::IsForeignFile, judged again here) is kept whole, named in one
    // line with those files (and the mount points in it, when it holds
    // both), until they are moved out. Each such line is a "[warn] "
    // progress line when there is a sink, else a line on standard error.
    static void Prune(const std::string& root, int keep, const Support::ProgressSink& progress = {});
};

struct InstallSwapHelper {
    // Deletes the directory and everything below it (links removed, never
    // followed); failures go to standard error, never thrown.
    static void TryDeleteDirectory(const std::string& path);
};

}  // namespace Setup::Core::Install
