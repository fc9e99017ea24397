// Root's walks through the trees the service account owns: ownership
// handover, removal and copies never leave the tree through a link, a hard
// link, a FIFO or a sparse file the account planted there.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "Orvantis.Common/InstanceLayout/FileTree.h"
#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Install/Framework/InstallLayoutRouter.h"
#include "Setup.Core/Install/Framework/NuGetPoolStage.h"
#include "Setup.Core/Install/Instance/TemplateInstanceSeeder.h"
#include "Setup.Core/Install/Instance/TreeCopy.h"
#include "Setup.Core/Services/FederationRegistrationStep.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Setup.Platform/ServiceRegistrar.h"
#include "Support/Beneath.h"
#include "support/MountedVolume.h"
#include "support/TempDir.h"
#include "support/TreeFiles.h"

namespace fs = std::filesystem;
using namespace Setup::Core::Install;

namespace {

void Write(const fs::path& path, const std::string& text) { TestSupport::WriteTreeFile(path, text); }

auto Snapshot(const fs::path& dir) { return TestSupport::TreeState(dir); }

// An install root with an instance and its host trees, and a decoy outside
// it: a root-only directory holding a secret and a Providers-like file.
struct Tree {
    TempDir tmp;
    fs::path install = tmp / "opt";
    fs::path instance = install / "Apps/Instance/Default";
    fs::path appService = install / "Services/Application Service";
    fs::path decoy = tmp / "decoy";
    std::vector<std::string> lines;
    Support::ProgressSink sink = [this](const std::string& l) { lines.push_back(l); };

