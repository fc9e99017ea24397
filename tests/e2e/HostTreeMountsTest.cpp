// An operator's volume mounted in a tree an install walks (a bind mount of a
// directory of the sandbox, made in the run's own mount namespace just before
// setup starts): the handover of a forced reinstall leaves the volume with
// everything on it and its owners, naming it in one "[warn]"; a host
// directory that holds a volume, or is one, is never moved into a backup:
// the install stops before it changes anything, naming the mount point and
// what to do; a link at Web/App_Data, what works there instead, is kept.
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

// The install of spec, with the sandbox's "volume" directory bound at at.
RunResult InstallWithVolumeAt(const Sandbox& sb, const TestSupport::RouteInstallSpec& spec, const std::string& at) {
    const auto prepared = TestSupport::PrepareInstall(sb, spec);
    std::string line = "mkdir -p " + ShQuote(at) + " && mount --bind " + ShQuote(sb.Root() + "/volume") + " " +
                       ShQuote(at) + " && exec " + ShQuote(sb.SetupPath());
    for (const auto& a : prepared.Args) line += " " + ShQuote(a);
    return sb.Shell(line, prepared.Options);
}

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
        EXPECT_TRUE(error.starts_with("SETUP-E006: Something is mounted in a host directory: " + at + ".")) << error;
        EXPECT_NE(error.find("Unmount it, or mount it outside the install root, then run the same install again."),
                  std::string::npos)
            << error;
        EXPECT_EQ(Backups(sb), before);
        EXPECT_TRUE(sb.Exists(kRoot + "/Web/App_Data"));
        ExpectVolumeKept(sb);
    }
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
    EXPECT_TRUE(error.starts_with("SETUP-E006: Something is mounted in a host directory: " + at + ".")) << error;
    EXPECT_NE(error.find("Unmount it, or mount it outside the install root"), std::string::npos) << error;
    EXPECT_EQ(error.find("Device or resource busy"), std::string::npos) << error;
    // Nothing of the instance or its hosts was made.
    EXPECT_FALSE(sb.Exists(kRoot + "/Apps"));
    EXPECT_FALSE(sb.Exists(kRoot + "/Services"));
    EXPECT_TRUE(Backups(sb).empty());
    ExpectVolumeKept(sb);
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
