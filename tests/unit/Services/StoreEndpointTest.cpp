#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Setup.Core/Install/Framework/FrameworkDownloader.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Support/Cancellation.h"
#include "support/LoopbackHttpServer.h"

using Setup::Core::Install::FrameworkDownloader;
using Setup::Core::Input::InstallationOptions;
using Setup::Core::Services::InstallerOrchestrator;
using Setup::Tests::LoopbackHttpServer;
using Setup::Tests::TestRequest;
using Setup::Tests::TestResponse;
using Setup::Tests::TestTlsIdentity;

namespace {

const std::string Key124 = std::string(120, 'A') + "AQ==";

struct KeyRun {
    std::vector<std::string> lines;
    std::string key;
};

KeyRun Resolve(const InstallationOptions& o, const std::optional<std::string>& base,
            const std::optional<TestTlsIdentity>& trust = std::nullopt, std::stop_token cancellation = {}) {
    InstallerOrchestrator::Collaborators with;
    with.CreateStoreClient = [trust](const auto&) {
        Support::Http::HttpClientSettings s;
        if (trust) s.PinnedSpkiSha256 = {trust->SpkiSha256};
        return std::make_unique<Support::Http::HttpClient>(s);
    };
    KeyRun r;
    r.key = InstallerOrchestrator::ResolveInstanceStorePublicKeyAsync(
        o, base, [&](const std::string& l) { r.lines.push_back(l); }, with, cancellation);
    return r;
}

TestResponse Catalog(const TestRequest&) {
    return TestResponse::Json(200, R"({"success":true,"data":{"apps":[],"StorePackagePublicKeyBase64":")" + Key124 + "\"}}");
}

}  // namespace

TEST(StoreEndpointTest, StoreBaseUrl) {
    InstallationOptions o;
    o.Framework.StoreBaseUrl = "https://store.example.test//";
    EXPECT_EQ(InstallerOrchestrator::ResolveStoreBaseUrl(o), "https://store.example.test");
    o.Framework.StoreBaseUrl = "  ";
    EXPECT_THROW(InstallerOrchestrator::ResolveStoreBaseUrl(o), std::invalid_argument);
}

TEST(StoreEndpointTest, OverrideThenPinThenNothingToAsk) {
    Setup::Tests::NoProxyEnvironment noProxy;
    LoopbackHttpServer server;
    server.OnAny(Catalog);
    InstallationOptions o;
    o.Mode = "dev";
    o.BaseAppInstall.PublicKeyOverrideBase64 = "  OVERRIDE  ";
    o.SetupCrypto.StorePublicKeyBase64 = "PIN";
    KeyRun r = Resolve(o, server.BaseUrl());
    EXPECT_EQ(r.key, "OVERRIDE");
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "Update:StorePublicKeyBase64 \xE2\x86\x90 BaseAppInstall:PublicKeyOverrideBase64 (operator override)."}));

    o.BaseAppInstall.PublicKeyOverrideBase64.reset();
    r = Resolve(o, server.BaseUrl());
    EXPECT_EQ(r.key, "PIN");
    EXPECT_EQ(server.Requests().size(), 0u);

    o.SetupCrypto.StorePublicKeyBase64 = "";
    r = Resolve(o, std::nullopt);
    EXPECT_EQ(r.key, "");
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "[warn] No Store package public key available and no Store base URL to ask \xE2\x80\x94 "
                           "Update:StorePublicKeyBase64 omitted; marketplace Install will fail until it is set."}));
    EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(StoreEndpointTest, CatalogKeyFromALoopbackStoreInDevModeOnly) {
    Setup::Tests::NoProxyEnvironment noProxy;
    LoopbackHttpServer server;
    server.OnAny(Catalog);
    InstallationOptions o;
    o.Mode = " Dev ";
    KeyRun r = Resolve(o, server.BaseUrl());
    EXPECT_EQ(r.key, Key124);
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "Fetching Store package public key from " + server.BaseUrl() +
                               "/api/instance/baseapps (anonymous)",
                           "Update:StorePublicKeyBase64 \xE2\x86\x90 Store catalog (len=124)."}));
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].Path, "/api/instance/baseapps");
    EXPECT_FALSE(server.Requests()[0].Header("Authorization"));

    // Outside mode dev plain HTTP is not asked at all; credentials never show.
    o.Mode = "prod";
    const std::string withCredentials = "http://user:s3cret@127.0.0.1:" + std::to_string(server.Port());
    r = Resolve(o, withCredentials);
    EXPECT_EQ(r.key, "");
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].rfind("[warn] Store package public key not requested from http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(r.lines[0].find("s3cret"), std::string::npos);
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(StoreEndpointTest, CatalogKeyOverPinnedHttpsAndNoRedirectFollowed) {
    Setup::Tests::NoProxyEnvironment noProxy;
    auto identity = TestTlsIdentity::Generate();
    LoopbackHttpServer tls(identity);
    LoopbackHttpServer plain;
    plain.OnAny(Catalog);
    InstallationOptions o;
    o.Mode = "prod";

    tls.OnAny(Catalog);
    KeyRun r = Resolve(o, tls.BaseUrl() + "/", identity);
    EXPECT_EQ(r.key, Key124);

    // A redirect to plain HTTP is an answer without a key, not a new request.
    tls.OnAny([&](const TestRequest&) {
        return TestResponse{302, {{"Location", plain.Url("/api/instance/baseapps")}}, ""};
    });
    r = Resolve(o, tls.BaseUrl(), identity);
    EXPECT_EQ(r.key, "");
    EXPECT_EQ(plain.Requests().size(), 0u);
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[1], "[warn] Store package public key lookup returned HTTP 302 at " + tls.BaseUrl() +
                              "/api/instance/baseapps \xE2\x80\x94 Update:StorePublicKeyBase64 left unset.");
    EXPECT_EQ(r.lines[2], "[warn] Update:StorePublicKeyBase64 omitted \xE2\x80\x94 the instance installs and runs, but "
                          "marketplace Install stays unavailable until the key is set.");
}

