/*
 * Checks framework packages before anything is unpacked, then reads and judges their manifest. The
 * signature check opens the package as a zip, finds "manifest.json" and its signature entry
 * through PackageReader, and verifies the exact manifest bytes against a pinned P-256 key.
 * ParseManifest turns manifest JSON into a FrameworkPackageManifest, and ValidateManifestBytes
 * applies the version rules on top of it. The member readers (TryGetMember, ReadString, ReadLong)
 * sit beneath both. Every refusal goes through Stop as an InstallationAbortedException, while
 * schema shortfalls go to the caller's warning sink.
 */
#include "Setup.Core/Install/Framework/FrameworkManifestValidator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>

#include "Orvantis.Common/Zip/ZipReader.h"
#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Crypto/Base64.h"
#include "Setup.Crypto/EcdsaP256.h"
#include "Support/Json.h"
#include "Support/Text.h"

namespace Setup::Core::Install {

using Errors::InstallationAbortedException;
using Errors::SetupErrorCode;
using Serialization::JsonElement;
using Support::Text::IsBlank;
using Support::Text::Trim;

namespace {

constexpr const char* ManifestEntry = "manifest.json";
constexpr const char* StoreSignatureEntry = "manifest.sig.store";
constexpr const char* SignatureEntry = "manifest.sig";
constexpr const char* EmDash = "\xE2\x80\x94";
// Far above any real manifest or signature; a larger entry is refused
// before it is read into memory.
constexpr std::uint64_t MaxManifestBytes = 16u << 20;
// 65,536 bytes, the read cap for whichever signature entry is chosen.
constexpr std::uint64_t MaxSignatureBytes = 64u << 10;

// Marked noreturn, so callers such as Read and OpenZip need no return statement after calling it
// inside a catch.
[[noreturn]] void Stop(SetupErrorCode code, const std::string& text, std::exception_ptr inner = nullptr) {
    throw InstallationAbortedException(code, text, std::move(inner));
}

// The entries of a package that the signature check reads, each found by one
// name. Entry names that spell the same path another way ("./x", "x" with
// backslashes, a leading "/") count as the same name, and a name held twice
// refuses the package: a reader must never see another manifest than the one
// that was verified.
class PackageReader {
public:
    // The package is refused at construction time, so Has and Read only ever see a unique index.
    PackageReader(int fd, const std::string& path, const std::string& label)
        : path_(path), label_(label), zip_(OpenZip(fd, path, label)) {
        for (const auto& entry : zip_.Entries()) {
            std::string name = Canonical(entry.Name);
            // Only the three entries the check reads are indexed. A duplicate of any other name is
            // ignored.
            if (name != ManifestEntry && name != StoreSignatureEntry && name != SignatureEntry) continue;
            // emplace reports false when the canonical name is already present. This is how
            // "manifest.json" and "./manifest.json" in one archive are caught.
            if (!index_.emplace(name, &entry).second)
                Stop(SetupErrorCode::FrameworkUnavailable,
                     label + ": '" + path + "' holds more than one entry named " + name + "; refusing the package.");
        }
    }

    bool Has(const std::string& name) const { return index_.count(name) != 0; }

    std::string Read(const std::string& name, std::uint64_t limit) {
        try {
            // index_.at throws for an absent name, so callers test Has first. The limit is passed
            // to the zip reader, so an oversized entry should fail as a format error rather than
            // be read in full.
            return zip_.ReadAll(*index_.at(name), limit);
        } catch (const Orvantis::Common::Zip::ZipFormatError& e) {
            Stop(SetupErrorCode::FrameworkUnavailable,
                 label_ + ": " + name + " in '" + path_ + "' cannot be read: " + e.what(), std::current_exception());
        }
    }

private:
    static Orvantis::Common::Zip::ZipReader OpenZip(int fd, const std::string& path, const std::string& label) {
        try {
            return Orvantis::Common::Zip::ZipReader::Open(fd, path);
        } catch (const Orvantis::Common::Zip::ZipFormatError& e) {
            Stop(SetupErrorCode::FrameworkUnavailable, label + ": '" + path + "' is not a readable package: " + e.what(),
                 std::current_exception());
        }
    }

