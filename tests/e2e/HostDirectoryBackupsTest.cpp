// Files root put into the host directories of an install with services,
// through forced reinstalls by the built binary: a rebuild does not carry
// them into the account's tree (each named in a "[warn]"), they stay in the
// backup it made, and that backup outlives the prune that keeps three: the
// run that keeps it says so in a warning naming the files and where they are.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/FakeMainServer.h"
#include "support/InstallRoutes.h"
#include "support/Sandbox.h"

namespace fs = std::filesystem;
using TestSupport::RunResult;
using TestSupport::Sandbox;

namespace {

const std::string kRoot = "/opt/orvantis";

std::size_t WarningsNaming(const RunResult& r, const std::string& path, const std::string& saying) {
    std::size_t found = 0;
    for (const auto& m : r.ProgressMessages())
        found += m.starts_with("[warn]") && m.find(path) != std::string::npos && m.find(saying) != std::string::npos;
    return found;
}

// The paths (as the runs see them) below the install root of the regular
// files named name, each with its owner.
std::map<std::string, uid_t> FilesNamed(const Sandbox& sb, const std::string& name) {
    std::map<std::string, uid_t> found;
    const fs::path root = sb.HostPath(kRoot);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() != name || !it->is_regular_file()) continue;
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        found[kRoot + "/" + it->path().lexically_relative(root).string()] = st.st_uid;
    }
    return found;
}

// The text of the newest install log of the root.
std::string LatestInstallLog(const Sandbox& sb) {
    std::string latest;
    for (const auto& e : fs::directory_iterator(sb.HostPath(kRoot + "/Logs")))
        if (const auto name = e.path().filename().string(); name.starts_with("setup-install-"))
            latest = std::max(latest, name);
    return latest.empty() ? std::string() : sb.ReadFile(kRoot + "/Logs/" + latest);
}

}  // namespace

TEST(HostDirectoryBackups, RootsFilesOutliveThePruneOfTheBackupTheyStayIn) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::FakeMainServer main;
    const TestSupport::RouteInstallSpec spec{
        .Route = TestSupport::InstallRoute::Offline, .InstanceName = "E1", .MainUrl = main.BaseUrl()};
    Sandbox sb;
    const auto install = TestSupport::InstallByRoute(sb, spec);
    ASSERT_EQ(Code(install), "OK") << install.Stdout << install.Stderr;
    const std::map<std::string, std::string> rootsFiles = {
        {"robots.txt", kRoot + "/Web/robots.txt"},
        {"custom.json", kRoot + "/Services/Application Service/custom.json"}};
    for (const auto& [name, at] : rootsFiles) sb.WriteFile(at, "root's " + name + "\n");

    auto force = spec;
    force.Force = true;
    for (int run = 1; run <= 4; ++run) {
        SCOPED_TRACE("forced reinstall " + std::to_string(run));
        const auto r = TestSupport::InstallByRoute(sb, force);
        ASSERT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
        for (const auto& [name, at] : rootsFiles) {
            SCOPED_TRACE(name);
            EXPECT_FALSE(sb.Exists(at));
            EXPECT_EQ(WarningsNaming(r, "/" + name + "' was not carried over", "it stays in the backup"),
                      run == 1 ? 1u : 0u)
                << r.Stdout;
            // Once, in the backup of the first run, root's; the fourth run's
            // prune keeps that backup and names the file there.
            const auto found = FilesNamed(sb, name);
            ASSERT_EQ(found.size(), 1u) << name;
            const auto& [path, owner] = *found.begin();
            EXPECT_TRUE(path.starts_with(kRoot + "/.backup-")) << path;
            EXPECT_EQ(owner, 0u) << path;
            EXPECT_EQ(sb.ReadFile(path), "root's " + name + "\n");
            // A warning of the run, in its progress and its install log.
            const std::string kept = "kept " + fs::path(path).parent_path().string() + ": '" + path +
                                     "' in it was not carried over";
            EXPECT_EQ(WarningsNaming(r, kept, "the next run prunes the backup"), run == 4 ? 1u : 0u) << r.Stdout;
            EXPECT_EQ(LatestInstallLog(sb).find("[warn] [backups] " + kept) != std::string::npos, run == 4);
            EXPECT_EQ(r.Stderr.find(kept), std::string::npos) << r.Stderr;
        }
    }
}
