#include "Setup.Core/Zip/Extractor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "Orvantis.Common/Zip/ZipReader.h"
#include "Support/Text.h"

namespace fs = std::filesystem;
using Orvantis::Common::Zip::ZipEntry;
using Orvantis::Common::Zip::ZipReader;

namespace Setup::Core::Zip {

namespace {

struct PlannedFile {
    const ZipEntry* Entry = nullptr;
    std::vector<std::string> Dir;  // parent directory segments below the root
    std::string Leaf;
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
    return static_cast<mode_t>(*entry.UnixMode & 0777);
}

std::vector<PlannedFile> Plan(const ZipReader& zip, const std::string& root, const ExtractOptions& options)
{
    const std::string& archive = zip.Name();
    auto refuse = [&](const std::string& message) { throw ZipEntryRefusedError(archive, message); };
    if (zip.Entries().size() > options.MaxEntries)
        refuse("ZIP archive '" + archive + "' holds " + std::to_string(zip.Entries().size()) +
               " entries, more than the limit of " + std::to_string(options.MaxEntries) + ".");

    std::vector<PlannedFile> plan;
    std::map<std::string, std::string> byKey;  // folded relative path -> first entry name
    std::uint64_t total = 0;
    for (auto& entry : zip.Entries()) {
        const std::string& name = entry.Name;
        if (entry.HasNul()) refuse("ZIP entry '" + Shown(name) + "' has a NUL character in its name.");
        std::string slashed = Support::Text::ReplaceAll(name, "\\", "/");
        if (!slashed.empty() && slashed.back() == '/') continue;  // directories come only as parents
        for (auto& segment : Support::Text::Split(slashed, '/'))
            if (segment == "..") refuse("ZIP entry '" + name + "' contains a '..' segment.");
        std::string combined = !slashed.empty() && slashed[0] == '/' ? slashed : root + "/" + slashed;
        std::string full = fs::path(combined).lexically_normal().string();
        while (full.size() > 1 && full.back() == '/') full.pop_back();
        // Case-sensitive: the file system below the root is.
        if (full.size() <= root.size() + 1 || full.compare(0, root.size() + 1, root + "/") != 0)
            refuse("ZIP entry '" + name + "' would extract outside '" + root + "'.");
        auto segments = Segments(full.substr(root.size() + 1));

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
        file.Leaf = segments.back();
        segments.pop_back();
        file.Dir = std::move(segments);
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
    return plan;
}

[[noreturn]] void ThrowErrno(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

// Opens (creating when asked) the directory below rootFd named by segments,
// one component at a time and never through a link: a link or other
// non-directory planted where a directory belongs is replaced by a directory
// when creating.
int OpenDirBeneath(int rootFd, const std::vector<std::string>& segments, bool create, const std::string& root)
{
    int fd = ::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) ThrowErrno(errno, "open of '" + root + "'");
    std::string shown = root;
    for (auto& segment : segments) {
        shown += "/" + segment;
        int next = -1;
        for (int attempt = 0; attempt < 3 && next < 0; ++attempt) {
            next = ::openat(fd, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next >= 0 || !create) break;
            int err = errno;
            if (err == ENOENT) {
                if (::mkdirat(fd, segment.c_str(), 0755) != 0 && errno != EEXIST) {
                    err = errno;
                    ::close(fd);
                    ThrowErrno(err, "creation of '" + shown + "'");
                }
            } else if (err == ELOOP || err == ENOTDIR) {
                struct stat st {};
                if (::fstatat(fd, segment.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    ::unlinkat(fd, segment.c_str(), 0);
                } else {
                    ::close(fd);
                    ThrowErrno(ENOTDIR, "'" + shown + "' is needed as a directory");
                }
            } else {
                ::close(fd);
                ThrowErrno(err, "open of '" + shown + "'");
            }
        }
        if (next < 0) {
            int err = errno;
            ::close(fd);
            ThrowErrno(err, "open of '" + shown + "'");
        }
        ::close(fd);
        fd = next;
    }
    return fd;
}

std::string TempName(std::mt19937_64& random)
{
    char text[32];
    std::snprintf(text, sizeof text, ".zx-%016llx", static_cast<unsigned long long>(random()));
    return text;
}

void WriteFile(int dirFd, const PlannedFile& file, ZipReader& zip, bool overwrite, std::mt19937_64& random,
               const std::string& shownPath)
{
    if (!overwrite) {
        struct stat st {};
        if (::fstatat(dirFd, file.Leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            ThrowErrno(EEXIST, "ZIP entry '" + file.Entry->Name + "': '" + shownPath + "'");
    }
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = TempName(random);
        fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) ThrowErrno(errno, "creation of a file for '" + shownPath + "'");
    try {
        zip.CopyTo(*file.Entry, fd);
        if (::fchmod(fd, file.Mode) != 0) ThrowErrno(errno, "mode of '" + shownPath + "'");
        int rc = ::close(fd);
        fd = -1;
        if (rc != 0) ThrowErrno(errno, "write of '" + shownPath + "'");
        // rename replaces whatever stands there (a link included) without
        // following it.
        if (::renameat2(dirFd, temp.c_str(), dirFd, file.Leaf.c_str(), overwrite ? 0 : RENAME_NOREPLACE) != 0)
            ThrowErrno(errno, "ZIP entry '" + file.Entry->Name + "': placing '" + shownPath + "'");
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlinkat(dirFd, temp.c_str(), 0);
        throw;
    }
}

}  // namespace

void Extractor::ExtractZip(const std::string& archivePath, const std::string& targetDir, bool overwrite,
                           const ExtractOptions& options)
{
    if (Support::Text::IsBlank(archivePath)) throw std::invalid_argument("archivePath is required.");
    auto zip = ZipReader::Open(archivePath);
    ExtractZip(zip, targetDir, overwrite, options);
}

void Extractor::ExtractZip(const ZipReader& archive, const std::string& targetDir, bool overwrite,
                           const ExtractOptions& options)
{
    if (Support::Text::IsBlank(targetDir)) throw std::invalid_argument("targetDir is required.");
    fs::create_directories(targetDir);
    std::string root = fs::absolute(targetDir).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") root.clear();  // names then compare against "/"

    auto plan = Plan(archive, root, options);
    if (plan.empty()) return;

    int rootFd = ::open(root.empty() ? "/" : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) ThrowErrno(errno, "open of '" + root + "'");
    struct RootCloser {
        int fd;
        ~RootCloser() { ::close(fd); }
    } rootCloser{rootFd};

    // Directories first, in one pass, so workers only open them.
    std::set<std::vector<std::string>> dirs;
    for (auto& file : plan)
        if (!file.Dir.empty()) dirs.insert(file.Dir);
    for (auto& dir : dirs) ::close(OpenDirBeneath(rootFd, dir, true, root));

    unsigned workers = std::max(1u, std::min<unsigned>(options.Workers, static_cast<unsigned>(plan.size())));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr firstError;
    std::mutex errorLock;
    constexpr std::size_t batch = 8;

    auto work = [&](ZipReader zip, unsigned seed) {
        std::mt19937_64 random(std::random_device{}() ^ (static_cast<std::uint64_t>(seed) << 32));
        int dirFd = -1;
        const std::vector<std::string>* dirOf = nullptr;
        try {
            while (!stop.load(std::memory_order_relaxed)) {
                std::size_t start = next.fetch_add(batch);
                if (start >= plan.size()) break;
                for (std::size_t i = start; i < std::min(plan.size(), start + batch); ++i) {
                    auto& file = plan[i];
                    if (!dirOf || *dirOf != file.Dir) {
                        if (dirFd >= 0) ::close(dirFd);
                        dirFd = -1;
                        dirFd = OpenDirBeneath(rootFd, file.Dir, true, root);
                        dirOf = &file.Dir;
                    }
                    std::string shown = root;
                    for (auto& s : file.Dir) shown += "/" + s;
                    shown += "/" + file.Leaf;
                    WriteFile(dirFd, file, zip, overwrite, random, shown);
                }
            }
        } catch (...) {
            std::lock_guard lock(errorLock);
            if (!firstError) firstError = std::current_exception();
            stop = true;
        }
        if (dirFd >= 0) ::close(dirFd);
    };

    if (workers == 1) {
        work(archive.Reopen(), 0);
    } else {
        std::vector<ZipReader> handles;
        for (unsigned w = 0; w < workers; ++w) handles.push_back(archive.Reopen());
        std::vector<std::thread> threads;
        for (unsigned w = 0; w < workers; ++w) threads.emplace_back(work, std::move(handles[w]), w);
        for (auto& t : threads) t.join();
    }
    if (firstError) std::rethrow_exception(firstError);
}

}  // namespace Setup::Core::Zip
