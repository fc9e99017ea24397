/*
 * Installs NuGet packages from a payload directory into a pool below a root: each .nupkg is copied
 * into NugetPkgs, the DLLs of one chosen lib/ target framework go into NugetLibs/{id}/{version},
 * and, on request, the runtimes/ tree goes into a shared runtimes folder. InstallPayload drives
 * the run. It opens each package with ZipReader, reads its identity from the root .nuspec, and
 * checks it against optional manifest expectations and digests. It then passes the archive to the
 * extract helpers, which write through one TreeWriter and a RunState shared by every package.
 * CopySharedPayload copies already laid-out NugetLibs and runtimes trees into another root.
 */
#include "Orvantis.Common/InstanceLayout/NuGetPayloadLayout.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include "Orvantis.Common/Zip/TreeWriter.h"
#include "Orvantis.Common/InstanceLayout/FileTree.h"
#include "Orvantis.Common/Zip/ZipReader.h"
#include "Setup.Crypto/Sha256.h"
#include "Support/Text.h"

namespace fs = std::filesystem;
using Orvantis::Common::Zip::TreeWriter;
using Orvantis::Common::Zip::ZipEntry;
using Orvantis::Common::Zip::ZipReader;
using namespace Support::Text;

namespace Orvantis::Common::InstanceLayout {

// Shared default value returned whenever a package contributes no runtime files, so callers can
// compare or copy it without building a new one.
const NuGetRuntimeAssetPlacement NuGetRuntimeAssetPlacement::Empty{};

namespace {

// 8 << 20 bytes (8 MiB), passed as the size limit when ReadIdentity reads the .nuspec entry.
constexpr std::uint64_t kNuspecLimit = 8ull << 20;

// Builds a three-way result from two LessIgnoreCase calls: -1 if a sorts first, 1 if b does, and 0
// when neither is less.
int CompareIgnoreCase(std::string_view a, std::string_view b)
{
    LessIgnoreCase less;
    if (less(a, b)) return -1;
    if (less(b, a)) return 1;
    return 0;
}

bool EndsWithIgnoreCase(std::string_view s, std::string_view suffix)
{
    // The size check comes first so substr never starts before the beginning of s.
    return s.size() >= suffix.size() && EqualsIgnoreCase(s.substr(s.size() - suffix.size()), suffix);
}

// Accepts only a non-empty run of ASCII digits that fits in int32; any sign, space or other
// character gives nullopt.
std::optional<std::int32_t> Digits(std::string_view part)
{
    if (part.empty()) return std::nullopt;
    long long value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // The check runs after every digit, so value is at most INT32_MAX * 10 + 9 before it is
        // rejected, which still fits in long long.
        if (value > INT32_MAX) return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// "8.0", "10", "3.1.2": at most three non-empty runs of digits.
bool ParseDotted(std::string_view text, NuGetPayloadLayout::TargetFrameworkRank& rank)
{
    auto parts = Split(text, '.');
    // Parts not given stay 0, so "8" ranks as 8.0.0 and "3.1" as 3.1.0; a fourth part makes the
    // whole text unrecognised.
    if (parts.size() > 3) return false;
    std::int32_t values[3] = {0, 0, 0};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto v = Digits(parts[i]);
        if (!v) return false;
        values[i] = *v;
    }
    rank.Major = values[0];
    rank.Minor = values[1];
    rank.Patch = values[2];
    return true;
}

std::string FileNameOf(const std::string& entryName)
{
    auto slash = entryName.rfind('/');
    // Gives the text after the last '/', or an empty string for a directory entry that ends in
    // '/'.
    return slash == std::string::npos ? entryName : entryName.substr(slash + 1);
}

std::vector<std::string> NonEmptySegments(const std::string& path)
{
    std::vector<std::string> out;
    for (auto& s : Split(path, '/'))
        if (!s.empty()) out.push_back(s);
    return out;
}

using Support::Report;

// The text content of an element: all of its descendant text.
std::string TextOf(const pugi::xml_node& node)
{
    std::string text;
    // Walks the children in document order and recurses into nested elements, so
    // <id>Foo<b>Bar</b></id> yields "FooBar"; comments and processing instructions add nothing.
    for (auto it = node.begin(); it != node.end(); ++it) {
        if (it->type() == pugi::node_pcdata || it->type() == pugi::node_cdata)
            text += it->value();
        else if (it->type() == pugi::node_element)
            text += TextOf(*it);
    }
    return text;
}

// Strips any namespace prefix, so "nu:metadata" and "metadata" both match the same name.
std::string_view LocalName(const char* name)
{
    std::string_view n(name);
    auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Manifest-declared packages, matched case-insensitively on id and version, with a Found flag per
// slot that InstallPayload sets as each package arrives.
struct Expectations {
    struct Slot {
        std::string ShownKey;  // the first spelling: "{id} {version}"
        NuGetPackageExpectation Value;
        bool Found = false;
    };
    std::vector<Slot> Slots;  // in key order
    // Maps the lower-cased "id\nversion" key to its index in Slots; the newline keeps id "a b"
    // plus version "c" apart from id "a" plus version "b c".
    std::map<std::string, std::size_t> ByKey;

    void Add(const NuGetPackageExpectation& e)
    {
        std::string key = ToLowerAscii(e.Id + "\n" + e.Version);
        if (auto it = ByKey.find(key); it != ByKey.end()) {
            // A duplicate declaration replaces the stored expectation (and so its Sha256) but
            // keeps the first slot and its ShownKey.
            Slots[it->second].Value = e;
            return;
        }
        ByKey.emplace(key, Slots.size());
        Slots.push_back({e.Id + " " + e.Version, e, false});
    }
    Slot* Find(const std::string& id, const std::string& version)
    {
        auto it = ByKey.find(ToLowerAscii(id + "\n" + version));
        return it == ByKey.end() ? nullptr : &Slots[it->second];
    }
};

// Copies an open file from its start into fd, hashing on the way.
std::string CopyHashing(int from, int to)
{
    Setup::Crypto::Sha256Stream hash;
    std::vector<char> buffer(ZipReader::ChunkSize);
    off_t at = 0;
    for (;;) {
        // pread with an explicit offset starting at 0 copies the whole file whatever the
        // descriptor's current position is, and it leaves that position unchanged.
        ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
        // An interrupted read is retried at the same offset; any other error throws before more is
        // written.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read of a package");
        if (n == 0) break;
        hash.Update(buffer.data(), static_cast<std::size_t>(n));
        Orvantis::Common::Zip::WriteAll(to, buffer.data(), static_cast<std::size_t>(n));
        at += n;
    }
    return hash.FinalHex();
}

// Per-run state passed to every package's extraction, so runtime-file collisions can be noticed
// across packages.
struct RunState {
    TreeWriter& Writer;
    const Support::ProgressSink& Sink;
    // Records which package last wrote each runtime destination, keyed case-insensitively, so a
    // later package that writes the same path can be named in the report.
    std::unordered_map<std::string, std::string> RuntimeWriters;  // lower-case destination -> "{id} {version}"
};

std::optional<std::string> ExtractRuntimeLibraries(ZipReader& zip, RunState& run, NuGetPackagePlacement& placement,
                                                   std::size_t& assemblies)
{
    std::vector<const ZipEntry*> libraries;
    std::vector<std::string> folders;
    for (auto& entry : zip.Entries()) {
        if (!StartsWithIgnoreCase(entry.Name, "lib/") || !EndsWithIgnoreCase(entry.Name, ".dll")) continue;
        libraries.push_back(&entry);
        auto parts = Split(entry.Name, '/');
        if (parts.size() < 3) continue;
        bool seen = std::any_of(folders.begin(), folders.end(),
                                [&](const std::string& f) { return EqualsIgnoreCase(f, parts[1]); });
        if (!seen) folders.push_back(parts[1]);
    }
    auto tfm = NuGetPayloadLayout::SelectTargetFramework(folders, run.Sink);
    // With no framework folder the package gets no libraries, and InstallPayload then marks it as
    // stored without managed code.
    if (!tfm) return std::nullopt;
    std::string prefix = "lib/" + *tfm + "/";
    for (auto* entry : libraries) {
        if (!StartsWithIgnoreCase(entry->Name, prefix)) continue;
        // Only the file name is kept, so "lib/net8.0/sub/a.dll" lands directly in
        // NugetLibs/{id}/{version}/a.dll.
        std::string file = FileNameOf(entry->Name);
        // An entry whose file name is not a plain segment is dropped silently, and it is not
        // counted as an assembly.
        if (file.empty() || !Support::IsSafeSegment(file)) continue;
        std::vector<std::string> segments{"NugetLibs", placement.Id, placement.Version, file};
        run.Writer.WriteFile(segments, 0644, true, [&](int fd) { zip.CopyTo(*entry, fd); });
        std::string path = run.Writer.PathOf(segments);
        placement.Files.push_back(path);
        ++assemblies;
    }
    return tfm;
}

NuGetRuntimeAssetPlacement ExtractRuntimeAssets(ZipReader& zip, RunState& run, NuGetPackagePlacement& placement)
{
    NuGetRuntimeAssetPlacement assets;
    std::string writer = placement.Id + " " + placement.Version;
    for (auto& entry : zip.Entries()) {
        // Skips names too short to hold the "runtimes/" prefix, names with another prefix, and
        // directory entries, which have an empty file name.
        if (entry.Name.size() < 9 || !StartsWithIgnoreCase(entry.Name, "runtimes/") || FileNameOf(entry.Name).empty())
            continue;
        auto parts = Split(entry.Name.substr(9), '/');
        // At least a runtime identifier, one folder and a file are needed, e.g.
        // "runtimes/linux-x64/native/libz.so" gives [linux-x64, native, libz.so]; parts[0] is
        // recorded as the identifier.
        if (parts.size() < 3) continue;
        // Every segment must be a plain name, so the destination stays below
        // the runtimes root whatever the entry says.
        bool plain = std::all_of(parts.begin(), parts.end(), [](const std::string& p) { return Support::IsSafeSegment(p); });
        if (!plain) {
            Report(run.Sink, "Skipped a runtime entry that escapes the runtimes pool: " + writer + " -> " + entry.Name);
            continue;
        }
        std::vector<std::string> segments{"runtimes"};
        segments.insert(segments.end(), parts.begin(), parts.end());
        std::string path = run.Writer.PathOf(segments);
        std::string key = ToLowerAscii(path);
        // Only a write by a different package is reported; one package writing the same
        // destination twice goes on silently.
        if (auto it = run.RuntimeWriters.find(key); it != run.RuntimeWriters.end() && !EqualsIgnoreCase(it->second, writer))
            Report(run.Sink, "Runtime asset written twice by different packages: " + entry.Name + " — '" + it->second +
                                 "' then '" + writer + "'; the second wins.");
        run.Writer.WriteFile(segments, 0644, true, [&](int fd) { zip.CopyTo(entry, fd); });
        run.RuntimeWriters[key] = writer;
        placement.Files.push_back(path);
        assets.Files.push_back(path);
        bool known = std::any_of(assets.RuntimeIdentifiers.begin(), assets.RuntimeIdentifiers.end(),
                                 [&](const std::string& r) { return EqualsIgnoreCase(r, parts[0]); });
        // Identifiers are deduplicated case-insensitively, keeping the first spelling, then sorted
        // stably so case-only variants keep their order.
        if (!known) assets.RuntimeIdentifiers.push_back(parts[0]);
    }
    if (assets.Files.empty()) return NuGetRuntimeAssetPlacement::Empty;
    std::stable_sort(assets.RuntimeIdentifiers.begin(), assets.RuntimeIdentifiers.end(), LessIgnoreCase{});
    return assets;
}

}  // namespace

// ---- target-framework ranks ----

NuGetPayloadLayout::TargetFrameworkRank NuGetPayloadLayout::TargetFrameworkRank::Parse(std::string_view name)
{
    // Name always keeps the text as given, since SelectTargetFramework returns it as the lib/
    // folder to use; Trim applies only to parsing.
    TargetFrameworkRank rank;
    rank.Name = std::string(name);
    std::string text = Trim(name);
    if (text.empty()) return rank;
    auto dash = text.find('-');
    // Everything after the first dash is ignored for the version, so "net8.0-windows" parses as
    // net8.0 with HasNoPlatformSuffix 0.
    rank.HasNoPlatformSuffix = dash == std::string::npos ? 1 : 0;
    if (dash != std::string::npos) text = text.substr(0, dash);

    // "netstandard" and "netcoreapp" are tested before the bare "net" prefix, which would
    // otherwise also match them.
    if (text.size() >= 11 && StartsWithIgnoreCase(text, "netstandard")) {
        if (ParseDotted(std::string_view(text).substr(11), rank)) {
            rank.Score = 20;
            rank.Recognised = true;
        }
        return rank;
    }
    if (text.size() >= 10 && StartsWithIgnoreCase(text, "netcoreapp")) {
        if (ParseDotted(std::string_view(text).substr(10), rank)) {
            rank.Score = 30;
            rank.Recognised = true;
        }
        return rank;
    }
    if (StartsWithIgnoreCase(text, "net")) {
        std::string_view rest = std::string_view(text).substr(3);
        if (rest.empty()) return rank;
        // Compact forms without a dot take one digit per field: "net48" gives 4.8.0 and "net472"
        // gives 4.7.2, while "net4721" gives Patch 2*10+1 = 21; one digit or more than four is
        // unrecognised.
        if (rest.find('.') == std::string_view::npos) {
            if (rest.size() < 2 || rest.size() > 4 ||
                !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return rank;
            rank.Major = rest[0] - '0';
            rank.Minor = rest[1] - '0';
            if (rest.size() >= 3) rank.Patch = rest[2] - '0';
            if (rest.size() == 4) rank.Patch = rank.Patch * 10 + (rest[3] - '0');
            rank.Score = 10;
            rank.Recognised = true;
            return rank;
        }
        // Parsing into a copy keeps rank unrecognised with zeroed fields if the dotted text is
        // malformed.
        TargetFrameworkRank parsed = rank;
        if (!ParseDotted(rest, parsed)) return rank;
        rank = parsed;
        // net versions above 10.0, such as "net11.0", score 15: below netstandard (20) but above
        // the compact forms (10).
        rank.AboveCeiling = rank.Major > 10 || (rank.Major == 10 && rank.Minor > 0);
        rank.Score = rank.AboveCeiling ? 15 : 40;
        rank.Recognised = true;
    }
    return rank;
}

int NuGetPayloadLayout::TargetFrameworkRank::CompareTo(const TargetFrameworkRank& other) const
{
    // Higher Score wins first: dotted net up to 10.0 (40) > netcoreapp (30) > netstandard (20) >
    // above 10.0 (15) > compact net (10).
    if (Score != other.Score) return Score < other.Score ? -1 : 1;
    int version = Major != other.Major ? (Major < other.Major ? -1 : 1)
                  : Minor != other.Minor ? (Minor < other.Minor ? -1 : 1)
                  : Patch != other.Patch ? (Patch < other.Patch ? -1 : 1)
                                         : 0;
    // Among above-ceiling ranks the version order is reversed, so net11.0 beats net12.0, the one
    // nearest the ceiling; all other ranks prefer the higher version.
    if (version != 0) return AboveCeiling ? -version : version;
    // At equal versions a folder without a platform suffix (1) outranks one with a suffix (0); the
    // last tiebreak is a case-insensitive name compare.
    if (HasNoPlatformSuffix != other.HasNoPlatformSuffix) return HasNoPlatformSuffix < other.HasNoPlatformSuffix ? -1 : 1;
    return CompareIgnoreCase(Name, other.Name);
}

std::optional<std::string> NuGetPayloadLayout::SelectTargetFramework(const std::vector<std::string>& names,
                                                                     const Support::ProgressSink& sink)
{
    if (names.empty()) return std::nullopt;
    // An exact net10.0 folder, compared case-insensitively, is taken at once, and its spelling is
    // returned as given.
    for (auto& name : names)
        if (EqualsIgnoreCase(name, "net10.0")) return name;

    std::optional<TargetFrameworkRank> best;
    std::vector<std::string> unrecognised;
    for (auto& name : names) {
        auto rank = TargetFrameworkRank::Parse(name);
        if (!rank.Recognised) {
            unrecognised.push_back(name);
            continue;
        }
        // The strict > keeps the earlier name when two ranks compare equal.
        if (!best || rank.CompareTo(*best) > 0) best = rank;
    }
    if (best) {
        if (!unrecognised.empty())
            Report(sink, "Ignored unrecognised target framework folder(s) [" + Join(unrecognised, ", ") +
                             "] in favour of 'lib/" + best->Name + "'.");
        return best->Name;
    }
    // With nothing recognised, the names are sorted in descending case-insensitive order and the
    // first is taken, e.g. ["a", "B"] yields "B".
    std::vector<std::string> sorted = names;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::string& a, const std::string& b) { return CompareIgnoreCase(a, b) > 0; });
    Report(sink, "No recognised target framework among [" + Join(names, ", ") +
                     "]; fell back to ordinal ordering and took 'lib/" + sorted.front() + "'.");
    return sorted.front();
}

// ---- results ----

std::vector<NuGetPackagePlacement> NuGetPayloadInstallResult::Installed() const
{
    std::vector<NuGetPackagePlacement> out;
    for (auto& p : Placements)
        if (p.Outcome == 0) out.push_back(p);
    return out;
}

std::vector<NuGetPackagePlacement> NuGetPayloadInstallResult::Skipped() const
{
    std::vector<NuGetPackagePlacement> out;
    for (auto& p : Placements)
        if (p.Outcome == 1) out.push_back(p);
    return out;
}

std::size_t NuGetPayloadInstallResult::RuntimeAssetFileCount() const
{
    std::size_t count = 0;
    for (auto& p : Placements) count += p.RuntimeAssets.Files.size();
    return count;
}

// Union of all packages' identifiers, deduplicated case-insensitively with the first spelling
// kept, then sorted case-insensitively.
std::vector<std::string> NuGetPayloadInstallResult::RuntimeIdentifiers() const
{
    std::vector<std::string> out;
    for (auto& p : Placements)
        for (auto& rid : p.RuntimeAssets.RuntimeIdentifiers)
            if (std::none_of(out.begin(), out.end(), [&](const std::string& r) { return EqualsIgnoreCase(r, rid); }))
                out.push_back(rid);
    std::stable_sort(out.begin(), out.end(), LessIgnoreCase{});
    return out;
}

// ---- packages ----

std::string NuGetPayloadLayout::ComputeSha256(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open of '" + path + "'");
    // Closes the descriptor on every exit path, including when hashing throws.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    return Setup::Crypto::Sha256HexOfFd(fd);
}

NuGetPackageIdentity NuGetPayloadLayout::ReadIdentity(ZipReader& package, const std::string& path)
{
    const ZipEntry* nuspec = nullptr;
    // Takes the first .nuspec in entry order that sits at the archive root; a .nuspec inside a
    // folder is ignored.
    for (auto& entry : package.Entries())
        if (EndsWithIgnoreCase(entry.Name, ".nuspec") && entry.Name.find('/') == std::string::npos) {
            nuspec = &entry;
            break;
        }
    if (!nuspec) throw NuGetPayloadException("NuGet package has no root .nuspec: " + path);
    std::string text = package.ReadAll(*nuspec, kNuspecLimit);

    pugi::xml_document doc;
    auto parsed = doc.load_buffer(text.data(), text.size());
    // Malformed XML throws std::runtime_error, while a missing .nuspec or an incomplete identity
    // throws NuGetPayloadException.
    if (!parsed)
        throw std::runtime_error("NuGet package .nuspec is not well-formed XML: " + path + " (" +
                                 parsed.description() + ")");
    // find_node searches depth-first, so the first element named metadata anywhere in the document
    // is used, whatever its prefix or parent.
    pugi::xml_node metadata = doc.find_node([](const pugi::xml_node& n) {
        return n.type() == pugi::node_element && LocalName(n.name()) == "metadata";
    });
    NuGetPackageIdentity identity;
    bool haveId = false, haveVersion = false;
    if (metadata) {
        for (auto child : metadata.children()) {
            if (child.type() != pugi::node_element) continue;
            auto local = LocalName(child.name());
            // Only the first id and the first version child count; later duplicates are ignored,
            // and values are trimmed of surrounding whitespace.
            if (local == "id" && !haveId) {
                identity.Id = Trim(TextOf(child));
                haveId = true;
            } else if (local == "version" && !haveVersion) {
                identity.Version = Trim(TextOf(child));
                haveVersion = true;
            }
        }
    }
    // Either element missing or blank after trimming rejects the package.
    if (identity.Id.empty() || identity.Version.empty())
        throw NuGetPayloadException("NuGet package identity is incomplete: " + path);
    return identity;
}

NuGetPayloadInstallResult NuGetPayloadLayout::InstallPayload(const std::string& packageSourceDir,
                                                             const std::string& nugetsRoot,
                                                             const std::vector<NuGetPackageExpectation>* expectations,
                                                             const Support::ProgressSink& sink,
                                                             bool includeRuntimeAssets,
                                                             const std::map<std::string, std::string>* knownDigests,
                                                             const Zip::ArchiveLimits& limits)
{
    if (IsBlank(packageSourceDir)) throw std::invalid_argument("packageSourceDir is required.");
    if (IsBlank(nugetsRoot)) throw std::invalid_argument("nugetsRoot is required.");
    std::error_code ec;
    if (!fs::is_directory(packageSourceDir, ec))
        throw NuGetPayloadException("Framework payload does not contain NuGetPackages: " + packageSourceDir);
    std::vector<std::string> packages;
    // Only regular files directly inside the directory are considered, and symbolic links are
    // skipped; the suffix match is case-insensitive.
    for (auto& e : fs::directory_iterator(packageSourceDir)) {
        if (e.symlink_status().type() != fs::file_type::regular) continue;
        if (EndsWithIgnoreCase(e.path().filename().string(), ".nupkg")) packages.push_back(e.path().string());
    }
    if (packages.empty())
        throw NuGetPayloadException("Framework payload contains an empty NuGetPackages directory: " + packageSourceDir);

    Expectations expected;
    // A null or empty expectation list turns off both the declared-package check and the
    // missing-package check.
    if (expectations)
        for (auto& e : *expectations) expected.Add(e);

    TreeWriter writer(nugetsRoot);
    writer.CreateDirectory({"NugetPkgs"});
    writer.CreateDirectory({"NugetLibs"});
    NuGetPayloadInstallResult result;
    result.PackagesDirectory = writer.PathOf({"NugetPkgs"});
    result.LibrariesDirectory = writer.PathOf({"NugetLibs"});
    result.RuntimesDirectory = includeRuntimeAssets ? writer.PathOf({"runtimes"}) : std::string();
    RunState run{writer, sink, {}};

    // A case-insensitive sort fixes the processing order, which decides which package wins a
    // runtime-file collision.
    std::stable_sort(packages.begin(), packages.end(), LessIgnoreCase{});
    for (auto& path : packages) {
        // O_NOFOLLOW refuses a link swapped in after the directory scan; the descriptor stays open
        // while the package is read and copied.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "open of '" + path + "'");
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        auto zip = ZipReader::Open(fd, path);
        // The archive is checked against the limits before any entry is read or any file written.
        if (auto refusal = limits.Exceeded(zip, path)) throw NuGetPayloadException(*refusal);
        auto identity = ReadIdentity(zip, path);
        // Id and version become directory names in the pool.
        if (!Support::IsSafeSegment(identity.Id) || !Support::IsSafeSegment(identity.Version))
            throw NuGetPayloadException("NuGet package identity cannot name a pool folder: " + path);
        std::string label = identity.Id + " " + identity.Version;
        Expectations::Slot* slot = nullptr;
        // When expectations exist, every package found must be declared; an undeclared one aborts
        // the whole run.
        if (!expected.Slots.empty()) {
            slot = expected.Find(identity.Id, identity.Version);
            if (!slot) throw NuGetPayloadException("NuGet package '" + label + "' is not declared by the framework manifest.");
        }

        NuGetPackagePlacement placement;
        placement.Id = identity.Id;
        placement.Version = identity.Version;
        placement.SourcePath = path;
        std::string fileName = fs::path(path).filename().string();
        std::vector<std::string> stored{"NugetPkgs", fileName};
        // The digest is taken from the copy as it is written (or was taken
        // when the caller wrote the package); the copy gets its name only
        // when the digest matches.
        const std::string* known = nullptr;
        if (knownDigests)
            if (auto it = knownDigests->find(path); it != knownDigests->end()) known = &it->second;
        writer.WriteFile(stored, 0644, true, [&](int out) {
            std::string digest;
            if (known) {
                // Rewinds so CopyBytes starts at the first byte of the package, whatever position
                // earlier reads left.
                if (::lseek(fd, 0, SEEK_SET) != 0)
                    throw std::system_error(errno, std::generic_category(), "seek of '" + path + "'");
                FileTree::CopyBytes(fd, out, writer.PathOf(stored));
                digest = *known;
            } else {
                digest = CopyHashing(fd, out);
            }
            // A blank expected Sha256 skips the check, and the comparison ignores case, so upper-
            // and lower-case hex digits both match.
            if (slot && !IsBlank(slot->Value.Sha256) && !EqualsIgnoreCase(digest, slot->Value.Sha256))
                throw NuGetPayloadException("NuGet package hash mismatch for '" + label + "'.");
        });
        placement.StoredPackagePath = writer.PathOf(stored);
        placement.Files.push_back(placement.StoredPackagePath);

        std::vector<std::string> libDir{"NugetLibs", identity.Id, identity.Version};
        writer.CreateDirectory(libDir);
        placement.LibraryDirectory = writer.PathOf(libDir);
        std::size_t assemblies = 0;
        placement.TargetFramework = ExtractRuntimeLibraries(zip, run, placement, assemblies);
        placement.RuntimeAssets =
            includeRuntimeAssets ? ExtractRuntimeAssets(zip, run, placement) : NuGetRuntimeAssetPlacement::Empty;
        // A package with runtime assets but no managed DLLs still counts as Skipped.
        placement.Outcome = assemblies == 0 ? 1 : 0;
        // Found is set only after the copy and extraction succeeded; any throw above leaves the
        // slot unfound.
        if (slot) slot->Found = true;

        std::string suffix;
        if (!placement.RuntimeAssets.Files.empty())
            suffix = ", " + std::to_string(placement.RuntimeAssets.Files.size()) + " runtime file(s) for " +
                     Join(placement.RuntimeAssets.RuntimeIdentifiers, "/");
        if (placement.Outcome == 0)
            Report(sink, "Installed framework NuGet package: " + label + " (lib/" + placement.TargetFramework.value_or("") +
                             ", " + std::to_string(assemblies) + " assembly file(s)" + suffix + ")");
        else
            Report(sink, "Stored framework NuGet package with no managed libraries: " + label + suffix);
        // Result.Files gathers every placement's files in processing order: the stored package,
        // then its libraries, then its runtime files.
        result.Files.insert(result.Files.end(), placement.Files.begin(), placement.Files.end());
        result.Placements.push_back(std::move(placement));
    }

    std::vector<std::string> missing;
    // Runs only after every package has been written, so a missing declaration fails the call
    // after earlier packages are already in the pool.
    for (auto& slot : expected.Slots)
        if (!slot.Found) missing.push_back(slot.ShownKey);
    if (!missing.empty())
        throw NuGetPayloadException("Framework payload is missing manifest-declared NuGet packages: " + Join(missing, ", "));
    return result;
}

std::vector<std::string> NuGetPayloadLayout::CopySharedPayload(const std::string& binariesDir,
                                                               const std::string& nugetsRoot)
{
    if (IsBlank(binariesDir)) throw std::invalid_argument("binariesDir is required.");
    if (IsBlank(nugetsRoot)) throw std::invalid_argument("nugetsRoot is required.");
    std::vector<std::string> written;
    // The writer is created only when at least one source tree exists, so an empty binariesDir
    // leaves nugetsRoot untouched and returns an empty list.
    std::optional<TreeWriter> writer;
    for (const char* tree : {"NugetLibs", "runtimes"}) {
        fs::path source = fs::path(binariesDir) / tree;
        std::error_code ec;
        if (!fs::is_directory(source, ec)) continue;
        if (!writer) writer.emplace(nugetsRoot);
        for (auto& e : fs::recursive_directory_iterator(source)) {
            // Only regular files are copied; symbolic links and directories are skipped, and
            // directories appear only as the path segments of their files.
            if (e.symlink_status().type() != fs::file_type::regular) continue;
            std::vector<std::string> segments{tree};
            for (auto& s : NonEmptySegments(e.path().lexically_relative(source).string())) segments.push_back(s);
            int from = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (from < 0) throw std::system_error(errno, std::generic_category(), "open of '" + e.path().string() + "'");
            struct Closer {
                int fd;
                ~Closer() { ::close(fd); }
            } closer{from};
            struct stat st {};
            ::fstat(from, &st);
            // Keeps the source's permission bits (st_mode & 0777); CopyHashing is used only to
            // copy, and its digest is discarded.
            writer->WriteFile(segments, st.st_mode & 0777, true, [&](int to) { CopyHashing(from, to); });
            written.push_back(writer->PathOf(segments));
        }
    }
    return written;
}

}  // namespace Orvantis::Common::InstanceLayout
