#include "Setup.Core/Zip/Extractor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <zip.h>

#include "Orvantis.Common/Zip/TreeWriter.h"
#include "Orvantis.Common/Zip/ZipReader.h"
#include "Support/Text.h"

namespace fs = std::filesystem;
using Orvantis::Common::Zip::TreeWriter;
using Orvantis::Common::Zip::ZipEntry;
using Orvantis::Common::Zip::ZipReader;

namespace Setup::Core::Zip {

namespace {

struct PlannedFile {
    const ZipEntry* Entry = nullptr;
    std::vector<std::string> Segments;  // below the root
    std::vector<std::string> Dir;       // the parent's segments
    mode_t Mode = 0644;
};

std::string Shown(const std::string& name)
{
    std::string out;
    for (char c : name) out += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out;
}

std::vector<std::string> Segments(const std::string& path)
{
    std::vector<std::string> out;
    for (auto& s : Support::Text::Split(path, '/'))
        if (!s.empty()) out.push_back(s);
    return out;
}

mode_t ModeOf(const ZipEntry& entry)
{
    // A link or any other special entry becomes a plain file with its text.
    if (!entry.UnixMode || !entry.IsRegularFile()) return 0644;
    return static_cast<mode_t>(*entry.UnixMode & 0755);
}

std::vector<PlannedFile> Plan(const ZipReader& zip, const std::string& root, const ExtractOptions& options)
{
    const std::string& archive = zip.Name();
    auto refuse = [&](const std::string& message) { throw ZipEntryRefusedError(archive, message); };
    if (zip.Entries().size() > options.MaxEntries)
        refuse("ZIP archive '" + archive + "' holds " + std::to_string(zip.Entries().size()) +
               " entries, more than the limit of " + std::to_string(options.MaxEntries) + ".");

    std::vector<PlannedFile> plan;
    plan.reserve(zip.Entries().size());
    std::unordered_map<std::string, std::string> byKey;  // folded relative path -> first entry name
    byKey.reserve(zip.Entries().size());
    std::uint64_t total = 0;
    for (auto& entry : zip.Entries()) {
        const std::string& name = entry.Name;
        if (entry.HasNul()) refuse("ZIP entry '" + Shown(name) + "' has a NUL character in its name.");
        std::string slashed = Support::Text::ReplaceAll(name, "\\", "/");
        if (!slashed.empty() && slashed.back() == '/') continue;  // directories come only as parents
        // The name's segments without "." and empty ones: what the path
        // normalises to, as ".." is refused.
        std::vector<std::string> segments;
        for (std::size_t at = 0; at <= slashed.size();) {
            std::size_t end = std::min(slashed.find('/', at), slashed.size());
            std::string_view segment(slashed.data() + at, end - at);
            if (segment == "..") refuse("ZIP entry '" + name + "' contains a '..' segment.");
            if (!segment.empty() && segment != ".") segments.emplace_back(segment);
            at = end + 1;
        }
        if (!slashed.empty() && slashed[0] == '/') {
            // An absolute name must lead below the root (case-sensitive: the
            // file system below the root is).
            std::string full = "/" + Support::Text::Join(segments, "/");
            if (full.size() <= root.size() + 1 || full.compare(0, root.size() + 1, root + "/") != 0)
                refuse("ZIP entry '" + name + "' would extract outside '" + root + "'.");
            segments = Segments(full.substr(root.size() + 1));
        } else if (segments.empty()) {
            refuse("ZIP entry '" + name + "' would extract outside '" + root + "'.");
        }

        if (entry.Encrypted) refuse("ZIP entry '" + name + "' is encrypted.");
        if (entry.Method != ZIP_CM_STORE && !zip_compression_method_supported(entry.Method, 0))
            refuse("ZIP entry '" + name + "' uses an unsupported compression method (" +
                   std::to_string(entry.Method) + ").");
        if (entry.Size > options.MaxEntryBytes)
            refuse("ZIP entry '" + name + "' declares " + std::to_string(entry.Size) +
                   " bytes, more than the limit of " + std::to_string(options.MaxEntryBytes) + ".");
        total += entry.Size;
        if (total > options.MaxTotalBytes)
            refuse("ZIP archive '" + archive + "' declares more than the limit of " +
                   std::to_string(options.MaxTotalBytes) + " bytes in all.");

        std::string key = Support::Text::ToLowerAscii(Support::Text::Join(segments, "/"));
        auto [it, added] = byKey.emplace(key, name);
        if (!added)
            refuse("ZIP archive '" + archive + "' holds two entries for the same path: '" + it->second + "' and '" +
                   name + "'.");

        PlannedFile file;
        file.Entry = &entry;
        file.Dir.assign(segments.begin(), segments.end() - 1);
        file.Segments = std::move(segments);
        file.Mode = ModeOf(entry);
        plan.push_back(std::move(file));
    }
    // A path cannot be a file and hold files.
    for (auto& file : plan) {
        std::string prefix;
        for (auto& segment : file.Dir) {
            prefix += (prefix.empty() ? "" : "/") + Support::Text::ToLowerAscii(segment);
            if (auto it = byKey.find(prefix); it != byKey.end())
                refuse("ZIP archive '" + archive + "' uses '" + it->second +
                       "' both as a file and as a directory.");
        }
    }
    if (options.Include)
        std::erase_if(plan, [&](const PlannedFile& file) { return !options.Include(Support::Text::Join(file.Segments, "/")); });
    return plan;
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

    auto plan = Plan(archive, root, options);
    if (plan.empty()) return {};

    // Directories first, in one pass, so workers only open them.
    {
        TreeWriter writer(root.empty() ? "/" : root);
        std::set<std::vector<std::string>> dirs;
        for (auto& file : plan)
            if (!file.Dir.empty()) dirs.insert(file.Dir);
        for (auto& dir : dirs) writer.CreateDirectory(dir);
    }

    unsigned workers = std::clamp<unsigned>(std::min<std::size_t>(options.Workers, plan.size()), 1u, ExtractOptions::MaxWorkers);
    std::exception_ptr firstError;
    std::mutex errorLock;
    std::vector<std::string> digests(plan.size());  // one slot per file, each written by one worker

    // Work items: each large entry on its own, largest first, so no worker is
    // left with several of them at the end; then runs of neighbouring small
    // entries, which mostly share a directory.
    struct Item {
        std::size_t Begin, End;
    };
    std::vector<Item> items;
    {
        constexpr std::uint64_t Large = 1u << 20;
        const std::size_t run = workers == 1 ? plan.size() : std::max<std::size_t>(16, plan.size() / (workers * 32));
        std::vector<std::size_t> large;
        std::size_t begin = 0;
        for (std::size_t i = 0; i <= plan.size(); ++i) {
            bool big = i < plan.size() && plan[i].Entry->Size >= Large;
            if (i == plan.size() || big || i - begin >= run) {
                if (i > begin) items.push_back({begin, i});
                begin = big ? i + 1 : i;
            }
            if (big) large.push_back(i);
        }
        std::stable_sort(large.begin(), large.end(),
                         [&](std::size_t a, std::size_t b) { return plan[a].Entry->Size > plan[b].Entry->Size; });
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
            while (!stop.load(std::memory_order_relaxed)) {
                std::size_t at = next.fetch_add(1);
                if (at >= items.size()) break;
                for (std::size_t i = items[at].Begin; i < items[at].End; ++i) {
                    auto& file = plan[i];
                    writer.WriteFile(file.Segments, file.Mode, overwrite,
                                     [&](int fd) { digests[i] = zip.CopyTo(*file.Entry, fd).Sha256Hex; });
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
    for (std::size_t i = 0; i < plan.size(); ++i)
        result.emplace(Support::Text::Join(plan[i].Segments, "/"), std::move(digests[i]));
    return result;
}

}  // namespace Setup::Core::Zip
