/*
 * Drives FrameworkManifestValidator's pre-extract signature check, its version parser and
 * comparer, and its manifest loader through tables of cases. Verify turns each signature check
 * into an Outcome, so a case only states the expected error code and a message fragment, and no
 * code means the package verified. Each signature case writes its package into its own numbered
 * directory and afterwards requires that directory to hold at most that one file. Manifest cases
 * write their JSON to numbered files, load them against an installer minimum and compare the
 * warnings given with ordered fragments. A last fully populated manifest shows how loosely typed
 * fields are read.
 */
#include "Setup.Core/Install/Framework/FrameworkManifestValidator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Crypto/Base64.h"
#include "support/SignedPackage.h"
#include "support/TempDir.h"

using namespace Setup::Core::Install;
using Setup::Core::Errors::InstallationAbortedException;
using Setup::Core::Errors::SetupErrorCode;
using TestSupport::ZipFile;
using Setup::Tests::TestSigningKey;
namespace fs = std::filesystem;

namespace {

// LF line ends; signatures are made over these exact bytes, so the CRLF variant below fails.
const std::string Manifest = "{\n  \"version\": \"3.2.1\",\n  \"category\": \"Framework\"\n}\n";

struct Outcome {
    bool verified = false;
    std::optional<SetupErrorCode> code;
    std::string message;
};

// Only InstallationAbortedException is caught; any other exception fails the test. Passing
// "Framework" is why every expected message continues with ": Framework".
Outcome Verify(const std::string& path, const std::string& key) {
    Outcome o;
    try {
        o.verified = FrameworkManifestValidator::VerifyStorePackageSignaturePreExtract(path, key, "Framework");
    } catch (const InstallationAbortedException& e) {
        o.code = e.ErrorCode();
        o.message = e.what();
    }
    return o;
}

}  // namespace

