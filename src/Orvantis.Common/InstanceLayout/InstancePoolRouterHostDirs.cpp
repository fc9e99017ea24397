// Host-directory deploys, the pool ledger and their small helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "Orvantis.Common/InstanceLayout/FileTree.h"
#include "Orvantis.Common/InstanceLayout/InstancePoolRouter.h"
#include "Support/AtomicFile.h"
#include "Support/Beneath.h"
#include "Support/Error.h"
#include "Support/Json.h"
#include "Support/Text.h"
#include "Support/Time.h"

namespace fs = std::filesystem;

namespace Orvantis::Common::InstanceLayout {

using Support::UniqueFd;
namespace Text = Support::Text;

const char* ToString(PoolDestination pool) {
    switch (pool) {
        case PoolDestination::Framework: return "Framework";
        case PoolDestination::Dlls: return "Dlls";
        case PoolDestination::NugetsRuntimes: return "NugetsRuntimes";
        case PoolDestination::NugetsLibs: return "NugetsLibs";
        case PoolDestination::HostDirectory: return "HostDirectory";
    }
    return "HostDirectory";
}

const char* ToString(PlacementAction action) {
    switch (action) {
        case PlacementAction::Added: return "Added";
        case PlacementAction::Overwritten: return "Overwritten";
        case PlacementAction::DivertedCollision: return "DivertedCollision";
        case PlacementAction::Removed: return "Removed";
    }
    return "Added";
}

namespace {

using Support::Report;

std::string Join(const std::string& base, const std::string& rel) { return rel.empty() ? base : base + "/" + rel; }

// Copies the backup's tree into the (new) host directory: directories with
// their 0777 bits, regular files through copy_file_range, links as links;
// other kinds (FIFOs, devices) are left behind. payloadFd is the payload's
// directory at the same place (-1: none): a file or link that the payload
// puts at the same name is not copied, since the overlay replaces it anyway
// (configuration files excepted: their bytes are snapshotted from the
// target). Its executable mode still counts as carried, as if it had been
// copied. The backup is walked by the one walker (Support::WalkBelow): a
// mount point in it is never copied across; it stays in the backup with
// everything on it and its path goes to mountPoints. A file of someone
// else's that the account linked into its tree (account: the tree's owner;
// Support::IsForeignFile) is never copied: its path goes to leftOut and it
// stays in the backup.
void CopyTreeOverwrite(int srcFd, int dstFd, int payloadFd, const std::string& display,
                       InstancePoolRouter::CopyStats& stats, std::optional<uid_t> account,
                       std::vector<std::string>& leftOut, std::vector<std::string>& mountPoints) {
    // The copy's directory and the payload's (-1: none) of each backup
    // directory walked into, with what the payload holds there.
    struct Level {
        UniqueFd Owned, OwnedPayload;
        int Dst, Payload;
        std::map<std::string, FileTree::EntryKind> Names;
    };
    std::vector<Level> levels;
    const auto push = [&](UniqueFd dst, int dstFd_, UniqueFd payload, int payloadFd_, const std::string& shown) {
        Level level{std::move(dst), std::move(payload), dstFd_, payloadFd_, {}};
        if (payloadFd_ >= 0)
            for (auto& e : FileTree::List(payloadFd_, shown)) level.Names.emplace(e.Name, e.Kind);
        levels.push_back(std::move(level));
    };
    push(UniqueFd(), dstFd, UniqueFd(), payloadFd, display);
    auto replacedByPayload = [&](const std::string& name) {
        const auto& names = levels.back().Names;
        auto it = names.find(name);
        return it != names.end() &&
               (it->second == FileTree::EntryKind::File || it->second == FileTree::EntryKind::Link) &&
               !InstancePoolRouter::IsPreservedConfigFile(name);
    };
    Support::WalkVisitor copy;
    copy.Entered = [&](const Support::WalkEntry& e) {
        auto dst = FileTree::OpenOrMakeDirectoryAt(levels.back().Dst, e.Name, e.Shown);
        ::fchmod(dst.Get(), e.St.st_mode & 0777);
        UniqueFd payloadChild;
        const auto& names = levels.back().Names;
        if (auto it = names.find(e.Name); it != names.end() && it->second == FileTree::EntryKind::Directory)
            payloadChild = FileTree::OpenDirectoryAt(levels.back().Payload, e.Name, e.Shown);
        const int dstChild = dst.Get(), payloadChildFd = payloadChild ? payloadChild.Get() : -1;
        push(std::move(dst), dstChild, std::move(payloadChild), payloadChildFd, e.Shown);
        return true;
    };
    copy.Left = [&](const Support::WalkEntry&, bool) { levels.pop_back(); };
    copy.File = [&](const Support::WalkEntry& e) {
        if (S_ISLNK(e.St.st_mode)) {
            if (!replacedByPayload(e.Name)) FileTree::CopyLink(e.ParentFd, e.Name, levels.back().Dst, e.Name, e.Shown);
            return;
        }
        if (!S_ISREG(e.St.st_mode)) return;
        const bool preserved = InstancePoolRouter::IsPreservedConfigFile(e.Name);
        if (!preserved && replacedByPayload(e.Name)) {
            if ((e.St.st_mode & 0111) != 0) ++stats.ModesCarried;
            return;
        }
        // Judged on the opened file: what is checked is what is copied.
        struct stat st {};
        const UniqueFd in = FileTree::OpenSourceFile(e.ParentFd, e.Name, e.Shown, st);
        if (account && Support::IsForeignFile(in.Get(), st, *account)) {
            leftOut.push_back(e.Shown);
        } else if (preserved) {
            // It may hold secrets: its owner and mode stay (within
            // PrivateFileMode), from the first byte.
            FileTree::CopyOpenedPrivateFile(in.Get(), st, levels.back().Dst, e.Name, e.Shown);
        } else if (FileTree::CopyOpenedFile(in.Get(), st, levels.back().Dst, e.Name, e.Shown)) {
            ++stats.ModesCarried;
        }
    };
    Support::WalkBelow(srcFd, display, copy, mountPoints);
}

// The directory holding rel's last component below rootFd (made when create
// is set), and that component.
std::pair<UniqueFd, std::string> OpenParent(int rootFd, const std::string& rel, const std::string& display,
                                            bool create) {
    auto parts = Text::Split(rel, '/');
    UniqueFd dir(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!dir) throw std::system_error(errno, std::generic_category(), "cannot open '" + display + "'");
    std::string shown = display;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        shown += "/" + parts[i];
        dir = create ? FileTree::OpenOrMakeDirectoryAt(dir.Get(), parts[i], shown)
                     : FileTree::OpenDirectoryAt(dir.Get(), parts[i], shown);
    }
    return {std::move(dir), parts.back()};
}

// Renames a regular file of a payload the caller drops afterwards into
// place (replacing what is there), with set-id and sticky bits dropped as a
// copy drops them; false when the rename is not possible (another file
// system, a directory in the way), so the caller copies instead.
bool MoveFile(int srcDir, const std::string& name, int dstDir, bool& executable) {
    struct stat st {};
    if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    if ((st.st_mode & 07000) != 0 && ::fchmodat(srcDir, name.c_str(), st.st_mode & 0777, 0) != 0) return false;
    if (::renameat(srcDir, name.c_str(), dstDir, name.c_str()) != 0) return false;
    executable = (st.st_mode & 0111) != 0;
    return true;
}

// Lays the payload over the target. The payload is walked by the one walker
// (Support::WalkBelow); the target is the account's tree, and a mount point
// in it (mounted: the paths the inventory's walk of the target met) is never
// entered nor replaced: what the payload has there is not placed.
struct Overlay {
    const std::string& targetFull;
    const std::shared_ptr<const PoolPlacement::Origin>& origin;
    std::set<std::string>& inventory;
    PoolLedgerRows& rows;
    InstancePoolRouter::CopyStats& stats;
    const std::set<std::string>& mounted;
    std::vector<std::string>& payloadMounts;  // mount points met in the payload, not placed
    bool move = false;

