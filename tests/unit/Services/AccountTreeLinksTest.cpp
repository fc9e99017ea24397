// The service account owns parts of the install tree and can plant links and
// FIFOs there before root writes. Nothing root does below the install root may
// read, write, chown or chmod what such a link points to, or wait on a FIFO.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "Setup.Core/Diagnostics/InstallFailureDiagnostics.h"
#include "Setup.Core/Install/Deploy/AppServiceConfigWriter.h"
#include "Setup.Core/Install/Framework/FrameworkInstallSteps.h"
#include "Setup.Core/Install/Manifest/InstallManifestWriter.h"
#include "Setup.Core/Install/Instance/InstanceProvisioner.h"
#include "Setup.Core/Install/Framework/NuGetPoolStage.h"
#include "Setup.Core/Install/Instance/TemplateInstanceSeeder.h"
#include "Setup.Core/Services/FederationRegistrationStep.h"
#include "Setup.Core/Services/InstallLogTee.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Setup.Platform/ServiceRegistrar.h"
#include "Support/AtomicFile.h"
#include "support/TempDir.h"
#include "support/TreeFiles.h"

namespace fs = std::filesystem;
using Setup::Core::Install::InstallManifestWriter;
using Setup::Core::Install::InstanceProvisioner;
using Setup::Core::Input::InstallationOptions;
using Setup::Core::Services::InstallerOrchestrator;

namespace {

// Every entry below dir and dir itself, with what a write, chmod or chown
// through a link would change.
auto Snapshot(const fs::path& dir) { return TestSupport::TreeState(dir); }

// Writes the text first and applies the mode afterwards, so the final permissions do not depend on
// the umask.
void Put(const fs::path& p, const std::string& text, mode_t mode = 0600) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
}

// A fresh temporary tree for each case: an install root, plus an "outside" directory that holds
// everything a planted link points at. The snapshot of outside is what must stay unchanged.
struct Tree {
    TempDir dir;
    // install and outside are declared after dir, so dir is already constructed when these
    // initializers run.
    fs::path install = dir / "install";
    fs::path outside = dir / "outside";
    InstallationOptions options;
    Tree() {
        // Each target has distinct content, mode or owner, so a write, chmod or chown made through
        // a link changes the snapshot.
        Put(outside / "secret", "{\"ConnectionStrings\":{\"Db\":\"Password=root-only\"}}");
        Put(outside / "instance.json", "{\"Hash\":\"keep\"}", 0640);
        Put(outside / InstallManifestWriter::UninstallScriptName, "#!/bin/bash\necho evil\r\n", 0700);
        ::chown((outside / InstallManifestWriter::UninstallScriptName).c_str(), 1234, 1234);
        Put(outside / "appsettings.json", "{\"NodeId\": \"\"}");
        // The template tree sits beside install, not inside it, for the seeder case.
        Put(dir / "template/Apps/Instance/Other/Version/framework.version", R"({"version":"v2.03.1"})");
        fs::create_directories(install);
        fs::create_directories(AppService());
        // Instance name Acme matches the path that Instance() builds.
        options.InstallDir = install.string();
        options.InstanceName = "Acme";
    }
    // Progress lines and errors of the run, for the refused path they name.
    std::string said;
    // Every progress line is appended to said with a newline, so a case can search all output at
    // once.
    Support::ProgressSink Sink() {
        return [this](const std::string& line) { said += line + "\n"; };
    }
    // Exceptions derived from std::exception land in said beside the progress lines. A case that
    // refuses by throwing can then still be checked for the path it names.
    void Catch(const std::function<void()>& act) {
        try {
            act();
        } catch (const std::exception& e) {
            said += std::string(e.what()) + "\n";
        }
    }
    fs::path Instance() const { return install / "Apps/Instance/Acme"; }
    fs::path AppService() const { return install / "Services/Application Service"; }
    // Creates the parent directories, then a symlink at 'at' pointing to 'to'.
    void Link(const fs::path& at, const fs::path& to) const {
        fs::create_directories(at.parent_path());
        fs::create_symlink(to, at);
    }
};

}  // namespace

