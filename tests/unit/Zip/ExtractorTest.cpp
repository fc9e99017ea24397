// Safe extraction: hostile names refused before any write, links and special
// bits made harmless, caps, planted links, parallel writers, and the outside
// corpus of hostile and inconsistent archives.
#include "TestPaths.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "Orvantis.Common/Zip/ZipReader.h"
#include "Setup.Core/Zip/Extractor.h"
#include "Setup.Crypto/Sha256.h"
#include "Support/Text.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"
#include "support/ZipWriter.h"

namespace fs = std::filesystem;
using namespace Setup::Core::Zip;
using namespace TestSupport;
using Orvantis::Common::Zip::ZipFormatError;
using Orvantis::Common::Zip::ZipReader;

namespace {

// Relative path -> "kind mode content" of everything below dir.
std::map<std::string, std::string> Tree(const std::string& dir)
{
    std::map<std::string, std::string> out;
    // A directory that does not exist gives an empty map; the recursive iterator would otherwise
    // throw for it.
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        // lstat rather than stat, so a link is recorded as the link itself and never as whatever
        // it points to.
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        // Strips the directory and one separator, so with dir "/x/t" the path "/x/t/a/b" becomes
        // "a/b"; dir must therefore be given without a trailing slash.
        std::string rel = e.path().string().substr(dir.size() + 1);
        char mode[16];
        // Keeps only the permission and setuid, setgid and sticky bits, as four octal digits: a
        // regular file of mode 0100644 shows as "0644".
        std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        // Links are checked first and store no content, so a link's target is never read.
        if (S_ISLNK(st.st_mode))
            out[rel] = "link";
        else if (S_ISDIR(st.st_mode))
            out[rel] = std::string("dir ") + mode;
        else
            out[rel] = std::string("file ") + mode + " " + ReadWholeFile(e.path());
    }
    return out;
}

// Runs an extraction with overwrite on and returns the refusal's message, checking that the error
// carries the archive path exactly as passed in. It returns "(extracted)" when nothing was
// refused; any other exception escapes and fails the calling test.
std::string Refusal(const std::string& zip, const std::string& target, const ExtractOptions& options = {})
{
    try {
        // The third argument is the overwrite flag, as the later test without overwrite shows.
        Extractor::ExtractZip(zip, target, true, options);
    } catch (const ZipEntryRefusedError& e) {
        EXPECT_EQ(e.Archive(), zip);
        return e.what();
    }
    return "(extracted)";
}

}  // namespace

