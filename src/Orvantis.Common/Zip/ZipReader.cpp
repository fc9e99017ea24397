#include "Orvantis.Common/Zip/ZipReader.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <libdeflate.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include "Orvantis.Common/Zip/TreeWriter.h"
#include "Setup.Crypto/Sha256.h"

namespace Orvantis::Common::Zip {

std::string ArchiveLimits::Refusal(const char* setting, const std::string& detail) {
    return std::string("The archive is past ") + setting +
           ": raise it in the installer's appsettings.json for an archive you trust. " +
           detail;
}

std::optional<std::string> ArchiveLimits::Exceeded(const ZipReader& zip, const std::string& archive) const {
    if (zip.Entries().size() > MaxEntries)
        return Refusal(MaxEntriesSetting, "ZIP archive '" + archive + "' holds " + std::to_string(zip.Entries().size()) +
                                              " entries, more than the limit of " + std::to_string(MaxEntries) + ".");
    std::uint64_t total = 0;
    for (const auto& entry : zip.Entries()) {
        if (entry.Size > MaxEntryBytes)
            return Refusal(MaxEntryBytesSetting, "ZIP entry '" + entry.Name + "' of '" + archive + "' declares " +
                                                     std::to_string(entry.Size) + " bytes, more than the limit of " +
                                                     std::to_string(MaxEntryBytes) + ".");
        total += entry.Size;
        if (total > MaxTotalBytes)
            return Refusal(MaxTotalBytesSetting, "ZIP archive '" + archive + "' declares more than the limit of " +
                                                     std::to_string(MaxTotalBytes) + " bytes in all.");
    }
    return std::nullopt;
}

bool ZipEntry::IsSymlink() const { return UnixMode && S_ISLNK(*UnixMode); }
bool ZipEntry::IsRegularFile() const { return !UnixMode || (*UnixMode & S_IFMT) == 0 || S_ISREG(*UnixMode); }

struct ZipReader::OpenFile {
    int fd = -1;
    std::uint64_t size = 0;
    ~OpenFile()
    {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

std::string LibzipText(zip_error_t* error)
{
    const char* text = zip_error_strerror(error);
    return text ? text : "unknown error";
}

// Positioned reads on the shared descriptor: each libzip handle keeps its own
// position, so handles on several threads never disturb each other. libzip
// asks for small pieces (headers, a few KiB of compressed data at a time), so
// reads are served from a window read ahead in one pread.
struct SourceState {
    static constexpr std::size_t WindowSize = 256 * 1024;
    int fd;
    std::uint64_t size;
    std::uint64_t position = 0;
    zip_error_t error;
    std::unique_ptr<char[]> window;
    std::uint64_t windowStart = 0;
    std::size_t windowLength = 0;
};

// Fills data with up to want bytes at offset; the count read, or -1 (errno).
zip_int64_t ReadThrough(SourceState& state, char* data, std::size_t want)
{
    std::size_t done = 0;
    while (done < want) {
        std::uint64_t at = state.position + done;
        if (at >= state.windowStart && at < state.windowStart + state.windowLength) {
            std::size_t offset = static_cast<std::size_t>(at - state.windowStart);
            std::size_t n = std::min(want - done, state.windowLength - offset);
            std::memcpy(data + done, state.window.get() + offset, n);
            done += n;
            continue;
        }
        // Large reads go straight to the caller's buffer; small ones refill the window.
        bool direct = want - done >= SourceState::WindowSize;
        char* into = direct ? data + done : state.window.get();
        std::size_t length = direct ? want - done : SourceState::WindowSize;
        ssize_t n = ::pread(state.fd, into, length, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        if (direct) {
            done += static_cast<std::size_t>(n);
        } else {
            state.windowStart = at;
            state.windowLength = static_cast<std::size_t>(n);
        }
    }
    return static_cast<zip_int64_t>(done);
}

zip_int64_t SourceCallback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto* state = static_cast<SourceState*>(userdata);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        state->position = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        std::uint64_t left = state->position < state->size ? state->size - state->position : 0;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
        zip_int64_t done = ReadThrough(*state, static_cast<char*>(data), want);
        if (done < 0) {
            zip_error_set(&state->error, ZIP_ER_READ, errno);
            return -1;
        }
        state->position += static_cast<std::uint64_t>(done);
        return done;
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = state->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&state->error, data, length);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&state->error);
        delete state;
        return 0;
    case ZIP_SOURCE_SEEK: {
        zip_int64_t at = zip_source_seek_compute_offset(state->position, state->size, data, length, &state->error);
        if (at < 0) return -1;
        state->position = static_cast<std::uint64_t>(at);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(state->position);
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&state->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

bool ReadAt(int fd, std::uint64_t offset, void* buffer, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t U64(const unsigned char* p) { return U32(p) | (static_cast<std::uint64_t>(U32(p + 4)) << 32); }

// Walks a central directory of count entries at [offset, offset + size) and
// hands each entry, holding its stored name and local header offset (the
// rest is filled from libzip's reading), to visit in order; false when the
// bytes are not such a directory (visit may have seen some of them then).
bool EntriesAt(int fd, std::uint64_t fileSize, std::uint64_t offset, std::uint64_t size, std::uint64_t count,
               const std::function<void(ZipEntry&&)>& visit)
{
    if (offset > fileSize || size > fileSize - offset || count > size / 46) return false;
    // The directory is read through a window, not whole (a longer record,
    // at most 46 + 3 x 65535 bytes, takes a window of its own length).
    constexpr std::size_t WindowSize = 256 * 1024;
    std::string window;
    std::uint64_t windowAt = 0;  // where window starts in the directory
    // length bytes at at in the directory; null past its end or on a failed read.
    auto bytes = [&](std::uint64_t at, std::size_t length) -> const unsigned char* {
        if (at > size || length > size - at) return nullptr;
        if (at < windowAt || at + length > windowAt + window.size()) {
            window.resize(static_cast<std::size_t>(std::max<std::uint64_t>(length, std::min<std::uint64_t>(WindowSize, size - at))));
            windowAt = at;
            if (!ReadAt(fd, offset + at, window.data(), window.size())) {
                window.clear();
                return nullptr;
            }
        }
        return reinterpret_cast<const unsigned char*>(window.data() + (at - windowAt));
    };
    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto* p = bytes(at, 46);
        if (!p || U32(p) != 0x02014b50) return false;
        std::size_t nameLength = U16(p + 28), extraLength = U16(p + 30), commentLength = U16(p + 32);
        std::size_t total = 46 + nameLength + extraLength + commentLength;
        if (!(p = bytes(at, total))) return false;
        ZipEntry entry;
        entry.Index = static_cast<std::size_t>(i);
        entry.Name.assign(reinterpret_cast<const char*>(p + 46), nameLength);
        entry.LocalHeaderOffset = U32(p + 42);
        if (entry.LocalHeaderOffset == 0xFFFFFFFF) {
            // The ZIP64 extra field holds, in this order, the 64-bit values of
            // the fields that are all ones: sizes first, then the offset.
            std::size_t skip = (U32(p + 24) == 0xFFFFFFFF ? 8 : 0) + (U32(p + 20) == 0xFFFFFFFF ? 8 : 0);
            const unsigned char* extra = p + 46 + nameLength;
            bool found = false;
            for (std::size_t e = 0; e + 4 <= extraLength;) {
                std::size_t id = U16(extra + e), length = U16(extra + e + 2);
                if (e + 4 + length > extraLength) break;
                if (id == 0x0001 && length >= skip + 8) {
                    entry.LocalHeaderOffset = U64(extra + e + 4 + skip);
                    found = true;
                    break;
                }
                e += 4 + length;
            }
            if (!found) return false;
        }
        visit(std::move(entry));
        at += total;
    }
    return true;
}

// The raw entries of the central directory, read from the end-of-directory
// records (ZIP64 included). Tried from the last record backwards, the first
// one that yields count entries wins.
// The central directory's entries, each handed to visit in order; count,
// when given, is how many the directory must hold (the end record saying
// otherwise is passed over). start is called before each record is tried, so
// visit starts afresh; false when no record yields a directory.
bool WalkRawEntries(int fd, std::uint64_t fileSize, std::optional<std::uint64_t> count,
                    const std::function<void()>& start, const std::function<void(ZipEntry&&)>& visit)
{
    if (fileSize < 22) return false;
    std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, 22 + 65535 + 20);
    std::string tail(static_cast<std::size_t>(tailSize), '\0');
    std::uint64_t tailStart = fileSize - tailSize;
    if (!ReadAt(fd, tailStart, tail.data(), tail.size())) return false;
    for (std::size_t at = tail.size() - 22 + 1; at-- > 0;) {
        auto* p = reinterpret_cast<const unsigned char*>(tail.data() + at);
        if (U32(p) != 0x06054b50) continue;
        std::uint64_t entries = U16(p + 10), size = U32(p + 12), offset = U32(p + 16);
        if ((entries == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) && at >= 20) {
            auto* loc = p - 20;
            if (U32(loc) == 0x07064b50) {
                std::uint64_t eocd64 = U64(loc + 8);
                unsigned char rec[56];
                if (eocd64 <= fileSize - 56 && ReadAt(fd, eocd64, rec, sizeof rec) && U32(rec) == 0x06064b50) {
                    entries = U64(rec + 32);
                    size = U64(rec + 40);
                    offset = U64(rec + 48);
                }
            }
        }
        if (count && entries != *count) continue;
        start();
        if (EntriesAt(fd, fileSize, offset, size, entries, visit)) return true;
    }
    return false;
}

// The central directory's entries in a list (see WalkRawEntries).
std::optional<std::vector<ZipEntry>> RawEntries(int fd, std::uint64_t fileSize, std::optional<std::uint64_t> count)
{
    std::vector<ZipEntry> entries;
    if (!WalkRawEntries(
            fd, fileSize, count,
            [&] {
                entries.clear();
                if (count) entries.reserve(static_cast<std::size_t>(*count));
            },
            [&](ZipEntry&& entry) { entries.push_back(std::move(entry)); }))
        return std::nullopt;
    return entries;
}

// Carries chunks from the thread that reads and inflates a large entry to a
// helper thread that hashes and writes them, two buffers deep: while the
// helper works on one buffer the reader fills the other.
class ChunkRelay {
public:
    ChunkRelay(char* first, char* second, std::function<void(const char*, std::size_t)> consume)
        : buffers_{first, second}, consume_(std::move(consume)), thread_([this] { Run(); })
    {
    }
    ~ChunkRelay() { Stop(true); }
    ChunkRelay(const ChunkRelay&) = delete;
    ChunkRelay& operator=(const ChunkRelay&) = delete;

