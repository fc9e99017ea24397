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
// Deterministic bytes: (i*131 + i/7) mod 256, so i=7 gives 917+1 = 918, which wraps to 150.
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
    // Stored, method 0; the others are deflated.
    stored.Store = true;
    WriteZip(path, {stored, ZipFile("win\\sub\\x.txt", "xx"), ZipFile("/abs/p", "p", 04755),
                    ZipLink("link", "/etc/passwd"), ZipFile("docs/", "", 0755), ZipFile("ABC#def", "n")});
    // Two replacements: the name in the local header and in the central directory.
    ASSERT_EQ(PatchBytes(path, "ABC#def", std::string("ABC\0def", 7)), 2);  // local and central name

    auto zip = ZipReader::Open(path);
    ASSERT_EQ(zip.Entries().size(), 6u);
    auto& e = zip.Entries();
    EXPECT_EQ(e[0].Name, "plain.txt");
    EXPECT_EQ(e[0].Size, 5u);
    // Methods use the ZIP numbering: 0 is stored, 8 is deflate.
    EXPECT_EQ(e[0].Method, 0);
    EXPECT_EQ(e[1].Name, "win\\sub\\x.txt");
    EXPECT_EQ(e[1].Method, 8);
    EXPECT_EQ(e[2].Name, "/abs/p");
    ASSERT_TRUE(e[2].UnixMode);
    // The mode keeps the file-type bits along with the setuid bit.
    EXPECT_EQ(*e[2].UnixMode, S_IFREG | 04755u);
    EXPECT_TRUE(e[3].IsSymlink());
    EXPECT_FALSE(e[3].IsRegularFile());
    EXPECT_TRUE(e[4].IsDirectory());
    // The name is kept raw, NUL included, for the extractor to judge.
    EXPECT_EQ(e[5].Name, std::string("ABC\0def", 7));
    EXPECT_TRUE(e[5].HasNul());
    // Find returns a pointer into Entries, not a copy.
    EXPECT_EQ(zip.Find("plain.txt"), &e[0]);
    // Lookup is exact, with no case folding.
    EXPECT_EQ(zip.Find("PLAIN.TXT"), nullptr);
    // A link's content is its target text, read under a limit of 100 bytes.
    EXPECT_EQ(zip.ReadAll(e[3], 100), "/etc/passwd");
}

TEST(ZipReader, ReadsWholeUnderALimitAndStreamsWithTheDigest)
{
    TempDir dir;
    std::string path = dir.Path() + "/b.zip";
    // Three full chunks plus 123 bytes, so at least four callbacks.
    std::string big = Big(3 * ZipReader::ChunkSize + 123);
    WriteZip(path, {ZipFile("small.json", "{\"a\":1}"), ZipFile("big.bin", big)});
    auto zip = ZipReader::Open(path);

    // A limit equal to the declared size of 7 is enough.
    EXPECT_EQ(zip.ReadAll(zip.Entries()[0], 7), "{\"a\":1}");
    try {
        // One byte under the declared size is refused before anything is read.
        zip.ReadAll(zip.Entries()[0], 6);
        FAIL() << "a limit below the declared size must refuse";
    } catch (const ZipFormatError& e) {
        // The message names both the archive and the entry.
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("small.json"), std::string::npos) << e.what();
    }

    std::size_t chunks = 0, largest = 0;
    std::string joined;
    // Every chunk arrives in order; the result carries the byte count and the digest of the whole.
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
    // CopyTo writes to the descriptor and returns the same digest as Stream.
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
    // Eight entries of 100000 + i*977 bytes, so no two are the same size.
    for (int i = 0; i < 8; ++i) entries.push_back(ZipFile("f" + std::to_string(i), Big(100000 + i * 977)));
    entries[1].Store = true;
    // A bzip2 entry is read through libzip rather than straight from the file.
    entries[2].Method = ZIP_CM_BZIP2;  // read through libzip rather than straight from the file
    // With 1 as its second argument, libzip reports whether it can compress with bzip2.
    ASSERT_TRUE(zip_compression_method_supported(ZIP_CM_BZIP2, 1));
    WriteZip(path, entries);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The descriptor is closed right after Open, and the reads below still succeed through the
    // reader.
    auto zip = ZipReader::Open(fd, "c.zip");
    ::close(fd);
    // The path now names another archive; the reader still reads the first.
    std::string other = dir.Path() + "/other.zip";
    WriteZip(other, {ZipFile("f0", "different")});
    // The path now names another file.
    std::filesystem::rename(other, path);

    std::vector<std::string> digests(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t, handle = zip.Reopen()]() mutable {
            for (int i = t; i < 8; i += 4) digests[i] = handle.Stream(handle.Entries()[i], [](std::string_view) {}).Sha256Hex;
        });
    for (auto& t : threads) t.join();
    // Every digest must match the first archive's data, not the replacement's.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(digests[i], Sha256Hex(entries[i].Data)) << i;
}

