// Framework version tags, their parsing, the assembly reader and the
// resolution of an instance's version from its tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Orvantis.Common/FrameworkVersion/AssemblyMetadataReader.h"
#include "Orvantis.Common/FrameworkVersion/FrameworkVersionSource.h"
#include "Orvantis.Common/FrameworkVersion/InstallTree.h"
#include "support/TempDir.h"
#include "support/TreeFiles.h"
#include "support/TinyPe.h"

using namespace Orvantis::Common::FrameworkVersion;
using TestSupport::TinyPeOptions;
namespace fs = std::filesystem;

namespace {

// Thin alias for the support helper, so that tree files and assemblies are written the same way in
// the tests below.
void Write(const fs::path& path, const std::string& text) { TestSupport::WriteTreeFile(path, text); }

// Creates the parent directories first, so that nested package paths such as
// gate/2.0.0/lib/net10.0 exist before the tiny PE image is written into them.
void WriteAssembly(const fs::path& path, const TinyPeOptions& options) {
    fs::create_directories(path.parent_path());
    TestSupport::WriteTinyPeFile(path.string(), options);
}

// Builds PE options in which only the informational version is set and every other field keeps its
// default.
TinyPeOptions Informational(const std::string& version) {
    TinyPeOptions o;
    o.InformationalVersion = version;
    return o;
}

}  // namespace

// Text pads the minor number to two digits, so (1,2,3) becomes "v1.02.3" while 12 stays "v1.12.3".
// Unknown is one shared instance, as the address check shows. It has an empty Text but prints
// "unknown".
TEST(FrameworkVersionTag, TextOrderAndUnknown) {
    const FrameworkVersionTag a(1, 2, 3, FrameworkVersionOrigin::Assembly);
    EXPECT_EQ(a.Text(), "v1.02.3");
    EXPECT_EQ(FrameworkVersionTag(1, 12, 3, FrameworkVersionOrigin::None).ToString(), "v1.12.3");
    const auto& unknown = FrameworkVersionTag::Unknown();
    EXPECT_FALSE(unknown.IsKnown());
    EXPECT_EQ(unknown.Text(), "");
    EXPECT_EQ(unknown.ToString(), "unknown");
    EXPECT_EQ(&unknown, &FrameworkVersionTag::Unknown());

    // Unknown sorts below even v0.00.0, so a zero version still counts as known. A null argument
    // compares like Unknown: Unknown against null gives 0, and a known tag against null gives 1.
    const FrameworkVersionTag zero(0, 0, 0, FrameworkVersionOrigin::MarkerFile);
    EXPECT_LT(unknown.CompareTo(zero), 0);
    EXPECT_GT(zero.CompareTo(unknown), 0);
    EXPECT_EQ(unknown.CompareTo(unknown), 0);
    EXPECT_EQ(unknown.CompareTo(nullptr), 0);
    EXPECT_EQ(zero.CompareTo(nullptr), 1);
    // Numbers compare as numbers, major first; the origin takes no part.
    EXPECT_LT(FrameworkVersionTag(1, 9, 9, {}).CompareTo(FrameworkVersionTag(2, 0, 0, {})), 0);
    // Minor 9 against 10 checks that the parts compare as integers and not as text, which would
    // put "10" before "9".
    EXPECT_LT(FrameworkVersionTag(1, 9, 0, {}).CompareTo(FrameworkVersionTag(1, 10, 0, {})), 0);
    // Equal numbers with different origins compare as 0.
    EXPECT_EQ(a.CompareTo(FrameworkVersionTag(1, 2, 3, FrameworkVersionOrigin::MarkerFile)), 0);
}