    // The buffer to fill next, once the helper is done with it; rethrows
    // what the helper threw.
    char* Next()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_ + 2 > put_ || error_; });
        if (error_) std::rethrow_exception(error_);
        return buffers_[put_ % 2];
    }
    // Hands over the first n bytes of the buffer Next gave.
    void Put(std::size_t n)
    {
        {
            std::lock_guard lock(mutex_);
            sizes_[put_ % 2] = n;
            ++put_;
        }
        changed_.notify_all();
    }
    // Waits until every chunk handed over is consumed; rethrows what the
    // helper threw.
    void Finish()
    {
        Stop(false);
        if (error_) std::rethrow_exception(error_);
    }

private:
    // abandon: chunks not consumed yet are dropped (the read failed).
    void Stop(bool abandon)
    {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            abandoned_ = abandon;
        }
        changed_.notify_all();
        thread_.join();
    }
    void Run()
    {
        for (;;) {
            std::size_t at;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return done_ < put_ || closed_; });
                if (abandoned_ || done_ == put_) return;
                at = done_;
            }
            try {
                consume_(buffers_[at % 2], sizes_[at % 2]);
            } catch (...) {
                std::lock_guard lock(mutex_);
                error_ = std::current_exception();
                changed_.notify_all();
                return;
            }
            {
                std::lock_guard lock(mutex_);
                ++done_;
            }
            changed_.notify_all();
        }
    }

    char* buffers_[2];
    std::size_t sizes_[2] = {0, 0};
    std::function<void(const char*, std::size_t)> consume_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t put_ = 0, done_ = 0;
    bool closed_ = false, abandoned_ = false;
    std::exception_ptr error_;
    std::thread thread_;  // last: starts once the rest is set
};

