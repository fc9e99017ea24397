#pragma once
// Writes ZIP fixtures over libzip with whatever a hostile archive may hold:
// any raw name (absolute, "..", "\" separators, control characters), any
// Unix mode including setuid bits and the link type. libzip refuses to add
// the same name twice, so exact twins and names with NUL bytes are made by
// writing a stand-in name of the same length and patching its bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

struct ZipFixtureEntry {
    std::string Name;
    std::string Data;
    // Whole st_mode (type and permission bits); none marks the entry as made
    // on DOS, so it carries no Unix mode at all.
    std::optional<std::uint32_t> Mode;
    bool Store = false;  // stored instead of deflated
    std::optional<std::int32_t> Method;  // another libzip compression method (ZIP_CM_*)
};

// A regular file entry with the given permission bits.
ZipFixtureEntry ZipFile(std::string name, std::string data, std::uint32_t bits = 0644);
// A symbolic-link entry whose data is the link target.
ZipFixtureEntry ZipLink(std::string name, std::string target);

void WriteZip(const std::string& path, const std::vector<ZipFixtureEntry>& entries);
// Replaces every occurrence of from by to (same length) in the file's bytes;
// returns how many were replaced.
int PatchBytes(const std::string& path, const std::string& from, const std::string& to);

// A field that both the local header and the central directory hold.
enum class ZipHeaderField { Crc, CompressedSize, Size };
// Adds delta to a field of the named entry in both places, so the archive's
// headers still agree and only its data disagrees with them (an archive
// without a comment or ZIP64 records, as WriteZip makes them).
void ShiftEntryField(const std::string& path, const std::string& name, ZipHeaderField field, std::int64_t delta);
// Overwrites the named entry's stored (compressed) data at offset.
void OverwriteEntryData(const std::string& path, const std::string& name, std::size_t offset,
                        const std::string& bytes);

}  // namespace TestSupport
