#pragma once
// Reading ZIP archives (framework packages, NuGet packages, app packages,
// offline payloads) over libzip, without trusting them.
//
// A reader works on one open file: opened from a path, or from a descriptor
// the caller already holds (so a signature check and the extraction that
// follows read the very same file, even if the path is replaced meanwhile).
// All reads are positioned reads on that file; Reopen() gives another
// independent handle on it for a worker thread (cheap: it shares the checked
// entry list, which no handle changes). One handle is used by one thread at a
// time. libzip's own copy of the directory is kept only while it is needed:
// the first handle drops it once the entries are read and checked, and a
// handle makes one again only for an entry that libzip must read.
//
// Names are the raw bytes stored in the central directory, NUL bytes
// included (libzip alone would show a NUL as a blank). Entry data is read
// whole under a size limit, or streamed in fixed-size chunks with its SHA-256
// taken on the way; the CRC and the declared size are checked, so a damaged
// or lying entry is an error, never silently short or long data.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

typedef struct zip zip_t;

namespace Orvantis::Common::Zip {

// The archive cannot be read: not a ZIP archive, inconsistent headers, a bad
// CRC, an entry longer or shorter than declared, an unreadable file. The
// message names the archive (and the entry when there is one).
class ZipFormatError : public std::runtime_error {
public:
    ZipFormatError(std::string archive, const std::string& message)
        : std::runtime_error(message), archive_(std::move(archive)) {}
    const std::string& Archive() const noexcept { return archive_; }

private:
    std::string archive_;
};

struct ZipEntry {
    std::size_t Index = 0;
    std::string Name;                 // raw stored name, exactly as in the central directory
    std::uint64_t Size = 0;           // declared uncompressed size
    std::uint64_t CompressedSize = 0;
    std::uint16_t Method = 0;         // compression method number (0 stored, 8 deflate, ...)
    std::uint32_t Crc = 0;
    std::uint64_t LocalHeaderOffset = 0;
    bool Encrypted = false;
    std::optional<std::uint32_t> UnixMode;  // whole st_mode (type and bits) when made on Unix

    bool IsDirectory() const { return !Name.empty() && Name.back() == '/'; }
    bool IsSymlink() const;
    // A regular file for the file system: no Unix mode, or S_IFREG.
    bool IsRegularFile() const;
    bool HasNul() const { return Name.find('\0') != std::string::npos; }
};

class ZipReader;

// Bounds against archives that expand without end: the number of entries,
// the declared size of one entry and the sum of the declared sizes.
struct ArchiveLimits {
    std::uint64_t MaxTotalBytes = 32ull << 30;
    std::uint64_t MaxEntryBytes = 8ull << 30;
    std::uint64_t MaxEntries = 1000000;

    // The refusal of an archive that exceeds a bound, naming it (archive
    // names it); none when the archive keeps within them.
    std::optional<std::string> Exceeded(const ZipReader& zip, const std::string& archive) const;

    // The installer's settings that set the bounds ("Framework" section of
    // its appsettings.json).
    static constexpr const char* MaxTotalBytesSetting = "Framework:ExtractMaxTotalBytes";
    static constexpr const char* MaxEntryBytesSetting = "Framework:ExtractMaxEntryBytes";
    static constexpr const char* MaxEntriesSetting = "Framework:ExtractMaxEntries";
    // A refusal for a bound: the setting and what to do come first (a
    // failure block shows a message's start), then detail, what exceeded it.
    static std::string Refusal(const char* setting, const std::string& detail);
};

struct ZipStreamResult {
    std::uint64_t Bytes = 0;
    std::string Sha256Hex;  // lower-case hexadecimal digest of the entry's bytes
};

class ZipReader {
public:
    // Size of the chunks in which entries are streamed.
    static constexpr std::size_t ChunkSize = 256 * 1024;
    // Small entries (most of a package) are read from a window of the file
    // read ahead in one go and inflated in one call; larger ones stream. A
    // handle's memory stays bounded by these, whatever the entry sizes.
    static constexpr std::size_t WindowSize = 1 << 20;
    static constexpr std::size_t WholeSize = 2 << 20;
    // From this size on, CopyTo overlaps inflating with hashing and writing.
    static constexpr std::size_t OverlapSize = 8 << 20;

    // Opens the file at path (read-only) and reads its directory with
    // libzip's consistency checks (ZIP_CHECKCONS).
    static ZipReader Open(const std::string& path);
    // Reads the archive from an open descriptor; the reader keeps its own
    // duplicate, so the caller may close fd afterwards. displayName names the
    // archive in errors.
    static ZipReader Open(int fd, const std::string& displayName);

    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) noexcept;
    ~ZipReader();

    // Another handle on the same open file with its own libzip state.
    ZipReader Reopen() const;

    const std::string& Name() const noexcept { return name_; }
    // The descriptor of the open file (owned by the reader).
    int Fd() const noexcept;
    const std::vector<ZipEntry>& Entries() const noexcept;
    // The first entry whose raw name equals name exactly.
    const ZipEntry* Find(std::string_view name) const;

    // The whole entry; a ZipFormatError when it declares more than maxBytes.
    std::string ReadAll(const ZipEntry& entry, std::uint64_t maxBytes);
    // Streams the entry in chunks of ChunkSize to sink, hashing on the way.
    ZipStreamResult Stream(const ZipEntry& entry, const std::function<void(std::string_view)>& sink);
    // Streams the entry into an open descriptor (full writes, EINTR retried).
    // A large entry is read and inflated on this thread while a helper thread
    // takes its CRC and digest and writes it, so the two overlap.
    ZipStreamResult CopyTo(const ZipEntry& entry, int outFd);

private:
    struct OpenFile;
    // first: the handle whose checked directory this one shares (none: read
    // and check the directory).
    ZipReader(std::shared_ptr<OpenFile> file, std::string name, const ZipReader* first);
    [[noreturn]] void Fail(const ZipEntry* entry, const std::string& what) const;
    zip_t* OpenLibzip(bool check) const;
    zip_t* Libzip();  // this handle's libzip state, made on first use
    void ReadEntries();  // the checked entry list of a first handle
    ZipStreamResult StreamDirect(const ZipEntry& entry, const std::function<void(std::string_view)>& sink,
                                 bool overlap);
    std::optional<ZipStreamResult> StreamWhole(const ZipEntry& entry, std::uint64_t start,
                                               const std::function<void(std::string_view)>& sink);
    const char* Span(std::uint64_t offset, std::size_t length);
    struct Scratch;
    Scratch& Buffers();

    std::shared_ptr<OpenFile> file_;
    std::string name_;
    zip_t* zip_ = nullptr;
    std::shared_ptr<const std::vector<ZipEntry>> entries_;  // shared by every handle on the file
    std::unique_ptr<Scratch> scratch_;  // buffers and decoders, reused by every read of this handle
};

}  // namespace Orvantis::Common::Zip
