// The store's base apps on an offline install, run by the built binary inside
// the sandbox: the instance store token comes from the environment, the
// store's address, pin and package key from the "appsettings.json" beside the
// binary. Each app lands in the instance's app tree with its receipt, and the
// token shows up nowhere an operator or a log reader could see it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/AppPackageBuilder.h"
#include "support/FrameworkReleaseFixture.h"
#include "support/HeldPort.h"
#include "support/LoopbackAppStore.h"
#include "support/Sandbox.h"
#include "support/TemplateInstall.h"

namespace fs = std::filesystem;
using Setup::Tests::AppPackageBuilder;
using Setup::Tests::LoopbackAppStore;
using Setup::Tests::LoopbackStoreApp;
using Setup::Tests::TestSigningKey;
using TestSupport::RunResult;
using TestSupport::Sandbox;

namespace {

const std::string kToken = "e2e-instance-token-Zq81xV";

// Regular files under a host directory whose bytes hold the text.
std::vector<std::string> FilesHolding(const fs::path& dir, const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return found;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (TestSupport::InCheckout(it->path().string())) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(ec) && TestSupport::ReadWholeFile(it->path().string()).find(text) != std::string::npos)
            found.push_back(it->path().string());
    }
    return found;
}

// Offers the store an app of one version whose package holds an app.xml
// and the file given.
void PublishApp(LoopbackAppStore& store, const TestSigningKey& key, const std::string& name,
                const std::string& version, const std::string& file, const std::string& content) {
    const fs::path work = fs::temp_directory_path() / "base-apps-e2e";
    fs::create_directories(work);
    const auto path = (work / (name + ".ovpck")).string();
    AppPackageBuilder(key)
        .App(name, version)
        .File("app.xml", "<App><SolutionId>{6F9619FF-8B86-D011-B42D-00C04FC964FF}</SolutionId></App>")
        .File(file, content)
        .Write(path);
    LoopbackStoreApp app;
    app.Name = name;
    app.AppKey = "key-" + name;
    app.LatestVersion = version;
    app.Package = TestSupport::ReadWholeFile(path);
    store.Add(std::move(app));
}

// An offline install of the sandbox with the store's address, pin and package
// key (and the Framework settings given) in the appsettings.json beside the
// binary, and the instance store token in the environment.
RunResult InstallWithStore(Sandbox& sb, const LoopbackAppStore& store, const TestSigningKey& key,
                           const nlohmann::ordered_json& framework = nlohmann::ordered_json::object()) {
    nlohmann::ordered_json config = {
        {"Framework", {{"StoreBaseUrl", store.BaseUrl()}}},
        {"SetupCrypto",
         {{"StorePublicKeyBase64", key.SpkiBase64()},
          {"StoreSpkiPinBase64", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}}}};
    config["Framework"].update(framework);
    std::ofstream(sb.BinDir() + "/appsettings.json") << config.dump(2);
    TestSupport::PayloadShape shape;
    fs::create_directories(sb.HostPath("/opt/media"));
    TestSupport::WritePayloadZip(sb.HostPath("/opt/media/payload.zip"), shape);

    std::vector<int> ports;
    {
        // Four loopback ports that nothing listens on once released.
        HeldPort closed(false), a(false), b(false), c(false);
        ports = {closed.port, a.port, b.port, c.port};
    }
    return sb.Run({"--json", "--accept-eula", "--skip-services", "--telemetry-disable", "--install-dir", "/opt/t",
                   "--offline", "--payload", "/opt/media/payload.zip", "--base-url",
                   "http://127.0.0.1:" + std::to_string(ports[0]), "--app-port", std::to_string(ports[1]),
                   "--workflow-port", std::to_string(ports[2]), "--management-port", std::to_string(ports[3])},
                  {.Env = {{"FAKE_DOTNET_RUNTIMES", TestSupport::kHostRuntimes},
                           {"ORVANTIS_INSTANCE_STORE_TOKEN", kToken}}});
}

}  // namespace

