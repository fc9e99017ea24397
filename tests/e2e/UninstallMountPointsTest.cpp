// An operator's volume mounted in what an uninstall removes (a bind mount of a
// directory of the sandbox, made in the run's own mount namespace just before
// setup starts; it goes with that namespace when the run ends): the volume
// keeps every file, the rest goes, one "[warn]" names the mount point and the
// next step, and the run does not end as a clean removal. The same uninstall,
// run again once nothing is mounted there, finishes it.
#include <gtest/gtest.h>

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
const std::string kHome = "/var/lib/orvantis";

const std::vector<std::string> kUninstall = {"uninstall", "--instance", "Blue", "--all", "--yes", "--json"};

// Runs the uninstall with the sandbox's "volume" directory bound at at;
// with linkedVarLib, /var/lib is a link to /var/lib.real in the run's own
// namespace (a tmpfs /var holding the sandbox's directories again), so the
// kernel names every mount below it by the other path.
RunResult UninstallWithVolumeAt(const Sandbox& sb, const std::string& at, bool linkedVarLib = false) {
    std::string line;
    if (linkedVarLib) {
        const std::string var = ShQuote(sb.Root() + "/var");
        line = "mount -t tmpfs -o mode=0755 tmpfs /var && for d in log backups mail tmp; do mkdir /var/$d && "
               "mount --bind " + var + "/$d /var/$d || exit 1; done && mkdir /var/lib.real && mount --bind " + var +
               "/lib /var/lib.real && ln -s /var/lib.real /var/lib && ln -s /run /var/run && ln -s /run/lock "
               "/var/lock && ";
    }
    line += "mkdir -p " + ShQuote(at) + " && mount --bind " + ShQuote(sb.Root() + "/volume") + " " + ShQuote(at) +
            " && exec " + ShQuote(sb.SetupPath());
    for (const auto& a : kUninstall) line += " " + ShQuote(a);
    return sb.Shell(line);
}

std::vector<std::string> LinesWith(const RunResult& r, const std::string& part) {
    std::vector<std::string> found;
    for (const auto& m : r.ProgressMessages())
        if (m.find(part) != std::string::npos) found.push_back(m);
    return found;
}

// The names in a directory of the sandbox, sorted.
std::vector<std::string> Names(const Sandbox& sb, const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(sb.HostPath(dir))) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Instance Blue, a secondary of main, installed offline in the sandbox.
void InstallBlue(const Sandbox& sb, const Setup::Tests::FakeMainServer& main) {
    const auto install = TestSupport::InstallByRoute(
        sb, {.Route = TestSupport::InstallRoute::Offline, .InstanceName = "Blue", .MainUrl = main.BaseUrl()});
    ASSERT_EQ(Code(install), "OK") << install.Stdout << install.Stderr;
}

}  // namespace

struct VolumeAt {
    const char* Name;
    std::string At;             // the mount point
    bool CutAccount = false;    // the account's entries already gone
    bool LinkedVarLib = false;  // /var/lib a link to /var/lib.real
};

// The rows in two tests, the account's home and the install root, each
// uninstalling copies of one install: together they are long on a loaded
// machine.
struct VolumesAt {
    const char* Name;
    std::vector<VolumeAt> Rows;
};

class AVolumeKeepsItsFiles : public ::testing::TestWithParam<VolumesAt> {};