// Each case puts a harmless entry first. The target then staying empty shows that every name is
// checked before the first entry is written, not just before the bad one.
TEST(Extractor, RefusesHostileNamesBeforeWritingAnything)
{
    TempDir dir;
    std::string target = dir.Path() + "/t";
    // Absolute, because the refusal messages quote the root in that form.
    std::string root = fs::absolute(target).string();
    auto ok = ZipFile("first-ok.txt", "fine");
    struct Case {
        std::vector<ZipFixtureEntry> entries;
        std::string message;
    } cases[] = {
        {{ok, ZipFile("a/../b.txt", "x")}, "ZIP entry 'a/../b.txt' contains a '..' segment."},
        {{ok, ZipFile("..\\..\\x", "x")}, "ZIP entry '..\\..\\x' contains a '..' segment."},
        {{ok, ZipFile("/abs/x", "x")}, "ZIP entry '/abs/x' would extract outside '" + root + "'."},
        {{ok, ZipFile(".", "x")}, "ZIP entry '.' would extract outside '" + root + "'."},
        {{ok, ZipFile("manifest.json", "good"), ZipFile("MANIFEST.JSON", "evil")},
         "ZIP archive '%z' holds two entries for the same path: 'manifest.json' and 'MANIFEST.JSON'."},
        {{ok, ZipFile("a/b.txt", "1"), ZipFile("a\\.\\/b.txt", "2")},
         "ZIP archive '%z' holds two entries for the same path: 'a/b.txt' and 'a\\.\\/b.txt'."},
        {{ok, ZipLink("tmp", "/tmp"), ZipFile("tmp/moo", "x")},
         "ZIP archive '%z' uses 'tmp' both as a file and as a directory."},
        {{ok, ZipFile("a/B/c/d.txt", "x"), ZipFile("A/b", "y")},
         "ZIP archive '%z' uses 'A/b' both as a file and as a directory."},
    };
    // Each case gets its own archive file, so that each message can name a distinct path.
    int n = 0;
    for (auto& c : cases) {
        std::string zip = dir.Path() + "/h" + std::to_string(n++) + ".zip";
        WriteZip(zip, c.entries);
        // The archive path is only known at run time, so the "%z" placeholder in the expected text
        // is filled in here.
        std::string expected = Support::Text::ReplaceAll(c.message, "%z", zip);
        EXPECT_EQ(Refusal(zip, target), expected);
        // fs::is_empty throws for a missing path, so this passes only if the target directory
        // exists and holds nothing.
        EXPECT_TRUE(fs::is_empty(target)) << expected;
    }

    // An exact twin of a verified name is already a damaged archive to the
    // reader; a name holding NUL is refused.
    std::string twin = dir.Path() + "/twin.zip";
    // The two names have the same length and differ only in their last byte, so one patch can turn
    // the second into an exact copy of the first.
    WriteZip(twin, {ZipFile("manifest.json", "good"), ZipFile("manifest.jsoX", "evil")});
    // Two replacements are expected: the name appears once in the local header and once in the
    // central directory.
    ASSERT_EQ(PatchBytes(twin, "manifest.jsoX", "manifest.json"), 2);
    // A ZipFormatError, not a refusal: the duplicate is already rejected when the archive is read,
    // before any name checks run.
    EXPECT_THROW(Extractor::ExtractZip(twin, target, true), ZipFormatError);
    EXPECT_TRUE(fs::is_empty(target));
    std::string nul = dir.Path() + "/nul.zip";
    WriteZip(nul, {ok, ZipFile("evil.shX", "x")});
    // The replacement is built with an explicit length of 8; a plain literal would stop at the
    // NUL. Keeping the length unchanged leaves every offset in the archive valid.
    PatchBytes(nul, "evil.shX", std::string("evil.sh\0", 8));
    // In the message the NUL is spelled as a backslash and a zero.
    EXPECT_EQ(Refusal(nul, target), "ZIP entry 'evil.sh\\0' has a NUL character in its name.");
    EXPECT_TRUE(fs::is_empty(target));
}

TEST(Extractor, NamesLandWhereTheyNormaliseToAndAbsoluteOnesOnlyBelowTheTarget)
{
    TempDir dir;
    std::string target = dir.Path() + "/t";
    // Normalised so the expected absolute names and the message text match the root that the
    // extractor compares against.
    std::string root = fs::absolute(target).lexically_normal().string();
    std::string zip = dir.Path() + "/in.zip";
    // The first two names are absolute but lie under the root, one with a doubled leading slash;
    // the third is relative with "." and empty segments. All three normalise to paths below the
    // target.
    WriteZip(zip, {ZipFile(root + "/in/./x.txt", "1"), ZipFile("/" + root + "//y.txt", "2"),
                   ZipFile("./a//b/./c.txt", "3")});
    auto digests = Extractor::ExtractZip(zip, target, true);
    // One digest per file, keyed by its normalised relative path, e.g. "./a//b/./c.txt" becomes
    // "a/b/c.txt".
    EXPECT_EQ(digests.size(), 3u);
    for (auto& path : {"in/x.txt", "y.txt", "a/b/c.txt"}) EXPECT_EQ(digests.count(path), 1u) << path;
    // Three files plus the directories in, a and a/b.
    EXPECT_EQ(Tree(target).size(), 3u + 3);  // the files and in, a, a/b

    // The target itself, a sibling sharing its prefix, and another case.
    std::string fresh = dir.Path() + "/fresh";
    std::string freshRoot = fs::absolute(fresh).lexically_normal().string();
    // These are refused in turn. The root itself, with or without "/.", is not below the target.
    // "-evil/x" shares the root's leading characters but is a sibling, so containment must be
    // judged by whole segments. The upper-cased root shows that absolute names are compared
    // case-sensitively.
    for (auto& name : {freshRoot, freshRoot + "/.", freshRoot + "-evil/x", Support::Text::ToUpperAscii(freshRoot) + "/x"}) {
        // The same archive path is rewritten for each name.
        WriteZip(zip, {ZipFile("ok.txt", "fine"), ZipFile(name, "x")});
        // The message always quotes the normalised root, whatever form the entry name takes.
        EXPECT_EQ(Refusal(zip, fresh), "ZIP entry '" + name + "' would extract outside '" + freshRoot + "'.");
        EXPECT_TRUE(fs::is_empty(fresh)) << name;
    }
}

