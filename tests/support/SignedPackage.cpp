/*
 * Signs test manifests with an EC key generated in the process and packs them into ZIP archives.
 * SignBase64 serves both WriteSignedPackage and callers that assemble their own archives.
 */
#include "support/SignedPackage.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "Setup.Crypto/Base64.h"

namespace Setup::Tests {

TestSigningKey TestSigningKey::Generate(const char* curve) {
    TestSigningKey k;
    // Copies of a TestSigningKey share one EVP_PKEY, which EVP_PKEY_free releases when the last
    // copy goes.
    k.key_.reset(EVP_EC_gen(curve), EVP_PKEY_free);
    if (!k.key_) throw std::runtime_error("key generation failed");
    return k;
}

std::vector<std::uint8_t> TestSigningKey::SpkiDer() const {
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself; it is freed once copied into the
    // vector.
    int n = i2d_PUBKEY(key_.get(), &der);
    std::vector<std::uint8_t> out(der, der + n);
    OPENSSL_free(der);
    return out;
}

std::string TestSigningKey::SpkiBase64() const { return Crypto::EncodeBase64(SpkiDer()); }

std::string TestSigningKey::SignBase64(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t length = 0;
    // The first EVP_DigestSign call, with no output buffer, only reports the maximum signature
    // length. The second call writes the signature and sets its actual length, which for a DER
    // ECDSA signature can be shorter, hence the resize.
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw std::runtime_error("signing failed");
    std::vector<std::uint8_t> sig(length);
    if (EVP_DigestSign(ctx.get(), sig.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw std::runtime_error("signing failed");
    sig.resize(length);
    return Crypto::EncodeBase64(sig);
}

void WriteSignedPackage(const std::string& path, const std::string& manifestJson, const TestSigningKey& key,
                        const std::string& signatureEntry, const std::vector<TestSupport::ZipFixtureEntry>& extra) {
    std::vector<TestSupport::ZipFixtureEntry> entries{TestSupport::ZipFile("manifest.json", manifestJson)};
    // The signature covers the exact bytes stored as manifest.json; an empty signatureEntry gives
    // an unsigned package.
    if (!signatureEntry.empty()) entries.push_back(TestSupport::ZipFile(signatureEntry, key.SignBase64(manifestJson)));
    entries.insert(entries.end(), extra.begin(), extra.end());
    TestSupport::WriteZip(path, entries);
}

}  // namespace Setup::Tests