    // Backslashes become slashes first, so the prefix loop sees one spelling. For example,
    // ".\\./manifest.json" becomes "././manifest.json", then "./manifest.json", then
    // "manifest.json". "/./x" goes to "./x" and then to "x".
    static std::string Canonical(std::string name) {
        for (auto& c : name)
            if (c == '\\') c = '/';
        for (;;) {
            if (Support::Text::StartsWith(name, "./"))
                name.erase(0, 2);
            else if (Support::Text::StartsWith(name, "/"))
                name.erase(0, 1);
            else
                break;
        }
        return name;
    }

    std::string path_, label_;
    Orvantis::Common::Zip::ZipReader zip_;
    // Pointers into zip_'s entry list. They stay valid only while zip_ lives, which is why the
    // reader is a member and not a local.
    std::map<std::string, const Orvantis::Common::Zip::ZipEntry*> index_;
};

// Integer and Float both report "Number". The return after the switch covers a value outside the
// listed enumerators.
std::string KindName(const JsonElement& e) {
    switch (e.Type) {
        case JsonElement::Kind::Null: return "Null";
        case JsonElement::Kind::True: return "True";
        case JsonElement::Kind::False: return "False";
        case JsonElement::Kind::Integer:
        case JsonElement::Kind::Float: return "Number";
        case JsonElement::Kind::String: return "String";
        case JsonElement::Kind::Array: return "Array";
        case JsonElement::Kind::Object: return "Object";
    }
    return "Undefined";
}

const JsonElement* ObjectMember(const JsonElement& object, std::string_view name) {
    const JsonElement* m = FrameworkManifestValidator::TryGetMember(object, name);
    return m && m->Type == JsonElement::Kind::Object ? m : nullptr;
}

std::string StringOr(const JsonElement& object, std::string_view name) {
    return FrameworkManifestValidator::ReadString(object, name).value_or("");
}

// Yields 0 when the member is absent, is not an integer (1.0 parses as Float), or lies outside
// int32. For example, 3000000000 becomes 0.
int32_t Int32Or0(const JsonElement& object, std::string_view name) {
    auto v = FrameworkManifestValidator::ReadLong(object, name);
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) return 0;
    return static_cast<int32_t>(*v);
}

// Only a JSON true counts. The string "true" or the number 1 reads as false.
bool IsTrue(const JsonElement& object, std::string_view name) {
    const JsonElement* m = FrameworkManifestValidator::TryGetMember(object, name);
    return m && m->Type == JsonElement::Kind::True;
}

}  // namespace

bool FrameworkManifestValidator::VerifyStorePackageSignaturePreExtract(const std::string& packagePath,
                                                                       const std::string& storePublicKey,
                                                                       const std::string& label,
                                                                       const Support::ProgressSink&) {
    // With O_NONBLOCK, opening a FIFO does not hang waiting for a writer; the S_ISREG test below
    // then refuses it. O_CLOEXEC keeps the descriptor out of any child process.
    int fd = ::open(packagePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A descriptor that opened but is not a regular file is closed here, because Closer does
        // not yet own it.
        if (fd >= 0) ::close(fd);
        Stop(SetupErrorCode::FrameworkUnavailable, label + ": framework package not found for verification: " + packagePath);
    }
    // Closes the descriptor on both return and throw from the inner overload, which leaves it open
    // itself.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    return VerifyStorePackageSignaturePreExtract(fd, packagePath, storePublicKey, label);
}

