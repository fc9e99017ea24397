#pragma once
// Settings of package verification and key retrieval ("SetupCrypto" section
// of the setup configuration file). Tokens held here are secrets: they are
// never logged, shown or written to machine output.
#include <string>

namespace Setup::Crypto {

struct SetupCryptoOptions {
    bool UseVault = false;
    std::string VaultAddress;
    std::string VaultToken;
    std::string VaultSecretPath;
    std::string FallbackPublicKeyBase64;
    // Base64 DER SubjectPublicKeyInfo of the store's ECDSA P-256 package key;
    // empty means no key is pinned.
    std::string StorePublicKeyBase64;
    // Base64 of the SHA-256 digest of the store server's SubjectPublicKeyInfo
    // ("StoreSpkiPinBase64"); empty means the pin this build was made with.
    std::string StoreSpkiPinBase64;
    std::string BearerTokenVaultPath;
    std::string FallbackFrameworkBearerToken;
};

}  // namespace Setup::Crypto
