#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "Support/AtomicFile.h"
#include "Support/Beneath.h"
#include "support/MountedVolume.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using Support::BeneathRoot;

namespace {
void Put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

int ErrnoOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

// Runs body in a forked child that stops at each system call's entry and
// exit, where atCall sees it (a call's number only at its entry); atCall
// returning false kills the child there. The child's exit code (body's
// result, 3 when it threw), or -1 when it was killed; a child that could
// not be traced fails the test.
int RunTraced(const std::function<int()>& body,
              const std::function<bool(pid_t, const __ptrace_syscall_info&)>& atCall) {
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return -1;
    }
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
        ::raise(SIGSTOP);
        try {
            ::_exit(body());
        } catch (...) {
            ::_exit(3);
        }
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status) ||
        ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ADD_FAILURE() << "the child could not be traced";
        return -1;
    }
    bool killed = false;
    while (!killed && ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) == 0 &&
           ::waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
        __ptrace_syscall_info info {};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0) break;
        if (!atCall(child, info)) {
            ::kill(child, SIGKILL);
            killed = true;
        }
    }
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
        ::kill(child, SIGKILL);
        while (::waitpid(child, &status, 0) == child && !WIFEXITED(status) && !WIFSIGNALED(status)) {}
    }
    return !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The name a traced child passes at addr (read while it is stopped).
std::string StringIn(pid_t child, std::uint64_t addr) {
    std::string text;
    for (;;) {
        errno = 0;
        const long word = ::ptrace(PTRACE_PEEKDATA, child, reinterpret_cast<void*>(addr + text.size()), nullptr);
        if (errno != 0) return text;
        char bytes[sizeof word];
        std::memcpy(bytes, &word, sizeof word);
        for (const char c : bytes) {
            if (c == '\0') return text;
            text.push_back(c);
        }
    }
}

// The service account of the handover rows.
constexpr uid_t kAccount = 65534;

// renameat as the account: with its file system ids, the kernel judges the
// rename by the account's rights alone (root's capabilities go with fsuid 0).
bool RenameAsAccount(int fromDir, const char* from, int toDir, const char* to) {
    ::setfsgid(kAccount);
    ::setfsuid(kAccount);
    const bool renamed = ::renameat(fromDir, from, toDir, to) == 0;
    ::setfsuid(0);
    ::setfsgid(0);
    return renamed;
}

uid_t OwnerOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}
}  // namespace

