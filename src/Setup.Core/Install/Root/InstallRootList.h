#pragma once
// The host's list of install roots: one absolute path a line, in a directory
// of setup's own (HostPaths::InstallRootListDirectory). An install adds its
// root before its first manifest is written, an uninstall takes the root off
// once no install manifest is left in it, and port planning reads the
// manifests of every root listed, so an installation that registered no
// service (--skip-services) is seen as well as one found through its units.
//
// The list only ever points planning at a root: a listed root is opened one
// component at a time without following a link, only its "Setup/instance-*.json"
// files are read, and a root that no longer holds one counts for nothing. A
// list that is missing, unreadable or not setup's own is treated as empty.
// Writers take the list's lock (".lock" in its directory, a file of this
// user's own taken as InstallRootLock takes a root's) around their read,
// change and atomic replace, so an install and an uninstall never lose each
// other's change; the directory itself, which any user may open, is never
// what is locked.
#include <optional>
#include <string>
#include <vector>

#include "Support/Beneath.h"

namespace Setup::Core::Install {

class InstallRootList {
public:
    // The list's lock file, in its directory.
    static constexpr const char* LockName = ".lock";

    // The host's list.
    InstallRootList();
    // A list in another directory (tests).
    explicit InstallRootList(std::string directory);

    // The valid entries, in their order, each once; empty when there is no
    // usable list. Never throws.
    std::vector<std::string> Read() const;
    // Adds root when it is not listed yet, as the file system resolves it
    // when it exists (so that its entry holds no link), else as Normalize
    // gives it; the directory is made when it is missing. Throws
    // std::system_error (or std::invalid_argument for a root no entry may
    // name).
    void Add(const std::string& root) const;
    // Takes root off the list (in both of Add's forms); nothing happens when
    // there is no list. Throws std::system_error.
    void Remove(const std::string& root) const;
    // Takes root off the list when it holds no install manifest, also when
    // it is gone; the list and its directory go with the last root. The
    // caller either holds the root's lock (so no install is between adding
    // the root and writing its first manifest) or not: then the entry goes
    // only while the root has no "Setup" directory, looked at under the
    // list's lock, as an install makes it before it adds the root. True when
    // it took the root off. Throws std::system_error.
    bool ForgetIfWithoutManifest(const std::string& root, bool rootLockHeld) const;

    // The form a root is listed in: absolute, lexically normal, without a
    // trailing "/"; none for "/" or a path with a control character.
    static std::optional<std::string> Normalize(const std::string& root);
    // Opens a listed root without following a link in any component of its
    // path; throws std::system_error (ELOOP/ENOTDIR for a link on the way).
    static Support::BeneathRoot OpenRoot(const std::string& root);
    // The "instance-*.json" file names in the root's "Setup" directory, read
    // as OpenRoot opens it; empty when there is none or it cannot be read.
    static std::vector<std::string> ManifestNames(const Support::BeneathRoot& root);
    // The same names in a "Setup" directory already held (display names it).
    static std::vector<std::string> ManifestNamesIn(int setupFd, const std::string& display);
    // Whether the root (as Add lists it, opened as OpenRoot does) holds an
    // install manifest; true when that cannot be told.
    static bool HoldsManifest(const std::string& root);

    // The list's directory.
    const std::string& Directory() const { return directory_; }
    // Where the list's lock file is.
    std::string LockPath() const { return directory_ + "/" + LockName; }

private:
    std::string directory_;
};

}  // namespace Setup::Core::Install
