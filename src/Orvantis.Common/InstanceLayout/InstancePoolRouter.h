#pragma once
// Host directories under the install root and the instance's pool ledger.
//
// A host directory (Application Service, Workflow Service, web front end) is
// rebuilt as an overlay: the previous install's files, copied back from the
// backup the caller moved aside, form the base; the category's new binaries
// are copied over them; the operator's configuration files of the previous
// install keep their bytes; executable bits travel with each copy; stale
// managed assemblies the payload no longer carries are purged when asked.
// Every file placed or kept becomes one ledger row.
//
// The service account owns host directories and backups, so nothing in them
// is followed: links are carried as links, files are opened with O_NOFOLLOW,
// the host directory is written through its own descriptor and deletions
// stay below it. Relative paths are compared case-sensitively, as the file
// system does.
#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Progress.h"

namespace Orvantis::Common::InstanceLayout {

enum class PoolDestination : std::int32_t { Framework = 0, Dlls = 1, NugetsRuntimes = 2, NugetsLibs = 3, HostDirectory = 4 };

enum class PlacementAction : std::int32_t { Added = 0, Overwritten = 1, DivertedCollision = 2, Removed = 3 };

const char* ToString(PoolDestination pool);
const char* ToString(PlacementAction action);

// One ledger row. A host-directory deploy makes a row for every file it
// places, so a row holds only its own part (the file, the action, which of
// the two flags); what all rows of one deploy share (the host directory,
// category, release) is held once and the target is derived from it.
class PoolPlacement {
public:
    // What the rows of one deploy share.
    struct Origin {
        std::string TargetRoot;  // absolute host directory (or a row's whole target)
        std::string Category;
        std::string Release;
        PoolDestination Pool = PoolDestination::HostDirectory;
        bool WholeTarget = false;  // TargetRoot is the target itself, not joined with the file
        std::optional<std::string> Flag;
        std::optional<std::string> CollidedWith;
    };
    enum class Mark : std::uint8_t { OfOrigin = 0, None = 1, RetainedNotInPayload = 2, PurgedNotInPayload = 3 };

    // A row of its own, every part given.
    PoolPlacement(std::string file, std::string target, PoolDestination pool, std::string category,
                  std::string release, PlacementAction action, std::optional<std::string> flag,
                  std::optional<std::string> collidedWith);
    // A host-directory row of a deploy: its target is origin's root joined
    // with file.
    PoolPlacement(std::string file, std::shared_ptr<const Origin> origin, PlacementAction action, Mark mark);

    std::string File;  // relative to the host directory
    PlacementAction Action = PlacementAction::Added;

    std::string Target() const;  // absolute path in the host directory
    PoolDestination Pool() const { return origin_->Pool; }
    const std::string& Category() const { return origin_->Category; }
    const std::string& Release() const { return origin_->Release; }
    // "retained-not-in-payload" / "purged-not-in-payload"
    std::optional<std::string> Flag() const;
    // never set by host-directory deploys
    const std::optional<std::string>& CollidedWith() const { return origin_->CollidedWith; }
    // The target in at most two pieces joined by a separator ("" or "/"),
    // without building it.
    std::array<std::string_view, 3> TargetPieces() const;

private:
    std::shared_ptr<const Origin> origin_;
    Mark mark_ = Mark::None;
};

// The rows of a ledger, in the order they were made. A deque: with many
// files the rows are most of what an install holds, and a deque grows (and
// takes another deploy's rows) without the whole-array copies of a vector.
using PoolLedgerRows = std::deque<PoolPlacement>;

struct InstancePoolRouter {
    // Copies whose executable mode was carried over during one deploy.
    struct CopyStats {
        int ModesCarried = 0;
    };

    // Rebuilds targetDir from backupDir (empty: none) and binariesDir and
    // returns the rows in the order they were made. std::invalid_argument
    // for a blank binariesDir or targetDir; other failures propagate.
    // movePayload: binariesDir is a private copy the caller drops afterwards,
    // so its regular files are renamed into place where the file system
    // allows (copied where it does not) instead of copied.
    static PoolLedgerRows DeployHostDir(const std::string& binariesDir, const std::string& targetDir,
                                                    const std::string& backupDir, const std::string& category,
                                                    const std::string& release, const Support::ProgressSink& sink,
                                                    bool purgeStaleAssemblies, bool movePayload = false);

    // Writes "pool-manifest.json" into versionCurrentDir (created when
    // missing) through the atomic writer, walked from installRoot without
    // following a link when it lies there; nothing for a blank directory.
    // The text goes to the file row by row as it is made (the same bytes as
    // LedgerText), never held whole.
    static void WriteLedger(const std::string& versionCurrentDir, const PoolLedgerRows& rows,
                            const Support::ProgressSink& sink, const std::string& installRoot = "");
    // The ledger text (updatedUtc given), rows collapsed by target.
    static std::string LedgerText(const PoolLedgerRows& rows, const std::string& updatedUtc);

    // A file or package name of the platform itself: it begins with
    // "Orvantis." or "OV_" (letters ignoring ASCII case; the dot and the
    // underscore exactly).
    static bool IsPlatformOwned(std::string_view name);

    // categoryDir/Binaries when that directory exists, else categoryDir.
    static std::string ResolveBinariesDir(const std::string& categoryDir);

    // "{type} errno={n} hresult=0x{8 hex digits}" for a failed file
    // operation: an error with an operating-system code n gives the
    // Windows-style code 0x8007 followed by n in four hex digits.
    static std::string DescribeIoError(const std::exception& error);

    // A configuration file the operator may have edited: web.config,
    // *.config, appsettings*.json (name part of a path, ASCII case ignored).
    static bool IsPreservedConfigFile(const std::string& path);

    // Ledger string escaping; text that is not UTF-8 gets U+FFFD in place of
    // each bad byte so the ledger stays valid JSON.
    static std::string JsonEscape(const std::string& text);
};

}  // namespace Orvantis::Common::InstanceLayout
