#pragma once
// A source of the legacy Ed25519 signer public key for framework manifests.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

namespace Setup::Crypto {

class ISignerKeyProvider {
public:
    virtual ~ISignerKeyProvider() = default;
    // The key bytes, or none when the provider has no key.
    virtual std::optional<std::vector<std::uint8_t>> GetSignerPublicKeyAsync(std::stop_token cancellation) = 0;
};

}  // namespace Setup::Crypto
