// An install root that is a symbolic link of root's to a directory on
// another disk (/opt/orvantis -> /srv/data/orvantis), on the built binary in
// the sandbox: offline installs and a forced rerun work on the directory it
// names, and either path uninstalls them.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace

// Each kind of offline install into the link ends OK, and so does its
// forced rerun: the manifest and the host's list name the directory the link
// leads to (listed once), the link stays a link. The uninstall by the path
// of the case then removes the instance and takes the root off the list.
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
        EXPECT_FALSE(sb.Exists(kTarget + "/Setup/instance-" + name + ".json"));
        EXPECT_FALSE(sb.Exists(kTarget + "/Apps/Instance/" + name));
        EXPECT_EQ(sb.Exists(kRootList) ? sb.ReadFile(kRootList) : std::string(), "");
    }
}