TEST(BaseAppsInstall, AnOfflineInstallWithTheTokenInstallsTheStoreAppsAndNeverShowsTheToken) {
    Setup::Tests::NoProxyEnvironment noProxy;
    auto key = TestSigningKey::Generate();
    LoopbackAppStore store;
    for (const auto& [name, version] : {std::pair{"Crm", "2.1.0"}, std::pair{"Ledger", "1.0.3"}})
        PublishApp(store, key, name, version, std::string("bin/") + name + ".dll", std::string("MZ-") + name);

    Sandbox sb;
    // The pin serves an HTTPS store; this store is plain HTTP on loopback,
    // which the installer accepts without one.
    const RunResult r = InstallWithStore(sb, store, key);

    const auto result = r.Result();
    ASSERT_TRUE(result) << r.Stdout << r.Stderr;
    EXPECT_EQ((*result)["code"], "OK") << r.Stdout << r.Stderr;
    EXPECT_EQ(r.ExitCode, 0);
    const auto messages = r.ProgressMessages();
    for (const char* line : {"Base app installed: Crm 2.1.0", "Base app installed: Ledger 1.0.3"})
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line << "\n" << r.Stdout;

    const std::string apps = "/opt/t/Apps/Instance/Default/Applications";
    for (const auto& [name, version] : {std::pair{"Crm", "2.1.0"}, std::pair{"Ledger", "1.0.3"}}) {
        const std::string dir = apps + "/" + name + "/" + version;
        EXPECT_EQ(sb.ReadFile(dir + "/bin/" + name + ".dll"), std::string("MZ-") + name);
        ASSERT_TRUE(sb.Exists(dir + "/.orvantis/verified-install.json")) << dir;
        EXPECT_TRUE(nlohmann::json::parse(sb.ReadFile(dir + "/.orvantis/verified-install.json")).is_object());
    }
    const auto instance = nlohmann::json::parse(sb.ReadFile("/opt/t/Apps/Instance/Default/Version/instance.json"));
    std::vector<std::string> names;
    for (const auto& s : instance["Solutions"]) names.push_back(s.value("SolutionName", ""));
    EXPECT_NE(std::find(names.begin(), names.end(), "Crm"), names.end()) << instance.dump();
    EXPECT_NE(std::find(names.begin(), names.end(), "Ledger"), names.end()) << instance.dump();

    // The store saw the token on both grants: it was really in play.
    EXPECT_EQ(store.GrantCount("key-Crm"), 1u);
    EXPECT_EQ(store.GrantCount("key-Ledger"), 1u);
    for (const auto& grant : store.GrantRequests())
        EXPECT_NE(grant.Header("Authorization").value_or("").find(kToken), std::string::npos);

    EXPECT_EQ(r.Stdout.find(kToken), std::string::npos) << r.Stdout;
    EXPECT_EQ(r.Stderr.find(kToken), std::string::npos) << r.Stderr;
    for (const std::string& dir : {sb.HostPath("/opt/t"), sb.BinDir(), sb.HostPath("/var/log"), sb.HostPath("/tmp")})
        EXPECT_EQ(FilesHolding(dir, kToken), std::vector<std::string>{}) << dir;
}

// The archive limits of the installer's configuration (Framework:Extract*)
// hold for the store's packages too, as the installed binary is wired: an
// app whose file is larger than Framework:ExtractMaxEntryBytes is refused
// before anything of it is written (a warning: the install itself ends OK);
// the app installed before it, within the limit, stays.
TEST(BaseAppsInstall, TheConfiguredArchiveLimitsHoldForTheStorePackages) {
    Setup::Tests::NoProxyEnvironment noProxy;
    auto key = TestSigningKey::Generate();
    LoopbackAppStore store;
    constexpr std::uint64_t kLimit = 1 << 20;
    PublishApp(store, key, "Small", "1.0.0", "bin/data.bin", std::string(1000, 'd'));
    PublishApp(store, key, "Large", "1.0.0", "bin/data.bin", std::string(2 << 20, 'd'));

    Sandbox sb;
    const RunResult r = InstallWithStore(sb, store, key, {{"ExtractMaxEntryBytes", kLimit}});
    const auto result = r.Result();
    ASSERT_TRUE(result) << r.Stdout << r.Stderr;
    EXPECT_EQ((*result)["code"], "OK") << r.Stdout << r.Stderr;
    const auto messages = r.ProgressMessages();
    const auto refusal = std::find_if(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.starts_with("[warn] Base app install failed (non-fatal): ") &&
               m.find("more than the limit of " + std::to_string(kLimit)) != std::string::npos;
    });
    EXPECT_NE(refusal, messages.end()) << r.Stdout;
    const std::string apps = "/opt/t/Apps/Instance/Default/Applications";
    EXPECT_TRUE(sb.Exists(apps + "/Small/1.0.0/bin/data.bin"));
    EXPECT_FALSE(sb.Exists(apps + "/Large/1.0.0/bin/data.bin"));
}
