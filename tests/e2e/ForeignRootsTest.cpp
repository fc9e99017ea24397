// Install roots another local user could change, on the built binary in the
// sandbox: what a planted manifest names is obeyed by no command, and a
// listed root of that kind reserves no port; a root below a sticky directory
// of root's, installed under the mask 000, gets the modes it asks for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/InstallRoutes.h"
#include "support/Markers.h"
#include "support/Sandbox.h"

using TestSupport::RunResult;
using TestSupport::Sandbox;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kBob = 65534;
const std::string kBobRoot = "/home/bob/orv";

// A manifest naming alice's account as one the install made, as bob would
// plant it.
std::string PlantedManifest(const std::string& root) {
    return R"({"schemaVersion":2,"instanceName":"Default","installDir":")" + root +
           R"(","status":"complete","serviceUser":"alice","serviceUserCreatedByInstall":true,)"
           R"("ports":{"app":6901,"workflow":6902,"management":6903}})";
}

void Own(const Sandbox& sb, const std::string& path, uid_t uid) {
    ASSERT_EQ(::lchown(sb.HostPath(path).c_str(), uid, uid), 0) << path;
}
void Mode(const Sandbox& sb, const std::string& path, mode_t mode) {
    ASSERT_EQ(::chmod(sb.HostPath(path).c_str(), mode), 0) << path;
}

// Whether a run of this sandbox logged text (the daily log beside the binary).
bool Logged(const Sandbox& sb, const std::string& text) {
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(sb.BinDir() + "/logs", ec))
        if (TestSupport::ReadWholeFile(file.path().string()).find(text) != std::string::npos) return true;
    return false;
}

// Whether a message a run of this sandbox logged (the text after a log line's
// time and level) holds text.
bool LoggedInAMessage(const Sandbox& sb, const std::string& text) {
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(sb.BinDir() + "/logs", ec)) {
        const std::string log = TestSupport::ReadWholeFile(file.path().string());
        for (std::size_t at = 0; at < log.size();) {
            std::size_t end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            const std::string line = log.substr(at, end - at);
            const std::size_t level = line.find("] ");
            if (line.find(text, level == std::string::npos ? 0 : level) != std::string::npos) return true;
            at = end + 1;
        }
    }
    return false;
}

std::string Error(const RunResult& r) {
    const auto result = r.Result();
    return result && (*result)["error"].is_string() ? (*result)["error"].get<std::string>() : std::string();
}

}  // namespace