    Tree() {
        Write(decoy / "secret", "root only");
        Write(decoy / "Current/Nugets/keep.dll", "keep");
        fs::permissions(decoy / "secret", fs::perms::owner_read | fs::perms::owner_write);
        fs::permissions(decoy, fs::perms::owner_all);
        fs::create_directories(instance);
        fs::create_directories(appService);
    }
    // Replaces path with a link to the decoy.
    void Plant(const fs::path& path) {
        fs::remove_all(path);
        fs::create_directories(path.parent_path());
        fs::create_symlink(decoy, path);
    }
    std::string Output() const {
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    }
};

std::string Caught(const std::function<void()>& run) {  // the error text, if any
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Ownership handover walks descriptors: a link is changed itself, never its
// target, and a file that another name links is left alone unless it is the
// account's already.
TEST(AccountTreeWalks, OwnershipHandoverNeverReachesLinkedFiles) {
    Tree t;
    const auto keys = t.instance / "Settings/DataProtection-Keys";
    Write(keys / "own.xml", "k");
    fs::create_symlink(t.decoy / "secret", keys / "link.xml");
    ASSERT_EQ(::link((t.decoy / "secret").c_str(), (keys / "hard.xml").c_str()), 0);
    const auto before = Snapshot(t.decoy);
    const auto shared = Setup::Platform::ServiceRegistrar::ChownRecursive("nobody", keys.string(), t.install.string());
    EXPECT_EQ(shared, std::vector<std::string>{(keys / "hard.xml").string()});
    EXPECT_EQ(Snapshot(t.decoy), before);
    struct stat st {};
    ASSERT_EQ(::lstat((keys / "own.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    ASSERT_EQ(::lstat((keys / "link.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    ASSERT_EQ(::lstat(keys.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}

namespace {
// Files below dir with content that are not the file at original (another
// inode): copies of it.
std::vector<std::string> CopiesOf(const fs::path& original, const std::string& content, const fs::path& dir) {
    struct stat own {};
    EXPECT_EQ(::stat(original.c_str(), &own), 0);
    std::vector<std::string> copies;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino == own.st_ino) continue;
        if (TestSupport::ReadTreeFile(e.path()) == content) copies.push_back(e.path().string());
    }
    return copies;
}

// Files below dir holding the decoy's secret other than the decoy itself
// (another inode): copies of it.
std::vector<std::string> CopiesOfSecret(const Tree& t, const fs::path& dir) {
    return CopiesOf(t.decoy / "secret", "root only", dir);
}

// Hands the tree to nobody (65534), as the install hands a tree to the
// service account, and links the root-only secret into it at each name.
void LinkSecretInto(const Tree& t, const fs::path& tree, const std::vector<std::string>& names) {
    Setup::Platform::ServiceRegistrar::ChownRecursive("nobody", tree.string(), t.install.string());
    for (const auto& name : names) {
        fs::create_directories((tree / name).parent_path());
        ASSERT_EQ(::link((t.decoy / "secret").c_str(), (tree / name).c_str()), 0) << name;
    }
}
}  // namespace

// A file of root's that the account hard-linked into its tree is never
// copied out of it (the host-directory rebuild, a copy into place): no new
// file with its content appears, the copy names it, and the link stays where
// it was (in the backup of a rebuilt host directory). A root tree's own
// linked files are copied as ever.
TEST(AccountTreeWalks, CopiesLeaveOutFilesTheAccountLinkedIntoItsTree) {
    Tree t;
    // The host-directory rebuild: the previous Web, the account's, is the
    // backup the new one is made from.
    const auto web = t.install / "Web";
    Write(web / "own.config", "mine");
    Write(web / "bin/app.dll", "app");
    LinkSecretInto(t, web, {"stolen.config", "bin/stolen.dll"});
    const auto payload = t.tmp / "payload";
    Write(payload / "index.html", "new");
    RollbackList rollback;
    InstallLayoutRouter::DeployServiceOrWebDir(payload.string(), web.string(), t.install.string(), "Web", "v1",
                                               rollback, t.sink, false);
    EXPECT_EQ(TestSupport::ReadTreeFile(web / "own.config"), "mine");
    EXPECT_EQ(TestSupport::ReadTreeFile(web / "bin/app.dll"), "app");
    EXPECT_FALSE(fs::exists(web / "stolen.config"));
    EXPECT_FALSE(fs::exists(web / "bin/stolen.dll"));
    EXPECT_EQ(CopiesOfSecret(t, t.install), std::vector<std::string>{});
    std::size_t kept = 0;
    for (const auto& e : fs::directory_iterator(t.install))
        if (e.path().filename().string().starts_with(".backup-"))
            kept += fs::exists(e.path() / "stolen.config") + fs::exists(e.path() / "bin/stolen.dll");
    EXPECT_EQ(kept, 2u);
    for (const char* name : {"/stolen.config' was not carried over", "/bin/stolen.dll' was not carried over"})
        EXPECT_NE(t.Output().find(name), std::string::npos) << name << "\n" << t.Output();
    EXPECT_NE(t.Output().find("[warn] deploy[Web]: '" + t.install.string() + "/.backup-Web-"), std::string::npos)
        << t.Output();

    // A copy into place from the account's seed beside what the account's
    // app directory holds.
    const auto seed = t.appService / "BaseApps/Applications/App";
    Write(seed / "1.0.0/app.xml", "<app/>");
    LinkSecretInto(t, seed, {"1.0.0/stolen.xml"});
    const auto app = t.instance / "Applications/App";
    Write(app / "package.ovpck", "pkg");
    LinkSecretInto(t, app, {"stolen.json"});
    const Support::BeneathRoot held(t.install.string());
    const auto left = TreeCopy::CopyIntoPlace(held, "Services/Application Service/BaseApps/Applications/App", held,
                                              "Apps/Instance/Default/Applications/App");
    EXPECT_EQ(left.Files.size(), 2u);
    EXPECT_TRUE(left.MountPoints.empty());
    EXPECT_EQ(TestSupport::ReadTreeFile(app / "1.0.0/app.xml"), "<app/>");
    EXPECT_EQ(TestSupport::ReadTreeFile(app / "package.ovpck"), "pkg");
    EXPECT_EQ(CopiesOfSecret(t, t.install), std::vector<std::string>{});

    // Root's own tree: a file linked twice there is copied.
    const auto rootTree = t.tmp / "root-tree";
    Write(rootTree / "a.txt", "twice");
    ASSERT_EQ(::link((rootTree / "a.txt").c_str(), (rootTree / "b.txt").c_str()), 0);
    EXPECT_TRUE(TreeCopy::Copy(rootTree.string(), (t.tmp / "root-copy").string()).Empty());
    EXPECT_EQ(TestSupport::ReadTreeFile(t.tmp / "root-copy/b.txt"), "twice");
}

namespace {
// The moment files count as this install's own, set for one test.
struct InstallBeganAt {
    struct timespec previous = Support::InstallBegan();
    explicit InstallBeganAt(std::time_t since) { Support::SetInstallBegan({since, 0}); }
    ~InstallBeganAt() { Support::SetInstallBegan(previous); }
};

std::time_t BirthOf(const fs::path& path) {
    struct statx born {};
    EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &born), 0);
    EXPECT_TRUE(born.stx_mask & STATX_BTIME) << "no birth times on " << path;
    return born.stx_btime.tv_sec;
}

// Waits until files made now are born in a later second than since.
void WaitPastTheSecondOf(std::time_t since) {
    for (;;) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > since) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::size_t LinesNaming(const std::vector<std::string>& lines, const std::string& path) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.starts_with("[warn]") && l.find("'" + path + "'") != std::string::npos;
    });
}
}  // namespace

