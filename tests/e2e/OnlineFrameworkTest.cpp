// The framework from the store, as a new operator's automation would run it:
// the built binary in the sandbox, a loopback HTTPS store whose pin, address
// and package key sit in the "appsettings.json" beside the binary, NuGet
// feeds for what the release leaves to them (one over HTTPS, trusted through
// the system's certificate authorities), and the payload beside the
// binary when the store does not answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/FrameworkReleaseFixture.h"
#include "support/HeldPort.h"
#include "support/LoopbackNuGetFeed.h"
#include "support/LoopbackStore.h"
#include "support/Sandbox.h"
#include "support/SignedFrameworkRelease.h"
#include "support/TemplateInstall.h"

using Setup::Tests::LoopbackStore;
using Setup::Tests::SignedFrameworkRelease;
using Setup::Tests::TestSigningKey;
using TestSupport::Sandbox;

namespace {

// Install root for every run in this file; kInstance is the default instance below it.
const std::string kDir = "/opt/orvantis-online";
const std::string kInstance = kDir + "/Apps/Instance/Default";

// Builds the argument list with fresh ports on every call, and points --base-url at a port nothing
// listens on. extra is appended last, e.g. {"--force"} for a rerun.
std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    HeldPort closed(false), a(false), b(false), c(false);
    std::vector<std::string> args = {"--json",          "--accept-eula", "--skip-services", "--telemetry-disable",
                                     "--install-dir",   kDir,            "--base-url",
                                     "http://127.0.0.1:" + std::to_string(closed.port),
                                     "--app-port",      std::to_string(a.port),
                                     "--workflow-port", std::to_string(b.port),
                                     "--management-port", std::to_string(c.port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Writes the store address, API path, signing key and SPKI pin into appsettings.json beside the
// binary. update() merges framework into the "Framework" section, so FeedBaseUrl and FeedApiKey
// are added and any equal key is overwritten. The default empty object leaves only the store
// entries.
void WriteConfig(const Sandbox& sb, const LoopbackStore& store, const TestSigningKey& key,
                 const nlohmann::ordered_json& framework = nlohmann::ordered_json::object()) {
    nlohmann::ordered_json config = {
        {"Framework", {{"StoreBaseUrl", store.BaseUrl()}, {"StoreApiPath", store.ApiPath()}}},
        {"SetupCrypto", {{"StorePublicKeyBase64", key.SpkiBase64()}, {"StoreSpkiPinBase64", store.PinBase64()}}}};
    config["Framework"].update(framework);
    // The temporary stream is flushed and closed at the end of this statement, before any run
    // reads the file.
    std::ofstream(sb.BinDir() + "/appsettings.json") << config.dump(2);
}

// Looks inside the sandbox for any /tmp entry whose name contains "orvantis-setup". The -a flag
// also lists names that begin with a dot.
bool HasWorkArea(const Sandbox& sb) {
    auto r = sb.Shell("ls -a /tmp");
    return r.Stdout.find("orvantis-setup") != std::string::npos;
}

}  // namespace

TEST(OnlineFramework, InstallsTheStoreReleaseWithFeedPackagesPoolHostDirectoriesAndMarkers) {
    Setup::Tests::NoProxyEnvironment noProxy;
    LoopbackStore store;
    auto key = TestSigningKey::Generate();
    SignedFrameworkRelease release;
    // The Framework package carries neither of its packages: the platform's
    // own comes from the keyed private feed, the foreign one from the public
    // container.
    auto& files = release.Package("Framework").Files;
    // Erase-remove drops every file under NuGetPackages/ from the Framework package, so setup has
    // to fetch those packages from the feeds.
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](auto& f) { return f.Name.rfind("NuGetPackages/", 0) == 0; }),
                files.end());
    // Recomputed after the removal, so the published checksums describe the trimmed file list.
    release.RefreshChecksums("Framework");
    release.PublishAll(store, key);
    // The public container answers over HTTPS with a certificate that only
    // the system's certificate authorities vouch for (the sandbox's copy of
    // them, which trusts this test's own authority).
    const auto authority = Setup::Tests::TestTlsIdentity::Generate();
    // keyed is the private feed without TLS; open serves HTTPS with a certificate issued by
    // authority.
    Setup::Tests::LoopbackNuGetFeed keyed, open(authority);
    ASSERT_EQ(open.BaseUrl().rfind("https://", 0), 0u);
    // Newtonsoft.Json goes to the public feed under /v3/flat2; every other package goes to the
    // keyed feed under /flat2.
    for (auto& n : release.Nupkgs())
        (n.Id == "Newtonsoft.Json" ? open.Add("/v3/flat2", n.Id, n.Version, n.Bytes) : keyed.Add("/flat2", n.Id, n.Version, n.Bytes));
    Sandbox sb;
    // Opened in append mode, so the sandbox's existing bundle stays and only this test's authority
    // is added.
    std::ofstream(sb.HostPath("/etc/ssl/certs/ca-certificates.crt"), std::ios::app) << "\n" << authority.CertificatePem;
    const std::string feedKey = "feed-key-e2e-secret";
    WriteConfig(sb, store, key, {{"FeedBaseUrl", keyed.BaseUrl()}, {"FeedApiKey", feedKey}});

    // The public feed reaches setup only through this environment variable; the keyed feed and its
    // key come from appsettings.json.
    auto r = sb.Run(Args(), {.Env = {{"FAKE_DOTNET_RUNTIMES", TestSupport::kHostRuntimes},
                                     {"ORVANTIS_NUGET_PUBLIC_FEED", open.Url("/v3/")}}});
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    auto result = r.Result();
    ASSERT_TRUE(result) << r.Stdout;
    EXPECT_EQ((*result)["code"], "OK");
    EXPECT_NE(r.Stdout.find("Framework installed: v1.02.0"), std::string::npos) << r.Stdout;
    EXPECT_TRUE(sb.Exists(kInstance + "/Version/Current/Nugets/NugetLibs/Orvantis.Gate/1.02.0/Orvantis.Gate.dll"));
    EXPECT_TRUE(sb.Exists(kDir + "/Services/Application Service/Orvantis.ApplicationService.dll"));
    EXPECT_TRUE(sb.Exists(kDir + "/Services/Workflow Service/Orvantis.WorkflowService.dll"));
    EXPECT_TRUE(sb.Exists(kDir + "/Web/Orvantis.WebPortal.dll"));
    EXPECT_TRUE(sb.Exists(kInstance + "/Version/Current/pool-manifest.json"));
    EXPECT_EQ(sb.ReadFile(kInstance + "/Version/active-framework.txt"), "v1.02.0");
    auto marker = nlohmann::json::parse(sb.ReadFile(kInstance + "/Version/framework.version"));
    EXPECT_EQ(marker["categories"].size(), 4u);
    // One download per category, matching the four categories in the marker.
    EXPECT_EQ(store.Requests("Download").size(), 4u);

    // The key went to the keyed feed only, and was never shown.
    ASSERT_EQ(keyed.Requests().size(), 1u);
    EXPECT_EQ(keyed.Requests()[0].Header("X-NuGet-ApiKey"), feedKey);
    ASSERT_EQ(open.Requests().size(), 1u);
    EXPECT_FALSE(open.Requests()[0].Header("X-NuGet-ApiKey"));
    EXPECT_EQ(r.Stdout.find(feedKey), std::string::npos);
    EXPECT_EQ(r.Stderr.find(feedKey), std::string::npos);
    EXPECT_FALSE(HasWorkArea(sb));
}

