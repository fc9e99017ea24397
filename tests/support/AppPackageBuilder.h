#pragma once
// Store app packages (".ovpck" ZIP archives) for tests, signed by a key made
// in the test, in either signature form the installer accepts:
//  - RawManifest: "manifest.sig.store" holds Base64 of the DER signature over
//    the exact bytes of "manifest.json";
//  - ServiceEnvelope: the manifest declares a service package and the
//    signature entry holds the JSON envelope whose signature covers the
//    domain-separated header, a zero byte and the manifest.
//
// The default package holds "Applications/<app>/<version>/" files listed with
// their SHA-256 digests in the manifest's "checksum.files". Knobs change one
// thing at a time for the cases a verifier or installer must refuse.
//
//   auto key = TestSigningKey::Generate();
//   AppPackageBuilder pkg(key);
//   pkg.App("Crm", "1.2.0").File("bin/Crm.dll", "MZ...");
//   std::string sha = pkg.Write(dir + "/crm.ovpck");
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/SignedPackage.h"
#include "support/ZipWriter.h"

namespace Setup::Tests {

enum class AppSignatureProfile { RawManifest, ServiceEnvelope };

class AppPackageBuilder {
public:
    using Json = nlohmann::ordered_json;

    explicit AppPackageBuilder(TestSigningKey key);

    // The app directory and version of the packaged files (default "App",
    // "1.0.0").
    AppPackageBuilder& App(std::string appDirectory, std::string version);
    // A file under "Applications/<app>/<version>/", listed in checksum.files.
    AppPackageBuilder& File(std::string relativePath, std::string data);
    // An entry exactly as given (any name, mode or kind); listed in
    // checksum.files with its true digest when listed is set.
    AppPackageBuilder& Entry(TestSupport::ZipFixtureEntry entry, bool listed = false);
    // Replaces the digest checksum.files lists for a path (or adds the path).
    AppPackageBuilder& ListedDigest(std::string path, std::string digest);
    // Sets (or, with a null value, removes) a root member of the generated
    // manifest: "appType", "signatureProfile", ...
    AppPackageBuilder& ManifestMember(std::string name, Json value);
    // Uses these exact manifest bytes instead of the generated manifest.
    AppPackageBuilder& ManifestText(std::string exact);
    // The signature form; ServiceEnvelope also makes the generated manifest
    // declare a service package unless ManifestMember says otherwise.
    AppPackageBuilder& Profile(AppSignatureProfile profile);
    // The signature entry's name (default "manifest.sig.store"); empty for a
    // package without signature.
    AppPackageBuilder& SignatureEntry(std::string name);
    // Sets (or, with a null value, removes) an envelope member; the signature
    // is made over the header as the envelope states it.
    AppPackageBuilder& EnvelopeMember(std::string name, Json value);
    // Puts exactly this text into the signature entry.
    AppPackageBuilder& SignatureText(std::string exact);
    // Signs with another key than the one given to the constructor.
    AppPackageBuilder& SignWith(TestSigningKey key);
    // Signs these bytes in place of what the profile prescribes.
    AppPackageBuilder& SignedBytes(std::string exact);

    // The manifest bytes the package will hold.
    std::string Manifest() const;
    // The signature entry's text.
    std::string Signature() const;
    // The entries of the package, manifest and signature first.
    std::vector<TestSupport::ZipFixtureEntry> Entries() const;
    // Writes the package; returns the file's lower-case SHA-256.
    std::string Write(const std::string& path) const;

    const TestSigningKey& Key() const { return key_; }

private:
    TestSigningKey key_;
    std::optional<TestSigningKey> signer_;
    std::string app_ = "App";
    std::string version_ = "1.0.0";
    std::vector<std::pair<TestSupport::ZipFixtureEntry, bool>> entries_;  // entry, listed
    std::vector<std::pair<std::string, std::string>> digestOverrides_;
    Json members_ = Json::object();
    std::optional<std::string> manifestText_;
    AppSignatureProfile profile_ = AppSignatureProfile::RawManifest;
    std::string signatureEntry_ = "manifest.sig.store";
    Json envelope_ = Json::object();
    std::optional<std::string> signatureText_;
    std::optional<std::string> signedBytes_;
};

// The bytes a service-package envelope signs for keyId and manifest.
std::string ServiceEnvelopeSignedBytes(const std::string& keyId, const std::string& manifest);

}  // namespace Setup::Tests
