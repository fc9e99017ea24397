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
#include <cstdint>
#include <deque>
#include <exception>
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

// One ledger row.
struct PoolPlacement {
    std::string File;    // relative to the host directory
    std::string Target;  // absolute path in the host directory
    PoolDestination Pool = PoolDestination::HostDirectory;
    std::string Category;
    std::string Release;
    PlacementAction Action = PlacementAction::Added;
    std::optional<std::string> Flag;          // "retained-not-in-payload" / "purged-not-in-payload"
    std::optional<std::string> CollidedWith;  // never set by host-directory deploys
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
