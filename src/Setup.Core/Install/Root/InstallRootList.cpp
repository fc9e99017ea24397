#include "Setup.Core/Install/Root/InstallRootList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "Orvantis.Common/InstanceLayout/FileTree.h"
#include "Setup.Core/Install/Root/InstallRootLock.h"
#include "Setup.Platform/HostPaths.h"
#include "Support/AtomicFile.h"
#include "Support/Text.h"

namespace fs = std::filesystem;

namespace Setup::Core::Install {

namespace {

using Support::UniqueFd;

constexpr std::size_t ListCap = std::size_t{1} << 20;
// Writers hold the list's lock only for a read and a rename.
constexpr std::chrono::seconds LockWait{5};
constexpr const char* LockName = InstallRootList::LockName;
constexpr const char* SetupDirectory = "Setup";

[[noreturn]] void Fail(const std::string& what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

std::string ListName() { return std::string(Setup::Platform::HostPaths::InstallRootListName); }

// The list's directory when it is setup's own: a directory (a link there is
// never followed) owned by this user, which nobody else may write. Without
// create, none when it does not exist.
UniqueFd OpenListDirectory(const std::string& directory, bool create) {
    if (create && ::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) Fail("cannot make " + directory, errno);
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT && !create) return {};
        Fail("cannot open " + directory, errno);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) Fail("cannot look at " + directory, errno);
    const bool foreign = st.st_uid != ::geteuid(), shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (foreign || shared)
        Fail(directory + " is not setup's own (" +
                 (foreign ? fmt::format("owner uid {}, not uid {}", st.st_uid, ::geteuid()) : std::string()) +
                 (foreign && shared ? "; " : "") +
                 (shared ? fmt::format("mode {:04o}, writable by group or others", st.st_mode & 07777) : std::string()) +
                 ")",
             EPERM);
    return fd;
}

// The valid entries of the list's text, each once.
std::vector<std::string> Parse(const std::string& text) {
    std::vector<std::string> roots;
    for (const auto& line : Support::Text::Split(text, '\n')) {
        const auto normal = InstallRootList::Normalize(line);
        if (normal && *normal == line && std::find(roots.begin(), roots.end(), line) == roots.end())
            roots.push_back(line);
    }
    return roots;
}

std::vector<std::string> ReadIn(int directoryFd, const std::string& display) {
    UniqueFd dup(::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0));
    if (!dup) Fail("cannot open " + display, errno);
    const Support::BeneathRoot directory(std::move(dup), display);
    const auto text = directory.TryRead(ListName(), ListCap);
    return text ? Parse(*text) : std::vector<std::string>{};
}

// Runs change on the listed roots under the list's lock and writes the list
// back when it says it changed them. A list left empty goes with its lock
// file and directory, so a host whose last installation went is as it was
// before; so does a directory without a list when nothing is to be added
// (what an install cut before its first write of the list left). Under the
// lock no writer is at work: the temporary files of writes cut off
// part-way go first.
void Change(const std::string& directory, bool create, const std::function<bool(std::vector<std::string>&)>& change) {
    if (!create && !OpenListDirectory(directory, false)) return;
    // The lock is a file of root's own inside the directory, never the
    // directory: anyone who may read a directory may flock it.
    UniqueFd fd;
    InstallRootLock lock;
    try {
        lock = InstallRootLock::AcquireFile(
            [&] {
                fd = OpenListDirectory(directory, create);
                if (!fd) Fail(directory + " was removed", ENOENT);
                return UniqueFd(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0));
            },
            directory + "/" + LockName, LockName, LockWait);
    } catch (const std::system_error& e) {
        // The last root went while this run waited: nothing is left to take off.
        if (!create && e.code() == std::errc::no_such_file_or_directory) return;
        throw;
    }
    Support::RemoveAbandonedTemporariesAt(fd.Get(), ListName(), ::geteuid());
    auto roots = ReadIn(fd.Get(), directory);
    struct stat list {};
    const bool noList = !create && ::fstatat(fd.Get(), ListName().c_str(), &list, AT_SYMLINK_NOFOLLOW) != 0 &&
                        errno == ENOENT;
    if (!change(roots) && !noList) return;
    const std::string display = directory + "/" + ListName();
    if (roots.empty()) {
        if (::unlinkat(fd.Get(), ListName().c_str(), 0) != 0 && errno != ENOENT) Fail("cannot remove " + display, errno);
        // A run waiting on the lock finds its file gone and starts again.
        (void)::unlinkat(fd.Get(), LockName, 0);
        (void)::rmdir(directory.c_str());
        return;
    }
    std::string text;
    for (const auto& root : roots) text += root + "\n";
    Support::AtomicWriteOptions options;
    options.Mode = 0644;
    Support::WriteFileAtomicAt(fd.Get(), ListName(), text, options, display);
    // The lock goes with its object.
}

