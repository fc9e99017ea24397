#pragma once
// A framework release for tests: the generated release's category trees
// (support/FrameworkReleaseFixture.h) as one signed package (".ovpck") per
// install category, each with its "manifest.json" (version, packages with
// their digests, "checksum.files" over every file) signed by a test key. The
// Web package also carries "Binaries/wwwroot/index.html".
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/FrameworkReleaseFixture.h"
#include "support/LoopbackStore.h"
#include "support/SignedPackage.h"
#include "support/ZipWriter.h"

namespace Setup::Tests {

struct FrameworkCategoryPackage {
    std::string Category;
    std::vector<TestSupport::ZipFixtureEntry> Files;  // besides the manifest and its signature
    nlohmann::ordered_json Manifest;
    // What the signature covers when it is not the packaged manifest text
    // (a manifest changed after signing).
    std::optional<std::string> SignedTextOverride;
    std::string ManifestText() const { return Manifest.dump(2); }
};

class SignedFrameworkRelease {
public:
    static const std::vector<std::string>& Categories();

    explicit SignedFrameworkRelease(std::string version = "v1.02.0");
    // The release of this shape (version, extra packages, filler).
    explicit SignedFrameworkRelease(const TestSupport::FrameworkReleaseShape& shape);

    const std::string& Version() const { return version_; }
    FrameworkCategoryPackage& Package(const std::string& category) { return packages_.at(category); }
    // Digest entries in "checksum.files" recomputed from Files.
    void RefreshChecksums(const std::string& category);
    // Makes the category a recipe: its "Binaries" files move into the NuGet
    // package packageId (as lib/net10.0/...), which its manifest declares
    // with its digest and routes to the "Binaries" root through
    // "payloadLayout"; the category's package then holds only its manifest
    // (without "checksum") and signature. An executable file becomes an ELF
    // apphost (the magic before its bytes). The NuGet package joins Nupkgs().
    void MakeRecipe(const std::string& category, const std::string& packageId);

    // The signed package bytes of one category (signed by key).
    std::string Build(const std::string& category, const TestSigningKey& key) const;
    // Publishes every category (or the ones given) on the store.
    void PublishAll(LoopbackStore& store, const TestSigningKey& key,
                    std::vector<std::string> categories = {}) const;

    // A NuGet package of the release with its digest, for feed tests.
    struct Nupkg {
        std::string Id, Version, Bytes, Sha256;
    };
    const std::vector<Nupkg>& Nupkgs() const { return nupkgs_; }

private:
    std::string version_;
    std::vector<Nupkg> nupkgs_;
    std::map<std::string, FrameworkCategoryPackage> packages_;
};

}  // namespace Setup::Tests