    void Below(int srcFd, int dstFd, const std::string& srcDisplay) {
        // The target directory and the path below the target of each
        // payload directory walked into.
        struct Level {
            UniqueFd Owned;
            int Fd;
            std::string Rel;
        };
        std::vector<Level> levels;
        levels.push_back({UniqueFd(), dstFd, ""});
        const auto relOf = [&](const std::string& name) {
            return levels.back().Rel.empty() ? name : levels.back().Rel + "/" + name;
        };
        const auto onMount = [&](const std::string& target) { return mounted.contains(target); };
        Support::WalkVisitor lay;
        lay.Entered = [&](const Support::WalkEntry& e) {
            const std::string rel = relOf(e.Name);
            const std::string target = Join(targetFull, rel);
            if (onMount(target)) return false;
            auto dst = FileTree::OpenOrMakeDirectoryAt(levels.back().Fd, e.Name, target);
            const int fd = dst.Get();
            levels.push_back({std::move(dst), fd, rel});
            return true;
        };
        lay.Left = [&](const Support::WalkEntry&, bool) { levels.pop_back(); };
        lay.File = [&](const Support::WalkEntry& e) {
            if (!S_ISREG(e.St.st_mode) && !S_ISLNK(e.St.st_mode)) return;
            const std::string fileRel = relOf(e.Name);
            const std::string target = Join(targetFull, fileRel);
            if (onMount(target)) return;
            const int dst = levels.back().Fd;
            if (S_ISREG(e.St.st_mode)) {
                bool executable = false;
                if (move && MoveFile(e.ParentFd, e.Name, dst, executable)) {
                    if (executable) ++stats.ModesCarried;
                } else if (FileTree::CopyFile(e.ParentFd, e.Name, dst, e.Name, target)) {
                    ++stats.ModesCarried;
                }
            } else {
                FileTree::CopyLink(e.ParentFd, e.Name, dst, e.Name, target);
            }
            inventory.erase(fileRel);
            rows.emplace_back(fileRel, origin, PlacementAction::Added, PoolPlacement::Mark::None);
        };
        Support::WalkBelow(srcFd, srcDisplay, lay, payloadMounts);
    }
};

bool IsManagedAssembly(const std::string& rel) {
    if (rel.size() < 4) return false;
    auto tail = std::string_view(rel).substr(rel.size() - 4);
    return Text::EqualsIgnoreCase(tail, ".dll") || Text::EqualsIgnoreCase(tail, ".pdb");
}

}  // namespace

