// Removal of an instance's files: exactly the directories its manifest
// records, only below its install root, keeping what other instances in the
// same root share, then the manifest and the directories left empty.
#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "Setup.Core/Install/Manifest/InstallManifestWriter.h"
#include "Setup.Core/Install/Root/InstallRootLock.h"
#include "Setup.Core/Install/Root/UnfinishedInstall.h"
#include "Setup.Core/Install/Uninstall/InstanceUninstaller.h"
#include "Setup.Core/Install/WorkDirectory.h"
#include "Support/AtomicFile.h"
#include "Support/Beneath.h"
#include "Support/Cancellation.h"
#include "Support/Text.h"

namespace fs = std::filesystem;

namespace Setup::Core::Install {

using Support::Text::EqualsIgnoreCase;
using Support::Text::IsBlank;

namespace {

using Support::Report;

// An unset optional becomes "", so the IsBlank tests that follow treat an unset path and a blank
// one alike.
std::string Value(const std::optional<std::string>& text) { return text.value_or(std::string()); }

// Absolute, lexically normal, without trailing "/"; "" for the file-system
// root; none for a blank path or on any error.
std::optional<std::string> AbsoluteForm(const std::string& path) {
    // A blank path has no absolute form: it would otherwise resolve to the current directory.
    if (IsBlank(path)) return std::nullopt;
    try {
        // fs::absolute resolves a relative path against the current directory, and
        // lexically_normal folds "." and ".." by text alone, without asking the file system, so
        // links are not resolved; for example "/srv/app/../x/" becomes "/srv/x/" and then "/srv/x"
        // once the loop trims it, and "/" trims to "".
        std::string full = fs::absolute(path).lexically_normal().string();
        while (!full.empty() && full.back() == '/') full.pop_back();
        return full;
    } catch (...) {
        return std::nullopt;
    }
}

// Each segment is appended with the path "/" operator, for example Join("/srv/r", {"Apps",
// "Instance", "a"}) gives "/srv/r/Apps/Instance/a".
std::string Join(const std::string& base, std::initializer_list<const char*> segments) {
    fs::path path(base);
    for (const char* segment : segments) path /= segment;
    return path.string();
}

bool DirectoryExists(const std::string& path) {
    // The error_code overload makes a missing or unreadable path read as false instead of
    // throwing; fs::is_directory follows links, so a link to a directory also counts.
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool ContainsIgnoringCase(const std::vector<std::string>& items, const std::string& item) {
    // Paths that differ only in case count as equal, which keeps the target lists free of such
    // duplicates.
    return std::any_of(items.begin(), items.end(), [&](const std::string& x) { return EqualsIgnoreCase(x, item); });
}

[[noreturn]] void Fail(const std::string& path, int err) {
    // The errno value travels in the generic category, so what() ends with the system's text for
    // it.
    throw std::system_error(err, std::generic_category(), "Cannot remove " + path);
}

// Whether the directory is a mount point (Support::IsMountPointAt, from the
// directory above it).
bool IsMountPoint(const std::string& directory) {
    const fs::path path = fs::path(directory).lexically_normal();
    // O_PATH gives a handle for the *at call without needing read permission on the directory
    // above; when that open fails, the directory is reported as no mount point.
    const Support::UniqueFd parent(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return parent && Support::IsMountPointAt(parent.Get(), path.filename().string());
}

// "1 entry", "3 entries".
std::string CountOfEntries(int count) { return std::to_string(count) + (count == 1 ? " entry" : " entries"); }

}  // namespace

// ---- Path tests -------------------------------------------------------------------

bool InstanceUninstaller::IsProtectedPath(const std::string& path, const std::optional<std::string>& installRoot) {
    // Only an exact match is protected: "/var" itself is, but "/var/lib/x" is not caught by this
    // list.
    static constexpr std::array<std::string_view, 17> kSystemDirectories = {
        "/bin",  "/boot", "/dev", "/etc",  "/home", "/lib", "/lib64", "/mnt", "/opt",
        "/proc", "/root", "/sbin", "/srv", "/sys",  "/tmp", "/usr",   "/var"};
    auto full = AbsoluteForm(path);
    // An empty form is the file-system root, and a path that cannot be resolved is refused in the
    // same way.
    if (!full || full->empty()) return true;
    for (auto system : kSystemDirectories)
        if (*full == system) return true;
    if (installRoot) {
        auto root = AbsoluteForm(*installRoot);
        // A non-blank install root that cannot be resolved makes every path protected; a blank one
        // leaves the decision to the system list alone.
        if (!root) return !IsBlank(*installRoot);
        // The install root itself is never a deletion target, and this comparison ignores case.
        if (EqualsIgnoreCase(*full, *root)) return true;
    }
    return false;
}

// The test is lexical and strict: the root itself is not inside itself, and neither path needs to
// exist.
bool InstanceUninstaller::IsInside(const std::string& path, const std::string& root) {
    auto full = AbsoluteForm(path);
    auto base = AbsoluteForm(root);
    if (!full || !base) return false;
    if (*full == *base) return false;
    // The "/" appended to the base stops a sibling that shares a prefix from matching: "/srv/ab"
    // is not inside "/srv/a".
    return full->starts_with(*base + "/");
}

bool InstanceUninstaller::IsInstancePrivate(const std::string& path, const std::string& instanceDir,
                                            const std::string& manifestPath) {
    auto full = AbsoluteForm(path);
    if (!full) return false;
    // The manifest file counts as the instance's own even though it lies in the shared Setup
    // directory.
    if (auto manifest = AbsoluteForm(manifestPath); manifest && *manifest == *full) return true;
    auto instance = AbsoluteForm(instanceDir);
    if (!instance) return false;
    // Both the instance directory itself and anything below it count.
    return *full == *instance || IsInside(*full, *instance);
}

int InstanceUninstaller::CountOtherManifests(const std::string& installDir, const std::string& ownManifestPath) {
    try {
        // Other manifests are the instance-*.json entries in "<installDir>/Setup"; when that
        // directory is missing, none are counted.
        const fs::path setupDir = fs::path(installDir) / "Setup";
        if (!fs::exists(setupDir)) return 0;
        auto own = AbsoluteForm(ownManifestPath);
        int count = 0;
        for (const auto& entry : fs::directory_iterator(setupDir)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("instance-") || !name.ends_with(".json") || name.size() < 14) continue;
            // directory_entry::is_regular_file follows links, so a link to a regular file is
            // counted as well.
            if (!entry.is_regular_file()) continue;
            // The instance's own manifest is left out by comparing absolute forms, not bare names.
            if (own && AbsoluteForm(entry.path().string()) == own) continue;
            ++count;
        }
        return count;
    } catch (...) {
        // On any error one other instance is assumed, so the caller keeps everything shared and
        // deletes only this instance's private paths.
        return 1;
    }
}

std::vector<std::string> InstanceUninstaller::ResolveInstanceDirs(const std::string& installDir,
                                                                  const std::string& instanceName) {
    // These derived locations are used only when the manifest records no directory at all; with a
    // blank root there are none.
    if (IsBlank(installDir)) return {};
    return {Join(installDir, {"Apps", "Instance", instanceName.c_str()}),
            Join(installDir, {"Services", "Application Service"}),
            Join(installDir, {"Services", "Workflow Service"}),
            Join(installDir, {"Services", "Update Service"}),
            Join(installDir, {"Web"}),
            Join(installDir, {"Logs"}),
            Join(installDir, {"Cache"})};
}

void InstanceUninstaller::AddIfSet(std::vector<std::string>& targets, const std::optional<std::string>& path) {
    // Unset, blank and case-insensitive duplicate paths are skipped; insertion order is kept, and
    // it is the order in which DeleteFiles works through the targets.
    if (!path || IsBlank(*path) || ContainsIgnoringCase(targets, *path)) return;
    targets.push_back(*path);
}

void InstanceUninstaller::TryDeleteFile(const std::string& path) {
    if (IsBlank(path)) return;
    struct stat st {};
    // lstat keeps a link from being followed, so a link is unlinked itself; directories are left
    // alone, and a failed unlink is ignored.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
}

void InstanceUninstaller::ReportUnrecordedHostDir(const std::optional<InstallManifest>& manifest,
                                                  const std::vector<std::string>& targets,
                                                  const std::string& installDir, const std::string& segment1,
                                                  const std::string& segment2, const Support::ProgressSink& progress) {
    // This only reports: it never deletes, and any error ends it silently.
    try {
        if (IsBlank(installDir)) return;
        auto directory = AbsoluteForm((fs::path(installDir) / segment1 / segment2).string());
        if (!directory || !DirectoryExists(*directory)) return;
        for (const auto& target : targets) {
            auto full = AbsoluteForm(target);
            if (!full) continue;
            // The directory is covered when it equals a target or lies below one; a target
            // "/r/Services", for example, covers "/r/Services/Update Service".
            if (EqualsIgnoreCase(*full, *directory) ||
                Support::Text::StartsWithIgnoreCase(*directory, *full + "/"))
                return;
        }
        // The line carries "[warn]" only when a manifest exists and is not partial; without a
        // manifest, or with a partial one, it is plain information.
        const bool partial = manifest && EqualsIgnoreCase(Value(manifest->Status), "partial");
        Report(progress, std::string(manifest && !partial ? "[warn] " : "") + *directory +
                             " exists but the install manifest does not record it (paths.hostDirs) - NOT deleted, "
                             "because nothing the manifest did not record is deleted. Remove it by hand once you "
                             "have confirmed no other instance uses it.");
    } catch (...) {
    }
}

std::string InstanceUninstaller::DescribeEntries(const std::string& directory, int& count) {
    try {
        std::vector<std::string> names;
        // Every entry is counted, but at most 7 names are kept: 6 to show and a seventh that
        // proves there are more.
        count = 0;
        for (const auto& entry : fs::directory_iterator(directory)) {
            if (names.size() < 7) names.push_back(entry.path().filename().string());
            ++count;
        }
        if (count == 0) return {};
        std::string text = Support::Text::Join(
            std::vector<std::string>(names.begin(), names.begin() + std::min<size_t>(names.size(), 6)), ", ");
        // With 9 entries the text shows six names and then ", ..."; with exactly 7 it does the
        // same, and with 6 it shows all six names with no suffix.
        if (count >= 7) text += ", ...";
        return text;
    } catch (...) {
        // -1 tells callers the directory could not be read, which is a different case from an
        // empty one (0 and "").
        count = -1;
        return "<unreadable>";
    }
}

bool InstanceUninstaller::TryRemoveEmptyDirectory(const std::string& directory, const std::string& reason,
                                                  const Support::ProgressSink& progress) {
    // DirectoryExists follows links, so a link to a directory passes this test.
    if (IsBlank(directory) || !DirectoryExists(directory)) return false;
    int count = 0;
    std::string description = DescribeEntries(directory, count);
    // The root's run lock is this run's own file, and the notes of unfinished
    // installs are of no use without an instance: when nothing else is left
    // beside them, they go with their directory (a run waiting on the lock
    // takes a fresh one).
    const auto ownFile = [](const std::string& name) {
        // Only the root's lock file and notes of unfinished installs count as this run's own
        // files.
        return name == InstallRootLock::FileName || UnfinishedInstall::IsNote(name);
    };
    if (count > 0) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(directory, ec)) names.push_back(entry.path().filename().string());
        // When listing fails (ec is set), nothing is removed, and the first count stands.
        if (!ec && std::all_of(names.begin(), names.end(), ownFile)) {
            for (const auto& name : names) {
                const std::string file = (fs::path(directory) / name).string();
                struct stat st {};
                // Only regular files are unlinked; lstat keeps a link of the same name from being
                // followed or counted as a file, so such a link stays and keeps the directory.
                if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(file.c_str());
            }
            // The count is taken again after the removal, so the tests below see what is really
            // left.
            description = DescribeEntries(directory, count);
        }
    }
    // A kept directory is no leftover: its lines carry no reason.
    if (count < 0) {
        Report(progress, "Kept (could not be read): " + directory);
        return false;
    }
    if (count > 0) {
        Report(progress, "Kept (not empty, " + CountOfEntries(count) + ": " + description + "): " + directory);
        return false;
    }
    // rmdir removes only an empty directory, so an entry that appeared since the count makes it
    // fail instead of deleting that entry.
    if (::rmdir(directory.c_str()) != 0) {
        Report(progress, "[warn] " + directory + " (" + reason + ") is empty but could not be removed: " +
                             std::system_category().message(errno));
        return false;
    }
    Report(progress, "Removed empty directory " + directory + " (" + reason + ")");
    return true;
}

