#include "Setup.Core/Zip/Extractor.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <zip.h>

#include "Orvantis.Common/Zip/TreeWriter.h"
#include "Orvantis.Common/Zip/ZipReader.h"
#include "Setup.Crypto/Sha256.h"
#include "Support/Text.h"

namespace fs = std::filesystem;
using Orvantis::Common::Zip::TreeWriter;
using Orvantis::Common::Zip::ZipEntry;
using Orvantis::Common::Zip::ZipReader;

namespace Setup::Core::Zip {

namespace {

// One file to write. Its path below the root (segments joined by "/", case
// kept) is a slice of the plan's text, so a file costs a few words however
// deep it lies.
struct PlannedFile {
    const ZipEntry* Entry = nullptr;
    std::size_t PathAt = 0;
    std::uint32_t PathLength = 0;
    std::uint32_t DirLength = 0;  // the parent's path: the path up to its last "/" (0: the root)
    mode_t Mode = 0644;
    std::uint32_t DigestAt = 0;  // its slot among the digests kept; NoDigest when its digest is not kept
};

constexpr std::uint32_t NoDigest = ~std::uint32_t{0};

struct Plan {
    std::vector<PlannedFile> Files;
    std::string Paths;  // every file's path, one after another

    std::string_view PathOf(const PlannedFile& file) const { return {Paths.data() + file.PathAt, file.PathLength}; }
    std::string_view DirOf(const PlannedFile& file) const { return PathOf(file).substr(0, file.DirLength); }
};

// The segments of a checked path (no empty ones) into out, reusing its strings.
void SplitInto(std::string_view path, std::vector<std::string>& out)
{
    std::size_t n = 0;
    for (std::size_t at = 0; at <= path.size(); ++n) {
        std::size_t end = std::min(path.find('/', at), path.size());
        if (out.size() <= n) out.emplace_back();
        out[n].assign(path.data() + at, end - at);
        at = end + 1;
    }
    out.resize(n);
}

// Paths ordered as their segment lists are: a parent before its children.
bool SegmentLess(std::string_view a, std::string_view b)
{
    auto rank = [](char c) { return c == '/' ? -1 : static_cast<int>(static_cast<unsigned char>(c)); };
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return rank(a[i]) < rank(b[i]);
    return a.size() < b.size();
}

// The planned files by their path with ASCII case folded (open addressing
// over file numbers). A lookup compares the paths themselves, so two paths
// that differ after folding are never taken for one, whatever their hashes.
class FoldedPaths {
public:
    FoldedPaths(const Plan& plan, std::size_t files) : plan_(plan)
    {
        std::size_t size = 16;
        while (size < files * 2) size *= 2;
        slots_.assign(size, 0);
    }

    // The number of the file whose path folds as path does; none when there
    // is none.
    std::optional<std::size_t> Find(std::string_view path) const
    {
        const std::size_t file = slots_[SlotOf(path)];
        return file ? std::optional<std::size_t>(file - 1) : std::nullopt;
    }

    // Adds the file numbered file; the number of a file already there whose
    // path folds alike instead, when there is one.
    std::optional<std::size_t> Add(std::size_t file)
    {
        const std::size_t at = SlotOf(plan_.PathOf(plan_.Files[file]));
        if (slots_[at] != 0) return slots_[at] - 1;
        slots_[at] = file + 1;
        return std::nullopt;
    }

private:
    // The slot of the file whose path folds as path does, or the free slot
    // where such a file would go.
    std::size_t SlotOf(std::string_view path) const
    {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = Hash(path) & mask;
        while (slots_[at] != 0 && !Support::Text::EqualsIgnoreCase(plan_.PathOf(plan_.Files[slots_[at] - 1]), path))
            at = (at + 1) & mask;
        return at;
    }

    static std::size_t Hash(std::string_view path)
    {
        std::uint64_t h = 14695981039346656037ull;  // FNV-1a over the folded bytes
        for (unsigned char c : path) {
            h ^= c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
            h *= 1099511628211ull;
        }
        return static_cast<std::size_t>(h ^ (h >> 32));
    }