PoolPlacement::PoolPlacement(std::string file, std::string target, PoolDestination pool, std::string category,
                             std::string release, PlacementAction action, std::optional<std::string> flag,
                             std::optional<std::string> collidedWith)
    : File(std::move(file)),
      Action(action),
      origin_(std::make_shared<const Origin>(Origin{std::move(target), std::move(category), std::move(release), pool,
                                                    true, std::move(flag), std::move(collidedWith)})),
      mark_(Mark::OfOrigin) {}

PoolPlacement::PoolPlacement(std::string file, std::shared_ptr<const Origin> origin, PlacementAction action, Mark mark)
    : File(std::move(file)), Action(action), origin_(std::move(origin)), mark_(mark) {}

std::array<std::string_view, 3> PoolPlacement::TargetPieces() const {
    if (origin_->WholeTarget) return {origin_->TargetRoot, {}, {}};
    if (File.empty()) return {origin_->TargetRoot, {}, {}};
    return {origin_->TargetRoot, "/", File};
}

std::string PoolPlacement::Target() const {
    const auto pieces = TargetPieces();
    std::string target;
    target.reserve(pieces[0].size() + pieces[1].size() + pieces[2].size());
    for (const auto piece : pieces) target += piece;
    return target;
}

std::optional<std::string> PoolPlacement::Flag() const {
    switch (mark_) {
        case Mark::OfOrigin: return origin_->Flag;
        case Mark::RetainedNotInPayload: return std::string("retained-not-in-payload");
        case Mark::PurgedNotInPayload: return std::string("purged-not-in-payload");
        case Mark::None: break;
    }
    return std::nullopt;
}

