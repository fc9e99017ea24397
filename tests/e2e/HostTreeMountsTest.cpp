// An operator's volume mounted in a tree an install walks (a bind mount of a
// directory of the sandbox, made in the run's own mount namespace just before
// setup starts): the handover of a forced reinstall leaves the volume with
// everything on it and its owners, naming it in one "[warn]"; a host
// directory that holds a volume, or is one, is never moved into a backup:
// the install stops before it changes anything (a reinstall confirmed at a
// terminal before it takes the instance down; no run leaves a note of its
// start, a lock in a root it made or an entry in the host's list of roots),
// naming the mount point and what to do; a link at Web/App_Data, what works
// there instead, is kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "support/FakeMainServer.h"
#include "support/InstallRoutes.h"
#include "support/KillPoints.h"
#include "support/LoopbackHttpServer.h"
#include "support/Sandbox.h"

namespace fs = std::filesystem;
using TestSupport::RunResult;
using TestSupport::Sandbox;
using TestSupport::ShQuote;

namespace {

const std::string kRoot = "/opt/orvantis";

std::vector<std::string> WarningsNaming(const RunResult& r, const std::string& path) {
    std::vector<std::string> found;
    for (const auto& m : r.ProgressMessages())
        if (m.starts_with("[warn]") && m.find(path) != std::string::npos) found.push_back(m);
    return found;
}

std::vector<std::string> Backups(const Sandbox& sb) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sb.HostPath(kRoot)))
        if (e.path().filename().string().starts_with(".backup-")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The start of the stop's reason for a volume at at: the remedy, whole.
std::string Refusal(const std::string& at) {
    return "SETUP-E006: Unmount " + at + " or mount it outside the install root, then run the same install again: ";
}

// A /bin/sh line that binds the sandbox's "volume" directory at at, then runs
// setup with args.
std::string MountVolumeThenRun(const Sandbox& sb, const std::string& at, const std::vector<std::string>& args) {
    std::string line = "mkdir -p " + ShQuote(at) + " && mount --bind " + ShQuote(sb.Root() + "/volume") + " " +
                       ShQuote(at) + " && exec " + ShQuote(sb.SetupPath());
    for (const auto& a : args) line += " " + ShQuote(a);
    return line;
}

// The instance's unit files.
std::vector<std::string> Units(const Sandbox& sb) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sb.HostPath("/etc/systemd/system")))
        if (e.path().filename().string().starts_with("Orvantis.E1.")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A run stopped before its first change: no note of an unfinished install
// of the instance, and the host's list of install roots as a run that never
// began left it (the root listed only by an install that finished before).
void ExpectNoTraceOfTheRun(const Sandbox& sb, const std::string& instance) {
    EXPECT_FALSE(sb.Exists(kRoot + "/Setup/.install-unfinished-" + instance));
    const std::string list = "/var/lib/orvantis-setup/install-roots";
    const bool installed = sb.Exists(kRoot + "/Setup/instance-" + instance + ".json");
    EXPECT_EQ(sb.Exists(list) && sb.ReadFile(list).find(kRoot + "\n") != std::string::npos, installed);
}

// The install of spec, with the sandbox's "volume" directory bound at at.
RunResult InstallWithVolumeAt(const Sandbox& sb, const TestSupport::RouteInstallSpec& spec, const std::string& at) {
    const auto prepared = TestSupport::PrepareInstall(sb, spec);
    return sb.Shell(MountVolumeThenRun(sb, at, prepared.Args), prepared.Options);
}

// The volume's root, "sub" and "sub/file": root's, made before any run.
void FillVolume(const Sandbox& sb) { sb.WriteFile(sb.Root() + "/volume/sub/file", "the operator's rows"); }

void ExpectVolumeKept(const Sandbox& sb) {
    for (const char* rel : {"", "/sub", "/sub/file"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((sb.Root() + "/volume" + rel).c_str(), &st), 0) << rel;
        EXPECT_EQ(st.st_uid, 0u) << rel;
        EXPECT_EQ(st.st_gid, 0u) << rel;
    }
    EXPECT_EQ(TestSupport::ReadWholeFile(sb.Root() + "/volume/sub/file"), "the operator's rows");
}

}  // namespace

