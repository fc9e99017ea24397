/*
 * Imports a P-256 public key from a DER SubjectPublicKeyInfo and verifies SHA-256 ECDSA signatures
 * with it through OpenSSL's EVP interface. Each entry point clears the OpenSSL error queue, so a
 * message names the error of its own call. The key is held by a shared pointer that frees it with
 * EVP_PKEY_free.
 */
#include "Setup.Crypto/EcdsaP256.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <string>

namespace Setup::Crypto {

namespace {
// Takes the earliest queued OpenSSL error as text and empties the queue, so the next call starts
// clean.
std::string OpenSslError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no further detail";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}
}  // namespace

P256PublicKey::P256PublicKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}

P256PublicKey P256PublicKey::Import(const std::vector<std::uint8_t>& spkiDer) {
    ERR_clear_error();
    if (spkiDer.empty()) throw KeyImportException("the key is empty");
    const unsigned char* p = spkiDer.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spkiDer.size()));
    if (!key) throw KeyImportException("not a DER SubjectPublicKeyInfo (" + OpenSslError() + ")");
    // Wrapping the key before the remaining checks makes every later throw free it.
    P256PublicKey result(key);
    // d2i_PUBKEY moved p past the bytes it parsed, so any bytes left over refuse the key.
    const auto used = static_cast<std::size_t>(p - spkiDer.data());
    if (used != spkiDer.size())
        throw KeyImportException(std::to_string(spkiDer.size() - used) + " bytes follow the SubjectPublicKeyInfo");
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) throw KeyImportException("the key is not an elliptic-curve key");
    char group[64] = {0};
    size_t groupLength = 0;
    // The curve is compared by its OpenSSL group name. A name that does not fit the 64-byte buffer
    // fails the call and refuses the key.
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength) != 1 ||
        std::string(group) != SN_X9_62_prime256v1)
        throw KeyImportException(std::string("the key is on curve '") + group + "', not P-256");
    return result;
}

bool P256PublicKey::Verify(std::string_view message, const std::vector<std::uint8_t>& derSignature) const {
    // An empty signature is false at once, without starting a digest.
    if (derSignature.empty()) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx) throw std::bad_alloc();
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) {
        ERR_clear_error();
        throw std::runtime_error("ECDSA verification could not be started.");
    }
    // OpenSSL re-encodes the parsed signature and refuses it unless the
    // bytes are identical, so only strict DER verifies.
    int rc = EVP_DigestVerify(ctx.get(), derSignature.data(), derSignature.size(),
                              reinterpret_cast<const unsigned char*>(message.data()), message.size());
    ERR_clear_error();
    return rc == 1;
}

}  // namespace Setup::Crypto
