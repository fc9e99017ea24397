// An install cut off while provisioning copies a tree into the instance (a
// base app from the seed, the management site), by SIGKILL or SIGTERM,
// inside the sandbox: a forced rerun reaches the tree of an uncut install,
// and an uninstall run directly after the cut leaves the host as it was
// before the install, or does not end OK and keeps the manifest.
//
// Where the cut lands is not left to chance: the kernel's permission events
// (fanotify, FAN_OPEN_PERM) stop the run inside open(2) of the first file it
// opens in a chosen seed directory, so the copy is known to be under way
// (its half-built sibling directory is there) when the signal is sent. The
// directory exists only once the framework is laid out, so the mark is set
// while the systemctl stand-in holds the run at its first "daemon-reload"
// (the hang-<verb> control of tests/fakes/systemctl), which comes after the
// host directories are in place and before provisioning.
//
// Also: a reinstall over an instance whose "Version", "Settings" and "Sites"
// the service account replaced by links ends OK, and the link targets are
// untouched.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/FakeMainServer.h"
#include "support/FrameworkReleaseFixture.h"
#include "support/HostSnapshot.h"
#include "support/InstallRoutes.h"
#include "support/KillPointInstalls.h"
#include "support/KillPoints.h"
#include "support/StandInControls.h"
#include "support/TreeFiles.h"
#include "support/ZipWriter.h"

using namespace TestSupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kRoot = "/opt/orvantis";
const std::string kInstance = "Branch";
const std::string kInstanceDir = kRoot + "/Apps/Instance/" + kInstance;
const std::string kAppService = kRoot + "/Services/Application Service";

// Stops the first open(2) of a file in one directory until Release: the
// opener waits inside the kernel, where only SIGKILL ends the wait, and
// every later signal is taken once the open goes on.
class OpenHold {
public:
    explicit OpenHold(const std::string& directory)
        : fd_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("fanotify_init: " + std::string(std::strerror(errno)));
        if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, directory.c_str()) != 0)
            throw std::runtime_error("fanotify_mark " + directory + ": " + std::strerror(errno));
    }
    OpenHold(const OpenHold&) = delete;
    OpenHold& operator=(const OpenHold&) = delete;
    ~OpenHold() { Release(); }

    // The pid of the first opener, its open held; 0 when none came in time.
    pid_t AwaitOpen(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 200) <= 0) continue;
            alignas(fanotify_event_metadata) char buffer[4096];
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0) continue;
                if (held_ < 0) {
                    held_ = event->fd;
                    pid_ = event->pid;
                } else {
                    Answer(event->fd);
                }
            }
            if (held_ >= 0) return pid_;
        }
        return 0;
    }

    // The held open goes on, and nothing is held any more.
    void Release() {
        if (held_ >= 0) Answer(held_);
        held_ = -1;
        if (fd_ >= 0) ::close(fd_);  // answers whatever else waits, and drops the mark
        fd_ = -1;
    }

private:
    void Answer(int eventFd) {
        const fanotify_response response{eventFd, FAN_ALLOW};
        (void)::write(fd_, &response, sizeof response);
        ::close(eventFd);
    }
    int fd_ = -1;
    int held_ = -1;
    pid_t pid_ = 0;
};

RouteInstallSpec Secondary(const std::string& mainUrl, bool force = false) {
    return {.Route = InstallRoute::Offline,
            .InstanceName = kInstance,
            .MainUrl = mainUrl,
            .Force = force,
            .Payload = SlimPayload()};
}

std::vector<std::string> WithForce(std::vector<std::string> args) {
    args.emplace_back("--force");
    return args;
}

// Whether a half-built copy for name stands in the directory (host path).
bool PartialCopyOf(const std::string& directory, const std::string& name) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(directory, ec))
        if (e.path().filename().string().starts_with(".setup-partial-" + name + "-")) return true;
    return false;
}

struct CutRow {
    const char* Name;
    std::string SeedDirectory;   // inside path: the first open in it is held
    std::string CopyParent;      // inside path: where the half-built copy stands
    std::string CopyName;        // what is being copied there
    int Signal;
};

std::string RowName(const ::testing::TestParamInfo<CutRow>& info) { return info.param.Name; }
void PrintTo(const CutRow& row, std::ostream* out) { *out << row.Name; }

// An install in a sandbox of its own, cut inside the row's copy: what it
// left, and the host before it.
struct CutInstall {
    std::unique_ptr<Sandbox> Box = NewSandboxForConcurrentRuns();
    PreparedInstall Prepared;
    HostSnapshot Before;
    RunResult Run;
};