TEST(HostTreeMounts, AForcedReinstallLeavesAVolumeWhereItIsWithItsOwners) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    const TestSupport::RouteInstallSpec spec{
        .Route = TestSupport::InstallRoute::Offline, .InstanceName = "E1", .MainUrl = main.BaseUrl()};
    Sandbox installed;
    const auto install = TestSupport::InstallByRoute(installed, spec);
    ASSERT_EQ(Code(install), "OK") << install.Stdout << install.Stderr;
    auto force = spec;
    force.Force = true;

    // In the instance's directory: handed over around it, with one word.
    {
        SCOPED_TRACE("a volume in the instance's directory");
        Sandbox sb;
        TestSupport::CopySandboxState(installed, sb);
        FillVolume(sb);
        const std::string at = kRoot + "/Apps/Instance/E1/vol";
        const auto r = InstallWithVolumeAt(sb, force, at);
        EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
        EXPECT_EQ(Code(r), "OK") << r.Stdout;
        const auto warnings = WarningsNaming(r, at);
        EXPECT_EQ(warnings.size(), 1u) << r.Stdout;
        for (const auto& w : warnings) EXPECT_NE(w.find("is a mount point"), std::string::npos) << w;
        ExpectVolumeKept(sb);
    }

    // In a host directory: the run stops before it changes anything.
    {
        SCOPED_TRACE("a volume in Web");
        Sandbox sb;
        TestSupport::CopySandboxState(installed, sb);
        FillVolume(sb);
        const auto before = Backups(sb);
        const std::string at = kRoot + "/Web/App_Data";
        const auto r = InstallWithVolumeAt(sb, force, at);
        EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
        const auto record = r.Result();
        ASSERT_TRUE(record) << r.Stdout;
        const std::string error = (*record)["error"].is_string() ? (*record)["error"].get<std::string>() : "";
        EXPECT_TRUE(error.starts_with(Refusal(at))) << error;
        EXPECT_TRUE(error.ends_with("so nothing was changed.")) << error;
        EXPECT_EQ(Backups(sb), before);
        EXPECT_TRUE(sb.Exists(kRoot + "/Web/App_Data"));
        ExpectVolumeKept(sb);
        ExpectNoTraceOfTheRun(sb, "E1");
    }
}

// At a terminal, the reinstall question answered yes over a volume in a host
// directory: the run stops before it takes the instance down, as a forced
// reinstall does. Its units stay, its MAIN is not told it is gone, and no
// note of an unfinished install is left beside its complete manifest.
TEST(HostTreeMounts, AReinstallConfirmedAtATerminalStopsBeforeItTakesTheInstanceDown) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    TestSupport::RouteInstallSpec spec{
        .Route = TestSupport::InstallRoute::Offline, .InstanceName = "E1", .MainUrl = main.BaseUrl()};
    Sandbox sb;
    const auto install = TestSupport::InstallByRoute(sb, spec);
    ASSERT_EQ(Code(install), "OK") << install.Stdout << install.Stderr;
    FillVolume(sb);
    const auto units = Units(sb);
    ASSERT_FALSE(units.empty());
    const std::string manifest = sb.ReadFile(kRoot + "/Setup/instance-E1.json");

    spec.OnTerminal = true;
    const auto prepared = TestSupport::PrepareInstall(sb, spec);
    const std::string at = kRoot + "/Web/App_Data";
    auto answers = TestSupport::SecondaryFirstAnswers();
    answers.emplace_back("Remove and reinstall?", "y");
    auto env = sb.Environment(prepared.Options);
    env.push_back("TERM=xterm");
    const auto r = TestSupport::DriveTerminal(
        sb, {"/bin/sh", "-c", MountVolumeThenRun(sb, at, prepared.Args)}, env, "", answers, 200);
    EXPECT_EQ(r.ExitCode, 1) << r.Stdout;
    EXPECT_NE(r.Stdout.find("reason : " + Refusal(at)), std::string::npos) << r.Stdout;
    EXPECT_EQ(r.Stdout.find("Uninstalling instance"), std::string::npos) << r.Stdout;
    EXPECT_EQ(Units(sb), units);
    EXPECT_EQ(main.Server().RequestCount(Setup::Tests::FakeMainServer::DeregisterPath), 0u);
    EXPECT_EQ(sb.ReadFile(kRoot + "/Setup/instance-E1.json"), manifest);
    ExpectNoTraceOfTheRun(sb, "E1");
    ExpectVolumeKept(sb);
}

