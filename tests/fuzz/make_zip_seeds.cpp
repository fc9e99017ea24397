// Writes the generated seeds of the ZIP fuzz target into a directory:
//   make_zip_seeds tests/fuzz/corpus/zip_extract
// Small archives that reach each way an entry is read: small entries inflated
// whole, the streamed path, the overlapped path of entries of 8 MiB and more
// (runs of zeros, so each seed stays a few KiB), and damaged or lying
// variants of each. Every seed is then read back and what the reader says
// about each entry is printed, so a run shows which path refuses what.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "Orvantis.Common/Zip/ZipReader.h"
#include "support/ZipWriter.h"

using Orvantis::Common::Zip::ZipFormatError;
using Orvantis::Common::Zip::ZipReader;
using TestSupport::ZipFile;
using TestSupport::ZipFixtureEntry;

namespace {

constexpr std::size_t MiB = 1 << 20;

std::string Text(std::size_t size)
{
    std::string out;
    for (std::size_t i = 0; out.size() < size; ++i) out += "line " + std::to_string(i * 7919 % 1000) + " of the file\n";
    out.resize(size);
    return out;
}

// Bytes that do not compress (a fixed linear congruential sequence).
std::string Noise(std::size_t size)
{
    std::string out(size, '\0');
    std::uint32_t x = 12345;
    for (auto& c : out) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    return out;
}

// Mostly zeros with some text at the end, so the data is not all one byte.
std::string Zeros(std::size_t size)
{
    std::string out(size, '\0');
    std::string tail = Text(std::min<std::size_t>(size, 1000));
    out.replace(size - tail.size(), tail.size(), tail);
    return out;
}

ZipFixtureEntry Stored(std::string name, std::string data)
{
    auto entry = ZipFile(std::move(name), std::move(data));
    entry.Store = true;
    return entry;
}

std::string Load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Save(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::uint32_t Get(const std::string& b, std::size_t at, int width)
{
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

void Put(std::string& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// The positions of one entry's headers and data in an archive without a
// comment, as the fixture writer makes them.
struct Headers {
    std::size_t Central, Local, Data;
};

Headers Find(const std::string& b, const std::string& name)
{
    std::size_t eocd = b.size() - 22;
    if (Get(b, eocd, 4) != 0x06054b50) throw std::runtime_error("no end record");
    std::size_t at = Get(b, eocd + 16, 4);
    for (std::uint32_t i = 0, n = Get(b, eocd + 10, 2); i < n; ++i) {
        std::size_t nameLength = Get(b, at + 28, 2);
        std::size_t next = at + 46 + nameLength + Get(b, at + 30, 2) + Get(b, at + 32, 2);
        if (b.compare(at + 46, nameLength, name) == 0) {
            std::size_t local = Get(b, at + 42, 4);
            return {at, local, local + 30 + Get(b, local + 26, 2) + Get(b, local + 28, 2)};
        }
        at = next;
    }
    throw std::runtime_error("no entry " + name);
}

// Field offsets in the central and the local header.
enum class Field { Crc, CompressedSize, Size };
std::size_t CentralOffset(Field f) { return f == Field::Crc ? 16 : f == Field::CompressedSize ? 20 : 24; }
std::size_t LocalOffset(Field f) { return f == Field::Crc ? 14 : f == Field::CompressedSize ? 18 : 22; }

// Changes a field of an entry by delta in both headers, so the archive's
// directory still agrees with itself and only the data disagrees.
void Lie(std::string& b, const std::string& name, Field field, std::int64_t delta)
{
    auto h = Find(b, name);
    std::uint32_t value = Get(b, h.Central + CentralOffset(field), 4) + static_cast<std::uint32_t>(delta);
    Put(b, h.Central + CentralOffset(field), value);
    Put(b, h.Local + LocalOffset(field), value);
}

// Overwrites the entry's data at offset with bytes.
void Damage(std::string& b, const std::string& name, std::size_t offset, const std::string& bytes)
{
    auto h = Find(b, name);
    b.replace(h.Data + offset, bytes.size(), bytes);
}

void Write(const std::string& dir, const std::string& file, const std::vector<ZipFixtureEntry>& entries,
           void (*mend)(std::string&) = nullptr)
{
    std::string path = dir + "/" + file;
    TestSupport::WriteZip(path, entries);
    if (mend) {
        std::string bytes = Load(path);
        mend(bytes);
        Save(path, bytes);
    }
}

void Report(const std::string& path)
{
    std::printf("%s (%zu bytes)\n", path.c_str(), Load(path).size());
    try {
        auto reader = ZipReader::Open(path);
        for (auto& entry : reader.Entries()) {
            try {
                auto result = reader.Stream(entry, [](std::string_view) {});
                std::printf("  %s: %llu bytes\n", entry.Name.c_str(), static_cast<unsigned long long>(result.Bytes));
            } catch (const ZipFormatError& e) {
                std::printf("  %s: %s\n", entry.Name.c_str(), e.what());
            }
        }
    } catch (const ZipFormatError& e) {
        std::printf("  %s\n", e.what());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::vector<ZipFixtureEntry> small = {
        ZipFile("lib/app.txt", Text(3000)),
        Stored("lib/blob.bin", Noise(1024)),
        ZipFile("bin/run", Text(200), 0755),
        ZipFile("lib/noise.bin", Noise(600)),
        ZipFile("empty", ""),
    };
    Write(dir, "gen-small.zip", small);
    // The whole-read bound itself and one byte past it (streamed).
    Write(dir, "gen-bound.zip", {ZipFile("edge", Zeros(2 * MiB)), ZipFile("over", Zeros(2 * MiB + 1))});
    // Written on a helper thread while the next chunk is inflated.
    Write(dir, "gen-large.zip", {ZipFile("big", Zeros(8 * MiB + 4097)), ZipFile("tail.txt", Text(500))});

    // An invalid block type at the start of a small deflate stream, and the
    // same in a streamed entry and in the middle of an overlapped one.
    Write(dir, "gen-damaged.zip", small, [](std::string& b) { Damage(b, "lib/app.txt", 0, "\xff"); });
    Write(dir, "gen-damaged-stream.zip", {ZipFile("over", Zeros(2 * MiB + 1))},
          [](std::string& b) { Damage(b, "over", 0, "\xff"); });
    Write(dir, "gen-damaged-large.zip", {ZipFile("big", Zeros(8 * MiB + 4097))},
          [](std::string& b) { Damage(b, "big", 4000, "\x55\xaa\x55\xaa"); });
    // Declared sizes and CRCs that the data does not keep, in both headers.
    Write(dir, "gen-lying.zip", small, [](std::string& b) {
        Lie(b, "lib/app.txt", Field::Size, 1);
        Lie(b, "bin/run", Field::Size, -1);
        Lie(b, "lib/blob.bin", Field::Size, 1);
        Lie(b, "lib/noise.bin", Field::Crc, 1);
        Lie(b, "empty", Field::Size, 5);
    });
    Write(dir, "gen-lying-large.zip", {ZipFile("long", Zeros(8 * MiB)), ZipFile("short", Zeros(8 * MiB))},
          [](std::string& b) {
              Lie(b, "long", Field::Size, 4096);
              Lie(b, "short", Field::Size, -1);
          });
    // A compressed size longer than the stream: data after its end.
    Write(dir, "gen-lying-compressed.zip", {ZipFile("a.txt", Text(2000)), ZipFile("b.txt", Text(100))},
          [](std::string& b) { Lie(b, "a.txt", Field::CompressedSize, 3); });

    for (const char* file : {"gen-small.zip", "gen-bound.zip", "gen-large.zip", "gen-damaged.zip",
                             "gen-damaged-stream.zip", "gen-damaged-large.zip", "gen-lying.zip",
                             "gen-lying-large.zip", "gen-lying-compressed.zip"})
        Report(dir + "/" + file);
    return 0;
}