void InstanceUninstaller::PruneEmptyDirectories(const std::string& installDir, const std::vector<std::string>& targets,
                                                const Support::ProgressSink& progress) {
    if (IsBlank(installDir)) return;
    // The candidates are absolute forms lying strictly inside the install root, kept free of
    // case-insensitive duplicates.
    std::vector<std::string> candidates;
    auto add = [&](const std::string& path) {
        auto full = AbsoluteForm(path);
        if (!full || !IsInside(*full, installDir) || ContainsIgnoringCase(candidates, *full)) return;
        candidates.push_back(*full);
    };
    for (const auto& target : targets) {
        auto current = AbsoluteForm(target);
        if (!current) continue;
        // Each target's ancestors are walked up to at most 32 levels.
        for (int level = 0; level < 32; ++level) {
            std::string parent = fs::path(*current).parent_path().string();
            while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
            // IsInside is strict, so the walk stops before the install root, and the root is never
            // a candidate here.
            if (IsBlank(parent) || !IsInside(parent, installDir)) break;
            add(parent);
            current = parent;
        }
    }
    // These fixed directories are tried even when no target lay below them.
    add(Join(installDir, {"Apps", "Instance"}));
    add(Join(installDir, {"Apps"}));
    add(Join(installDir, {"Services"}));
    add(Join(installDir, {"Setup"}));
    // A child path is always longer than its parent, so sorting longest first tries
    // "/r/Apps/Instance" before "/r/Apps"; a parent emptied by its child's removal can then go in
    // the same pass. The stable sort keeps the order in which paths of equal length were added.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // Each candidate is tried on its own: a kept one does not stop the rest, and the results are
    // not gathered.
    for (const auto& candidate : candidates) TryRemoveEmptyDirectory(candidate, "empty leftover", progress);
}