// Each case plants a link or FIFO, snapshots outside, runs one root operation, then requires
// outside to be unchanged. Where named is set, the run's output or error must also contain that
// path under the test directory.
TEST(AccountTreeLinks, RootNeverActsThroughAPlantedLinkOrFifo) {
    struct Case {
        const char* name;
        std::function<void(Tree&)> plant;
        std::function<void(Tree&)> act;
        // The refused path the run names, below the test's directory.
        const char* named = nullptr;
    };
    const Case cases[] = {
        {"appsettings.json is a link",
         [](Tree& t) { t.Link(t.AppService() / "appsettings.json", t.outside / "secret"); },
         [](Tree& t) {
             // The writer must throw rather than write the mode block through the link into the
             // secret file.
             Setup::Core::Install::ModeSpec mode;
             EXPECT_ANY_THROW(Setup::Core::Install::AppServiceConfigWriter().WriteModeBlock(
                 (t.AppService() / "appsettings.json").string(), mode, t.install.string()));
         }},
        {"Version is a link",
         [](Tree& t) { t.Link(t.Instance() / "Version", t.outside); },
         [](Tree& t) { EXPECT_ANY_THROW(InstallerOrchestrator::EnsureInstanceVersionLayout(t.options, "v1", {})); }},
        {"Cache is a link",
         [](Tree& t) {
             // Both Cache locations are links. An id must still come back non-empty while nothing
             // outside changes.
             t.Link(t.Instance() / "Cache", t.outside);
             t.Link(t.install / "Cache", t.outside);
         },
         [](Tree& t) {
             EXPECT_FALSE(InstallerOrchestrator::ResolveOrCreateInstanceId(t.install.string(), t.Instance().string())
                              .empty());
         }},
        {"Scripts is a link",
         [](Tree& t) { t.Link(t.AppService() / "Scripts", t.outside); },
         [](Tree& t) { InstallManifestWriter::PrepareUninstallScript(t.install.string(), {}); }},
        {"a child log is a link",
         [](Tree& t) { t.Link(t.install / "Logs/child-1.log", t.outside / "secret"); },
         [](Tree& t) {
             // Reading the tail must throw instead of returning the linked secret.
             EXPECT_ANY_THROW(Setup::Core::Diagnostics::InstallFailureDiagnostics::ReadTail(
                 (t.install / "Logs/child-1.log").string(), 10));
         }},
        {"the install's Logs directory is a link",
         [](Tree& t) { t.Link(t.install / "Logs", t.outside); },
         [](Tree& t) {
             // The tee wraps an empty sink. Reporting a line must not create or append to a log in
             // outside through the linked Logs directory.
             auto tee = Setup::Core::Services::InstallLogTee::Wrap({}, t.install.string());
             tee->Report("a line for the per-install log");
         }},
        {"instance.json is a FIFO",
         [](Tree& t) {
             // Version is a real directory, so only instance.json is special. Opening a FIFO to
             // read would wait for a writer.
             fs::create_directories(t.Instance() / "Version");
             ::mkfifo((t.Instance() / "Version/instance.json").c_str(), 0666);
         },
         [](Tree& t) {
             InstallerOrchestrator::EnsureInstanceVersionLayout(t.options, "v1", {});
             // The layout step must leave a regular file where the FIFO was.
             EXPECT_TRUE(fs::is_regular_file(t.Instance() / "Version/instance.json"));
         }},
        {"the manifest is a FIFO",
         [](Tree& t) {
             fs::create_directories(t.install / "Setup");
             ::mkfifo((t.install / "Setup/instance-Acme.json").c_str(), 0666);
         },
         [](Tree& t) {
             // Reading a previous manifest that is a FIFO must yield nullopt.
             EXPECT_EQ(InstallManifestWriter::TryReadPrevious((t.install / "Setup/instance-Acme.json").string()),
                       std::nullopt);
         }},
        {"a base app of the bundled seed is a link",
         [](Tree& t) { t.Link(t.AppService() / "BaseApps/Apps/Instance/Default/Applications/Workflow", t.outside); },
         [](Tree& t) {
             // Only the seed's Workflow app is a link. Provisioning must not copy from outside and
             // must name that path.
             InstanceProvisioner::ProvisionBaseApps(t.Instance().string(), "Acme", (t.AppService() / "BaseApps").string(),
                                                    t.Sink(), {});
         },
         "install/Services/Application Service/BaseApps/Apps/Instance/Default/Applications/Workflow"},
        {"the management site's source is a link",
         [](Tree& t) { t.Link(t.AppService() / "BaseSites/ManagementSite/Site", t.outside); },
         [](Tree& t) {
             // Catch keeps a thrown refusal from failing the test, so the named-path check still
             // runs.
             t.Catch([&] {
                 InstanceProvisioner::MaterializeDefaultSite(t.install.string(), t.Instance().string(), "localhost",
                                                            t.Sink(), {});
             });
         },
         "install/Services/Application Service/BaseSites/ManagementSite/Site"},
        {"the template's instance is a link",
         [](Tree& t) { t.Link(t.dir / "template/Apps/Instance/Default", t.outside); },
         [](Tree& t) {
             t.Catch([&] {
                 Setup::Core::Install::TemplateInstanceSeeder().SeedAsync((t.dir / "template").string(),
                                                                          t.install.string(), "Acme", "", "",
                                                                          t.Sink(), {});
             });
         },
         "template/Apps/Instance/Default"},
        {"Sites is a link (site registry entry)",
         [](Tree& t) { t.Link(t.Instance() / "Sites", t.outside); },
         [](Tree& t) { t.Catch([&] { InstanceProvisioner().RegisterManagedDefaultSite(t.Instance().string(), t.Sink()); }); },
         "install/Apps/Instance/Acme/Sites"},
        {"Sites is a link (management site copy)",
         [](Tree& t) { t.Link(t.Instance() / "Sites", t.outside); },
         [](Tree& t) {
             t.Catch([&] {
                 InstanceProvisioner::MaterializeDefaultSite(t.install.string(), t.Instance().string(), "localhost",
                                                            t.Sink(), {});
             });
         },
         "install/Apps/Instance/Acme/Sites"},
        {"Settings is a link",
         [](Tree& t) { t.Link(t.Instance() / "Settings", t.outside); },
         [](Tree& t) {
             // The connection string carries a password, and none of it may land in outside
             // through the linked Settings.
             t.Catch([&] {
                 InstanceProvisioner::WritePlatformDbProvider(t.Instance().string(), "Host=h;Database=d;Password=p",
                                                              t.Sink());
             });
         },
         "install/Apps/Instance/Acme/Settings"},
        {"Version is a link (framework version tree)",
         [](Tree& t) { t.Link(t.Instance() / "Version", t.outside); },
         [](Tree& t) {
             t.Catch([&] {
                 using Setup::Core::Install::FrameworkInstallPaths;
                 // The paths come from FrameworkInstallPaths::Resolve for Acme, so they run
                 // through the linked Version directory.
                 Setup::Core::Install::FrameworkInstallSteps::CreateVersionTree(
                     FrameworkInstallPaths::Resolve(t.install.string(), "Acme"), true);
             });
         },
         "install/Apps/Instance/Acme/Version"},
        {"Version/Current is a link (pool stage)",
         [](Tree& t) { t.Link(t.Instance() / "Version/Current", t.outside); },
         [](Tree& t) {
             // The stage begins on a Nugets path below the linked Current.
             t.Catch([&] { Setup::Core::Install::NuGetPoolStage::Begin((t.Instance() / "Version/Current/Nugets").string()); });
         },
         "install/Apps/Instance/Acme/Version/Current"},
        {"DataProtection-Keys is a link",
         [](Tree& t) { t.Link(t.Instance() / "Settings/DataProtection-Keys", t.outside); },
         [](Tree& t) {
             t.Catch([&] {
                 // The install root is passed as the bound, and the linked keys directory must not
                 // lead to a chown of the files in outside.
                 Setup::Platform::ServiceRegistrar::ChownRecursive(
                     "nobody", (t.Instance() / "Settings/DataProtection-Keys").string(), t.install.string());
             });
         },
         "install/Apps/Instance/Acme/Settings/DataProtection-Keys"},
        {"the Application Service appsettings.json is a link (node id)",
         [](Tree& t) { t.Link(t.AppService() / "appsettings.json", t.outside / "appsettings.json"); },
         [](Tree& t) {
             Setup::Core::Services::FederationFrameworkFacts facts{"v1", t.AppService().string()};
             // The node id is persisted into a linked appsettings.json. The empty NodeId slot in
             // outside/appsettings.json must stay empty.
             Setup::Core::Services::FederationRegistrationStep::TryPersistFederationNodeId(&facts, "n-1", t.Sink(),
                                                                                            t.install.string());
         },
         "install/Services/Application Service/appsettings.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        c.plant(t);
        // The snapshot is taken after planting, so the link itself is not counted as a change.
        const auto before = Snapshot(t.outside);
        c.act(t);
        EXPECT_EQ(Snapshot(t.outside), before);
        // The expected path is built from t.dir, so it matches this case's temporary location.
        if (c.named) { EXPECT_NE(t.said.find((t.dir / c.named).string()), std::string::npos) << t.said; }
    }
}

// The existing instance.json is 0640 and owned by 1234. After the rewrite to v2, both must
// survive, so the file is not recreated with root's defaults.
TEST(AccountTreeLinks, InstanceJsonIsReplacedWholeKeepingOwnerAndMode) {
    Tree t;
    const auto file = t.Instance() / "Version/instance.json";
    Put(file, "{\"Hash\":\"h\"}", 0640);
    ::chown(file.c_str(), 1234, 1234);
    InstallerOrchestrator::EnsureInstanceVersionLayout(t.options, "v2", {});
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_NE(Support::ReadFile(file.string()).find("\"v2\""), std::string::npos);

    // An unreadable file is kept for the operator, readable by root only.
    Put(file, std::string(100000, '[') + std::string(100000, ']'), 0644);
    InstallerOrchestrator::EnsureInstanceVersionLayout(t.options, "v2", {});
    bool copied = false;
    // The copy's name only starts with a fixed prefix, so the directory is scanned for it.
    for (auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with("instance.json.unreadable-")) {
            copied = true;
            ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
            // The copy is 0600 and owned by root, whatever the original's 0644.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_uid, 0u);
        }
    EXPECT_TRUE(copied);
}