std::unique_ptr<CutInstall> CutInsideTheCopy(const CutRow& row, const std::string& mainUrl) {
    auto cut = std::make_unique<CutInstall>();
    const Sandbox& sb = *cut->Box;
    cut->Prepared = PrepareInstall(sb, Secondary(mainUrl));
    cut->Before = HostSnapshot::Record(sb);
    Touch(Control(sb, "hang-daemon-reload"));
    std::thread run([&] { cut->Run = sb.Run(cut->Prepared.Args, cut->Prepared.Options); });
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{run};
    EXPECT_TRUE(WaitFor(Control(sb, "hanging-daemon-reload"))) << "the install never reached its units";
    OpenHold hold(sb.HostPath(row.SeedDirectory));
    fs::remove(Control(sb, "hang-daemon-reload"));
    Touch(Control(sb, "release-daemon-reload"));
    const pid_t opener = hold.AwaitOpen(180s);
    EXPECT_GT(opener, 0) << "the copy never opened a file of " << row.SeedDirectory;
    EXPECT_TRUE(PartialCopyOf(sb.HostPath(row.CopyParent), row.CopyName))
        << "the held open is not the copy of " << row.CopyName;
    if (opener > 0) {
        EXPECT_EQ(::kill(opener, row.Signal), 0);
    }
    hold.Release();
    run.join();
    EXPECT_EQ(cut->Run.ExitCode, 128 + row.Signal) << cut->Run.Stdout << cut->Run.Stderr;
    if (row.Signal == SIGTERM) {
        EXPECT_EQ(Code(cut->Run), "INSTALL_INTERRUPTED") << cut->Run.Stdout;
    }
    return cut;
}

class ProvisioningCut : public ::testing::TestWithParam<CutRow> {};

TEST_P(ProvisioningCut, AForcedRerunEndsAsAnUncutInstall) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    const auto referenceBox = NewSandboxForConcurrentRuns();
    const auto reference = PrepareInstall(*referenceBox, Secondary(main.BaseUrl()));
    const auto whole = referenceBox->Run(reference.Args, reference.Options);
    ASSERT_EQ(Code(whole), "OK") << whole.Stdout << whole.Stderr;
    const auto uncut = RecordInstallTree(*referenceBox, reference.Args);

    const auto cut = CutInsideTheCopy(GetParam(), main.BaseUrl());
    const Sandbox& sb = *cut->Box;
    const auto rerun = sb.Run(WithForce(cut->Prepared.Args), cut->Prepared.Options);
    EXPECT_EQ(Code(rerun), "OK") << rerun.Stdout << rerun.Stderr;
    EXPECT_TRUE(SameInstallTree(uncut, RecordInstallTree(sb, cut->Prepared.Args)));
    const auto uninstall = UninstallAll(sb, kInstance);
    EXPECT_EQ(Code(uninstall), "OK") << uninstall.Stdout << uninstall.Stderr;
    EXPECT_TRUE(SameHost(cut->Before, HostSnapshot::Record(sb)));
}

TEST_P(ProvisioningCut, ADirectUninstallRestoresTheHostOrKeepsItsManifest) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    const auto cut = CutInsideTheCopy(GetParam(), main.BaseUrl());
    EXPECT_TRUE(DirectUninstallTakesBackOrKeepsRecord(*cut->Box, cut->Before, cut->Prepared, kInstance));
}

INSTANTIATE_TEST_SUITE_P(
    Copies, ProvisioningCut,
    ::testing::Values(
        CutRow{"BaseAppKilled", kAppService + "/BaseApps/Applications/ROVadedu/seed", kInstanceDir + "/Applications",
               "ROVadedu", SIGKILL},
        CutRow{"BaseAppTerminated", kAppService + "/BaseApps/Applications/ROVadedu/seed",
               kInstanceDir + "/Applications", "ROVadedu", SIGTERM},
        CutRow{"SiteKilled", kAppService + "/BaseSites/ManagementSite/Site/Pages", kInstanceDir + "/Sites",
               "localhost", SIGKILL},
        CutRow{"SiteTerminated", kAppService + "/BaseSites/ManagementSite/Site/Pages", kInstanceDir + "/Sites",
               "localhost", SIGTERM}),
    RowName);

}  // namespace

namespace {
// Regular files below dir (host path) with the secret's content that are not
// the secret's own inode: copies of it.
std::vector<std::string> CopiesOf(const fs::path& secret, const std::string& content, const fs::path& dir) {
    struct stat original {};
    EXPECT_EQ(::stat(secret.c_str(), &original), 0);
    std::vector<std::string> copies;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino == original.st_ino) continue;
        if (st.st_size == static_cast<off_t>(content.size()) && ReadTreeFile(e.path()) == content)
            copies.push_back(e.path().string());
    }
    return copies;
}

