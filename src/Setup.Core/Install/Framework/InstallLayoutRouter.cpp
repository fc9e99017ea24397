#include "Setup.Core/Install/Framework/InstallLayoutRouter.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "Orvantis.Common/FrameworkVersion/InstallTree.h"
#include "Orvantis.Common/InstanceLayout/FileTree.h"
#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Install/InstanceTreeFiles.h"
#include "Support/Beneath.h"
#include "Support/Text.h"
#include "Support/Time.h"

namespace fs = std::filesystem;

namespace Setup::Core::Install {

namespace FileTree = Orvantis::Common::InstanceLayout::FileTree;
using Orvantis::Common::InstanceLayout::InstancePoolRouter;
using Orvantis::Common::InstanceLayout::PoolLedgerRows;

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void WriteError(const std::string& line) {
    // One write per line, so lines of parallel writers never mix.
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

constexpr std::string_view BackupPrefix = ".backup-";

// beforeAnyChange: the run stops before its first change (the road's check);
// otherwise at a rebuild, which leaves that host directory as it is.
void RefuseMounts(const std::vector<std::string>& mountPoints, bool beforeAnyChange) {
    if (mountPoints.empty()) return;
    // The remedy first: the failure block keeps the message's start.
    throw Errors::InstallationAbortedException(
        Errors::SetupErrorCode::FrameworkUnavailable,
        "Unmount " + Support::Text::Join(mountPoints, ", ") + " or mount " + (mountPoints.size() > 1 ? "them" : "it") +
            " outside the install root, then run the same install again: something is mounted in a host directory, "
            "which every install rebuilds (moved to a backup and copied back), carrying what is mounted there away "
            "from where it is used, so " +
            (beforeAnyChange ? "nothing was changed." : "that directory was left as it is."));
}

// The files of the backup name in the held directory dirFd that the rebuild
// it was made for did not carry over: someone else's in the account's tree
// (Support::IsForeignFile, the account being the backup's owner), judged as
// the rebuild judged them. A backup of root's has none. The walk stays off
// mount points (a backup that is one included), which the removal names;
// those met on the way are added to mountPoints.
std::vector<std::string> NotCarriedOverIn(int dirFd, const std::string& name, const std::string& shown,
                                          std::vector<std::string>& mountPoints) {
    std::vector<std::string> files;
    if (Support::IsMountPointAt(dirFd, name)) return files;
    const auto backup = FileTree::OpenDirectoryAt(dirFd, name, shown);
    const auto account = Support::AccountOwning(backup.Get());
    if (!account) return files;
    Support::WalkVisitor judge;
    judge.Entered = [](const Support::WalkEntry&) { return true; };
    judge.File = [&](const Support::WalkEntry& e) {
        if (S_ISREG(e.St.st_mode) && Support::IsForeignFile(e.Fd, e.St, *account)) files.push_back(e.Shown);
    };
    Support::WalkBelow(backup.Get(), shown, judge, mountPoints);
    return files;
}

// "'a', 'b'": the first ten paths, then how many more.
std::string NameSome(const std::vector<std::string>& paths) {
    constexpr std::size_t Named = 10;
    std::string named;
    for (std::size_t i = 0; i < paths.size() && i < Named; ++i)
        named += (named.empty() ? "'" : ", '") + paths[i] + "'";
    if (paths.size() > Named) named += fmt::format(" and {} more", paths.size() - Named);
    return named;
}

}  // namespace

std::vector<std::string> InstallLayoutRouter::MountPointsIn(const std::string& hostDir,
                                                            const std::string& installPath) {
    const std::string hostFull = FileTree::FullPath(hostDir);
    std::vector<std::string> mountPoints;
    try {
        auto [held, rel] = Support::OpenBeneath(FileTree::FullPath(installPath), hostFull);
        auto [parent, leaf] = held.OpenParent(rel);
        Support::WalkEntryAt(parent.Get(), leaf, hostFull, {}, mountPoints);
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::no_such_file_or_directory) throw;
    }
    return mountPoints;
}

