/*
 * Finds, creates, locks and later cleans the one download directory under the system temp
 * directory that runs share. OpenPrivateDirectory walks from temp to the parent and then to the
 * directory by descriptors opened without following a final link, and it checks each opened
 * descriptor for owner and write bits, so what is checked is what gets used. Claim keeps the
 * result under a non-blocking exclusive flock for the object's lifetime. HasResumableDownload
 * looks without creating anything or taking the lock. KeepOnlyPartials or Remove ends a failed or
 * a successful run on the claimed object.
 */
#include "Setup.Core/Install/Framework/KeptDownloadDirectory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "Support/Text.h"

namespace fs = std::filesystem;

namespace Setup::Core::Install {

namespace {

constexpr const char* ParentName = "orvantis-setup";
constexpr const char* DirectoryName = "framework";

// A directory (reached without following a link) that only the running user
// can change.
bool IsPrivate(int fd) {
    struct stat st {};
    // A failed open (fd < 0) comes out false. The owner is compared with the effective user id.
    // Group or other write bits refuse even a directory the user owns.
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Support::UniqueFd OpenDirectoryAt(int at, const std::string& name) {
    // O_NOFOLLOW fails on a symbolic link and O_DIRECTORY fails on anything else, so WhatStandsAt
    // is asked why.
    return Support::UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Why the entry name of at (shown as path) could not be opened as a
// directory: what was found there.
std::string WhatStandsAt(int at, const std::string& name, const std::string& path) {
    struct stat st {};
    // Nothing at the name means the preceding mkdirat left nothing, hence the wording.
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "cannot create " + path;
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link, not a directory";
    if (!S_ISDIR(st.st_mode)) return path + " is not a directory";
    return path + " cannot be opened";
}

// The directory, made where missing; an empty descriptor with the reason when
// it is not private to the running user.
Support::UniqueFd OpenPrivateDirectory(bool create, std::string& why) {
    const std::string temp = fs::temp_directory_path().string();
    Support::UniqueFd tempFd(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tempFd) return {};
    // EEXIST reuses an existing directory. Any other failure returns with why still empty.
    if (create && ::mkdirat(tempFd.Get(), ParentName, 0700) != 0 && errno != EEXIST) return {};
    Support::UniqueFd parent = OpenDirectoryAt(tempFd.Get(), ParentName);
    if (!parent) {
        why = WhatStandsAt(tempFd.Get(), ParentName, (fs::path(temp) / ParentName).string());
        return {};
    }
    if (!IsPrivate(parent.Get())) {
        why = (fs::path(temp) / ParentName).string() + " is not a directory that only this user can write";
        return {};
    }
    if (create && ::mkdirat(parent.Get(), DirectoryName, 0700) != 0 && errno != EEXIST) return {};
    Support::UniqueFd dir = OpenDirectoryAt(parent.Get(), DirectoryName);
    if (!dir) {
        why = WhatStandsAt(parent.Get(), DirectoryName, KeptDownloadDirectory::DefaultPath());
        return {};
    }
    if (!IsPrivate(dir.Get())) {
        why = KeptDownloadDirectory::DefaultPath() + " is not a directory that only this user can write";
        return {};
    }
    return dir;
}

bool IsPartialName(const fs::path& name) { return Support::Text::EndsWith(name.filename().string(), ".part"); }

}  // namespace

std::string KeptDownloadDirectory::DefaultPath() {
    return (fs::temp_directory_path() / ParentName / DirectoryName).string();
}

std::unique_ptr<KeptDownloadDirectory> KeptDownloadDirectory::Claim(const Support::ProgressSink& progress) {
    auto fallBack = [&](const std::string& why) -> std::unique_ptr<KeptDownloadDirectory> {
        if (progress)
            progress("[warn] Framework downloads go to a private directory of this run and cannot be resumed by the "
                     "next one: " + why + ".");
        return nullptr;
    };
    std::string why;
    try {
        Support::UniqueFd dir = OpenPrivateDirectory(true, why);
        // An empty why covers a temp directory that could not be opened or a mkdirat failure other
        // than EEXIST.
        if (!dir) return fallBack(why.empty() ? "cannot create " + DefaultPath() : why);
        // LOCK_NB makes a second run fail at once instead of waiting. The lock lasts while lock_
        // keeps this descriptor open.
        if (::flock(dir.Get(), LOCK_EX | LOCK_NB) != 0)
            return fallBack(DefaultPath() + " is in use by another run");
        return std::unique_ptr<KeptDownloadDirectory>(new KeptDownloadDirectory(DefaultPath(), std::move(dir)));
    } catch (const std::exception& e) {
        return fallBack(e.what());
    }
}

bool KeptDownloadDirectory::HasResumableDownload() {
    try {
        std::string why;
        // create is false, so asking never makes the directories, and an absent or non-private
        // directory counts as nothing to resume.
        if (!OpenPrivateDirectory(false, why)) return false;
        std::error_code ec;
        for (fs::directory_iterator it(DefaultPath(), ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code sizeError;
            if (IsPartialName(it->path()) && it->symlink_status().type() == fs::file_type::regular &&
                fs::file_size(it->path(), sizeError) > 0 && !sizeError)
                return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

void KeptDownloadDirectory::KeepOnlyPartials() noexcept {
    try {
        std::error_code ec;
        for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
            // A regular ".part" file stays. Anything else is removed, including a link (the link
            // itself, not its target) or a subdirectory.
            if (IsPartialName(it->path()) && it->symlink_status().type() == fs::file_type::regular) continue;
            std::error_code removeError;
            fs::remove_all(it->path(), removeError);
        }
        // Nothing to resume: the directories go as after a successful run.
        if (fs::is_empty(path_, ec) && !ec) Remove();
    } catch (...) {
    }
}

void KeptDownloadDirectory::Remove() noexcept {
    try {
        std::error_code ec;
        // rmdir only removes an empty directory, so the parent stays while anything else is in it.
        fs::remove_all(path_, ec);
        ::rmdir(fs::path(path_).parent_path().c_str());
    } catch (...) {
    }
}

}  // namespace Setup::Core::Install