// A link in any component, or a file of another kind, is refused for every
// operation, and what lies outside the root is left as it was.
TEST(Beneath, LinksInAnyComponentAreNeverFollowed) {
    TempDir d;
    auto root = d / "root";
    auto outside = d / "outside";
    Put(outside / "secret", "root only");
    Put(root / "Services/App/real.json", "{}");
    fs::create_symlink(outside, root / "Linked");                        // directory link
    fs::create_symlink(outside / "secret", root / "Services/App/a.json");  // file link
    ::mkfifo((root / "Services/App/fifo").c_str(), 0600);
    BeneathRoot r(root.string());

    const std::string relPaths[] = {"Linked/secret", "Services/App/a.json"};
    for (const auto& rel : relPaths) {
        SCOPED_TRACE(rel);
        EXPECT_NE(ErrnoOf([&] { r.Read(rel); }), 0);
        EXPECT_NE(ErrnoOf([&] { r.SetOwnerAndMode(rel, 1234, 1234, 0666); }), 0);
        EXPECT_NE(ErrnoOf([&] { r.OpenAppend(rel, 0600); }), 0);
    }
    EXPECT_NE(ErrnoOf([&] { r.WriteAtomic("Linked/secret", "x"); }), 0);
    EXPECT_NE(ErrnoOf([&] { r.CreateDirectories("Linked/Sub"); }), 0);
    EXPECT_NE(ErrnoOf([&] { r.Read("../outside/secret"); }), 0);
    EXPECT_NE(ErrnoOf([&] { r.Read("/etc/hostname"); }), 0);
    // The FIFO is refused at once instead of blocking.
    EXPECT_EQ(ErrnoOf([&] { r.Read("Services/App/fifo"); }), EINVAL);

    // Replacing a link swaps the link itself for a regular file.
    r.WriteAtomic("Services/App/a.json", "new");
    EXPECT_FALSE(fs::is_symlink(root / "Services/App/a.json"));
    EXPECT_EQ(r.Read("Services/App/a.json"), "new");
    EXPECT_TRUE(r.Remove("Linked"));
    EXPECT_TRUE(fs::exists(outside / "secret"));

    struct stat st {};
    ASSERT_EQ(::stat((outside / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_NE(st.st_mode & 07777, 0666u);
    EXPECT_EQ(Support::ReadFile((outside / "secret").string()), "root only");
    EXPECT_FALSE(fs::exists(outside / "Sub"));
}

TEST(Beneath, ReadsAreCappedAndLogsAreReadFromTheirTail) {
    TempDir d;
    BeneathRoot r(d.Path());
    Put(d / "big", std::string(100, 'a') + "tail");
    EXPECT_EQ(ErrnoOf([&] { r.Read("big", 50); }), EFBIG);
    EXPECT_EQ(r.ReadTail("big", 4), "tail");
    EXPECT_EQ(r.ReadTail("big", 1000).size(), 104u);
    // A sparse file far beyond the cap is refused without reading it.
    {
        int fd = ::open((d / "sparse").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_EQ(::ftruncate(fd, off_t{512} << 20), 0);
        ::close(fd);
    }
    EXPECT_EQ(ErrnoOf([&] { r.Read("sparse"); }), EFBIG);
    EXPECT_EQ(r.ReadTail("sparse", 10), std::string(10, '\0'));
    EXPECT_EQ(r.TryRead("missing/file"), std::nullopt);
    fs::create_symlink("/dev/zero", d / "zero");
    EXPECT_NE(ErrnoOf([&] { r.Read("zero"); }), 0);
    EXPECT_EQ(ErrnoOf([&] { Support::ReadRegularFile("/dev/zero"); }), EINVAL);
}

TEST(Beneath, WritesAndDirectoriesGetTheirOwnerAndMode) {
    TempDir d;
    BeneathRoot r(d.Path());
    r.CreateDirectories("Apps/Instance/x/Version/Current", 0750, 4242, 4243);
    struct stat st {};
    ASSERT_EQ(::stat((d / "Apps/Instance/x/Version/Current").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 4242u);
    ASSERT_EQ(::stat((d / "Apps").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 4243u);
    r.CreateDirectories("Apps/Instance/x");  // exists: left alone

    r.WriteAtomic("Apps/Instance/x/instance.json", "{}", {.Mode = 0640, .Uid = 4242, .Gid = 4243});
    r.WriteAtomic("Apps/Instance/x/instance.json", "{\"a\":1}");  // owner and mode kept
    ASSERT_EQ(::stat((d / "Apps/Instance/x/instance.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(r.Read("Apps/Instance/x/instance.json"), "{\"a\":1}");

    r.SetOwnerAndMode("Apps/Instance/x/instance.json", 0, 0, 0600);
    ASSERT_EQ(::stat((d / "Apps/Instance/x/instance.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    r.Rename("Apps/Instance/x/instance.json", "Apps/moved.json");
    EXPECT_TRUE(r.Stat("Apps/moved.json").has_value());
    EXPECT_FALSE(r.Stat("Apps/Instance/x/instance.json").has_value());
    EXPECT_TRUE(r.Remove("Apps/moved.json"));
    EXPECT_FALSE(r.Remove("Apps/moved.json"));

    EXPECT_EQ(Support::RelativeBelow("/opt/o", "/opt/o/Apps/x"), "Apps/x");
    EXPECT_EQ(Support::RelativeBelow("/opt/o/", "/opt/o"), "");
    EXPECT_EQ(Support::RelativeBelow("/opt/o", "/opt/other/x"), std::nullopt);
    EXPECT_EQ(Support::RelativeBelow("/opt/o", "/opt/o/../x"), std::nullopt);
}

// A run killed right after a directory was made (the child is stopped as
// its mkdirat returns and killed there) leaves it with its mode already, so
// a rerun that keeps what exists ends as a run that was never cut.
TEST(Beneath, ADirectoryIsMadeWithItsModeSoARunKilledThereLeavesNoOtherMode) {
    TempDir d;
    for (const mode_t mode : {mode_t{0755}, mode_t{0750}}) {
        SCOPED_TRACE(mode);
        fs::remove_all(d / "Cache");
        bool killed = false;
        std::uint64_t call = 0;
        RunTraced(
            [&] {
                ::umask(022);
                BeneathRoot(d.Path()).CreateDirectories("Cache", mode);
                return 0;
            },
            [&](pid_t, const __ptrace_syscall_info& info) {
                if (info.op == PTRACE_SYSCALL_INFO_ENTRY) call = info.entry.nr;
                killed = info.op == PTRACE_SYSCALL_INFO_EXIT && call == SYS_mkdirat && info.exit.rval == 0;
                return !killed;
            });
        ASSERT_TRUE(killed) << "the child made no directory";
        struct stat st {};
        ASSERT_EQ(::stat((d / "Cache").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

// A volume mounted in a tree (another file system, or a bind mount of a
// directory or file of the tree's own file system, so the device alone does
// not tell): a removal of the tree stays on the tree's mount, leaves the mount
// point with everything on it and the directories above it, removes all else
// and names what it left; without a list to name it in, it throws (EBUSY)
// naming it once the rest is gone.
TEST(Beneath, ARemovalLeavesMountPointsWithWhatIsOnThem) {
    using TestSupport::MountKind;
    struct Case {
        const char* Name;
        const char* At;  // the mount point below the tree; "" for the tree itself
        MountKind What;
    };
    const Case cases[] = {
        {"another file system deep in the tree", "Logs/archive/vol", MountKind::Tmpfs},
        {"a directory of the same file system bound in", "Apps/vol", MountKind::BindDirectory},
        {"a file bound over a file", "Web/index.html", MountKind::BindFile},
        {"the tree itself a mount point", "", MountKind::BindDirectory},
    };
    const std::vector<std::string> files = {"Logs/archive/old.log", "Logs/today.log", "Apps/a.dll",
                                            "Web/index.html", "Web/css/site.css", "Cache/fingerprint"};
    for (const auto& c : cases)
        for (const bool listed : {true, false}) {
            SCOPED_TRACE(std::string(c.Name) + (listed ? ", listed" : ", thrown"));
            TempDir d;
            const fs::path tree = d / "tree";
            const fs::path at = *c.At ? tree / c.At : tree;
            for (const auto& f : files) Put(tree / f, "tree");
            const TestSupport::MountedVolume volume(d / "volume", at, c.What);
            // A tree that is itself the mount point holds what is on the volume.
            for (const auto& f : files)
                if (!fs::exists(tree / f)) Put(tree / f, "tree");

            Support::UniqueFd parent(::open(d.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            std::vector<std::string> left;
            std::string thrown;
            try {
                EXPECT_TRUE(Support::RemoveTreeAt(parent.Get(), "tree", tree.string(), listed ? &left : nullptr));
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code().value(), EBUSY);
                thrown = e.what();
            }
            if (listed) {
                EXPECT_EQ(left, std::vector<std::string>{at.string()});
                EXPECT_EQ(thrown, "");
            } else {
                EXPECT_NE(thrown.find("mounted at " + at.string()), std::string::npos) << thrown;
            }
            EXPECT_EQ(Support::ReadFile(volume.Kept().string()), "kept");
            // Only the mount point and the directories above it stay.
            for (const auto& f : files) {
                const fs::path path = tree / f;
                EXPECT_EQ(fs::exists(path), volume.Holds(path)) << f;
            }
            for (fs::path up = at; up != d.path; up = up.parent_path()) EXPECT_TRUE(fs::exists(up)) << up;
            std::size_t entries = 0;
            for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it)
                if (!it->path().string().starts_with(at.string() + "/")) ++entries;
            EXPECT_EQ(entries, *c.At ? std::size_t(std::count(c.At, c.At + std::strlen(c.At), '/') + 1) : 0u);
        }
}

// Every walk of the one walker (the handover, the removal) stays on the file
// system of the directory it starts from: a volume mounted in the tree
// (another file system, a directory bound in, a file bound over a file) is
// left with everything on it, its owners included, and named once; the rest
// of the tree is walked as ever. Without a list for mount points the
// handover names them among the paths it left alone.
TEST(Beneath, EveryWalkLeavesAMountPointWithEverythingOnIt) {
    using TestSupport::MountKind;
    const std::vector<std::string> files = {"Logs/today.log", "Data/a.db", "Web/index.html"};
    enum class Walk { HandOver, HandOverUnlisted, Removal };
    for (const MountKind kind : TestSupport::AllMountKinds)
        for (const Walk walk : {Walk::HandOver, Walk::HandOverUnlisted, Walk::Removal}) {
            SCOPED_TRACE(std::string(TestSupport::Describe(kind)) + (walk == Walk::Removal ? ", removal"
                                                : walk == Walk::HandOver ? ", handover"
                                                                         : ", handover without a list"));
            TempDir d;
            const fs::path tree = d / "tree";
            for (const auto& f : files) Put(tree / f, "tree");
            const fs::path at = tree / (kind == MountKind::BindFile ? "Data/vol.db" : "Data/vol");
            const TestSupport::MountedVolume volume(d / "volume", at, kind);

            Support::UniqueFd parent(::open(d.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            std::vector<std::string> mountPoints, left;
            if (walk == Walk::Removal) {
                EXPECT_TRUE(Support::RemoveTreeAt(parent.Get(), "tree", tree.string(), &mountPoints));
                for (const auto& f : files) EXPECT_FALSE(fs::exists(tree / f)) << f;
            } else {
                Support::UniqueFd top(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                left = Support::HandOverTreeAt(top.Get(), 65534, 65534, tree.string(),
                                               walk == Walk::HandOver ? &mountPoints : nullptr);
                for (const auto& f : files) {
                    struct stat st {};
                    ASSERT_EQ(::lstat((tree / f).c_str(), &st), 0) << f;
                    EXPECT_EQ(st.st_uid, 65534u) << f;
                }
            }
            if (walk == Walk::HandOverUnlisted) {
                EXPECT_EQ(left, std::vector<std::string>{at.string()});
            } else {
                EXPECT_EQ(mountPoints, std::vector<std::string>{at.string()});
                EXPECT_TRUE(left.empty());
            }
            EXPECT_EQ(volume.Changed(), "");
        }
}

// The account swaps a directory of its tree for a link to a directory of
// root's between the moment a walk judged it (held, looked at) and the
// moment it enters it: the walk goes on in the directory it judged, moved
// aside, and what the link leads to is neither removed nor handed over.
TEST(Beneath, ADirectorySwappedForALinkAfterItWasJudgedIsWalkedAsJudged) {
    enum class Walk { Removal, HandOver };
    for (const Walk walk : {Walk::Removal, Walk::HandOver}) {
        SCOPED_TRACE(walk == Walk::Removal ? "removal" : "handover");
        TempDir d;
        const fs::path tree = d / "tree", outside = d / "outside";
        Put(tree / "Data/own.db", "own");
        Put(outside / "secret", "root only");
        ASSERT_EQ(::chown(tree.c_str(), kAccount, kAccount), 0);
        // Between the held open of "Data" and the next directory opened for
        // reading (the entry), "Data" becomes a link to outside.
        bool held = false, swapped = false, heldData = false;
        // The removal may then stop at the link where Data was: whatever it
        // says, only what is on disk counts.
        RunTraced(
            [&] {
                Support::UniqueFd parent(::open(d.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                std::vector<std::string> mountPoints;
                if (walk == Walk::Removal) {
                    Support::RemoveTreeAt(parent.Get(), "tree", tree.string(), &mountPoints);
                } else {
                    Support::UniqueFd top(::openat(parent.Get(), "tree", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                    Support::HandOverTreeAt(top.Get(), kAccount, kAccount, tree.string(), &mountPoints);
                }
                return 0;
            },
            [&](pid_t child, const __ptrace_syscall_info& info) {
                if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
                    held = held || (heldData && info.exit.rval >= 0);
                    heldData = false;
                    return true;
                }
                if (info.op != PTRACE_SYSCALL_INFO_ENTRY || info.entry.nr != SYS_openat || swapped) return true;
                const auto flags = static_cast<int>(info.entry.args[2]);
                if (!held) {
                    heldData = (flags & O_PATH) != 0 && StringIn(child, info.entry.args[1]) == "Data";
                } else if ((flags & O_DIRECTORY) != 0 && (flags & O_PATH) == 0) {
                    fs::rename(tree / "Data", tree / "Data.judged");
                    fs::create_directory_symlink(outside, tree / "Data");
                    swapped = true;
                }
                return true;
            });
        ASSERT_TRUE(swapped) << "the walk never entered Data";
        if (!fs::exists(outside / "secret")) {
            ADD_FAILURE() << "removed through the link";
            continue;
        }
        EXPECT_EQ(Support::ReadFile((outside / "secret").string()), "root only");
        EXPECT_EQ(OwnerOf(outside / "secret"), 0u);
        EXPECT_EQ(OwnerOf(outside), 0u);
        EXPECT_TRUE(fs::is_symlink(tree / "Data"));
        if (walk == Walk::Removal)
            EXPECT_FALSE(fs::exists(tree / "Data.judged/own.db"));
        else
            EXPECT_EQ(OwnerOf(tree / "Data.judged/own.db"), kAccount);
    }
}

// While the handover walks the account's tree, the account moves a
// root-only file of one name (a hard link it made once, whose other name
// was replaced since, as every password change replaces /etc/shadow) into
// a directory of root's there, trying at every step of the walk. A
// directory the account could not write when the walk met it stays closed
// to it until everything in it was handed over, so the file, moved in
// once the walk is past, keeps root's owner; what root laid out there is
// handed over.
TEST(Beneath, TheHandoverOpensADirectoryToTheAccountOnlyOnceItsContentsAreHandedOver) {
    TempDir d;
    const fs::path tree = d / "tree", stage = d / "stage";
    Put(tree / "Laid/host.dll", "laid out");
    Put(tree / "Laid/Sub/lib.dll", "laid out");
    Put(stage / "shadow", "root:$y$hash:20000:0:99999:7:::\n");
    ASSERT_EQ(::chmod((stage / "shadow").c_str(), 0600), 0);
    ASSERT_EQ(::chown(stage.c_str(), kAccount, kAccount), 0);
    const Support::UniqueFd stageFd(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Support::UniqueFd laidFd(::open((tree / "Laid").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(stageFd && laidFd);
    ASSERT_FALSE(RenameAsAccount(stageFd.Get(), "shadow", laidFd.Get(), "shadow")) << "root's directory is open";

    bool moved = false;
    const int code = RunTraced(
        [&] {
            Support::UniqueFd top(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            return Support::HandOverTreeAt(top.Get(), kAccount, kAccount, tree.string()).empty() ? 0 : 1;
        },
        [&](pid_t, const __ptrace_syscall_info& info) {
            if (!moved && info.op == PTRACE_SYSCALL_INFO_ENTRY)
                moved = RenameAsAccount(stageFd.Get(), "shadow", laidFd.Get(), "shadow");
            return true;
        });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(moved) << "the account never reached the directory";
    EXPECT_EQ(OwnerOf(tree / "Laid/shadow"), 0u);
    for (const char* laid : {"", "Laid", "Laid/host.dll", "Laid/Sub", "Laid/Sub/lib.dll"})
        EXPECT_EQ(OwnerOf(tree / laid), kAccount) << laid;
}
