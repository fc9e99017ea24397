// Store app package signatures (raw manifest and service envelope), the
// digest re-check, the receipt's text form and its one-time, link-free write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "Orvantis.Common/Trust/VerifiedInstallReceipt.h"
#include "Setup.Crypto/Sha256.h"
#include "support/AppPackageBuilder.h"
#include "support/TempDir.h"

using Orvantis::Common::Trust::ReceiptConflictError;
using Orvantis::Common::Trust::ReceiptDataError;
using Orvantis::Common::Trust::ReceiptSignatureError;
using Orvantis::Common::Trust::VerifiedInstallReceipt;
using Setup::Tests::AppPackageBuilder;
using Setup::Tests::AppSignatureProfile;
using Setup::Tests::TestSigningKey;
namespace fs = std::filesystem;

namespace {

// These texts are compared verbatim against the exceptions' what() strings.
constexpr const char* InvalidSignature = "The verified-install Store signature is invalid.";
constexpr const char* Discriminator = "The Store signature envelope discriminator is invalid.";
constexpr const char* DifferentReceipt = "A different verified-install receipt already exists for this version.";
constexpr const char* LinkedPath = "Verified-install paths cannot contain links or reparse points.";

// Generated once and shared by all tests. Each Arrangement pins this key's SubjectPublicKeyInfo by
// default.
const TestSigningKey& StoreKey() {
    static const TestSigningKey key = TestSigningKey::Generate();
    return key;
}

// Reads the file in binary mode so that its bytes compare exactly with Serialize output.
std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A JSON object of exactly size bytes.
std::string PaddedManifest(std::size_t size) {
    // The head is 24 characters and the tail 2, so size must be at least 26. For 1048576 the
    // padding is 1048550 'x' characters.
    const std::string head = R"({"appType":"app","pad":")", tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Json stands for any nlohmann::ordered_json exception, whose text is not checked.
enum class Failure { None, Data, Signature, Json };

// The defaults describe a valid raw-manifest package. Each case changes one part: the digest
// transform, the entry name, the pinned key, or a hook that runs after the package file is
// written.
struct Arrangement {
    AppPackageBuilder pkg{StoreKey()};
    std::vector<std::uint8_t> spki = StoreKey().SpkiDer();
    std::string signatureEntry = "manifest.sig.store";
    std::function<std::string(std::string)> digest = [](std::string d) { return d; };
    std::function<void(const std::string&)> afterWrite;
};

// The arrange step mutates a default Arrangement before the package is written.
struct VerifyCase {
    const char* name;
    std::function<void(Arrangement&)> arrange;
    Failure failure;
    std::string message;  // the error's text, or the expected profile on success
};

// Runs op and expects it to throw E with exactly this text.
template <typename E>
void ExpectRefusal(const std::function<void()>& op, const std::string& text) {
    // Exceptions other than E escape and fail the test. An operation that returns is reported
    // together with the text that was expected.
    try {
        op();
        ADD_FAILURE() << "accepted; expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// The raw profile's key id is "spki-sha256:" followed by the lowercase hex SHA-256 of the pinned
// DER key.
std::string ExpectedKeyId() {
    const auto der = StoreKey().SpkiDer();
    return "spki-sha256:" + Setup::Crypto::Sha256Hex(std::string(der.begin(), der.end()));
}

}  // namespace

TEST(VerifiedInstallReceipt, VerifiesOrRefusesPackages) {
    // Domain-separated header for the service profile. It holds newline-terminated lines, then the
    // manifest entry name and a NUL byte; the signature covers this header followed by the
    // manifest.
    const std::string k1Header =
        std::string("orvantis.service-package-signature@2\necdsa-p256-sha256-der\nstore\nk1\n") +
        "service-package/manifest.json" + std::string(1, '\0');
    // Switches the builder to the service envelope profile, adds a file, and returns the builder
    // for chaining.
    const auto service = [](Arrangement& a) -> AppPackageBuilder& {
        return a.pkg.Profile(AppSignatureProfile::ServiceEnvelope).File("bin/App.dll", "MZ");
    };
    const std::vector<VerifyCase> cases{
        {"raw manifest signature", [](Arrangement& a) { a.pkg.File("bin/App.dll", "MZ"); }, Failure::None,
         "orvantis.package-manifest-signature@1"},
        {"upper-case digest of the right file",
         [](Arrangement& a) {
             // An upper-cased digest of the right file is refused, so the given digest is compared
             // case-sensitively against the hash the code computes.
             a.digest = [](std::string d) {
                 for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 return d;
             };
         },
         Failure::Data, "The verified package SHA-256 is invalid."},
        {"manifest of exactly 1 MiB", [](Arrangement& a) { a.pkg.ManifestText(PaddedManifest(1048576)); },
         Failure::None, "orvantis.package-manifest-signature@1"},
        {"manifest one byte over 1 MiB", [](Arrangement& a) { a.pkg.ManifestText(PaddedManifest(1048577)); },
         Failure::Data, "Package entry exceeds its size limit: manifest.json"},
        {"empty signature entry", [](Arrangement& a) { a.pkg.SignatureText(""); }, Failure::Data,
         "Package entry exceeds its size limit: manifest.sig.store"},
        {"missing signature entry", [](Arrangement& a) { a.pkg.SignatureEntry(""); }, Failure::Data,
         "Required package entry is missing: manifest.sig.store"},
        {"raw signature that is no Base64", [](Arrangement& a) { a.pkg.SignatureText("not base64!"); }, Failure::Data,
         "manifest.sig.store is not valid base64."},
        {"service package, \"appType\": \"Service\"",
         [&](Arrangement& a) { service(a).ManifestMember("appType", "Service"); }, Failure::None,
         "orvantis.service-package-signature@2"},
        {"service envelope over the literal k1 header",
         [&](Arrangement& a) {
             // With key id "k1", the envelope verifies only when the signed bytes are exactly
             // k1Header followed by the manifest. Signing the manifest alone fails in the next
             // case.
             service(a).EnvelopeMember("keyId", "k1");
             a.pkg.SignedBytes(k1Header + a.pkg.Manifest());
         },
         Failure::None, "orvantis.service-package-signature@2"},
        {"service envelope signing the manifest alone",
         [&](Arrangement& a) { service(a).SignedBytes(a.pkg.Manifest()); }, Failure::Signature, InvalidSignature},
        {"envelope for \"appType\": \"app\" is read as raw Base64",
         [&](Arrangement& a) { service(a).ManifestMember("appType", "app"); }, Failure::Data,
         "manifest.sig.store is not valid base64."},
        {"envelope under another entry name is read as raw Base64",
         [&](Arrangement& a) {
             // Under the name manifest.sig the envelope is not recognised and is read as raw
             // Base64. The call is told the same name through signatureEntry.
             service(a).SignatureEntry("manifest.sig");
             a.signatureEntry = "manifest.sig";
         },
         Failure::Data, "manifest.sig is not valid base64."},
        {"service manifest whose profile differs in letter case is read as raw Base64",
         [&](Arrangement& a) { service(a).ManifestMember("signatureProfile", "Orvantis.service-package-signature@2"); },
         Failure::Data, "manifest.sig.store is not valid base64."},
        {"envelope nested 32 levels deep is read",
         [&](Arrangement& a) {
             // One object plus 31 arrays is 32 levels. The parser accepts it, and the envelope is
             // then refused for lacking a profile.
             service(a).SignatureText("{\"a\":" + std::string(31, '[') + std::string(31, ']') + "}");
         },
         Failure::Data, "Required receipt field is missing: profile"},
        {"envelope nested 33 levels deep is refused",
         [&](Arrangement& a) {
             // 33 levels make the JSON parser itself throw.
             service(a).SignatureText("{\"a\":" + std::string(32, '[') + std::string(32, ']') + "}");
         },
         Failure::Json, ""},
        {"envelope \"role\": \"Store\"", [&](Arrangement& a) { service(a).EnvelopeMember("role", "Store"); },
         Failure::Data, Discriminator},
        {"envelope key id with a space", [&](Arrangement& a) { service(a).EnvelopeMember("keyId", "store key"); },
         Failure::Data, Discriminator},
        {"envelope without key id", [&](Arrangement& a) { service(a).EnvelopeMember("keyId", nullptr); }, Failure::Data,
         "Required receipt field is missing: keyId"},
        {"envelope key id of 129 characters",
         [&](Arrangement& a) { service(a).EnvelopeMember("keyId", std::string(129, 'k')); }, Failure::Data,
         "Receipt field exceeds its size limit: keyId"},
        {"envelope signature that is no Base64", [&](Arrangement& a) { service(a).EnvelopeMember("signature", "%%%"); },
         Failure::Data, "Store signature envelope is not valid base64."},
        {"envelope that is no JSON", [&](Arrangement& a) { service(a).SignatureText("{"); }, Failure::Json, ""},
        {"\"appType\" that is a number", [](Arrangement& a) { a.pkg.ManifestMember("appType", 7); }, Failure::Json, ""},
        {"signed by another key", [](Arrangement& a) { a.pkg.SignWith(TestSigningKey::Generate()); },
         Failure::Signature, InvalidSignature},
        {"pinned key on P-384",
         [](Arrangement& a) {
             // A P-384 key that is both pinned and used to sign is still refused, with the same
             // generic message as a wrong key.
             const auto other = TestSigningKey::Generate("P-384");
             a.pkg.SignWith(other);
             a.spki = other.SpkiDer();
         },
         Failure::Signature, InvalidSignature},
        {"pinned key followed by one byte", [](Arrangement& a) { a.spki.push_back(0); }, Failure::Signature,
         InvalidSignature},
        {"no pinned key", [](Arrangement& a) { a.spki.clear(); }, Failure::Data,
         "An externally pinned Store public key is required."},
        {"package replaced after its digest was taken",
         [](Arrangement& a) {
             // Overwrites the package after its digest was taken, so the hash computed while
             // reading no longer matches the one given.
             a.afterWrite = [](const std::string& path) {
                 AppPackageBuilder other(StoreKey());
                 other.File("bin/App.dll", "changed");
                 other.Write(path);
             };
         },
         Failure::Data, "The package changed after verification."},
    };

    // Every case writes to the same path, and each Write overwrites the previous package.
    TempDir dir;
    const std::string path = (dir / "app.ovpck").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Arrangement a;
        c.arrange(a);
        // Write returns the archive's SHA-256 in hex. The digest transform lets a case alter it
        // before it is passed on.
        const std::string sha = a.pkg.Write(path);
        if (a.afterWrite) a.afterWrite(path);
        const auto verify = [&] {
            return VerifiedInstallReceipt::CreateFromVerifiedArchive(path, a.digest(sha), a.signatureEntry, a.spki);
        };
        switch (c.failure) {
        case Failure::None: {
            VerifiedInstallReceipt r;
            try {
                // Any refusal is caught and reported with its text instead of ending the whole
                // table.
                r = verify();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "refused: " << e.what();
                break;
            }
            EXPECT_EQ(r.SignatureProfile, c.message);
            EXPECT_EQ(r.ArchiveSha256, sha);
            EXPECT_EQ(r.ManifestBytes, a.pkg.Manifest());
            EXPECT_EQ(r.ManifestSha256, Setup::Crypto::Sha256Hex(a.pkg.Manifest()));
            // Every accepted case here uses the store entry and the store role, whatever the
            // profile.
            EXPECT_EQ(r.SignatureEntry, "manifest.sig.store");
            EXPECT_EQ(r.SignatureRole, "store");
            EXPECT_FALSE(r.SignatureBytes.empty());
            // Only the raw profile derives the key id from the pinned key.
            if (c.message == "orvantis.package-manifest-signature@1") {
                EXPECT_EQ(r.KeyId, ExpectedKeyId());
                EXPECT_EQ(r.SignedInputProfile, "raw-manifest");
            } else {
                // The envelope's key id is taken as declared, not matched
                // against the pinned key.
                EXPECT_NE(r.KeyId, ExpectedKeyId());
                EXPECT_EQ(r.SignedInputProfile, "service-v2-domain-separated-manifest");
            }
            break;
        }
        case Failure::Data:
            ExpectRefusal<ReceiptDataError>([&] { verify(); }, c.message);
            break;
        case Failure::Signature:
            ExpectRefusal<ReceiptSignatureError>([&] { verify(); }, c.message);
            break;
        case Failure::Json:
            // Malformed or wrongly typed JSON surfaces as the library's own exception, not as a
            // receipt error.
            EXPECT_THROW(verify(), nlohmann::ordered_json::exception);
            break;
        }
    }
}

// The descriptor form reads the file the caller holds, even when the path
// has been replaced by another validly signed package meanwhile.
TEST(VerifiedInstallReceipt, ReadsTheHeldFileNotThePath) {
    TempDir dir;
    const std::string path = (dir / "app.ovpck").string();
    AppPackageBuilder first(StoreKey());
    first.File("bin/App.dll", "first");
    const std::string sha = first.Write(path);
    // Opened before the path is replaced, so the descriptor keeps referring to the first package's
    // file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    AppPackageBuilder second(StoreKey());
    second.File("bin/App.dll", "second");
    second.Write((dir / "other.ovpck").string());
    // The rename replaces the directory entry at path with the second package, while the open
    // descriptor still refers to the first file.
    fs::rename(dir / "other.ovpck", path);

    // The digest passed in is the first package's. The path is still given to the call, but the
    // receipt comes from the descriptor.
    const auto receipt =
        VerifiedInstallReceipt::CreateFromVerifiedArchive(fd, path, sha, "manifest.sig.store", StoreKey().SpkiDer());
    ::close(fd);
    EXPECT_EQ(receipt.ManifestBytes, first.Manifest());
}

// Bytes that are no key at all keep the key reader's own explanation.
TEST(VerifiedInstallReceipt, UnreadableKeyKeepsItsReason) {
    TempDir dir;
    const std::string path = (dir / "app.ovpck").string();
    const std::string sha = AppPackageBuilder(StoreKey()).Write(path);
    try {
        // Four bytes that do not form a SubjectPublicKeyInfo. The error must carry the key
        // reader's message, not the generic one.
        VerifiedInstallReceipt::CreateFromVerifiedArchive(path, sha, "manifest.sig.store", {0x30, 0x03, 0x02, 0x01});
        ADD_FAILURE() << "accepted";
    } catch (const ReceiptSignatureError& e) {
        EXPECT_NE(std::string(e.what()), InvalidSignature);
        EXPECT_NE(std::string(e.what()).find("SubjectPublicKeyInfo"), std::string::npos) << e.what();
    }
}

TEST(VerifiedInstallReceipt, SerializesToAFixedText) {
    VerifiedInstallReceipt r;
    r.ArchiveSha256 = std::string(64, 'a');
    r.ManifestBytes = std::string("\xfb\xff", 2);  // Base64 "+/8="
    r.ManifestSha256 = std::string(64, 'b');
    r.SignatureBytes = {0x30, 0x06};
    r.SignatureEntry = "manifest.sig.store";
    r.SignatureProfile = "orvantis.service-package-signature@2";
    r.SignatureRole = "store";
    r.KeyId = "store-key.1:a_b";
    r.SignedInputProfile = "service-v2-domain-separated-manifest";
    const std::string expected =
        "{\n"
        "  \"schema\": \"orvantis.verified-install-receipt@1\",\n"
        "  \"archiveSha256\": \"" +
        std::string(64, 'a') +
        "\",\n"
        "  \"manifestBase64\": \"\\u002B/8=\",\n"
        "  \"manifestSha256\": \"" +
        std::string(64, 'b') +
        "\",\n"
        "  \"signatureBytesBase64\": \"MAY=\",\n"
        "  \"signatureEntry\": \"manifest.sig.store\",\n"
        "  \"signatureProfile\": \"orvantis.service-package-signature@2\",\n"
        "  \"signatureRole\": \"store\",\n"
        "  \"keyId\": \"store-key.1:a_b\",\n"
        "  \"signedInputProfile\": \"service-v2-domain-separated-manifest\"\n"
        "}";
    EXPECT_EQ(r.Serialize(), expected);
    // The static and member forms must produce identical text.
    EXPECT_EQ(VerifiedInstallReceipt::Serialize(r), r.Serialize());
}

TEST(VerifiedInstallReceipt, WritesOnceAndRefusesADifferentReceipt) {
    TempDir dir;
    const fs::path receipt = dir / "Applications/App/1.0.0/.orvantis/verified-install.json";
    VerifiedInstallReceipt first;
    first.KeyId = "one";
    VerifiedInstallReceipt second;
    second.KeyId = "two";

    // A missing receipt is compatible. The write below also has to create the missing version and
    // .orvantis directories.
    first.EnsureWriteCompatible(receipt.string());  // nothing there yet
    VerifiedInstallReceipt::WriteAtomicBytes(receipt.string(), first.Serialize());
    EXPECT_EQ(ReadBytes(receipt), first.Serialize());
    struct stat st1 {
    }, st2{};
    ::stat(receipt.c_str(), &st1);

    // Equal bytes again: done, the file untouched.
    first.EnsureWriteCompatible(receipt.string());
    VerifiedInstallReceipt::WriteAtomicBytes(receipt.string(), first.Serialize());
    ::stat(receipt.c_str(), &st2);
    // Writing equal bytes again keeps the same inode, so the existing file is left in place rather
    // than replaced.
    EXPECT_EQ(st1.st_ino, st2.st_ino);

    // A receipt with different bytes is refused by both the check and the write itself.
    ExpectRefusal<ReceiptConflictError>([&] { second.EnsureWriteCompatible(receipt.string()); }, DifferentReceipt);
    ExpectRefusal<ReceiptConflictError>(
        [&] { VerifiedInstallReceipt::WriteAtomicBytes(receipt.string(), second.Serialize()); }, DifferentReceipt);
    // After the refusals the original bytes remain, and only the receipt file is left in its
    // directory, with no temporary files.
    EXPECT_EQ(ReadBytes(receipt), first.Serialize());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(receipt.parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"verified-install.json"});