// Each way bob can make a root his: the uninstall (--all) and the install
// refuse it before they read, lock or write anything there (exit 2, naming
// the path), and alice and her home stay.
TEST(ForeignRoots, APlantedManifestIsObeyedByNoCommand) {
    struct Case {
        const char* what;
        std::string root;
        std::function<void(const Sandbox&)> spoil;
        std::string named;  // the path the refusal names
    };
    const Case cases[] = {
        {"a root under bob's home", kBobRoot, [](const Sandbox& sb) { Own(sb, "/home/bob", kBob); }, "/home/bob"},
        {"a root others may write", "/opt/orvantis", [](const Sandbox& sb) { Mode(sb, "/opt/orvantis", 0777); },
         "/opt/orvantis"},
        {"an ancestor others may write", "/opt/shared/orv", [](const Sandbox& sb) { Mode(sb, "/opt/shared", 0777); },
         "/opt/shared"},
        {"Setup others may write", "/opt/orvantis",
         [](const Sandbox& sb) { Mode(sb, "/opt/orvantis/Setup", 0777); }, "/opt/orvantis/Setup"},
        // The sticky exception holds above the root only.
        {"a root of root's at 1777", "/opt/orvantis", [](const Sandbox& sb) { Mode(sb, "/opt/orvantis", 01777); },
         "/opt/orvantis"},
        {"Setup of root's at 1777", "/opt/orvantis",
         [](const Sandbox& sb) { Mode(sb, "/opt/orvantis/Setup", 01777); }, "/opt/orvantis/Setup"},
        {"a manifest of bob's", "/opt/orvantis",
         [](const Sandbox& sb) { Own(sb, "/opt/orvantis/Setup/instance-Default.json", kBob); },
         "/opt/orvantis/Setup/instance-Default.json"},
        {"a manifest others may write", "/opt/orvantis",
         [](const Sandbox& sb) { Mode(sb, "/opt/orvantis/Setup/instance-Default.json", 0666); },
         "/opt/orvantis/Setup/instance-Default.json"},
        // The root is a link bob made in a sticky directory of root's, to a
        // directory of root's with the manifest in it.
        {"a link of bob's in a sticky directory", "/opt/sticky/lk",
         [](const Sandbox& sb) {
             fs::create_directories(sb.HostPath("/srv"));
             fs::rename(sb.HostPath("/opt/sticky/lk"), sb.HostPath("/srv/t1"));
             fs::create_directory_symlink("../../srv/t1", sb.HostPath("/opt/sticky/lk"));
             Own(sb, "/opt/sticky/lk", kBob);
             Mode(sb, "/opt/sticky", 01777);
         },
         "/opt/sticky/lk"},
        // Root's link leads through a link bob made, in his own directory.
        {"a link of root's through a link of bob's", "/opt/lk2",
         [](const Sandbox& sb) {
             fs::create_directories(sb.HostPath("/srv"));
             fs::create_directories(sb.HostPath("/opt/sticky/nb"));
             fs::rename(sb.HostPath("/opt/lk2"), sb.HostPath("/srv/t2"));
             fs::create_directory_symlink("../../../srv/t2", sb.HostPath("/opt/sticky/nb/y"));
             Own(sb, "/opt/sticky/nb/y", kBob);
             Own(sb, "/opt/sticky/nb", kBob);
             Mode(sb, "/opt/sticky", 01777);
             fs::create_directory_symlink("sticky/nb/y", sb.HostPath("/opt/lk2"));
         },
         "/opt/sticky/nb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sb;
        ASSERT_EQ(sb.Shell("/usr/sbin/useradd -m -d /home/alice alice").ExitCode, 0);
        sb.WriteFile(c.root + "/Setup/instance-Default.json", PlantedManifest(c.root), 0600);
        c.spoil(sb);
        const auto before = sb.ListTree();

        const auto gone = sb.Run({"uninstall", "--json", "--instance", "Default", "--install-dir", c.root, "--all",
                                  "--yes"});
        EXPECT_EQ(gone.ExitCode, 2) << gone.Stdout << gone.Stderr;
        EXPECT_EQ(Code(gone), "INSTALL_DIR_UNTRUSTED") << gone.Stdout;
        EXPECT_NE(Error(gone).find(": " + c.named + " is "), std::string::npos) << Error(gone);
        EXPECT_NE(sb.ReadFile("/etc/passwd").find("\nalice:"), std::string::npos);
        EXPECT_TRUE(sb.Exists("/home/alice"));

        const auto install = sb.Run({"--json", "--accept-eula", "--telemetry-disable", "--base-url",
                                     "https://127.0.0.1:9", "--install-dir", c.root, "--instance-name", "Default",
                                     "--force"});
        EXPECT_EQ(install.ExitCode, 2) << install.Stdout << install.Stderr;
        EXPECT_EQ(Code(install), "INSTALL_DIR_UNTRUSTED") << install.Stdout;
        EXPECT_NE(Error(install).find(": " + c.named + " is "), std::string::npos) << Error(install);
        // Nothing was locked, listed or written in the root or anywhere else
        // in the sandbox (the daily log beside the binary aside).
        std::vector<std::string> made;
        for (const auto& path : sb.ListTree())
            if (std::find(before.begin(), before.end(), path) == before.end() && path.find("/bin/logs") == std::string::npos)
                made.push_back(path);
        EXPECT_TRUE(made.empty()) << made.front();
    }
}

// A root not made yet below a sticky directory of root's passes input
// resolution; while the run waits for the host's lock, bob makes it (0777),
// with or without a manifest naming alice's account (the run is forced). Once
// the run holds the lock the root is judged again: refused (exit 2, naming
// it), nothing written in it, alice kept, nothing else made in the sandbox.
TEST(ForeignRoots, ARootAnotherUserMakesWhileTheRunWaitsIsRefused) {
    const std::string root = "/opt/sticky/r";
    for (const bool planted : {false, true}) {
        SCOPED_TRACE(planted ? "with a planted manifest" : "without a manifest");
        Sandbox sb;
        TestSupport::PrepareHost(sb);
        ASSERT_EQ(sb.Shell("/usr/sbin/useradd -m -d /home/alice alice").ExitCode, 0);
        sb.WriteFile("/opt/sticky/.keep", "");
        Mode(sb, "/opt/sticky", 01777);
        // Another install holds the host's lock.
        fs::create_directories(sb.HostPath("/run"));
        const int lock =
            ::open(sb.HostPath("/run/orvantis-setup.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        const std::string note = "1\n/opt/other\n";
        ASSERT_EQ(::write(lock, note.data(), note.size()), static_cast<ssize_t>(note.size()));
        const auto prepared = TestSupport::PrepareInstall(sb, {.InstallDir = root, .Force = planted});
        RunResult r;
        std::thread run([&] { r = sb.Run(prepared.Args, prepared.Options); });
        const bool waiting = TestSupport::WaitUntil([&] { return Logged(sb, "Waiting for another setup run"); },
                                                    std::chrono::seconds(120));
        fs::create_directory(sb.HostPath(root));
        if (planted) sb.WriteFile(root + "/Setup/instance-Default.json", PlantedManifest(root), 0644);
        for (const std::string& path : {root, root + "/Setup", root + "/Setup/instance-Default.json"})
            if (sb.Exists(path)) {
                Own(sb, path, kBob);
                if (path != root + "/Setup/instance-Default.json") Mode(sb, path, 0777);
            }
        const auto before = sb.ListTree();
        ::close(lock);
        run.join();
        ASSERT_TRUE(waiting) << r.Stdout << r.Stderr;

        EXPECT_EQ(r.ExitCode, 2) << r.Stdout << r.Stderr;
        EXPECT_EQ(Code(r), "INSTALL_DIR_UNTRUSTED") << r.Stdout;
        EXPECT_NE(Error(r).find("refused: " + root + " is owned by nobody"), std::string::npos) << Error(r);
        // The stop is logged once.
        std::size_t errors = 0;
        std::error_code ec;
        for (const auto& file : fs::directory_iterator(sb.BinDir() + "/logs", ec)) {
            const std::string log = TestSupport::ReadWholeFile(file.path().string());
            for (std::size_t at = log.find("[ERROR]"); at != std::string::npos; at = log.find("[ERROR]", at + 1))
                ++errors;
        }
        EXPECT_EQ(errors, 1u);
        // Nothing of the planted manifest was read: no [ports] line and no
        // log line names one of its ports.
        for (const std::string port : {"6901", "6902", "6903"}) {
            for (const auto& m : r.ProgressMessages())
                if (m.starts_with("[ports] ") || m.starts_with("[warn] [ports] ")) {
                    EXPECT_EQ(m.find(port), std::string::npos) << m;
                }
            EXPECT_FALSE(LoggedInAMessage(sb, port)) << port;
        }
        EXPECT_NE(sb.ReadFile("/etc/passwd").find("\nalice:"), std::string::npos);
        EXPECT_TRUE(sb.Exists("/home/alice"));
        std::vector<std::string> made;
        for (const auto& path : sb.ListTree())
            if (std::find(before.begin(), before.end(), path) == before.end() &&
                path.find("/bin/logs") == std::string::npos)
                made.push_back(path);
        EXPECT_TRUE(made.empty()) << made.front();
    }
}

// An install under the mask 000, into a root not made yet below a sticky
// directory of root's: it finishes, and the directories it made have the
// modes it asks for, none writable by others.
TEST(ForeignRoots, AnInstallUnderMask000BelowAStickyDirectoryMakesItsOwnModes) {
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    const std::string root = "/opt/sticky/deep/orv";
    sb.WriteFile("/opt/sticky/.keep", "");
    Mode(sb, "/opt/sticky", 01777);

    const mode_t saved = ::umask(0);
    const auto r = TestSupport::InstallByRoute(sb, {.InstallDir = root});
    ::umask(saved);
    ASSERT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
    for (const std::string& dir : std::vector<std::string>{"/opt/sticky/deep", root, root + "/Setup",
                                                           root + "/Services", root + "/Services/Update Service"}) {
        struct stat st {};
        ASSERT_EQ(::stat(sb.HostPath(dir).c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    }
    for (const auto& entry : fs::recursive_directory_iterator(sb.HostPath(root))) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        if (!S_ISLNK(st.st_mode)) {
            EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << entry.path();
        }
    }
}

// The host's list names a root of bob's whose manifest claims the very ports
// an install is given: they reserve nothing, which one line says, and the
// install finishes with them and is listed beside bob's root.
TEST(ForeignRoots, AListedRootOfAnotherUsersReservesNoPort) {
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    const auto ports = TestSupport::PickPorts();
    sb.WriteFile(kBobRoot + "/Setup/instance-Default.json",
                 R"({"schemaVersion":2,"instanceName":"Default","status":"complete","ports":{"app":)" +
                     std::to_string(ports.App) + R"(,"workflow":)" + std::to_string(ports.Workflow) +
                     R"(,"management":)" + std::to_string(ports.Management) + "}}",
                 0600);
    Own(sb, "/home/bob", kBob);
    sb.WriteFile("/var/lib/orvantis-setup/install-roots", kBobRoot + "\n", 0644);

    const auto r = TestSupport::InstallByRoute(sb, {.Ports = ports});
    ASSERT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
    const std::string warning = "[warn] [ports] the listed install root " + kBobRoot + " is not read: /home/bob is ";
    int said = 0;
    for (const auto& m : r.ProgressMessages()) said += m.starts_with(warning) ? 1 : 0;
    EXPECT_EQ(said, 1) << r.Stdout;
    EXPECT_EQ(sb.ReadFile("/var/lib/orvantis-setup/install-roots"), kBobRoot + "\n/opt/orvantis\n");
}

// Beside an installed root (/srv/orv, instance A1) lie other roots holding a
// copy of A1's manifest under another instance's name that does not yet say
// the install made the account. Only a neighbour whose root, "Setup" and
// manifest root made and alone may change counts: it keeps the account and
// the polkit rule, is told the account is the install's, and is a neighbour
// the uninstall checks. Any other (a root or a "Setup" of another user's, a
// "Setup" its group may write, a manifest of another user's) is no
// installation, named once in a "[warn]", and its file is neither read into
// a decision nor written (its bytes and inode stay): all of them alone, and
// all of them beside a neighbour of root's.
TEST(ForeignRoots, ANeighbourCountsOnlyWhenRootMadeIt) {
    const std::string rule = "/etc/polkit-1/rules.d/49-orvantis.rules";
    struct Neighbour {
        std::string root;
        std::function<void(const Sandbox&, const std::string& root)> spoil;
        // The subject of the warning and the component it names, below the
        // root; none for a neighbour that counts.
        std::optional<std::pair<std::string, std::string>> warned;
    };
    const auto ownedByNobody = [](std::vector<std::string> rels) {
        return [rels](const Sandbox& sb, const std::string& root) {
            for (const auto& rel : rels) Own(sb, root + rel, kBob);
        };
    };
    const std::string file = "/Setup/instance-x.json";
    const std::vector<Neighbour> foreign = {
        {"/srv/alice", ownedByNobody({"", "/Setup", file}), std::pair{"/Setup", ""}},
        {"/srv/bob", ownedByNobody({"/Setup", file}), std::pair{"/Setup", "/Setup"}},
        {"/srv/carol", [](const Sandbox& sb, const std::string& root) { Mode(sb, root + "/Setup", 0775); },
         std::pair{"/Setup", "/Setup"}},
        {"/srv/dave", ownedByNobody({file}), std::pair{file, file}},
    };
    const Neighbour roots = {"/srv/erin", [](const Sandbox&, const std::string&) {}, std::nullopt};
    struct Row {
        const char* what;
        std::vector<Neighbour> neighbours;
    };
    std::vector<Neighbour> beside = foreign;
    beside.push_back(roots);
    const Row rows[] = {{"none of root's", foreign}, {"beside a neighbour of root's", beside}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Sandbox sb;
        TestSupport::PrepareHost(sb);
        const auto a = TestSupport::InstallByRoute(sb, {.InstallDir = "/srv/orv", .InstanceName = "A1"});
        ASSERT_EQ(Code(a), "OK") << a.Stdout << a.Stderr;
        auto planted = nlohmann::ordered_json::parse(sb.ReadFile("/srv/orv/Setup/instance-A1.json"));
        planted["instanceName"] = "x";
        for (const char* key : {"serviceUserCreatedByInstall", "serviceUserUid", "serviceUserHomeInode"})
            planted.erase(key);
        const std::string text = planted.dump(2);
        struct Planted {
            std::string file;
            ino_t inode;
        };
        std::vector<Planted> files;
        bool counted = false;
        for (const auto& n : row.neighbours) {
            sb.WriteFile(n.root + file, text, 0600);
            n.spoil(sb, n.root);
            struct stat st {};
            ASSERT_EQ(::stat(sb.HostPath(n.root + file).c_str(), &st), 0);
            files.push_back({n.root + file, st.st_ino});
            counted = counted || !n.warned;
        }

        const auto r =
            sb.Run({"uninstall", "--json", "--instance", "A1", "--install-dir", "/srv/orv", "--all", "--yes"});
        EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
        EXPECT_EQ(Code(r), "OK") << r.Stdout;
        EXPECT_EQ(sb.Shell("getent passwd orvantis").ExitCode == 0, counted) << r.Stdout;
        EXPECT_EQ(sb.Exists(rule), counted) << r.Stdout;
        const auto messages = r.ProgressMessages();
        const auto said = [&](const std::string& start) {
            return std::count_if(messages.begin(), messages.end(),
                                 [&](const std::string& m) { return m.starts_with(start); });
        };
        EXPECT_EQ(said(std::string("Recorded the payload of ") + (counted ? "1" : "0") + " other instance(s)"), 1)
            << r.Stdout;
        for (std::size_t i = 0; i < row.neighbours.size(); ++i) {
            const auto& n = row.neighbours[i];
            SCOPED_TRACE(n.root);
            const std::string now = sb.ReadFile(files[i].file);
            struct stat st {};
            ASSERT_EQ(::stat(sb.HostPath(files[i].file).c_str(), &st), 0);
            if (!n.warned) {
                // Told, through its own directory, that the install made the account.
                const auto told = nlohmann::json::parse(now);
                EXPECT_EQ(told["serviceUserCreatedByInstall"], true) << now;
                EXPECT_TRUE(told["serviceUserUid"].is_number()) << now;
                EXPECT_EQ(st.st_uid, 0u);
                continue;
            }
            EXPECT_EQ(now, text);
            EXPECT_EQ(st.st_ino, files[i].inode);
            EXPECT_EQ(said("[warn] " + n.root + n.warned->first + " is not counted as another installation: " +
                           n.root + n.warned->second + " is "),
                      1)
                << r.Stdout;
        }
    }
}

// The host's list names a root of bob's whose "Setup" and manifest are
// root's and look like an install's own: the manifest says its install began
// the service account and made the home that stands now (root's, mode 0700,
// its device, inode and birth time recorded), empty or with a file put in
// it. The install believes none of it: the home is one it did not make
// (exit 2, the operator's remedy, bob's root unnamed), and the home stays as
// it was, neither taken away nor filled.
TEST(ForeignRoots, AListedRootOfAnotherUsersSaysNothingOfTheAccountsHome) {
    const std::string home = "/var/lib/orvantis";
    for (const bool filled : {false, true}) {
        SCOPED_TRACE(filled ? "a home holding a file" : "an empty home");
        Sandbox sb;
        TestSupport::PrepareHost(sb);
        ASSERT_EQ(::mkdir(sb.HostPath(home).c_str(), 0700), 0);
        Mode(sb, home, 0700);
        if (filled) sb.WriteFile(home + "/notes", "mine\n", 0600);
        struct stat st {};
        ASSERT_EQ(::lstat(sb.HostPath(home).c_str(), &st), 0);
        std::string mark = R"(,"serviceUserHomeDevice":)" + std::to_string(st.st_dev) +
                           R"(,"serviceUserHomeInode":)" + std::to_string(st.st_ino);
        struct statx born {};
        if (::statx(AT_FDCWD, sb.HostPath(home).c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &born) == 0 &&
            (born.stx_mask & STATX_BTIME))
            mark += R"(,"serviceUserHomeBirthTime":)" +
                    std::to_string(static_cast<long long>(born.stx_btime.tv_sec) * 1000000000 + born.stx_btime.tv_nsec);
        sb.WriteFile(kBobRoot + "/Setup/instance-x.json",
                     R"({"schemaVersion":2,"instanceName":"x","installDir":")" + kBobRoot +
                         R"(","status":"installing","serviceUser":"orvantis","serviceUserAddStarted":true,)"
                         R"("serviceUserUid":990,"serviceUserHome":")" + home + "\"" + mark + "}",
                     0600);
        Mode(sb, kBobRoot + "/Setup", 0755);
        Own(sb, "/home/bob", kBob);
        sb.WriteFile("/var/lib/orvantis-setup/install-roots", kBobRoot + "\n", 0644);

        const auto r = TestSupport::InstallByRoute(sb, {});
        EXPECT_EQ(r.ExitCode, 2) << r.Stdout << r.Stderr;
        EXPECT_EQ(Code(r), "SERVICE_USER_HOME_IN_USE") << r.Stdout;
        EXPECT_TRUE(Error(r).starts_with("Make the service account 'orvantis' yourself")) << Error(r);
        // Bob's root is named only by port planning, as a root it does not read.
        for (const auto& m : r.ProgressMessages())
            if (!m.starts_with("[warn] [ports] ")) {
                EXPECT_EQ(m.find(kBobRoot), std::string::npos) << m;
            }
        EXPECT_EQ(Error(r).find(kBobRoot), std::string::npos) << Error(r);
        struct stat now {};
        ASSERT_EQ(::lstat(sb.HostPath(home).c_str(), &now), 0) << "the home was taken away";
        EXPECT_EQ(now.st_ino, st.st_ino);
        EXPECT_EQ(now.st_uid, 0u);
        EXPECT_EQ(now.st_mode & 07777, 0700u);
        EXPECT_EQ(sb.Shell("ls -A " + home).Stdout, filled ? "notes\n" : "");
        EXPECT_NE(sb.Shell("getent passwd orvantis").ExitCode, 0);
    }
}