TEST(Extractor, AbsoluteSystemPathIsRefusedInsideTheSandbox)
{
    // The extraction runs inside the callback given to RunInNamespace; afterwards the host side is
    // inspected through ReadFile and HostPath.
    Sandbox sb;
    std::string zip = sb.Root() + "/passwd.zip";
    // An entry named for a system file that it would overwrite if absolute names were honoured.
    WriteZip(zip, {ZipFile("/etc/passwd", "root::0:0::/:/bin/sh\n")});
    std::string before = sb.ReadFile("/etc/passwd");
    sb.RunInNamespace([&] {
        try {
            // The target is given with a trailing slash, which the message drops.
            Extractor::ExtractZip(zip, "/opt/target/", true);
            // ADD_FAILURE rather than FAIL, because FAIL would only return from the lambda.
            ADD_FAILURE() << "extracted";
        } catch (const ZipEntryRefusedError& e) {
            // The root is shown without its trailing "/".
            EXPECT_STREQ(e.what(), "ZIP entry '/etc/passwd' would extract outside '/opt/target'.");
        }
    });
    // The host's copy must match the snapshot taken before the run.
    EXPECT_EQ(sb.ReadFile("/etc/passwd"), before);
    EXPECT_TRUE(fs::is_empty(sb.HostPath("/opt/target")));
}

TEST(Extractor, WritesTheSameTreeForBackslashesWorkerCountsAndRepeatedRuns)
{
    TempDir dir;
    std::vector<ZipFixtureEntry> slashed, backslashed;
    // Sixty files from 1000 to 1000+59*4111 = 243549 bytes. Since 5 and 3 are coprime, i%5 and i%3
    // together cover all 15 pairs over these 60 values.
    for (int i = 0; i < 60; ++i) {
        // Each file is one repeated letter, 'a' plus i mod 26.
        std::string data(1000 + i * 4111, static_cast<char>('a' + i % 26));
        std::string d = "d" + std::to_string(i % 5) + "/s" + std::to_string(i % 3);
        slashed.push_back(ZipFile(d + "/f" + std::to_string(i) + ".bin", data));
        // The same tree and data, with backslashes as separators throughout.
        backslashed.push_back(ZipFile(Support::Text::ReplaceAll(d, "/", "\\") + "\\f" + std::to_string(i) + ".bin", data));
    }
    // A directory entry has no content, so it adds no digest and no file.
    slashed.push_back(ZipFile("docs/", "", 0755));  // a directory entry: nothing of its own
    WriteZip(dir.Path() + "/s.zip", slashed);
    WriteZip(dir.Path() + "/b.zip", backslashed);

    ExtractOptions one;
    one.Workers = 1;
    ExtractOptions four;
    four.Workers = 4;
    // The target's parents do not exist yet, so the extractor must create the whole chain.
    auto digests = Extractor::ExtractZip(dir.Path() + "/s.zip", dir.Path() + "/new/deep/one", true, one);
    // Four workers must produce the same digests as one.
    EXPECT_EQ(Extractor::ExtractZip(dir.Path() + "/s.zip", dir.Path() + "/four", true, four), digests);
    // Digests are keyed by the path as written, whatever the separators.
    EXPECT_EQ(Extractor::ExtractZip(dir.Path() + "/b.zip", dir.Path() + "/back", true, four), digests);
    auto tree = Tree(dir.Path() + "/new/deep/one");
    // 60 files, the 5 top directories d0..d4 and 15 subdirectories dN/sM.
    EXPECT_EQ(tree.size(), 60u + 5 + 15);
    // Nothing lies below "docs", and it is not created on its own.
    EXPECT_EQ(tree.count("docs"), 0u);
    EXPECT_EQ(tree, Tree(dir.Path() + "/four"));
    EXPECT_EQ(tree, Tree(dir.Path() + "/back"));
    // One digest per file written, equal to the hash of what is on disk.
    ASSERT_EQ(digests.size(), 60u);
    // Each digest is recomputed from the bytes now on disk, not taken from the archive.
    for (auto& [path, digest] : digests)
        EXPECT_EQ(digest, Setup::Crypto::Sha256Hex(ReadWholeFile(dir.Path() + "/four/" + path))) << path;

    // Running again with overwrite on, over the existing tree, must leave it identical.
    Extractor::ExtractZip(dir.Path() + "/s.zip", dir.Path() + "/four", true, four);
    EXPECT_EQ(tree, Tree(dir.Path() + "/four"));
    // Without overwrite an existing file fails the entry and stays as it was.
    EXPECT_THROW(Extractor::ExtractZip(dir.Path() + "/s.zip", dir.Path() + "/four", false, one), std::system_error);
    // Nothing has changed, including files the failed run reached before the error.
    EXPECT_EQ(tree, Tree(dir.Path() + "/four"));
}

