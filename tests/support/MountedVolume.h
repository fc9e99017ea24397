#pragma once
// An operator's volume mounted in a tree, for the tests of the walks that
// stay on the file system of the directory they start from. Every test
// program runs in its own mount namespace (IsolateTestProcess), so these
// mounts are never seen outside it; they are made on temporary directories
// only.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "TreeFiles.h"

namespace TestSupport {

// Another file system, a directory of the tree's own file system bound in
// (so the device alone does not tell), a file bound over a file.
enum class MountKind { Tmpfs, BindDirectory, BindFile };
inline constexpr MountKind AllMountKinds[] = {MountKind::Tmpfs, MountKind::BindDirectory, MountKind::BindFile};

inline const char* Describe(MountKind kind) {
    switch (kind) {
        case MountKind::Tmpfs: return "a tmpfs";
        case MountKind::BindDirectory: return "a directory bound in";
        case MountKind::BindFile: return "a file bound over a file";
    }
    return "";
}

// A volume mounted at At, root's, made before anything else of the test: on
// it "sub/file" holding "kept"; a file bound over a file is itself the file
// holding "kept" (what it covers holds "covered"). source is where a bind
// mount comes from, outside the tree. A directory At may exist already (a
// tree that is itself the mount point). Unmounted when it goes.
struct MountedVolume {
    std::filesystem::path At;
    MountKind Kind;

    MountedVolume(const std::filesystem::path& source, std::filesystem::path at, MountKind kind)
        : At(std::move(at)), Kind(kind) {
        const bool tmpfs = kind == MountKind::Tmpfs;
        if (kind == MountKind::BindFile) {
            WriteTreeFile(source, "kept");
            WriteTreeFile(At, "covered");
        } else {
            if (!tmpfs) WriteTreeFile(source / "sub/file", "kept");
            std::filesystem::create_directories(At);
        }
        if (::mount(tmpfs ? "tmpfs" : source.c_str(), At.c_str(), tmpfs ? "tmpfs" : nullptr, tmpfs ? 0 : MS_BIND,
                    nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "mount at " + At.string());
        if (tmpfs) WriteTreeFile(At / "sub/file", "kept");
        mountId_ = MountId();
    }
    ~MountedVolume() { ::umount2(At.c_str(), MNT_DETACH); }
    MountedVolume(const MountedVolume&) = delete;
    MountedVolume& operator=(const MountedVolume&) = delete;

    // The file on it holding "kept".
    std::filesystem::path Kept() const { return Kind == MountKind::BindFile ? At : At / "sub/file"; }
    // What lies on it, the mount point included.
    std::vector<std::filesystem::path> Paths() const {
        if (Kind == MountKind::BindFile) return {At};
        return {At, At / "sub", At / "sub/file"};
    }
    // Whether a path lies on it.
    bool Holds(const std::filesystem::path& path) const {
        return path == At || path.string().starts_with(At.string() + "/");
    }
    // Still mounted at At, with everything on it as it was (root's, the
    // kept bytes, nothing added); "" when so, else what differs.
    std::string Changed() const {
        if (MountId() != mountId_) return At.string() + " is no longer mounted";
        for (const auto& path : Paths()) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) return path.string() + " is gone";
            if (st.st_uid != 0 || st.st_gid != 0)
                return path.string() + " changed owner to " + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid);
        }
        if (ReadTreeFile(Kept()) != "kept") return Kept().string() + " changed content";
        if (Kind != MountKind::BindFile) {
            std::size_t entries = 0;
            for (auto it = std::filesystem::recursive_directory_iterator(At);
                 it != std::filesystem::recursive_directory_iterator(); ++it)
                ++entries;
            if (entries != 2) return At.string() + " holds " + std::to_string(entries) + " entries, not 2";
        }
        return "";
    }

private:
    unsigned long long MountId() const {
        struct statx at {};
        if (::statx(AT_FDCWD, At.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &at) != 0) return 0;
        return at.stx_mnt_id;
    }
    unsigned long long mountId_ = 0;
};

}  // namespace TestSupport
