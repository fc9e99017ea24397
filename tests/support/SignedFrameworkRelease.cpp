/*
 * Builds a test framework release in memory. The constructor generates the release tree in a
 * scratch directory, keeps the bytes and digests of its NuGet packages, and reads each category's
 * manifest and files into a package whose manifest then gets a "checksum" over those files. Tests
 * may change Package() contents and call RefreshChecksums or MakeRecipe. Build and PublishAll come
 * afterwards and sign the manifest text as it stands at that moment. Published versions drop a
 * leading "v", so "v1.02.0" is served as "1.02.0".
 */
#include "support/SignedFrameworkRelease.h"

#include <algorithm>
#include <filesystem>

#include "Setup.Crypto/Sha256.h"
#include "Setup.Core/Install/Framework/FrameworkOptions.h"
#include "support/FrameworkReleaseFixture.h"
#include "support/NupkgWriter.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"

namespace Setup::Tests {

namespace {

namespace fs = std::filesystem;

// Strips one leading "v" or "V": "v1.02.0" becomes "1.02.0"; a version without it, or an empty
// one, is returned unchanged.
std::string NumericVersion(std::string v) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
    return v;
}

}  // namespace

const std::vector<std::string>& SignedFrameworkRelease::Categories() {
    static const std::vector<std::string> all{"Framework", "ApplicationService", "WorkflowService", "Web"};
    return all;
}

SignedFrameworkRelease::SignedFrameworkRelease(std::string version)
    : SignedFrameworkRelease(TestSupport::FrameworkReleaseShape{.Version = std::move(version)}) {}

SignedFrameworkRelease::SignedFrameworkRelease(const TestSupport::FrameworkReleaseShape& shape)
    : version_(shape.Version) {
    // The scratch tree is removed when the constructor returns, so every file's bytes are read
    // into memory here.
    TempDir scratch;
    const auto tree = TestSupport::WriteFrameworkRelease(scratch.Path(), shape);
    for (auto& p : tree.Packages) {
        Nupkg n{p.Id, p.Version, TestSupport::ReadWholeFile(p.Path), p.Sha256};
        nupkgs_.push_back(std::move(n));
    }
    // Each category's tree as its package holds it: the manifest, and every
    // other file (mode kept) as an entry.
    for (auto& category : Categories()) {
        // Dereferenced without a check: every name in Categories() must parse as a category kind.
        const auto kind = *Core::Install::TryParseFrameworkCategoryKind(category);
        const fs::path dir = tree.CategoryDir(kind);
        FrameworkCategoryPackage p;
        p.Category = category;
        p.Manifest = nlohmann::ordered_json::parse(TestSupport::ReadWholeFile((dir / "manifest.json").string()));
        std::vector<fs::path> files;
        for (auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file() && e.path().filename() != "manifest.json") files.push_back(e.path());
        // Sorting fixes the entry order, which directory iteration leaves unspecified, so packages
        // and their checksum maps list files in path order.
        std::sort(files.begin(), files.end());
        for (auto& f : files)
            p.Files.push_back(TestSupport::ZipFile(fs::relative(f, dir).generic_string(), TestSupport::ReadWholeFile(f.string()),
                                                   static_cast<std::uint32_t>(fs::status(f).permissions()) & 0777));
        packages_[category] = std::move(p);
    }
    // A Web tree with a folder of its own.
    packages_["Web"].Files.push_back(TestSupport::ZipFile("Binaries/wwwroot/index.html", "<html></html>"));
    // Checksums are computed last so that the extra Web file is covered too.
    for (auto& category : Categories()) RefreshChecksums(category);
}

void SignedFrameworkRelease::RefreshChecksums(const std::string& category) {
    // at() throws std::out_of_range for a name that is not one of the categories.
    auto& p = packages_.at(category);
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    // Keys are entry names, so a name present twice keeps a single key holding the later entry's
    // digest.
    for (auto& f : p.Files) files[f.Name] = Crypto::Sha256Hex(f.Data);
    p.Manifest["checksum"] = {{"algorithm", "sha-256"}, {"files", files}};
}

void SignedFrameworkRelease::MakeRecipe(const std::string& category, const std::string& packageId) {
    auto& p = packages_.at(category);
    std::vector<TestSupport::ZipFixtureEntry> content;
    for (auto& f : p.Files) {
        // Only files under "Binaries/" move. substr(9) drops that 9-character prefix, so
        // "Binaries/wwwroot/index.html" becomes "lib/net10.0/wwwroot/index.html".
        if (f.Name.rfind("Binaries/", 0) != 0) continue;
        auto moved = f;
        moved.Name = "lib/net10.0/" + f.Name.substr(9);
        // A launcher travels as the native apphost it is in a release: the
        // ELF magic is what makes materialisation mark it executable.
        if (f.Mode && (*f.Mode & 0111)) moved.Data = "\x7f" "ELF\n" + f.Data;
        content.push_back(std::move(moved));
    }
    std::erase_if(p.Files, [](const auto& f) { return f.Name.rfind("Binaries/", 0) == 0; });
    const std::string version = NumericVersion(version_);
    TempDir scratch;
    const std::string bytes =
        TestSupport::ReadWholeFile(TestSupport::WriteNupkg(scratch.Path(), packageId, version, content));
    nupkgs_.push_back({packageId, version, bytes, Crypto::Sha256Hex(bytes)});
    // A missing or non-array "packages" value is replaced by an empty array before the new entry
    // is appended.
    if (!p.Manifest.contains("packages") || !p.Manifest["packages"].is_array())
        p.Manifest["packages"] = nlohmann::ordered_json::array();
    p.Manifest["packages"].push_back({{"id", packageId}, {"version", version}, {"sha256", nupkgs_.back().Sha256}});
    p.Manifest["payloadLayout"] = {{"schemaVersion", 1},
                                   {"entries", {{{"id", packageId}, {"version", version}, {"target", ""}}}}};
    // The recipe manifest carries no "checksum"; a later RefreshChecksums would add one back over
    // the files that remain.
    p.Manifest.erase("checksum");
}

std::string SignedFrameworkRelease::Build(const std::string& category, const TestSigningKey& key) const {
    TempDir scratch;
    const std::string path = scratch.Path() + "/package.ovpck";
    const auto& p = packages_.at(category);
    // With an override, the signature covers that text while manifest.json holds the current
    // manifest, so the two can differ.
    if (!p.SignedTextOverride) {
        WriteSignedPackage(path, p.ManifestText(), key, "manifest.sig.store", p.Files);
    } else {
        std::vector<TestSupport::ZipFixtureEntry> entries{
            TestSupport::ZipFile("manifest.json", p.ManifestText()),
            TestSupport::ZipFile("manifest.sig.store", key.SignBase64(*p.SignedTextOverride))};
        entries.insert(entries.end(), p.Files.begin(), p.Files.end());
        TestSupport::WriteZip(path, entries);
    }
    return TestSupport::ReadWholeFile(path);
}

void SignedFrameworkRelease::PublishAll(LoopbackStore& store, const TestSigningKey& key,
                                        std::vector<std::string> categories) const {
    // An empty list means every category; each one is built and signed again on every call.
    if (categories.empty()) categories = Categories();
    for (auto& category : categories) store.Publish(category, NumericVersion(version_), Build(category, key));
}

}  // namespace Setup::Tests