bool InstancePoolRouter::IsPreservedConfigFile(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (Text::EqualsIgnoreCase(name, "web.config")) return true;
    if (name.size() >= 7 && Text::EqualsIgnoreCase(name.substr(name.size() - 7), ".config")) return true;
    return name.size() >= 11 && Text::StartsWithIgnoreCase(name, "appsettings") &&
           Text::EqualsIgnoreCase(name.substr(name.size() - 5), ".json");
}

PoolLedgerRows InstancePoolRouter::DeployHostDir(const std::string& binariesDir, const std::string& targetDir,
                                                             const std::string& backupDir, const std::string& category,
                                                             const std::string& release,
                                                             const Support::ProgressSink& sink,
                                                             bool purgeStaleAssemblies, bool movePayload) {
    if (Text::IsBlank(binariesDir)) throw std::invalid_argument("binariesDir is required.");
    if (Text::IsBlank(targetDir)) throw std::invalid_argument("targetDir is required.");

    const std::string targetFull = FileTree::FullPath(targetDir);
    auto target = FileTree::MakeAndOpenDirectory(targetFull);
    CopyStats stats;

    // The account the previous tree belongs to: a file it linked in from
    // elsewhere is neither restored nor snapshotted.
    std::optional<uid_t> account = Support::AccountOwning(target.Get());
    const auto warnLeftOut = [&](const std::string& path, const std::string& keptIn) {
        Report(sink, "[warn] deploy[" + category + "]: '" + path +
                         "' was not carried over: it is neither the service account's nor made by this install, or "
                         "another name links it (someone else's file linked into the account's tree), so no copy of "
                         "it is made; it stays " +
                         keptIn + ".");
    };
    // A mount point met in the backup, the target or the payload: left with
    // everything on it, named once.
    std::set<std::string> mountsNamed;
    const auto warnMount = [&](const std::string& path, const std::string& what) {
        if (!mountsNamed.insert(path).second) return;
        Report(sink, "[warn] deploy[" + category + "]: '" + path + "' is a mount point: it was left with everything "
                         "on it; " + what + ".");
    };

    // The previous install as the base.
    if (!Text::IsBlank(backupDir)) {
        const std::string backupFull = FileTree::FullPath(backupDir);
        struct stat st {};
        if (::lstat(backupFull.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            auto backup = FileTree::OpenDirectory(backupFull);
            auto payload = FileTree::OpenDirectory(FileTree::FullPath(binariesDir));
            if (const auto owner = Support::AccountOwning(backup.Get())) account = owner;
            std::vector<std::string> leftOut, mountPoints;
            CopyTreeOverwrite(backup.Get(), target.Get(), payload.Get(), backupFull, stats, account, leftOut,
                              mountPoints);
            for (const auto& path : leftOut)
                warnLeftOut(path, "in the backup " + backupFull + ", which is not pruned while it holds such a file");
            for (const auto& path : mountPoints)
                warnMount(path, "it stays in the backup and nothing on it was copied into " + targetFull);
            Report(sink, "deploy[" + category + "]: restored " + backupDir + " -> " + targetDir +
                             "; payload will be overlaid on top");
        }
    }

    // The operator's configuration files (bytes, mode and owner), and what
    // the directory holds now.
    struct Preserved {
        std::string Bytes;
        mode_t Mode = 0;
        uid_t Uid = 0;
        gid_t Gid = 0;
    };
    std::map<std::string, Preserved> snapshot;
    std::set<std::string> inventory;
    bool sawPreservedShape = false;
    int skipped = 0;
    const auto targetMounts = FileTree::Walk(target.Get(), targetFull, [&](const std::string& rel, int parentFd,
                                                                           const FileTree::Entry& e) {
        if (e.Kind != FileTree::EntryKind::File && e.Kind != FileTree::EntryKind::Link) return;
        // A half-written file that an install cut off by a kill left (and the
        // backup then carried here) is no part of the instance.
        if (e.Kind == FileTree::EntryKind::File && Support::RemoveIfAbandonedTemporary(parentFd, e.Name)) return;
        inventory.insert(rel);
        if (!IsPreservedConfigFile(rel)) return;
        sawPreservedShape = true;
        try {
            int fd = ::openat(parentFd, e.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open '" + Join(targetFull, rel) + "'");
            UniqueFd file(fd);
            struct stat st {};
            if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read '" + rel + "'");
            if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "not a regular file: '" + rel + "'");
            if (account && Support::IsForeignFile(fd, st, *account)) {
                // Its bytes never go to a new file; the link itself is left
                // as it is (the payload's copy, if any, replaces it).
                warnLeftOut(Join(targetFull, rel), "as it is");
                return;
            }
            snapshot[rel] = {Support::ReadCapped(fd, Support::DefaultReadCap, Join(targetFull, rel)), st.st_mode,
                             st.st_uid, st.st_gid};
        } catch (const std::exception& error) {
            ++skipped;
            Report(sink, "[config] snapshot skipped '" + rel + "': " + DescribeIoError(error));
        }
    });
    if (skipped > 0)
        Report(sink, fmt::format("[warn] config snapshot incomplete: {} of {} preserved config file(s) could not be "
                                 "read; the payload's copy of each will survive this deploy.",
                                 skipped, snapshot.size() + static_cast<std::size_t>(skipped)));

    // The new payload over it.
    PoolLedgerRows rows;
    const std::string payloadFull = FileTree::FullPath(binariesDir);
    auto payload = FileTree::OpenDirectory(payloadFull);
    // Held once for all rows of this deploy.
    const auto origin = std::make_shared<const PoolPlacement::Origin>(
        PoolPlacement::Origin{targetFull, category, release, PoolDestination::HostDirectory, false, {}, {}});
    const std::set<std::string> mounted(targetMounts.begin(), targetMounts.end());
    std::vector<std::string> payloadMounts;
    Overlay{targetFull, origin, inventory, rows, stats, mounted, payloadMounts, movePayload}.Below(
        payload.Get(), target.Get(), payloadFull);
    for (const auto& path : targetMounts)
        warnMount(path, "nothing of the payload was placed on it, and nothing on it is counted, kept or purged as "
                        "part of the host directory");
    for (const auto& path : payloadMounts) warnMount(path, "nothing on it was placed into " + targetFull);
    const std::size_t fromPayload = rows.size();

    // The operator's configuration wins over the payload's copy, with its
    // owner and mode (within PrivateFileMode), set before it takes its name:
    // a secret in a 0640 file is never readable by others, not even for a
    // moment.
    for (const auto& [rel, kept] : snapshot) {
        auto [dir, name] = OpenParent(target.Get(), rel, targetFull, true);
        Support::AtomicWriteOptions write{.Mode = kept.Mode & FileTree::PrivateFileMode};
        if (::geteuid() == 0) {
            write.Uid = kept.Uid;
            write.Gid = kept.Gid;
        }
        Support::WriteFileAtomicAt(dir.Get(), name, kept.Bytes, write, Join(targetFull, rel));
    }
    if (snapshot.empty() && sawPreservedShape)
        Report(sink, "[warn] 0 config file(s) preserved — payload config will win. The target directory does hold "
                     "preserved-shape config files, so this is a snapshot failure, not an empty instance.");

    // What the payload no longer carries.
    int retained = 0, purged = 0, failed = 0;
    for (const auto& rel : inventory) {
        const std::string path = Join(targetFull, rel);
        bool removed = false;
        if (purgeStaleAssemblies && IsManagedAssembly(rel) && !IsPreservedConfigFile(rel)) {
            try {
                auto [dir, name] = OpenParent(target.Get(), rel, targetFull, false);
                if (::unlinkat(dir.Get(), name.c_str(), 0) != 0 && errno != ENOENT)
                    throw std::system_error(errno, std::generic_category(), "cannot delete '" + path + "'");
                removed = true;
            } catch (const std::system_error& error) {
                ++failed;
                Report(sink, "[warn] deploy[" + category + "]: could not purge '" + rel + "': " + DescribeIoError(error) +
                                 ". Kept and reported as retained.");
            }
        }
        if (removed) {
            ++purged;
            rows.emplace_back(rel, origin, PlacementAction::Removed, PoolPlacement::Mark::PurgedNotInPayload);
        } else {
            ++retained;
            rows.emplace_back(rel, origin, PlacementAction::Added, PoolPlacement::Mark::RetainedNotInPayload);
        }
    }

    Report(sink, fmt::format("deploy[{}]: {} from payload, {} retained from the previous install, {} purged (not in "
                             "payload), {} config file(s) preserved, {} executable mode(s) carried",
                             category, fromPayload, retained, purged, snapshot.size(), stats.ModesCarried));
    if (failed > 0)
        Report(sink, fmt::format("[warn] deploy[{}]: {} stale managed file(s) could not be deleted and remain in the "
                                 "host directory. They stay eligible for local assembly resolution, so a stale copy "
                                 "may still win over the pooled one.",
                                 category, failed));
    return rows;
}

std::string InstancePoolRouter::ResolveBinariesDir(const std::string& categoryDir) {
    const fs::path binaries = fs::path(categoryDir) / "Binaries";
    std::error_code ec;
    return fs::is_directory(binaries, ec) ? binaries.string() : categoryDir;
}

std::string InstancePoolRouter::DescribeIoError(const std::exception& error) {
    std::string type = Support::TypeName(error);
    if (auto template_ = type.find('<'); template_ != std::string::npos) type.resize(template_);
    if (auto colon = type.rfind("::"); colon != std::string::npos) type = type.substr(colon + 2);
    int code = 0;
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const auto& category = system->code().category();
        if (category == std::generic_category() || category == std::system_category()) code = system->code().value();
    }
    const std::uint32_t hresult = code != 0 ? 0x80070000u | (static_cast<std::uint32_t>(code) & 0xFFFFu) : 0x80004005u;
    return fmt::format("{} errno={} hresult=0x{:08x}", type, code, hresult);
}

