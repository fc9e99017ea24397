#include "Orvantis.Common/Zip/ZipReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "Orvantis.Common/Zip/TreeWriter.h"
#include "Setup.Crypto/Sha256.h"

namespace Orvantis::Common::Zip {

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
// position, so handles on several threads never disturb each other.
struct SourceState {
    int fd;
    std::uint64_t size;
    std::uint64_t position = 0;
    zip_error_t error;
};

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
        std::size_t done = 0;
        while (done < want) {
            ssize_t n = ::pread(state->fd, static_cast<char*>(data) + done, want - done,
                                static_cast<off_t>(state->position + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                zip_error_set(&state->error, ZIP_ER_READ, errno);
                return -1;
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        state->position += done;
        return static_cast<zip_int64_t>(done);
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
// returns the stored names; none when the bytes are not such a directory.
std::optional<std::vector<std::string>> NamesAt(int fd, std::uint64_t fileSize, std::uint64_t offset,
                                                std::uint64_t size, std::uint64_t count)
{
    if (offset > fileSize || size > fileSize - offset || count > size / 46) return std::nullopt;
    std::string cd(static_cast<std::size_t>(size), '\0');
    if (!ReadAt(fd, offset, cd.data(), cd.size())) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (cd.size() - at < 46) return std::nullopt;
        auto* p = reinterpret_cast<const unsigned char*>(cd.data() + at);
        if (U32(p) != 0x02014b50) return std::nullopt;
        std::size_t nameLength = U16(p + 28), extraLength = U16(p + 30), commentLength = U16(p + 32);
        std::size_t total = 46 + nameLength + extraLength + commentLength;
        if (cd.size() - at < total) return std::nullopt;
        names.emplace_back(cd.data() + at + 46, nameLength);
        at += total;
    }
    return names;
}

// The raw names of the central directory, read from the end-of-directory
// records (ZIP64 included). Tried from the last record backwards, the first
// one that yields count entries wins.
std::optional<std::vector<std::string>> RawNames(int fd, std::uint64_t fileSize, std::uint64_t count)
{
    if (fileSize < 22) return std::nullopt;
    std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, 22 + 65535 + 20);
    std::string tail(static_cast<std::size_t>(tailSize), '\0');
    std::uint64_t tailStart = fileSize - tailSize;
    if (!ReadAt(fd, tailStart, tail.data(), tail.size())) return std::nullopt;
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
        if (entries != count) continue;
        if (auto names = NamesAt(fd, fileSize, offset, size, count)) return names;
    }
    return std::nullopt;
}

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
    return ZipReader(std::move(file), path, true);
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
    return ZipReader(std::move(file), displayName, true);
}

ZipReader::ZipReader(std::shared_ptr<OpenFile> file, std::string name, bool checkConsistency)
    : file_(std::move(file)), name_(std::move(name))
{
    struct stat st {};
    if (::fstat(file_->fd, &st) != 0) Fail(nullptr, std::string("could not be examined: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) Fail(nullptr, "is not a regular file");
    file_->size = static_cast<std::uint64_t>(st.st_size);

    zip_error_t error;
    zip_error_init(&error);
    auto* state = new SourceState{file_->fd, file_->size, 0, {}};
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function_create(SourceCallback, state, &error);
    if (!source) {
        zip_error_fini(&state->error);
        delete state;
        std::string text = LibzipText(&error);
        zip_error_fini(&error);
        Fail(nullptr, "could not be read: " + text);
    }
    zip_ = zip_open_from_source(source, ZIP_RDONLY | (checkConsistency ? ZIP_CHECKCONS : 0), &error);
    if (!zip_) {
        zip_source_free(source);
        std::string text = LibzipText(&error);
        zip_error_fini(&error);
        Fail(nullptr, "is not a readable ZIP archive: " + text);
    }
    zip_error_fini(&error);

    // A refusal from here on must close the archive again: a constructor
    // that throws leaves no destructor to do it.
    try {
        zip_int64_t count = zip_get_num_entries(zip_, 0);
        if (count < 0) Fail(nullptr, "has no readable directory");
        auto raw = RawNames(file_->fd, file_->size, static_cast<std::uint64_t>(count));
        if (!raw) Fail(nullptr, "has a central directory that does not match its entries");

        entries_.reserve(static_cast<std::size_t>(count));
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_stat_t zs;
            if (zip_stat_index(zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &zs) != 0)
                Fail(nullptr, "has an unreadable entry: " + std::string(zip_strerror(zip_)));
            ZipEntry entry;
            entry.Index = static_cast<std::size_t>(i);
            entry.Name = (*raw)[static_cast<std::size_t>(i)];
            // libzip shows a NUL in a name as a blank; any other difference means
            // the directory was read two ways.
            std::string shown = entry.Name;
            std::replace(shown.begin(), shown.end(), '\0', ' ');
            if (!(zs.valid & ZIP_STAT_NAME) || shown != zs.name)
                Fail(nullptr, "has a central directory that does not match its entries");
            entry.Size = (zs.valid & ZIP_STAT_SIZE) ? zs.size : 0;
            entry.CompressedSize = (zs.valid & ZIP_STAT_COMP_SIZE) ? zs.comp_size : 0;
            entry.Method = (zs.valid & ZIP_STAT_COMP_METHOD) ? zs.comp_method : 0;
            entry.Crc = (zs.valid & ZIP_STAT_CRC) ? zs.crc : 0;
            entry.Encrypted = (zs.valid & ZIP_STAT_ENCRYPTION_METHOD) && zs.encryption_method != ZIP_EM_NONE;
            zip_uint8_t opsys = 0;
            zip_uint32_t attributes = 0;
            if (zip_file_get_external_attributes(zip_, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
                opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0)
                entry.UnixMode = attributes >> 16;
            entries_.push_back(std::move(entry));
        }
    } catch (...) {
        zip_discard(zip_);
        zip_ = nullptr;
        throw;
    }
}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : file_(std::move(other.file_)), name_(std::move(other.name_)), zip_(std::exchange(other.zip_, nullptr)),
      entries_(std::move(other.entries_)), buffer_(std::move(other.buffer_))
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
        buffer_ = std::move(other.buffer_);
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
    ZipReader other(file_, name_, false);
    if (other.entries_.size() != entries_.size()) other.Fail(nullptr, "changed while it was read");
    return other;
}

int ZipReader::Fd() const noexcept { return file_ ? file_->fd : -1; }

const ZipEntry* ZipReader::Find(std::string_view name) const
{
    for (auto& entry : entries_)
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
    if (entry.Index >= entries_.size()) Fail(nullptr, "has no such entry");
    zip_file_t* file = zip_fopen_index(zip_, entry.Index, 0);
    if (!file) Fail(&entry, "cannot be read: " + std::string(zip_strerror(zip_)));
    struct Closer {
        zip_file_t* f;
        ~Closer() { zip_fclose(f); }
    } closer{file};

    Setup::Crypto::Sha256Stream hash;
    if (!buffer_) buffer_.reset(new char[ChunkSize]);
    char* buffer = buffer_.get();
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
    result.Sha256Hex = hash.FinalHex();
    return result;
}

ZipStreamResult ZipReader::CopyTo(const ZipEntry& entry, int outFd)
{
    return Stream(entry, [&](std::string_view chunk) { WriteAll(outFd, chunk.data(), chunk.size()); });
}

}  // namespace Orvantis::Common::Zip
