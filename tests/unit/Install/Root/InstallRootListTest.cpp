// The host's list of install roots, in a directory of the test's own: what an
// install adds and an uninstall takes off, what reading keeps of a damaged
// list, and a directory that is not setup's own or a link.
#include "Setup.Core/Install/Root/InstallRootList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/ForeignFlock.h"
#include "support/TempDir.h"
#include "support/TreeFiles.h"

using Setup::Core::Install::InstallRootList;
using TestSupport::ReadTreeFile;
namespace fs = std::filesystem;

// Each root once, listed in the form the file system resolves it to; the list
// and its directory go with the last root, and taking off a root from no list
// makes nothing.
TEST(InstallRootList, AddsEachRootOnceAndGoesWithTheLast) {
    TempDir tmp;
    const fs::path directory = tmp / "lists";
    const InstallRootList list(directory.string());
    fs::create_directories(tmp / "real" / "b");
    fs::create_directory_symlink(tmp / "real", tmp / "via");

    list.Remove(tmp.Path() + "/a");
    EXPECT_FALSE(fs::exists(directory));
    list.Add(tmp.Path() + "/a/");
    list.Add(tmp.Path() + "/a/../a");
    list.Add(tmp.Path() + "/via/b");
    const std::vector<std::string> both = {tmp.Path() + "/a", tmp.Path() + "/real/b"};
    EXPECT_EQ(list.Read(), both);
    EXPECT_EQ(ReadTreeFile(directory / "install-roots"), both[0] + "\n" + both[1] + "\n");
    struct stat st {};
    ASSERT_EQ(::stat((directory / "install-roots").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    for (const std::string bad : {"", "/", "/opt/with\nbreak"}) EXPECT_THROW(list.Add(bad), std::invalid_argument);
    list.Remove(tmp.Path() + "/via/b");
    EXPECT_EQ(list.Read(), std::vector<std::string>{both[0]});
    list.Remove(tmp.Path() + "/a");
    EXPECT_TRUE(list.Read().empty());
    EXPECT_FALSE(fs::exists(directory));
}

// Lines that are no normal absolute path are passed over, and the next change
// writes the list without them.
TEST(InstallRootList, ReadingKeepsOnlyNormalAbsolutePaths) {
    TempDir tmp;
    const fs::path directory = tmp / "lists";
    fs::create_directories(directory);
    std::ofstream(directory / "install-roots", std::ios::binary)
        << "/opt/one\nrelative\n/opt/one/\n/opt/../etc\n/\n\n/opt/one\n/opt/two\r\n\x01/x\n/opt/three";
    const InstallRootList list(directory.string());
    EXPECT_EQ(list.Read(), (std::vector<std::string>{"/opt/one", "/opt/three"}));
    list.Add("/opt/four");
    EXPECT_EQ(ReadTreeFile(directory / "install-roots"), "/opt/one\n/opt/three\n/opt/four\n");
}

// A directory others may write, or a link at its place, is not used: reading
// finds no root and a change is refused, the link's target left untouched.
TEST(InstallRootList, ADirectoryThatIsNotSetupsOwnIsNotUsed) {
    TempDir tmp;
    fs::create_directories(tmp / "shared");
    std::ofstream(tmp / "shared" / "install-roots") << "/opt/one\n";
    ::chmod((tmp / "shared").c_str(), 0777);
    const InstallRootList shared((tmp / "shared").string());
    EXPECT_TRUE(shared.Read().empty());
    EXPECT_THROW(shared.Add("/opt/two"), std::system_error);

    fs::create_directories(tmp / "target");
    std::ofstream(tmp / "target" / "install-roots") << "/opt/one\n";
    fs::create_directory_symlink(tmp / "target", tmp / "link");
    const InstallRootList linked((tmp / "link").string());
    EXPECT_TRUE(linked.Read().empty());
    EXPECT_THROW(linked.Add("/opt/two"), std::system_error);
    EXPECT_THROW(linked.Remove("/opt/one"), std::system_error);
    EXPECT_EQ(ReadTreeFile(tmp / "target" / "install-roots"), "/opt/one\n");
}

// The refusal says what is wrong with the directory: its owner, its mode, or
// both; a directory only another user owns is not called writable by others.
TEST(InstallRootList, TheRefusalNamesTheOwnerOrTheModeThatIsWrong) {
    const std::string me = std::to_string(::geteuid());
    const struct Row {
        const char* What;
        uid_t Owner;
        mode_t Mode;
        std::string Reason;
    } rows[] = {
        {"another owner, 0755", 65534, 0755, "(owner uid 65534, not uid " + me + ")"},
        {"this user, 0777", ::geteuid(), 0777, "(mode 0777, writable by group or others)"},
        {"this user, 0775", ::geteuid(), 0775, "(mode 0775, writable by group or others)"},
        {"another owner, 0757", 65534, 0757, "(owner uid 65534, not uid " + me + "; mode 0757, writable by group or others)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.What);
        TempDir tmp;
        const fs::path directory = tmp / "lists";
        fs::create_directories(directory);
        ASSERT_EQ(::chown(directory.c_str(), row.Owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(directory.c_str(), row.Mode), 0);
        try {
            InstallRootList(directory.string()).Add("/opt/two");
            ADD_FAILURE() << "no refusal";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EPERM);
            EXPECT_NE(std::string(e.what()).find(directory.string() + " is not setup's own " + row.Reason),
                      std::string::npos)
                << e.what();
        }
    }
}

// Whether a root still holds a manifest, looked at without following a link.
TEST(InstallRootList, HoldsManifestLooksOnlyAtTheRootsOwnSetupDirectory) {
    TempDir tmp;
    const auto root = tmp / "root";
    fs::create_directories(root / "Setup");
    EXPECT_FALSE(InstallRootList::HoldsManifest(root.string()));
    std::ofstream(root / "Setup" / "other.json") << "{}";
    EXPECT_FALSE(InstallRootList::HoldsManifest(root.string()));
    std::ofstream(root / "Setup" / "instance-A.json") << "{}";
    EXPECT_TRUE(InstallRootList::HoldsManifest(root.string()));
    EXPECT_FALSE(InstallRootList::HoldsManifest((tmp / "gone").string()));

    // A Setup directory that is a link to another root's is not looked into.
    fs::create_directories(tmp / "elsewhere");
    fs::create_directory_symlink(root / "Setup", tmp / "elsewhere" / "Setup");
    EXPECT_TRUE(InstallRootList::ManifestNames(InstallRootList::OpenRoot((tmp / "elsewhere").string())).empty());
    EXPECT_THROW(InstallRootList::OpenRoot("relative/path"), std::system_error);
}

// A root goes off the list once it holds no install manifest, also when it is
// gone; without the root's lock, a root whose "Setup" directory exists may be
// an install between listing its root and writing its first manifest, and
// stays. The list and its directory go with the last root.
TEST(InstallRootList, ForgetIfWithoutManifestTakesOffOnlyRootsLeftWithout) {
    TempDir tmp;
    const fs::path directory = tmp / "lists";
    const InstallRootList list(directory.string());
    const auto root = [&](const char* name) { return (tmp / name).string(); };
    fs::create_directories(tmp / "held" / "Setup");
    std::ofstream(tmp / "held" / "Setup" / "instance-A.json") << "{}";
    fs::create_directories(tmp / "cut" / "Setup");
    fs::create_directories(tmp / "bare");
    for (const char* name : {"held", "cut", "gone", "bare"}) list.Add(root(name));

    struct Row {
        const char* root;
        bool rootLockHeld;
        bool taken;
    };
    for (const Row& row : {Row{"held", true, false}, Row{"cut", false, false}, Row{"unlisted", true, false},
                           Row{"gone", false, true}, Row{"bare", false, true}, Row{"cut", true, true}})
        EXPECT_EQ(list.ForgetIfWithoutManifest(root(row.root), row.rootLockHeld), row.taken) << row.root;
    EXPECT_EQ(list.Read(), std::vector<std::string>{root("held")});

    fs::remove(tmp / "held" / "Setup" / "instance-A.json");
    EXPECT_TRUE(list.ForgetIfWithoutManifest(root("held"), true));
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_FALSE(list.ForgetIfWithoutManifest(root("held"), true));
    EXPECT_FALSE(fs::exists(directory));

    // An install cut before its first write of the list left the directory
    // with the list's lock file and the writer's temporary file: they go.
    fs::create_directories(directory);
    std::ofstream(directory / InstallRootList::LockName).flush();
    std::ofstream(directory / "install-roots.tmp.0123456789ab").flush();
    EXPECT_FALSE(list.ForgetIfWithoutManifest(root("held"), true));
    EXPECT_FALSE(fs::exists(directory));
}

// Any user who may read the list's directory may flock it: a run holding
// that flock holds up no install. The list's lock is a file of root's own in
// the directory (0600, one link); whatever else is planted at its name is
// replaced without being followed, and a directory that holds something is
// refused.
TEST(InstallRootList, TheListsLockIsAFileOfItsOwnNotTheDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    TempDir tmp;
    const fs::path directory = tmp / "lists";
    const InstallRootList list(directory.string());
    list.Add("/opt/one");

    {
        const ForeignFlock held(directory.string());
        ASSERT_TRUE(held.Held()) << "the other user could not lock the directory";
        EXPECT_NO_THROW(list.Add("/opt/two"));
        EXPECT_NO_THROW(list.Remove("/opt/one"));
    }
    EXPECT_EQ(list.Read(), std::vector<std::string>{"/opt/two"});

    const fs::path lock = directory / ".lock";
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    const fs::path outside = tmp / "outside";
    struct Plant {
        const char* what;
        std::function<void()> plant;
        bool refused;
    };
    const Plant plants[] = {
        {"a link", [&] { fs::create_symlink(outside, lock); }, false},
        {"a second name of another file", [&] { fs::create_hard_link(outside, lock); }, false},
        {"another user's file", [&] { std::ofstream(lock) << "1\n"; ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0); },
         false},
        {"an empty directory", [&] { fs::create_directory(lock); }, false},
        {"a directory holding something", [&] { fs::create_directories(lock / "inside"); }, true},
    };
    for (const auto& p : plants) {
        SCOPED_TRACE(p.what);
        fs::remove_all(lock);
        std::ofstream(outside) << "kept";
        p.plant();
        if (p.refused) {
            EXPECT_THROW(list.Add("/opt/three"), std::system_error);
            EXPECT_EQ(list.Read(), std::vector<std::string>{"/opt/two"});
            continue;
        }
        list.Add("/opt/three");
        EXPECT_EQ(list.Read(), (std::vector<std::string>{"/opt/two", "/opt/three"}));
        list.Remove("/opt/three");
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 && (st.st_mode & 07777) == 0600);
        EXPECT_EQ(ReadTreeFile(outside), "kept");
    }
}