std::string InstancePoolRouter::JsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                default:
                    if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const std::size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        const std::string_view sequence = std::string_view(text).substr(i, length);
        if (length > 1 && sequence.size() == length && Support::Json::IsValidUtf8(sequence)) {
            out += sequence;
            i += length;
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
            ++i;
        }
    }
    return out;
}

namespace {

// Where each row of the ledger stands: for every target, the last row for it
// at the place the target first appeared. Index arrays only, so a ledger of
// many files holds no second copy of its paths.
// The targets of two rows compared as the strings they stand for, without
// building them.
int CompareTargets(const PoolPlacement& a, const PoolPlacement& b) {
    const auto x = a.TargetPieces();
    const auto y = b.TargetPieces();
    std::size_t i = 0, j = 0, at = 0, bt = 0;
    for (;;) {
        while (i < x.size() && at == x[i].size()) ++i, at = 0;
        while (j < y.size() && bt == y[j].size()) ++j, bt = 0;
        if (i == x.size() || j == y.size()) return (i == x.size() ? 0 : 1) - (j == y.size() ? 0 : 1);
        const std::size_t n = std::min(x[i].size() - at, y[j].size() - bt);
        if (const int c = x[i].substr(at, n).compare(y[j].substr(bt, n)); c != 0) return c;
        at += n;
        bt += n;
    }
}

std::vector<std::uint32_t> LedgerOrder(const PoolLedgerRows& rows) {
    std::vector<std::uint32_t> byTarget(rows.size());
    for (std::uint32_t i = 0; i < byTarget.size(); ++i) byTarget[i] = i;
    std::stable_sort(byTarget.begin(), byTarget.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return CompareTargets(rows[a], rows[b]) < 0; });
    constexpr std::uint32_t None = ~std::uint32_t{0};
    std::vector<std::uint32_t> standing(rows.size(), None);  // first place -> last row
    for (std::size_t i = 0; i < byTarget.size();) {
        std::size_t end = i + 1;
        while (end < byTarget.size() && CompareTargets(rows[byTarget[end]], rows[byTarget[i]]) == 0) ++end;
        standing[byTarget[i]] = byTarget[end - 1];
        i = end;
    }
    byTarget.clear();
    for (auto row : standing)
        if (row != None) byTarget.push_back(row);
    return byTarget;
}