    // A destination that cannot be a file, such as the root directory, is a data error.
    EXPECT_THROW(VerifiedInstallReceipt::WriteAtomicBytes("/", "x"), ReceiptDataError);
}

// Writers racing for one destination: equal receipts all succeed; of
// different receipts exactly one lands and the file holds its bytes.
TEST(VerifiedInstallReceipt, ConcurrentWritersOfOneVersion) {
    TempDir dir;
    for (int round = 0; round < 10; ++round) {
        for (const bool sameBytes : {true, false}) {
            // Each round and mode writes to its own directory, so results from earlier races do
            // not carry over.
            const fs::path dest =
                dir / ("r" + std::to_string(round) + (sameBytes ? "s" : "d")) / "verified-install.json";
            std::atomic<int> succeeded{0};
            std::vector<std::thread> writers;
            for (int i = 0; i < 6; ++i)
                writers.emplace_back([&, i] {
                    try {
                        VerifiedInstallReceipt::WriteAtomicBytes(dest.string(),
                                                                 sameBytes ? "same" : "writer-" + std::to_string(i));
                        ++succeeded;
                    } catch (const std::exception&) {
                    }
                });
            for (auto& t : writers) t.join();
            // Losers with different bytes throw and are not counted. Equal bytes count as success
            // for every writer.
            EXPECT_EQ(succeeded.load(), sameBytes ? 6 : 1);
            // Exactly one entry remains, so no racing writer left a temporary file behind.
            EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator{}), 1);
        }
    }
}

