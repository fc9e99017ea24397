#pragma once
// The gate every framework package passes on its way to disk: the store's
// ECDSA P-256 signature over the package's "manifest.json", checked before
// anything is unpacked, and the manifest's version rules. Failures are install
// stops (setup error 1 for signatures, 6 for manifests); shortfalls against
// the manifest contract are "[warn] " lines to the caller's sink.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Setup.Core/Serialization/Records/FrameworkPackageManifest.h"
#include "Setup.Core/Serialization/JsonDocument.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

struct FrameworkManifestValidator {
    using VersionTriple = std::tuple<int, int, int>;
    static constexpr int ManifestContractVersion = 1;

    // True when "manifest.json" of the package at packagePath carries a valid
    // store signature ("manifest.sig.store", else "manifest.sig") under the
    // pinned key (Base64 DER SubjectPublicKeyInfo of a P-256 key); every other
    // outcome throws InstallationAbortedException. The warning sink is not
    // used: this check reports through errors only.
    static bool VerifyStorePackageSignaturePreExtract(const std::string& packagePath, const std::string& storePublicKey,
                                                      const std::string& label,
                                                      const Support::ProgressSink& warnings = {});
    // The same on a package that the caller holds open (read from offset 0;
    // the descriptor stays open), so that checking and extracting read one
    // file. packagePath names it in messages. verifiedManifest, when given,
    // receives the exact manifest bytes the signature covered.
    static bool VerifyStorePackageSignaturePreExtract(int packageFd, const std::string& packagePath,
                                                      const std::string& storePublicKey, const std::string& label,
                                                      std::string* verifiedManifest = nullptr);

    // Reads and checks a "manifest.json" file. No caller holds a legacy
    // Ed25519 signer key: without one the inner "signature" is reported as
    // unchecked; with one the install stops, since that check is not built.
    static FrameworkPackageManifest LoadAndValidate(const std::string& manifestPath, const std::string& minimumVersion,
                                                    const std::optional<std::vector<std::uint8_t>>& legacySignerKey,
                                                    const Support::ProgressSink& warnings);

    // The same checks on manifest bytes already in hand (the ones a signature
    // check verified); manifestPath names them in messages.
    static FrameworkPackageManifest ValidateManifestBytes(std::string_view bytes, const std::string& manifestPath,
                                                          const std::string& minimumVersion,
                                                          const std::optional<std::vector<std::uint8_t>>& legacySignerKey,
                                                          const Support::ProgressSink& warnings);

    static FrameworkPackageManifest ParseManifest(std::string_view bytes, const std::string& path,
                                                  const Support::ProgressSink& warnings);

    // "v1.2", "1.2.0", " 1 . +2 . 3": two or three 32-bit numbers after an
    // optional "v"; a missing third is 0.
    static std::optional<VersionTriple> TryParseVersion(std::string_view text);
    static int Compare(const VersionTriple& a, const VersionTriple& b);

    // A member by exact name, else the first whose name matches ignoring
    // ASCII case; null when absent or when object is not an object.
    static const Serialization::JsonElement* TryGetMember(const Serialization::JsonElement& object,
                                                          std::string_view name);
    // The member's string, or none when absent or not a string.
    static std::optional<std::string> ReadString(const Serialization::JsonElement& object, std::string_view name);
    // The member's integer when it is one that fits 64 bits.
    static std::optional<std::int64_t> ReadLong(const Serialization::JsonElement& object, std::string_view name);
};

}  // namespace Setup::Core::Install
