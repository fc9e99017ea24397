/*
 * Works out which framework version an instance has installed by trying sources in a fixed order
 * and stopping at the first known tag. The payload sources look for the anchor assembly, read its
 * version through AssemblyMetadataReader and keep the highest one found. The marker sources read a
 * JSON file or a plain text file. All version text ends in TryParse, which turns
 * "[v]major.minor.revision" into a tag with an origin. The ...OrThrow helpers let a directory
 * listing failure escape, and their callers catch it and return Unknown.
 */
#include "Orvantis.Common/FrameworkVersion/FrameworkVersionSource.h"

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "Orvantis.Common/FrameworkVersion/AssemblyMetadataReader.h"
#include "Orvantis.Common/FrameworkVersion/InstallTree.h"
#include "Support/AtomicFile.h"
#include "Support/Json.h"
#include "Support/Text.h"

namespace Orvantis::Common::FrameworkVersion {
namespace fs = std::filesystem;
using Support::Text::IsBlank;
using Support::Text::Trim;

namespace {
// A listing failure inside the anchor or legacy directory ends the whole
// resolution with Unknown.
struct ListingFailed {};

// Any error during the check counts as not a directory.
bool IsDirectory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Lists direct subdirectories only, in the iterator's unspecified order; an entry whose type
// cannot be read is skipped, but failing to open or advance the listing throws ListingFailed.
std::vector<fs::path> Subdirectories(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) throw ListingFailed{};
    for (; it != end; it.increment(ec)) {
        if (ec) throw ListingFailed{};
        std::error_code typeError;
        if (it->is_directory(typeError)) out.push_back(it->path());
    }
    if (ec) throw ListingFailed{};
    return out;
}

// A tag equal to the current best does not replace it, so among equal versions the first one found
// stays.
void KeepHighest(FrameworkVersionTag& best, const FrameworkVersionTag& candidate) {
    if (candidate.IsKnown() && candidate.CompareTo(best) > 0) best = candidate;
}

FrameworkVersionTag NugetLibsOrThrow(const std::string& nugetLibsDir) {
    const fs::path anchor = fs::path(nugetLibsDir) / InstallTree::AnchorPackage;
    // A missing NugetLibs or anchor directory is plain Unknown, so ResolveInstance moves on to the
    // next source.
    if (!IsDirectory(nugetLibsDir) || !IsDirectory(anchor)) return FrameworkVersionTag::Unknown();
    // When "v1" exists only it is searched, even if it holds no readable assembly and other
    // version directories do.
    if (IsDirectory(anchor / "v1")) return FrameworkVersionSource::ReadHighestAnchorStampBelow((anchor / "v1").string());
    FrameworkVersionTag best = FrameworkVersionTag::Unknown();
    // Only this listing can throw, since ReadHighestAnchorStampBelow catches its own errors.
    for (const auto& dir : Subdirectories(anchor))
        KeepHighest(best, FrameworkVersionSource::ReadHighestAnchorStampBelow(dir.string()));
    return best;
}

FrameworkVersionTag FrameworkPayloadsOrThrow(const std::string& frameworkDir) {
    if (!IsDirectory(frameworkDir)) return FrameworkVersionTag::Unknown();
    FrameworkVersionTag best = FrameworkVersionTag::Unknown();
    for (const auto& dir : Subdirectories(frameworkDir))
        KeepHighest(best, FrameworkVersionSource::ReadAssemblyFile((dir / InstallTree::AnchorAssembly).string()));
    return best;
}

// Parses a plain decimal number of digits 0-9 that fits 32 signed bits.
bool ParsePart(std::string_view part, int32_t& value) {
    if (part.empty()) return false;
    int64_t v = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        // Checked after each digit, so v stays below 2^31 and v * 10 + 9 cannot overflow;
        // "2147483648" fails on its last digit, while leading zeros as in "007" are accepted.
        if (v > std::numeric_limits<int32_t>::max()) return false;
    }
    value = int32_t(v);
    return true;
}
}  // namespace

FrameworkVersionTag FrameworkVersionSource::ResolveInstance(const std::string& instanceRoot) {
    if (IsBlank(instanceRoot)) return FrameworkVersionTag::Unknown();
    try {
        // A listing failure in either payload step lands in the catch below and returns Unknown
        // without trying the marker files.
        if (auto tag = NugetLibsOrThrow(InstallTree::NugetLibsDir(instanceRoot)); tag.IsKnown()) return tag;
        if (auto tag = FrameworkPayloadsOrThrow(InstallTree::CurrentFrameworkDir(instanceRoot)); tag.IsKnown())
            return tag;
        const std::string version = InstallTree::VersionDir(instanceRoot);
        if (auto tag = ReadMarkerFile(version + "/" + std::string(InstallTree::MarkerFileName)); tag.IsKnown())
            return tag;
        return ReadActiveFrameworkFile(version + "/" + std::string(InstallTree::ActiveFrameworkFileName));
    } catch (...) {
        return FrameworkVersionTag::Unknown();
    }
}

FrameworkVersionTag FrameworkVersionSource::ResolveFromNugetLibsPayloads(const std::string& nugetLibsDir) {
    try {
        return NugetLibsOrThrow(nugetLibsDir);
    } catch (...) {
        return FrameworkVersionTag::Unknown();
    }
}