TEST(FrameworkVersionTag, ParseRules) {
    // The table covers these rules. The leading "v" is optional and matched in either case.
    // Whitespace may surround the string and each dot. Missing parts become zero, so "v2.5" gives
    // v2.05.0. A fourth part and anything after "+" are dropped. Each part must fit a signed
    // 32-bit int, so 2147483647 is accepted and 2147483648 is refused. Signs, empty parts, letters
    // and whitespace inside a number all fail.
    struct Case {
        std::string text;
        std::string expected;  // "" for a failed parse
    } cases[] = {
        {"v2.5", "v2.05.0"},
        {"3.1.4.9+abc", "v3.01.4"},
        {"V10.20.30", "v10.20.30"},
        {" 7 ", "v7.00.0"},
        {"1 . 2 . 3", "v1.02.3"},
        {"2147483647.0.1", "v2147483647.00.1"},
        {"2147483648.0.0", ""},  // beyond 32 bits
        {"1.99999999999.0", ""},
        {"1.x.2", ""},
        {"1..2", ""},
        {"-1.0.0", ""},
        {"+1.0.0", ""},
        {"1.2 3.4", ""},
        {"v", ""},
        {"", ""},
        {"  ", ""},
    };
    for (const auto& c : cases) {
        // The tag starts as Unknown, and a failed parse must leave it with an empty Text.
        FrameworkVersionTag tag = FrameworkVersionTag::Unknown();
        const bool ok = FrameworkVersionSource::TryParse(c.text, FrameworkVersionOrigin::MarkerFile, tag);
        EXPECT_EQ(ok, !c.expected.empty()) << c.text;
        EXPECT_EQ(tag.Text(), c.expected) << c.text;
        if (ok) {
            // On success the origin passed to TryParse is carried into the tag.
            EXPECT_EQ(tag.Origin(), FrameworkVersionOrigin::MarkerFile);
        }
    }
    // Everything from the first "+" is cut, so "1.2.3+a+b" gives "1.2.3" and not "1.2.3+a".
    EXPECT_EQ(FrameworkVersionSource::StripBuildMetadata("1.2.3+a+b"), "1.2.3");

    // Unversioned builds, after the build metadata is gone.
    for (const char* unversioned : {"1.0.0", "1.0.0.0", "1.0.0+sha.1", " 1.0.0 ", ""})
        EXPECT_FALSE(FrameworkVersionSource::FromInformationalVersion(unversioned, FrameworkVersionOrigin::Assembly)
                         .IsKnown())
            << unversioned;
    // In the loop above, 1.0.0 counts as unversioned in every spelling shown: with a fourth zero
    // part, with build metadata, with surrounding spaces, and also the empty string. A real
    // version such as 2.3.1 keeps its numbers once the "+sha.abc" suffix is stripped.
    auto tag = FrameworkVersionSource::FromInformationalVersion("2.3.1+sha.abc", FrameworkVersionOrigin::Assembly);
    EXPECT_EQ(tag.Text(), "v2.03.1");
    EXPECT_EQ(tag.Origin(), FrameworkVersionOrigin::Assembly);
    // Only the exact 1.0.0 triple is unversioned; 1.0.1 is a real version.
    EXPECT_EQ(FrameworkVersionSource::FromInformationalVersion("1.0.1", FrameworkVersionOrigin::Assembly).Text(),
              "v1.00.1");
}

TEST(AssemblyMetadataReader, ReadsTheInformationalVersionElseTheAssemblyVersion) {
    TinyPeOptions both;
    both.AssemblyVersion = {9, 8, 7, 6};
    both.FileVersion = "5.5.5.5";
    both.InformationalVersion = "2.3.1+sha.abc";
    EXPECT_EQ(AssemblyMetadataReader::ReadProductVersion(TestSupport::WriteTinyPe(both).Bytes), "2.3.1+sha.abc");

    TinyPeOptions onlyFileVersion;
    onlyFileVersion.AssemblyVersion = {3, 2, 1, 0};
    onlyFileVersion.FileVersion = "5.5.5.5";
    EXPECT_EQ(AssemblyMetadataReader::ReadProductVersion(TestSupport::WriteTinyPe(onlyFileVersion).Bytes), "3.2.1.0");

    // Input that is no PE image, or is empty, yields nullopt rather than throwing.
    EXPECT_EQ(AssemblyMetadataReader::ReadProductVersion("not an assembly"), std::nullopt);
    EXPECT_EQ(AssemblyMetadataReader::ReadProductVersion(""), std::nullopt);
}

