// The ZIP reader: raw directory facts, bounded whole reads, streamed reads
// with their digest, damage detection and several handles on one open file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <zip.h>

#include "Orvantis.Common/Zip/ZipReader.h"
#include "Setup.Crypto/Sha256.h"
#include "support/TempDir.h"
#include "support/ZipWriter.h"

using namespace Orvantis::Common::Zip;
using namespace TestSupport;
using Setup::Crypto::Sha256Hex;

namespace {
std::string Big(std::size_t size)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}
}  // namespace

TEST(ZipReader, ListsRawNamesSizesMethodsAndUnixModes)
{
    TempDir dir;
    std::string path = dir.Path() + "/a.zip";
    auto stored = ZipFile("plain.txt", "hello");
    stored.Store = true;
    WriteZip(path, {stored, ZipFile("win\\sub\\x.txt", "xx"), ZipFile("/abs/p", "p", 04755),
                    ZipLink("link", "/etc/passwd"), ZipFile("docs/", "", 0755), ZipFile("ABC#def", "n")});
    ASSERT_EQ(PatchBytes(path, "ABC#def", std::string("ABC\0def", 7)), 2);  // local and central name

    auto zip = ZipReader::Open(path);
    ASSERT_EQ(zip.Entries().size(), 6u);
    auto& e = zip.Entries();
    EXPECT_EQ(e[0].Name, "plain.txt");
    EXPECT_EQ(e[0].Size, 5u);
    EXPECT_EQ(e[0].Method, 0);
    EXPECT_EQ(e[1].Name, "win\\sub\\x.txt");
    EXPECT_EQ(e[1].Method, 8);
    EXPECT_EQ(e[2].Name, "/abs/p");
    ASSERT_TRUE(e[2].UnixMode);
    EXPECT_EQ(*e[2].UnixMode, S_IFREG | 04755u);
    EXPECT_TRUE(e[3].IsSymlink());
    EXPECT_FALSE(e[3].IsRegularFile());
    EXPECT_TRUE(e[4].IsDirectory());
    EXPECT_EQ(e[5].Name, std::string("ABC\0def", 7));
    EXPECT_TRUE(e[5].HasNul());
    EXPECT_EQ(zip.Find("plain.txt"), &e[0]);
    EXPECT_EQ(zip.Find("PLAIN.TXT"), nullptr);
    EXPECT_EQ(zip.ReadAll(e[3], 100), "/etc/passwd");
}

TEST(ZipReader, ReadsWholeUnderALimitAndStreamsWithTheDigest)
{
    TempDir dir;
    std::string path = dir.Path() + "/b.zip";
    std::string big = Big(3 * ZipReader::ChunkSize + 123);
    WriteZip(path, {ZipFile("small.json", "{\"a\":1}"), ZipFile("big.bin", big)});
    auto zip = ZipReader::Open(path);

    EXPECT_EQ(zip.ReadAll(zip.Entries()[0], 7), "{\"a\":1}");
    try {
        zip.ReadAll(zip.Entries()[0], 6);
        FAIL() << "a limit below the declared size must refuse";
    } catch (const ZipFormatError& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("small.json"), std::string::npos) << e.what();
    }

    std::size_t chunks = 0, largest = 0;
    std::string joined;
    auto r = zip.Stream(zip.Entries()[1], [&](std::string_view c) {
        ++chunks;
        largest = std::max(largest, c.size());
        joined.append(c);
    });
    EXPECT_EQ(joined, big);
    EXPECT_EQ(r.Bytes, big.size());
    EXPECT_EQ(r.Sha256Hex, Sha256Hex(big));
    EXPECT_GE(chunks, 4u);
    EXPECT_LE(largest, ZipReader::ChunkSize);

    std::string out = dir.Path() + "/out";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(zip.CopyTo(zip.Entries()[1], fd).Sha256Hex, Sha256Hex(big));
    ::close(fd);
    std::ifstream in(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), big);
}

TEST(ZipReader, ReadsTheOpenFileEvenWhenThePathIsReplacedAndFromSeveralHandles)
{
    TempDir dir;
    std::string path = dir.Path() + "/c.zip";
    std::vector<ZipFixtureEntry> entries;
    for (int i = 0; i < 8; ++i) entries.push_back(ZipFile("f" + std::to_string(i), Big(100000 + i * 977)));
    entries[1].Store = true;
    entries[2].Method = ZIP_CM_BZIP2;  // read through libzip rather than straight from the file
    ASSERT_TRUE(zip_compression_method_supported(ZIP_CM_BZIP2, 1));
    WriteZip(path, entries);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto zip = ZipReader::Open(fd, "c.zip");
    ::close(fd);
    // The path now names another archive; the reader still reads the first.
    std::string other = dir.Path() + "/other.zip";
    WriteZip(other, {ZipFile("f0", "different")});
    std::filesystem::rename(other, path);

    std::vector<std::string> digests(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t, handle = zip.Reopen()]() mutable {
            for (int i = t; i < 8; i += 4) digests[i] = handle.Stream(handle.Entries()[i], [](std::string_view) {}).Sha256Hex;
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(digests[i], Sha256Hex(entries[i].Data)) << i;
}

TEST(ZipReader, DamageAndNonArchivesAreErrorsNamingTheArchive)
{
    TempDir dir;
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        bool failsAtOpen;
    } cases[] = {
        {"not a zip", [](const std::string& p) { std::ofstream(p) << "just text, no archive"; }, true},
        {"empty file", [](const std::string& p) { std::ofstream(p) << ""; }, true},
        {"damaged deflate data",
         [](const std::string& p) {
             WriteZip(p, {ZipFile("data.bin", Big(200000))});
             std::uint64_t at = ZipReader::Open(p).Entries()[0].LocalHeaderOffset + 30 + 8 + 1000;
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(at));
             f.write("\xff\x00\xff\x00\xff\x00\xff\x00", 8);
         },
         false},
        {"bad CRC",
         [](const std::string& p) {
             auto e = ZipFile("data.txt", "AAAAAAAAAAAAAAAA");
             e.Store = true;
             WriteZip(p, {e});
             PatchBytes(p, "AAAAAAAAAAAAAAAA", "AAAAAAAABAAAAAAA");
         },
         false},
    };
    for (auto& c : cases) {
        std::string path = dir.Path() + "/case.zip";
        c.make(path);
        try {
            auto zip = ZipReader::Open(path);
            ASSERT_FALSE(c.failsAtOpen) << c.what;
            zip.Stream(zip.Entries().at(0), [](std::string_view) {});
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ZipFormatError& e) {
            EXPECT_EQ(e.Archive(), path) << c.what;
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

// An empty file opens in libzip as an archive without entries and is then
// refused by the directory check; each refusal used to keep libzip's archive
// state (about half a KiB). Thousands of refusals must not grow the heap.
TEST(ZipReader, ARefusedArchiveKeepsNoMemory)
{
    TempDir dir;
    const std::string path = dir.Path() + "/empty.zip";
    std::ofstream(path).close();
    auto refuse = [&] {
        try {
            ZipReader::Open(path);
            ADD_FAILURE() << "an empty file opened as an archive";
        } catch (const ZipFormatError&) {
        }
    };
    refuse();  // the first refusal sets up what later ones reuse
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 4000; ++i) refuse();
    const std::size_t after = mallinfo2().uordblks;
    EXPECT_LT(after > before ? after - before : 0, std::size_t{256} << 10);
}