TEST_P(AVolumeKeepsItsFiles, AndTheSameUninstallFinishesOnceItIsUnmounted) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox installed;
    const auto install = TestSupport::InstallByRoute(
        installed, {.Route = TestSupport::InstallRoute::Offline, .InstanceName = "Blue", .MainUrl = main.BaseUrl()});
    ASSERT_EQ(Code(install), "OK") << install.Stdout << install.Stderr;

    for (const auto& row : GetParam().Rows) {
        SCOPED_TRACE(row.Name);
        Sandbox sb;
        TestSupport::CopySandboxState(installed, sb);
        sb.WriteFile(sb.Root() + "/volume/db/data", "the operator's rows");
        const std::string data = sb.Root() + "/volume/db/data";
        if (row.CutAccount) {
            ASSERT_EQ(sb.Shell("/usr/sbin/userdel orvantis").ExitCode, 0);
        }
        const bool inHome = row.At.starts_with(kHome + "/");
        // A volume at the home is a mount point too: the account waits
        // with it, whole, for the same uninstall.
        const bool atHome = row.At == kHome;

        const auto r = UninstallWithVolumeAt(sb, row.At, row.LinkedVarLib);
        EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
        EXPECT_EQ(Code(r), "UNINSTALL_FAILED") << r.Stdout;
        const auto record = r.Result();
        ASSERT_TRUE(record) << r.Stdout;
        const auto& error = (*record)["error"];
        EXPECT_TRUE(error.is_string() &&
                    error.get<std::string>().starts_with("Unmount " + row.At + ", then run the same uninstall again"))
            << record->dump();
        EXPECT_EQ(TestSupport::ReadWholeFile(data), "the operator's rows");
        // One warning names the mount point, and what to do.
        std::vector<std::string> warnings;
        for (const auto& line : LinesWith(r, row.At))
            if (line.starts_with("[warn]")) warnings.push_back(line);
        EXPECT_EQ(warnings.size(), 1u) << r.Stdout;
        for (const auto& warning : warnings)
            EXPECT_NE(warning.find("Unmount it, then run the same uninstall again."), std::string::npos) << warning;
        for (const char* wrong : {"file lock", "userdel exited"}) EXPECT_TRUE(LinesWith(r, wrong).empty()) << wrong;
        // What is not on the volume went: above it, only the way to it stays.
        EXPECT_TRUE(LinesWith(r, "Removed service account orvantis").size() + row.CutAccount + atHome == 1u)
            << r.Stdout;
        EXPECT_EQ(sb.Shell("getent passwd orvantis").ExitCode != 0, !atHome);
        const fs::path at(row.At);
        if (!atHome) {
            EXPECT_EQ(Names(sb, at.parent_path()), std::vector<std::string>{at.filename()});
        }
        if (inHome || atHome) {
            // The instance's files wait for the account's step to finish.
            EXPECT_TRUE(sb.Exists(kRoot + "/Apps/Instance/Blue"));
            EXPECT_TRUE(sb.Exists(kRoot + "/Setup/instance-Blue.json"));
        } else {
            EXPECT_FALSE(sb.Exists(kHome));
            for (const std::string dir : {"/Apps/Instance/Blue", "/Web", "/Logs", "/Services/Application Service"})
                EXPECT_EQ(sb.Exists(kRoot + dir), row.At.starts_with(kRoot + dir + "/")) << dir;
            EXPECT_TRUE(sb.Exists(kRoot + "/Setup/instance-Blue.json"));
        }

        // Nothing is mounted there any more: the same uninstall takes the rest.
        const auto again = sb.Run(kUninstall);
        EXPECT_EQ(again.ExitCode, 0) << again.Stdout << again.Stderr;
        EXPECT_EQ(Code(again), "OK") << again.Stdout;
        EXPECT_FALSE(sb.Exists(kRoot));
        EXPECT_FALSE(sb.Exists(kHome));
        EXPECT_NE(sb.Shell("getent passwd orvantis").ExitCode, 0);
        EXPECT_EQ(TestSupport::ReadWholeFile(data), "the operator's rows");
    }
}

INSTANTIATE_TEST_SUITE_P(
    UninstallMountPoints, AVolumeKeepsItsFiles,
    ::testing::Values(
        VolumesAt{"InTheAccountsHome",
                  {{"in the service account's home", kHome + "/mnt"},
                   {"in the service account's home, /var/lib a link", kHome + "/mnt", false, true},
                   {"at the service account's home", kHome},
                   {"in the home of an account a cut removal took", kHome + "/mnt", true}}},
        VolumesAt{"InTheInstallRoot",
                  {{"under Logs", kRoot + "/Logs/archive"},
                   {"under Web", kRoot + "/Web/media"},
                   {"under the instance's directory", kRoot + "/Apps/Instance/Blue/Data/vol"}}}),
    [](const ::testing::TestParamInfo<VolumesAt>& info) { return std::string(info.param.Name); });