// Each package variant gets its verdict before anything is unpacked; the
// check itself writes nothing beside the package.
TEST(FrameworkManifestValidatorSignature, PackagesAndKeysGetTheirVerdicts) {
    TempDir dir;
    const auto key = TestSigningKey::Generate();
    const auto other = TestSigningKey::Generate();
    // The Base64 SPKI of the signing key, as the store key setting holds it.
    const std::string pinned = key.SpkiBase64();
    auto spki = key.SpkiDer();
    auto withTrailing = spki;
    // One zero byte after valid DER, so the length is spki.size() + 1, which the expected message
    // quotes.
    withTrailing.push_back(0);
    // The same fields with CRLF line ends, signed nowhere.
    const std::string crlf = "{\r\n  \"version\": \"3.2.1\",\r\n  \"category\": \"Framework\"\r\n}\r\n";

    struct Case {
        std::string name;
        std::function<void(const std::string& path)> build;
        std::string key;
        std::optional<SetupErrorCode> code;  // none: verified
        std::string messagePart;
    };
    // With an empty key, a non-Base64 signature is reported first, while a package with no
    // signature reports the missing key; a blank key is refused even for a signed package.
    const std::vector<Case> cases = {
        {"signed", [&](auto& p) { Setup::Tests::WriteSignedPackage(p, Manifest, key); }, pinned, {}, ""},
        {"legacy signature entry",
         [&](auto& p) { Setup::Tests::WriteSignedPackage(p, Manifest, key, "manifest.sig"); }, pinned, {}, ""},
        {"signature with a trailing newline",
         [&](auto& p) {
             // Whitespace around the signature and around the pinned key (two spaces and a
             // newline) is accepted.
             TestSupport::WriteZip(p, {{"manifest.json", Manifest}, {"manifest.sig.store", key.SignBase64(Manifest) + "\n"}});
         },
         "  " + pinned + "\n", {}, ""},
        {"store signature preferred over the legacy one",
         [&](auto& p) {
             // The legacy entry is validly signed, yet the store entry, signed by another key,
             // decides and fails.
             TestSupport::WriteZip(p, {{"manifest.json", Manifest},
                                        {"manifest.sig", key.SignBase64(Manifest)},
                                        {"manifest.sig.store", other.SignBase64(Manifest)}});
         },
         pinned, SetupErrorCode::SignatureInvalid,
         "Framework: ECDSA P-256 signature verification failed against the pinned Store key "
         "(sigSource=manifest.sig.store). Nothing was extracted."},
        {"a changed manifest byte",
         [&](auto& p) {
             std::string changed = Manifest;
             // Turns the first '3' of "3.2.1" into '4', so the manifest reads "4.2.1" while the
             // signature covers "3.2.1".
             changed[changed.find("3.2.1")] = '4';
             TestSupport::WriteZip(p, {{"manifest.json", changed}, {"manifest.sig.store", key.SignBase64(Manifest)}});
         },
         pinned, SetupErrorCode::SignatureInvalid, "signature verification failed"},
        {"re-encoded line ends",
         [&](auto& p) {
             // Only the line ends differ from the signed text, and that alone breaks the
             // signature.
             TestSupport::WriteZip(p, {{"manifest.json", crlf}, {"manifest.sig.store", key.SignBase64(Manifest)}});
         },
         pinned, SetupErrorCode::SignatureInvalid, "signature verification failed"},
        {"no signature", [&](auto& p) { Setup::Tests::WriteSignedPackage(p, Manifest, key, ""); }, pinned,
         SetupErrorCode::SignatureInvalid,
         "contains neither manifest.sig.store nor manifest.sig. Refusing to extract an unsigned package."},
        {"no key, signed package", [&](auto& p) { Setup::Tests::WriteSignedPackage(p, Manifest, key); }, " ",
         SetupErrorCode::SignatureInvalid, "SetupCrypto:StorePublicKeyBase64"},
        {"no key, unsigned package", [&](auto& p) { Setup::Tests::WriteSignedPackage(p, Manifest, key, ""); }, "",
         SetupErrorCode::SignatureInvalid, "SetupCrypto:StorePublicKeyBase64"},
        {"a 32-byte key", [&](auto& p) { Setup::Tests::WriteSignedPackage(p, Manifest, key); },
         Setup::Crypto::EncodeBase64(std::vector<std::uint8_t>(32, 9)), SetupErrorCode::SignatureInvalid,
         "Framework: the pinned Store public key is not an importable P-256 SPKI blob (got 32 bytes). A 32-byte value "
         "is an Ed25519 key"},
        {"a P-384 key", [&](auto& p) { Setup::Tests::WriteSignedPackage(p, Manifest, key); },
         TestSigningKey::Generate("P-384").SpkiBase64(), SetupErrorCode::SignatureInvalid,
         "not an importable P-256 SPKI blob"},
        {"a key with a trailing byte", [&](auto& p) { Setup::Tests::WriteSignedPackage(p, Manifest, key); },
         Setup::Crypto::EncodeBase64(withTrailing), SetupErrorCode::SignatureInvalid,
         "not an importable P-256 SPKI blob (got " + std::to_string(withTrailing.size()) + " bytes)"},
        {"a key that is not Base64", [&](auto& p) { Setup::Tests::WriteSignedPackage(p, Manifest, key); }, "not*base64",
         SetupErrorCode::SignatureInvalid, "Framework: SetupCrypto:StorePublicKeyBase64 is not valid base64: "},
        {"a signature that is not Base64",
         [&](auto& p) { TestSupport::WriteZip(p, {{"manifest.json", Manifest}, {"manifest.sig", "%%%%"}}); }, "",
         SetupErrorCode::SignatureInvalid, "Framework: manifest.sig is not valid base64: "},
        {"a second manifest.json",
         [&](auto& p) {
             TestSupport::WriteZip(p, {{"manifest.json", Manifest},
                                        {"manifest.sig.store", key.SignBase64(Manifest)},
                                        {"manifest.jsoX", "{\"version\":\"9.9.9\"}"}});
             // Both names are 13 bytes long, so patching the name in place leaves the archive's
             // offsets intact and yields two entries named manifest.json.
             TestSupport::PatchBytes(p, "manifest.jsoX", "manifest.json");
         },
         pinned, SetupErrorCode::FrameworkUnavailable, "is not a readable package"},  // the reader refuses twins
        {"an aliased manifest.json",
         [&](auto& p) {
             // "./manifest.json" counts as the same name, so the archive holds two manifests.
             TestSupport::WriteZip(p, {{"./manifest.json", "{\"version\":\"9.9.9\"}"},
                                        {"manifest.json", Manifest},
                                        {"manifest.sig.store", key.SignBase64(Manifest)}});
         },
         pinned, SetupErrorCode::FrameworkUnavailable, "more than one entry named manifest.json"},
        {"no manifest", [&](auto& p) { TestSupport::WriteZip(p, {{"other.txt", "x"}}); }, pinned,
         SetupErrorCode::FrameworkUnavailable, "Framework: manifest.json is missing inside '"},
        {"not a ZIP archive", [&](auto& p) { std::ofstream(p) << "plain text"; }, pinned,
         SetupErrorCode::FrameworkUnavailable, "is not a readable package"},
        {"no package", [](auto&) {}, pinned, SetupErrorCode::FrameworkUnavailable,
         "Framework: framework package not found for verification: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path caseDir = dir / std::to_string(n++);
        fs::create_directory(caseDir);
        // Every case's package has the same name inside its own numbered directory.
        const std::string path = (caseDir / "3.2.1-Framework.ovpck").string();
        c.build(path);
        auto o = Verify(path, c.key);
        EXPECT_EQ(o.code, c.code) << o.message;
        // Verified exactly when no error code is expected.
        EXPECT_EQ(o.verified, !c.code);
        if (c.code) {
            // Every refusal message starts with the code's text and ": Framework".
            EXPECT_EQ(o.message.rfind(Setup::Core::Errors::SetupError::Code(*c.code) + ": Framework", 0), 0u) << o.message;
            EXPECT_NE(o.message.find(c.messagePart), std::string::npos) << o.message;
        }
        size_t files = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(caseDir)) ++files;
        // At most the package itself: one file, or none for the case that never writes it.
        EXPECT_LE(files, 1u);
    }
}

