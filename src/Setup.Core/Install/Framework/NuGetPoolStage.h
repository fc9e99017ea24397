#pragma once
// The instance's NuGet pool ("Version/Current/Nugets") is changed whole: a
// run writes into a stage beside it (".Nugets.stage"), which starts as a copy
// of the live pool with every file hard linked, and the stage and the live
// pool then trade places in one renameat2(RENAME_EXCHANGE). Writers into the
// stage must replace files by renaming new ones into place (never write into
// an existing file), so the live pool's files, which the stage shares, stay
// untouched until the swap. A failed run swaps back; a stage left by a killed
// run is removed by the next run.
#include <string>

#include "Setup.Core/Install/Framework/InstallLayoutRouter.h"

namespace Setup::Core::Install {

struct NuGetPoolStage {
    // The stage beside the pool directory.
    static std::string StagePath(const std::string& pool);
    // Removes a stage left behind, then makes a new one from the live pool
    // (empty when there is none yet) and returns its path. A live pool
    // holding a mount point is refused (EBUSY, naming it; nothing of the
    // stage is left): the swap would carry the volume away.
    static std::string Begin(const std::string& pool);
    // Puts the stage live in one step and adds the swap-back to rollback: the
    // previous pool comes back whole (or, when there was none, the new one
    // goes). The previous pool stays at the stage's path until Finish.
    static void Swap(const std::string& pool, RollbackList& rollback);
    // After a successful install: removes the previous pool.
    static void Finish(const std::string& pool);
};

}  // namespace Setup::Core::Install