// A disk mounted at the install root itself (here the root bound over
// itself, so what the install put there stays in view): the uninstall takes
// everything the install made and leaves the mount point empty, saying it is
// one, and ends OK. A volume mounted below the root keeps the run from
// completing, and the closing line says so just before the failure record.
TEST(UninstallMountPoints, TheRootAsAMountPointIsLeftEmptyAndAnUnfinishedRemovalSaysItDidNotComplete) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox installed;
    ASSERT_NO_FATAL_FAILURE(InstallBlue(installed, main));
    {
        SCOPED_TRACE("a disk mounted at the root");
        Sandbox sb;
        TestSupport::CopySandboxState(installed, sb);
        std::string line = "mount --bind " + ShQuote(kRoot) + " " + ShQuote(kRoot) + " && exec " +
                           ShQuote(sb.SetupPath());
        for (const auto& a : kUninstall) line += " " + ShQuote(a);
        const auto r = sb.Shell(line);
        EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
        EXPECT_EQ(Code(r), "OK") << r.Stdout;
        EXPECT_EQ(LinesWith(r, "Install root kept: " + kRoot +
                                   " is a mount point (another file system is mounted there), so it is left in "
                                   "place, empty."),
                  std::vector<std::string>{"Install root kept: " + kRoot +
                                           " is a mount point (another file system is mounted there), so it is left "
                                           "in place, empty."})
            << r.Stdout;
        EXPECT_TRUE(LinesWith(r, "could not be removed").empty()) << r.Stdout;
        EXPECT_TRUE(LinesWith(r, "Uninstall of 'Blue' complete.").size() == 1u) << r.Stdout;
        EXPECT_TRUE(Names(sb, kRoot).empty());
        EXPECT_FALSE(sb.Exists(kHome));
    }
    {
        SCOPED_TRACE("a volume below the root");
        Sandbox sb;
        TestSupport::CopySandboxState(installed, sb);
        sb.WriteFile(sb.Root() + "/volume/db/data", "the operator's rows");
        const auto r = UninstallWithVolumeAt(sb, kRoot + "/Logs/archive");
        EXPECT_EQ(Code(r), "UNINSTALL_FAILED") << r.Stdout;
        const auto messages = r.ProgressMessages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "Uninstall of 'Blue' did not complete.") << r.Stdout;
        EXPECT_TRUE(LinesWith(r, "completed with warnings").empty()) << r.Stdout;
    }
}

// A volume mounted in "Setup": the uninstall leaves it, and with it "Setup"
// and the root, but no lock file of its own there, neither while it is
// mounted nor when the same uninstall runs again once it is not.
TEST(UninstallMountPoints, AVolumeInSetupKeepsNoLockFileBesideIt) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    Sandbox sb;
    ASSERT_NO_FATAL_FAILURE(InstallBlue(sb, main));
    sb.WriteFile(sb.Root() + "/volume/db/data", "the operator's rows");
    const std::string at = kRoot + "/Setup/archive";

    const auto r = UninstallWithVolumeAt(sb, at);
    EXPECT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
    EXPECT_EQ(Names(sb, kRoot + "/Setup"), std::vector<std::string>{"archive"}) << r.Stdout;

    const auto again = sb.Run(kUninstall);
    EXPECT_EQ(again.ExitCode, 0) << again.Stdout << again.Stderr;
    EXPECT_EQ(Code(again), "OK") << again.Stdout;
    EXPECT_EQ(Names(sb, kRoot + "/Setup"), std::vector<std::string>{"archive"}) << again.Stdout;
    EXPECT_EQ(TestSupport::ReadWholeFile(sb.Root() + "/volume/db/data"), "the operator's rows");
}