TEST(ZipReader, DamageAndNonArchivesAreErrorsNamingTheArchive)
{
    TempDir dir;
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        bool failsAtOpen;
        // An empty string is found at position 0 of any text, so it matches every message.
        std::string says = {};  // part of the message, when it matters
    } cases[] = {
        {"not a zip", [](const std::string& p) { std::ofstream(p) << "just text, no archive"; }, true},
        {"empty file", [](const std::string& p) { std::ofstream(p) << ""; }, true},
        {"damaged deflate data",
         [](const std::string& p) {
             WriteZip(p, {ZipFile("data.bin", Big(200000))});
             // Data starts after the 30-byte fixed local header and the 8-byte name "data.bin";
             // the patch lands 1000 bytes into the compressed data.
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
             // One byte of the stored data changes while the CRC stays, so they no longer match.
             PatchBytes(p, "AAAAAAAAAAAAAAAA", "AAAAAAAABAAAAAAA");
         },
         false},
        {"a name held twice",
         [](const std::string& p) {
             WriteZip(p, {ZipFile("lib/one.dll", "1"), ZipFile("lib/two.dll", "2")});
             // Both copies of the second name become the first, so the duplicate is found when the
             // directory is read.
             PatchBytes(p, "lib/two.dll", "lib/one.dll");
         },
         true, "holds the entry 'lib/one.dll' more than once."},
    };
    for (auto& c : cases) {
        std::string path = dir.Path() + "/case.zip";
        // Every case writes to the same path, replacing the previous file.
        c.make(path);
        try {
            auto zip = ZipReader::Open(path);
            // An archive meant to fail at Open must not open.
            ASSERT_FALSE(c.failsAtOpen) << c.what;
            zip.Stream(zip.Entries().at(0), [](std::string_view) {});
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ZipFormatError& e) {
            // The error carries the path exactly as given to Open.
            EXPECT_EQ(e.Archive(), path) << c.what;
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.what << ": " << e.what();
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
    // A zero-byte file.
    std::ofstream(path).close();
    auto refuse = [&] {
        try {
            ZipReader::Open(path);
            ADD_FAILURE() << "an empty file opened as an archive";
        } catch (const ZipFormatError&) {
        }
    };
    // Memory from that first call is not counted.
    refuse();  // the first refusal sets up what later ones reuse
    // uordblks counts the heap bytes in use.
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 4000; ++i) refuse();
    const std::size_t after = mallinfo2().uordblks;
    // 4000 refusals at half a KiB each would be about 2 MB, far over this bound of 256 KiB.
    EXPECT_LT(after > before ? after - before : 0, std::size_t{256} << 10);
}