std::string Shown(const std::string& name)
{
    std::string out;
    for (char c : name) {
        if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}

}  // namespace

ZipReader ZipReader::Open(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        throw ZipFormatError(path, "ZIP archive '" + path + "' could not be opened: " + std::strerror(err));
    }
    auto file = std::make_shared<OpenFile>();
    file->fd = fd;
    return ZipReader(std::move(file), path, nullptr);
}

ZipReader ZipReader::Open(int fd, const std::string& displayName)
{
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        int err = errno;
        throw ZipFormatError(displayName, "ZIP archive '" + displayName + "' could not be opened: " + std::strerror(err));
    }
    auto file = std::make_shared<OpenFile>();
    file->fd = own;
    return ZipReader(std::move(file), displayName, nullptr);
}

// A libzip handle on the open file; ZIP_CHECKCONS when check.
zip_t* ZipReader::OpenLibzip(bool check) const
{
    zip_error_t error;
    zip_error_init(&error);
    auto* state = new SourceState{file_->fd, file_->size, 0, {}, std::make_unique<char[]>(SourceState::WindowSize)};
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function_create(SourceCallback, state, &error);
    if (!source) {
        zip_error_fini(&state->error);
        delete state;
        std::string text = LibzipText(&error);
        zip_error_fini(&error);
        Fail(nullptr, "could not be read: " + text);
    }
    zip_t* zip = zip_open_from_source(source, ZIP_RDONLY | (check ? ZIP_CHECKCONS : 0), &error);
    if (!zip) {
        zip_source_free(source);
        const bool duplicate = zip_error_code_zip(&error) == ZIP_ER_EXISTS;
        std::string text = LibzipText(&error);
        zip_error_fini(&error);
        // Two entries of one name: the one to name is found in the directory.
        if (duplicate)
            if (auto raw = RawEntries(file_->fd, file_->size, std::nullopt)) {
                std::set<std::string> seen;
                for (const auto& entry : *raw)
                    if (!seen.insert(entry.Name).second)
                        Fail(nullptr, "holds the entry '" + Shown(entry.Name) + "' more than once");
            }
        Fail(nullptr, "is not a readable ZIP archive: " + text);
    }
    zip_error_fini(&error);
    return zip;
}