void InstanceUninstaller::PruneInstallRootIfEmpty(const std::string& installDir,
                                                  const Support::ProgressSink& progress) {
    if (IsBlank(installDir)) return;
    // Without an install root to compare against, only a system directory, the file-system root or
    // an unresolvable path is protected here.
    if (IsProtectedPath(installDir, std::nullopt)) {
        Report(progress, "Install root is a protected path, left in place: " + installDir);
        return;
    }
    if (!DirectoryExists(installDir)) {
        Report(progress, "Install root already absent: " + installDir);
        return;
    }
    int count = 0;
    const std::string description = DescribeEntries(installDir, count);
    if (count == 0) {
        // rmdir still refuses if an entry appeared since the count was taken.
        if (::rmdir(installDir.c_str()) == 0) {
            Report(progress, "Removed the now-empty install root " + installDir);
        } else {
            // errno is saved first, because IsMountPoint makes its own system calls, and those can
            // overwrite it.
            const int error = errno;
            // rmdir on a mount point fails with EBUSY; a mount point is then reported as kept
            // rather than as a warning.
            if (error == EBUSY && IsMountPoint(installDir))
                Report(progress, "Install root kept: " + installDir +
                                     " is a mount point (another file system is mounted there), so it is left in "
                                     "place, empty.");
            else
                Report(progress, "[warn] The install root " + installDir + " is empty but could not be removed: " +
                                     std::system_category().message(error));
        }
    } else if (count < 0) {
        Report(progress, "Install root kept (could not be read): " + installDir);
    } else {
        Report(progress, "Install root kept: " + installDir + " still holds " + CountOfEntries(count) + ": " +
                             description +
                             " - nothing the manifest did not record is ever deleted.");
    }
}