void InstallLayoutRouter::RefuseMountedHostDirectories(const std::string& installPath) {
    namespace Tree = Orvantis::Common::FrameworkVersion::InstallTree;
    std::vector<std::string> mountPoints;
    for (const auto dir : {Tree::ApplicationServiceDir, Tree::WorkflowServiceDir, Tree::WebDir}) {
        auto found = MountPointsIn(Tree::HostDir(installPath, dir), installPath);
        mountPoints.insert(mountPoints.end(), found.begin(), found.end());
    }
    RefuseMounts(mountPoints, true);
}

void RunRollback(RollbackList& actions) {
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
        try {
            (*it)();
        } catch (const std::exception& error) {
            WriteError(std::string("[rollback] step failed: ") + error.what());
        }
    }
}

std::string InstallLayoutRouter::Stamp() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return Support::Time::FormatUtc("%Y%m%d%H%M%S", now) + fmt::format("{:03d}", ms);
}

std::string InstallLayoutRouter::BackupName(const std::string& hostDir, const std::string& stamp) {
    const std::string name = fs::path(FileTree::FullPath(hostDir)).filename().string();
    return std::string(BackupPrefix) + Support::Text::ReplaceAll(name, " ", "_") + "-" + stamp;
}

Support::ProgressSink InstallLayoutRouter::ToLogSink(const Support::ProgressSink& progress) {
    if (!progress) return {};
    return [progress](const std::string& line) { progress(line); };
}

PoolLedgerRows InstallLayoutRouter::DeployServiceOrWebDir(const std::string& binariesDir,
                                                                      const std::string& hostDir,
                                                                      const std::string& installPath,
                                                                      const std::string& category,
                                                                      const std::string& release, RollbackList& rollback,
                                                                      const Support::ProgressSink& progress,
                                                                      bool movePayload) {
    using Errors::InstallationAbortedException;
    using Errors::SetupErrorCode;
    const std::string hostFull = FileTree::FullPath(hostDir);
    std::string backupDir;
    // What is mounted there stays where it is: nothing is moved or copied.
    RefuseMounts(MountPointsIn(hostFull, installPath), false);
    if (Exists(hostFull)) {
        try {
            backupDir = (fs::path(FileTree::FullPath(installPath)) / BackupName(hostFull, Stamp())).string();
            // Never over an existing backup: a clash fails instead of losing it.
            if (::renameat2(AT_FDCWD, hostFull.c_str(), AT_FDCWD, backupDir.c_str(), RENAME_NOREPLACE) != 0)
                throw std::system_error(errno, std::generic_category(),
                                        "cannot move '" + hostFull + "' to '" + backupDir + "'");
            rollback.push_back([hostFull, backupDir] {
                if (Exists(hostFull)) InstallSwapHelper::TryDeleteDirectory(hostFull);
                if (Exists(backupDir) && ::rename(backupDir.c_str(), hostFull.c_str()) != 0)
                    throw std::system_error(errno, std::generic_category(),
                                            "cannot move '" + backupDir + "' back to '" + hostFull + "'");
            });
        } catch (const std::exception& error) {
            throw InstallationAbortedException(SetupErrorCode::FrameworkUnavailable,
                                               "Failed to back up existing " + hostDir + ": " + error.what(),
                                               std::current_exception());
        }
    } else {
        // A host directory this run creates goes again when the run fails.
        rollback.push_back([hostFull] {
            if (Exists(hostFull)) InstallSwapHelper::TryDeleteDirectory(hostFull);
        });
    }

    try {
        return InstancePoolRouter::DeployHostDir(binariesDir, hostFull, backupDir, category, release,
                                                 ToLogSink(progress), category == "ApplicationService", movePayload);
    } catch (const std::exception& error) {
        throw InstallationAbortedException(SetupErrorCode::FrameworkUnavailable,
                                           "Failed to copy payload into " + hostDir + ": " + error.what(),
                                           std::current_exception());
    }
}