TEST(HostTreeMounts, AFirstInstallWithWebAVolumeStopsBeforeItChangesAnything) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    FillVolume(sb);
    const std::string at = kRoot + "/Web";
    const auto r = InstallWithVolumeAt(
        sb, {.Route = TestSupport::InstallRoute::Offline, .InstanceName = "E1", .MainUrl = main.BaseUrl()}, at);
    EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
    const auto record = r.Result();
    ASSERT_TRUE(record) << r.Stdout;
    const std::string error = (*record)["error"].is_string() ? (*record)["error"].get<std::string>() : "";
    EXPECT_TRUE(error.starts_with(Refusal(at))) << error;
    EXPECT_EQ(error.find("Device or resource busy"), std::string::npos) << error;
    // Nothing of the instance or its hosts was made, nor the root's lock or
    // the note of a run.
    EXPECT_FALSE(sb.Exists(kRoot + "/Apps"));
    EXPECT_FALSE(sb.Exists(kRoot + "/Services"));
    EXPECT_FALSE(sb.Exists(kRoot + "/Setup"));
    EXPECT_TRUE(Backups(sb).empty());
    ExpectVolumeKept(sb);
    ExpectNoTraceOfTheRun(sb, "E1");
}

// What an operator puts at Web/App_Data instead of a volume (which stops the
// install): a link to a directory elsewhere. A reinstall keeps the link, makes
// nothing through it and says so once.
TEST(HostTreeMounts, ALinkAtWebAppDataIsKeptAndNothingIsMadeThroughIt) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    const std::string appData = kRoot + "/Web/App_Data", elsewhere = "/srv/appdata";
    const std::string target = "../../../srv/appdata";  // the same from inside the run and from here
    for (const auto route : {TestSupport::InstallRoute::Offline, TestSupport::InstallRoute::Template}) {
        SCOPED_TRACE(route == TestSupport::InstallRoute::Offline ? "offline" : "template");
        const TestSupport::RouteInstallSpec spec{.Route = route, .InstanceName = "E1", .MainUrl = main.BaseUrl()};
        Sandbox sb;
        const auto install = TestSupport::InstallByRoute(sb, spec);
        ASSERT_EQ(Code(install), "OK") << install.Stdout << install.Stderr;
        fs::remove_all(sb.HostPath(appData));
        fs::create_directories(sb.HostPath(elsewhere));
        fs::create_directory_symlink(target, sb.HostPath(appData));

        auto force = spec;
        force.Force = true;
        const auto r = TestSupport::InstallByRoute(sb, force);
        EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
        EXPECT_EQ(Code(r), "OK") << r.Stdout;
        const auto warnings = WarningsNaming(r, appData);
        EXPECT_EQ(warnings.size(), 1u) << r.Stdout;
        for (const auto& w : warnings)
            EXPECT_NE(w.find("'" + appData + "' is a symbolic link: setup keeps it and makes nothing through it."),
                      std::string::npos)
                << w;
        ASSERT_TRUE(fs::is_symlink(sb.HostPath(appData)));
        EXPECT_EQ(fs::read_symlink(sb.HostPath(appData)).string(), target);
        EXPECT_TRUE(fs::is_empty(sb.HostPath(elsewhere)));
        struct stat st {};
        ASSERT_EQ(::lstat(sb.HostPath(elsewhere).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
    }
}
