#include "ZipWriter.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sys/stat.h>
#include <zip.h>

namespace TestSupport {

ZipFixtureEntry ZipFile(std::string name, std::string data, std::uint32_t bits)
{
    return {std::move(name), std::move(data), S_IFREG | bits, false};
}

ZipFixtureEntry ZipLink(std::string name, std::string target)
{
    return {std::move(name), std::move(target), S_IFLNK | 0777, true};
}

void WriteZip(const std::string& path, const std::vector<ZipFixtureEntry>& entries)
{
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) throw std::runtime_error("fixture zip: cannot create " + path);
    for (auto& e : entries) {
        zip_source_t* source = zip_source_buffer(zip, e.Data.data(), e.Data.size(), 0);
        zip_int64_t index = source ? zip_file_add(zip, e.Name.c_str(), source, ZIP_FL_ENC_RAW) : -1;
        if (index < 0) {
            if (source) zip_source_free(source);
            std::string text = zip_strerror(zip);
            zip_discard(zip);
            throw std::runtime_error("fixture zip: cannot add '" + e.Name + "': " + text);
        }
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), e.Method ? *e.Method : e.Store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
        zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0,
                                         e.Mode ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS,
                                         e.Mode ? static_cast<zip_uint32_t>(*e.Mode) << 16 : 0);
    }
    if (zip_close(zip) != 0) {
        std::string text = zip_strerror(zip);
        zip_discard(zip);
        throw std::runtime_error("fixture zip: cannot write " + path + ": " + text);
    }
}

int PatchBytes(const std::string& path, const std::string& from, const std::string& to)
{
    if (from.size() != to.size() || from.empty()) throw std::invalid_argument("PatchBytes: lengths differ");
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    int count = 0;
    for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
        bytes.replace(at, from.size(), to);
        ++count;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return count;
}

namespace {

std::string LoadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t Le(const std::string& b, std::size_t at, int width)
{
    if (at + width > b.size()) throw std::runtime_error("fixture zip: header past the end");
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

void PutLe32(std::string& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Where the named entry's central header, local header and data start.
struct EntryAt {
    std::size_t Central, Local, Data;
};

EntryAt Locate(const std::string& b, const std::string& name)
{
    if (b.size() < 22 || Le(b, b.size() - 22, 4) != 0x06054b50)
        throw std::runtime_error("fixture zip: no end record right at the end");
    std::size_t eocd = b.size() - 22, at = Le(b, eocd + 16, 4);
    for (std::uint32_t i = 0, n = Le(b, eocd + 10, 2); i < n; ++i) {
        std::size_t nameLength = Le(b, at + 28, 2);
        if (b.compare(at + 46, nameLength, name) == 0) {
            std::size_t local = Le(b, at + 42, 4);
            return {at, local, local + 30 + Le(b, local + 26, 2) + Le(b, local + 28, 2)};
        }
        at += 46 + nameLength + Le(b, at + 30, 2) + Le(b, at + 32, 2);
    }
    throw std::runtime_error("fixture zip: no entry '" + name + "'");
}

}  // namespace

void ShiftEntryField(const std::string& path, const std::string& name, ZipHeaderField field, std::int64_t delta)
{
    std::string bytes = LoadBytes(path);
    auto at = Locate(bytes, name);
    std::size_t central = field == ZipHeaderField::Crc ? 16 : field == ZipHeaderField::CompressedSize ? 20 : 24;
    std::uint32_t value = Le(bytes, at.Central + central, 4) + static_cast<std::uint32_t>(delta);
    PutLe32(bytes, at.Central + central, value);
    PutLe32(bytes, at.Local + central - 2, value);  // the local header has no "version made by"
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void OverwriteEntryData(const std::string& path, const std::string& name, std::size_t offset,
                        const std::string& bytes)
{
    std::string archive = LoadBytes(path);
    auto at = Locate(archive, name);
    archive.replace(at.Data + offset, bytes.size(), bytes);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << archive;
}

}  // namespace TestSupport