int InstanceUninstaller::RemoveAbandonedManifestWrites(const std::string& installDir,
                                                       const std::string& instanceName) {
    // Returns how many abandoned temporaries of the manifest were removed; a blank root or any
    // error gives 0.
    if (IsBlank(installDir)) return 0;
    try {
        const Support::BeneathRoot root(installDir);
        // The manifest directory is opened through BeneathRoot, and leftover temporaries of this
        // instance's manifest file owned by the effective user are removed there.
        const Support::UniqueFd setup = root.OpenDirectory(InstallManifestWriter::ManifestDirectoryName);
        return Support::RemoveAbandonedTemporariesAt(setup.Get(), InstallManifestWriter::ManifestFileName(instanceName),
                                                     ::geteuid());
    } catch (const std::exception&) {
        return 0;
    }
}

std::vector<std::string> InstanceUninstaller::DeleteTreeBeneath(const std::string& installRoot,
                                                                 const std::string& target) {
    auto rel = Support::RelativeBelow(installRoot, target);
    // The target must lie strictly below the install root: an empty relative path or "." would
    // mean the root itself, and both fail with EPERM.
    if (!rel || rel->empty() || *rel == ".") Fail(target + " (not below the install root " + installRoot + ")", EPERM);
    Support::BeneathRoot root(installRoot);
    // A target reached through a link is refused as a whole.
    root.OpenDirectory(*rel);
    // The parent is held open and the leaf is named relative to it, so the tree is removed from
    // that handle and not from a path that could change.
    auto [parent, leaf] = root.OpenParent(*rel);
    std::vector<std::string> mountPoints;
    // Mount points met during removal are left with their contents and returned in this list.
    Support::RemoveTreeAt(parent.Get(), leaf, target, &mountPoints);
    return mountPoints;
}

