// Installation of the store's base apps into an instance: catalog, grant,
// verified download, signature, per-file digests, staged extraction and the
// promotion into place with rollback.
#include "Setup.Core/Install/Instance/StoreAppInstaller.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "Orvantis.Common/Trust/VerifiedInstallReceipt.h"
#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Install/WorkDirectory.h"
#include "Setup.Core/Install/InstanceTreeFiles.h"
#include "Setup.Core/Net/Downloader.h"
#include "Setup.Core/Serialization/SetupJsonContext.h"
#include "Setup.Crypto/Base64.h"
#include "Setup.Crypto/Sha256.h"
#include "Support/Beneath.h"
#include "Support/Cancellation.h"
#include "Support/Guid.h"
#include "Support/Http/HttpStatusException.h"
#include "Support/Json.h"
#include "Support/Text.h"
#include "Support/Url.h"

namespace Setup::Core::Install {
namespace fs = std::filesystem;
using Orvantis::Common::Trust::VerifiedInstallReceipt;
using Orvantis::Common::Zip::ZipEntry;
using Orvantis::Common::Zip::ZipReader;
using Support::Text::EqualsIgnoreCase;
using Support::Text::IsBlank;
using Support::Text::StartsWithIgnoreCase;
using Step = StoreAppInstaller::StoreAppInstallStepException;
using InstanceTreeFiles::EmDash;

namespace {

// Six root-level names that belong to the package's own metadata. They are matched whole and
// ignoring case, are skipped when checking checksum.files, and are never extracted from the
// package root.
constexpr std::array<std::string_view, 6> ReservedEntryNames = {
    "manifest.json", "manifest.sig", "manifest.sig.store", "manifest.developer.sig", "manifest.developer.pub",
    "init.xml"};
// Upper bound on each write() call when copying an entry's bytes. A 200000-byte piece goes out as
// 81920, 81920 and 38160 bytes.
constexpr std::size_t CopyBufferSize = 81920;
// 16 << 20 = 16777216 bytes, the most of manifest.json that is read before parsing.
constexpr std::uint64_t ManifestReadLimit = std::uint64_t{16} << 20;

// Member names matched ignoring case; otherwise the strict defaults (no
// comments, no trailing commas, other members ignored).
constexpr Serialization::JsonSerializerOptions ReaderOptions{.PropertyNameCaseInsensitive = true};

// The record, or none for text that is not JSON of the record's shape.
template <class T>
std::optional<T> TryDeserialize(std::string_view text) {
    // Only JSON errors are turned into "none"; any other exception from the serializer propagates.
    try {
        return Serialization::JsonSerializer::Deserialize<T>(text, ReaderOptions);
    } catch (const Serialization::JsonException&) {
        return std::nullopt;
    }
}

// A fresh GUID with its dashes removed, used as a unique suffix for sibling directory names.
std::string NewHexGuid() { return Support::Text::ReplaceAll(Support::NewGuid(), "-", ""); }

// Turns every "\" into "/" so that names written either way compare and split alike. It is applied
// before every path comparison in this file.
std::string Slashes(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

// What a name lands on: "\" read as "/", "." and empty segments dropped,
// ASCII case folded; empty for a directory entry.
std::string SameFileKey(const std::string& name) {
    // Example: "Applications\App\.\File.TXT" and "applications/app//file.txt" both give
    // "applications/app/file.txt". ".." segments are kept as they are, and a name ending in "/"
    // gives the empty key that callers skip.
    const std::string slashed = Slashes(name);
    if (slashed.empty() || slashed.back() == '/') return {};
    std::string key;
    for (const auto& segment : Support::Text::Split(slashed, '/')) {
        if (segment.empty() || segment == ".") continue;
        key += (key.empty() ? "" : "/") + Support::Text::ToLowerAscii(segment);
    }
    return key;
}

// The store base with every trailing "/" removed.
std::string TrimBase(const std::string& base) {
    // Example: "x//" becomes "x", so a later "/api/..." joins with a single slash.
    std::string b = base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
}

// An absolute URL as given; a relative reference resolved against base + "/".
std::string ResolveDownloadUrl(const std::string& base, const std::string& downloadUrl) {
    // A downloadUrl that parses on its own is taken unchanged. Only text that fails that parse is
    // treated as a relative reference.
    if (Support::Url::CurlUrl::Parse(downloadUrl)) return downloadUrl;
    CURLU* handle = curl_url();
    if (!handle) throw std::bad_alloc();
    std::string resolved;
    char* text = nullptr;
    // The second set on the same handle resolves the reference against the URL already set. With
    // base ".../store", "pkg/a.ovpck" gives ".../store/pkg/a.ovpck", while "/pkg/a.ovpck" replaces
    // the whole path. The added "/" makes the base's last segment act as a directory.
    if (curl_url_set(handle, CURLUPART_URL, (base + "/").c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_URL, downloadUrl.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
        resolved = text;
        // The text was allocated by curl, so it is released with curl_free before the handle is
        // cleaned up.
        curl_free(text);
    }
    curl_url_cleanup(handle);
    // A failure in any of the three calls leaves resolved empty, which is reported as an
    // install-request failure.
    if (resolved.empty())
        throw Step("install-request", "Store response has a downloadUrl that is not a URL: " +
                                          Support::Http::DisplayUrl(downloadUrl));
    return resolved;
}

// A request that ended without an answer because the caller cancelled it is
// a cancellation; a time-out already is one.
[[noreturn]] void RethrowRequestFailure(const std::stop_token& cancellation) {
    // Must be called from inside a catch handler: the bare throw re-raises the exception being
    // handled. Exception types not caught here leave unchanged.
    try {
        throw;
    } catch (const Support::Http::HttpTimeoutException&) {
        // Caught before the general request failure, so a time-out keeps its own type even when
        // cancellation was also requested.
        throw;
    } catch (const Support::Http::HttpRequestException&) {
        // A request failure while stop was requested is reported as a cancellation. Without a stop
        // request, the request failure itself is rethrown.
        if (cancellation.stop_requested()) throw Support::OperationCanceledException();
        throw;
    }
}

// lstat does not follow a final link, so this sees the link itself rather than its target.
bool IsLink(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Because lstat is used, a link to a directory does not count as a directory here. Callers pair
// this with IsLink where either should count.
bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Renames a directory to a sibling name without replacing anything there.
// The common parent is opened by a no-follow walk from the install root when
// the path lies in an instance tree.
void MoveSibling(const std::string& from, const std::string& to) {
    // Both paths are normalized, so "a/./x" and "a/x" compare as the same parent. Only the final
    // component may differ.
    const fs::path source = fs::absolute(from).lexically_normal();
    const fs::path target = fs::absolute(to).lexically_normal();
    if (source.parent_path() != target.parent_path())
        throw std::logic_error("Only a sibling rename is supported: '" + from + "' -> '" + to + "'.");
    const std::string parent = source.parent_path().string();
    const std::string root = InstanceTreeFiles::InstallRootAbove(parent);
    Support::UniqueFd dir;
    // Inside an install root, the parent is reached relative to that root through BeneathRoot.
    // Outside one, the parent is opened directly by path.
    if (auto rel = root.empty() ? std::nullopt : Support::RelativeBelow(root, parent)) {
        dir = Support::BeneathRoot(root).OpenDirectory(*rel);
    } else {
        dir = Support::UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) throw std::system_error(errno, std::generic_category(), "Cannot open '" + parent + "'");
    }
    // Both names are resolved relative to the one open parent descriptor. RENAME_NOREPLACE makes
    // the call fail with EEXIST instead of replacing an existing target.
    if (::renameat2(dir.Get(), source.filename().c_str(), dir.Get(), target.filename().c_str(), RENAME_NOREPLACE) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "Cannot move '" + source.string() + "' to '" + target.string() + "'");
}

// Applied to the app directory and version taken from the package before they become path
// components of the install.
void RequireSafeSegment(const std::string& what, const std::string& value) {
    if (!Support::IsSafeSegment(value))
        throw Step("extract", "The app " + what + " '" + Support::Text::EscapeControl(value) +
                                  "' is not a single path segment.");
}

}  // namespace

// The limits are applied to every package opened by InstallSingleAppAsync, right after the archive
// is opened.
StoreAppInstaller::StoreAppInstaller(const Support::Http::HttpClient& httpClient,
                                     Orvantis::Common::Zip::ArchiveLimits limits)
    : http_(httpClient), limits_(limits) {}

// Whole-name match ignoring case: "Manifest.JSON" is reserved, but "sub/manifest.json" is not.
bool StoreAppInstaller::IsReservedEntryName(std::string_view entryName) {
    for (auto reserved : ReservedEntryNames)
        if (EqualsIgnoreCase(entryName, reserved)) return true;
    return false;
}

// Only NUL and "/" are replaced, so "a/b" gives "a_b"; an empty name becomes "app". The result
// names the downloaded package file.
std::string StoreAppInstaller::SanitizeFileName(const std::string& name) {
    if (name.empty()) return "app";
    std::string safe = name;
    for (char& c : safe)
        if (c == '\0' || c == '/') c = '_';
    return safe;
}

// Surrounding whitespace is trimmed before strict base64 decoding. Blank or malformed text fails
// the verify-signature step before any package is read.
std::vector<std::uint8_t> StoreAppInstaller::ReadStorePublicKey(const std::string& keyText) {
    if (IsBlank(keyText))
        throw Step("verify-signature", "Externally pinned Store package public key is unavailable.");
    std::string error;
    auto key = Crypto::DecodeBase64Strict(Support::Text::Trim(keyText), &error);
    if (!key) throw Step("verify-signature", "Store package public key is not valid base64: " + error);
    return *key;
}

// ---------------------------------------------------------------------------
// Store instance API

StoreAppInstaller::BaseAppsResponse StoreAppInstaller::FetchBaseAppsAsync(const std::string& base,
                                                                          std::stop_token cancellation) const {
    // Plain GET with no Authorization header; the token is not sent with the catalog request.
    Support::Http::HttpRequest request;
    request.Url = base + "/api/instance/baseapps";
    request.Cancellation = cancellation;
    Support::Http::HttpResponse response;
    try {
        response = http_.Send(request);
    } catch (...) {
        RethrowRequestFailure(cancellation);
    }
    // This is a plain runtime_error, not a step exception; InstallAsync reports it as a catalog
    // lookup failure.
    if (!response.IsSuccess())
        throw std::runtime_error("HTTP " + std::to_string(response.Status) + " at " +
                                 Support::Http::DisplayUrl(request.Url));
    // Two shapes are accepted: a bare object with apps, or an envelope whose data holds one. The
    // bare form wins when it has apps; otherwise the envelope's data is used if present.
    auto bare = TryDeserialize<BaseAppsResponse>(response.Body);
    if (!bare || !bare->Apps) {
        auto envelope = TryDeserialize<Envelope<BaseAppsResponse>>(response.Body);
        if (envelope && envelope->Data) return *envelope->Data;
    }
    // Text matching neither shape gives an empty response with no apps, which InstallAsync treats
    // as nothing to install.
    return bare ? *bare : BaseAppsResponse{};
}

StoreAppInstaller::InstallGrantDto StoreAppInstaller::RequestInstallGrantAsync(
    const std::string& base, const std::string& instanceId, const std::string& token, const std::string& appKey,
    const NullableString& version, std::stop_token cancellation) const {
    Support::Http::HttpRequest request;
    request.Method = "POST";
    request.Url = base + "/api/instance/install";
    // The instance token goes out as a bearer token. InstallAsync checks the destination with
    // MaySendBearer before any app reaches this call.
    request.Headers.emplace_back("Authorization", "Bearer " + token);
    request.ContentType = "application/json; charset=utf-8";
    const auto& context = Serialization::SetupJsonContext::Default;
    // The version member is written only when the catalog gave one, which selects between the two
    // request shapes.
    if (version)
        request.Body = context.InstallRequestWithVersionDto().Serialize({instanceId, appKey, *version});
    else
        request.Body = context.InstallRequestDto().Serialize({instanceId, appKey});
    request.Cancellation = cancellation;
    Support::Http::HttpResponse response;
    try {
        response = http_.Send(request);
    } catch (...) {
        RethrowRequestFailure(cancellation);
    }
    // Parsed before the status check so that an error body's message can be appended to the
    // failure, e.g. "HTTP 403 at ...: <message>".
    auto envelope = TryDeserialize<Envelope<InstallGrantDto>>(response.Body);
    if (!response.IsSuccess()) {
        std::string message =
            "HTTP " + std::to_string(response.Status) + " at " + Support::Http::DisplayUrl(request.Url);
        if (envelope && envelope->Message && !IsBlank(*envelope->Message)) message += ": " + *envelope->Message;
        throw Step("install-request", message);
    }
    // The envelope's data is preferred; a bare grant object is the fallback.
    if (envelope && envelope->Data) return *envelope->Data;
    auto bare = TryDeserialize<InstallGrantDto>(response.Body);
    if (!bare) throw Step("install-request", "Install response was not valid JSON.");
    return *bare;
}

// ---------------------------------------------------------------------------
// Package checks

std::set<std::size_t> StoreAppInstaller::VerifyPerFileChecksums(ZipReader& package, std::stop_token cancellation) {
    // Returns the indices of listed entries whose SHA-256 matched. ExtractPackageVersion writes
    // only those entries.
    const ZipEntry* manifestEntry = package.Find("manifest.json");
    if (!manifestEntry) throw Step("verify-signature", "Required package entry 'manifest.json' is missing.");
    // The read is capped at ManifestReadLimit.
    const std::string manifestText = package.ReadAll(*manifestEntry, ManifestReadLimit);
    std::optional<OvpckManifestDto> manifest;
    try {
        manifest = Serialization::JsonSerializer::Deserialize<OvpckManifestDto>(manifestText, ReaderOptions,
                                                                                "manifest.json");
    } catch (const Serialization::JsonException& e) {
        throw Step("verify-checksums", std::string("manifest.json parse error: ") + e.what());
    }
    // A JSON null literal parses without error but yields no record.
    if (!manifest) throw Step("verify-checksums", "manifest.json parse error: manifest.json deserialized to null.");

    // Two entries for one file: whichever is written last would replace the
    // bytes that were checked.
    std::unordered_map<std::string, const ZipEntry*> byFile;
    // Each non-directory entry is keyed by SameFileKey, and the first repeated key refuses the
    // package, e.g. "A/x.txt" and "a\x.txt".
    for (const auto& entry : package.Entries()) {
        const std::string key = SameFileKey(entry.Name);
        if (key.empty()) continue;
        auto [first, added] = byFile.emplace(key, &entry);
        if (!added)
            throw Step("verify-checksums", "Entries '" + Support::Text::EscapeControl(first->second->Name) + "' and '" +
                                               Support::Text::EscapeControl(entry.Name) +
                                               "' name the same file; refusing the package.");
    }

    std::set<std::size_t> listed;
    if (manifest->Checksum && manifest->Checksum->Files) {
        for (const auto& [path, expectedValue] : *manifest->Checksum->Files) {
            Support::ThrowIfCancellationRequested(cancellation);
            // Metadata entries named in checksum.files are skipped and do not count toward listed.
            if (IsReservedEntryName(path)) continue;
            const ZipEntry* entry = package.Find(path);
            // A listed path is tried as written, then with "\" turned into "/".
            if (!entry) entry = package.Find(Slashes(path));
            if (!entry)
                throw Step("verify-checksums",
                           "Entry '" + path + "' listed in checksum.files is missing from the package.");
            const std::string expected = expectedValue.value_or("");
            // The entry is streamed through a sink that discards its bytes; only the digest
            // reported by Stream is used. The comparison ignores case, so upper- and lower-case
            // hex both match.
            const std::string actual = package.Stream(*entry, [](std::string_view) {}).Sha256Hex;
            if (!EqualsIgnoreCase(actual, expected))
                throw Step("verify-checksums", "Entry '" + path + "' SHA-256 mismatch " + EmDash + " expected " +
                                                   expected + ", got " + actual + ".");
            // Several listed paths that resolve to one entry leave a single index in the set.
            listed.insert(entry->Index);
        }
    }
    // The signature covers the manifest alone: without digests nothing else
    // in the package is vouched for.
    if (listed.empty())
        throw Step("verify-checksums",
                   "manifest.json lists no file digests (checksum.files), so no file of the package can be verified.");
    return listed;
}

std::pair<std::string, std::string> StoreAppInstaller::ResolveInstalledAppDirectory(const ZipReader& package,
                                                                                    const std::string& displayName) {
    // Remembers the first Applications/<dir>/<next> pair in entry order, as a fallback.
    std::optional<std::pair<std::string, std::string>> first;
    for (const auto& entry : package.Entries()) {
        const auto pieces = Support::Text::Split(Slashes(entry.Name), '/');
        // An entry needs at least three segments, and "Applications" is matched ignoring case.
        if (pieces.size() < 3 || !EqualsIgnoreCase(pieces[0], "Applications")) continue;
        // A directory matching the display name ignoring case wins at once and is returned in the
        // package's own spelling. For "Applications/Foo/1.2/bin/x" and the name "foo", the result
        // is {"Foo", "1.2"}.
        if (EqualsIgnoreCase(pieces[1], displayName)) return {pieces[1], pieces[2]};
        if (!first) first.emplace(pieces[1], pieces[2]);
    }
    // With no entry under Applications, the result is the display name with an empty version,
    // which the caller replaces with the catalog's latest version.
    return first.value_or(std::pair<std::string, std::string>{displayName, ""});
}

std::vector<std::string> StoreAppInstaller::ExtractPackageVersion(ZipReader& package, const std::string& stagingRoot,
                                                                  const std::string& appDirectory,
                                                                  const std::string& version,
                                                                  const std::set<std::size_t>& listed,
                                                                  std::stop_token cancellation) {
    // All containment checks below compare against this normalized absolute root.
    const std::string root = fs::absolute(stagingRoot).lexically_normal().string();
    const std::string installRoot = InstallRootOf(root);
    // The ancestor chain is checked before the staging directory is created and again afterward,
    // so it is verified as it stands once the directory exists.
    RejectLinkedAncestors(root, installRoot);
    InstanceTreeFiles::CreateDirectoryBelow(InstanceTreeFiles::InstallRootAbove(root), root);
    RejectLinkedAncestors(root, installRoot);

    // This scan covers every entry, inside the selected version or not, and runs before anything
    // is written, so such a package leaves no files behind.
    for (const auto& entry : package.Entries())
        if (Support::Text::EndsWith(Support::Text::ToLowerAscii(Slashes(entry.Name)), "/.orvantis/verified-install.json"))
            throw Step("extract", "The package attempts to supply installer-owned verified-install metadata.");

    // Every extracted file must lie under this prefix, which is matched ignoring case below.
    const std::string prefix = "Applications/" + appDirectory + "/" + version + "/";
    // Only the buffer's size is used, as the chunk limit for each write().
    std::vector<char> buffer(CopyBufferSize);
    std::vector<std::string> unlisted;
    for (const auto& entry : package.Entries()) {
        Support::ThrowIfCancellationRequested(cancellation);
        const std::string name = Slashes(entry.Name);
        const std::string shown = Support::Text::EscapeControl(name);
        // Directory entries are not created here; directories come into being as parents of files.
        if (!name.empty() && name.back() == '/') continue;
        // Reserved names are skipped only at the package root. The same name deeper down is an
        // ordinary file and must pass every check.
        if (name.find('/') == std::string::npos && IsReservedEntryName(name)) continue;
        if (!StartsWithIgnoreCase(name, prefix))
            throw Step("extract", "ZIP entry '" + shown + "' is outside the selected application version.");
        // Because the prefix match ignores case, cutting by the prefix's length drops the entry's
        // own spelling of it.
        const std::string relative = name.substr(prefix.size());
        if (relative.empty()) continue;
        // Any ".." segment refuses the whole package, even one that would normalize back inside
        // the root.
        for (const auto& piece : Support::Text::Split(relative, '/'))
            if (piece == "..") throw Step("extract", "ZIP entry '" + shown + "' contains a '..' segment.");
        const fs::path target = (fs::path(root) / relative).lexically_normal();
        // This is a second guard after normalization. It refuses an entry with an embedded NUL, a
        // target not strictly below root, or a target with no file name.
        if (entry.HasNul() || !StartsWithIgnoreCase(target.string(), root + "/") || !target.has_filename())
            throw Step("extract", "ZIP entry '" + shown + "' would extract outside the instance root.");
        // Entries that pass every path check but were not verified are collected for the caller
        // and not written.
        if (!listed.count(entry.Index)) {
            unlisted.push_back(shown);
            continue;
        }

        const std::string parent = target.parent_path().string();
        // The same before-and-after ancestor check as for the staging root, applied here to each
        // file's parent.
        RejectLinkedAncestors(parent, installRoot);
        // The returned descriptor is the parent directory. The file is checked and created
        // relative to it, so the path is not resolved again.
        Support::UniqueFd parentFd = InstanceTreeFiles::CreateDirectoryBelow(InstanceTreeFiles::InstallRootAbove(root), parent);
        RejectLinkedAncestors(parent, installRoot);
        const std::string leaf = target.filename().string();
        struct stat st {};
        // An existing link at the leaf is refused outright rather than replaced.
        if (::fstatat(parentFd.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            throw Step("extract", "ZIP entry '" + shown + "' targets a link or reparse point.");
        // Any execute bit in the stored Unix mode gives 0755, otherwise 0644: 0100 gives 0755 and
        // 0600 gives 0644. The process umask still applies to a newly created file.
        const mode_t mode = entry.UnixMode && (*entry.UnixMode & 0111) ? 0755 : 0644;
        // O_NOFOLLOW makes the open fail with ELOOP if a link appears at the leaf after the
        // fstatat check. O_NONBLOCK keeps the open from waiting on a FIFO, and O_TRUNC clears an
        // existing regular file.
        Support::UniqueFd out(::openat(parentFd.Get(), leaf.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
        if (!out && errno == ELOOP) throw Step("extract", "ZIP entry '" + shown + "' targets a link or reparse point.");
        if (!out) throw std::system_error(errno, std::generic_category(), "Cannot create '" + target.string() + "'");
        // Anything that opened but is not a regular file, such as a FIFO or device, is refused.
        if (::fstat(out.Get(), &st) != 0 || !S_ISREG(st.st_mode))
            throw Step("extract", "ZIP entry '" + shown + "' targets a link or reparse point.");
        package.Stream(entry, [&](std::string_view piece) {
            Support::ThrowIfCancellationRequested(cancellation);
            while (!piece.empty()) {
                // Each call writes at most CopyBufferSize bytes. A partial write resumes from
                // where it stopped, and EINTR is retried.
                const ssize_t n = ::write(out.Get(), piece.data(), std::min(piece.size(), buffer.size()));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) throw std::system_error(errno, std::generic_category(), "Cannot write '" + target.string() + "'");
                piece.remove_prefix(static_cast<std::size_t>(n));
            }
        });
    }
    // Files already written stay in the staging tree; on failure the caller quarantines that tree.
    return unlisted;
}

// ---------------------------------------------------------------------------
// Promotion

void StoreAppInstaller::PromoteStagedVersion(const std::string& stagingRoot, const std::string& installedRoot,
                                             const std::function<void()>& commitRegistry) {
    if (IsBlank(stagingRoot)) throw std::invalid_argument("stagingRoot is required.");
    if (IsBlank(installedRoot)) throw std::invalid_argument("installedRoot is required.");
    if (!commitRegistry) throw std::invalid_argument("Value cannot be null. (Parameter 'commitRegistry')");

    // Promotions are serialized through PromotionLock, so two installs never interleave their
    // renames.
    std::lock_guard lock(PromotionLock);
    const std::string installed = fs::absolute(installedRoot).lexically_normal().string();
    // The current tree moves to a unique sibling name so it can be restored if a later step fails.
    const std::string rollback = installed + ".rollback." + NewHexGuid();
    // A link at the installed path counts as existing and is moved aside as well.
    const bool existed = DirectoryExists(installed) || IsLink(installed);
    bool movedIntoPlace = false;
    try {
        // The installed path's ancestors are checked once, before any rename happens.
        RejectLinkedAncestors(fs::path(installed).parent_path().string(), InstallRootOf(installed));
        if (existed) MoveSibling(installed, rollback);
        MoveSibling(stagingRoot, installed);
        // Set only after the second rename, so the cleanup knows whether the installed path now
        // holds the new tree.
        movedIntoPlace = true;
        // The registry update comes last. If it throws, the new tree is moved out and the old one
        // is restored.
        commitRegistry();
    } catch (...) {
        try {
            // The new tree is moved to a ".failed." sibling rather than deleted.
            if (movedIntoPlace && DirectoryExists(installed))
                MoveSibling(installed, installed + ".failed." + NewHexGuid());
            // The old tree returns only if the installed path is now free, so nothing is
            // overwritten; MoveSibling's no-replace rename also guards this.
            if (existed && DirectoryExists(rollback) && !DirectoryExists(installed) && !IsLink(installed))
                MoveSibling(rollback, installed);
        } catch (...) {
            // The original failure is the one to report.
        }
        // Whatever happened during cleanup, the exception that started it is rethrown.
        throw;
    }
}

namespace {

// Best effort: a blank path (nothing staged yet) or a missing directory does nothing, and rename
// errors are swallowed so that the caller's own exception is the one that leaves.
void QuarantineDirectory(const std::string& path) {
    try {
        if (!IsBlank(path) && DirectoryExists(path)) MoveSibling(path, path + ".failed." + NewHexGuid());
    } catch (...) {
    }
}

// Removes whatever entry is at the path, a link itself rather than its target; errors are ignored.
void TryDeleteFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) ::unlink(path.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// One app and the whole run

InstalledAppInfo StoreAppInstaller::InstallSingleAppAsync(const std::string& base, const std::string& instanceRoot,
                                                          const std::string& instanceId, const std::string& token,
                                                          const std::string& pinnedKey, const BaseAppDto& app,
                                                          const std::string& name,
                                                          const Support::ProgressSink& progress,
                                                          std::stop_token cancellation) const {
    // Every progress line carries the app's name, e.g. "[Foo] Store signature OK.".
    auto report = [&](const std::string& line) {
        if (progress) progress("[" + name + "] " + line);
    };
    // Checked before any request is made, because the grant request needs the key.
    if (!app.AppKey || IsBlank(*app.AppKey)) throw Step("install-request", "Base-app entry has no appKey.");
    report("Requesting install grant from Store ...");
    const InstallGrantDto grant =
        RequestInstallGrantAsync(base, instanceId, token, *app.AppKey, app.LatestVersion, cancellation);
    if (!grant.DownloadUrl || IsBlank(*grant.DownloadUrl))
        throw Step("install-request", "Store response did not include a downloadUrl.");
    if (!grant.ManifestSha256 || IsBlank(*grant.ManifestSha256))
        throw Step("install-request", "Store response did not include a manifestSha256.");
    // The download address is resolved against the trimmed store base.
    const std::string address = ResolveDownloadUrl(base, *grant.DownloadUrl);

    const std::string root = fs::absolute(instanceRoot).lexically_normal().string();
    // The package lands in a directory of root's own (0700, outside every tree
    // the service account owns, gone when this app is done), so nobody else
    // can plant a partial file or change the package between its checks.
    const PrivateWorkDirectory downloads("store-app");
    // The file name comes from the display name through SanitizeFileName, with ".ovpck" added.
    const std::string packagePath = downloads.Path() + "/" + SanitizeFileName(name) + ".ovpck";
    report("Downloading package to " + packagePath + " ...");
    try {
        // The token goes with the download only to the store's own origin.
        Net::Downloader(http_, token, base)
            .DownloadAndVerifyAsync(address, packagePath, *grant.ManifestSha256, name + ".ovpck", cancellation);
    } catch (const Errors::PayloadCorruptException& e) {
        // A digest mismatch found during the download becomes a package-download step failure.
        throw Step("package-download", e.what());
    } catch (const Support::Http::HttpRequestException&) {
        // Other request failures become a cancellation if stop was requested, and are otherwise
        // rethrown.
        RethrowRequestFailure(cancellation);
    }

    std::string stagingRoot;
    try {
        // The package is opened once: the grant's digest, the signature
        // check, its re-hash, the per-file digests and the extraction all
        // read this one file.
        Support::UniqueFd packageFd = Support::OpenRegularNoFollow(packagePath);
        // The file is hashed again through the opened descriptor, so the digest applies to exactly
        // the bytes the later reads see.
        const std::string packageSha256 = VerifiedInstallReceipt::Sha256File(packageFd.Get(), packagePath);
        // The grant's digest is trimmed and lower-cased before the comparison; the error shows
        // both digests in upper case.
        const std::string granted = Support::Text::ToLowerAscii(Support::Text::Trim(*grant.ManifestSha256));
        if (packageSha256 != granted)
            throw Step("package-download",
                       Errors::PayloadCorruptException(name + ".ovpck", Support::Text::ToUpperAscii(granted),
                                                       Support::Text::ToUpperAscii(packageSha256))
                           .what());
        report("Package SHA-256 verified.");
        report("Verifying Store package signature ...");
        // The pinned key is decoded only after the package has matched the grant.
        const std::vector<std::uint8_t> key = ReadStorePublicKey(pinnedKey);
        std::optional<ZipReader> package;
        std::optional<VerifiedInstallReceipt> receipt;
        try {
            package.emplace(ZipReader::Open(packageFd.Get(), packagePath));
            // Bounded right after opening: no listed entry is hashed or
            // written beyond the limits.
            if (auto refusal = limits_.Exceeded(*package, packagePath)) throw Step("extract", *refusal);
            // The receipt is built from the opened archive and the digest just computed, checking
            // the store signature entry against the pinned key.
            receipt = VerifiedInstallReceipt::CreateFromVerifiedArchive(
                *package, packageSha256, std::string(VerifiedInstallReceipt::StoreSignatureEntry), key);
        } catch (const Orvantis::Common::Trust::ReceiptConflictError&) {
            // Caught before ReceiptError, so this kind keeps its own type instead of being
            // reported as a signature failure.
            throw;
        } catch (const Orvantis::Common::Trust::ReceiptError& e) {
            // Receipt, ZIP-format and JSON errors all fail the verify-signature step with the
            // underlying message.
            throw Step("verify-signature", std::string("Store package signature verification failed: ") + e.what());
        } catch (const Orvantis::Common::Zip::ZipFormatError& e) {
            throw Step("verify-signature", std::string("Store package signature verification failed: ") + e.what());
        } catch (const Support::Json::Node::exception& e) {
            throw Step("verify-signature", std::string("Store package signature verification failed: ") + e.what());
        }
        report("Store signature OK.");

        report("Verifying per-file checksums ...");
        const std::set<std::size_t> listed = VerifyPerFileChecksums(*package, cancellation);

        // The directory and version come from the package's own layout.
        auto [appDirectory, version] = ResolveInstalledAppDirectory(*package, name);
        // A package with no version directory falls back to the catalog's latest version, which
        // may itself be empty.
        if (version.empty()) version = app.LatestVersion.value_or("");
        RequireSafeSegment("directory", appDirectory);
        if (!version.empty()) RequireSafeSegment("version", version);
        // Example: root "/srv/i", directory "Foo" and version "1.2" give
        // "/srv/i/Applications/Foo/1.2"; with no version the result is "/srv/i/Applications/Foo".
        const std::string finalDir = root + "/Applications/" + appDirectory + (version.empty() ? "" : "/" + version);
        // Checked against where the receipt will live once installed, before anything is staged.
        receipt->EnsureWriteCompatible(finalDir + "/" + std::string(VerifiedInstallReceipt::RelativePath));

        // Staging sits next to the final directory under a unique suffix, as the sibling-only
        // rename in PromoteStagedVersion requires.
        stagingRoot = finalDir + ".installing." + NewHexGuid();
        report("Extracting package into an isolated staging directory ...");
        const auto unlisted = ExtractPackageVersion(*package, stagingRoot, appDirectory, version, listed, cancellation);
        // Only the first five names are shown: seven unlisted files appear as five names followed
        // by ", ...".
        if (!unlisted.empty() && progress) {
            const std::vector<std::string> shown(unlisted.begin(),
                                                 unlisted.begin() + std::min<std::size_t>(unlisted.size(), 5));
            progress("[warn] [" + name + "] " + std::to_string(unlisted.size()) +
                     " packaged file(s) are not listed in checksum.files and were not installed: " +
                     Support::Text::Join(shown, ", ") + (unlisted.size() > shown.size() ? ", ..." : ""));
        }
        // Written after extraction and before promotion, so the receipt moves into place with the
        // tree. ExtractPackageVersion has already refused any package that supplies this file
        // itself.
        VerifiedInstallReceipt::WriteAtomicBytes(stagingRoot + "/" + std::string(VerifiedInstallReceipt::RelativePath),
                                                 receipt->Serialize());

        // Named captures: a lambda that names structured bindings is not
        // portable C++20 (clang refuses it).
        PromoteStagedVersion(stagingRoot, finalDir, [&, &directory = appDirectory, &appVersion = version] {
            // Runs inside the promotion's try block, so a failure here moves the new tree out and
            // restores the previous one.
            report("Updating Version/instance.json ...");
            UpsertInstanceJson(root, name, directory, appVersion, progress);
        });
        // After promotion nothing of this install remains at the staging name. Clearing it keeps
        // the handlers below from quarantining that path.
        stagingRoot.clear();
        report("Extracted as Applications/" + appDirectory + "/" + version + ".");
        // Runs after promotion: a failure here leaves the new version installed, and with
        // stagingRoot empty nothing is quarantined.
        EnsureSettingsXmlApplicationItem(root, name, progress);
        return InstalledAppInfo{name, version};
    } catch (const Step&) {
        // On a step failure the downloaded package is removed too; other exceptions only
        // quarantine the staging tree.
        TryDeleteFile(packagePath);
        QuarantineDirectory(stagingRoot);
        throw;
    } catch (...) {
        QuarantineDirectory(stagingRoot);
        throw;
    }
}

StoreAppInstallResult StoreAppInstaller::InstallAsync(const std::string& storeBaseUrl,
                                                      const std::string& instanceRoot, const std::string& instanceId,
                                                      const std::string& instanceStoreToken,
                                                      const std::string& pinnedStorePublicKeyBase64,
                                                      const Support::ProgressSink& progress,
                                                      std::stop_token cancellation) const {
    StoreAppInstallResult result;
    auto report = [&](const std::string& line) {
        if (progress) progress(line);
    };
    // Trailing "/" characters are removed once, so every endpoint joins as base + "/api/...".
    const std::string base = TrimBase(storeBaseUrl);

    BaseAppsResponse catalog;
    report("Querying Store base apps at " + Support::Http::DisplayUrl(base + "/api/instance/baseapps") + " ...");
    try {
        catalog = FetchBaseAppsAsync(base, cancellation);
    } catch (const Support::OperationCanceledException&) {
        // Cancellation and time-outs end the whole run as exceptions; any other catalog error
        // becomes result.Error.
        throw;
    } catch (const Support::Http::HttpTimeoutException&) {
        throw;
    } catch (const std::exception& e) {
        result.Error = std::string("Base-app catalog lookup failed: ") + e.what();
        return result;
    }
    // A missing or empty app list counts as success with nothing installed.
    if (!catalog.Apps || catalog.Apps->empty()) {
        report(std::string("Store reported no base apps to install ") + EmDash + " skipping app installation.");
        result.Success = true;
        return result;
    }
    // The catalog's own key is never a fallback: whoever answers the catalog
    // must not choose the key its packages are checked against.
    if (IsBlank(pinnedStorePublicKeyBase64)) {
        result.Error = "Externally pinned Store package public key is required; catalog-provided keys are not trusted.";
        return result;
    }
    // The token travels in the grant request: only to HTTPS, or plain HTTP on
    // this machine.
    if (!Support::Http::MaySendBearer(base + "/api/instance/install", base)) {
        result.Error = "The Store at " + Support::Http::DisplayUrl(base) +
                       " is not reached over HTTPS (plain HTTP is accepted only on loopback); the instance store "
                       "token is not sent there.";
        return result;
    }

    // Apps are installed in catalog order, and the first failure ends the run.
    for (const auto& entry : *catalog.Apps) {
        Support::ThrowIfCancellationRequested(cancellation);
        // A null catalog entry becomes an empty record, which then fails for lack of an appKey.
        const BaseAppDto app = entry.value_or(BaseAppDto{});
        // The display name falls back from name to appKey, then to "<unnamed>".
        const std::string name = app.Name ? *app.Name : app.AppKey ? *app.AppKey : std::string("<unnamed>");
        try {
            // Apps installed before a later failure stay in InstalledApps, while Success remains
            // false.
            result.InstalledApps.push_back(InstallSingleAppAsync(base, instanceRoot, instanceId, instanceStoreToken,
                                                                 pinnedStorePublicKeyBase64, app, name, progress,
                                                                 cancellation));
        } catch (const Support::OperationCanceledException&) {
            throw;
        } catch (const Support::Http::HttpTimeoutException&) {
            throw;
        } catch (const StoreAppInstallStepException& e) {
            // Produces text such as "App 'Foo' failed at step 'extract': ...".
            result.Error = "App '" + name + "' failed at step '" + e.Step() + "': " + e.what();
            return result;
        } catch (const std::exception& e) {
            result.Error = "App '" + name + "' installation failed: " + e.what();
            return result;
        }
    }
    // Reached only when every catalog entry installed without an exception.
    result.Success = true;
    return result;
}

}  // namespace Setup::Core::Install