void InstallBackupPruner::Prune(const std::string& root, int keep, const Support::ProgressSink& progress) {
    if (Support::Text::IsBlank(root)) return;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    if (keep < 0) keep = 0;
    // What the prune keeps is the run's own warning when it has a progress
    // sink: the terminal, the JSON lines and the install log then say where
    // the files are.
    const auto kept = [&progress](const std::string& text) {
        if (progress) progress("[warn] [backups] " + text);
        else WriteError("[InstallBackupPruner] " + text);
    };
    const auto mountPointsText = [](const std::vector<std::string>& mountPoints) {
        return NameSome(mountPoints) + (mountPoints.size() == 1 ? " is a mount point" : " are mount points") +
               " in it, left with everything on it";
    };
    try {
        const std::string rootFull = FileTree::FullPath(root);
        auto dir = FileTree::OpenDirectory(rootFull);
        // Backups grouped by host directory ("{name}-{stamp}"), newest first
        // within each group.
        std::map<std::string, std::vector<std::string>> groups;
        for (const auto& e : FileTree::List(dir.Get(), rootFull)) {
            if (e.Kind != FileTree::EntryKind::Directory) continue;
            if (e.Name.size() <= BackupPrefix.size() || !Support::Text::StartsWith(e.Name, BackupPrefix)) continue;
            const std::string rest = e.Name.substr(BackupPrefix.size());
            const auto dash = rest.rfind('-');
            groups[dash == std::string::npos ? rest : rest.substr(0, dash)].push_back(e.Name);
        }
        for (auto& [group, names] : groups) {
            std::sort(names.begin(), names.end(), std::greater<>());
            for (std::size_t i = static_cast<std::size_t>(keep); i < names.size(); ++i) {
                const std::string path = rootFull + "/" + names[i];
                try {
                    // What the rebuild left in the backup is kept nowhere
                    // else: the backup stays whole while it holds any of it.
                    // A volume mounted there as well is named with it: moving
                    // the files out alone does not free the backup.
                    std::vector<std::string> mounted;
                    if (const auto left = NotCarriedOverIn(dir.Get(), names[i], path, mounted); !left.empty()) {
                        const bool one = left.size() == 1;
                        const std::string move = one ? "move it where it belongs or remove it"
                                                     : "move them where they belong or remove them";
                        kept("kept " + path + ": " + NameSome(left) + " in it " + (one ? "was" : "were") +
                             " not carried over into the rebuilt host directory (neither the service account's "
                             "nor made by the install, or linked by another name)" +
                             (mounted.empty()
                                  ? "; " + move + ", and the next run prunes the backup."
                                  : ", and " + mountPointsText(mounted) + "; " + move + " and unmount " +
                                        (mounted.size() == 1 ? "it" : "them") +
                                        ": the backup is kept while either is there."));
                        continue;
                    }
                    // A volume mounted in an old backup stays with everything
                    // on it, and so does the backup around it.
                    std::vector<std::string> mountPoints;
                    FileTree::RemoveTreeAt(dir.Get(), names[i], path, &mountPoints);
                    if (!mountPoints.empty())
                        kept("kept what is left of " + path + ": " + mountPointsText(mountPoints) +
                             "; unmount it and the next run prunes the backup.");
                } catch (const std::exception& error) {
                    WriteError("[InstallBackupPruner] failed to delete " + path + ": " + error.what());
                }
            }
        }
    } catch (const std::exception& error) {
        WriteError("[InstallBackupPruner] failed to delete " + root + ": " + error.what());
    }
}

void InstallSwapHelper::TryDeleteDirectory(const std::string& path) {
    if (Support::Text::IsBlank(path)) return;
    try {
        const std::string full = FileTree::FullPath(path);
        if (!Exists(full)) return;
        // Walked from the install root when the path lies in an instance
        // tree: a directory on the way swapped for a link is never entered.
        auto [held, rel] = InstanceTreeFiles::HoldBelowInstallRoot(full);
        held.RemoveTree(rel);
    } catch (const std::exception& error) {
        WriteError("[InstallSwapHelper] cleanup of " + path + " failed: " + error.what());
    }
}

}  // namespace Setup::Core::Install