TEST(Extractor, NamesThatOnlyAsciiCaseFoldingWouldJoinAreTheOnlyOnesJoined)
{
    TempDir dir;
    // Pairs that must both land: they differ in a byte ASCII case folding
    // keeps ("[" and "{" differ by the case bit, so do "@" and "`"; UTF-8
    // letters are not folded), or in where a segment ends.
    const std::pair<const char*, const char*> apart[] = {
        {"x[1]", "x{1}"},      {"at@", "at`"},   {"caret^", "caret~"}, {"\xc3\x84.txt", "\xc3\xa4.txt"},
        {"ab/c", "a/bc"},      {"d/e", "de"},    {"Dir_", "dir\x7f"}, {"long/path/name.dll", "long/path/name.dlm"},
    };
    // Each pair's content names which member it is, so a merge of the two would show up as a
    // content mismatch.
    std::vector<ZipFixtureEntry> entries;
    for (auto [a, b] : apart) {
        entries.push_back(ZipFile(a, std::string("1 ") + a));
        entries.push_back(ZipFile(b, std::string("2 ") + b));
    }
    // Enough entries that the table of paths is large and crowded.
    for (int i = 0; i < 20000; ++i)
        entries.push_back(ZipFile("many/d" + std::to_string(i % 211) + "/F" + std::to_string(i), std::to_string(i)));
    // The same archive path is rewritten later with one entry more.
    std::string zip = dir.Path() + "/many.zip";
    WriteZip(zip, entries);
    ExtractOptions four;
    four.Workers = 4;
    // Four workers, so the duplicate check and the writes run with many names in flight.
    auto digests = Extractor::ExtractZip(zip, dir.Path() + "/t", true, four);
    // 16 paired names plus 20000 generated ones give 20016 digests.
    ASSERT_EQ(digests.size(), entries.size());
    for (auto& e : entries) {
        // Names are used directly as paths; all names here are relative and contain no "." or ".."
        // segments.
        EXPECT_EQ(ReadWholeFile(dir.Path() + "/t/" + e.Name), e.Data) << e.Name;
        // operator[] inserts an empty digest for a missing key, so a missing entry shows up as a
        // mismatch here.
        EXPECT_EQ(digests[e.Name], Setup::Crypto::Sha256Hex(e.Data)) << e.Name;
    }

    // A name folding like an earlier one among them is a second entry for
    // that path, the earlier one named.
    entries.push_back(ZipFile("MANY/D7/f7", "again"));
    // Rewrites the whole archive with the extra entry at the end.
    WriteZip(zip, entries);
    // The earlier entry is named first, the later one second.
    EXPECT_EQ(Refusal(zip, dir.Path() + "/u"),
              "ZIP archive '" + zip + "' holds two entries for the same path: 'many/d7/F7' and 'MANY/D7/f7'.");
    // No entry, not even the first 20016, may have been written before the refusal.
    EXPECT_FALSE(fs::exists(dir.Path() + "/u/many"));
}

