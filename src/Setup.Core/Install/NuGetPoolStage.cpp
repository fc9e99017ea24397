/*
 * Stages a replacement of a package pool directory beside it and swaps it in. Begin builds a
 * hidden stage seeded with hard links to the live tree, and the caller fills it. Swap exchanges
 * the stage with the live directory, or moves it into place, and queues the undo. Finish removes
 * the stage, which after an exchange holds the old tree.
 */
#include "Setup.Core/Install/NuGetPoolStage.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "Orvantis.Common/InstanceLayout/FileTree.h"

namespace fs = std::filesystem;

namespace Setup::Core::Install {

namespace FileTree = Orvantis::Common::InstanceLayout::FileTree;

namespace {
// Uses lstat, so a symbolic link to a directory counts as not a directory.
bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

std::string NuGetPoolStage::StagePath(const std::string& pool) {
    const fs::path full = FileTree::FullPath(pool);
    // The stage is a hidden sibling: pool "/x/pool" stages at "/x/.pool.stage".
    return (full.parent_path() / ("." + full.filename().string() + ".stage")).string();
}

std::string NuGetPoolStage::Begin(const std::string& pool) {
    const std::string live = FileTree::FullPath(pool);
    const std::string stage = StagePath(pool);
    fs::create_directories(fs::path(live).parent_path());
    // A stage left over from an earlier run is removed before a new one is built.
    FileTree::RemoveTree(stage);
    if (IsDirectory(live)) {
        try {
            FileTree::HardLinkTree(live, stage);
        } catch (...) {
            // A half-linked stage is removed before the error is passed on.
            FileTree::RemoveTree(stage);
            throw;
        }
    } else {
        FileTree::MakeAndOpenDirectory(stage);
    }
    return stage;
}

void NuGetPoolStage::Swap(const std::string& pool, RollbackList& rollback) {
    const std::string live = FileTree::FullPath(pool);
    const std::string stage = StagePath(pool);
    if (IsDirectory(live)) {
        // RENAME_EXCHANGE swaps both names in one step, so the live name always points at a full
        // tree; afterwards the stage name holds the old tree.
        if (::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot swap '" + stage + "' with '" + live + "'");
        rollback.push_back([live, stage] {
            // The undo swaps back only while the stage still exists, then deletes the stage, which
            // by then holds the tree that had been swapped in.
            if (IsDirectory(stage) &&
                ::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) != 0)
                throw std::system_error(errno, std::generic_category(), "cannot swap back '" + live + "'");
            InstallSwapHelper::TryDeleteDirectory(stage);
        });
    } else {
        // RENAME_NOREPLACE fails instead of overwriting when something has appeared at the live
        // name since the check.
        if (::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, live.c_str(), RENAME_NOREPLACE) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot move '" + stage + "' to '" + live + "'");
        // With no earlier tree to restore, the undo just removes what was moved in.
        rollback.push_back([live] { InstallSwapHelper::TryDeleteDirectory(live); });
    }
}

// After an exchange this deletes the old tree; after a plain move there is no stage left to
// delete.
void NuGetPoolStage::Finish(const std::string& pool) { InstallSwapHelper::TryDeleteDirectory(StagePath(pool)); }

}  // namespace Setup::Core::Install