FrameworkVersionTag FrameworkVersionSource::ResolveFromFrameworkPayloads(const std::string& frameworkDir) {
    try {
        return FrameworkPayloadsOrThrow(frameworkDir);
    } catch (...) {
        return FrameworkVersionTag::Unknown();
    }
}

FrameworkVersionTag FrameworkVersionSource::ReadHighestAnchorStampBelow(const std::string& dir) {
    FrameworkVersionTag best = FrameworkVersionTag::Unknown();
    try {
        std::error_code ec;
        fs::recursive_directory_iterator it(dir, ec), end;
        // The first error stops the walk quietly and keeps the best tag found so far; with the
        // default options, symlinked directories are not entered.
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            if (it->path().filename() == InstallTree::AnchorAssembly && it->is_regular_file(typeError))
                KeepHighest(best, ReadAssemblyFile(it->path().string()));
        }
    } catch (...) {
    }
    return best;
}

FrameworkVersionTag FrameworkVersionSource::ReadAssemblyFile(const std::string& path) {
    try {
        if (IsBlank(path)) return FrameworkVersionTag::Unknown();
        auto version = AssemblyMetadataReader::ReadProductVersionFromFile(path);
        if (!version) return FrameworkVersionTag::Unknown();
        return FromInformationalVersion(*version, FrameworkVersionOrigin::Assembly);
    } catch (...) {
        return FrameworkVersionTag::Unknown();
    }
}

FrameworkVersionTag FrameworkVersionSource::ReadMarkerFile(const std::string& path) {
    try {
        std::error_code ec;
        if (!fs::exists(path, ec)) return FrameworkVersionTag::Unknown();
        const auto root = Support::Json::Parse(Support::ReadFileNoFollow(path));
        if (!root.is_object()) return FrameworkVersionTag::Unknown();
        auto version = root.find("version");
        // The file must be a JSON object with a string "version"; anything else, including a parse
        // error caught below, is Unknown.
        if (version == root.end() || !version->is_string()) return FrameworkVersionTag::Unknown();
        FrameworkVersionTag tag = FrameworkVersionTag::Unknown();
        TryParse(version->get<std::string>(), FrameworkVersionOrigin::MarkerFile, tag);
        return tag;
    } catch (...) {
        return FrameworkVersionTag::Unknown();
    }
}

FrameworkVersionTag FrameworkVersionSource::ReadActiveFrameworkFile(const std::string& path) {
    try {
        std::error_code ec;
        if (!fs::exists(path, ec)) return FrameworkVersionTag::Unknown();
        // Only the first non-blank line counts, with a trailing CR removed: a first line "v2.3\r"
        // gives 2.3.0, and if that line does not parse the result is Unknown without looking
        // further.
        for (auto line : Support::Text::Split(Support::ReadFileNoFollow(path), '\n')) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (IsBlank(line)) continue;
            FrameworkVersionTag tag = FrameworkVersionTag::Unknown();
            TryParse(line, FrameworkVersionOrigin::ActiveFrameworkFile, tag);
            return tag;
        }
    } catch (...) {
    }
    return FrameworkVersionTag::Unknown();
}

FrameworkVersionTag FrameworkVersionSource::FromInformationalVersion(const std::string& text,
                                                                     FrameworkVersionOrigin origin) {
    if (IsBlank(text)) return FrameworkVersionTag::Unknown();
    const std::string core = Trim(StripBuildMetadata(text));
    // Compared after stripping, so "1.0.0+abc" is also Unknown; "1.0" is not one of these and
    // parses as 1.0.0.
    if (core == "1.0.0" || core == "1.0.0.0") return FrameworkVersionTag::Unknown();
    FrameworkVersionTag tag = FrameworkVersionTag::Unknown();
    TryParse(core, origin, tag);
    return tag;
}

std::string FrameworkVersionSource::StripBuildMetadata(const std::string& text) {
    // With no "+", find returns npos and the whole text is kept.
    return text.substr(0, text.find('+'));
}

bool FrameworkVersionSource::TryParse(const std::string& text, FrameworkVersionOrigin origin,
                                      FrameworkVersionTag& tag) {
    tag = FrameworkVersionTag::Unknown();
    if (IsBlank(text)) return false;
    std::string rest = Trim(StripBuildMetadata(text));
    // One leading v or V is dropped, so "v8" becomes "8".
    if (!rest.empty() && (rest[0] == 'v' || rest[0] == 'V')) rest.erase(0, 1);
    if (rest.empty()) return false;
    const auto parts = Support::Text::Split(rest, '.');
    int32_t numbers[3] = {0, 0, 0};
    // Only the first three parts are checked and used; missing ones stay 0 and extra ones are
    // ignored, so "5" gives 5.0.0 and "1.2.3.x" gives 1.2.3, but a non-digit part among the first
    // three, as in "8.0.1-rc", fails.
    for (size_t i = 0; i < 3 && i < parts.size(); ++i)
        if (!ParsePart(Trim(parts[i]), numbers[i])) return false;
    tag = FrameworkVersionTag(numbers[0], numbers[1], numbers[2], origin);
    return true;
}

}  // namespace Orvantis::Common::FrameworkVersion