namespace {
// Sizes that take each way through the reader: read whole and inflated in
// one call, streamed in chunks, and (CopyTo only) streamed with the hashing
// and writing on a helper thread.
const std::size_t kSizes[] = {0, 100000, ZipReader::WholeSize + 1, ZipReader::OverlapSize + 12345};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The entry's bytes through CopyTo into a fresh file, and its digest.
std::pair<std::string, std::string> CopyOut(ZipReader& zip, const ZipEntry& entry, const std::string& out)
{
    // Write-only and truncated, so each call starts from an empty file.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + out);
    std::string digest;
    try {
        digest = zip.CopyTo(entry, fd).Sha256Hex;
    } catch (...) {
        ::close(fd);
        // The descriptor is closed before the exception is rethrown.
        throw;
    }
    ::close(fd);
    // The bytes are read back from the file, not from the stream.
    return {ReadFile(out), digest};
}

// What Stream and CopyTo (into out) say when they refuse the entry; empty
// when they read it.
std::pair<std::string, std::string> Refusals(ZipReader& zip, const ZipEntry& entry, const std::string& out)
{
    // Only ZipFormatError is caught; any other exception escapes to the test.
    std::string streamed, copied;
    try {
        zip.Stream(entry, [](std::string_view) {});
    } catch (const ZipFormatError& e) {
        streamed = e.what();
    }
    try {
        // Both reads use the same handle, so the second also shows that the handle still works
        // after the first refused.
        CopyOut(zip, entry, out);
    } catch (const ZipFormatError& e) {
        copied = e.what();
    }
    return {streamed, copied};
}
}  // namespace

TEST(ZipReader, EverySizeReadsTheSameWhicheverWayItIsRead)
{
    TempDir dir;
    std::string path = dir.Path() + "/sizes.zip";
    std::vector<ZipFixtureEntry> entries;
    // Each size is written both stored and deflated, giving eight entries.
    for (std::size_t size : kSizes)
        for (bool store : {false, true}) {
            auto e = ZipFile((store ? "stored-" : "deflated-") + std::to_string(size), Big(size));
            e.Store = store;
            entries.push_back(e);
        }
    WriteZip(path, entries);
    auto zip = ZipReader::Open(path);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto& entry = zip.Entries()[i];
        std::string streamed;
        auto r = zip.Stream(entry, [&](std::string_view c) {
            // No path through the reader may hand over a chunk larger than ChunkSize.
            EXPECT_LE(c.size(), ZipReader::ChunkSize) << entry.Name;
            streamed.append(c);
        });
        EXPECT_EQ(streamed, entries[i].Data) << entry.Name;
        EXPECT_EQ(r.Sha256Hex, Sha256Hex(entries[i].Data)) << entry.Name;
        // The same output file is reused and truncated for each entry.
        auto [copied, digest] = CopyOut(zip, entry, dir.Path() + "/out");
        EXPECT_EQ(copied, entries[i].Data) << entry.Name;
        EXPECT_EQ(digest, r.Sha256Hex) << entry.Name;
    }
}

TEST(ZipReader, DamageReadsTheSameWhicheverWayItIsRead)
{
    TempDir dir;
    for (std::size_t size : kSizes) {
        // An empty entry has no data to damage.
        if (size == 0) continue;
        for (bool crc : {true, false}) {
            SCOPED_TRACE(std::to_string(size) + (crc ? ", bad CRC" : ", damaged deflate data"));
            std::string path = dir.Path() + "/damaged.zip";
            std::string data = Big(size);
            WriteZip(path, {ZipFile("data.bin", data), ZipFile("next.txt", "still readable")});
            if (crc) {
                // Both copies of the CRC (local header and directory) agree on a wrong value.
                std::uint32_t right = ZipReader::Open(path).Entries()[0].Crc, wrong = right ^ 1;
                ASSERT_EQ(PatchBytes(path, std::string(reinterpret_cast<const char*>(&right), 4),
                                     std::string(reinterpret_cast<const char*>(&wrong), 4)),
                          2);
            } else {
                // The same offset as in the earlier damage case: 30-byte header, 8-byte name, then
                // 1000 bytes into the data.
                std::uint64_t at = ZipReader::Open(path).Entries()[0].LocalHeaderOffset + 30 + 8 + 1000;
                std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
                f.seekp(static_cast<std::streamoff>(at));
                f.write("\xff\x00\xff\x00\xff\x00\xff\x00", 8);
            }
            // Reopened, since the patch changed the file after the reads above.
            auto zip = ZipReader::Open(path);
            auto [streamed, copied] = Refusals(zip, zip.Entries()[0], dir.Path() + "/out");
            // Stream and CopyTo must refuse with the same words.
            EXPECT_EQ(copied, streamed);
            if (crc)
                EXPECT_EQ(streamed, "ZIP entry 'data.bin' of '" + path + "' is damaged: its CRC does not match.");
            else
                EXPECT_NE(streamed.find("ZIP entry 'data.bin' of '" + path + "' is damaged: "), std::string::npos)
                    << streamed;
            // The handle reads on after a failure, its digest not polluted.
            EXPECT_EQ(zip.Stream(zip.Entries()[1], [](std::string_view) {}).Sha256Hex, Sha256Hex("still readable"));
        }
    }
}

