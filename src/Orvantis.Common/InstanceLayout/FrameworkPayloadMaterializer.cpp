/*
 * Unpacks the .nupkg packages named by a framework manifest's payloadLayout into a binaries root,
 * one target directory per row. ReadPayloadLayout turns the manifest JSON into rows, refusing
 * shapes it cannot read and returning nothing when the member is absent. Materialize takes those
 * rows, finds each package file and copies its lib/<tfm> and tools/<tfm> entries below the row's
 * target. Every destination is checked to lie strictly below the root, and directories are opened
 * one at a time through FileTree before files are written with FileTree::WriteFileAt. Progress,
 * warnings and totals go to the sink.
 */
#include "Orvantis.Common/InstanceLayout/FrameworkPayloadMaterializer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "Orvantis.Common/InstanceLayout/FileTree.h"
#include "Orvantis.Common/Zip/ZipReader.h"
#include "Support/Beneath.h"
#include "Support/Json.h"
#include "Support/Text.h"

namespace fs = std::filesystem;

namespace Orvantis::Common::InstanceLayout {

namespace Json = Support::Json;
namespace Text = Support::Text;

namespace {

using Support::Report;

// Exact name first, then a scan ignoring ASCII case.
const Json::Node* TryGetMember(const Json::Node& object, std::string_view name) {
    // A member is matched by its exact name first and only then ignoring case, so "payloadLayout"
    // and "PayloadLayout" both resolve; anything but an object yields null.
    if (!object.is_object()) return nullptr;
    if (auto it = object.find(std::string(name)); it != object.end()) return &*it;
    return Json::FindMemberIgnoreCase(object, name);
}

std::string ReadString(const Json::Node& object, std::string_view name) {
    const auto* member = TryGetMember(object, name);
    // A missing member and one of another type both read as an empty string, which Materialize
    // later refuses for id and version.
    return member && member->is_string() ? member->get<std::string>() : std::string();
}

std::string KindName(const Json::Node& node) {
    switch (node.type()) {
        case Json::Node::value_t::array: return "Array";
        case Json::Node::value_t::string: return "String";
        // Booleans report their value, so a payloadLayout of true is named "True" in the error;
        // every type not listed falls to "Number".
        case Json::Node::value_t::boolean: return node.get<bool>() ? "True" : "False";
        case Json::Node::value_t::object: return "Object";
        case Json::Node::value_t::null: return "Null";
        default: return "Number";
    }
}

// The manifest is read with a cap of 64 << 20 bytes, that is 64 MiB.
std::string ReadFileBytes(const std::string& path) { return Support::ReadRegularFile(path, std::size_t{64} << 20); }

// The package file of a row: the exact name, else the first "*.nupkg" whose
// name equals it ignoring case.
std::optional<std::string> ResolvePackageFile(const std::string& dir, const std::string& fileName) {
    const std::string exact = (fs::path(dir) / fileName).string();
    struct stat st {};
    // The exact name wins when it is a regular file; otherwise the byte-sorted listing is
    // searched, so a lookup for "Pkg.1.0.nupkg" finds "PKG.1.0.NUPKG" when only that exists.
    if (::stat(exact.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return exact;
    auto fd = FileTree::OpenDirectory(dir);
    for (const auto& e : FileTree::List(fd.Get(), dir)) {
        if (e.Kind != FileTree::EntryKind::File) continue;
        if (e.Name.size() < 6 || !Text::EqualsIgnoreCase(std::string_view(e.Name).substr(e.Name.size() - 6), ".nupkg")) continue;
        if (Text::EqualsIgnoreCase(e.Name, fileName)) return (fs::path(dir) / e.Name).string();
    }
    return std::nullopt;
}

// The segments of path below root when it lies strictly below it
// (case-sensitive); none otherwise.
std::optional<std::vector<std::string>> SegmentsBelow(const std::string& root, const fs::path& path) {
    const std::string full = path.lexically_normal().string();
    // With root "/b", "/b/x/y" gives {"x", "y"}, while "/b", "/bb/x" and "/b/../c" (normalized to
    // "/c") give none; root must carry no trailing "/".
    if (full.size() <= root.size() + 1 || full.compare(0, root.size(), root) != 0 || full[root.size()] != '/')
        return std::nullopt;
    auto parts = Text::Split(std::string_view(full).substr(root.size() + 1), '/');
    // Empty, "." and ".." segments are refused too, so the result can be opened one name at a
    // time.
    for (const auto& p : parts)
        if (p.empty() || p == "." || p == "..") return std::nullopt;
    return parts;
}

}  // namespace

std::string FrameworkPayloadMaterializer::DescribeTarget(const std::string& target) {
    return Text::IsBlank(target) ? "<binaries root>" : target;
}

std::optional<std::string> FrameworkPayloadMaterializer::StripFrameworkPrefix(std::string_view entryName) {
    auto parts = Text::Split(entryName, '/');
    // An entry needs lib or tools, a framework folder and at least one more segment:
    // "lib/net8.0/sub/a.dll" gives "sub/a.dll", while "lib/a.dll" and "content/net8.0/a.dll" give
    // none.
    if (parts.size() < 3) return std::nullopt;
    if (!Text::EqualsIgnoreCase(parts[0], "lib") && !Text::EqualsIgnoreCase(parts[0], "tools")) return std::nullopt;
    if (parts[1].empty()) return std::nullopt;
    std::vector<std::string> rest(parts.begin() + 2, parts.end());
    // A ".." anywhere in the remainder drops the whole entry instead of letting it climb out of
    // the target.
    for (const auto& p : rest)
        if (p == "..") return std::nullopt;
    std::string remainder = Text::Join(rest, "/");
    if (remainder.empty()) return std::nullopt;
    return remainder;
}

bool FrameworkPayloadMaterializer::MarkExecutableIfNativeBinary(int fd) {
    unsigned char magic[4];
    // pread reads at offset 0 without moving the file offset; a file shorter than four bytes is
    // never marked.
    if (::pread(fd, magic, 4, 0) != 4) return false;
    // The four bytes are combined most significant first and compared with four fixed signatures,
    // two of which are the same value in both byte orders.
    const std::uint32_t m = (std::uint32_t{magic[0]} << 24) | (std::uint32_t{magic[1]} << 16) |
                            (std::uint32_t{magic[2]} << 8) | std::uint32_t{magic[3]};
    if (m != 0x7F454C46u && m != 0xFEEDFACFu && m != 0xCFFAEDFEu && m != 0xCAFEBABEu) return false;
    // A match raises the mode to 0755; the caller has just set 0644, so only matching files end up
    // executable.
    if (::fchmod(fd, 0755) != 0) throw std::system_error(errno, std::generic_category(), "cannot make a file executable");
    return true;
}

std::optional<FrameworkPayloadLayout> FrameworkPayloadMaterializer::ReadPayloadLayout(const std::string& manifestPath,
                                                                                      const Support::ProgressSink& sink) {
    // A blank path or a missing file means no layout, which Materialize treats as a package with
    // nothing to unpack.
    if (Text::IsBlank(manifestPath)) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(manifestPath, ec)) return std::nullopt;
    Json::Node root;
    try {
        root = Json::Parse(ReadFileBytes(manifestPath));
    } catch (const std::exception& error) {
        Report(sink, "[warn] Could not read payloadLayout from '" + manifestPath + "': " + error.what());
        return std::nullopt;
    }
    if (!root.is_object()) return std::nullopt;
    const auto* layoutNode = TryGetMember(root, "payloadLayout");
    // An absent or null payloadLayout counts as absent, but any other non-object shape is an
    // error.
    if (!layoutNode || layoutNode->is_null()) return std::nullopt;
    if (!layoutNode->is_object())
        throw FrameworkPayloadException("Framework manifest at '" + manifestPath + "' has a payloadLayout that is a JSON " +
                                        KindName(*layoutNode) +
                                        ", not an object. The routing table decides where every host binary lands, so "
                                        "a shape that cannot be read is refused rather than treated as absent.");
    FrameworkPayloadLayout layout;
    if (const auto* v = TryGetMember(*layoutNode, "schemaVersion")) {
        if (v->is_number_integer()) {
            const auto n = v->get<std::int64_t>();
            // Unsigned values are checked separately because reading a large one as int64 would
            // wrap; only values within int32 are kept, and any other leaves SchemaVersion as it
            // was.
            if (v->is_number_unsigned() ? v->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                                        : (n >= std::numeric_limits<std::int32_t>::min() &&
                                           n <= std::numeric_limits<std::int32_t>::max()))
                layout.SchemaVersion = static_cast<std::int32_t>(n);
        }
    }
    if (const auto* entries = TryGetMember(*layoutNode, "entries")) {
        if (!entries->is_array())
            throw FrameworkPayloadException("Framework manifest at '" + manifestPath +
                                            "' has payloadLayout.entries as a JSON " + KindName(*entries) +
                                            ", not an array.");
        for (const auto& row : *entries) {
            if (!row.is_object())
                throw FrameworkPayloadException("Framework manifest at '" + manifestPath +
                                                "' has a non-object entry in payloadLayout.entries.");
            // Rows keep empty strings for missing or non-string fields; Materialize validates
            // them, so a bad row is refused only there.
            layout.Entries.push_back({ReadString(row, "id"), ReadString(row, "version"), ReadString(row, "target")});
        }
    }
    // Any version other than 0 or 1 is still read with the version-1 rule, after a warning.
    if (layout.SchemaVersion != 0 && layout.SchemaVersion != 1)
        Report(sink, fmt::format("[warn] payloadLayout.schemaVersion is {}; this build implements 1. Reading it with the "
                                 "version-1 rule — a newer producer may route packages this build cannot place.",
                                 layout.SchemaVersion));
    return layout;
}

FrameworkPayloadMaterializationResult FrameworkPayloadMaterializer::Materialize(
    const std::string& packageSourceDir, const std::string& binariesDir,
    const std::optional<FrameworkPayloadLayout>& layout, const Support::ProgressSink& sink,
    const Zip::ArchiveLimits& limits) {
    // binariesDir is checked before the layout, so a blank one fails even when there is nothing to
    // materialize.
    if (Text::IsBlank(binariesDir)) throw std::invalid_argument("binariesDir is required. (Parameter 'binariesDir')");
    FrameworkPayloadMaterializationResult total;
    if (!layout) {
        Report(sink, "Payload layout: manifest declares no payloadLayout member — treating this as a pre-recipe package "
                     "whose binaries travel inside the archive. Nothing materialized.");
        total.NothingToMaterialize = true;
        return total;
    }
    if (layout->Entries.empty()) {
        Report(sink, fmt::format("Payload layout: declared (schemaVersion {}) with 0 entries — this category routes no "
                                 "package into a host tree. Nothing materialized.",
                                 layout->SchemaVersion));
        total.NothingToMaterialize = true;
        return total;
    }
    std::error_code ec;
    // The package directory is required only once at least one row must be placed.
    if (Text::IsBlank(packageSourceDir) || !fs::is_directory(packageSourceDir, ec))
        throw FrameworkPayloadException(fmt::format(
            "Payload layout declares {} package(s) to unpack, but the package source directory does not exist: '{}'. "
            "The packages named by payloadLayout must be on disk before the payload can be materialized; refusing to "
            "deploy a host directory that would contain no binaries.",
            layout->Entries.size(), packageSourceDir));

    const std::string root = FileTree::FullPath(binariesDir);
    auto rootFd = FileTree::MakeAndOpenDirectory(root);
    // writers spans all rows, so a file written by two packages, or twice by one, counts as a
    // collision, and the later write replaces the earlier file.
    std::map<std::string, std::string> writers;  // destination -> id of the package that wrote it

    for (const auto& row : layout->Entries) {
        if (Text::IsBlank(row.Id) || Text::IsBlank(row.Version))
            throw FrameworkPayloadException("Payload layout carries an entry with no id or no version (id='" + row.Id +
                                            "', version='" + row.Version + "', target='" + row.Target +
                                            "'). A row that cannot name a file cannot be resolved to one.");
        // Id, version and the composed file name must each pass IsSafeSegment, so no row can steer
        // the lookup out of packageSourceDir.
        if (!Support::IsSafeSegment(row.Id) || !Support::IsSafeSegment(row.Version) ||
            !Support::IsSafeSegment(row.Id + "." + row.Version + ".nupkg"))
            throw FrameworkPayloadException("Payload layout carries an entry whose id or version is not a plain file "
                                            "name (id='" + row.Id + "', version='" + row.Version +
                                            "'). Refusing to look for a package outside the package source directory.");
        const std::string fileName = row.Id + "." + row.Version + ".nupkg";
        const auto packagePath = ResolvePackageFile(packageSourceDir, fileName);
        if (!packagePath)
            throw FrameworkPayloadException("Payload layout declares package '" + row.Id + "' " + row.Version +
                                            " for target '" + DescribeTarget(row.Target) + "', but '" + fileName +
                                            "' is not present in '" + packageSourceDir +
                                            "'. The host directory would be deployed without it and the operation "
                                            "would report success, so it is refused here instead. Check the feed "
                                            "acquisition step or rebuild the payload so the package travels with the "
                                            "manifest that names it.");

        // The target directory below the root.
        std::string target = Text::Trim(Text::ReplaceAll(row.Target, "\\", "/"));
        while (!target.empty() && target.front() == '/') target.erase(target.begin());
        while (!target.empty() && target.back() == '/') target.pop_back();
        fs::path targetDir = root;
        if (!target.empty()) {
            targetDir = (fs::path(root) / target).lexically_normal();
            std::string full = targetDir.string();
            while (full.size() > 1 && full.back() == '/') full.pop_back();
            targetDir = full;
            // A target that normalizes back to root is allowed, and any other must lie strictly
            // below it: "a/../../c" under "/b" resolves to "/c" and is refused.
            if (full != root && !SegmentsBelow(root, targetDir))
                throw FrameworkPayloadException("Payload layout target for package '" + row.Id + "' ('" + row.Target +
                                                "') resolves outside the category binaries root '" + root + "'.");
        }

        // The package is opened without following a link and checked against the archive limits
        // before any entry is extracted.
        auto package = Zip::ZipReader::Open(Support::OpenRegularNoFollow(*packagePath).Get(), *packagePath);
        if (auto refusal = limits.Exceeded(package, *packagePath)) throw FrameworkPayloadException(*refusal);
        std::int32_t files = 0, collisions = 0, executables = 0;
        std::int64_t bytes = 0;
        for (const auto& entry : package.Entries()) {
            const std::string name = Text::ReplaceAll(entry.Name, "\\", "/");
            // Empty names, directory entries ending in "/" and names containing a NUL byte are
            // skipped without a message.
            if (name.empty() || name.back() == '/' || entry.HasNul()) continue;
            const auto remainder = StripFrameworkPrefix(name);
            if (!remainder) continue;
            const fs::path destination = (targetDir / *remainder).lexically_normal();
            // Each destination is checked against the root again, because the target and the
            // remainder are joined and normalized together.
            const auto segments = SegmentsBelow(root, destination);
            if (!segments)
                throw FrameworkPayloadException("Package '" + row.Id + "' contains entry '" + entry.Name +
                                                "' which would be written outside the category binaries root '" + root +
                                                "' (resolved to '" + destination.string() +
                                                "'). Refusing to extract a package that writes outside its install tree.");
            const std::string destinationText = destination.string();
            if (auto it = writers.find(destinationText); it != writers.end()) {
                ++collisions;
                // Only the first five collisions of a package are named; the count goes on, and a
                // summary follows the loop.
                if (collisions <= 5)
                    Report(sink, "[warn] Payload collision: '" + row.Id + "' overwrites '" +
                                     destinationText.substr(root.size() + 1) + "' already written by '" + it->second +
                                     "'.");
            }
            writers[destinationText] = row.Id;

            // Directories opened one by one without following links; the file
            // is written new and renamed into place. A write that fails (a
            // full disk, a refused directory) names the file it was for.
            bool native = false;
            try {
                // dir walks down from a duplicate of the root descriptor, so rootFd itself is
                // never replaced by the loop below.
                Support::UniqueFd dir(::fcntl(rootFd.Get(), F_DUPFD_CLOEXEC, 0));
                std::string shown = root;
                for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
                    shown += "/" + (*segments)[i];
                    // Each intermediate segment is opened or made below the previous one without
                    // following links; the last segment is the file name.
                    dir = FileTree::OpenOrMakeDirectoryAt(dir.Get(), (*segments)[i], shown);
                }
                FileTree::WriteFileAt(dir.Get(), segments->back(), destinationText, [&](int fd) {
                    package.CopyTo(entry, fd);
                    // The mode is set after the copy but within fill, so it holds before the file
                    // takes its name; a native binary is then raised to 0755.
                    if (::fchmod(fd, 0644) != 0)
                        throw std::system_error(errno, std::generic_category(), "cannot set the mode of '" + destinationText + "'");
                    // An entry.Size below four skips the signature read altogether.
                    native = entry.Size >= 4 && MarkExecutableIfNativeBinary(fd);
                });
            } catch (const fs::filesystem_error&) {
                // std::filesystem::filesystem_error derives from std::system_error, so it is
                // caught first and passed on unchanged; other system errors are rethrown as
                // filesystem_error carrying the destination path.
                throw;
            } catch (const std::system_error& e) {
                throw fs::filesystem_error(e.what(), destination, e.code());
            }
            // Only entries actually written add to files, bytes and executables.
            ++files;
            bytes += static_cast<std::int64_t>(entry.Size);
            if (native) ++executables;
        }
        if (collisions > 5)
            Report(sink, fmt::format("[warn] Payload collision: '{}' overwrote {} already-written files in total (first 5 "
                                     "listed above).",
                                     row.Id, collisions));
        // A package with no lib or tools content writes nothing; that only warns, unlike a missing
        // package, which throws.
        if (files == 0)
            Report(sink, "[warn] Package '" + row.Id + "' " + row.Version +
                             " carried no lib/{tfm} or tools/{tfm} content, so nothing was written to '" +
                             DescribeTarget(row.Target) +
                             "'. The package is present but empty of payload — check how the producer packed it.");
        Report(sink, fmt::format("Materialized '{}' {} -> {} ({} files, {} bytes{})", row.Id, row.Version,
                                 DescribeTarget(row.Target), files, bytes,
                                 executables > 0 ? fmt::format(", {} marked executable", executables) : std::string()));
        total.FilesWritten += files;
        total.BytesWritten += bytes;
        total.Collisions += collisions;
        total.NativeExecutables += executables;
        // PackagesMaterialized counts rows, so a package named by two rows counts twice.
        ++total.PackagesMaterialized;
    }
    Report(sink, fmt::format("Payload layout materialized: {} package(s), {} file(s), {} byte(s), {} collision(s).",
                             total.PackagesMaterialized, total.FilesWritten, total.BytesWritten, total.Collisions));
    return total;
}

}  // namespace Orvantis::Common::InstanceLayout