TEST(OnlineFramework, AWrongPackageKeyStopsWithSetupErrorOneAndInstallsNothing) {
    Setup::Tests::NoProxyEnvironment noProxy;
    LoopbackStore store;
    auto key = TestSigningKey::Generate();
    SignedFrameworkRelease release;
    // The release is signed with a different key than the one written into the config, so
    // verification must fail with SETUP-E001 before anything is installed.
    release.PublishAll(store, TestSigningKey::Generate());
    Sandbox sb;
    WriteConfig(sb, store, key);

    auto r = sb.Run(Args(), {.Env = {{"FAKE_DOTNET_RUNTIMES", TestSupport::kHostRuntimes}}});
    EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
    auto result = r.Result();
    ASSERT_TRUE(result) << r.Stdout;
    EXPECT_EQ((*result)["code"], "INSTALL_ERROR");
    // The error must begin with the "SETUP-E001: Framework: " prefix; the rest of the text is not
    // checked.
    EXPECT_EQ((*result)["error"].get<std::string>().rfind("SETUP-E001: Framework: ", 0), 0u) << (*result)["error"];
    EXPECT_FALSE(sb.Exists(kDir + "/Services"));
    EXPECT_FALSE(sb.Exists(kDir + "/Web"));
    EXPECT_FALSE(sb.Exists(kInstance + "/Version/framework.version"));
    EXPECT_FALSE(HasWorkArea(sb));
}