TEST(StoreEndpointTest, CatalogFailuresAreWarnings) {
    Setup::Tests::NoProxyEnvironment noProxy;
    LoopbackHttpServer server;
    InstallationOptions o;
    o.Mode = "dev";
    server.OnAny([](const TestRequest&) { return TestResponse::Json(200, R"({"data":{"apps":[]}})"); });
    KeyRun r = Resolve(o, server.BaseUrl());
    EXPECT_EQ(r.key, "");
    EXPECT_EQ(r.lines.at(1), "[warn] Store at " + server.BaseUrl() +
                                 "/api/instance/baseapps advertised no package public key \xE2\x80\x94 "
                                 "Update:StorePublicKeyBase64 left unset (marketplace Install will need it set "
                                 "manually).");

    const int closedPort = server.Port();
    server.Stop();
    r = Resolve(o, "http://127.0.0.1:" + std::to_string(closedPort));
    EXPECT_EQ(r.key, "");
    EXPECT_EQ(r.lines.at(1).rfind("[warn] Store package public key lookup failed (non-fatal): The request GET "
                                  "http://127.0.0.1:",
                                  0),
              0u)
        << r.lines.at(1);
}

// A catalog that never answers: the caller's stop ends the lookup at once
// (the install stops); otherwise it is a warning after its own 15 s.
TEST(StoreEndpointTest, ASilentCatalogEndsByTheCallersStopOrItsOwnTimeOut) {
    Setup::Tests::NoProxyEnvironment noProxy;
    LoopbackHttpServer server;
    server.OnAny([](const TestRequest&) {
        TestResponse silent = TestResponse::Json(200, "{}");
        silent.Delay = std::chrono::seconds(60);
        return silent;
    });
    InstallationOptions o;
    o.Mode = "dev";

    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(Resolve(o, server.BaseUrl(), std::nullopt, stop.get_token()), Support::OperationCanceledException);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    KeyRun r = Resolve(o, server.BaseUrl());
    EXPECT_EQ(r.key, "");
    EXPECT_EQ(r.lines.at(1), "[warn] Store package public key lookup timed out after 15 s at " + server.BaseUrl() +
                                 "/api/instance/baseapps \xE2\x80\x94 Update:StorePublicKeyBase64 left unset.");
}

TEST(StoreEndpointTest, ReadStorePublicKeyForms) {
    struct Case {
        std::string json;
        std::optional<std::string> key;
    } cases[] = {
        {R"({"storePackagePublicKeyBase64":" K1 "})", "K1"},
        {R"({"STOREPACKAGEPUBLICKEYBASE64":5,"storepackagepublickeybase64":"K2"})", "K2"},
        {R"({"storePackagePublicKeyBase64":"","data":{"storePackagePublicKeyBase64":"K3"}})", "K3"},
        {R"({"data":"x","Data":{"storePackagePublicKeyBase64":"K4"}})", "K4"},
        {R"([{"storePackagePublicKeyBase64":"K"}])", std::nullopt},
        {R"({"storePackagePublicKeyBase64":"K",})", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FrameworkDownloader::ReadStorePublicKey(c.json), c.key) << c.json;
}
