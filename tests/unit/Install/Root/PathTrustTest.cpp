// Whether an install root (and what setup reads of its own records there)
// could have been changed by a user other than root and the one running
// setup: the directories above it, the root, its "Setup" directory and the
// manifests in it, links on the way, and a root-owned sticky directory.
#include "Setup.Core/Install/Root/PathTrust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/TempDir.h"

using Setup::Core::Install::UntrustedInstallRoot;
using Setup::Core::Install::UntrustedInstallRootMessage;
namespace fs = std::filesystem;

namespace {
constexpr uid_t kOther = 65534;

void Own(const fs::path& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }
void Mode(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// What make gives when it runs as the user uid (in a child that takes on
// that user's ids); empty when the child could not.
std::string MadeAs(uid_t uid, const std::function<std::string()>& make) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        if (::setresuid(uid, uid, uid) != 0) ::_exit(2);
        const auto text = make();
        ::_exit(::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; child > 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return text;
}
}  // namespace

// Each case spoils one thing of a root that is otherwise fine: the path the
// refusal names is the one spoilt, and a root left alone, one under a sticky
// directory of root's, one not made yet and one reached through a link of
// root's are used.
TEST(PathTrust, AnInstallRootOthersCouldChangeIsRefusedNamingThePath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    struct Case {
        const char* what;
        std::string root;                      // relative to the case's directory
        std::function<void(const fs::path&)> spoil;  // given the case's directory
        std::string refused;                   // relative path named; empty: trusted
        std::string problem;
        std::string code = "INSTALL_DIR_UNTRUSTED";
    };
    const std::string manifest = "home/bob/orv/Setup/instance-Default.json";
    const Case cases[] = {
        {"untouched", "home/bob/orv", [](const fs::path&) {}, "", ""},
        {"root of another user's", "home/bob/orv", [](const fs::path& d) { Own(d / "home/bob/orv", kOther); },
         "home/bob/orv", "is owned by nobody, neither root nor the user running setup"},
        {"ancestor of another user's", "home/bob/orv", [](const fs::path& d) { Own(d / "home/bob", kOther); },
         "home/bob", "is owned by nobody"},
        {"ancestor others may write", "home/bob/orv", [](const fs::path& d) { Mode(d / "home", 0777); }, "home",
         "is writable by group or others"},
        {"ancestor its group may write", "home/bob/orv", [](const fs::path& d) { Mode(d / "home/bob", 0775); },
         "home/bob", "is writable by group or others"},
        {"sticky ancestor of another user's", "home/bob/orv",
         [](const fs::path& d) {
             Own(d / "home", kOther);
             Mode(d / "home", 01777);
         },
         "home", "is owned by nobody"},
        {"sticky ancestor of root's", "home/bob/orv", [](const fs::path& d) { Mode(d / "home", 01777); }, "", ""},
        {"Setup of another user's", "home/bob/orv", [](const fs::path& d) { Own(d / "home/bob/orv/Setup", kOther); },
         "home/bob/orv/Setup", "is not owned by root, the user running setup"},
        {"Setup others may write", "home/bob/orv", [](const fs::path& d) { Mode(d / "home/bob/orv/Setup", 0777); },
         "home/bob/orv/Setup", "is writable by group or others"},
        {"Setup is a link", "home/bob/orv",
         [](const fs::path& d) {
             fs::rename(d / "home/bob/orv/Setup", d / "elsewhere");
             fs::create_directory_symlink(d / "elsewhere", d / "home/bob/orv/Setup");
         },
         "home/bob/orv/Setup", "is a symbolic link or not a directory"},
        {"manifest of another user's", "home/bob/orv", [&](const fs::path& d) { Own(d / manifest, kOther); }, manifest,
         "is not owned by root"},
        {"manifest others may write", "home/bob/orv", [&](const fs::path& d) { Mode(d / manifest, 0666); }, manifest,
         "is writable by group or others"},
        {"manifest is a link", "home/bob/orv",
         [&](const fs::path& d) {
             fs::rename(d / manifest, d / "elsewhere.json");
             fs::create_symlink(d / "elsewhere.json", d / manifest);
         },
         manifest, "is not a regular file"},
        // The sticky exception holds above the root only.
        {"root of root's at 1777", "home/bob/orv", [](const fs::path& d) { Mode(d / "home/bob/orv", 01777); },
         "home/bob/orv", "is writable by group or others"},
        {"Setup of root's at 1777", "home/bob/orv", [](const fs::path& d) { Mode(d / "home/bob/orv/Setup", 01777); },
         "home/bob/orv/Setup", "is writable by group or others"},
        {"root not made yet", "home/bob/orv/new/deeper", [](const fs::path&) {}, "", ""},
        {"root not made yet under a directory others may write", "home/bob/orv/new",
         [](const fs::path& d) { Mode(d / "home/bob/orv", 0777); }, "home/bob/orv", "is writable by group or others"},
        {"through a link of root's", "via/orv",
         [](const fs::path& d) { fs::create_directory_symlink(d / "home/bob", d / "via"); }, "", ""},
        {"through a link of root's to a directory of another user's", "via/orv",
         [](const fs::path& d) {
             fs::create_directory_symlink(d / "home/bob", d / "via");
             Own(d / "home/bob", kOther);
         },
         "home/bob", "is owned by nobody"},
        {"through a link in a directory of another user's", "home/bob/via",
         [](const fs::path& d) {
             fs::create_directory_symlink(d / "home/bob/orv", d / "home/bob/via");
             Own(d / "home/bob", kOther);
         },
         "home/bob", "is owned by nobody"},
        // A link is followed only when root or the running user made it and
        // no other user may add names beside it: in a sticky directory of
        // root's, whoever made a link, its owner or another user could have
        // put it there under a name root meant to make.
        {"through a link of another user's in a sticky directory of root's", "tmp/lk",
         [](const fs::path& d) {
             fs::create_directories(d / "tmp");
             Mode(d / "tmp", 01777);
             fs::create_directory_symlink(d / "home/bob/orv", d / "tmp/lk");
             Own(d / "tmp/lk", kOther);
         },
         "tmp/lk", "is a symbolic link of another user's"},
        {"through a link of root's in a sticky directory of root's", "tmp/lk",
         [](const fs::path& d) {
             fs::create_directories(d / "tmp");
             Mode(d / "tmp", 01777);
             fs::create_directory_symlink(d / "home/bob/orv", d / "tmp/lk");
         },
         "tmp/lk", "is a symbolic link in "},
        {"through a link of root's whose target passes through another user's link", "opt/lk2",
         [](const fs::path& d) {
             fs::create_directories(d / "tmp/nb");
             Mode(d / "tmp", 01777);
             Own(d / "tmp/nb", kOther);
             fs::create_directory_symlink(d / "home/bob/orv", d / "tmp/nb/y");
             Own(d / "tmp/nb/y", kOther);
             fs::create_directories(d / "opt");
             fs::create_directory_symlink(d / "tmp/nb/y", d / "opt/lk2");
         },
         "tmp/nb", "is owned by nobody"},
        {"through a link of another user's in their own directory to a root of root's", "home/bob/via",
         [](const fs::path& d) {
             fs::create_directory_symlink(d / "home/bob/orv", d / "home/bob/via");
             Own(d / "home/bob/via", kOther);
             Own(d / "home/bob", kOther);
         },
         "home/bob", "is owned by nobody"},
        {"through a link of root's to nothing", "opt/orv",
         [](const fs::path& d) {
             fs::create_directories(d / "opt");
             fs::create_directory_symlink("../srv/data/orv", d / "opt/orv");
         },
         "opt/orv", "/srv/data/orv, which does not exist", "INSTALL_DIR_MISSING"},
        {"through links that lead to each other", "opt/a/orv",
         [](const fs::path& d) {
             fs::create_directories(d / "opt");
             fs::create_directory_symlink("b", d / "opt/a");
             fs::create_directory_symlink("a", d / "opt/b");
         },
         "opt/a/orv", "passes through too many symbolic links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path dir = fs::canonical(tmp.path);
        fs::create_directories(dir / "home/bob/orv/Setup");
        Mode(dir / "home/bob/orv/Setup", 0755);
        std::ofstream(dir / manifest) << R"({"serviceUser":"alice","serviceUserCreatedByInstall":true})";
        Mode(dir / manifest, 0600);
        c.spoil(dir);
        const auto found = UntrustedInstallRoot((dir / c.root).string());
        if (c.refused.empty()) {
            EXPECT_FALSE(found) << found->Detailed();
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(found->Path, (dir / c.refused).string());
        EXPECT_NE(found->Problem.find(c.problem), std::string::npos) << found->Problem;
        EXPECT_EQ(Setup::Core::Install::InstallRootRefusalCode(*found), c.code);
    }
}

// The refusal gives the command that ends it first, naming the directory,
// then the path with its owner and mode.
TEST(PathTrust, TheRefusalGivesItsCommandFirstThenThePathItsOwnerAndMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path);
    fs::create_directories(dir / "shared/orv");
    Mode(dir / "shared", 0777);
    const std::string root = (dir / "shared/orv").string();
    const auto found = UntrustedInstallRoot(root);
    ASSERT_TRUE(found);
    const std::string shared = (dir / "shared").string();
    EXPECT_EQ(UntrustedInstallRootMessage(root, *found),
              "Run chmod go-w " + shared + ", or use another directory: install directory '" + root + "' refused: " +
                  shared +
                  " is writable by group or others (owner root, mode 0777). A user other than root and you can "
                  "change it: check what it holds before you fix it.");
    // Another user's, and writable by others: another directory first, then
    // both commands for a directory meant to be root's.
    Own(dir / "shared", kOther);
    const auto foreign = UntrustedInstallRoot(root);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(UntrustedInstallRootMessage(root, *foreign)
                  .rfind("Use another directory of root's, such as /opt/orvantis, or run chown root:root " + shared +
                             " and chmod go-w " + shared + " if it is meant to be root's: install directory '" + root +
                             "' refused: ",
                         0),
              0u)
        << UntrustedInstallRootMessage(root, *foreign);
    // A shared sticky directory as the root itself: one of its own below it.
    Own(dir / "shared", 0);
    Mode(dir / "shared", 01777);
    const auto sticky = UntrustedInstallRoot(shared);
    ASSERT_TRUE(sticky);
    EXPECT_EQ(UntrustedInstallRootMessage(shared, *sticky),
              "Use a directory of its own below " + shared + ", or another directory: install directory '" + shared +
                  "' refused: " + shared +
                  " is writable by group or others (owner root, mode 1777). Every user may add names there.");
}

// Another user's directory is offered the default root in its place only
// where that is not what was refused; each path a command names reads as one
// shell word. The uninstall is told to make the root trustworthy and run
// again (another directory holds nothing of the install), a user other than
// root to ask root for a chown, and a path the terminal shows escaped (a
// control character in it) is named by no command.
TEST(PathTrust, TheOwnershipRemedyNamesADirectoryNotRefusedAndQuotesItsCommands) {
    if (::geteuid() != 0) GTEST_SKIP() << "the remedy is root's";
    using Setup::Core::Install::DistrustedPath;
    using Setup::Core::Install::RootUse;
    const std::string foreign = "is owned by nobody, neither root nor the user running setup";
    const std::string unnamed = "(no command: its name holds a control character)";
    const std::string again = ", then run the same uninstall again: install directory '/opt/orvantis' refused: ";
    const struct {
        std::string path;
        mode_t mode;
        std::string start;
        RootUse use = RootUse::Install;
        uid_t as = 0;  // the user the message is made for
    } cases[] = {
        {"/opt", S_IFDIR | 0755, "Use another directory of root's, or run chown root:root /opt if it is meant"},
        {"/opt/orvantis/Setup", S_IFDIR | 0700,
         "Use another directory of root's, or run chown root:root /opt/orvantis/Setup if it"},
        {"/opt/orvantis-b", S_IFDIR | 0755, "Use another directory of root's, such as /opt/orvantis, or run chown"},
        {"/srv/bob's data", S_IFDIR | 0777,
         "Use another directory of root's, such as /opt/orvantis, or run chown root:root '/srv/bob'\\''s data' and "
         "chmod go-w '/srv/bob'\\''s data' if it is meant to be root's: "},
        {"/opt/orvantis-b", S_IFDIR | 0755,
         "Run chown root:root /opt/orvantis-b if it is meant to be root's" + again, RootUse::Uninstall},
        {"/srv/bob's data", S_IFDIR | 0777,
         "Run chown root:root '/srv/bob'\\''s data' and chmod go-w '/srv/bob'\\''s data' if it is meant to be root's" +
             again,
         RootUse::Uninstall},
        {"/srv/new\nline", S_IFDIR | 0755,
         "Use another directory of root's, such as /opt/orvantis " + unnamed +
             ": install directory '/opt/orvantis' refused: /srv/new\\nline is owned by nobody"},
        {"/srv/\x1B[2Jdata", S_IFDIR | 0777,
         "Make the refused directory root's and writable by its owner alone " + unnamed + again +
             "/srv/\\x1B[2Jdata is owned by nobody",
         RootUse::Uninstall},
        {"/srv/bob", S_IFDIR | 0755,
         "Use another directory of your own, or ask root to run chown nobody /srv/bob if it is meant to be yours: ",
         RootUse::Install, kOther},
        {"/srv/bob", S_IFDIR | 0755,
         "Ask root to run chown nobody /srv/bob if it is meant to be yours, then run the same uninstall again: ",
         RootUse::Uninstall, kOther},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const DistrustedPath why{c.path, foreign, c.as ? uid_t{0} : kOther, c.mode};
        const auto make = [&] { return UntrustedInstallRootMessage("/opt/orvantis", why, c.use); };
        const std::string message = c.as ? MadeAs(c.as, make) : make();
        EXPECT_EQ(message.rfind(c.start, 0), 0u) << message;
    }
}

// A refusal whose cause is no owner or mode gives its own remedy, never the
// one for ownership: a link to nothing says to create where it leads;
// another user's link, and links in a circle, say what to pass instead.
TEST(PathTrust, EachKindOfRefusalGivesItsOwnRemedy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path);
    fs::create_directories(dir / "opt");
    fs::create_directories(dir / "tmp");
    Mode(dir / "tmp", 01777);
    fs::create_directories(dir / "srv/data");
    fs::create_directory_symlink(dir / "srv/data/orvantis", dir / "opt/orvantis");
    fs::create_directory_symlink(dir / "srv/data", dir / "tmp/lk");
    Own(dir / "tmp/lk", kOther);
    fs::create_directory_symlink("loop", dir / "opt/loop");
    const std::string ownership = "A user other than root and you can change it:";
    // A link's remedy names a path and comes first; the others follow the fault.
    const auto refused = [&](const std::string& root) {
        return "install directory '" + (dir / root).string() + "' refused: ";
    };
    const struct {
        std::string root, message;
    } cases[] = {
        {"opt/orvantis", "Create " + (dir / "srv/data/orvantis").string() +
                             " or mount its disk, or pass an existing directory: " + refused("opt/orvantis") +
                             (dir / "opt/orvantis").string() + " is a symbolic link to " +
                             (dir / "srv/data/orvantis").string() + ", which does not exist."},
        {"tmp/lk", "Pass the directory " + (dir / "tmp/lk").string() + " leads to, or a link of root's: " +
                       refused("tmp/lk") + (dir / "tmp/lk").string() +
                       " is a symbolic link of another user's (owner nobody). Setup follows a link only when root "
                       "or you own it and no other user may write the directory it is in."},
        {"opt/loop", "I" + refused("opt/loop").substr(1) + (dir / "opt/loop").string() +
                         " passes through too many symbolic links. Its links lead in a circle or too deep: pass the "
                         "directory itself."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        const std::string root = (dir / c.root).string();
        const auto found = UntrustedInstallRoot(root);
        ASSERT_TRUE(found);
        const auto message = UntrustedInstallRootMessage(root, *found);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(message.find(ownership), std::string::npos) << message;
    }
}

// A user who is not root uses a root of their own under a sticky directory of
// root's (as a run with --skip-services does); another user's root, and one
// whose records are root's, are refused to them too.
TEST(PathTrust, TheRunningUsersOwnRootIsTrustedToThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path);
    Mode(dir, 01777);
    for (const char* name : {"mine/Setup", "roots/Setup"}) fs::create_directories(dir / name);
    std::ofstream(dir / "mine/Setup/instance-A.json") << "{}";
    for (const char* name : {"mine", "mine/Setup", "mine/Setup/instance-A.json"}) Own(dir / name, kOther);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(10);
        const bool mineTrusted = !UntrustedInstallRoot((dir / "mine").string());
        const auto roots = UntrustedInstallRoot((dir / "roots").string());
        const bool rootsRefused = roots && roots->Path == (dir / "roots/Setup").string();
        ::_exit((mineTrusted ? 0 : 1) | (rootsRefused ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: own root refused, 2: root's records trusted, 10: no user change";
}

// The directory a root resolves to: every link on the way resolved, a
// missing tail kept; a link whose target another user could change stays
// refused.
TEST(PathTrust, AnInstallRootIsResolvedToTheDirectoryItNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path);
    fs::create_directories(dir / "srv/data/orv");
    fs::create_directories(dir / "opt");
    fs::create_directory_symlink(dir / "srv/data/orv", dir / "opt/orv");
    fs::create_directory_symlink(dir / "srv", dir / "up");
    // Relative links, one leading through another and up past its own level.
    fs::create_directory_symlink("../up/data", dir / "opt/rel");
    fs::create_directory_symlink("rel/orv/..", dir / "opt/back");
    const struct {
        std::string root, directory;
    } cases[] = {
        {"opt/orv", "srv/data/orv"},
        {"opt/rel/orv", "srv/data/orv"},
        {"opt/back/orv", "srv/data/orv"},
        {"opt/rel/orv/new", "srv/data/orv/new"},
        {"opt/orv/", "srv/data/orv"},
        {"up/data/orv", "srv/data/orv"},
        {"opt/orv/new/deeper", "srv/data/orv/new/deeper"},
        {"srv/data/orv", "srv/data/orv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        const auto judged = Setup::Core::Install::JudgeInstallRoot((dir / c.root).string());
        EXPECT_FALSE(judged.Refused) << judged.Refused->Detailed();
        EXPECT_EQ(judged.Directory, (dir / c.directory).string());
        EXPECT_EQ(judged.ThroughLink, c.root != c.directory);
    }
    Own(dir / "srv/data", kOther);
    const auto judged = Setup::Core::Install::JudgeInstallRoot((dir / "opt/orv").string());
    ASSERT_TRUE(judged.Refused);
    EXPECT_EQ(judged.Refused->Path, (dir / "srv/data").string());
}