zip_t* ZipReader::Libzip()
{
    if (!zip_) {
        zip_ = OpenLibzip(false);
        if (zip_get_num_entries(zip_, 0) != static_cast<zip_int64_t>(Entries().size()))
            Fail(nullptr, "changed while it was read");
    }
    return zip_;
}

ZipReader::ZipReader(std::shared_ptr<OpenFile> file, std::string name, const ZipReader* first)
    : file_(std::move(file)), name_(std::move(name))
{
    if (first) {
        // Another handle on the file the first one read and checked: its
        // entries stand, and a libzip handle is made only when an entry
        // needs one (see Stream).
        entries_ = first->entries_;
        return;
    }
    struct stat st {};
    if (::fstat(file_->fd, &st) != 0) Fail(nullptr, std::string("could not be examined: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) Fail(nullptr, "is not a regular file");
    file_->size = static_cast<std::uint64_t>(st.st_size);
    zip_ = OpenLibzip(true);
    try {
        // Lets go of the libzip handle once it has read what it needs of it.
        ReadEntries();
    } catch (...) {
        // The destructor does not run for an object that was never made.
        if (zip_) zip_discard(std::exchange(zip_, nullptr));
        throw;
    }
}

void ZipReader::ReadEntries()
{
    zip_int64_t count = zip_get_num_entries(zip_, 0);
    if (count < 0) Fail(nullptr, "has no readable directory");

    // While libzip's own copy of the directory (a few hundred bytes per
    // entry) is held, only what it read of each entry is taken, a few words
    // apiece, and its names are matched against the raw directory walked
    // alongside, one record at a time; then that copy is let go, and only
    // then are the raw entries read into the list. The two are never held at
    // once, nor a second copy of the names.
    // Three words apiece: the Unix mode is the high half of the attributes
    // (0: none), and whether an entry is encrypted is one bit beside.
    struct Read {
        std::uint64_t Size = 0, CompressedSize = 0;
        std::uint32_t Crc = 0;
        std::uint16_t Method = 0;
        std::uint16_t UnixMode = 0;
    };
    static_assert(sizeof(Read) == 24);
    std::vector<Read> read(static_cast<std::size_t>(count));
    std::vector<bool> encrypted(static_cast<std::size_t>(count));
    std::optional<std::pair<zip_int64_t, std::string>> unreadable;  // the first entry libzip could not give
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        zip_stat_t zs;
        if (zip_stat_index(zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &zs) != 0) {
            unreadable.emplace(i, "has an unreadable entry: " + std::string(zip_strerror(zip_)));
            break;
        }
        Read& entry = read[at];
        entry.Size = (zs.valid & ZIP_STAT_SIZE) ? zs.size : 0;
        entry.CompressedSize = (zs.valid & ZIP_STAT_COMP_SIZE) ? zs.comp_size : 0;
        entry.Method = (zs.valid & ZIP_STAT_COMP_METHOD) ? zs.comp_method : 0;
        entry.Crc = (zs.valid & ZIP_STAT_CRC) ? zs.crc : 0;
        encrypted[at] = (zs.valid & ZIP_STAT_ENCRYPTION_METHOD) && zs.encryption_method != ZIP_EM_NONE;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(zip_, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX)
            entry.UnixMode = static_cast<std::uint16_t>(attributes >> 16);
    }

    // Each raw entry's name against libzip's: libzip shows a NUL in a name as
    // a blank; any other difference means the directory was read two ways.
    // What was walked is digested, so the walk that fills the list can tell
    // whether it read the same directory.
    const auto limit = static_cast<std::size_t>(unreadable ? unreadable->first : count);
    std::optional<std::size_t> differs;  // the first entry whose names differ
    std::size_t walkedCount = 0;
    Setup::Crypto::Sha256Stream walked;
    auto digest = [](Setup::Crypto::Sha256Stream& hash, const ZipEntry& entry) {
        const std::uint64_t fields[] = {entry.Name.size(), entry.LocalHeaderOffset};
        hash.Update(fields, sizeof fields);
        hash.Update(entry.Name);
    };
    std::string shown;
    const bool matched = WalkRawEntries(
        file_->fd, file_->size, static_cast<std::uint64_t>(count),
        [&] {
            differs.reset();
            walkedCount = 0;
            (void)walked.Final();
        },
        [&](ZipEntry&& entry) {
            const std::size_t at = walkedCount++;
            digest(walked, entry);
            if (differs || at >= limit) return;
            const char* name = zip_get_name(zip_, static_cast<zip_uint64_t>(at), ZIP_FL_ENC_RAW);
            shown = entry.Name;
            std::replace(shown.begin(), shown.end(), '\0', ' ');
            if (!name || shown != name) differs = at;
        });
    const auto firstDigest = walked.Final();
    zip_discard(std::exchange(zip_, nullptr));
    // The heap libzip's copy took goes back to the system now: left resident,
    // it would count again beside the list made below (most of which is
    // mapped apart).
    ::malloc_trim(0);
    if (!matched) Fail(nullptr, "has a central directory that does not match its entries");
    if (unreadable && !differs) Fail(nullptr, unreadable->second);
    if (differs) Fail(nullptr, "has a central directory that does not match its entries");

    // The raw names and offsets, completed from libzip's reading entry by entry.
    auto raw = RawEntries(file_->fd, file_->size, static_cast<std::uint64_t>(count));
    if (raw)
        for (const auto& entry : *raw) digest(walked, entry);
    if (!raw || walked.Final() != firstDigest) Fail(nullptr, "changed while it was read");
    auto entries = std::make_shared<std::vector<ZipEntry>>(std::move(*raw));
    for (std::size_t at = 0; at < entries->size(); ++at) {
        ZipEntry& entry = (*entries)[at];
        const Read& libzip = read[at];
        entry.Size = libzip.Size;
        entry.CompressedSize = libzip.CompressedSize;
        entry.Method = libzip.Method;
        entry.Crc = libzip.Crc;
        entry.Encrypted = encrypted[at];
        if (libzip.UnixMode != 0) entry.UnixMode = libzip.UnixMode;
    }
    entries_ = std::move(entries);
}

struct ZipReader::Scratch {
    std::unique_ptr<char[]> Output{new char[ChunkSize]};  // one chunk of entry data
    std::unique_ptr<char[]> Spare;                        // another, when inflating overlaps writing
    std::unique_ptr<char[]> Input;                        // one chunk of compressed data
    std::unique_ptr<char[]> Whole;                        // a small entry, inflated whole
    std::unique_ptr<char[]> Window;                       // file bytes read ahead
    std::uint64_t WindowStart = 0;
    std::size_t WindowLength = 0;
    z_stream Inflater{};
    bool InflaterReady = false;
    libdeflate_decompressor* Decompressor = nullptr;
    Setup::Crypto::Sha256Stream Hash;
    bool HashDirty = false;  // a failed read left bytes in Hash

    // The hash, emptied of whatever a failed read left in it.
    Setup::Crypto::Sha256Stream& FreshHash()
    {
        if (HashDirty) Hash.Final();
        HashDirty = true;
        return Hash;
    }
    std::string FinalHex()
    {
        HashDirty = false;
        return Hash.FinalHex();
    }
    ~Scratch()
    {
        if (InflaterReady) inflateEnd(&Inflater);
        if (Decompressor) libdeflate_free_decompressor(Decompressor);
    }
};

ZipReader::Scratch& ZipReader::Buffers()
{
    if (!scratch_) scratch_ = std::make_unique<Scratch>();
    return *scratch_;
}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : file_(std::move(other.file_)), name_(std::move(other.name_)), zip_(std::exchange(other.zip_, nullptr)),
      entries_(std::move(other.entries_)), scratch_(std::move(other.scratch_))
{
}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept
{
    if (this != &other) {
        if (zip_) zip_discard(zip_);
        file_ = std::move(other.file_);
        name_ = std::move(other.name_);
        zip_ = std::exchange(other.zip_, nullptr);
        entries_ = std::move(other.entries_);
        scratch_ = std::move(other.scratch_);
    }
    return *this;
}

ZipReader::~ZipReader()
{
    if (zip_) zip_discard(zip_);
}

ZipReader ZipReader::Reopen() const
{
    // The first handle checked the headers' consistency; the file is the same.
    return ZipReader(file_, name_, this);
}

int ZipReader::Fd() const noexcept { return file_ ? file_->fd : -1; }

const std::vector<ZipEntry>& ZipReader::Entries() const noexcept
{
    static const std::vector<ZipEntry> none;  // a moved-from handle
    return entries_ ? *entries_ : none;
}

const ZipEntry* ZipReader::Find(std::string_view name) const
{
    for (auto& entry : Entries())
        if (entry.Name == name) return &entry;
    return nullptr;
}

void ZipReader::Fail(const ZipEntry* entry, const std::string& what) const
{
    if (entry)
        throw ZipFormatError(name_, "ZIP entry '" + Shown(entry->Name) + "' of '" + name_ + "' " + what + ".");
    throw ZipFormatError(name_, "ZIP archive '" + name_ + "' " + what + ".");
}

std::string ZipReader::ReadAll(const ZipEntry& entry, std::uint64_t maxBytes)
{
    if (entry.Size > maxBytes)
        Fail(&entry, "declares " + std::to_string(entry.Size) + " bytes, more than the " + std::to_string(maxBytes) +
                         " allowed");
    std::string data;
    data.reserve(static_cast<std::size_t>(entry.Size));
    Stream(entry, [&](std::string_view chunk) { data.append(chunk); });
    return data;
}

ZipStreamResult ZipReader::Stream(const ZipEntry& entry, const std::function<void(std::string_view)>& sink)
{
    if (entry.Index >= Entries().size()) Fail(nullptr, "has no such entry");
    if (!entry.Encrypted && (entry.Method == ZIP_CM_STORE || entry.Method == ZIP_CM_DEFLATE))
        return StreamDirect(entry, sink, false);

    Scratch& scratch = Buffers();
    zip_file_t* file = zip_fopen_index(Libzip(), entry.Index, 0);
    if (!file) Fail(&entry, "cannot be read: " + std::string(zip_strerror(zip_)));
    struct Closer {
        zip_file_t* f;
        ~Closer() { zip_fclose(f); }
    } closer{file};

    auto& hash = scratch.FreshHash();
    char* buffer = scratch.Output.get();
    ZipStreamResult result;
    for (;;) {
        zip_int64_t n = zip_fread(file, buffer, ChunkSize);
        if (n < 0) Fail(&entry, "is damaged: " + std::string(zip_file_strerror(file)));
        if (n == 0) break;
        result.Bytes += static_cast<std::uint64_t>(n);
        // Never hand out more than the directory promised.
        if (result.Bytes > entry.Size) Fail(&entry, "is damaged: it holds more data than its declared size");
        hash.Update(buffer, static_cast<std::size_t>(n));
        sink(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    if (result.Bytes != entry.Size) Fail(&entry, "is damaged: it holds less data than its declared size");
    result.Sha256Hex = scratch.FinalHex();
    return result;
}

// length bytes of the file at offset (length <= WindowSize, inside the file),
// served from the read-ahead window: consecutive small entries cost one read
// per window, not two per entry. Null when the file cannot be read.
const char* ZipReader::Span(std::uint64_t offset, std::size_t length)
{
    Scratch& scratch = Buffers();
    if (scratch.Window && offset >= scratch.WindowStart && offset - scratch.WindowStart <= scratch.WindowLength &&
        length <= scratch.WindowLength - (offset - scratch.WindowStart))
        return scratch.Window.get() + (offset - scratch.WindowStart);
    if (!scratch.Window) scratch.Window.reset(new char[WindowSize]);
    scratch.WindowLength = 0;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(WindowSize, file_->size - offset));
    std::size_t done = 0;
    while (done < want) {
        ssize_t n = ::pread(file_->fd, scratch.Window.get() + done, want - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    scratch.WindowStart = offset;
    scratch.WindowLength = done;
    return done >= length ? scratch.Window.get() : nullptr;
}

// A small stored or deflated entry whose compressed bytes fit the window:
// inflated in one call with libdeflate (much faster than a stream), its CRC
// and size checked before the first byte goes to sink. None when libdeflate
// refuses the data; the streaming path then reads it again and names the
// fault exactly.
std::optional<ZipStreamResult> ZipReader::StreamWhole(const ZipEntry& entry, std::uint64_t start,
                                                      const std::function<void(std::string_view)>& sink)
{
    Scratch& scratch = Buffers();
    const std::size_t size = static_cast<std::size_t>(entry.Size);
    const std::size_t compressed = static_cast<std::size_t>(entry.CompressedSize);
    const char* data = Span(start, compressed);
    if (!data) Fail(&entry, "cannot be read: the archive ends early");
    if (entry.Method == ZIP_CM_DEFLATE) {
        if (!scratch.Decompressor && !(scratch.Decompressor = libdeflate_alloc_decompressor()))
            throw std::bad_alloc();
        if (!scratch.Whole) scratch.Whole.reset(new char[WholeSize]);
        std::size_t used = 0, produced = 0;
        auto rc = libdeflate_deflate_decompress_ex(scratch.Decompressor, data, compressed, scratch.Whole.get(), size,
                                                   &used, &produced);
        if (rc != LIBDEFLATE_SUCCESS || used != compressed || produced != size) return std::nullopt;
        data = scratch.Whole.get();
    }
    if (libdeflate_crc32(0, data, size) != entry.Crc) Fail(&entry, "is damaged: its CRC does not match");
    auto& hash = scratch.FreshHash();
    hash.Update(data, size);
    ZipStreamResult result;
    result.Bytes = size;
    result.Sha256Hex = scratch.FinalHex();
    for (std::size_t at = 0; at < size; at += ChunkSize)
        sink(std::string_view(data + at, std::min(ChunkSize, size - at)));
    return result;
}

// Stored and deflated entries (all that packages use) are read straight from
// the file: small ones whole (see StreamWhole), others one positioned read
// per chunk of compressed data, inflated with zlib, the CRC and the SHA-256
// taken on the way. The first handle's libzip check (ZIP_CHECKCONS) already
// matched every local header with the directory; the sizes and offsets used
// here are checked against the file.
ZipStreamResult ZipReader::StreamDirect(const ZipEntry& entry, const std::function<void(std::string_view)>& sink,
                                        bool overlap)
{
    const std::uint64_t fileSize = file_->size;
    constexpr std::size_t HeaderSize = 30;
    const unsigned char* header = nullptr;
    if (entry.LocalHeaderOffset > fileSize || fileSize - entry.LocalHeaderOffset < HeaderSize ||
        !(header = reinterpret_cast<const unsigned char*>(Span(entry.LocalHeaderOffset, HeaderSize))) ||
        U32(header) != 0x04034b50)
        Fail(&entry, "is damaged: its local header cannot be read");
    std::uint64_t start = entry.LocalHeaderOffset + HeaderSize + U16(header + 26) + U16(header + 28);
    if (start > fileSize || entry.CompressedSize > fileSize - start)
        Fail(&entry, "is damaged: its data runs past the end of the archive");
    if (entry.Method == ZIP_CM_STORE && entry.CompressedSize != entry.Size)
        Fail(&entry, "is damaged: its stored size differs from its declared size");
    if (entry.Size <= WholeSize && entry.CompressedSize <= WindowSize)
        if (auto done = StreamWhole(entry, start, sink)) return std::move(*done);

    Scratch& scratch = Buffers();
    const bool deflated = entry.Method == ZIP_CM_DEFLATE;
    if (deflated && !scratch.Input) scratch.Input.reset(new char[ChunkSize]);
    char* input = scratch.Input.get();
    z_stream* z = nullptr;
    if (deflated) {
        z = &scratch.Inflater;
        int rc = scratch.InflaterReady ? inflateReset(z) : inflateInit2(z, -MAX_WBITS);
        if (rc != Z_OK) Fail(&entry, "cannot be read: the inflater could not be set up");
        scratch.InflaterReady = true;
    }

    auto& hash = scratch.FreshHash();
    std::uint32_t crc = 0;
    ZipStreamResult result;
    auto consume = [&](const char* data, std::size_t n) {
        crc = libdeflate_crc32(crc, data, n);
        hash.Update(data, n);
        sink(std::string_view(data, n));
    };
    std::optional<ChunkRelay> relay;
    if (overlap && entry.Size >= OverlapSize) {
        if (!scratch.Spare) scratch.Spare.reset(new char[ChunkSize]);
        try {
            relay.emplace(scratch.Output.get(), scratch.Spare.get(), consume);
        } catch (const std::system_error&) {
            // No thread to spare: the work is done in line.
        }
    }
    char* output = relay ? relay->Next() : scratch.Output.get();
    // n bytes of the entry are in output: checked and handed on.
    auto deliver = [&](std::size_t n) {
        result.Bytes += n;
        // Never hand out more than the directory promised.
        if (result.Bytes > entry.Size) Fail(&entry, "is damaged: it holds more data than its declared size");
        if (!relay) return consume(output, n);
        relay->Put(n);
        output = relay->Next();
    };

    std::uint64_t at = start, left = entry.CompressedSize;
    bool ended = !deflated;
    std::size_t produced = 0;
    // One inflate call into the output chunk; what it gave is delivered.
    auto step = [&] {
        z->next_out = reinterpret_cast<Bytef*>(output);
        z->avail_out = static_cast<uInt>(ChunkSize);
        int rc = inflate(z, Z_NO_FLUSH);
        produced = ChunkSize - z->avail_out;
        if (produced) deliver(produced);
        if (rc == Z_STREAM_END) ended = true;
        if (!ended && rc != Z_OK && rc != Z_BUF_ERROR) Fail(&entry, "is damaged: its compressed data is invalid");
    };
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, ChunkSize));
        if (!ReadAt(file_->fd, at, deflated ? input : output, want))
            Fail(&entry, "cannot be read: the archive ends early");
        at += want;
        left -= want;
        if (!deflated) {
            deliver(want);
            continue;
        }
        z->next_in = reinterpret_cast<Bytef*>(input);
        z->avail_in = static_cast<uInt>(want);
        while (z->avail_in > 0 && !ended) step();
        if (ended && (z->avail_in > 0 || left > 0)) break;  // data after the end of the stream
    }
    // Output still held by the inflater once all input is in.
    while (!ended) {
        step();
        if (!ended && !produced) Fail(&entry, "is damaged: its compressed data ends early");
    }
    if (deflated && (z->avail_in > 0 || left > 0))
        Fail(&entry, "is damaged: its compressed data is longer than its stream");
    if (relay) relay->Finish();
    if (result.Bytes != entry.Size) Fail(&entry, "is damaged: it holds less data than its declared size");
    if (crc != entry.Crc) Fail(&entry, "is damaged: its CRC does not match");
    result.Sha256Hex = scratch.FinalHex();
    return result;
}

ZipStreamResult ZipReader::CopyTo(const ZipEntry& entry, int outFd)
{
    auto write = [&](std::string_view chunk) { WriteAll(outFd, chunk.data(), chunk.size()); };
    if (entry.Index < Entries().size() && !entry.Encrypted && (entry.Method == ZIP_CM_STORE || entry.Method == ZIP_CM_DEFLATE))
        return StreamDirect(entry, write, true);
    return Stream(entry, write);
}

}  // namespace Orvantis::Common::Zip