bool FrameworkManifestValidator::VerifyStorePackageSignaturePreExtract(int packageFd, const std::string& packagePath,
                                                                       const std::string& storePublicKey,
                                                                       const std::string& label,
                                                                       std::string* verifiedManifest) {
    std::string manifest;
    std::optional<std::string> signatureSource;
    std::vector<std::uint8_t> signature;
    {
        PackageReader package(packageFd, packagePath, label);
        if (!package.Has(ManifestEntry))
            Stop(SetupErrorCode::FrameworkUnavailable, label + ": manifest.json is missing inside '" + packagePath + "'.");
        manifest = package.Read(ManifestEntry, MaxManifestBytes);
        // "manifest.sig.store" wins when both signature entries exist. "manifest.sig" is read only
        // in its absence.
        if (package.Has(StoreSignatureEntry))
            signatureSource = StoreSignatureEntry;
        else if (package.Has(SignatureEntry))
            signatureSource = SignatureEntry;
        if (signatureSource) {
            const std::string text = Trim(package.Read(*signatureSource, MaxSignatureBytes));
            std::string error;
            auto decoded = Support::Json::IsValidUtf8(text) ? Crypto::DecodeBase64Strict(text, &error) : std::nullopt;
            if (!decoded) {
                if (error.empty()) error = "the entry is not UTF-8 text";
                Stop(SetupErrorCode::SignatureInvalid, label + ": " + *signatureSource + " is not valid base64: " + error);
            }
            signature = std::move(*decoded);
        }
    }

    const std::string keyText = Trim(storePublicKey);
    // A missing key is reported before an unsigned package. An unsigned package with no key
    // configured therefore gets the key message.
    if (keyText.empty())
        Stop(SetupErrorCode::SignatureInvalid,
             label + ": no Store public key is pinned, so the store signature of '" + packagePath +
                 "' cannot be verified. Set SetupCrypto:StorePublicKeyBase64 in the installer's configuration to "
                 "the Store's Base64 DER SubjectPublicKeyInfo; nothing was extracted.");
    if (!signatureSource)
        Stop(SetupErrorCode::SignatureInvalid,
             label + ": a Store public key is pinned but '" + packagePath +
                 "' contains neither manifest.sig.store nor manifest.sig. Refusing to extract an unsigned package.");
    std::string error;
    auto keyBytes = Crypto::DecodeBase64Strict(keyText, &error);
    if (!keyBytes)
        Stop(SetupErrorCode::SignatureInvalid, label + ": SetupCrypto:StorePublicKeyBase64 is not valid base64: " + error);
    std::optional<Crypto::P256PublicKey> key;
    try {
        // Import throws KeyImportException for bytes that are not a P-256 SPKI. The optional holds
        // the key only once Import succeeds.
        key = Crypto::P256PublicKey::Import(*keyBytes);
    } catch (const Crypto::KeyImportException& e) {
        Stop(SetupErrorCode::SignatureInvalid,
             label + ": the pinned Store public key is not an importable P-256 SPKI blob (got " +
                 std::to_string(keyBytes->size()) +
                 " bytes). A 32-byte value is an Ed25519 key or a bare JWK 'x' coordinate and belongs nowhere near "
                 "this check. Inner: " + e.what(),
             std::current_exception());
    }
    // The signature covers the manifest bytes exactly as stored in the zip, with no trimming or
    // reparsing.
    if (!key->Verify(manifest, signature))
        Stop(SetupErrorCode::SignatureInvalid,
             label + ": ECDSA P-256 signature verification failed against the pinned Store key (sigSource=" +
                 *signatureSource + "). Nothing was extracted.");
    // The caller receives the very bytes that were verified, so parsing those avoids a second read
    // of the archive.
    if (verifiedManifest) *verifiedManifest = std::move(manifest);
    return true;
}

// An exact match is searched over all members before any case-insensitive one. With both "Version"
// and "version" present, a lookup of "version" takes the exact one.
const JsonElement* FrameworkManifestValidator::TryGetMember(const JsonElement& object, std::string_view name) {
    if (object.Type != JsonElement::Kind::Object) return nullptr;
    for (const auto& m : object.Members)
        if (m.Name == name) return &m.Value;
    for (const auto& m : object.Members)
        if (Support::Text::EqualsIgnoreCase(m.Name, name)) return &m.Value;
    return nullptr;
}

std::optional<std::string> FrameworkManifestValidator::ReadString(const JsonElement& object, std::string_view name) {
    const JsonElement* m = TryGetMember(object, name);
    if (!m || m->Type != JsonElement::Kind::String) return std::nullopt;
    return m->Text;
}

std::optional<std::int64_t> FrameworkManifestValidator::ReadLong(const JsonElement& object, std::string_view name) {
    const JsonElement* m = TryGetMember(object, name);
    // FitsInt64 filters out integers too large for 64 bits, so they read as absent rather than
    // wrapped.
    if (!m || m->Type != JsonElement::Kind::Integer || !m->FitsInt64) return std::nullopt;
    return m->Int;
}

