/*
 * Builds store packages for tests: the setters only record settings, and Manifest, Signature,
 * Entries and Write rebuild bytes from them on each call. Manifest lists each entry marked listed
 * with its SHA-256, then applies digest overrides and then manifest members. Signature either
 * signs that manifest directly or, for a service envelope, signs a header built from the
 * envelope's keyId followed by the manifest. Entries puts the manifest first, then the signature
 * unless its entry name is empty, then the added entries in order; Write stores them and hashes
 * the result.
 */
#include "support/AppPackageBuilder.h"

#include <fstream>
#include <sstream>

#include "Setup.Crypto/Sha256.h"

namespace Setup::Tests {

namespace {
constexpr const char* ServiceProfile = "orvantis.service-package-signature@2";

// A null value removes the member, so a test can drop a generated member; any other value replaces
// it or adds it.
void SetOrErase(AppPackageBuilder::Json& object, const std::string& name, const AppPackageBuilder::Json& value) {
    if (value.is_null())
        object.erase(name);
    else
        object[name] = value;
}
}  // namespace

std::string ServiceEnvelopeSignedBytes(const std::string& keyId, const std::string& manifest) {
    // Only keyId comes from the envelope, so overriding profile, algorithm, role or scope changes
    // the envelope text but not the bytes signed.
    std::string bytes =
        std::string(ServiceProfile) + "\necdsa-p256-sha256-der\nstore\n" + keyId + "\nservice-package/manifest.json";
    bytes.push_back('\0');
    return bytes + manifest;
}

AppPackageBuilder::AppPackageBuilder(TestSigningKey key) : key_(std::move(key)) {}

AppPackageBuilder& AppPackageBuilder::App(std::string appDirectory, std::string version) {
    app_ = std::move(appDirectory);
    version_ = std::move(version);
    return *this;
}

AppPackageBuilder& AppPackageBuilder::File(std::string relativePath, std::string data) {
    // The path uses app_ and version_ as they are at this call, so App must come before File; a
    // later App call does not move files already added.
    entries_.emplace_back(
        TestSupport::ZipFile("Applications/" + app_ + "/" + version_ + "/" + relativePath, std::move(data)), true);
    return *this;
}

AppPackageBuilder& AppPackageBuilder::Entry(TestSupport::ZipFixtureEntry entry, bool listed) {
    entries_.emplace_back(std::move(entry), listed);
    return *this;
}

AppPackageBuilder& AppPackageBuilder::ListedDigest(std::string path, std::string digest) {
    digestOverrides_.emplace_back(std::move(path), std::move(digest));
    return *this;
}

AppPackageBuilder& AppPackageBuilder::ManifestMember(std::string name, Json value) {
    members_[name] = std::move(value);  // null is kept here and means "remove"
    return *this;
}

AppPackageBuilder& AppPackageBuilder::ManifestText(std::string exact) {
    manifestText_ = std::move(exact);
    return *this;
}

AppPackageBuilder& AppPackageBuilder::Profile(AppSignatureProfile profile) {
    profile_ = profile;
    return *this;
}

AppPackageBuilder& AppPackageBuilder::SignatureEntry(std::string name) {
    signatureEntry_ = std::move(name);
    return *this;
}

AppPackageBuilder& AppPackageBuilder::EnvelopeMember(std::string name, Json value) {
    envelope_[name] = std::move(value);
    return *this;
}

AppPackageBuilder& AppPackageBuilder::SignatureText(std::string exact) {
    signatureText_ = std::move(exact);
    return *this;
}

AppPackageBuilder& AppPackageBuilder::SignWith(TestSigningKey key) {
    signer_ = std::move(key);
    return *this;
}

AppPackageBuilder& AppPackageBuilder::SignedBytes(std::string exact) {
    signedBytes_ = std::move(exact);
    return *this;
}

std::string AppPackageBuilder::Manifest() const {
    if (manifestText_) return *manifestText_;
    Json manifest = Json::object();
    manifest["name"] = app_;
    manifest["version"] = version_;
    manifest["appType"] = profile_ == AppSignatureProfile::ServiceEnvelope ? "service" : "app";
    if (profile_ == AppSignatureProfile::ServiceEnvelope) manifest["signatureProfile"] = ServiceProfile;
    Json files = Json::object();
    for (const auto& [entry, listed] : entries_)
        if (listed) files[entry.Name] = Crypto::Sha256Hex(entry.Data);
    // Overrides run after the listed entries, so they replace a true digest for the same path or
    // list a path the package does not hold.
    for (const auto& [path, digest] : digestOverrides_) files[path] = digest;
    manifest["checksum"] = Json{{"algorithm", "sha256"}, {"files", files}};
    // Members are applied last and win: ManifestMember("appType", nullptr) removes "service" even
    // under ServiceEnvelope.
    for (const auto& [name, value] : members_.items()) SetOrErase(manifest, name, value);
    return manifest.dump(2);
}

std::string AppPackageBuilder::Signature() const {
    if (signatureText_) return *signatureText_;
    const TestSigningKey& signer = signer_ ? *signer_ : key_;
    const std::string manifest = Manifest();
    // With RawManifest, envelope members are ignored and the signature is plain Base64.
    if (profile_ == AppSignatureProfile::RawManifest) return signer.SignBase64(signedBytes_ ? *signedBytes_ : manifest);

    Json envelope = Json::object();
    envelope["profile"] = ServiceProfile;
    envelope["algorithm"] = "ecdsa-p256-sha256-der";
    envelope["role"] = "store";
    envelope["keyId"] = "store-key-1";
    envelope["scope"] = "service-package/manifest.json";
    envelope["signature"] = "";
    for (const auto& [name, value] : envelope_.items()) SetOrErase(envelope, name, value);
    // Any caller-given signature member is kept as it is; a null one leaves the envelope without a
    // signature, and no signing happens.
    if (!envelope_.contains("signature")) {
        const auto keyId = envelope.find("keyId");
        // A missing or non-string keyId signs with an empty id line.
        const std::string id = keyId != envelope.end() && keyId->is_string() ? keyId->get<std::string>() : "";
        envelope["signature"] =
            signer.SignBase64(signedBytes_ ? *signedBytes_ : ServiceEnvelopeSignedBytes(id, manifest));
    }
    return envelope.dump();
}

std::vector<TestSupport::ZipFixtureEntry> AppPackageBuilder::Entries() const {
    std::vector<TestSupport::ZipFixtureEntry> entries{TestSupport::ZipFile("manifest.json", Manifest())};
    if (!signatureEntry_.empty()) entries.push_back(TestSupport::ZipFile(signatureEntry_, Signature()));
    for (const auto& [entry, listed] : entries_) entries.push_back(entry);
    return entries;
}

std::string AppPackageBuilder::Write(const std::string& path) const {
    TestSupport::WriteZip(path, Entries());
    // The digest is taken from the file read back, so it covers exactly the bytes WriteZip put on
    // disk.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return Crypto::Sha256Hex(bytes.str());
}

}  // namespace Setup::Tests