// The host prepared, and a first install of the instance that ended OK.
void InstallOnce(const Sandbox& sb, const std::string& mainUrl) {
    PrepareHost(sb);
    const auto first = InstallByRoute(sb, Secondary(mainUrl));
    ASSERT_EQ(Code(first), "OK") << first.Stdout << first.Stderr;
}
}  // namespace

// The service account replaced directories of its instance by links to
// directories outside it, and hard-linked a root-only file into the Web
// tree, a service directory and a base app without its version (a host
// without protected hard links lets it): a forced reinstall removes each
// link (never following it), makes the directory anew and ends OK; the link
// targets are as they were, and no copy of the root-only file is made, each
// link left out being named.
TEST(ReinstallOverLinks, AForcedReinstallReplacesTheAccountsLinksAndLeavesTheirTargets) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    ASSERT_NO_FATAL_FAILURE(InstallOnce(sb, main.BaseUrl()));

    std::map<std::string, std::map<std::string, EntryState>> decoys;
    for (const std::string name : {"Version", "Settings", "Sites"}) {
        const std::string decoy = "/root/decoy-" + name;
        sb.WriteFile(decoy + "/Current/keep.txt", "keep " + name, 0600);
        sb.WriteFile(decoy + "/Providers.json", "{}", 0600);
        const fs::path planted = sb.HostPath(kInstanceDir + "/" + name);
        fs::remove_all(planted);
        fs::create_directory_symlink(decoy, planted);
        decoys[decoy] = TreeState(sb.HostPath(decoy));
    }
    const std::string secret = "root:$y$secret-hash:20000:0:99999:7:::\n";
    sb.WriteFile("/root/shadow", secret, 0600);
    const fs::path shadow = sb.HostPath("/root/shadow");
    fs::remove_all(sb.HostPath(kInstanceDir + "/Applications/ROVadedu/0.0.0"));
    const std::vector<std::string> linked = {kRoot + "/Web/stolen.config", kAppService + "/stolen.json",
                                             kInstanceDir + "/Applications/ROVadedu/stolen.xml"};
    for (const auto& at : linked) ASSERT_EQ(::link(shadow.c_str(), sb.HostPath(at).c_str()), 0) << at;

    const auto again = InstallByRoute(sb, Secondary(main.BaseUrl(), true));
    EXPECT_EQ(Code(again), "OK") << again.Stdout << again.Stderr;
    EXPECT_EQ(CopiesOf(shadow, secret, sb.HostPath(kRoot)), std::vector<std::string>{});
    EXPECT_EQ(sb.ReadFile("/root/shadow"), secret);
    struct stat st {};
    ASSERT_EQ(::stat(shadow.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const std::string name : {"stolen.config", "stolen.json", "stolen.xml"}) {
        bool warned = false;
        for (const auto& m : again.ProgressMessages())
            warned = warned || (m.starts_with("[warn]") && m.find(name + "' was not c") != std::string::npos);
        EXPECT_TRUE(warned) << name << "\n" << again.Stdout;
    }
    EXPECT_TRUE(sb.Exists(kInstanceDir + "/Applications/ROVadedu/0.0.0")) << again.Stdout;
    for (const std::string name : {"Version", "Settings", "Sites"}) {
        const fs::path dir = sb.HostPath(kInstanceDir + "/" + name);
        EXPECT_FALSE(fs::is_symlink(dir)) << name;
        EXPECT_TRUE(fs::is_directory(dir)) << name;
    }
    EXPECT_TRUE(sb.Exists(kInstanceDir + "/Version/instance.json"));
    EXPECT_TRUE(sb.Exists(kInstanceDir + "/Sites/localhost/settings.xml"));
    for (const auto& [decoy, state] : decoys) EXPECT_EQ(TreeState(sb.HostPath(decoy)), state) << decoy;
}