// Every prefix shorter than the whole image must give nullopt, so each read in the reader has to
// be bounds-checked against the input.
TEST(AssemblyMetadataReader, TruncatedOrCorruptFilesGiveNoVersion) {
    TinyPeOptions options = Informational("2.3.1");
    options.FileVersion = "4.4.4.4";
    const auto pe = TestSupport::WriteTinyPe(options);
    ASSERT_EQ(AssemblyMetadataReader::ReadProductVersion(pe.Bytes), "2.3.1");

    // Cut at every length, structure boundaries included.
    for (size_t length = 0; length < pe.Bytes.size(); ++length)
        EXPECT_EQ(AssemblyMetadataReader::ReadProductVersion(pe.Bytes.substr(0, length)), std::nullopt) << length;
    // Structures maps structure names to their start offsets. "end" is skipped because cutting
    // there keeps the whole image, which parses.
    for (const auto& [name, at] : pe.Structures)
        if (name != "end") {
            EXPECT_EQ(AssemblyMetadataReader::ReadProductVersion(pe.Bytes.substr(0, at)), std::nullopt) << name;
        }

    // Offsets that point outside the file or their stream.
    struct Corruption {
        const char* field;
        uint32_t value;
        unsigned width;
    } corruptions[] = {
        {"e_lfanew", 0xFFFFFFF0u, 4},        {"e_lfanew", 0x10, 4},
        {"cli rva", 0x9000, 4},              {"cli rva", 0xFFFFFFFFu, 4},
        {"metadata rva", 0x1000, 4},         {"metadata rva", 0x2000 + 0xFFF0, 4},
        {"tables offset", 0xFFFFFF00u, 4},   {"strings offset", 0x7FFFFFF0u, 4},
        {"blob offset", 0xFFFFFFF8u, 4},     {"attribute value index", 0x7FFF, 2},
        {"attribute type name", 0xFFFF, 2},
    };
    for (const auto& c : corruptions) {
        std::string bytes = pe.Bytes;
        const size_t at = pe.Fields.at(c.field);
        // Stores the value little-endian over the width. For example, 0x7FFF with width 2 writes
        // the bytes 0xFF then 0x7F.
        for (unsigned i = 0; i < c.width; ++i) bytes[at + i] = char(c.value >> (8 * i) & 0xFF);
        // Each corruption on its own, applied to an otherwise valid copy, must make the read fail.
        EXPECT_EQ(AssemblyMetadataReader::ReadProductVersion(bytes), std::nullopt) << c.field << " " << c.value;
    }
}

TEST(FrameworkVersionSource, ResolvesAnInstanceFromItsTree) {
    TempDir tmp;
    const fs::path r = tmp / "inst";
    const fs::path gate = r / "Version/Current/Nugets/NugetLibs/Orvantis.Gate";
    // Resolves afresh on every call, so each expectation sees the tree as it stands at that point.
    const auto resolve = [&] { return FrameworkVersionSource::ResolveInstance(r.string()); };

    // Nothing there.
    EXPECT_FALSE(resolve().IsKnown());
    // An empty root path resolves to Unknown as well.
    EXPECT_FALSE(FrameworkVersionSource::ResolveInstance("").IsKnown());

    // The last line source: the first non-blank line of active-framework.txt.
    Write(r / "Version/active-framework.txt", "\n  \nv4.00.1\n");
    // Leading blank and whitespace-only lines are skipped.
    EXPECT_EQ(resolve().Text(), "v4.00.1");
    EXPECT_EQ(resolve().Origin(), FrameworkVersionOrigin::ActiveFrameworkFile);
    Write(r / "Version/active-framework.txt", "\nnot-a-version\nv4.00.1\n");
    // Only the first non-blank line is used. An unparsable one makes the result unknown even
    // though a valid version follows it.
    EXPECT_FALSE(resolve().IsKnown());

    // The marker file, by its exact member name.
    Write(r / "Version/framework.version", R"({"Version":"v3.00.0"})");
    // The member name is case-sensitive: "Version" with a capital V is not read.
    EXPECT_FALSE(resolve().IsKnown());
    Write(r / "Version/framework.version", R"({"version":"v1.07.2"})");
    // With a lowercase "version" member, the marker now decides the result over
    // active-framework.txt.
    auto marker = resolve();
    EXPECT_EQ(marker.Major(), 1);
    EXPECT_EQ(marker.Minor(), 7);
    EXPECT_EQ(marker.Revision(), 2);
    EXPECT_EQ(marker.Text(), "v1.07.2");
    EXPECT_EQ(marker.Origin(), FrameworkVersionOrigin::MarkerFile);

    // An unversioned anchor falls through to the marker.
    WriteAssembly(gate / "1.0.0/lib/net10.0/Orvantis.Gate.dll", Informational("1.0.0"));
    // The 1.0.0 assembly parses as unversioned, so resolution continues to the marker.
    EXPECT_EQ(resolve().Text(), "v1.07.2");

    // The highest anchor below the package wins over the markers.
    WriteAssembly(gate / "1.4.0/lib/net10.0/Orvantis.Gate.dll", Informational("1.4.0"));
    WriteAssembly(gate / "2.0.0/lib/net10.0/Orvantis.Gate.dll", Informational("2.0.0+build.5"));
    // Of 1.0.0, 1.4.0 and 2.0.0+build.5, the highest wins with its metadata stripped, and it
    // outranks the marker's v1.07.2.
    EXPECT_EQ(resolve().Text(), "v2.00.0");
    EXPECT_EQ(resolve().Origin(), FrameworkVersionOrigin::Assembly);

    // A "v1" directory is the only one searched.
    WriteAssembly(gate / "v1/Orvantis.Gate.dll", Informational("2.3.1+sha.abc"));
    // The assembly sits directly inside the v1 directory, with no lib/net10.0 level, and its
    // version is the one reported.
    EXPECT_EQ(resolve().Text(), "v2.03.1");
}