TEST(Extractor, ModesLinksAndPlantedLinksAreMadeHarmless)
{
    TempDir dir;
    std::string target = dir.Path() + "/t";
    std::string outsideFile = dir.Path() + "/outside.txt";
    std::string outsideDir = dir.Path() + "/outside-dir";
    std::ofstream(outsideFile) << "precious";
    fs::create_directories(outsideDir);
    fs::create_directories(target);
    // Links planted inside the target that point outside it, created before extraction.
    fs::create_symlink(outsideFile, target + "/planted.txt");
    fs::create_symlink(outsideDir, target + "/planted-dir");

    // Built directly and not through ZipFile, with no mode given.
    ZipFixtureEntry noMode{"nomode.txt", "n", std::nullopt, false};
    std::string zip = dir.Path() + "/m.zip";
    std::vector<ZipFixtureEntry> entries{ZipFile("suid", "s", 04755), ZipFile("sticky", "s", 01777),
                                         ZipFile("private", "p", 0600), ZipLink("lnk", "/etc/shadow"),
                                         ZipFile("planted.txt", "new"), ZipFile("planted-dir/f", "in"), noMode};
    // What zipping with umask 0 or from a share gives: never a write bit for
    // group or others on disk, execute bits kept.
    const std::pair<std::uint32_t, const char*> modes[] = {
        {0777, "0755"}, {0666, "0644"}, {0664, "0644"}, {0755, "0755"}, {0644, "0644"}, {0775, "0755"}};
    // Names an entry after its mode bits, e.g. 0664 gives "mode-664".
    auto name = [](std::uint32_t bits) {
        char text[16];
        std::snprintf(text, sizeof text, "mode-%o", bits);
        return std::string(text);
    };
    for (auto [bits, expected] : modes) entries.push_back(ZipFile(name(bits), "m", bits));
    WriteZip(zip, entries);
    ::umask(0);
    Extractor::ExtractZip(zip, target, true);
    ::umask(022);
    auto tree = Tree(target);
    // Group and others lose their write bit and execute bits stay: 0777 gives 0755, 0666 and 0664
    // give 0644, 0775 gives 0755.
    for (auto [bits, expected] : modes)
        EXPECT_EQ(tree[name(bits)], std::string("file ") + expected + " m");
    // The setuid bit of 04755 is dropped, leaving 0755.
    EXPECT_EQ(tree["suid"], "file 0755 s");
    // The sticky bit goes along with the group and other write bits: 01777 gives 0755.
    EXPECT_EQ(tree["sticky"], "file 0755 s");
    // A narrower mode is kept as it is.
    EXPECT_EQ(tree["private"], "file 0600 p");
    // The link entry becomes a regular file whose content is the link target's text.
    EXPECT_EQ(tree["lnk"], "file 0644 /etc/shadow");
    // The planted link is replaced by a regular file; nothing is written through it.
    EXPECT_EQ(tree["planted.txt"], "file 0644 new");
    // The planted directory link is now a real directory.
    EXPECT_EQ(tree["planted-dir"], "dir 0755");
    EXPECT_EQ(tree["planted-dir/f"], "file 0644 in");
    // Only the kind and mode are compared: an entry without a mode gets 0644.
    EXPECT_EQ(tree["nomode.txt"].substr(0, 9), "file 0644");
    // The planted links' targets outside the tree are unchanged.
    EXPECT_EQ(ReadWholeFile(outsideFile), "precious");
    EXPECT_TRUE(fs::is_empty(outsideDir));
}

TEST(Extractor, CapsStopZipBombsBeforeAnyWrite)
{
    TempDir dir;
    std::string zip = dir.Path() + "/bomb.zip";
    // Entries of 5000, 5000 and 1 byte: 10001 bytes in all, 3 entries.
    WriteZip(zip, {ZipFile("a", std::string(5000, 'z')), ZipFile("b", std::string(5000, 'z')), ZipFile("c", "x")});
    std::string target = dir.Path() + "/t";
    // Each refusal names the setting that sets its bound and what to do first.
    auto past = [](const std::string& setting) {
        // Each message opens with this advice, then gives the specific limit that was exceeded.
        return "The archive is past Framework:" + setting +
               ": raise it in the installer's appsettings.json for an archive you trust. ";
    };
    // Judging by the messages, the options' first field bounds the total bytes, the second each
    // entry's bytes and the third the entry count.
    struct Case {
        ExtractOptions options;
        std::string message;
    } cases[] = {
        {{1ull << 30, 4999, 100, 1},
         past("ExtractMaxEntryBytes") + "ZIP entry 'a' of '" + zip + "' declares 5000 bytes, more than the limit of 4999."},
        {{9999, 1ull << 30, 100, 1},
         past("ExtractMaxTotalBytes") + "ZIP archive '" + zip + "' declares more than the limit of 9999 bytes in all."},
        {{1ull << 30, 1ull << 30, 2, 1},
         past("ExtractMaxEntries") + "ZIP archive '" + zip + "' holds 3 entries, more than the limit of 2."},
    };
    // Each cap is checked before any write, so the target stays empty.
    for (auto& c : cases) {
        EXPECT_EQ(Refusal(zip, target, c.options), c.message);
        EXPECT_TRUE(fs::is_empty(target));
    }
    // Limits equal to the archive's own figures (10001 in all, 5000 for the largest, 3 entries)
    // pass: each bound is inclusive.
    EXPECT_EQ(Refusal(zip, target, {10001, 5000, 3, 2}), "(extracted)");
}

