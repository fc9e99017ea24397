/*
 * Builds, stores and checks a receipt saying that a package archive's manifest was verified
 * against a Store signature under an externally pinned P-256 key. CreateFromVerifiedArchive reads
 * manifest.json and the signature entry from the archive. It then takes one of two paths: a JSON
 * service envelope, whose signed bytes are its fields followed by the manifest, or a raw base64
 * signature over the manifest alone. After verifying the signature it hashes the whole archive
 * again and compares the result with the caller's digest. Receipts are written through directories
 * opened one component at a time without following links, using a temporary file moved into place
 * without replacing anything. An existing receipt with identical bytes counts as success and one
 * with different bytes is a conflict.
 */
#include "Orvantis.Common/Trust/VerifiedInstallReceipt.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "Orvantis.Common/Zip/ZipReader.h"
#include "Setup.Crypto/Base64.h"
#include "Setup.Crypto/EcdsaP256.h"
#include "Setup.Crypto/Sha256.h"
#include "Support/Beneath.h"
#include "Support/Guid.h"
#include "Support/Json.h"
#include "Support/Text.h"

namespace Orvantis::Common::Trust {

namespace fs = std::filesystem;
using Support::UniqueFd;
using Node = Support::Json::Node;

namespace {

// Largest nesting that Depth may report; a deeper document is refused before any member is read.
constexpr int MaxJsonDepth = 32;
constexpr const char* LinkedPathMessage = "Verified-install paths cannot contain links or reparse points.";
constexpr const char* LinkedReceiptMessage = "The verified-install receipt cannot be a link or reparse point.";
constexpr const char* DifferentReceiptMessage = "A different verified-install receipt already exists for this version.";
constexpr const char* InvalidSignatureMessage = "The verified-install Store signature is invalid.";
constexpr const char* DiscriminatorMessage = "The Store signature envelope discriminator is invalid.";

// Wraps an errno value in std::system_error with the generic category, so callers get the POSIX
// code together with the operation's message.
[[noreturn]] void ThrowErrno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

// Counts levels recursively: a scalar is 0 and an object or array is one more than its deepest
// child, so {"a":[1]} gives 2.
int Depth(const Node& node) {
    if (!node.is_structured()) return 0;
    int deepest = 0;
    for (const auto& child : node) deepest = std::max(deepest, Depth(child));
    return deepest + 1;
}

// A JSON object of at most MaxJsonDepth levels; the reader's own errors
// otherwise.
Node ParseObject(std::string_view text, const std::string& what) {
    Node node = Support::Json::Parse(text);
    // Reported as the reader's own parse_error (id 101, positioned at the end of the text), so
    // callers handle it like any other malformed JSON.
    if (Depth(node) > MaxJsonDepth)
        throw Node::parse_error::create(
            101, text.size(), what + " is nested deeper than " + std::to_string(MaxJsonDepth) + " levels", nullptr);
    // A valid but non-object top level, such as an array or a string, becomes type_error 302.
    if (!node.is_object()) throw Node::type_error::create(302, what + " is not a JSON object", nullptr);
    return node;
}

// A member that must be a string or null; none for null or a missing member.
std::optional<std::string> OptionalString(const Node& object, const char* name) {
    auto it = object.find(name);
    // A missing member and an explicit null are treated the same; any other non-string type throws
    // instead of being skipped.
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw Node::type_error::create(302, std::string("\"") + name + "\" must be a string, not " + it->type_name(),
                                       nullptr);
    return it->get<std::string>();
}

bool IsServiceManifest(const std::string& manifest) {
    // A service manifest needs appType "service" in any letter case and signatureProfile exactly
    // equal to ServiceProfile. If either is missing or null the result is false, and a non-string
    // value throws.
    const Node root = ParseObject(manifest, "manifest.json");
    const auto appType = OptionalString(root, "appType");
    const auto profile = OptionalString(root, "signatureProfile");
    return appType && Support::Text::EqualsIgnoreCase(*appType, "service") && profile &&
           *profile == VerifiedInstallReceipt::ServiceProfile;
}

// Length in UTF-16 code units, the unit the envelope's limits count in.
std::size_t Utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        // Each UTF-8 lead byte counts once and a four-byte lead (0xF0 and up) counts twice, as a
        // UTF-16 surrogate pair. So C3 A9 counts 1 and F0 9F 98 80 counts 2.
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

std::string EnvelopeField(const Node& envelope, const char* name, std::size_t limit) {
    // A missing or non-string member, an empty value or one longer than limit UTF-16 units each
    // raise ReceiptDataError.
    auto it = envelope.find(name);
    if (it == envelope.end() || !it->is_string())
        throw ReceiptDataError(std::string("Required receipt field is missing: ") + name);
    std::string value = it->get<std::string>();
    const std::size_t length = Utf16Length(value);
    if (length == 0 || length > limit)
        throw ReceiptDataError(std::string("Receipt field exceeds its size limit: ") + name);
    return value;
}

std::string ReadLimitedEntry(Zip::ZipReader& archive, const std::string& name, std::uint64_t limit) {
    const Zip::ZipEntry* entry = archive.Find(name);
    if (!entry) throw ReceiptDataError("Required package entry is missing: " + name);
    // The declared size must be nonzero and within limit; ReadAll is capped at the same limit, and
    // an empty result is reported as oversize too.
    if (entry->Size == 0 || entry->Size > limit)
        throw ReceiptDataError("Package entry exceeds its size limit: " + name);
    std::string data = archive.ReadAll(*entry, limit);
    if (data.empty()) throw ReceiptDataError("Package entry exceeds its size limit: " + name);
    return data;
}

// SHA-256 of a whole open file by positioned reads, so the caller's file
// offset stays where it was.
std::string HashWholeFile(int fd, const std::string& display) {
    Setup::Crypto::Sha256Stream hash;
    std::vector<char> buffer(1 << 20);
    off_t offset = 0;
    for (;;) {
        // pread leaves the descriptor's offset untouched; reads go in 1 MiB blocks, retry on EINTR
        // and stop at a zero return.
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(errno, "Cannot read " + display);
        }
        if (n == 0) break;
        hash.Update(buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    return hash.FinalHex();
}

Setup::Crypto::P256PublicKey ImportPinnedKey(const std::vector<std::uint8_t>& spki) {
    try {
        return Setup::Crypto::P256PublicKey::Import(spki);
    } catch (const Setup::Crypto::KeyImportException& e) {
        // Bytes that are no SubjectPublicKeyInfo at all keep the key reader's
        // message; a readable key that is not exactly one P-256 key (another
        // curve, bytes after it) is an unusable signature key.
        const bool unreadable = Support::Text::StartsWith(e.what(), "not a DER SubjectPublicKeyInfo");
        // The key reader's exception is kept nested as the cause of the ReceiptSignatureError.
        throw ReceiptSignatureError(unreadable ? e.what() : InvalidSignatureMessage, std::current_exception());
    }
}

std::string AbsolutePath(const std::string& path) {
    // fs::absolute only prefixes the working directory and resolves neither links nor "..".
    // Trailing slashes are then stripped, so "/a/b/" becomes "/a/b" while "/" stays "/".
    std::string text = fs::absolute(fs::path(path)).string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

struct stat* LStat(const std::string& path, struct stat& st) {
    // Returns &st on success so callers can test and use the result in one expression; like lstat,
    // it does not follow a link at the final name.
    return ::lstat(path.c_str(), &st) == 0 ? &st : nullptr;
}

// Opens the absolute directory path one component at a time without
// following a link, creating missing directories when create is set. None
// when a component is missing and create is not set.
std::optional<UniqueFd> OpenDirectoryWithoutLinks(const std::string& absolute, bool create) {
    // The walk starts from a descriptor on "/" and opens each component relative to the previous
    // one with O_NOFOLLOW, so a link at any level is never crossed.
    UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) ThrowErrno(errno, "Cannot open /");
    for (const auto& part : fs::path(absolute).relative_path()) {
        const std::string name = part.string();
        if (name.empty()) continue;
        for (;;) {
            int fd = ::openat(current.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                current = UniqueFd(fd);
                break;
            }
            // errno is saved before fstatat, which may overwrite it.
            const int err = errno;
            struct stat st {};
            // A component that is a link fails the no-follow open and is reported as a linked path
            // instead of as a plain errno error.
            if (::fstatat(current.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                throw ReceiptDataError(LinkedPathMessage);
            if (err == ENOENT && create) {
                // A missing component is created with mode 0755 and the open is retried; EEXIST
                // from a concurrent creator is tolerated because the retry opens what they made.
                if (::mkdirat(current.Get(), name.c_str(), 0755) != 0 && errno != EEXIST)
                    ThrowErrno(errno, "Cannot create directory " + name + " of " + absolute);
                continue;
            }
            if (err == ENOENT) return std::nullopt;
            ThrowErrno(err, "Cannot open directory " + name + " of " + absolute);
        }
    }
    return current;
}

// The bytes of an existing receipt file name in dirFd; none when there is
// none. A link there is refused, never followed.
std::optional<std::string> ReadExisting(int dirFd, const std::string& name, const std::string& display) {
    // O_NOFOLLOW makes a link at the name fail instead of being followed, and O_NONBLOCK keeps a
    // FIFO at the name from blocking the open.
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        if (err == ENOENT) return std::nullopt;
        struct stat st {};
        // ELOOP is what O_NOFOLLOW yields for a link; the fstatat test catches a link that failed
        // the open with some other error.
        if (err == ELOOP || (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
            throw ReceiptDataError(LinkedReceiptMessage);
        ThrowErrno(err, "Cannot open " + display);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) ThrowErrno(errno, "Cannot read " + display);
    // Directories, devices and FIFOs are refused after opening; the content read is capped at
    // Support::DefaultReadCap.
    if (!S_ISREG(st.st_mode)) throw ReceiptDataError("The verified-install receipt is not a regular file: " + display);
    return Support::ReadCapped(fd.Get(), Support::DefaultReadCap, display);
}

std::pair<std::string, std::string> SplitParent(const std::string& absolute) {
    const fs::path p(absolute);
    const std::string name = p.filename().string();
    // Refuses a final name that is empty, "." or "..", and the root, whose parent is itself. For
    // example "/var/r.json" gives {"/var", "r.json"}.
    if (name.empty() || name == "." || name == ".." || p.parent_path() == p)
        throw ReceiptDataError("The receipt destination has no parent directory.");
    return {p.parent_path().string(), name};
}

void CheckArguments(const std::string& archiveSha256, const std::string& signatureEntry,
                    const std::vector<std::uint8_t>& spki) {
    // Only exactly 64 lower-case hex digits pass, so an upper-case digest is refused here.
    if (!VerifiedInstallReceipt::IsSha256(archiveSha256))
        throw ReceiptDataError("The verified package SHA-256 is invalid.");
    if (Support::Text::IsBlank(signatureEntry)) throw std::invalid_argument("signatureEntry must not be blank.");
    if (spki.empty()) throw ReceiptDataError("An externally pinned Store public key is required.");
}

}  // namespace

VerifiedInstallReceipt VerifiedInstallReceipt::CreateFromVerifiedArchive(
    const std::string& archivePath, const std::string& archiveSha256, const std::string& signatureEntry,
    const std::vector<std::uint8_t>& externallyPinnedStoreSpki) {
    // These checks run before the file is opened, so bad arguments never touch the file system.
    if (!IsSha256(archiveSha256)) throw ReceiptDataError("The verified package SHA-256 is invalid.");
    if (Support::Text::IsBlank(archivePath)) throw std::invalid_argument("archivePath must not be blank.");
    CheckArguments(archiveSha256, signatureEntry, externallyPinnedStoreSpki);
    // The archive is opened as a regular file without following a link at the final name; the
    // descriptor lives here while the fd overload reads it.
    UniqueFd fd = Support::OpenRegularNoFollow(archivePath);
    return CreateFromVerifiedArchive(fd.Get(), archivePath, archiveSha256, signatureEntry, externallyPinnedStoreSpki);
}

VerifiedInstallReceipt VerifiedInstallReceipt::CreateFromVerifiedArchive(
    int archiveFd, const std::string& displayName, const std::string& archiveSha256, const std::string& signatureEntry,
    const std::vector<std::uint8_t>& externallyPinnedStoreSpki) {
    CheckArguments(archiveSha256, signatureEntry, externallyPinnedStoreSpki);
    std::optional<Zip::ZipReader> archive;
    try {
        archive.emplace(Zip::ZipReader::Open(archiveFd, displayName));
    } catch (const Zip::ZipFormatError& e) {
        // Archive format errors become ReceiptDataError with the reader's error nested.
        throw ReceiptDataError(e.what(), std::current_exception());
    }
    return CreateFromVerifiedArchive(*archive, archiveSha256, signatureEntry, externallyPinnedStoreSpki);
}

VerifiedInstallReceipt VerifiedInstallReceipt::CreateFromVerifiedArchive(
    Zip::ZipReader& archive, const std::string& archiveSha256, const std::string& signatureEntry,
    const std::vector<std::uint8_t>& externallyPinnedStoreSpki) {
    // Repeated because callers may enter at this reader overload directly.
    CheckArguments(archiveSha256, signatureEntry, externallyPinnedStoreSpki);

    std::string manifest, signatureText;
    try {
        manifest = ReadLimitedEntry(archive, "manifest.json", MaxManifestBytes);
        signatureText = ReadLimitedEntry(archive, signatureEntry, MaxSignatureBytes);
    } catch (const Zip::ZipFormatError& e) {
        throw ReceiptDataError(e.what(), std::current_exception());
    }

    VerifiedInstallReceipt receipt;
    // Defaults for the raw path: the key id is the SHA-256 of the pinned key bytes. The envelope
    // path overwrites these with the envelope's own values.
    receipt.SignatureProfile = RawProfile;
    receipt.SignatureRole = StoreRole;
    receipt.KeyId = "spki-sha256:" + Setup::Crypto::Sha256Hex(std::string_view(
                                         reinterpret_cast<const char*>(externallyPinnedStoreSpki.data()),
                                         externallyPinnedStoreSpki.size()));
    receipt.SignedInputProfile = RawSignedInput;

    std::string signedBytes;
    std::optional<std::vector<std::uint8_t>> signature;
    // The envelope path applies only when the entry name is exactly StoreSignatureEntry and the
    // manifest declares a service signature; anything else is read as raw base64.
    if (signatureEntry == StoreSignatureEntry && IsServiceManifest(manifest)) {
        const Node envelope = ParseObject(signatureText, signatureEntry);
        const std::string profile = EnvelopeField(envelope, "profile", 128);
        const std::string algorithm = EnvelopeField(envelope, "algorithm", 64);
        const std::string role = EnvelopeField(envelope, "role", 32);
        const std::string keyId = EnvelopeField(envelope, "keyId", 128);
        const std::string scope = EnvelopeField(envelope, "scope", 128);
        const std::string signatureBase64 = EnvelopeField(envelope, "signature", 16384);
        // Every discriminator must equal its expected constant and keyId must pass IsSafeKeyId;
        // any mismatch refuses the envelope before decoding.
        if (profile != ServiceProfile || algorithm != ServiceAlgorithm || role != StoreRole || !IsSafeKeyId(keyId) ||
            scope != ServiceScope)
            throw ReceiptDataError(DiscriminatorMessage);
        signature = Setup::Crypto::DecodeBase64Strict(signatureBase64);
        if (!signature) throw ReceiptDataError("Store signature envelope is not valid base64.");
        // Signed input is profile, algorithm, role, keyId and scope joined by "\n", then one NUL
        // byte, then the manifest bytes unchanged. Any change to this order or its separators
        // stops existing signatures from verifying.
        signedBytes.reserve(manifest.size() + 160);
        signedBytes.append(profile).append("\n").append(algorithm).append("\n").append(role).append("\n");
        signedBytes.append(keyId).append("\n").append(scope);
        signedBytes.push_back('\0');
        signedBytes.append(manifest);
        receipt.SignatureProfile = profile;
        receipt.SignatureRole = role;
        receipt.KeyId = keyId;
        receipt.SignedInputProfile = ServiceSignedInput;
    } else {
        // On the raw path surrounding whitespace is trimmed, and decoding is attempted only if the
        // whole entry is valid UTF-8; otherwise signature stays empty and the base64 error is
        // thrown.
        const std::string text = Support::Text::Trim(signatureText);
        if (Support::Json::IsValidUtf8(signatureText)) signature = Setup::Crypto::DecodeBase64Strict(text);
        if (!signature) throw ReceiptDataError(signatureEntry + " is not valid base64.");
        signedBytes = manifest;
    }

    const Setup::Crypto::P256PublicKey key = ImportPinnedKey(externallyPinnedStoreSpki);
    // Verification uses only the externally pinned key; the envelope's keyId is recorded but never
    // selects a key.
    if (!key.Verify(signedBytes, *signature)) throw ReceiptSignatureError(InvalidSignatureMessage);

    // The archive is hashed again after the signature check, so a file whose bytes differ from the
    // caller's digest at this point is refused even though its manifest verified.
    if (HashWholeFile(archive.Fd(), archive.Name()) != archiveSha256)
        throw ReceiptDataError("The package changed after verification.");

    receipt.ArchiveSha256 = archiveSha256;
    // The manifest digest is computed from the exact bytes that were verified and stored.
    receipt.ManifestSha256 = Sha256(manifest);
    receipt.ManifestBytes = std::move(manifest);
    receipt.SignatureBytes = std::move(*signature);
    receipt.SignatureEntry = signatureEntry;
    return receipt;
}

std::string VerifiedInstallReceipt::Serialize(const VerifiedInstallReceipt& r) {
    // Existing receipts are compared by their serialized bytes, so changing a field name or value
    // here makes every earlier receipt for the same path a conflict.
    Node node = Node::object();
    node["schema"] = Schema;
    node["archiveSha256"] = r.ArchiveSha256;
    node["manifestBase64"] = Setup::Crypto::EncodeBase64(reinterpret_cast<const std::uint8_t*>(r.ManifestBytes.data()),
                                                         r.ManifestBytes.size());
    node["manifestSha256"] = r.ManifestSha256;
    node["signatureBytesBase64"] = Setup::Crypto::EncodeBase64(r.SignatureBytes);
    node["signatureEntry"] = r.SignatureEntry;
    node["signatureProfile"] = r.SignatureProfile;
    node["signatureRole"] = r.SignatureRole;
    node["keyId"] = r.KeyId;
    node["signedInputProfile"] = r.SignedInputProfile;
    return Support::Json::Write(node, true);
}

void VerifiedInstallReceipt::EnsureWriteCompatible(const std::string& receiptPath) const {
    // Read-only precheck: linked paths are refused, while a missing parent directory or a missing
    // receipt returns quietly.
    RejectLinkedPath(receiptPath);
    const std::string absolute = AbsolutePath(receiptPath);
    const auto [parent, name] = SplitParent(absolute);
    // create is false, so the check never makes a directory.
    auto dir = OpenDirectoryWithoutLinks(parent, false);
    if (!dir) return;
    const auto existing = ReadExisting(dir->Get(), name, absolute);
    // A conflict is raised only when an existing receipt's bytes differ from this receipt's
    // serialized form.
    if (existing && *existing != Serialize()) throw ReceiptConflictError(DifferentReceiptMessage);
}

void VerifiedInstallReceipt::WriteAtomicBytes(const std::string& destinationPath, std::string_view bytes) {
    const std::string absolute = AbsolutePath(destinationPath);
    const auto [parent, name] = SplitParent(absolute);
    // Made and opened component by component without following a link, so
    // nothing is created or written through one.
    UniqueFd dir = std::move(*OpenDirectoryWithoutLinks(parent, true));

    // Writing identical bytes again returns without touching the file, which makes repeated
    // installs idempotent.
    if (const auto existing = ReadExisting(dir.Get(), name, absolute)) {
        if (*existing == bytes) return;
        throw ReceiptConflictError(DifferentReceiptMessage);
    }

    // A random temporary name in the same directory keeps concurrent writers from colliding and
    // keeps the final rename on one file system.
    std::string random = Support::NewGuid();
    std::erase(random, '-');
    const std::string temp = name + "." + random + ".tmp";
    // The guard unlinks the temporary name on every exit. After a successful rename that name no
    // longer exists; after the link fallback it removes the extra name.
    struct TempGuard {
        int dir;
        const std::string& name;
        ~TempGuard() { ::unlinkat(dir, name.c_str(), 0); }
    } guard{dir.Get(), temp};

    {
        // O_EXCL and O_NOFOLLOW ensure the temporary file is newly created and never reached
        // through a link.
        UniqueFd out(::openat(dir.Get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out) ThrowErrno(errno, "Cannot create " + parent + "/" + temp);
        std::size_t written = 0;
        // Loops over partial writes and retries on EINTR until every byte is written.
        while (written < bytes.size()) {
            ssize_t n = ::write(out.Get(), bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                ThrowErrno(errno, "Cannot write " + parent + "/" + temp);
            }
            written += static_cast<std::size_t>(n);
        }
        // The data is flushed before the rename, so the final name is never attached to unflushed
        // content.
        if (::fsync(out.Get()) != 0) ThrowErrno(errno, "Cannot flush " + parent + "/" + temp);
    }

    // RENAME_NOREPLACE makes the move fail with EEXIST if a receipt appeared in the meantime,
    // instead of overwriting it.
    int rc = ::renameat2(dir.Get(), temp.c_str(), dir.Get(), name.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without no-replace renames: a hard link never
        // replaces either; the temporary name goes with the guard.
        rc = ::linkat(dir.Get(), temp.c_str(), dir.Get(), name.c_str(), 0);
    }
    if (rc != 0) {
        const int err = errno;
        // If a concurrent writer already placed identical bytes this counts as success; different
        // bytes, or any other error, throw with the saved errno.
        if (err == EEXIST) {
            const auto existing = ReadExisting(dir.Get(), name, absolute);
            if (existing && *existing == bytes) return;
        }
        ThrowErrno(err, "Cannot move the receipt into place at " + absolute);
    }
    ::fsync(dir.Get());
}

void VerifiedInstallReceipt::RejectLinkedPath(const std::string& path) {
    // Walks from the path, or from its parent when it names a file or a link to a non-directory,
    // up to the root, and lstats each level; any link is refused. A path that does not exist is
    // walked from itself.
    const std::string absolute = AbsolutePath(path);
    struct stat st {};
    bool isFile = false, isLink = false;
    if (LStat(absolute, st)) {
        isLink = S_ISLNK(st.st_mode);
        struct stat target {};
        // A link to a directory is walked as a directory (and refused as one).
        isFile = isLink ? !(::stat(absolute.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) : !S_ISDIR(st.st_mode);
    }
    fs::path current = isFile ? fs::path(absolute).parent_path() : fs::path(absolute);
    for (;;) {
        struct stat dirStat {};
        if (LStat(current.string(), dirStat) && S_ISLNK(dirStat.st_mode)) throw ReceiptDataError(LinkedPathMessage);
        const fs::path up = current.parent_path();
        // The walk stops at the root, whose parent_path is itself, or at an empty parent.
        if (up == current || up.empty()) break;
        current = up;
    }
    // A final-name link to a non-directory gets the receipt-specific message; a link to a
    // directory was already refused during the walk.
    if (isFile && isLink) throw ReceiptDataError(LinkedReceiptMessage);
}

std::string VerifiedInstallReceipt::Sha256(std::string_view bytes) {
    return Setup::Crypto::Sha256Hex(bytes);
}

std::string VerifiedInstallReceipt::Sha256File(const std::string& path) {
    // This path overload checks every ancestor for links, then opens without following a link at
    // the final name.
    RejectLinkedPath(path);
    UniqueFd fd = Support::OpenRegularNoFollow(path);
    return HashWholeFile(fd.Get(), path);
}

std::string VerifiedInstallReceipt::Sha256File(int fd, const std::string& displayName) {
    // The fd overload performs no link checks; it only hashes by positioned reads from offset 0.
    return HashWholeFile(fd, displayName);
}

bool VerifiedInstallReceipt::IsSha256(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool VerifiedInstallReceipt::IsSafeKeyId(std::string_view text) {
    // Accepts 1 to 128 ASCII letters, digits and ". : _ -"; the check runs on bytes, so any
    // non-ASCII byte fails.
    if (text.empty() || text.size() > 128) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
              c == '_' || c == '-'))
            return false;
    return true;
}

}  // namespace Orvantis::Common::Trust
