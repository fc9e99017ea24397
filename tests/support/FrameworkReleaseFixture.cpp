/*
 * Generates a framework release on disk and an offline payload built from it.
 * WriteFrameworkRelease writes each category's tree and hashes each package it writes, so the
 * manifests declare the digests of the files actually on disk. WritePayloadTree writes such a
 * release into a temporary directory, copies its pieces into the layout the PayloadShape knobs ask
 * for, and deletes the temporary release. WritePayloadZip builds that tree, runs the Adjust hook
 * and zips the result with ZipDirectory.
 */
#include "support/FrameworkReleaseFixture.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <tuple>

#include <nlohmann/json.hpp>

#include "Setup.Crypto/Sha256.h"
#include "support/NupkgWriter.h"
#include "support/Sandbox.h"
#include "support/TinyPe.h"
#include "support/TreeFiles.h"
#include "support/ZipWriter.h"

namespace fs = std::filesystem;
using Setup::Core::Install::FrameworkCategoryKind;

namespace TestSupport {

// The script becomes perl (on every Debian host): the unit's process is the
// listener itself, and it keeps its assembly ("<launcher>.dll") on its
// command line, as the real host does, so that port planning sees it is one
// of the instance's hosts.
const char* const kStandInHostLauncher = R"(#!/bin/sh
exec perl -MIO::Socket::INET -e '
my ($name) = grep { lc($_) eq "kestrel__endpoints__http__url" } keys %ENV;
my $urls = defined $name ? $ENV{$name} : $ENV{ASPNETCORE_URLS};
if (!defined $urls) { sleep 1 while 1; }
my ($url) = split /;/, $urls;
my ($host, $port) = $url =~ m{^[a-z]+://([^/]*):([0-9]+)}i or die "no port in $url\n";
$host = "0.0.0.0" if $host eq "*" || $host eq "+" || $host eq "";
my $socket = IO::Socket::INET->new(LocalAddr => $host, LocalPort => $port, Listen => 16, ReuseAddr => 1)
    or die "cannot listen on $host:$port: $!\n";
while (1) { my $client = $socket->accept or next; close $client; }
' "$0.dll"
)";

namespace {

// Every category of a release. WritePayloadTree skips Framework, which it lays out separately, and
// skips Web when the shape leaves it out.
constexpr FrameworkCategoryKind kCategories[] = {FrameworkCategoryKind::Framework,
                                                 FrameworkCategoryKind::ApplicationService,
                                                 FrameworkCategoryKind::WorkflowService, FrameworkCategoryKind::Web};

// Digest of the given bytes, as the hex text the manifests declare and ReleasePackage keeps.
std::string Sha256Hex(const std::string& bytes) {
    Setup::Crypto::Sha256Stream sha;
    sha.Update(bytes);
    return sha.FinalHex();
}

// The release version without its "v", as an assembly's informational version.
std::string ProductVersion(const std::string& version) {
    // Only a leading v or V is dropped: "v1.02.0" gives "1.02.0", while "1.02.0" and the empty
    // string come back unchanged.
    return !version.empty() && (version[0] == 'v' || version[0] == 'V') ? version.substr(1) : version;
}

// A tiny assembly whose informational version is the release version without its "v".
std::string Assembly(const std::string& version) {
    TinyPeOptions options;
    options.InformationalVersion = ProductVersion(version);
    return WriteTinyPe(options).Bytes;
}

// Bytes that do not compress: a xorshift stream, seeded per file.
std::string Filler(std::uint64_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    // Seed 0 starts the state at 1 rather than 0; from a zero state xorshift would only ever give
    // zeros.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::uint64_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Each step writes one 8-byte word, and the last step copies only what is left, so a size
        // of 10 writes 8 bytes and then 2.
        std::memcpy(bytes.data() + i, &x, std::min<std::uint64_t>(8, size - i));
    }
    return bytes;
}

void CopyTree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace

std::string FrameworkRelease::CategoryDir(FrameworkCategoryKind category) const {
    return (fs::path(Root) / std::string(ToString(category))).string();
}

std::string CategoryManifestJson(FrameworkCategoryKind category, const std::string& version,
                                 const std::vector<ReleasePackage>& packages) {
    nlohmann::ordered_json manifest = {
        {"manifestVersion", 1},
        {"packageType", "framework"},
        {"category", std::string(ToString(category))},
        {"version", version},
        {"compatibility", {{"minSupportedFramework", "v0.00.0"}, {"dotnetTfm", "net10.0"}, {"breakingChange", false}}},
    };
    // Starting from an explicit array makes an empty package list write "packages": [] rather than
    // null.
    auto list = nlohmann::ordered_json::array();
    for (const auto& p : packages) list.push_back({{"id", p.Id}, {"version", p.Version}, {"sha256", p.Sha256}});
    manifest["packages"] = list;
    return manifest.dump(2);
}

FrameworkRelease WriteFrameworkRelease(const std::string& root, const FrameworkReleaseShape& shape) {
    FrameworkRelease release;
    release.Root = root;
    release.Version = shape.Version;
    const std::string product = ProductVersion(shape.Version);
    // One set of assembly bytes serves as the flat anchor, as its package's content and as every
    // host assembly.
    const std::string gate = Assembly(shape.Version);

    // Framework: the anchor flat and packaged, and a foreign package as the
    // third-party closure.
    const fs::path framework = release.CategoryDir(FrameworkCategoryKind::Framework);
    WriteTreeFile(framework / "Binaries/Orvantis.Gate.dll", gate);
    const std::string packagesDir = (framework / "NuGetPackages").string();
    fs::create_directories(packagesDir);
    std::vector<std::pair<std::string, std::vector<ZipFixtureEntry>>> packages = {
        {"Orvantis.Gate", {ZipFile("lib/net10.0/Orvantis.Gate.dll", gate)}},
        {"Newtonsoft.Json", {ZipFile("lib/net8.0/Newtonsoft.Json.dll", "json")}},
    };
    for (const auto& [id, version] : shape.ExtraPackages)
        packages.push_back({id, {ZipFile("lib/net10.0/" + id + ".dll", Assembly(shape.Version))}});
    for (const auto& [id, entries] : packages) {
        // Only the foreign package keeps its own version; the anchor and every extra package carry
        // the release version without "v", e.g. 1.02.0 for v1.02.0.
        const std::string version = id == "Newtonsoft.Json" ? "13.0.3" : product;
        const std::string path = WriteNupkg(packagesDir, id, version, entries);
        // The digest is taken from the .nupkg file as written, so the manifest below declares
        // exactly what is on disk.
        release.Packages.push_back({id, version, Sha256Hex(TestSupport::ReadWholeFile(path)), path});
    }
    // Written after the loop so that it lists every package written above.
    WriteTreeFile(framework / "manifest.json",
                  CategoryManifestJson(FrameworkCategoryKind::Framework, shape.Version, release.Packages));

    // The three host categories: an assembly, the launcher the unit runs
    // and shipped settings.
    const std::tuple<FrameworkCategoryKind, std::string, std::string> hosts[] = {
        {FrameworkCategoryKind::ApplicationService, "Orvantis.ApplicationService", "Orvantis.Application.Service"},
        {FrameworkCategoryKind::WorkflowService, "Orvantis.WorkflowService", "Orvantis.Workflow.Service"},
        {FrameworkCategoryKind::Web, "Orvantis.WebPortal", "Orvantis.Web.Portal"},
    };
    for (const auto& [category, assembly, launcher] : hosts) {
        const fs::path dir = release.CategoryDir(category);
        WriteTreeFile(dir / "Binaries" / (assembly + ".dll"), gate);
        WriteTreeFile(dir / "Binaries" / launcher, kStandInHostLauncher);
        // fs::perms(0755) replaces the launcher's permissions so that it can be executed as a
        // unit's command.
        fs::permissions(dir / "Binaries" / launcher, fs::perms(0755));
        WriteTreeFile(dir / "Binaries/appsettings.json", "{\"Category\": \"" + std::string(ToString(category)) + "\"}\n");
        WriteTreeFile(dir / "manifest.json", CategoryManifestJson(category, shape.Version, {}));
    }
    if (shape.ManagementSite) {
        const fs::path app = fs::path(release.CategoryDir(FrameworkCategoryKind::ApplicationService)) / "Binaries";
        WriteTreeFile(app / "BaseSites/ManagementSite/Site/settings.xml",
                      "<Site><Name>Management</Name><Aliases><Alias><VirtualUrl>console.example</VirtualUrl>"
                      "<IsRedirect>false</IsRedirect></Alias></Aliases><Applications/></Site>");
        WriteTreeFile(app / "BaseSites/ManagementSite/Site/Pages/index.html", "<p>console</p>");
        WriteTreeFile(app / "BaseApps/Applications/ROVadedu/seed/app.xml", "<App><Name>ROVadedu</Name></App>");
    }
    // A FillerFileBytes of 0 is taken as 1, so the loop below still ends.
    const std::uint64_t chunk = std::max<std::uint64_t>(1, shape.FillerFileBytes);
    std::uint64_t left = shape.FillerBytes;
    for (std::uint64_t n = 0; left > 0; ++n) {
        const std::uint64_t size = std::min(left, chunk);
        // Files go round robin over the three host categories: FillerBytes of 20 MiB at 8 MiB a
        // file gives files 0, 1 and 2 of 8, 8 and 4 MiB, in the Application Service, Workflow
        // Service and Web directories.
        const fs::path dir = release.CategoryDir(std::get<0>(hosts[n % 3]));
        WriteTreeFile(dir / "Binaries" / ("Orvantis.Filler." + std::to_string(n) + ".dat"), Filler(size, n));
        left -= size;
    }
    return release;
}

void WritePayloadTree(const std::string& dir, const PayloadShape& shape) {
    const fs::path out = dir;
    fs::create_directories(out);
    // mkdtemp fills in the XXXXXX and creates the directory, giving a fresh place for the release
    // that is removed at the end.
    std::string pattern = (fs::temp_directory_path() / "release-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    const fs::path work = pattern;
    const auto release = WriteFrameworkRelease((work / "release").string(), shape.Release);

    auto packages = release.Packages;
    // The wrong digest goes into this copy only. The release's files and records stay as written,
    // so the payload's first package no longer matches its manifest.
    if (!shape.WrongDigest.empty() && !packages.empty()) packages.front().Sha256 = shape.WrongDigest;
    const std::string manifest = CategoryManifestJson(
        FrameworkCategoryKind::Framework, release.Version,
        shape.ManifestDeclaresPackages ? packages : std::vector<ReleasePackage>{});

    const fs::path framework = release.CategoryDir(FrameworkCategoryKind::Framework);
    if (shape.FrameworkDir) {
        // Only Binaries is copied. The release's own Framework manifest stays behind, and the
        // manifest built above is written in its place.
        CopyTree(framework / "Binaries", out / "Framework/Binaries");
    }
    // The package directory and the manifest that vouches for it, side by side.
    const fs::path packagesHome = shape.TopLevelPackages || !shape.FrameworkDir ? out : out / "Framework";
    CopyTree(framework / "NuGetPackages", packagesHome / "NuGetPackages");
    if (shape.FrameworkManifest) WriteTreeFile(packagesHome / "manifest.json", manifest);

    for (auto category : kCategories) {
        if (category == FrameworkCategoryKind::Framework) continue;
        if (category == FrameworkCategoryKind::Web && !shape.Web) continue;
        CopyTree(release.CategoryDir(category), out / std::string(ToString(category)));
    }
    // An empty PayloadVersionText writes the release version, e.g. "v1.02.0" followed by a
    // newline.
    if (shape.PayloadVersionFile) WriteTreeFile(out / "payload.version", (shape.PayloadVersionText.empty() ? release.Version : shape.PayloadVersionText) + "\n");
    if (shape.PortalPackage) WriteTreeFile(out / "ROVadedu.ovpck", "portal-app-package " + release.Version);
    fs::remove_all(work);
}

void ZipDirectory(const std::string& dir, const std::string& zipPath) {
    std::vector<ZipFixtureEntry> entries;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Only regular files become entries, so an empty directory does not reach the zip.
        if (!e.is_regular_file()) continue;
        // The low nine permission bits, e.g. 0755 for a launcher, are passed along with each
        // entry.
        const auto bits = static_cast<std::uint32_t>(fs::status(e.path()).permissions()) & 0777;
        entries.push_back(ZipFile(fs::relative(e.path(), dir).generic_string(), TestSupport::ReadWholeFile(e.path().string()), bits));
    }
    WriteZip(zipPath, entries);
}

void WritePayloadZip(const std::string& zipPath, const PayloadShape& shape) {
    // The tree sits beside the zip: "out/payload.zip" is built from "out/payload.zip.tree".
    const fs::path tree = fs::path(zipPath).parent_path() / (fs::path(zipPath).filename().string() + ".tree");
    fs::remove_all(tree);
    WritePayloadTree(tree.string(), shape);
    // Adjust runs after the tree is complete and before zipping, so its changes are what the zip
    // holds.
    if (shape.Adjust) shape.Adjust(tree.string());
    ZipDirectory(tree.string(), zipPath);
    fs::remove_all(tree);
}

}  // namespace TestSupport