TEST(Extractor, ExtractsFromTheDescriptorTheSignatureCheckRead)
{
    TempDir dir;
    std::string zip = dir.Path() + "/p.zip";
    WriteZip(zip, {ZipFile("manifest.json", "{}")});
    // The reader and the descriptor are both taken before the path is rewritten.
    auto reader = ZipReader::Open(zip);
    int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // From here the path holds different content.
    WriteZip(zip, {ZipFile("manifest.json", "{\"swapped\":true}")});  // replaced after the check
    FileDigests expected{{"manifest.json", Setup::Crypto::Sha256Hex("{}")}};
    // The reader overload extracts what the reader opened, not what the path now holds.
    EXPECT_EQ(Extractor::ExtractZip(reader, dir.Path() + "/t", true), expected);
    EXPECT_EQ(ReadWholeFile(dir.Path() + "/t/manifest.json"), "{}");
    // The descriptor overload takes a display name for messages; it likewise reads what the
    // descriptor opened.
    EXPECT_EQ(Extractor::ExtractZip(fd, "p.zip", dir.Path() + "/u", true), expected);
    EXPECT_EQ(ReadWholeFile(dir.Path() + "/u/manifest.json"), "{}");
    ::close(fd);
}

TEST(Extractor, OutsideCorpusIsRefusedOrExtractedInsideTheTarget)
{
    // The outside samples (see tests/data/README.md).
    const std::string corpus = std::string(SETUP_TEST_DATA_DIR) + "/archives";
    std::vector<std::string> archives;
    // A missing corpus directory leaves the list empty, which the ASSERT below reports.
    if (fs::is_directory(corpus))
        for (auto& e : fs::recursive_directory_iterator(corpus))
            if (e.is_regular_file() && e.path().extension() == ".zip") archives.push_back(e.path().string());
    // Sorted so the archives run in a stable order.
    std::sort(archives.begin(), archives.end());
    ASSERT_FALSE(archives.empty()) << "no sample archives under " << corpus;

    Sandbox sb;
    // The binary_search below needs this listing to be in sorted order.
    auto before = sb.ListTree();
    for (auto& archive : archives) {
        SCOPED_TRACE(archive);
        // Clears what the previous archive left behind, so each archive starts from the same
        // state.
        fs::remove_all(sb.HostPath("/opt/target"));
        fs::remove_all(sb.Root() + "/tmp");
        std::string outcome = "/opt/outcome";  // /tmp is private in the child
        // The result is written to a file inside the namespace because the host side can only read
        // it back through the sandbox.
        sb.RunInNamespace(
            [&] {
                std::string result;
                try {
                    Extractor::ExtractZip(archive, "/opt/target", true);
                    result = "extracted";
                } catch (const ZipEntryRefusedError& e) {
                    result = std::string("refused ") + e.what();
                    EXPECT_EQ(e.Archive(), archive);
                } catch (const ZipFormatError& e) {
                    result = std::string("damaged ") + e.what();
                    EXPECT_NE(result.find(archive), std::string::npos) << result;
                } catch (const std::system_error& e) {
                    result = std::string("io ") + e.what();
                }
                // One line naming the outcome, prefixed by its kind: extracted, refused, damaged
                // or io.
                std::ofstream(outcome) << result;
            },
            NamespaceOptions{true, 30});
        // Read back on the host side once the callback has run.
        std::string result = sb.ReadFile(outcome);
        // Empty means no outcome was recorded for this archive.
        EXPECT_FALSE(result.empty());
        // Whatever happened, nothing appeared outside the target.
        auto after = sb.ListTree();
        std::vector<std::string> added;
        // New paths, apart from the outcome file, tmp and anything under opt/target; rfind(x, 0)
        // == 0 tests for a prefix.
        for (auto& p : after)
            if (!std::binary_search(before.begin(), before.end(), p) && p != "opt/outcome" && p != "tmp" &&
                p.rfind("opt/target", 0) != 0)
                added.push_back(p);
        EXPECT_TRUE(added.empty()) << "outside the target: " << Support::Text::Join(added, ", ");
        // Every file in the target is a whole entry; nothing half-written.
        std::string target = sb.HostPath("/opt/target");
        // A target that was never created has nothing further to check.
        if (!fs::exists(target)) continue;
        for (auto& e : fs::recursive_directory_iterator(target)) {
            std::string name = e.path().filename().string();
            // Files named with this prefix are temporary files that should not survive the run.
            EXPECT_NE(name.rfind(".zx-", 0), 0u) << "temporary file left: " << e.path();
            // symlink_status does not follow the link, so a link is seen as a link.
            EXPECT_FALSE(fs::is_symlink(e.symlink_status())) << "link written: " << e.path();
        }
        // A refusal comes before the first write.
        if (result.rfind("refused", 0) == 0) {
            // Unlike other outcomes, a refusal must leave the target empty.
            EXPECT_TRUE(fs::is_empty(target)) << result;
        }
    }
}

