#pragma once
// HTTP clients for the store. A pinned client accepts a TLS server only when
// the SHA-256 digest of its certificate's SubjectPublicKeyInfo equals one of
// its pins; that check replaces the chain and host-name checks. Pins are
// deployment settings (see StorePin below), never written in the code.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/Http/HttpClient.h"

namespace Setup::Core::Http::Pinning {

using Pin = std::vector<std::uint8_t>;

struct PinnedHttpClientFactory {
    static constexpr std::chrono::seconds ClientTimeout{60};
    static constexpr size_t PinLength = 32;

    // Pinned to pin when it has 32 bytes; otherwise the unpinned client with
    // the reason "single-pin-empty".
    static std::unique_ptr<Support::Http::HttpClient> CreatePinnedClient(const std::optional<Pin>& pin);
    // Pinned to every 32-byte entry (others dropped); with none left, the
    // unpinned client with the reason "multi-pin-empty".
    static std::unique_ptr<Support::Http::HttpClient> CreatePinnedClientMulti(const std::vector<Pin>& pins);
    // An ordinary client, after a warning on standard error the first time in
    // the process.
    static std::unique_ptr<Support::Http::HttpClient> CreateUnpinnedWithWarning(const std::string& reason);
    // Whether the DER certificate's key digest equals one of the pins. False
    // for an empty or unreadable certificate.
    static bool MatchesPin(const std::vector<std::uint8_t>& certificateDer, const std::vector<Pin>& pins);
    // SHA-256 of the certificate's SubjectPublicKeyInfo in DER; empty when the
    // certificate cannot be read.
    static Pin SpkiSha256(const std::vector<std::uint8_t>& certificateDer);

    // The store pin: the configured value ("SetupCrypto:StoreSpkiPinBase64")
    // when not blank, else the build setting SETUP_STORE_SPKI_PIN; absent
    // when both are empty. A value that is not Base64 of 32 bytes stops the
    // install (setup error 1): the store is never reached unpinned by
    // mistake.
    static std::optional<Pin> StorePin(const std::string& configuredBase64 = {});
    // Base64 text (trimmed, strict) to bytes; absent when it is not Base64.
    static std::optional<Pin> DecodePin(const std::string& base64);
};

}  // namespace Setup::Core::Http::Pinning
