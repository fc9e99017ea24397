#pragma once
// The private work directory of a run: the framework routes unpack into it,
// and the uninstall sweeps the ones a killed run left behind. Defined with
// the framework steps (Framework/FrameworkInstallSteps.cpp).
#include <string>

namespace Setup::Core::Install {

// A new private directory under the system temporary directory (mkdtemp:
// 0700, owned by the running user, "orvantis-setup-{label}-XXXXXX"), removed
// with everything below it when the object goes, however the run ends.
class PrivateWorkDirectory {
public:
    explicit PrivateWorkDirectory(const std::string& label);
    // The same below parentDir (".orvantis-setup-{label}-XXXXXX") when that
    // is an existing directory of the running user that no one else may
    // write, so what is unpacked there can be renamed into place on the same
    // file system; under the system temporary directory when it is not or
    // the directory cannot be made there. The run holds a
    // lock on its directory while it lives; directories of the label below
    // parentDir that nobody holds (left by a killed run) are removed first.
    PrivateWorkDirectory(const std::string& label, const std::string& parentDir);
    ~PrivateWorkDirectory();
    PrivateWorkDirectory(const PrivateWorkDirectory&) = delete;
    PrivateWorkDirectory& operator=(const PrivateWorkDirectory&) = delete;
    const std::string& Path() const { return path_; }

    // What the names of the directories made below a parent begin with.
    static constexpr const char* NamePrefix = ".orvantis-setup-";
    // Whether path is such a directory (not a link) that no live run holds:
    // what a killed run left behind.
    static bool IsAbandoned(const std::string& path);

private:
    std::string path_;
    int lock_ = -1;
};

}  // namespace Setup::Core::Install