FrameworkPackageManifest FrameworkManifestValidator::ParseManifest(std::string_view bytes, const std::string& path,
                                                                   const Support::ProgressSink& warnings) {
    auto warn = [&](const std::string& line) {
        if (warnings) warnings(line);
    };
    JsonElement root;
    try {
        // Any exception from the parser, not only a JSON syntax error, is reported as invalid
        // JSON.
        root = Serialization::ParseJsonDocument(bytes, Serialization::JsonSerializerOptions{}, path);
    } catch (const std::exception& e) {
        Stop(SetupErrorCode::FrameworkUnavailable, "Framework manifest at " + path + " is not valid JSON: " + e.what(),
             std::current_exception());
    }
    if (root.Type != JsonElement::Kind::Object)
        Stop(SetupErrorCode::FrameworkUnavailable,
             "Framework manifest at " + path + " is a JSON " + KindName(root) + ", not an object.");

    FrameworkPackageManifest m;
    // Each scalar falls back to 0 or "" when missing or of the wrong type, so only the checks
    // below and the callers' checks can refuse a manifest.
    m.ManifestVersion = Int32Or0(root, "manifestVersion");
    m.PackageType = StringOr(root, "packageType");
    m.ReleaseId = StringOr(root, "releaseId");
    m.Category = StringOr(root, "category");
    m.Variant = StringOr(root, "variant");
    m.Version = StringOr(root, "version");
    m.Major = Int32Or0(root, "major");
    m.Minor = Int32Or0(root, "minor");
    m.Revision = Int32Or0(root, "revision");
    m.SizeBytes = ReadLong(root, "sizeBytes").value_or(0);
    m.Signer = StringOr(root, "signer");
    m.ReleaseNotes = StringOr(root, "releaseNotes");
    // Kept as an optional, so a manifest without "signature" differs from one with an empty
    // string.
    m.Signature = ReadString(root, "signature");

    FrameworkManifestCompatibility compatibility;
    // A manifest without a "compatibility" object falls back to the flat root members
    // "minFrameworkVersion" and "breakingChange". DotnetTfm stays unset in that case.
    if (const JsonElement* c = ObjectMember(root, "compatibility")) {
        compatibility.MinSupportedFramework = StringOr(*c, "minSupportedFramework");
        compatibility.DotnetTfm = StringOr(*c, "dotnetTfm");
        compatibility.BreakingChange = IsTrue(*c, "breakingChange");
    } else {
        compatibility.MinSupportedFramework = StringOr(root, "minFrameworkVersion");
        compatibility.BreakingChange = IsTrue(root, "breakingChange");
    }
    m.Compatibility = compatibility;

    // BuildMetadata is set only when the object exists. A non-object value is treated as absent.
    if (const JsonElement* b = ObjectMember(root, "buildMetadata")) {
        FrameworkManifestBuildMetadata meta;
        meta.CommitSha = ReadString(*b, "commitSha");
        meta.BuildConfiguration = StringOr(*b, "buildConfiguration");
        meta.BuiltAt = StringOr(*b, "builtAt");
        meta.BuiltBy = StringOr(*b, "builtBy");
        m.BuildMetadata = meta;
    }

    // Absent "packages" is allowed, but a present one must be an array of objects. Any bad entry
    // stops the whole manifest.
    if (const JsonElement* packages = TryGetMember(root, "packages")) {
        if (packages->Type != JsonElement::Kind::Array)
            Stop(SetupErrorCode::FrameworkUnavailable, "Framework manifest packages in '" + path + "' is not an array.");
        for (const auto& item : packages->Items) {
            if (item.Type != JsonElement::Kind::Object)
                Stop(SetupErrorCode::FrameworkUnavailable,
                     "Framework manifest packages in '" + path + "' contains a non-object entry.");
            FrameworkManifestNuGetPackage p;
            p.Id = StringOr(item, "id");
            p.Version = StringOr(item, "version");
            p.Sha256 = StringOr(item, "sha256");
            // StringOr always yields a string, so the optionals are set and dereferencing them is
            // defined. The digest is checked for length only: 64 characters, the hex width of
            // SHA-256.
            if (p.Id->empty() || p.Version->empty() || p.Sha256->size() != 64)
                Stop(SetupErrorCode::FrameworkUnavailable,
                     "Framework manifest package entry in '" + path +
                         "' is missing id/version or a 64-character sha256.");
            m.Packages->push_back(std::move(p));
        }
    }

    FrameworkManifestChecksum checksum;
    // A "checksum" object takes precedence. The root "files" array is consulted only when there is
    // no such object, even if that object lacks "files".
    if (const JsonElement* c = ObjectMember(root, "checksum")) {
        checksum.Algorithm = StringOr(*c, "algorithm");
        if (const JsonElement* files = TryGetMember(*c, "files")) {
            if (files->Type == JsonElement::Kind::Object) {
                // Non-string digest values are dropped silently, without a warning.
                for (const auto& f : files->Members)
                    if (f.Value.Type == JsonElement::Kind::String) checksum.Files->Set(f.Name, f.Value.Text);
            } else {
                warn(std::string("[warn] schema mismatch ") + EmDash + " `checksum.files` in '" + path +
                     "' is a JSON " + KindName(*files) +
                     ", and the contract defines an object mapping each packaged path to its digest. No per-file "
                     "digests were read from this package.");
            }
        }
    } else if (const JsonElement* files = TryGetMember(root, "files");
               files && files->Type == JsonElement::Kind::Array) {
        // Array entries that are not objects or that lack "path" are skipped. An entry without
        // "sha256" is stored with an empty digest.
        for (const auto& f : files->Items) {
            if (f.Type != JsonElement::Kind::Object) continue;
            std::string filePath = StringOr(f, "path");
            if (filePath.empty()) continue;
            checksum.Files->Set(filePath, StringOr(f, "sha256"));
        }
    }
    m.Checksum = checksum;

    // A ManifestVersion of 0, from an absent or out-of-range member, raises no warning.
    if (m.ManifestVersion != 0 && m.ManifestVersion != ManifestContractVersion)
        warn(std::string("[warn] schema mismatch ") + EmDash + " '" + path + "' declares manifestVersion " +
             std::to_string(m.ManifestVersion) + "; this installer was written against " +
             std::to_string(ManifestContractVersion) +
             ". Members it does not know about were ignored, so a check that depends on one of them did not run.");

    const std::string algorithm = checksum.Algorithm.value_or("");
    if (!checksum.Files->Empty()) {
        // An empty algorithm with digests present passes without a warning. Only a named,
        // different algorithm warns.
        if (!algorithm.empty() && !Support::Text::EqualsIgnoreCase(algorithm, "sha-256") &&
            !Support::Text::EqualsIgnoreCase(algorithm, "sha256"))
            warn(std::string("[warn] schema mismatch ") + EmDash + " '" + path + "' declares checksum algorithm '" +
                 algorithm +
                 "'; the contract specifies sha-256. Its digests cannot be compared against SHA-256 hashes computed "
                 "at install time.");
    } else {
        // This warning is also reached when "files" existed but held no strings, or when the root
        // array had only skipped entries.
        warn(std::string("[warn] schema mismatch ") + EmDash + " no per-file digests were found in '" + path +
             "' (`checksum.files` missing or empty). Every published package carries between 24 and 251 entries, "
             "so this manifest cannot support a file-level integrity check.");
    }
    return m;
}