    const Plan& plan_;
    std::vector<std::size_t> slots_;  // 0 free, else a file's number + 1
};

std::string Shown(const std::string& name)
{
    std::string out;
    for (char c : name) out += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out;
}

mode_t ModeOf(const ZipEntry& entry)
{
    // A link or any other special entry becomes a plain file with its text.
    if (!entry.UnixMode || !entry.IsRegularFile()) return 0644;
    return static_cast<mode_t>(*entry.UnixMode & 0755);
}

Plan MakePlan(const ZipReader& zip, const std::string& root, const ExtractOptions& options)
{
    const std::string& archive = zip.Name();
    auto refuse = [&](const std::string& message) { throw ZipEntryRefusedError(archive, message); };
    auto refuseLimit = [&](const char* setting, const std::string& detail) {
        throw ZipLimitExceededError(archive, ExtractOptions::Refusal(setting, detail));
    };
    const auto& entries = zip.Entries();
    if (entries.size() > options.MaxEntries)
        refuseLimit(ExtractOptions::MaxEntriesSetting, "ZIP archive '" + archive + "' holds " +
                                                           std::to_string(entries.size()) +
                                                           " entries, more than the limit of " +
                                                           std::to_string(options.MaxEntries) + ".");

    Plan plan;
    plan.Files.reserve(entries.size());
    {
        // A path is never longer than its name: only separators, "." and
        // the root are dropped.
        std::size_t text = 0;
        for (auto& entry : entries) text += entry.Name.size();
        plan.Paths.reserve(text);
    }
    FoldedPaths byPath(plan, entries.size());
    std::vector<std::string_view> segments;
    std::uint64_t total = 0;
    for (auto& entry : entries) {
        const std::string& name = entry.Name;
        if (entry.HasNul()) refuse("ZIP entry '" + Shown(name) + "' has a NUL character in its name.");
        std::string slashed = Support::Text::ReplaceAll(name, "\\", "/");
        if (!slashed.empty() && slashed.back() == '/') continue;  // directories come only as parents
        // The name's segments without "." and empty ones: what the path
        // normalises to, as ".." is refused.
        segments.clear();
        for (std::size_t at = 0; at <= slashed.size();) {
            std::size_t end = std::min(slashed.find('/', at), slashed.size());
            std::string_view segment(slashed.data() + at, end - at);
            if (segment == "..") refuse("ZIP entry '" + name + "' contains a '..' segment.");
            if (!segment.empty() && segment != ".") segments.push_back(segment);
            at = end + 1;
        }
        PlannedFile file;
        file.Entry = &entry;
        file.PathAt = plan.Paths.size();
        auto append = [&](std::string_view segment) {
            if (plan.Paths.size() > file.PathAt) plan.Paths += '/';
            plan.Paths += segment;
        };
        if (!slashed.empty() && slashed[0] == '/') {
            // An absolute name must lead below the root (case-sensitive: the
            // file system below the root is).
            std::string full;
            for (auto segment : segments) (full += '/') += segment;
            if (full.empty()) full = "/";
            if (full.size() <= root.size() + 1 || full.compare(0, root.size() + 1, root + "/") != 0)
                refuse("ZIP entry '" + name + "' would extract outside '" + root + "'.");
            std::string_view below(full);
            below.remove_prefix(root.size() + 1);
            for (std::size_t at = 0; at <= below.size();) {
                std::size_t end = std::min(below.find('/', at), below.size());
                if (end > at) append(below.substr(at, end - at));
                at = end + 1;
            }
        } else if (segments.empty()) {
            refuse("ZIP entry '" + name + "' would extract outside '" + root + "'.");
        } else {
            for (auto segment : segments) append(segment);
        }

        if (entry.Encrypted) refuse("ZIP entry '" + name + "' is encrypted.");
        if (entry.Method != ZIP_CM_STORE && !zip_compression_method_supported(entry.Method, 0))
            refuse("ZIP entry '" + name + "' uses an unsupported compression method (" +
                   std::to_string(entry.Method) + ").");
        if (entry.Size > options.MaxEntryBytes)
            refuseLimit(ExtractOptions::MaxEntryBytesSetting, "ZIP entry '" + name + "' of '" + archive +
                                                                  "' declares " + std::to_string(entry.Size) +
                                                                  " bytes, more than the limit of " +
                                                                  std::to_string(options.MaxEntryBytes) + ".");
        total += entry.Size;
        if (total > options.MaxTotalBytes)
            refuseLimit(ExtractOptions::MaxTotalBytesSetting, "ZIP archive '" + archive +
                                                                  "' declares more than the limit of " +
                                                                  std::to_string(options.MaxTotalBytes) +
                                                                  " bytes in all.");

        std::string_view path(plan.Paths.data() + file.PathAt, plan.Paths.size() - file.PathAt);
        file.PathLength = static_cast<std::uint32_t>(path.size());
        std::size_t slash = path.rfind('/');
        file.DirLength = static_cast<std::uint32_t>(slash == std::string_view::npos ? 0 : slash);
        file.Mode = ModeOf(entry);
        plan.Files.push_back(file);
        if (auto first = byPath.Add(plan.Files.size() - 1))
            refuse("ZIP archive '" + archive + "' holds two entries for the same path: '" +
                   plan.Files[*first].Entry->Name + "' and '" + name + "'.");
    }
    // A path cannot be a file and hold files.
    for (auto& file : plan.Files) {
        std::string_view dir = plan.DirOf(file);
        for (std::size_t at = 0; at < dir.size(); ++at) {
            at = std::min(dir.find('/', at), dir.size());
            if (auto other = byPath.Find(dir.substr(0, at)))
                refuse("ZIP archive '" + archive + "' uses '" + plan.Files[*other].Entry->Name +
                       "' both as a file and as a directory.");
        }
    }
    if (options.Include)
        std::erase_if(plan.Files, [&](const PlannedFile& file) { return !options.Include(std::string(plan.PathOf(file))); });
    return plan;
}

// A lower-case hexadecimal digest as its 32 bytes.
using Digest = std::array<unsigned char, 32>;

Digest FromHex(const std::string& hex)
{
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    Digest out{};
    for (std::size_t i = 0; i < out.size() && 2 * i + 1 < hex.size(); ++i)
        out[i] = static_cast<unsigned char>(value(hex[2 * i]) << 4 | value(hex[2 * i + 1]));
    return out;
}

}  // namespace

FileDigests Extractor::ExtractZip(const std::string& archivePath, const std::string& targetDir, bool overwrite,
                                  const ExtractOptions& options)
{
    if (Support::Text::IsBlank(archivePath)) throw std::invalid_argument("archivePath is required.");
    auto zip = ZipReader::Open(archivePath);
    return ExtractZip(zip, targetDir, overwrite, options);
}

FileDigests Extractor::ExtractZip(int archiveFd, const std::string& displayName, const std::string& targetDir,
                                  bool overwrite, const ExtractOptions& options)
{
    auto zip = ZipReader::Open(archiveFd, displayName);
    return ExtractZip(zip, targetDir, overwrite, options);
}

FileDigests Extractor::ExtractZip(const ZipReader& archive, const std::string& targetDir, bool overwrite,
                                  const ExtractOptions& options)
{
    if (Support::Text::IsBlank(targetDir)) throw std::invalid_argument("targetDir is required.");
    fs::create_directories(targetDir);
    std::string root = fs::absolute(targetDir).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") root.clear();  // names then compare against "/"

    Plan plan = MakePlan(archive, root, options);
    auto& files = plan.Files;
    if (files.empty()) return {};

    // Directories first, in one pass, so workers only open them.
    {
        TreeWriter writer(root.empty() ? "/" : root);
        std::vector<std::string_view> dirs;
        for (auto& file : files)
            if (file.DirLength > 0 && (dirs.empty() || dirs.back() != plan.DirOf(file))) dirs.push_back(plan.DirOf(file));
        std::sort(dirs.begin(), dirs.end(), SegmentLess);
        dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
        std::vector<std::string> segments;
        for (auto dir : dirs) {
            SplitInto(dir, segments);
            writer.CreateDirectory(segments);
        }
    }

    unsigned workers = std::clamp<unsigned>(std::min<std::size_t>(options.Workers, files.size()), 1u, ExtractOptions::MaxWorkers);
    std::exception_ptr firstError;
    std::mutex errorLock;
    // A slot only for each digest that is kept (asked before the first
    // write): an archive of many files holds no digest it drops at the end.
    std::size_t kept = 0;
    for (auto& file : files)
        file.DigestAt = !options.KeepDigest || options.KeepDigest(std::string(plan.PathOf(file)))
                            ? static_cast<std::uint32_t>(kept++)
                            : NoDigest;
    std::vector<Digest> digests(kept);  // each slot written by one worker

    // Work items: each large entry on its own, largest first, so no worker is
    // left with several of them at the end; then runs of neighbouring small
    // entries, which mostly share a directory.
    struct Item {
        std::size_t Begin, End;
    };
    std::vector<Item> items;
    {
        constexpr std::uint64_t Large = 1u << 20;
        const std::size_t run = workers == 1 ? files.size() : std::max<std::size_t>(16, files.size() / (workers * 32));
        std::vector<std::size_t> large;
        std::size_t begin = 0;
        for (std::size_t i = 0; i <= files.size(); ++i) {
            bool big = i < files.size() && files[i].Entry->Size >= Large;
            if (i == files.size() || big || i - begin >= run) {
                if (i > begin) items.push_back({begin, i});
                begin = big ? i + 1 : i;
            }
            if (big) large.push_back(i);
        }
        std::stable_sort(large.begin(), large.end(),
                         [&](std::size_t a, std::size_t b) { return files[a].Entry->Size > files[b].Entry->Size; });
        std::vector<Item> ordered;
        ordered.reserve(items.size() + large.size());
        for (auto i : large) ordered.push_back({i, i + 1});
        ordered.insert(ordered.end(), items.begin(), items.end());
        items = std::move(ordered);
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};

    auto work = [&] {
        try {
            // Each worker reads through its own handle on the same open file.
            ZipReader zip = archive.Reopen();
            TreeWriter writer(root.empty() ? "/" : root);
            std::vector<std::string> segments;
            while (!stop.load(std::memory_order_relaxed)) {
                std::size_t at = next.fetch_add(1);
                if (at >= items.size()) break;
                for (std::size_t i = items[at].Begin; i < items[at].End; ++i) {
                    auto& file = files[i];
                    SplitInto(plan.PathOf(file), segments);
                    writer.WriteFile(segments, file.Mode, overwrite,
                                     [&](int fd) {
                                         const auto copied = zip.CopyTo(*file.Entry, fd);
                                         if (file.DigestAt != NoDigest) digests[file.DigestAt] = FromHex(copied.Sha256Hex);
                                     });
                }
            }
        } catch (...) {
            std::lock_guard lock(errorLock);
            if (!firstError) firstError = std::current_exception();
            stop = true;
        }
    };

    if (workers == 1) {
        work();
    } else {
        std::vector<std::thread> threads;
        for (unsigned w = 0; w < workers; ++w) threads.emplace_back(work);
        for (auto& t : threads) t.join();
    }
    if (firstError) std::rethrow_exception(firstError);

    FileDigests result;
    for (const auto& file : files) {
        if (file.DigestAt == NoDigest) continue;
        const Digest& digest = digests[file.DigestAt];
        result.emplace(std::string(plan.PathOf(file)), Setup::Crypto::ToHex(digest.data(), digest.size()));
    }
    return result;
}

}  // namespace Setup::Core::Zip
