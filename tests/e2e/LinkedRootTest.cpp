// An install root that is a symbolic link of root's to a directory on
// another disk (/opt/orvantis -> /srv/data/orvantis), on the built binary in
// the sandbox: offline installs and a forced rerun work on the directory it
// names, and either path uninstalls them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/FakeMainServer.h"
#include "support/InstallRoutes.h"
#include "support/Sandbox.h"

using TestSupport::RunResult;
using TestSupport::Sandbox;
namespace fs = std::filesystem;

namespace {

const std::string kLink = "/opt/orvantis";
const std::string kTarget = "/srv/data/orvantis";
const std::string kRootList = "/var/lib/orvantis-setup/install-roots";

RunResult Uninstall(const Sandbox& sb, const std::string& instance, const std::string& root) {
    return sb.Run({"uninstall", "--json", "--instance", instance, "--install-dir", root, "--all", "--yes"});
}

// How many progress lines of a run say that the root given is the link.
int LinkLines(const RunResult& r) {
    const std::string line = "[input] " + kLink + " is a link to " + kTarget + ": the units and the manifest name " +
                             kTarget + ".";
    int said = 0;
    for (const auto& m : r.ProgressMessages()) said += m == line ? 1 : 0;
    return said;
}

std::string Error(const RunResult& r) {
    const auto result = r.Result();
    return result && (*result)["error"].is_string() ? (*result)["error"].get<std::string>() : std::string();
}

}  // namespace

// Each kind of offline install into the link ends OK, and so does its
// forced rerun: the manifest and the host's list name the directory the link
// leads to (listed once), the link stays a link. The uninstall by the path
// of the case then removes the instance and takes the root off the list; one
// through the link says that the link now leads nowhere.
TEST(LinkedRoot, InstallsForcedRerunsAndUninstallsThroughEitherPath) {
    Setup::Tests::FakeMainServer main;
    const struct {
        const char* what;
        bool secondary;
        std::vector<std::string> extra;
        std::string uninstallBy;
    } cases[] = {
        {"MAIN", false, {}, kLink},
        {"secondary", true, {}, kTarget},
        {"--skip-services", false, {"--skip-services"}, kLink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sb;
        TestSupport::PrepareHost(sb);
        fs::create_directories(sb.HostPath(kTarget));
        fs::create_directories(sb.HostPath("/opt"));
        // Relative, so that the test's own look through the sandbox's path
        // never leaves the sandbox.
        fs::create_directory_symlink("../srv/data/orvantis", sb.HostPath(kLink));
        // The release with the portal's package, placed below the root
        // through descriptors held from it.
        TestSupport::WritePayloadZip(sb.HostPath("/srv/media/payload.zip"),
                                     {.Release = TestSupport::RouteFixtures::Shape(), .PortalPackage = true});
        const std::string name = c.secondary ? "Branch" : "Default";
        TestSupport::RouteInstallSpec spec{.InstallDir = kLink,
                                           .InstanceName = name,
                                           .MainUrl = c.secondary ? main.BaseUrl() : "",
                                           .Payload = "/srv/media/payload.zip",
                                           .ExtraArguments = c.extra};
        for (const bool force : {false, true}) {
            SCOPED_TRACE(force ? "forced rerun" : "first run");
            spec.Force = force;
            const auto r = TestSupport::InstallByRoute(sb, spec);
            ASSERT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
            EXPECT_EQ(r.ExitCode, 0);
            EXPECT_EQ(LinkLines(r), 1) << r.Stdout;
        }
        struct stat st {};
        ASSERT_EQ(::lstat(sb.HostPath(kLink).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        const auto manifest = nlohmann::json::parse(sb.ReadFile(kTarget + "/Setup/instance-" + name + ".json"));
        EXPECT_EQ(manifest["installDir"], kTarget) << manifest.dump();
        EXPECT_EQ(manifest["status"], "complete") << manifest.dump();
        EXPECT_TRUE(sb.Exists(kTarget + "/Apps/Instance/" + name + "/Applications/ROVadedu/ROVadedu.ovpck"));
        EXPECT_EQ(sb.ReadFile(kRootList), kTarget + "\n");

        const auto gone = Uninstall(sb, name, c.uninstallBy);
        ASSERT_EQ(Code(gone), "OK") << gone.Stdout << gone.Stderr;
        EXPECT_EQ(LinkLines(gone), c.uninstallBy == kLink ? 1 : 0) << gone.Stdout;
        EXPECT_FALSE(sb.Exists(kTarget + "/Setup/instance-" + name + ".json"));
        EXPECT_FALSE(sb.Exists(kTarget + "/Apps/Instance/" + name));
        EXPECT_EQ(sb.Exists(kRootList) ? sb.ReadFile(kRootList) : std::string(), "");
        // The now-empty directory went; the link stays, and the uninstall
        // through it says once that it now leads nowhere.
        EXPECT_FALSE(sb.Exists(kTarget));
        const std::string nowhere = kLink + " now leads nowhere: " + kTarget +
                                    ", the directory it links to, was removed with the install. Remove the link, or "
                                    "create " + kTarget + " before you install through it again.";
        const auto messages = gone.ProgressMessages();
        EXPECT_EQ(std::count(messages.begin(), messages.end(), nowhere), c.uninstallBy == kLink ? 1 : 0)
            << gone.Stdout;
    }
}

// The link leads to a directory that is not there (its disk not mounted
// yet): the install and the uninstall stop with a code of their own (exit 2),
// say where the link leads and what to do, not that another user could
// change it, and write nothing.
TEST(LinkedRoot, ALinkToNothingIsRefusedSayingWhereItLeads) {
    Sandbox sb;
    TestSupport::PrepareHost(sb);
    fs::create_directories(sb.HostPath("/srv/data"));
    fs::create_directories(sb.HostPath("/opt"));
    fs::create_directory_symlink("../srv/data/orvantis", sb.HostPath(kLink));
    const auto before = sb.ListTree();
    const std::string why = "install directory '" + kLink + "' refused: " + kLink + " is a symbolic link to " +
                            kTarget + ", which does not exist.";
    // The install may make the directory; the uninstall has nothing to
    // remove until the disk is there again.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string said;
    } runs[] = {
        {"uninstall",
         {"uninstall", "--json", "--instance", "Default", "--install-dir", kLink, "--all", "--yes"},
         "Mount the disk " + kTarget + " is on, then run the same uninstall again: " + why},
        {"install",
         {"--json", "--accept-eula", "--telemetry-disable", "--base-url", "https://127.0.0.1:9", "--install-dir", kLink,
          "--instance-name", "Default"},
         "Create " + kTarget + " or mount its disk, or pass an existing directory: " + why},
    };
    for (const auto& [what, args, said] : runs) {
        SCOPED_TRACE(what);
        const auto r = sb.Run(args);
        EXPECT_EQ(r.ExitCode, 2) << r.Stdout << r.Stderr;
        EXPECT_EQ(Code(r), "INSTALL_DIR_MISSING") << r.Stdout;
        EXPECT_NE(Error(r).find(said), std::string::npos) << Error(r);
        EXPECT_EQ(Error(r).find("A user other than root and you can change it"), std::string::npos) << Error(r);
    }
    std::vector<std::string> made;
    for (const auto& path : sb.ListTree())
        if (std::find(before.begin(), before.end(), path) == before.end() && path.find("/bin/logs") == std::string::npos)
            made.push_back(path);
    EXPECT_TRUE(made.empty()) << made.front();
}