TEST(FrameworkVersionSource, LegacyFrameworkPayloadsAndUnreadableAssemblies) {
    TempDir tmp;
    const fs::path r = tmp / "inst";
    TinyPeOptions plain;
    plain.AssemblyVersion = {3, 2, 1, 0};
    WriteAssembly(r / "Version/Current/Framework/a/Orvantis.Gate.dll", plain);
    WriteAssembly(r / "Version/Current/Framework/b/Orvantis.Gate.dll", Informational("3.1.0"));
    // Starts like a PE image but cannot be read; it is ignored rather than failing the resolution.
    Write(r / "Version/Current/Framework/c/Orvantis.Gate.dll", "MZ but nothing else");
    Write(r / "Version/framework.version", R"({"version":"v9.00.0"})");
    // v3.02.1 beats v3.01.0 from b. The assemblies take precedence over the marker even though the
    // marker's v9.00.0 is higher.
    EXPECT_EQ(FrameworkVersionSource::ResolveInstance(r.string()).Text(), "v3.02.1");

    EXPECT_FALSE(FrameworkVersionSource::ReadAssemblyFile((r / "Version/Current/Framework/c/Orvantis.Gate.dll").string())
                     .IsKnown());
    // A directory path and an empty path also give Unknown instead of an error.
    EXPECT_FALSE(FrameworkVersionSource::ReadAssemblyFile((r / "Version").string()).IsKnown());
    EXPECT_FALSE(FrameworkVersionSource::ReadAssemblyFile("").IsKnown());
    Write(r / "bad.version", "{not json");
    // Malformed JSON in a marker gives Unknown and does not throw.
    EXPECT_FALSE(FrameworkVersionSource::ReadMarkerFile((r / "bad.version").string()).IsKnown());
}

TEST(InstallTree, PathsAndPrivateTemporaryAreas) {
    // A blank instance name maps to the "Default" instance directory.
    const std::string r = InstallTree::InstanceRoot("/opt/o", " ");
    EXPECT_EQ(r, "/opt/o/Apps/Instance/Default");
    EXPECT_EQ(InstallTree::NugetLibsDir(r), r + "/Version/Current/Nugets/NugetLibs");
    EXPECT_EQ(InstallTree::LegacyFrameworkDir(r, "v1.00.0"), r + "/Version/Current/Framework/v1.00.0");
    EXPECT_EQ(InstallTree::BackupDir("/opt/o", "Web", "20260301120000123"), "/opt/o/.backup-Web-20260301120000123");
    // The stamp is 17 characters long, the same length as the stamp passed to BackupDir above.
    EXPECT_EQ(InstallTree::Stamp().size(), 17u);

    // Two areas for the same use are two new private directories.
    const std::string a = InstallTree::CreatePrivateTemporaryDirectory("framework");
    const std::string b = InstallTree::CreatePrivateTemporaryDirectory("framework");
    EXPECT_NE(a, b);
    for (const auto& dir : {a, b}) {
        // Only the owner may read, write or enter the directory, and the name is a fixed prefix
        // followed by the purpose.
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
        EXPECT_EQ(fs::path(dir).filename().string().rfind("orvantis-setup-framework-", 0), 0u) << dir;
        // Removed here so the test leaves nothing behind in the temporary area.
        fs::remove(dir);
    }
}
