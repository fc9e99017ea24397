/*
 * Builds HTTP clients pinned to SHA-256 digests of a server's SubjectPublicKeyInfo, computes such
 * a digest from a DER certificate with OpenSSL, and reads the store pin from configuration or the
 * build. StorePin and DecodePin turn Base64 text into a 32-byte pin. CreatePinnedClient and
 * CreatePinnedClientMulti keep only 32-byte pins and hand them to the client settings; with none
 * left they fall back to CreateUnpinnedWithWarning. The only shared state is a process-wide flag
 * that limits the fallback warning to one line per process.
 */
#include "Setup.Core/Http/Pinning/PinnedHttpClientFactory.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Crypto/Base64.h"
#include "Support/Text.h"

#ifndef SETUP_STORE_SPKI_PIN
#define SETUP_STORE_SPKI_PIN ""
#endif

namespace Setup::Core::Http::Pinning {

namespace {

// Set by the first unpinned fallback; exchange makes exactly one caller print, even across
// threads.
std::atomic<bool> warned{false};

// Both pinned paths share this; the pins are moved into the settings, and the HttpClient applies
// them.
std::unique_ptr<Support::Http::HttpClient> PinnedTo(std::vector<Pin> pins) {
    Support::Http::HttpClientSettings settings;
    settings.Timeout = PinnedHttpClientFactory::ClientTimeout;
    settings.PinnedSpkiSha256 = std::move(pins);
    return std::make_unique<Support::Http::HttpClient>(std::move(settings));
}

}  // namespace

std::unique_ptr<Support::Http::HttpClient> PinnedHttpClientFactory::CreatePinnedClient(const std::optional<Pin>& pin) {
    // A pin of the wrong length, such as 31 bytes, is treated like no pin at all.
    if (!pin || pin->size() != PinLength) return CreateUnpinnedWithWarning("single-pin-empty");
    return PinnedTo({*pin});
}

std::unique_ptr<Support::Http::HttpClient> PinnedHttpClientFactory::CreatePinnedClientMulti(const std::vector<Pin>& pins) {
    std::vector<Pin> usable;
    // For example, {32-byte pin, 20-byte pin} yields a client pinned to the first only.
    for (const auto& p : pins)
        if (p.size() == PinLength) usable.push_back(p);
    if (usable.empty()) return CreateUnpinnedWithWarning("multi-pin-empty");
    return PinnedTo(std::move(usable));
}

std::unique_ptr<Support::Http::HttpClient> PinnedHttpClientFactory::CreateUnpinnedWithWarning(const std::string& reason) {
    // exchange returns the earlier value, which is false only on the first call.
    if (!warned.exchange(true)) {
        std::string line = "[PinnedHttpClientFactory] WARN: SPKI pin unavailable (" + reason +
                           "); returning unpinned HttpClient. Dev-only fallback — provision the pin "
                           "(PinnedKeys.StoreSpki / FrameworkStoreSpki, Sprint 9 Vault Tier 2) before prod.\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    // Same timeout as a pinned client, but no pins.
    Support::Http::HttpClientSettings settings;
    settings.Timeout = ClientTimeout;
    return std::make_unique<Support::Http::HttpClient>(std::move(settings));
}

Pin PinnedHttpClientFactory::SpkiSha256(const std::vector<std::uint8_t>& certificateDer) {
    if (certificateDer.empty()) return {};
    const unsigned char* p = certificateDer.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size()));
    if (!cert) return {};
    unsigned char* spki = nullptr;
    // On success, i2d allocates the DER key into spki; a length of 0 or less leaves the digest
    // empty.
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
    Pin digest;
    if (len > 0) {
        // Sized for the largest digest, then cut to what EVP_Digest reports (32 bytes for
        // SHA-256).
        digest.resize(EVP_MAX_MD_SIZE);
        unsigned int size = 0;
        if (EVP_Digest(spki, static_cast<size_t>(len), digest.data(), &size, EVP_sha256(), nullptr) == 1)
            digest.resize(size);
        else
            digest.clear();
    }
    OPENSSL_free(spki);
    X509_free(cert);
    return digest;
}

bool PinnedHttpClientFactory::MatchesPin(const std::vector<std::uint8_t>& certificateDer,
                                         const std::vector<Pin>& pins) {
    Pin digest = SpkiSha256(certificateDer);
    // An unreadable certificate returns here, before any pin is compared.
    if (digest.empty()) return false;
    for (const auto& pin : pins)
        if (pin == digest) return true;
    return false;
}

std::optional<Pin> PinnedHttpClientFactory::DecodePin(const std::string& base64) {
    std::string text = Support::Text::Trim(base64);
    if (text.empty()) return std::nullopt;
    return Crypto::DecodeBase64Strict(text);
}

std::optional<Pin> PinnedHttpClientFactory::StorePin(const std::string& configuredBase64) {
    const bool configured = !Support::Text::IsBlank(configuredBase64);
    // A configured value wins; a blank one falls back to the build setting.
    const std::string text = Support::Text::Trim(configured ? configuredBase64 : std::string(SETUP_STORE_SPKI_PIN));
    if (text.empty()) return std::nullopt;
    auto pin = DecodePin(text);
    // Bad Base64 and a wrong length both abort; only blank text on both sides gives an absent pin.
    if (!pin || pin->size() != PinLength)
        throw Errors::InstallationAbortedException(
            Errors::SetupErrorCode::SignatureInvalid,
            std::string("The store pin ") +
                (configured ? "SetupCrypto:StoreSpkiPinBase64" : "of this build (SETUP_STORE_SPKI_PIN)") +
                " is not Base64 of a 32-byte SHA-256 digest; the store is not contacted without a valid pin.");
    return pin;
}

}  // namespace Setup::Core::Http::Pinning
