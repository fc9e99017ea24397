/*
 * Implements the instance-tree file helpers. Paths below an install root are written, created and
 * inspected through a held Support::BeneathRoot that is walked without following links. Paths
 * outside a root fall back to ordinary filesystem calls. InstallRootAbove finds the root from the
 * Apps/Instance layout, and Below turns a path into its part below that root, which chooses
 * between the two routes.
 */
#include "Setup.Core/Install/InstanceTreeFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>
#include <unistd.h>

#include "Support/Time.h"

namespace Setup::Core::Install::InstanceTreeFiles {

std::string KeepUnreadableCopy(const Support::BeneathRoot& root, const std::string& rel, const std::string& text) {
    // The stamp has one-second resolution, so two copies of the same document made within one
    // second get the same name.
    const std::string copy = rel + ".unreadable-" + Support::Time::FormatUtc("%Y%m%d%H%M%S");
    Support::AtomicWriteOptions options{.Mode = 0600};
    // Owner 0:0 is requested only when running as root; otherwise the options leave ownership
    // unset.
    if (::geteuid() == 0) options.Uid = options.Gid = 0;
    root.WriteAtomic(copy, text, options);
    return copy;
}
namespace fs = std::filesystem;

namespace {
// The path below root, both made absolute; none when it is not below root.
std::optional<std::string> Below(const std::string& root, const std::string& path) {
    if (root.empty()) return std::nullopt;
    auto rel = Support::RelativeBelow(fs::absolute(root).string(), fs::absolute(path).string());
    // An empty relative part means the path is the root itself; that is treated as not below it,
    // so callers take the plain route.
    if (!rel || rel->empty()) return std::nullopt;
    return rel;
}
}  // namespace

std::string InstallRootAbove(const std::string& path) {
    const fs::path p = fs::absolute(path).lexically_normal();
    for (fs::path at = p; at.has_relative_path(); at = at.parent_path()) {
        const fs::path parent = at.parent_path();
        // For "/opt/x/Apps/Instance/A/conf", the walk reaches "/opt/x/Apps/Instance", whose parent
        // is "Apps", and returns "/opt/x". The at != p test makes ".../Apps/Instance" itself give
        // "".
        if (at.filename() == "Instance" && parent.filename() == "Apps" && at != p) return parent.parent_path().string();
        // At the filesystem root parent_path returns the same path, so this ends the walk.
        if (parent == at) break;
    }
    return "";
}

void WriteAtomicBelow(const std::string& root, const std::string& path, std::string_view content,
                      const Support::AtomicWriteOptions& options) {
    auto rel = Below(root, path);
    if (!rel) {
        const fs::path parent = fs::path(path).parent_path();
        if (!parent.empty()) fs::create_directories(parent);
        return Support::WriteFileAtomic(path, content, options);
    }
    Support::BeneathRoot below(root);
    // The parents are made through the held root, so the directories are created with the same
    // no-follow walk as the file.
    below.CreateDirectories(fs::path(*rel).parent_path().string());
    below.WriteAtomic(*rel, content, options);
}

EntryKind KindBelow(const Support::BeneathRoot& root, std::string_view rel) {
    try {
        const auto st = root.Stat(rel);
        if (!st) return EntryKind::Missing;
        if (S_ISDIR(st->st_mode)) return EntryKind::Directory;
        if (S_ISREG(st->st_mode)) return EntryKind::File;
        return EntryKind::Other;
    } catch (const std::system_error& e) {
        // ELOOP and ENOTDIR mean a link or a file stands on the way; they are reported as Other,
        // and every other error is rethrown.
        if (e.code().value() == ELOOP || e.code().value() == ENOTDIR) return EntryKind::Other;
        throw;
    }
}

std::optional<std::string> LinkOnTheWay(const Support::BeneathRoot& root, std::string_view rel) {
    std::string level;
    for (const auto& part : fs::path(rel)) {
        if (part.empty() || part == "." || part == "/") continue;
        // The prefixes "a", "a/b", "a/b/c" are built and each one is stat'ed in turn, so the
        // reported link is the shallowest one.
        level = level.empty() ? part.string() : level + "/" + part.string();
        const auto st = root.Stat(level);
        if (st && S_ISLNK(st->st_mode)) return root.Display(level);
        // A missing level or a non-directory level ends the search, because nothing deeper can be
        // reached through it.
        if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> WebAppDataLinkKept(const std::string& link) {
    // A run looks more than once (the template seed, then the deployment).
    static std::mutex gate;
    static std::set<std::string> named;
    {
        std::lock_guard lock(gate);
        // The set lives for the whole process and the mutex guards it across threads; a failed
        // insert means the link was already named.
        if (!named.insert(link).second) return std::nullopt;
    }
    return "'" + link + "' is a symbolic link: setup keeps it and makes nothing through it. Make the directories the "
           "Web Portal writes below it (Logs, Logs/Errors, Logs/Performance, Logs/Gates, Security/Tokens, RequestSR) "
           "in the directory it leads to, writable by the service account.";
}

Support::UniqueFd CreateDirectoryBelow(const std::string& root, const std::string& path) {
    if (auto rel = Below(root, path)) {
        Support::BeneathRoot below(root);
        below.CreateDirectories(*rel);
        return below.OpenDirectory(*rel);
    }
    fs::create_directories(path);
    // Outside a root, only the last component is protected by O_NOFOLLOW; links in earlier
    // components are followed.
    Support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open '" + path + "'");
    return fd;
}

}  // namespace Setup::Core::Install::InstanceTreeFiles
