#pragma once
// ECDSA over the P-256 curve with SHA-256 (OpenSSL 3 EVP): the key is a DER
// SubjectPublicKeyInfo, the signature a DER sequence of r and s.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace Setup::Crypto {

// A key that is not exactly one P-256 SubjectPublicKeyInfo.
class KeyImportException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class P256PublicKey {
public:
    // Exactly one DER SubjectPublicKeyInfo of an EC key on P-256 with nothing
    // after it; throws KeyImportException otherwise.
    static P256PublicKey Import(const std::vector<std::uint8_t>& spkiDer);

    // Whether derSignature is a valid signature of message. A signature that
    // is not strict DER (other length forms, padding, trailing bytes) is
    // refused as invalid.
    bool Verify(std::string_view message, const std::vector<std::uint8_t>& derSignature) const;

private:
    explicit P256PublicKey(EVP_PKEY* key);
    std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace Setup::Crypto