FrameworkPackageManifest FrameworkManifestValidator::LoadAndValidate(
    const std::string& manifestPath, const std::string& minimumVersion,
    const std::optional<std::vector<std::uint8_t>>& legacySignerKey, const Support::ProgressSink& warnings) {
    std::ifstream in(manifestPath, std::ios::binary);
    struct stat st {};
    // Both the stat and the stream state must succeed. A directory or a missing path gives the
    // same "missing" stop.
    if (::stat(manifestPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !in)
        Stop(SetupErrorCode::FrameworkUnavailable, "Framework package manifest missing: " + manifestPath);
    // Reads the whole file with no size cap, unlike the zip path.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ValidateManifestBytes(bytes, manifestPath, minimumVersion, legacySignerKey, warnings);
}

FrameworkPackageManifest FrameworkManifestValidator::ValidateManifestBytes(
    std::string_view bytes, const std::string& manifestPath, const std::string& minimumVersion,
    const std::optional<std::vector<std::uint8_t>>& legacySignerKey, const Support::ProgressSink& warnings) {
    auto warn = [&](const std::string& line) {
        if (warnings) warnings(line);
    };
    // ParseManifest's own warnings are emitted first, then the version and signature warnings
    // below.
    FrameworkPackageManifest m = ParseManifest(bytes, manifestPath, warnings);

    const std::string version = m.Version.value_or("");
    if (version.empty()) Stop(SetupErrorCode::FrameworkUnavailable, "Framework manifest is missing `version`.");
    // The manifest's own version is parsed before the installer's minimum. A bad manifest version
    // is therefore reported even when the minimum is also malformed.
    auto own = TryParseVersion(version);
    if (!own)
        Stop(SetupErrorCode::FrameworkUnavailable, "Framework manifest version '" + version + "' is not parseable.");
    auto minimum = TryParseVersion(minimumVersion);
    if (!minimum)
        Stop(SetupErrorCode::FrameworkUnavailable,
             "Installer-declared minimum '" + minimumVersion + "' is not parseable.");
    if (Compare(*own, *minimum) < 0)
        Stop(SetupErrorCode::FrameworkUnavailable, "Framework package version " + version +
                                                       " is below the installer-required minimum " + minimumVersion +
                                                       ".");
    const std::string floor = m.MinFrameworkVersion();
    if (!floor.empty()) {
        auto floorTriple = TryParseVersion(floor);
        if (!floorTriple)
            Stop(SetupErrorCode::FrameworkUnavailable,
                 "Framework manifest compatibility.minSupportedFramework '" + floor + "' is not parseable.");
        // The floor may equal the package's own version. Only a floor newer than the package
        // stops, for example floor 2.1 against version 2.0.5.
        if (Compare(*floorTriple, *own) > 0)
            Stop(SetupErrorCode::FrameworkUnavailable,
                 "Framework package " + version + " declares compatibility.minSupportedFramework " + floor +
                     ", which is newer than the package itself. The manifest contradicts itself.");
    } else {
        warn("[warn] '" + manifestPath +
             "' declares no compatibility.minSupportedFramework, so no framework-compatibility floor could be checked "
             "for this package.");
    }
    if (m.BreakingChange())
        warn("[warn] framework package " + version + " (" + m.Category.value_or("") +
             ") declares compatibility.breakingChange=true. The installer has no baseline to gate this against and is "
             "proceeding; verify instance compatibility before going live.");
    // An empty key vector counts the same as no key.
    if (!legacySignerKey || legacySignerKey->empty()) {
        warn(std::string("[warn] signature verification skipped, reason: no key ") + EmDash +
             " no Ed25519 signer public key was supplied to the installer, so the inner `signature` field of '" +
             manifestPath +
             "' was not checked.");
        return m;
    }
    // A key was given, so the caller expects the inner signature checked; this
    // installer does not check it, and never reports it as checked.
    Stop(SetupErrorCode::SignatureInvalid,
         "The inner `signature` of '" + manifestPath +
             "' cannot be checked: this installer verifies packages by their store signature only.");
}

std::optional<FrameworkManifestValidator::VersionTriple> FrameworkManifestValidator::TryParseVersion(
    std::string_view text) {
    // Blank text returns early. Trim then strips the outer spaces, and only one leading "v" or "V"
    // is dropped.
    if (IsBlank(text)) return std::nullopt;
    std::string t = Trim(text);
    if (!t.empty() && (t[0] == 'v' || t[0] == 'V')) t.erase(0, 1);
    auto parts = Support::Text::Split(t, '.');
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    int values[3] = {0, 0, 0};
    for (size_t i = 0; i < parts.size(); ++i) {
        auto v = Support::Text::TryParseInt32(parts[i]);
        if (!v) return std::nullopt;
        values[i] = *v;
    }
    return VersionTriple{values[0], values[1], values[2]};
}

// std::tuple compares element by element, so (1, 10, 0) is greater than (1, 9, 5).
int FrameworkManifestValidator::Compare(const VersionTriple& a, const VersionTriple& b) {
    if (a < b) return -1;
    if (b < a) return 1;
    return 0;
}

}  // namespace Setup::Core::Install