TEST(OnlineFramework, AStoreThatDoesNotAnswerFallsBackToThePayloadBesideTheBinary) {
    Setup::Tests::NoProxyEnvironment noProxy;
    Sandbox sb;
    HeldPort closed(false);
    // The store address points at a port nothing listens on, and neither an API path nor a pin is
    // given. The only way to succeed is the payload.zip written beside the binary.
    nlohmann::ordered_json config = {
        {"Framework", {{"StoreBaseUrl", "https://127.0.0.1:" + std::to_string(closed.port)}}},
        {"SetupCrypto", {{"StorePublicKeyBase64", TestSigningKey::Generate().SpkiBase64()}}}};
    std::ofstream(sb.BinDir() + "/appsettings.json") << config.dump(2);
    TestSupport::WritePayloadZip(sb.BinDir() + "/payload.zip");

    auto r = sb.Run(Args(), {.Env = {{"FAKE_DOTNET_RUNTIMES", TestSupport::kHostRuntimes}}});
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    EXPECT_EQ((*r.Result())["code"], "OK");
    const auto messages = r.ProgressMessages();
    auto fallback = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
        // The fallback message starts with the wrapped store error; the text that follows is
        // checked separately below.
        return m.rfind("Store unreachable (SETUP-E006: Framework download orchestration failed: ", 0) == 0;
    });
    ASSERT_NE(fallback, messages.end()) << r.Stdout;
    EXPECT_NE(fallback->find("); trying offline payload.zip \xE2\x80\x94 it is not signature-checked: its packages are "
                             "checked only against the digests of its own manifest.json"),
              std::string::npos)
        << *fallback;
    EXPECT_NE(r.Stdout.find("Framework installed (offline): v1.02.0"), std::string::npos) << r.Stdout;
    auto marker = nlohmann::json::parse(sb.ReadFile(kInstance + "/Version/framework.version"));
    EXPECT_EQ(marker["source"], "offline-installed");
    EXPECT_FALSE(HasWorkArea(sb));
}

TEST(OnlineFramework, ADownloadCutPartWayResumesWithARangeOnTheNextRunInsteadOfFallingBackToThePayload) {
    Setup::Tests::NoProxyEnvironment noProxy;
    LoopbackStore store;
    auto key = TestSigningKey::Generate();
    SignedFrameworkRelease release;
    release.PublishAll(store, key);
    constexpr size_t kCut = 200;
    // The first run's download is cut after kCut bytes. The rerun is expected to resume with
    // "bytes=200-".
    store.QueueCut(kCut);
    Sandbox sb;
    WriteConfig(sb, store, key);
    // An older payload beside the binary must not replace the cut release.
    TestSupport::WritePayloadZip(sb.BinDir() + "/payload.zip");
    const TestSupport::RunOptions env{.Env = {{"FAKE_DOTNET_RUNTIMES", TestSupport::kHostRuntimes}}};

    auto cut = sb.Run(Args(), env);
    EXPECT_EQ(cut.ExitCode, 1) << cut.Stdout << cut.Stderr;
    // An interrupted download must not fall back to the older payload beside the binary. The run
    // fails, and no offline install is reported.
    EXPECT_NE(cut.Stdout.find("[warn] Not falling back to "), std::string::npos) << cut.Stdout;
    // A rerun without --force would stop at the partial install it left.
    EXPECT_NE(cut.Stdout.find(" is continued when setup is run again with --force "), std::string::npos) << cut.Stdout;
    EXPECT_EQ(cut.Stdout.find("Framework installed (offline)"), std::string::npos) << cut.Stdout;
    // The partial download stays in the work area as a ".ovpck.part" file, which the next run
    // resumes from.
    auto kept = sb.Shell("ls /tmp/orvantis-setup/framework");
    EXPECT_NE(kept.Stdout.find(".ovpck.part"), std::string::npos) << kept.Stdout;
    // The "\n" anchors the match to a full name ending in ".ovpck", so ".ovpck.part" does not
    // match.
    EXPECT_EQ(kept.Stdout.find(".ovpck\n"), std::string::npos) << "finished downloads are not kept: " << kept.Stdout;
    // Only requests made after this index belong to the resumed run.
    const size_t firstRun = store.Requests("Download").size();

    auto resumed = sb.Run(Args({"--force"}), env);
    ASSERT_EQ(resumed.ExitCode, 0) << resumed.Stdout << resumed.Stderr;
    EXPECT_NE(resumed.Stdout.find("Framework installed: v1.02.0"), std::string::npos) << resumed.Stdout;
    const auto requests = store.Requests("Download");
    std::vector<std::string> ranges;
    // Only requests carrying a Range header are collected. Exactly one is expected: the resumed
    // cut download.
    for (size_t i = firstRun; i < requests.size(); ++i)
        if (auto range = requests[i].Header("Range")) ranges.push_back(*range);
    EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(kCut) + "-"});
    // Finished downloads were not kept, so the rerun fetches every category again, one request
    // each, with only the cut one resumed by range.
    EXPECT_EQ(requests.size() - firstRun, SignedFrameworkRelease::Categories().size());
    EXPECT_FALSE(HasWorkArea(sb)) << "the kept downloads go after a successful install";
}
