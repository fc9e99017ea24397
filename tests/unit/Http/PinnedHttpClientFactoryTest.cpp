#include "Setup.Core/Http/Pinning/PinnedHttpClientFactory.h"

#include <gtest/gtest.h>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"

#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"

using namespace Support::Http;
using namespace Setup::Core::Http::Pinning;
using Setup::Tests::LoopbackHttpServer;
using Setup::Tests::TestRequest;
using Setup::Tests::TestResponse;
using Setup::Tests::TestTlsIdentity;

namespace {

class PinnedClientTest : public ::testing::Test {
protected:
    PinnedClientTest() : identity(TestTlsIdentity::Generate()), other(TestTlsIdentity::Generate()), server(identity) {
        server.On("/ping", [](const TestRequest&) { return TestResponse::Text(200, "pong"); });
    }
    Setup::Tests::NoProxyEnvironment noProxy;
    TestTlsIdentity identity;
    TestTlsIdentity other;
    LoopbackHttpServer server;
};

}  // namespace

TEST_F(PinnedClientTest, MatchingKeyIsAcceptedOtherKeyRefused) {
    auto good = PinnedHttpClientFactory::CreatePinnedClient(identity.SpkiSha256);
    ASSERT_TRUE(good->IsPinned());
    EXPECT_EQ(good->Timeout(), std::chrono::seconds(60));
    // Accepted although the chain is untrusted: the pin replaces it.
    EXPECT_EQ(good->Get(server.Url("/ping")).Body, "pong");

    auto bad = PinnedHttpClientFactory::CreatePinnedClient(other.SpkiSha256);
    try {
        bad->Get(server.Url("/ping"));
        FAIL() << "a key that matches no pin must be refused";
    } catch (const HttpRequestException& e) {
        EXPECT_TRUE(e.IsPinMismatch()) << e.what();
    }
    EXPECT_EQ(server.RequestCount("/ping"), 1u);  // the refused client sent nothing
}

TEST_F(PinnedClientTest, MultiPinDropsShortEntries) {
    auto client = PinnedHttpClientFactory::CreatePinnedClientMulti({Pin{}, other.SpkiSha256, identity.SpkiSha256});
    ASSERT_TRUE(client->IsPinned());
    EXPECT_EQ(client->Settings().PinnedSpkiSha256.size(), 2u);
    EXPECT_EQ(client->Get(server.Url("/ping")).Status, 200);
}

TEST_F(PinnedClientTest, CaFileSettingTrustsTheTestCertificate) {
    TempDir dir;
    const std::string ca = (dir / "ca.pem").string();
    identity.WriteCertificate(ca);
    HttpClientSettings settings;
    settings.CaFile = ca;
    HttpClient trusting(settings);
    EXPECT_EQ(trusting.Get(server.Url("/ping")).Body, "pong");
    // Without it the chain is unknown and the ordinary check refuses.
    HttpClient plain;
    EXPECT_THROW(plain.Get(server.Url("/ping")), HttpRequestException);
}

TEST(PinnedHttpClientFactoryTest, MatchesPinAndUnusablePins) {
    auto id = TestTlsIdentity::Generate();
    EXPECT_EQ(PinnedHttpClientFactory::SpkiSha256(id.CertificateDer), id.SpkiSha256);
    EXPECT_TRUE(PinnedHttpClientFactory::MatchesPin(id.CertificateDer, {Pin(32, 1), id.SpkiSha256}));
    EXPECT_FALSE(PinnedHttpClientFactory::MatchesPin(id.CertificateDer, {Pin(32, 1)}));
    EXPECT_FALSE(PinnedHttpClientFactory::MatchesPin({}, {id.SpkiSha256}));

    // Short, long or missing pins give an ordinary client and one warning.
    ::testing::internal::CaptureStderr();
    auto a = PinnedHttpClientFactory::CreatePinnedClient(Pin(31, 0));
    auto b = PinnedHttpClientFactory::CreatePinnedClient(Pin(33, 0));
    auto c = PinnedHttpClientFactory::CreatePinnedClientMulti({Pin{}, Pin(5, 0)});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(a->IsPinned());
    EXPECT_FALSE(b->IsPinned());
    EXPECT_FALSE(c->IsPinned());
    EXPECT_EQ(a->Timeout(), std::chrono::seconds(60));
    EXPECT_EQ(err,
              "[PinnedHttpClientFactory] WARN: SPKI pin unavailable (single-pin-empty); returning unpinned HttpClient. "
              "Dev-only fallback — provision the pin (PinnedKeys.StoreSpki / FrameworkStoreSpki, Sprint 9 Vault Tier 2) "
              "before prod.\n");
}

TEST(PinnedHttpClientFactoryTest, PinSettingText) {
    EXPECT_EQ(HttpClient::PinnedKeySetting({Pin(32, 0)}), "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    auto decoded = PinnedHttpClientFactory::DecodePin("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), 32u);
    EXPECT_FALSE(PinnedHttpClientFactory::DecodePin("not base64!"));
}

// The configured store pin wins over the build's; a value that is not Base64
// of 32 bytes stops the install rather than giving an unpinned client.
TEST(PinnedHttpClientFactoryTest, ConfiguredStorePin) {
    const std::string zeros = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    auto pin = PinnedHttpClientFactory::StorePin(" " + zeros + " ");
    ASSERT_TRUE(pin);
    EXPECT_EQ(*pin, Pin(32, 0));
    for (const char* bad : {"AAAA", "not base64!", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}) {
        try {
            PinnedHttpClientFactory::StorePin(bad);
            ADD_FAILURE() << bad;
        } catch (const Setup::Core::Errors::InstallationAbortedException& e) {
            EXPECT_EQ(e.ErrorCode(), Setup::Core::Errors::SetupErrorCode::SignatureInvalid);
            EXPECT_NE(std::string(e.what()).find("SetupCrypto:StoreSpkiPinBase64"), std::string::npos);
            EXPECT_EQ(std::string(e.what()).find(bad), std::string::npos);
        }
    }
    EXPECT_THROW(Setup::Core::Services::InstallerOrchestrator::BuildFrameworkHttpClient("AAAA"),
                 Setup::Core::Errors::InstallationAbortedException);
    EXPECT_TRUE(Setup::Core::Services::InstallerOrchestrator::BuildFrameworkHttpClient(zeros)->IsPinned());
}
