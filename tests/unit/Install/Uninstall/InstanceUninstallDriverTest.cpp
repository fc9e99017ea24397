// The uninstall driver: the manifest's record of finished steps, the choice
// between the instance's script and the in-process steps, and their order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Setup.Core/Install/Uninstall/InstanceUninstaller.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"
#include "UninstallerTestSupport.h"

using Setup::Core::Install::InstanceUninstaller;
using Setup::Core::Install::UninstallScope;
namespace fs = std::filesystem;
using namespace UninstallerTest;

namespace {

// Counts only the direct entries of dir, without recursion.
size_t FilesIn(const std::string& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// kRoot lies under /opt, so the tests that write there run inside the sandbox's namespace.
const std::string kRoot = "/opt/orvantis";
const std::string kScript = kRoot + "/Services/Application Service/Scripts/uninstall-instance.sh";

// A script that records its arguments and exits with code.
void PlantScript(int code) {
    // The script records its arguments in a file under kRoot and prints a line, so a test can tell
    // whether it ran, with which flags, and whether its output was passed on.
    Put(kScript, "echo \"args:$*\" > /opt/orvantis/script-args\necho from-script\nexit " + std::to_string(code) + "\n");
    ::chmod(kScript.c_str(), 0755);
}

}  // namespace

TEST(InstanceUninstallDriver, CompletedScopesAreRecordedFirstAndOnlyInAManifest) {
    TempDir dir;
    const std::string path = dir.Path() + "/instance-A.json";
    struct Case {
        const char* name;
        std::string before;
        bool rewritten;
        std::string line;
    };
    // A valid object has its old array replaced and the change reported; an array root is left
    // alone without a line; an object without schemaVersion fails the sanity check; text that is
    // not JSON fails to parse; in the last three cases the file stays unchanged.
    const Case cases[] = {
        {"earlier array replaced", R"({"schemaVersion":2,"instanceName":"A","completedScopes":["old"],"status":"x"})",
         true, "Manifest updated: completedScopes = [deregister, services]"},
        {"array root", R"(["schemaVersion","instanceName"])", false, ""},
        {"no schemaVersion", R"({"instanceName":"A"})", false,
         "[warn] Rewritten manifest failed its sanity check; " + path + " left unchanged."},
        {"not JSON", R"({"instanceName":"A",})", false, "[warn] Could not record completedScopes in " + path + ": "},
    };
    for (const auto& c : cases) {
        Put(path, c.before);
        ::chmod(path.c_str(), 0600);
        Lines lines;
        InstanceUninstaller::WriteCompletedScopes(path, {"deregister", "services"}, lines.Sink());
        // Exactly one file in the directory means the rewrite left no temporary file beside the
        // manifest, whatever the case.
        EXPECT_EQ(FilesIn(dir.Path()), 1u) << c.name;  // no temporary file stays
        if (!c.rewritten) { EXPECT_EQ(TestSupport::ReadWholeFile(path), c.before) << c.name; }
        if (c.line.empty())
            EXPECT_TRUE(lines.items.empty()) << c.name;
        else
            EXPECT_TRUE(!lines.items.empty() && lines.items.back().starts_with(c.line)) << c.name << lines.All();
    }
    Put(path, cases[0].before);
    ::chmod(path.c_str(), 0600);
    InstanceUninstaller::WriteCompletedScopes(path, {"deregister"}, {});
    auto json = nlohmann::ordered_json::parse(TestSupport::ReadWholeFile(path));
    std::vector<std::string> keys;
    for (const auto& [k, v] : json.items()) keys.push_back(k);
    // completedScopes is moved to the front while the other keys keep their order, and the file's
    // mode stays 0600.
    EXPECT_EQ(keys, (std::vector<std::string>{"completedScopes", "schemaVersion", "instanceName", "status"}));
    EXPECT_EQ(json["completedScopes"], nlohmann::ordered_json::array({"deregister"}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A missing file is left missing.
    InstanceUninstaller::WriteCompletedScopes(dir.Path() + "/none.json", {"services"}, {});
    EXPECT_FALSE(fs::exists(dir.Path() + "/none.json"));
}

// The recorded script path is gone, so the script at the fixed location is run; its exit code 4 is
// read as damage to another instance, which ends the run with no summary line from the in-process
// steps.
TEST(InstanceUninstallDriver, ScriptVerdictEndsTheRun) {
    TestSupport::Sandbox sb(false);
    sb.RunInNamespace([] {
        Put(kRoot + "/Setup/instance-A.json",
            Manifest("A", "", kRoot, ",\"paths\":{\"scriptPath\":\"/opt/orvantis/gone.sh\"}"));
        PlantScript(4);
        Lines lines;
        InstanceUninstaller::UninstallOutcome outcome;
        EXPECT_FALSE(InstanceUninstaller().UninstallAsync("A", kRoot, true, UninstallScope::All, lines.Sink(), {},
                                                          &outcome));
        EXPECT_TRUE(outcome.NeighbourDamaged);
        // The recorded script is gone: the fixed location is used.
        EXPECT_TRUE(lines.Has("[exec] /bin/bash " + kScript +
                              " --instance A --yes --install-dir /opt/orvantis --delete-files --remove-web-site "
                              "--remove-polkit-rule --remove-user"))
            << lines.All();
        EXPECT_TRUE(lines.Has("from-script"));
        EXPECT_TRUE(lines.items.back().starts_with("[error] The uninstall script reports that ANOTHER instance"));
        EXPECT_EQ(lines.All().find("Uninstall of"), std::string::npos);

        PlantScript(0);
        Lines ok;
        EXPECT_TRUE(InstanceUninstaller().UninstallAsync("A", kRoot, false, UninstallScope::Services, ok.Sink()));
        // With false and Services only, the script gets just the instance, --yes and the install
        // directory.
        EXPECT_EQ(TestSupport::ReadWholeFile(kRoot + "/script-args"), "args:--instance A --yes --install-dir /opt/orvantis\n");
        EXPECT_EQ(ok.items.back(), "Uninstall script completed.");

        // A script the service account could have changed is never run.
        fs::remove(kRoot + "/script-args");
        // Owner 65534 makes the script not owned by root, so it is skipped and the uninstall goes
        // on in-process, ending with the summary line.
        ASSERT_EQ(::chown(kScript.c_str(), 65534, 65534), 0);
        Lines untrusted;
        InstanceUninstaller().UninstallAsync("A", kRoot, false, UninstallScope::Services, untrusted.Sink());
        EXPECT_FALSE(fs::exists(kRoot + "/script-args"));
        EXPECT_TRUE(untrusted.Has("[warn] The uninstall script is not run: " + kScript +
                                  " is not owned by root. Continuing in-process from the manifest."))
            << untrusted.All();
        EXPECT_TRUE(untrusted.items.back().starts_with("Uninstall of 'A' "));
    });
}

TEST(InstanceUninstallDriver, InProcessOrderAndRecords) {
    TestSupport::Sandbox sb(false);
    sb.RunInNamespace([] {
        // A PARTIAL status with a failure code sets off the half-installed warning; the status is
        // printed in lower case.
        Put(kRoot + "/Setup/instance-A.json",
            Manifest("A", "", kRoot, ",\"status\":\"PARTIAL\",\"failureCode\":\"SETUP-E005\""));
        Put(kRoot + "/Apps/Instance/A/instance.json", "{}");
        Lines lines;
        InstanceUninstaller::UninstallOutcome outcome;
        // No script is planted, so the in-process steps run; Files is in scope, but the false
        // third argument means the instance files stay untouched.
        const bool result = InstanceUninstaller().UninstallAsync(
            "A", kRoot, false, UninstallScope::Services | UninstallScope::Files, lines.Sink(), {}, &outcome);
        EXPECT_EQ(lines.items.front(),
                  "Uninstalling instance 'A' (scope=Services, Files, deleteFiles=False, effectiveFileDelete=False)");
        EXPECT_TRUE(lines.Has("[warn] This instance was left HALF-INSTALLED (manifest status=partial, failure "
                              "SETUP-E005) - cleaning up exactly what the manifest recorded."))
            << lines.All();
        EXPECT_TRUE(lines.Has("[warn] Uninstall script not found (" + kScript +
                              ") - recovering in-process from the install manifest."));
        EXPECT_TRUE(lines.Has("Files: untouched."));
        EXPECT_TRUE(fs::exists(kRoot + "/Apps/Instance/A/instance.json"));
        auto manifest = nlohmann::ordered_json::parse(TestSupport::ReadWholeFile(kRoot + "/Setup/instance-A.json"));
        // completedScopes must be the manifest's first key and must include services.
        ASSERT_TRUE(manifest.begin().key() == "completedScopes") << manifest.dump();
        const auto& scopes = manifest["completedScopes"];
        EXPECT_NE(std::find(scopes.begin(), scopes.end(), "services"), scopes.end()) << manifest.dump();
        // The return value, outcome.Complete and the final summary line must all agree.
        EXPECT_EQ(result, outcome.Complete);
        EXPECT_EQ(lines.items.back(), result ? "Uninstall of 'A' complete." : "Uninstall of 'A' did not complete.")
            << lines.All();
        EXPECT_TRUE(result) << lines.All();

        // Without an install directory there is neither manifest nor script.
        Lines blank;
        // With an empty install directory the script's path stays "<unresolved>", and removal uses
        // the derived names.
        InstanceUninstaller().UninstallAsync("A", "", false, UninstallScope::Services, blank.Sink());
        EXPECT_TRUE(blank.Has("Uninstall script not found (<unresolved>) - removing in-process by the derived "
                              "names."))
            << blank.All();
    });
    // These calls run outside the sandbox, so each bad name (empty, blank, with a path separator
    // or "..", or with a newline) must be refused by the invalid_argument throw.
    for (const char* name : {"", "  ", "../A", "a/b", "a\\b", "a\nb"})
        EXPECT_THROW(InstanceUninstaller().UninstallAsync(name, kRoot, false, UninstallScope::Services, {}),
                     std::invalid_argument)
            << name;
}
