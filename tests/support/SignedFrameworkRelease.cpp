#include "support/SignedFrameworkRelease.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "Setup.Crypto/Sha256.h"
#include "support/NupkgWriter.h"
#include "support/TempDir.h"

namespace Setup::Tests {

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string NumericVersion(std::string v) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
    return v;
}

}  // namespace

const std::vector<std::string>& SignedFrameworkRelease::Categories() {
    static const std::vector<std::string> all{"Framework", "ApplicationService", "WorkflowService", "Web"};
    return all;
}

SignedFrameworkRelease::SignedFrameworkRelease(std::string version) : version_(std::move(version)) {
    TempDir scratch;
    const std::string core = NumericVersion(version_);
    for (auto [id, v, dll] : {std::tuple<std::string, std::string, std::string>{"Orvantis.Core", core, "Orvantis.Core.dll"},
                              {"Newtonsoft.Json", "13.0.3", "Newtonsoft.Json.dll"}}) {
        const std::string path =
            TestSupport::WriteNupkg(scratch.Path(), id, v, {TestSupport::ZipFile("lib/net10.0/" + dll, id + " " + v)});
        Nupkg n{id, v, ReadAll(path), {}};
        n.Sha256 = Crypto::Sha256Hex(n.Bytes);
        nupkgs_.push_back(std::move(n));
    }

    auto base = [&](const std::string& category) {
        FrameworkCategoryPackage p;
        p.Category = category;
        p.Manifest = {{"manifestVersion", 1},
                      {"packageType", "framework"},
                      {"category", category},
                      {"version", version_},
                      {"compatibility", {{"minSupportedFramework", "v1.00.0"}, {"dotnetTfm", "net10.0"}}}};
        return p;
    };

    auto framework = base("Framework");
    nlohmann::ordered_json packages = nlohmann::ordered_json::array();
    for (auto& n : nupkgs_) {
        framework.Files.push_back(TestSupport::ZipFile("NuGetPackages/" + n.Id + "." + n.Version + ".nupkg", n.Bytes));
        packages.push_back({{"id", n.Id}, {"version", n.Version}, {"sha256", n.Sha256}});
    }
    framework.Files.push_back(TestSupport::ZipFile("Binaries/Orvantis.Core.dll", "Orvantis.Core " + core));
    framework.Manifest["packages"] = packages;
    packages_["Framework"] = framework;

    for (auto& [category, program] : {std::pair<std::string, std::string>{"ApplicationService", "Orvantis.Application.Service"},
                                      {"WorkflowService", "Orvantis.Workflow.Service"},
                                      {"Web", "Orvantis.Web.Portal"}}) {
        auto p = base(category);
        p.Files.push_back(TestSupport::ZipFile("Binaries/" + program + ".dll", program + " " + version_));
        p.Files.push_back(TestSupport::ZipFile("Binaries/" + program, "#!/bin/sh\n", 0755));
        p.Files.push_back(TestSupport::ZipFile("Binaries/appsettings.json", "{\"Name\":\"" + program + "\"}"));
        if (category == "Web") p.Files.push_back(TestSupport::ZipFile("Binaries/wwwroot/index.html", "<html></html>"));
        packages_[category] = p;
    }
    for (auto& category : Categories()) RefreshChecksums(category);
}

void SignedFrameworkRelease::RefreshChecksums(const std::string& category) {
    auto& p = packages_.at(category);
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    for (auto& f : p.Files) files[f.Name] = Crypto::Sha256Hex(f.Data);
    p.Manifest["checksum"] = {{"algorithm", "sha-256"}, {"files", files}};
}

std::string SignedFrameworkRelease::Build(const std::string& category, const TestSigningKey& key) const {
    TempDir scratch;
    const std::string path = scratch.Path() + "/package.ovpck";
    const auto& p = packages_.at(category);
    if (!p.SignedTextOverride) {
        WriteSignedPackage(path, p.ManifestText(), key, "manifest.sig.store", p.Files);
    } else {
        std::vector<TestSupport::ZipFixtureEntry> entries{
            TestSupport::ZipFile("manifest.json", p.ManifestText()),
            TestSupport::ZipFile("manifest.sig.store", key.SignBase64(*p.SignedTextOverride))};
        entries.insert(entries.end(), p.Files.begin(), p.Files.end());
        TestSupport::WriteZip(path, entries);
    }
    return ReadAll(path);
}

void SignedFrameworkRelease::PublishAll(LoopbackStore& store, const TestSigningKey& key,
                                        std::vector<std::string> categories) const {
    if (categories.empty()) categories = Categories();
    for (auto& category : categories) store.Publish(category, NumericVersion(version_), Build(category, key));
}

}  // namespace Setup::Tests