// Headers that agree with each other on a size the data does not keep: each
// way through the reader refuses the entry with the same words (a whole read
// falls back to the stream, an overlapped one stops its helper), and the
// handle reads on.
TEST(ZipReader, LyingSizesAreRefusedWhicheverWayTheEntryIsRead)
{
    TempDir dir;
    struct Lie {
        ZipHeaderField field;
        std::int64_t delta;
        bool store;
        const char* words;
    } lies[] = {
        {ZipHeaderField::Size, 1, false, "it holds less data than its declared size"},
        {ZipHeaderField::Size, -1, false, "it holds more data than its declared size"},
        {ZipHeaderField::CompressedSize, 3, false, "its compressed data is longer than its stream"},
        {ZipHeaderField::Size, 1, true, "its stored size differs from its declared size"},
    };
    // Each lie is tried at every size, so each way through the reader meets it.
    for (std::size_t size : kSizes) {
        if (size == 0) continue;
        for (auto& lie : lies) {
            SCOPED_TRACE(std::to_string(size) + ": " + lie.words);
            std::string path = dir.Path() + "/lying.zip";
            auto data = ZipFile("data.bin", Big(size));
            data.Store = lie.store;
            WriteZip(path, {data, ZipFile("next.txt", "still readable")});
            // Changes only the named field of "data.bin", by the given delta.
            ShiftEntryField(path, "data.bin", lie.field, lie.delta);
            auto zip = ZipReader::Open(path);
            auto [streamed, copied] = Refusals(zip, zip.Entries()[0], dir.Path() + "/out");
            // Each lie has its own fixed wording, preceded by the entry and the archive.
            std::string expected = "ZIP entry 'data.bin' of '" + path + "' is damaged: " + lie.words + ".";
            EXPECT_EQ(streamed, expected);
            EXPECT_EQ(copied, expected);
            // The second entry still reads with the right digest.
            EXPECT_EQ(zip.Stream(zip.Entries()[1], [](std::string_view) {}).Sha256Hex, Sha256Hex("still readable"));
        }
    }
}

TEST(ZipReader, AFailedWriteOfALargeEntryPropagatesAndTheHandleReadsOn)
{
    TempDir dir;
    std::string path = dir.Path() + "/large.zip";
    // Just over OverlapSize, so CopyTo hashes and writes on the helper thread.
    std::string data = Big(ZipReader::OverlapSize + 1);
    WriteZip(path, {ZipFile("large.bin", data)});
    auto zip = ZipReader::Open(path);
    std::string out = dir.Path() + "/out";
    std::ofstream(out).close();
    // A read-only descriptor, so the first write fails.
    int readOnly = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    // The write error reaches the caller as a system_error.
    EXPECT_THROW(zip.CopyTo(zip.Entries()[0], readOnly), std::system_error);
    ::close(readOnly);
    // The same reader copies the entry in full afterwards.
    auto [copied, digest] = CopyOut(zip, zip.Entries()[0], out);
    EXPECT_EQ(digest, Sha256Hex(data));
    EXPECT_EQ(copied, data);
}
