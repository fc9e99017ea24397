#include "TestPaths.h"
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "Setup.Crypto/Base64.h"
#include "Setup.Crypto/EcdsaP256.h"

using namespace Setup::Crypto;
namespace fs = std::filesystem;

namespace {
std::vector<std::uint8_t> FromHex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<std::uint8_t> SpkiOfNewKey(const char* curve) {
    EVP_PKEY* key = EVP_EC_gen(curve);
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key, &der);
    std::vector<std::uint8_t> out(der, der + n);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return out;
}
}  // namespace

// Every vector file of the outside ECDSA samples: each test's verdict must be
// the expected one ("acceptable" vectors, where a file has them, are refused:
// only strict DER signatures over P-256 keys verify).
TEST(EcdsaP256, OutsideVectorsGetTheirExpectedVerdicts) {
    const fs::path dir = fs::path(SETUP_TEST_DATA_DIR) / "ecdsa";
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    size_t files = 0, checked = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".json") continue;
        ++files;
        std::ifstream in(entry.path());
        auto doc = nlohmann::json::parse(in);
        for (const auto& group : doc.at("testGroups")) {
            std::optional<P256PublicKey> key;
            try {
                key = P256PublicKey::Import(FromHex(group.at("publicKeyDer").get<std::string>()));
            } catch (const KeyImportException&) {
            }
            for (const auto& test : group.at("tests")) {
                const std::string result = test.at("result");
                const auto msg = FromHex(test.at("msg").get<std::string>());
                const bool verified =
                    key && key->Verify(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()),
                                       FromHex(test.at("sig").get<std::string>()));
                EXPECT_EQ(verified, result == "valid")
                    << entry.path().filename() << " tcId " << test.at("tcId") << " (" << result << ") "
                    << test.value("comment", "");
                ++checked;
            }
        }
    }
    EXPECT_GT(files, 0u);
    EXPECT_GT(checked, 0u);
}

TEST(EcdsaP256, ImportTakesExactlyOneP256Key) {
    auto p256 = SpkiOfNewKey("P-256");
    EXPECT_NO_THROW(P256PublicKey::Import(p256));

    auto trailing = p256;
    trailing.push_back(0);
    EXPECT_THROW(P256PublicKey::Import(trailing), KeyImportException);
    EXPECT_THROW(P256PublicKey::Import(SpkiOfNewKey("P-384")), KeyImportException);
    EXPECT_THROW(P256PublicKey::Import(std::vector<std::uint8_t>(32, 7)), KeyImportException);
    EXPECT_THROW(P256PublicKey::Import({}), KeyImportException);
    auto cut = p256;
    cut.resize(cut.size() - 1);
    EXPECT_THROW(P256PublicKey::Import(cut), KeyImportException);
}

TEST(Base64Strict, AcceptsOnlyCanonicalText) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"", true, {}},
        {"TQ==", true, {'M'}},
        {"TWE=", true, {'M', 'a'}},
        {"TWFu", true, {'M', 'a', 'n'}},
        {"+/8=", true, {0xfb, 0xff}},
        {"TQ", false, {}},           // padding missing
        {"TR==", false, {}},         // unused bits set
        {"TQ==TQ==", false, {}},     // padding inside
        {"T Q==", false, {}},        // white space inside
        {"TWFu\n", false, {}},       // trailing line end
        {"-_8=", false, {}},         // URL alphabet
        {"TQ===", false, {}},
        {"====", false, {}},
    };
    for (const auto& c : cases) {
        std::string error;
        auto bytes = DecodeBase64Strict(c.text, &error);
        EXPECT_EQ(bytes.has_value(), c.ok) << '"' << c.text << '"';
        if (c.ok && bytes) { EXPECT_EQ(*bytes, c.bytes) << c.text; }
        if (!c.ok) { EXPECT_FALSE(error.empty()) << c.text; }
    }
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(DecodeBase64Strict(EncodeBase64(all)), all);
}