TEST(FrameworkManifestValidatorVersions, ParseAndCompare) {
    using V = FrameworkManifestValidator;
    // A leading v and a missing patch part parse alike: "v1.2" equals "1.2.0".
    EXPECT_EQ(V::TryParseVersion("v1.2"), V::TryParseVersion("1.2.0"));
    // Upper-case V and outer spaces are accepted, and "02" reads as 2.
    EXPECT_EQ(V::TryParseVersion(" V1.02.3 "), (V::VersionTriple{1, 2, 3}));
    // Spaces around parts and a plus sign are accepted within each part.
    EXPECT_EQ(V::TryParseVersion("1. +2 .3"), (V::VersionTriple{1, 2, 3}));
    // Parts compare as numbers: 10 beats 9 although "1.10" sorts before "1.9" as text.
    EXPECT_GT(V::Compare(*V::TryParseVersion("1.10.0"), *V::TryParseVersion("1.9.9")), 0);
    // Refused: four parts, one part, a non-number, empty or blank text, a bare v, a part too large
    // to hold, and a doubled v.
    for (const char* bad : {"1.2.3.4", "1", "1.x", "", "  ", "v", "1.2.99999999999", "vv1.2"})
        EXPECT_FALSE(V::TryParseVersion(bad)) << '"' << bad << '"';
}