// A link anywhere on a receipt path (the version directory, a directory
// above it, or the receipt file itself) is refused by every operation, and
// nothing is written through it.
TEST(VerifiedInstallReceipt, RefusesLinkedPaths) {
    TempDir dir;
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere / "1.0.0/.orvantis");
    fs::create_directories(dir / "real/Applications/App");
    const std::string pkg = (dir / "app.ovpck").string();
    AppPackageBuilder(StoreKey()).Write(pkg);

    struct LinkCase {
        const char* name;
        std::function<fs::path()> make;  // returns the receipt path
        const char* message;
    };
    const std::vector<LinkCase> cases{
        {"linked version directory",
         [&] {
             // The version directory is a symlink into elsewhere, whose .orvantis directory
             // already exists.
             fs::create_directory_symlink(elsewhere / "1.0.0", dir / "real/Applications/App/1.0.0");
             return dir / "real/Applications/App/1.0.0/.orvantis/verified-install.json";
         },
         LinkedPath},
        {"linked installation root",
         [&] {
             // The link sits above the version directory; the 2.0.0 directory below it does not
             // exist yet.
             fs::create_directory_symlink(dir / "real", dir / "root");
             return dir / "root/Applications/App/2.0.0/.orvantis/verified-install.json";
         },
         LinkedPath},
        {"linked receipt file",
         [&] {
             fs::create_directories(dir / "real/Applications/App/3.0.0/.orvantis");
             const fs::path target = elsewhere / "planted.json";
             std::ofstream(target) << "{}";
             const fs::path link = dir / "real/Applications/App/3.0.0/.orvantis/verified-install.json";
             // The receipt name itself is a symlink to a planted file, which gives its own
             // message.
             fs::create_symlink(target, link);
             return link;
         },
         "The verified-install receipt cannot be a link or reparse point."},
    };
    VerifiedInstallReceipt receipt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = c.make();
        const auto expectRefused = [&](const std::function<void()>& op) {
            ExpectRefusal<ReceiptDataError>(op, c.message);
        };
        // All three operations must refuse before creating or writing anything along the path.
        expectRefused([&] { VerifiedInstallReceipt::RejectLinkedPath(path.string()); });
        expectRefused([&] { receipt.EnsureWriteCompatible(path.string()); });
        expectRefused([&] { VerifiedInstallReceipt::WriteAtomicBytes(path.string(), receipt.Serialize()); });
    }
    // Nothing was created or changed through the links.
    EXPECT_FALSE(fs::exists(elsewhere / "1.0.0/.orvantis/verified-install.json"));
    // No directories were created through the linked root either.
    EXPECT_FALSE(fs::exists(dir / "real/Applications/App/2.0.0"));
    EXPECT_EQ(ReadBytes(elsewhere / "planted.json"), "{}");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere / "1.0.0/.orvantis"), fs::directory_iterator{}), 0);

    fs::create_symlink(pkg, dir / "pkg-link.ovpck");
    // Hashing refuses a symlinked package file.
    EXPECT_THROW(VerifiedInstallReceipt::Sha256File((dir / "pkg-link.ovpck").string()), ReceiptDataError);
    EXPECT_EQ(VerifiedInstallReceipt::Sha256File(pkg), Setup::Crypto::Sha256Hex(ReadBytes(pkg)));
    // The path is refused because it passes through the "root" symlink made in the second case,
    // even though ".." leads back to the real package.
    EXPECT_THROW(VerifiedInstallReceipt::Sha256File((dir / "root/../app.ovpck").string()), ReceiptDataError);
}