// The ledger text in pieces, one row line at a time; the number of rows.
std::size_t EmitLedger(const PoolLedgerRows& rows, const std::string& updatedUtc,
                       const Support::ContentSink& out) {
    const auto order = LedgerOrder(rows);
    out("{\n  \"schema\": \"orvantis.instance.pool-ledger@1\",\n  \"updatedUtc\": \"" +
        updatedUtc + "\",\n  \"placements\": [\n");
    std::string line;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& row = rows[order[i]];
        line = "    { \"file\": \"" + InstancePoolRouter::JsonEscape(row.File) + "\", \"target\": \"" +
               InstancePoolRouter::JsonEscape(row.Target()) + "\", \"pool\": \"" + ToString(row.Pool()) +
               "\", \"category\": \"" + InstancePoolRouter::JsonEscape(row.Category()) + "\", \"release\": \"" +
               InstancePoolRouter::JsonEscape(row.Release()) + "\", \"action\": \"" + ToString(row.Action) + "\"";
        if (const auto flag = row.Flag(); flag && !flag->empty())
            line += ", \"flag\": \"" + InstancePoolRouter::JsonEscape(*flag) + "\"";
        if (const auto& collided = row.CollidedWith(); collided && !collided->empty())
            line += ", \"collidedWith\": \"" + InstancePoolRouter::JsonEscape(*collided) + "\"";
        line += i + 1 < order.size() ? " },\n" : " }";
        out(line);
    }
    out("\n  ]\n}\n");
    return order.size();
}

}  // namespace