// A root-only file (root:shadow 0640) that the service account hard-linked
// into its instance and its Web tree while the file's other name was there,
// that name then replaced by a rename as every password change replaces
// /etc/shadow: the link count is 1 again, yet a forced reinstall neither
// hands the file to the account nor copies it, and names each link in one
// warning. So also while another instance of the root is left unfinished
// from before the file was made: its cut run is no run of this instance.
TEST(ReinstallOverLinks, AFileTheAccountLinkedIsNotHandedOverOnceItsOtherNameIsReplaced) {
    for (const bool otherInstanceCut : {false, true}) {
        SCOPED_TRACE(otherInstanceCut ? "another instance of the root left unfinished" : "no other instance");
        Setup::Tests::NoProxyEnvironment noProxy;
        Setup::Tests::FakeMainServer main;
        Sandbox sb;
        ASSERT_NO_FATAL_FAILURE(InstallOnce(sb, main.BaseUrl()));
        if (otherInstanceCut) {
            // Its payload is a ZIP archive without a framework: the install
            // stops once it has begun, its manifest "partial".
            WriteZip(sb.HostPath("/opt/hollow.zip"), {ZipFile("readme.txt", "no framework here")});
            const auto cut = InstallByRoute(
                sb, {.Route = InstallRoute::Offline, .InstanceName = "Other", .MainUrl = main.BaseUrl(),
                     .Payload = "/opt/hollow.zip"});
            ASSERT_EQ(Code(cut), "INSTALL_ERROR") << cut.Stdout << cut.Stderr;
            ASSERT_NE(sb.ReadFile(kRoot + "/Setup/instance-Other.json").find("\"partial\""), std::string::npos);
        }

        const std::string secret = "root:$y$old-hash:20000:0:99999:7:::\n";
        const gid_t shadowGroup = [] {
            const group* g = ::getgrnam("shadow");
            return g ? g->gr_gid : gid_t{42};
        }();
        // Each name links its own root-only file, whose other name a rename
        // then replaces.
        const std::vector<std::string> linked = {kInstanceDir + "/Settings/stolen.xml", kRoot + "/Web/stolen.config"};
        std::time_t born = 0;
        for (const auto& at : linked) {
            const std::string shadow = "/root/shadow-" + fs::path(at).filename().string();
            sb.WriteFile(shadow, secret, 0640);
            ASSERT_EQ(::chown(sb.HostPath(shadow).c_str(), 0, shadowGroup), 0);
            ASSERT_EQ(::link(sb.HostPath(shadow).c_str(), sb.HostPath(at).c_str()), 0) << at;
            sb.WriteFile("/root/shadow+", "root:$y$new-hash:20001:0:99999:7:::\n", 0640);
            ASSERT_EQ(::rename(sb.HostPath("/root/shadow+").c_str(), sb.HostPath(shadow).c_str()), 0);
            struct statx file {};
            ASSERT_EQ(::statx(AT_FDCWD, sb.HostPath(at).c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_NLINK, &file),
                      0);
            ASSERT_EQ(file.stx_nlink, 1u) << at;
            born = std::max<std::time_t>(born, file.stx_btime.tv_sec);
        }
        // The rerun begins in a later second than the files were born.
        for (struct timespec now {}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && now.tv_sec <= born;)
            std::this_thread::sleep_for(50ms);

        const auto again = InstallByRoute(sb, Secondary(main.BaseUrl(), true));
        EXPECT_EQ(Code(again), "OK") << again.Stdout << again.Stderr;
        const fs::path stolen = sb.HostPath(linked[0]);
        struct stat st {};
        ASSERT_EQ(::stat(stolen.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, shadowGroup);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(ReadTreeFile(stolen), secret);
        // No copy of either file: the secret is in the instance's link and
        // in no other file below the root but the Web tree's backup, if one
        // is kept.
        std::vector<std::string> holding;
        for (const auto& e : fs::recursive_directory_iterator(sb.HostPath(kRoot)))
            if (e.is_regular_file() && !e.is_symlink() && ReadTreeFile(e.path()) == secret &&
                e.path().string().find("/.backup-Web-") == std::string::npos)
                holding.push_back(e.path().string());
        EXPECT_EQ(holding, std::vector<std::string>{stolen.string()});
        EXPECT_FALSE(sb.Exists(linked[1]));
        for (const std::string name : {"/Settings/stolen.xml'", "/stolen.config'"}) {
            size_t warned = 0;
            for (const auto& m : again.ProgressMessages())
                warned += m.starts_with("[warn]") && m.find(name) != std::string::npos;
            EXPECT_EQ(warned, 1u) << name << "\n" << again.Stdout;
        }
        // Everything else the first install left is handed over as ever.
        std::vector<std::string> keptBack;
        for (const auto& m : again.ProgressMessages())
            if (m.starts_with("[warn]") && m.find("was not handed over") != std::string::npos) keptBack.push_back(m);
        EXPECT_EQ(keptBack.size(), 1u) << again.Stdout;
        // The finished instance's note went; the cut one's stays for its rerun.
        EXPECT_FALSE(sb.Exists(kRoot + "/Setup/.install-unfinished-" + kInstance));
        EXPECT_EQ(sb.Exists(kRoot + "/Setup/.install-unfinished-Other"), otherInstanceCut);
    }
}
