#pragma once
// Proof that a store app package (".ovpck" ZIP archive) is the store's own.
//
// CreateFromVerifiedArchive checks the store's ECDSA P-256 signature over the
// package's "manifest.json" against a key the installer holds from outside the
// store's answers (the pinned key), in one of two signature forms:
//  - raw manifest: the signature entry holds Base64 of a DER signature over
//    the exact bytes of "manifest.json";
//  - service packages (entry "manifest.sig.store", manifest with "appType"
//    "service" and "signatureProfile" ServiceProfile): the entry holds a JSON
//    envelope, and the signed bytes are a fixed header naming the key id,
//    a zero byte, then the manifest.
// It then hashes the package again and requires the digest the download was
// verified with, so a package swapped or changed meanwhile is refused.
//
// The package is read from one open file: the path form opens it once
// (O_NOFOLLOW, regular files only); the descriptor and reader forms let a
// caller that extracts the same package afterwards pass the file it holds.
//
// The receipt is a small JSON document kept inside an installed app version
// (".orvantis/verified-install.json"). Its text form is fixed, so equal
// receipts have equal bytes; a version directory gains its receipt once, an
// equal receipt written again changes nothing and a different one is refused.
//
// Errors:
//  - std::invalid_argument: a blank path or entry name (the message names
//    `archivePath` or `signatureEntry`);
//  - ReceiptDataError (all three below derive from ReceiptError): package and envelope problems, the digest re-check,
//    links on a receipt path;
//  - ReceiptSignatureError: a signature that does not verify or an unusable
//    key (a key that is no SubjectPublicKeyInfo at all keeps the key reader's
//    own message);
//  - ReceiptConflictError: a different receipt already at the destination;
//  - Support::Json::Node::exception (parse_error, type_error): a manifest or
//    envelope that is not a JSON object, or an "appType"/"signatureProfile"
//    that is neither a string nor null (looked at only for
//    "manifest.sig.store");
//  - std::system_error: the package or a receipt file cannot be opened, read
//    or written.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Error.h"

namespace Orvantis::Common::Zip {
class ZipReader;
}

namespace Orvantis::Common::Trust {

// Base of the three refusals below, for callers that treat them alike.
class ReceiptError : public Support::ChainedError {
public:
    using Support::ChainedError::ChainedError;
};

class ReceiptDataError : public ReceiptError {
public:
    using ReceiptError::ReceiptError;
};

class ReceiptSignatureError : public ReceiptError {
public:
    using ReceiptError::ReceiptError;
};

class ReceiptConflictError : public ReceiptError {
public:
    using ReceiptError::ReceiptError;
};

class VerifiedInstallReceipt {
public:
    static constexpr std::string_view Schema = "orvantis.verified-install-receipt@1";
    static constexpr std::string_view RawProfile = "orvantis.package-manifest-signature@1";
    static constexpr std::string_view ServiceProfile = "orvantis.service-package-signature@2";
    static constexpr std::string_view RawSignedInput = "raw-manifest";
    static constexpr std::string_view ServiceSignedInput = "service-v2-domain-separated-manifest";
    static constexpr std::string_view ServiceAlgorithm = "ecdsa-p256-sha256-der";
    static constexpr std::string_view ServiceScope = "service-package/manifest.json";
    static constexpr std::string_view StoreRole = "store";
    static constexpr std::string_view StoreSignatureEntry = "manifest.sig.store";
    // Receipt path inside an installed version directory.
    static constexpr std::string_view RelativePath = ".orvantis/verified-install.json";
    static constexpr std::uint64_t MaxManifestBytes = 1024 * 1024;
    static constexpr std::uint64_t MaxSignatureBytes = 16 * 1024;

    // Filled by CreateFromVerifiedArchive; a new receipt holds empty values.
    std::string ArchiveSha256;                 // lower-case hex of the whole package file
    std::string ManifestBytes;                 // exact bytes of "manifest.json"
    std::string ManifestSha256;                // lower-case hex of ManifestBytes
    std::vector<std::uint8_t> SignatureBytes;  // DER signature
    std::string SignatureEntry;
    std::string SignatureProfile;
    std::string SignatureRole;
    std::string KeyId;
    std::string SignedInputProfile;

    // archiveSha256: the digest the download was verified with, 64 lower-case
    // hex digits. signatureEntry: the package entry holding the signature.
    // externallyPinnedStoreSpki: DER SubjectPublicKeyInfo of the store's P-256
    // key.
    static VerifiedInstallReceipt CreateFromVerifiedArchive(const std::string& archivePath,
                                                            const std::string& archiveSha256,
                                                            const std::string& signatureEntry,
                                                            const std::vector<std::uint8_t>& externallyPinnedStoreSpki);
    // The same for an open package file (read with positioned reads; the
    // descriptor stays the caller's). displayName names it in errors.
    static VerifiedInstallReceipt CreateFromVerifiedArchive(int archiveFd, const std::string& displayName,
                                                            const std::string& archiveSha256,
                                                            const std::string& signatureEntry,
                                                            const std::vector<std::uint8_t>& externallyPinnedStoreSpki);
    // The same for a package the caller has already opened as an archive; the
    // re-hash reads the reader's own file.
    static VerifiedInstallReceipt CreateFromVerifiedArchive(Zip::ZipReader& archive, const std::string& archiveSha256,
                                                            const std::string& signatureEntry,
                                                            const std::vector<std::uint8_t>& externallyPinnedStoreSpki);

    // The text form: UTF-8, two-space indentation, no final line break, "+"
    // and other HTML-sensitive characters written as \uXXXX.
    static std::string Serialize(const VerifiedInstallReceipt& receipt);
    std::string Serialize() const { return Serialize(*this); }

    // Returns when receiptPath holds no receipt or exactly this one; refuses a
    // linked path and a different existing receipt.
    void EnsureWriteCompatible(const std::string& receiptPath) const;

    // Makes the parent directories (never through a link), then puts bytes at
    // destination through a fresh temporary file moved into place without
    // replacing anything. Equal bytes already there count as done; different
    // bytes are a ReceiptConflictError. No temporary file is left behind.
    static void WriteAtomicBytes(const std::string& destinationPath, std::string_view bytes);

    // Refuses a path when it or any directory above it is a symbolic link.
    static void RejectLinkedPath(const std::string& path);

    static std::string Sha256(std::string_view bytes);
    // Refuses linked paths first; reads the file once.
    static std::string Sha256File(const std::string& path);
    // The whole open file, by positioned reads (the descriptor's offset is
    // left alone).
    static std::string Sha256File(int fd, const std::string& displayName);
    // 64 characters of 0-9 and a-f.
    static bool IsSha256(std::string_view text);
    // 1 to 128 characters of ASCII letters, digits, ".", ":", "_" and "-".
    static bool IsSafeKeyId(std::string_view text);
};

}  // namespace Orvantis::Common::Trust