// Manifest rules: which manifests load, which stop the install (and with
// which text), and which warnings each gives.
TEST(FrameworkManifestValidatorManifest, RulesAndWarnings) {
    TempDir dir;
    // A checksum block with one file digest, added where a case needs the digests present.
    const std::string digests = R"("checksum": {"algorithm": "SHA-256", "files": {"a.dll": "00"}})";
    struct Case {
        std::string json;
        std::string minimum;
        std::string error;                 // empty: loads
        std::vector<std::string> warnings;  // fragments, in order, of every warning given
    };
    const std::string floorMissing = "declares no compatibility.minSupportedFramework";
    const std::string noKey = "[warn] signature verification skipped, reason: no key";
    // The first case loads because minimum "v1.2" and floor "1.2" parse to the same version. An
    // upper-case VERSION key is read. A non-object compatibility falls back to the top-level
    // minFrameworkVersion, here 3.0 above 2.0. A number as version counts as missing, and a
    // 63-character sha256 is refused.
    const std::vector<Case> cases = {
        {R"({"version": "1.2.0", "compatibility": {"minSupportedFramework": "1.2"}, )" + digests + "}", "v1.2",
         "", {noKey}},
        {R"({"version": "1.1.9", )" + digests + "}", "1.2.0",
         "SETUP-E006: Framework package version 1.1.9 is below the installer-required minimum 1.2.0.", {}},
        {R"({"VERSION": "2.0", "compatibility": {"minSupportedFramework": "2.0.1"}, )" + digests + "}", "v0.00.0",
         "SETUP-E006: Framework package 2.0 declares compatibility.minSupportedFramework 2.0.1, which is newer than "
         "the package itself. The manifest contradicts itself.",
         {}},
        {R"({"version": "2.0", "compatibility": "x", "minFrameworkVersion": "3.0", )" + digests + "}", "v0.00.0",
         "SETUP-E006: Framework package 2.0 declares compatibility.minSupportedFramework 3.0, which is newer than "
         "the package itself. The manifest contradicts itself.",
         {}},
        {R"({"version": 2, )" + digests + "}", "v0.00.0", "SETUP-E006: Framework manifest is missing `version`.", {}},
        {R"({"version": "2.x", )" + digests + "}", "v0.00.0",
         "SETUP-E006: Framework manifest version '2.x' is not parseable.", {}},
        {R"({"version": "2.0", )" + digests + "}", "latest",
         "SETUP-E006: Installer-declared minimum 'latest' is not parseable.", {}},
        {R"({"version": "2.0", "compatibility": {"minSupportedFramework": "new"}, )" + digests + "}", "v0.00.0",
         "SETUP-E006: Framework manifest compatibility.minSupportedFramework 'new' is not parseable.", {}},
        {R"({"version": "2.0", "packages": {}})", "v0.00.0", "is not an array.", {}},
        {R"({"version": "2.0", "packages": [1]})", "v0.00.0", "contains a non-object entry.", {}},
        {R"({"version": "2.0", "packages": [{"id": "A", "version": "1", "sha256": ")" + std::string(63, 'a') + R"("}]})",
         "v0.00.0", "is missing id/version or a 64-character sha256.", {}},
        {"[1]", "v0.00.0", "is a JSON Array, not an object.", {}},
        {R"({"version": "1.0",})", "v0.00.0", "is not valid JSON: ", {}},
        {R"({"manifestVersion": 2, "version": "2.0", "category": "Web", "compatibility": {"breakingChange": true},
             "checksum": {"algorithm": "md5", "files": {"a": "1"}}})",
         "v0.00.0", "",
         {"declares manifestVersion 2; this installer was written against 1.",
          "declares checksum algorithm 'md5'; the contract specifies sha-256.", floorMissing,
          "[warn] framework package 2.0 (Web) declares compatibility.breakingChange=true.", noKey}},
        {R"({"manifestVersion": 1, "version": "2.0", "checksum": {"algorithm": "md5", "files": []}})", "v0.00.0", "",
         {"is a JSON Array, and the contract defines an object mapping each packaged path to its digest.",
          "no per-file digests were found in '", floorMissing, noKey}},
        {R"({"version": "2.0", "files": [{"path": "a", "sha256": "1"}, {"path": ""}, 7]})", "v0.00.0", "",
         {floorMissing, noKey}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const std::string path = (dir / ("m" + std::to_string(n++) + ".json")).string();
        std::ofstream(path) << c.json;
        std::vector<std::string> lines;
        try {
            auto m = FrameworkManifestValidator::LoadAndValidate(path, c.minimum, std::nullopt,
                                                                 [&](const std::string& l) { lines.push_back(l); });
            EXPECT_TRUE(c.error.empty()) << "loaded";
        } catch (const InstallationAbortedException& e) {
            EXPECT_EQ(e.ErrorCode(), SetupErrorCode::FrameworkUnavailable);
            EXPECT_FALSE(c.error.empty()) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            // A refused manifest has no warnings to check.
            continue;
        }
        // The warnings given are exactly the expected ones, in order.
        std::vector<std::string> matched;
        size_t at = 0;
        for (const auto& line : lines) {
            // Every line given is a warning.
            EXPECT_EQ(line.rfind("[warn] ", 0), 0u) << line;
            bool found = false;
            // Matching resumes after the last matched fragment, so warnings out of order fail.
            for (size_t k = at; k < c.warnings.size() && !found; ++k)
                if (line.find(c.warnings[k]) != std::string::npos) found = true, at = k + 1;
            EXPECT_TRUE(found) << "unexpected warning: " << line;
        }
        // The same count as the fragments, so each fragment matched exactly one warning.
        EXPECT_EQ(lines.size(), c.warnings.size());
    }

    const std::string path = (dir / "full.json").string();
    // Loosely typed fields: a size above 32 bits, a fractional manifestVersion, a numeric builtBy,
    // a non-string digest and the same file key twice.
    std::ofstream(path) << R"({"version": "v1.2", "Category": "Web", "sizeBytes": 5000000000, "manifestVersion": 1.5,
      "buildMetadata": {"commitSha": "abc", "builtBy": 3},
      "packages": [{"id": "Orvantis.Core", "version": "1.0.0", "sha256": ")" + std::string(64, 'f') + R"("}],
      "checksum": {"algorithm": "sha256", "files": {"a.dll": "01", "b.dll": 2, "a.dll": "03"}}})";
    // An empty key and no callback are accepted.
    auto m = FrameworkManifestValidator::LoadAndValidate(path, "v0.00.0", std::vector<std::uint8_t>{}, nullptr);
    EXPECT_EQ(m.Version, "v1.2");
    EXPECT_EQ(m.Category, "Web");
    EXPECT_EQ(m.SizeBytes, 5000000000);
    // 1.5 is not an integer, so it reads as 0.
    EXPECT_EQ(m.ManifestVersion, 0);
    EXPECT_EQ(m.BuildMetadata->CommitSha, "abc");
    // The numeric builtBy is read as empty text.
    EXPECT_EQ(m.BuildMetadata->BuiltBy, "");
    ASSERT_EQ(m.Packages->size(), 1u);
    EXPECT_EQ((*m.Packages)[0]->Id, "Orvantis.Core");
    // "b.dll" has a number as its digest and is dropped; the two "a.dll" keys leave one entry, the
    // later value "03".
    ASSERT_EQ(m.Checksum->Files->Size(), 1u);
    EXPECT_EQ(*m.Checksum->Files->Find("a.dll"), "03");

    // A missing manifest file is refused with the same exception type.
    EXPECT_THROW(FrameworkManifestValidator::LoadAndValidate((dir / "absent.json").string(), "v0.00.0", std::nullopt, nullptr),
                 InstallationAbortedException);
    // A legacy key would ask for a check this installer does not make.
    EXPECT_THROW(FrameworkManifestValidator::LoadAndValidate(path, "v0.00.0", std::vector<std::uint8_t>(32, 1), nullptr),
                 InstallationAbortedException);
}
