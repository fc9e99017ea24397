#pragma once
// Framework packages (".ovpck" ZIP archives) for tests, signed with a key
// made in the test: "manifest.json" and the Base64 DER ECDSA P-256 signature
// over its exact bytes in "manifest.sig.store".
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/ZipWriter.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace Setup::Tests {

class TestSigningKey {
public:
    // A new key pair on the named curve ("P-256", "P-384").
    static TestSigningKey Generate(const char* curve = "P-256");
    std::vector<std::uint8_t> SpkiDer() const;
    std::string SpkiBase64() const;
    // Base64 of the DER signature of SHA-256 over message.
    std::string SignBase64(std::string_view message) const;

private:
    std::shared_ptr<EVP_PKEY> key_;
};

// A package holding the manifest, its signature (when signatureEntry is not
// empty) and the extra entries.
void WriteSignedPackage(const std::string& path, const std::string& manifestJson, const TestSigningKey& key,
                        const std::string& signatureEntry = "manifest.sig.store",
                        const std::vector<TestSupport::ZipFixtureEntry>& extra = {});

}  // namespace Setup::Tests