TEST(Extractor, ADamagedEntryLeavesNothingUnderItsName)
{
    TempDir dir;
    std::string zip = dir.Path() + "/crc.zip";
    // 1000 'A's followed by "TAIL"; stored, so these bytes appear verbatim in the archive.
    auto bad = ZipFile("bad.txt", std::string(1000, 'A') + "TAIL");
    bad.Store = true;
    WriteZip(zip, {ZipFile("good.txt", "fine"), bad});
    // Exactly one occurrence is patched, in the data itself; the CRC is left as written, so the
    // entry no longer matches it.
    ASSERT_EQ(PatchBytes(zip, "AAAATAIL", "AAAAXXXX"), 1);
    // Run with one worker and with four.
    for (unsigned workers : {1u, 4u}) {
        std::string target = dir.Path() + "/t" + std::to_string(workers);
        ExtractOptions options;
        options.Workers = workers;
        EXPECT_THROW(Extractor::ExtractZip(zip, target, true, options), ZipFormatError);
        // The damaged entry leaves no file under its name.
        EXPECT_FALSE(fs::exists(target + "/bad.txt"));
        // Only the sound entry remains in the target.
        for (auto& e : fs::directory_iterator(target)) EXPECT_EQ(e.path().filename(), "good.txt");
        // Over an existing file the old content stays.
        std::ofstream(target + "/bad.txt") << "old";
        EXPECT_THROW(Extractor::ExtractZip(zip, target, true, options), ZipFormatError);
        // The damaged data is never moved over the existing file.
        EXPECT_EQ(ReadWholeFile(target + "/bad.txt"), "old");
        // No temporary file survives the failure.
        for (auto& e : fs::directory_iterator(target)) EXPECT_NE(e.path().filename().string().rfind(".zx-", 0), 0u);
    }
}

// A disk that fills part-way (a small file system of this test's own mount
// namespace) names the file whose write failed: a new name, and one written
// aside to replace an existing file.
TEST(Extractor, AFullDiskNamesTheFileItWasWriting)
{
    TempDir dir;
    const std::string zip = dir.Path() + "/p.zip";
    // The small file fits on the 64 KiB mount; the 256 KiB one cannot.
    WriteZip(zip, {ZipFile("a/small.txt", "s"), ZipFile("a/big.bin", std::string(256 * 1024, 'x'))});
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "replacing" : "new");
        const fs::path target = dir.Path() + (overwrite ? "/over" : "/new");
        fs::create_directories(target);
        // Mounting needs the privilege to mount; the file system is local to this test's mount
        // namespace.
        ASSERT_EQ(::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=64k"), 0) << "cannot mount a small file system";
        // Detaches the mount at the end of each iteration, and on any early exit.
        struct Unmount {
            fs::path at;
            ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
        } unmount{target};
        // For the replacing run an old file is planted, so the bytes go to a file beside it.
        if (overwrite) {
            fs::create_directories(target / "a");
            std::ofstream(target / "a/big.bin") << "old";
        }
        ExtractOptions options;
        // One worker, so entries are written in order and the error is raised by the large one.
        options.Workers = 1;
        try {
            Extractor::ExtractZip(zip, target.string(), overwrite, options);
            ADD_FAILURE() << "a full disk went unnoticed";
        } catch (const std::system_error& e) {
            // Even when replacing, the message names the final path and not the file written
            // beside it.
            EXPECT_EQ(std::string(e.what()),
                      "write of '" + (target / "a/big.bin").string() + "': No space left on device");
        }
    }
}