// Root as the file system resolves it, when it exists.
std::optional<std::string> Resolved(const std::string& root) {
    std::error_code ec;
    const auto canonical = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    return InstallRootList::Normalize(canonical.string());
}

}  // namespace

InstallRootList::InstallRootList() : directory_(Setup::Platform::HostPaths::InstallRootListDirectory) {}

InstallRootList::InstallRootList(std::string directory) : directory_(std::move(directory)) {}

std::optional<std::string> InstallRootList::Normalize(const std::string& root) {
    if (root.empty() || root.size() > 4096) return std::nullopt;
    for (unsigned char c : root)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    try {
        std::string full = fs::absolute(fs::path(root)).lexically_normal().string();
        while (full.size() > 1 && full.back() == '/') full.pop_back();
        if (full.size() < 2 || full.front() != '/') return std::nullopt;
        return full;
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<std::string> InstallRootList::Read() const {
    try {
        const UniqueFd fd = OpenListDirectory(directory_, false);
        if (!fd) return {};
        return ReadIn(fd.Get(), directory_);
    } catch (...) {
        return {};
    }
}

void InstallRootList::Add(const std::string& root) const {
    const auto entry = Resolved(root) ? Resolved(root) : Normalize(root);
    if (!entry) throw std::invalid_argument("'" + root + "' cannot be listed as an install root");
    Change(directory_, true, [&](std::vector<std::string>& roots) {
        if (std::find(roots.begin(), roots.end(), *entry) != roots.end()) return false;
        roots.push_back(*entry);
        return true;
    });
}

void InstallRootList::Remove(const std::string& root) const {
    const auto given = Normalize(root), resolved = Resolved(root);
    Change(directory_, false, [&](std::vector<std::string>& roots) {
        const auto before = roots.size();
        std::erase_if(roots, [&](const std::string& r) { return r == given || r == resolved; });
        return roots.size() != before;
    });
}

bool InstallRootList::ForgetIfWithoutManifest(const std::string& root, bool rootLockHeld) const {
    const auto given = Normalize(root), resolved = Resolved(root);
    bool taken = false;
    Change(directory_, false, [&](std::vector<std::string>& roots) {
        const auto listed = [&](const std::string& r) { return r == given || r == resolved; };
        if (std::none_of(roots.begin(), roots.end(), listed)) return false;
        struct stat st {};
        const bool unguarded = !rootLockHeld && given && ::lstat((*given + "/" + SetupDirectory).c_str(), &st) == 0;
        if (unguarded || HoldsManifest(root)) return false;
        std::erase_if(roots, listed);
        taken = true;
        return true;
    });
    return taken;
}

Support::BeneathRoot InstallRootList::OpenRoot(const std::string& root) {
    if (root.empty() || root.front() != '/') Fail("not an absolute path: " + root, EINVAL);
    // Walked from "/" one component at a time, none of them followed.
    return Support::BeneathRoot(Support::BeneathRoot("/").OpenDirectory(std::string_view(root).substr(1)), root);
}

std::vector<std::string> InstallRootList::ManifestNames(const Support::BeneathRoot& root) {
    try {
        const UniqueFd setup = root.OpenDirectory(SetupDirectory);
        return ManifestNamesIn(setup.Get(), root.Display(SetupDirectory));
    } catch (...) {
        return {};
    }
}

std::vector<std::string> InstallRootList::ManifestNamesIn(int setupFd, const std::string& display) {
    using Orvantis::Common::InstanceLayout::FileTree::EntryKind;
    std::vector<std::string> names;
    try {
        for (const auto& entry : Orvantis::Common::InstanceLayout::FileTree::List(setupFd, display))
            if (entry.Kind == EntryKind::File && entry.Name.size() > 14 && entry.Name.starts_with("instance-") &&
                entry.Name.ends_with(".json"))
                names.push_back(entry.Name);
    } catch (...) {
        names.clear();
    }
    return names;
}

bool InstallRootList::HoldsManifest(const std::string& root) {
    try {
        return !ManifestNames(OpenRoot(Resolved(root).value_or(Normalize(root).value_or(root)))).empty();
    } catch (const std::system_error& e) {
        // A root that is gone holds none; one that cannot be looked at may.
        return e.code() != std::errc::no_such_file_or_directory;
    }
}

}  // namespace Setup::Core::Install