std::string InstanceUninstaller::MountPointsLeftLine(const std::vector<std::string>& mountPoints) {
    // The pronoun follows the count: one mount point gives "it", two or more give "them".
    const bool one = mountPoints.size() == 1;
    return "[warn] Left " + Support::Text::Join(mountPoints, ", ") + " with everything on " + (one ? "it" : "them") +
           ": another file system is mounted there, and an uninstall never removes what is on one. Unmount " +
           (one ? "it" : "them") + ", then run the same uninstall again.";
}

// ---- DeleteFiles --------------------------------------------------------------------

bool InstanceUninstaller::DeleteFiles(const std::optional<InstallManifest>& manifest, const std::string& instanceName,
                                      const std::string& installDir, const std::optional<NeighbourSnapshot>& snapshot,
                                      const Support::ProgressSink& progress, std::stop_token cancellation,
                                      bool* neighbourDamaged, std::vector<std::string>* mountPointsLeft) {
    // Every failure below clears ok, but none returns early: each later step still runs.
    bool ok = true;
    std::vector<std::string> mountPoints;
    // Without a manifest or its paths, every recorded path is unset, and the targets then come
    // from ResolveInstanceDirs.
    const InstallManifestPaths paths =
        manifest && manifest->Paths ? *manifest->Paths : InstallManifestPaths();

    std::vector<std::string> targets;
    AddIfSet(targets, paths.InstanceDir);
    if (paths.HostDirs)
        for (const auto& dir : *paths.HostDirs) AddIfSet(targets, dir);
    AddIfSet(targets, paths.WebDir);
    AddIfSet(targets, paths.LogsDir);
    // The derived directories are used only when the manifest records none of instance, host, web
    // or logs directories.
    if (targets.empty())
        for (const auto& dir : ResolveInstanceDirs(installDir, instanceName)) AddIfSet(targets, dir);

    // The only unrecorded host directory looked for is "Services/Update Service".
    ReportUnrecordedHostDir(manifest, targets, installDir, "Services", "Update Service", progress);

    if (!IsBlank(installDir) && DirectoryExists(installDir)) {
        try {
            std::vector<std::string> backups, staging;
            for (const auto& entry : fs::directory_iterator(installDir)) {
                const std::string name = entry.path().filename().string();
                std::error_code ec;
                // symlink_status does not follow links, so a link named like a leftover is skipped
                // even when it points to a directory.
                if (!fs::is_directory(entry.symlink_status(ec))) continue;
                if (name.starts_with(".backup-")) backups.push_back(entry.path().string());
                if (name.starts_with(".staging-")) staging.push_back(entry.path().string());
                // The work directory of a run that was killed; a live run's
                // stays.
                if (name.starts_with(PrivateWorkDirectory::NamePrefix) &&
                    PrivateWorkDirectory::IsAbandoned(entry.path().string()))
                    staging.push_back(entry.path().string());
            }
            // Leftovers are appended after the recorded directories, so they are deleted after
            // them.
            for (const auto& dir : backups) AddIfSet(targets, dir);
            for (const auto& dir : staging) AddIfSet(targets, dir);
            // The installation's own cache (its fingerprint) goes with the
            // last instance and is kept, like the leftovers, while others remain.
            const std::string cache = (fs::path(installDir) / "Cache").string();
            // The cache is added only when it exists; while other instances remain it is kept,
            // because it is not instance-private.
            if (DirectoryExists(cache)) AddIfSet(targets, cache);
        } catch (const std::exception& e) {
            // A failed listing drops only the leftovers: the recorded targets are still deleted.
            Report(progress, "[warn] Could not enumerate leftovers under " + installDir + ": " + e.what());
            ok = false;
        }
    }

    const std::string ownManifestPath = Value(paths.ManifestPath);
    // A failed count gives 1, so an unreadable Setup directory makes the whole install count as
    // shared.
    const int others = CountOtherManifests(installDir, ownManifestPath);
    std::string instanceDir = Value(paths.InstanceDir);
    // Without a recorded instance directory, the derived "<root>/Apps/Instance/<name>" decides
    // what counts as private.
    if (IsBlank(instanceDir) && !IsBlank(installDir)) instanceDir = Join(installDir, {"Apps", "Instance", instanceName.c_str()});
    if (others > 0)
        Report(progress, "SHARED INSTALL: " + std::to_string(others) + " other instance manifest(s) under " +
                             (fs::path(installDir) / "Setup").string() + ". Only this instance's own files are "
                             "deleted (" + instanceDir + " and its manifest); everything shared is kept.");

    for (const auto& target : targets) {
        Support::ThrowIfCancellationRequested(cancellation);
        // With no other instance every target may go; otherwise only this instance's directory and
        // its manifest may.
        if (others == 0 || IsInstancePrivate(target, instanceDir, ownManifestPath)) {
            // Nothing outside the install root is ever deleted.
            if (IsProtectedPath(target, installDir) || !IsInside(target, installDir)) {
                Report(progress, "[warn] Refusing to delete protected path: " + target);
                ok = false;
                continue;
            }
            // A target already gone is skipped silently, so a repeated run passes over what an
            // earlier run removed.
            if (!DirectoryExists(target)) continue;
            Report(progress, "Deleting " + target);
            try {
                // IsInside has just succeeded for both paths, so AbsoluteForm yields a value for
                // each.
                const auto mounted = DeleteTreeBeneath(*AbsoluteForm(installDir), *AbsoluteForm(target));
                if (!mounted.empty()) {
                    Report(progress, MountPointsLeftLine(mounted));
                    // Mount points are gathered here so the manifest can be kept below while
                    // something it records is still present.
                    mountPoints.insert(mountPoints.end(), mounted.begin(), mounted.end());
                    ok = false;
                }
            } catch (const std::exception& e) {
                Report(progress, "[warn] Could not delete " + target + ": " + e.what() +
                                     " (a service may still hold a file lock - stop it and retry).");
                // A failed target is reported and the loop moves on to the next one.
                ok = false;
            }
        } else if (DirectoryExists(target)) {
            Report(progress, "Kept (shared, " + std::to_string(others) + " other instance(s) still installed): " +
                                 target);
        }
    }

    std::string manifestPath = ownManifestPath;
    // Without a recorded manifest path, the manifest's known location under the root is used.
    if (IsBlank(manifestPath) && !IsBlank(installDir)) manifestPath = ResolveManifestPath(installDir, instanceName);
    struct stat st {};
    // Whether the instance's manifest is gone once this step ends.
    bool manifestGone = true;
    // lstat finds a link or a non-regular entry as well; when nothing is there, manifestGone stays
    // true.
    if (!IsBlank(manifestPath) && ::lstat(manifestPath.c_str(), &st) == 0) {
        manifestGone = false;
        if (!mountPoints.empty()) {
            // What it records is not all gone: the same uninstall, run again
            // once the volumes are unmounted, finishes from it.
            Report(progress, "The install manifest is kept at " + manifestPath +
                                 " until the files left on mounted volumes can go.");
        } else if (IsProtectedPath(manifestPath, installDir) || !IsInside(manifestPath, installDir)) {
            Report(progress, "[warn] Refusing to delete protected path: " + manifestPath);
            ok = false;
        } else {
            try {
                Support::BeneathRoot root(*AbsoluteForm(installDir));
                // The file is removed by its path relative to the root, through BeneathRoot;
                // IsInside has already confirmed both forms.
                root.Remove(*Support::RelativeBelow(*AbsoluteForm(installDir), *AbsoluteForm(manifestPath)));
                Report(progress, "Deleted install manifest " + manifestPath);
                manifestGone = true;
            } catch (const std::exception& e) {
                Report(progress, "[warn] Could not delete the install manifest " + manifestPath + ": " + e.what());
                ok = false;
            }
        }
    }

    // The instance's note of an unfinished install goes exactly when its
    // manifest does: a kept manifest is a removal to finish, and its note
    // keeps the start of the install the files it still records came from.
    // What cut writes of the manifest left goes with it.
    if (manifestGone && !IsBlank(installDir)) {
        UnfinishedInstall::Finish(installDir, instanceName);
        RemoveAbandonedManifestWrites(installDir, instanceName);
    }

    // Pruning runs after the manifest and note are removed, so the Setup directory can be found
    // empty in this same pass.
    PruneEmptyDirectories(installDir, targets, progress);
    // The root goes last, after its empty subdirectories, and only when nothing at all is left in
    // it.
    PruneInstallRootIfEmpty(installDir, progress);

    // A lost payload and an unverifiable check both fail; only the first is
    // damage to a neighbour, and the check names it in its error line.
    bool damaged = false;
    // The snapshot taken before any change is checked now; each of its lines is reported as it
    // comes.
    const bool neighboursUsable = AssertOtherInstancesUsable(snapshot, [&](const std::string& line) {
        if (line.starts_with("[error] THIS RUN removed files")) damaged = true;
        Report(progress, line);
    });
    // Both out parameters are optional; mount points are appended to what the caller already
    // holds, not put in its place.
    if (neighbourDamaged) *neighbourDamaged = damaged;
    if (mountPointsLeft) mountPointsLeft->insert(mountPointsLeft->end(), mountPoints.begin(), mountPoints.end());
    // The result is true only when every step here worked and the other instances still pass their
    // check.
    return ok && neighboursUsable;
}

}  // namespace Setup::Core::Install