std::string InstancePoolRouter::LedgerText(const PoolLedgerRows& rows, const std::string& updatedUtc) {
    std::string text;
    EmitLedger(rows, updatedUtc, [&](std::string_view piece) { text += piece; });
    return text;
}

void InstancePoolRouter::WriteLedger(const std::string& versionCurrentDir, const PoolLedgerRows& rows,
                                     const Support::ProgressSink& sink, const std::string& installRoot) {
    if (Text::IsBlank(versionCurrentDir)) return;
    const std::string path = (fs::path(versionCurrentDir) / "pool-manifest.json").string();
    const std::string updatedUtc = Support::Time::FormatUtc("%Y-%m-%dT%H:%M:%SZ");
    // Written as it is made, straight from the rows: a ledger of many files
    // is never held whole in memory.
    std::size_t count = 0;
    const Support::ContentProducer ledger = [&](const Support::ContentSink& out) {
        count = EmitLedger(rows, updatedUtc, out);
    };
    const auto below = Text::IsBlank(installRoot) ? std::nullopt
                                                  : Support::RelativeBelow(FileTree::FullPath(installRoot),
                                                                           FileTree::FullPath(path));
    if (below) {
        // Walked from the install root: no link on the way is followed.
        const Support::BeneathRoot root(installRoot);
        root.CreateDirectories(fs::path(*below).parent_path().string());
        root.WriteAtomic(*below, ledger);
    } else {
        fs::create_directories(versionCurrentDir);
        Support::WriteFileAtomic(path, ledger);
    }
    Report(sink, fmt::format("ledger: {} placement(s) written to {}", count, path));
}

}  // namespace Orvantis::Common::InstanceLayout