// A root-only file (root:shadow 0640) that the account linked into its trees
// while its other name was still there, that name then replaced by a rename
// (as a password change replaces /etc/shadow): the link count is 1 again, but
// the file was born before this install began, so the handover leaves it
// root's and the copies leave it out, each naming it once. A root file this
// install made there (as a cut run leaves it) is handed over and copied, and
// so is one root laid out before the install in a directory of root's.
TEST(AccountTreeWalks, AFileTheAccountLinkedStaysOutOnceItsOtherNameIsReplaced) {
    Tree t;
    const std::string secret = "root:$y$old-hash:20000:0:99999:7:::\n";
    const gid_t shadowGroup = [] {
        const group* g = ::getgrnam("shadow");
        return g ? g->gr_gid : gid_t{42};
    }();
    const auto keys = t.instance / "Settings/DataProtection-Keys";
    const auto web = t.install / "Web";
    Write(keys / "own.xml", "k");
    Write(web / "index.html", "old");
    Setup::Platform::ServiceRegistrar::ChownRecursive("nobody", t.instance.string(), t.install.string());
    Setup::Platform::ServiceRegistrar::ChownRecursive("nobody", web.string(), t.install.string());
    // Each name links its own root-only file, whose other name a rename
    // then replaces.
    const std::vector<fs::path> stolen = {keys / "stolen.xml", web / "stolen.config"};
    for (const auto& at : stolen) {
        const auto shadow = t.decoy / ("shadow-" + at.filename().string());
        Write(shadow, secret);
        ASSERT_EQ(::chown(shadow.c_str(), 0, shadowGroup), 0);
        ASSERT_EQ(::chmod(shadow.c_str(), 0640), 0);
        ASSERT_EQ(::link(shadow.c_str(), at.c_str()), 0) << at;
        Write(t.decoy / "shadow+", "root:$y$new-hash:20001:0:99999:7:::\n");
        ASSERT_EQ(::rename((t.decoy / "shadow+").c_str(), shadow.c_str()), 0);
        struct stat st {};
        ASSERT_EQ(::stat(at.c_str(), &st), 0);
        ASSERT_EQ(st.st_nlink, 1u);
    }
    // Laid out by root before the install, where the account cannot write.
    Write(t.instance / "Laid/host.dll", "laid out");
    struct stat st {};

    // This install begins after the file was born; what it makes is its own.
    const std::time_t born = std::max(BirthOf(stolen[0]), BirthOf(stolen[1]));
    WaitPastTheSecondOf(born);
    const InstallBeganAt began(born + 1);
    Write(keys / "made.xml", "made by a cut run");

    // The handover, twice over the same tree as a run does it.
    for (int pass = 0; pass < 2; ++pass) {
        const auto left = Setup::Platform::ServiceRegistrar::ChownRecursive("nobody", t.instance.string(),
                                                                            t.install.string(), t.sink);
        EXPECT_EQ(left, std::vector<std::string>{stolen[0].string()});
    }
    EXPECT_EQ(LinesNaming(t.lines, stolen[0].string()), 1u) << t.Output();
    ASSERT_EQ(::stat(stolen[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, shadowGroup);
    for (const auto& own : {keys / "made.xml", t.instance / "Laid/host.dll"}) {
        ASSERT_EQ(::stat(own.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u) << own;
    }

    // A copy out of the account's tree, and the rebuild of its host directory.
    const auto left = TreeCopy::Copy(t.instance.string(), (t.tmp / "copy").string());
    EXPECT_EQ(left.Files, std::vector<std::string>{stolen[0].string()});
    EXPECT_EQ(TestSupport::ReadTreeFile(t.tmp / "copy/Settings/DataProtection-Keys/made.xml"), "made by a cut run");
    const auto payload = t.tmp / "payload";
    Write(payload / "index.html", "new");
    RollbackList rollback;
    InstallLayoutRouter::DeployServiceOrWebDir(payload.string(), web.string(), t.install.string(), "Web", "v1",
                                               rollback, t.sink, false);
    EXPECT_FALSE(fs::exists(web / "stolen.config"));
    EXPECT_EQ(std::count_if(t.lines.begin(), t.lines.end(),
                            [](const std::string& l) {
                                return l.starts_with("[warn]") && l.find("/stolen.config' was not carried over") !=
                                                                      std::string::npos;
                            }),
              1)
        << t.Output();
    // The secret only under its own names: the instance's link and the one
    // kept in the Web tree's backup.
    std::size_t named = 0;
    for (const auto& e : fs::recursive_directory_iterator(t.install))
        named += e.is_regular_file() && TestSupport::ReadTreeFile(e.path()) == secret;
    EXPECT_EQ(named, 2u);
    EXPECT_EQ(CopiesOf(stolen[0], secret, t.tmp / "copy"), std::vector<std::string>{});
}

// Removal below a held directory: a destination whose parent was swapped for
// a link, or an entry in the way that is a link, never takes anything outside
// the destination with it.
TEST(AccountTreeWalks, RemovalNeverLeavesTheDestination) {
    struct Case {
        const char* name;
        std::function<void(Tree&)> run;
    } cases[] = {
        {"rollback removal below a swapped Version",
         [](Tree& t) { InstallSwapHelper::TryDeleteDirectory((t.instance / "Version/Current/Nugets").string()); }},
        {"held removal below a swapped Version",
         [](Tree& t) {
             Caught([&] { Support::BeneathRoot(t.install.string()).RemoveTree("Apps/Instance/Default/Version/Current"); });
         }},
        {"pool finish below a swapped Version",
         [](Tree& t) { NuGetPoolStage::Finish((t.instance / "Version/Current/Nugets").string()); }},
        {"reinstall over a linked Version",
         [](Tree& t) {
             Setup::Core::Input::InstallationOptions options;
             options.InstallDir = t.install.string();
             options.InstanceName = "Default";
             Setup::Core::Services::InstallerOrchestrator::ReclaimInstanceDirectories(options, t.sink);
             EXPECT_FALSE(fs::is_symlink(t.instance / "Version"));
             EXPECT_TRUE(fs::is_directory(t.instance / "Version"));
         }},
        {"copy over a link where a directory goes",
         [](Tree& t) {
             Write(t.tmp / "source/Version/Current/Nugets/new.dll", "new");
             TreeCopy::Copy((t.tmp / "source").string(), t.instance.string());
             // The link itself went; a real directory took its place.
             EXPECT_FALSE(fs::is_symlink(t.instance / "Version"));
             EXPECT_EQ(TestSupport::ReadTreeFile(t.instance / "Version/Current/Nugets/new.dll"), "new");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        Write(t.decoy / "Current/.Nugets.stage/keep.dll", "keep");
        t.Plant(t.instance / "Version");
        const auto before = Snapshot(t.decoy);
        c.run(t);
        EXPECT_EQ(Snapshot(t.decoy), before);
    }
}

namespace {
// A small tmpfs of this test process's own mount namespace.
struct SmallTmpfs {
    fs::path at;
    bool mounted = false;
    explicit SmallTmpfs(fs::path where, const char* size = "size=64m") : at(std::move(where)) {
        fs::create_directories(at);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, size) == 0;
    }
    ~SmallTmpfs() {
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
};

void MakeSparse(const fs::path& path, off_t size) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
    ::close(fd);
}
}  // namespace

// A FIFO and a 2 GiB sparse file in the account's trees: copies keep the
// holes (a 64 MiB file system takes them), reads refuse the FIFO at once.
TEST(AccountTreeWalks, FifosAndSparseFilesNeitherHangNorFillTheDisk) {
    Tree t;
    SmallTmpfs small(t.tmp / "small");
    ASSERT_TRUE(small.mounted) << "cannot mount a tmpfs in the test's namespace";
    constexpr off_t Big = off_t{2} << 30;

    // Template seeding into an install root on the small file system.
    const auto templ = t.tmp / "template";
    Write(templ / "Version/framework.version", R"({"version":"v2.03.1"})");
    MakeSparse(templ / "Cache/big.bin", Big);
    fs::create_directories(templ / "Settings");
    ASSERT_EQ(::mkfifo((templ / "Settings/Providers.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((templ / "Cache/pipe").c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    const std::string error = Caught([&] {
        TemplateInstanceSeeder().SeedAsync(templ.string(), (small.at / "opt").string(), "Default", "db.example", "",
                                           t.sink, {});
    });
    const auto seeded = small.at / "opt/Apps/Instance/Default";
    struct stat st {};
    ASSERT_EQ(::stat((seeded / "Cache/big.bin").c_str(), &st), 0) << error;
    EXPECT_EQ(st.st_size, Big);
    EXPECT_LT(st.st_blocks * 512, off_t{1} << 20);
    EXPECT_FALSE(fs::exists(seeded / "Cache/pipe"));

    // The host-directory restore copies files the same way.
    {
        auto from = Orvantis::Common::InstanceLayout::FileTree::OpenDirectory((templ / "Cache").string());
        auto to = Orvantis::Common::InstanceLayout::FileTree::MakeAndOpenDirectory((small.at / "restored").string());
        Orvantis::Common::InstanceLayout::FileTree::CopyFile(from.Get(), "big.bin", to.Get(), "big.bin",
                                                              (small.at / "restored/big.bin").string());
        ASSERT_EQ(::stat((small.at / "restored/big.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, Big);
        EXPECT_LT(st.st_blocks * 512, off_t{1} << 20);
        char tail[4] = {};
        const int fd = ::open((small.at / "restored/big.bin").c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, tail, 4, Big - 4), 4);
        ::close(fd);
        EXPECT_EQ(std::string(tail, 4), "tail");
    }

    // The federation patch meets a FIFO where its configuration belongs.
    ASSERT_EQ(::mkfifo((t.appService / "appsettings.json").c_str(), 0600), 0);
    Setup::Core::Services::FederationFrameworkFacts facts{"v1", t.appService.string()};
    Setup::Core::Services::FederationRegistrationStep::TryPersistFederationNodeId(&facts, "n-1", t.sink,
                                                                                   t.install.string());
    EXPECT_NE(t.Output().find("could not persist the NodeId"), std::string::npos) << t.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// A host directory that holds a mount point or is one is never moved into a
// backup nor copied across it: the rebuild stops before anything changes,
// naming the mount point and the remedy, and the volume stays where it is
// with everything on it.
TEST(AccountTreeWalks, AHostDirectoryRebuildNeverCarriesAMountAway) {
    using TestSupport::MountKind;
    const struct {
        const char* Name;
        const char* At;  // below Web; "" for Web itself
        MountKind What;
    } rows[] = {
        {"a volume inside Web", "App_Data", MountKind::BindDirectory},
        {"another file system inside Web", "App_Data/Logs", MountKind::Tmpfs},
        {"a file bound over a file in Web", "appsettings.json", MountKind::BindFile},
        {"Web itself a volume", "", MountKind::BindDirectory},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        Tree t;
        const auto web = t.install / "Web";
        const fs::path at = *row.At ? web / row.At : web;
        const TestSupport::MountedVolume volume(t.tmp / "volume", at, row.What);
        Write(web / "index.html", "old");
        const auto payload = t.tmp / "payload";
        Write(payload / "index.html", "new");

        RollbackList rollback;
        std::string stopped;
        try {
            InstallLayoutRouter::DeployServiceOrWebDir(payload.string(), web.string(), t.install.string(), "Web", "v1",
                                                       rollback, t.sink, false);
        } catch (const Setup::Core::Errors::InstallationAbortedException& e) {
            EXPECT_EQ(e.ErrorCode(), Setup::Core::Errors::SetupErrorCode::FrameworkUnavailable);
            stopped = e.what();
        }
        EXPECT_TRUE(stopped.starts_with("SETUP-E006: Unmount " + at.string() +
                                        " or mount it outside the install root, then run the same install again: "))
            << stopped;
        EXPECT_TRUE(rollback.empty());
        // Nothing changed: no backup, the old page in place, the volume
        // where it was with what is on it.
        for (const auto& e : fs::directory_iterator(t.install))
            EXPECT_FALSE(e.path().filename().string().starts_with(".backup-")) << e.path();
        EXPECT_EQ(TestSupport::ReadTreeFile(web / "index.html"), "old");
        EXPECT_EQ(TestSupport::ReadTreeFile(volume.Kept()), "kept");
    }
}
