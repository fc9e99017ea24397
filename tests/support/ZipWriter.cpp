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

}  // namespace TestSupport
