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
#include <stdexcept>
#include <string>
#include <vector>

#include "Orvantis.Common/Zip/ZipReader.h"
#include "support/ZipWriter.h"

using Orvantis::Common::Zip::ZipFormatError;
using Orvantis::Common::Zip::ZipReader;
using TestSupport::OverwriteEntryData;
using TestSupport::ShiftEntryField;
using TestSupport::ZipFile;
using TestSupport::ZipFixtureEntry;
using TestSupport::ZipHeaderField;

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

std::size_t FileSize(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<std::size_t>(in.tellg());
}

// Writes the archive, then lets mend damage it in place.
void Write(const std::string& dir, const std::string& file, const std::vector<ZipFixtureEntry>& entries,
           void (*mend)(const std::string&) = nullptr)
{
    std::string path = dir + "/" + file;
    TestSupport::WriteZip(path, entries);
    if (mend) mend(path);
}

void Report(const std::string& path)
{
    std::printf("%s (%zu bytes)\n", path.c_str(), FileSize(path));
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
    Write(dir, "gen-damaged.zip", small, [](const std::string& p) { OverwriteEntryData(p, "lib/app.txt", 0, "\xff"); });
    Write(dir, "gen-damaged-stream.zip", {ZipFile("over", Zeros(2 * MiB + 1))},
          [](const std::string& p) { OverwriteEntryData(p, "over", 0, "\xff"); });
    Write(dir, "gen-damaged-large.zip", {ZipFile("big", Zeros(8 * MiB + 4097))},
          [](const std::string& p) { OverwriteEntryData(p, "big", 4000, "\x55\xaa\x55\xaa"); });
    // Declared sizes and CRCs that the data does not keep, in both headers.
    Write(dir, "gen-lying.zip", small, [](const std::string& p) {
        ShiftEntryField(p, "lib/app.txt", ZipHeaderField::Size, 1);
        ShiftEntryField(p, "bin/run", ZipHeaderField::Size, -1);
        ShiftEntryField(p, "lib/blob.bin", ZipHeaderField::Size, 1);
        ShiftEntryField(p, "lib/noise.bin", ZipHeaderField::Crc, 1);
        ShiftEntryField(p, "empty", ZipHeaderField::Size, 5);
    });
    Write(dir, "gen-lying-large.zip", {ZipFile("long", Zeros(8 * MiB)), ZipFile("short", Zeros(8 * MiB))},
          [](const std::string& p) {
              ShiftEntryField(p, "long", ZipHeaderField::Size, 4096);
              ShiftEntryField(p, "short", ZipHeaderField::Size, -1);
          });
    // A compressed size longer than the stream: data after its end.
    Write(dir, "gen-lying-compressed.zip", {ZipFile("a.txt", Text(2000)), ZipFile("b.txt", Text(100))},
          [](const std::string& p) { ShiftEntryField(p, "a.txt", ZipHeaderField::CompressedSize, 3); });

    for (const char* file : {"gen-small.zip", "gen-bound.zip", "gen-large.zip", "gen-damaged.zip",
                             "gen-damaged-stream.zip", "gen-damaged-large.zip", "gen-lying.zip",
                             "gen-lying-large.zip", "gen-lying-compressed.zip"})
        Report(dir + "/" + file);
    return 0;
}
