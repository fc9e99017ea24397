/*
 * Builds the stage beside a NuGet pool and trades it with the live pool through a descriptor of
 * the pool's parent held from the install root. Every rename, removal and type check is therefore
 * relative to that descriptor, and none of them follows a link. Begin fills the stage. Swap
 * exchanges the stage with the live pool and records the undo. Finish deletes whatever the swap
 * left at the stage's name.
 */
#include "Setup.Core/Install/Framework/NuGetPoolStage.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "Orvantis.Common/InstanceLayout/FileTree.h"
#include "Setup.Core/Install/InstanceTreeFiles.h"
#include "Support/Beneath.h"

namespace fs = std::filesystem;

namespace Setup::Core::Install {

namespace FileTree = Orvantis::Common::InstanceLayout::FileTree;

namespace {
// The pool's parent directory walked from the install root (nothing on the
// way followed), with the names of the live pool and its stage in it.
struct HeldPool {
    Support::UniqueFd Parent;
    std::string Live, Stage, LiveDisplay, StageDisplay;
};

HeldPool Hold(const std::string& pool, bool create) {
    const fs::path full = FileTree::FullPath(pool);
    if (create && InstanceTreeFiles::InstallRootAbove(full.string()).empty())
        fs::create_directories(full.parent_path());
    auto [held, rel] = InstanceTreeFiles::HoldBelowInstallRoot(full.string());
    auto [parent, leaf] = held.OpenParent(rel, create);
    // A pool named Nugets gets the stage ".Nugets.stage", the same name StagePath builds.
    HeldPool h{std::move(parent), leaf, "." + leaf + ".stage", full.string(), ""};
    h.StageDisplay = (full.parent_path() / h.Stage).string();
    return h;
}

// What stands at name in the held directory, not following a link.
std::optional<mode_t> KindAt(int dirFd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    // Only the type bits are returned, and a failed fstatat reads as nothing there.
    return st.st_mode & S_IFMT;
}

void SwapAt(const HeldPool& h, unsigned flags) {
    // With RENAME_NOREPLACE the call fails instead of overwriting a live pool that appeared
    // meanwhile.
    if (::renameat2(h.Parent.Get(), h.Stage.c_str(), h.Parent.Get(), h.Live.c_str(), flags) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "cannot " + std::string(flags == RENAME_EXCHANGE ? "swap" : "move") + " '" +
                                    h.StageDisplay + "' with '" + h.LiveDisplay + "'");
}
}  // namespace

std::string NuGetPoolStage::StagePath(const std::string& pool) {
    const fs::path full = FileTree::FullPath(pool);
    return (full.parent_path() / ("." + full.filename().string() + ".stage")).string();
}

std::string NuGetPoolStage::Begin(const std::string& pool) {
    const HeldPool h = Hold(pool, true);
    Support::RemoveTreeAt(h.Parent.Get(), h.Stage, h.StageDisplay);
    // A link at the live name is not S_IFDIR, so it gets an empty stage, not a copy of its target.
    if (KindAt(h.Parent.Get(), h.Live) == S_IFDIR) {
        try {
            auto live = FileTree::OpenDirectoryAt(h.Parent.Get(), h.Live, h.LiveDisplay);
            FileTree::HardLinkTreeAt(live.Get(), h.LiveDisplay, h.Parent.Get(), h.Stage, h.StageDisplay);
        } catch (...) {
            // The half-linked stage goes before the error is rethrown.
            Support::RemoveTreeAt(h.Parent.Get(), h.Stage, h.StageDisplay);
            throw;
        }
    } else {
        FileTree::OpenOrMakeDirectoryAt(h.Parent.Get(), h.Stage, h.StageDisplay);
    }
    return h.StageDisplay;
}

void NuGetPoolStage::Swap(const std::string& pool, RollbackList& rollback) {
    const HeldPool h = Hold(pool, false);
    // Whatever stands at the pool's name (a link included) trades places
    // with the stage; nothing is followed.
    if (KindAt(h.Parent.Get(), h.Live)) {
        SwapAt(h, RENAME_EXCHANGE);
        // The rollback holds the parent again by the pool's path. It swaps back only when a
        // directory stands at the stage name, then deletes what remains there.
        rollback.push_back([pool] {
            const HeldPool again = Hold(pool, false);
            if (KindAt(again.Parent.Get(), again.Stage) == S_IFDIR) SwapAt(again, RENAME_EXCHANGE);
            InstallSwapHelper::TryDeleteDirectory(again.StageDisplay);
        });
    } else {
        SwapAt(h, RENAME_NOREPLACE);
        // With no previous pool, undoing deletes the new one at the live path.
        rollback.push_back([live = h.LiveDisplay] { InstallSwapHelper::TryDeleteDirectory(live); });
    }
}

void NuGetPoolStage::Finish(const std::string& pool) { InstallSwapHelper::TryDeleteDirectory(StagePath(pool)); }

}  // namespace Setup::Core::Install
