/*
 * Exercises FrameworkPayloadMaterializer's two static steps: ReadPayloadLayout, which pulls an
 * optional payloadLayout object out of a manifest file, and Materialize, which unpacks the .nupkg
 * files a layout names from a package directory into a binaries root. Each table case runs in its
 * own TempDir and gathers progress lines through a lambda sink, so expected output is checked by
 * substring. A non-empty refusal marks a case that must throw FrameworkPayloadException with a
 * message containing that text; the case's other fields then go unchecked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Orvantis.Common/InstanceLayout/FrameworkPayloadMaterializer.h"
#include "support/TempDir.h"
#include "support/ZipWriter.h"

namespace fs = std::filesystem;
using namespace Orvantis::Common::InstanceLayout;
using TestSupport::ZipFile;
using TestSupport::ZipFixtureEntry;

namespace {

// Reads the file as raw bytes so that binary fixture contents compare exactly.
std::string Get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Matches substrings, so expected lines may be fragments such as "(3 files, 18 bytes, 2 marked
// executable)".
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// The literal is split after "\x7f" so the hex escape ends there instead of also taking the
// following E, which is a hex digit; the explicit 7 keeps all seven bytes.
const std::string Elf = std::string("\x7f" "ELF\x02\x01\x01", 7);

}  // namespace

TEST(FrameworkPayloadMaterializerTest, ReadPayloadLayout) {
    struct Case {
        const char* name;
        std::string manifest;
        bool present;
        // The "schema as text" row shows a string schemaVersion reading as 0 while the layout is
        // still present. The "other case" row shows that members match regardless of letter case,
        // and that a numeric id reads as an empty id rather than being refused.
        int schema;
        std::vector<std::string> ids;
        std::string warning;  // expected in the lines; empty: no line at all
        // When non-empty, the call must throw with this text in its message; the other
        // expectations are skipped.
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"absent", R"({"version":"1"})", false, 0, {}, "", ""},
        {"null", R"({"payloadLayout":null})", false, 0, {}, "", ""},
        {"not json", "{oops", false, 0, {}, "[warn] Could not read payloadLayout from '", ""},
        {"array", R"({"payloadLayout":[]})", false, 0, {}, "", "has a payloadLayout that is a JSON Array, not an object."},
        {"schema 2", R"({"payloadLayout":{"schemaVersion":2,"entries":[{"id":"A","version":"1","target":"t"}]}})", true,
         2, {"A"}, "[warn] payloadLayout.schemaVersion is 2; this build implements 1.", ""},
        {"schema as text", R"({"payloadLayout":{"schemaVersion":"1","entries":[]}})", true, 0, {}, "", ""},
        {"other case", R"({"PayloadLayout":{"SchemaVersion":1,"Entries":[{"ID":"A","Version":"1"},{"id":7}]}})", true, 1,
         {"A", ""}, "", ""},
        {"entries object", R"({"payloadLayout":{"entries":{}}})", false, 0, {}, "", "has payloadLayout.entries as a JSON Object, not an array."},
        {"entry number", R"({"payloadLayout":{"entries":[1]}})", false, 0, {}, "", "has a non-object entry in payloadLayout.entries."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The temporary stream is destroyed, and so flushed, at the end of this statement, before
        // the manifest is read.
        std::ofstream(dir / "manifest.json") << c.manifest;
        std::vector<std::string> lines;
        auto sink = [&](const std::string& l) { lines.push_back(l); };
        if (!c.refusal.empty()) {
            try {
                FrameworkPayloadMaterializer::ReadPayloadLayout((dir / "manifest.json").string(), sink);
                ADD_FAILURE() << "no refusal";
            } catch (const FrameworkPayloadException& e) {
                EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            }
            continue;
        }
        auto layout = FrameworkPayloadMaterializer::ReadPayloadLayout((dir / "manifest.json").string(), sink);
        // A mismatch here ends the whole test, not just this case.
        ASSERT_EQ(layout.has_value(), c.present);
        if (layout) {
            EXPECT_EQ(layout->SchemaVersion, c.schema);
            std::vector<std::string> ids;
            for (const auto& e : layout->Entries) ids.push_back(e.Id);
            EXPECT_EQ(ids, c.ids);
        }
        // An empty warning demands silence: "absent" and "null", for example, must log no line at
        // all.
        if (c.warning.empty()) EXPECT_TRUE(lines.empty());
        else EXPECT_TRUE(Contains(lines, c.warning));
    }
    // A missing file and a blank path both yield no layout instead of throwing.
    EXPECT_FALSE(FrameworkPayloadMaterializer::ReadPayloadLayout("/nonexistent/manifest.json"));
    EXPECT_FALSE(FrameworkPayloadMaterializer::ReadPayloadLayout(" "));
}

// One table over generated packages: where their files land, what is
// counted and reported, and what is refused.
TEST(FrameworkPayloadMaterializerTest, Materialize) {
    // The file name is looked up in the pkgs directory; "p.1.0.NUPKG" is still found for id P,
    // version 1.0.
    struct Package {
        std::string file;
        std::vector<ZipFixtureEntry> entries;
    };
    // Rows are id, version and target; an empty target is reported as "<binaries root>".
    struct Case {
        const char* name;
        std::vector<Package> packages;
        std::vector<FrameworkPayloadLayoutEntry> rows;
        std::map<std::string, std::string> expected;  // file below Binaries -> bytes
        int files, collisions, executables;
        std::vector<std::string> lines;
        std::string refusal;
    };
    // Worked totals: the first case writes A.dll from lib and then from tools ("lib" 3 + "tools" 5
    // = 8 bytes, 1 collision, the tools content kept). The second takes every framework folder in
    // order, so netstandard2.0's "ns" replaces net8.0's "8". It accepts the upper-case,
    // backslashed LIB path and skips the ../../evil entry, counting 4 files of 1+2+1+1 = 5 bytes.
    // The third counts 7+3+8 = 18 bytes.
    const std::vector<Case> cases = {
        {"lib and tools write one file twice",
         {{"P.1.0.nupkg", {ZipFile("P.nuspec", "<x/>"), ZipFile("lib/net8.0/A.dll", "lib"), ZipFile("tools/net8.0/A.dll", "tools")}}},
         {{"P", "1.0", ""}}, {{"A.dll", "tools"}}, 2, 1, 0,
         {"[warn] Payload collision: 'P' overwrites 'A.dll' already written by 'P'.",
          "Materialized 'P' 1.0 -> <binaries root> (2 files, 8 bytes)",
          "Payload layout materialized: 1 package(s), 2 file(s), 8 byte(s), 1 collision(s)."},
         ""},
        {"every framework folder, later entry wins",
         {{"P.1.0.nupkg", {ZipFile("lib/net8.0/A.dll", "8"), ZipFile("lib/netstandard2.0/A.dll", "ns"),
                           ZipFile("lib/net8.0/sub/B.dll", "b"), ZipFile("lib/net8.0/../../evil", "x"),
                           ZipFile("LIB\\net8.0\\C.dll", "c")}}},
         {{"P", "1.0", "/Application Service/"}},
         {{"Application Service/A.dll", "ns"}, {"Application Service/sub/B.dll", "b"}, {"Application Service/C.dll", "c"}},
         4, 1, 0, {"Materialized 'P' 1.0 -> /Application Service/ (4 files, 5 bytes)"}, ""},
        {"native programs and short files",
         {{"p.1.0.NUPKG", {ZipFile("tools/net8.0/tool", Elf), ZipFile("tools/net8.0/tiny", "\x7f" "EL"),
                           ZipFile("lib/net8.0/mach", "\xcf\xfa\xed\xfe....")}}},
         {{"P", "1.0", "bin"}}, {{"bin/tool", Elf}, {"bin/tiny", "\x7f" "EL"}}, 3, 0, 2,
         {"(3 files, 18 bytes, 2 marked executable)"}, ""},
        {"content only",
         {{"E.2.nupkg", {ZipFile("E.nuspec", "<x/>"), ZipFile("content/readme.txt", "r")}}},
         {{"E", "2", "e"}}, {}, 0, 0, 0,
         {"[warn] Package 'E' 2 carried no lib/{tfm} or tools/{tfm} content, so nothing was written to 'e'."}, ""},
        {"target outside", {{"P.1.nupkg", {ZipFile("lib/net8.0/A.dll", "a")}}}, {{"P", "1", "../x"}}, {}, 0, 0, 0, {},
         "Payload layout target for package 'P' ('../x') resolves outside the category binaries root '"},
        {"target outside by letter case", {{"P.1.nupkg", {ZipFile("lib/net8.0/A.dll", "a")}}},
         {{"P", "1", "../BINARIES/x"}}, {}, 0, 0, 0, {}, "resolves outside the category binaries root"},
        {"entry outside", {{"P.1.nupkg", {ZipFile("lib/net8.0//tmp/evil", "a")}}}, {{"P", "1", ""}}, {}, 0, 0, 0, {},
         "Package 'P' contains entry 'lib/net8.0//tmp/evil' which would be written outside the category binaries root"},
        {"id that is a path", {}, {{"../../x", "1", ""}}, {}, 0, 0, 0, {}, "id='../../x'"},
        {"no version", {}, {{"P", " ", "t"}}, {}, 0, 0, 0, {},
         "Payload layout carries an entry with no id or no version (id='P', version=' ', target='t')."},
        {"missing package", {{"Q.1.nupkg", {}}}, {{"P", "1", ""}}, {}, 0, 0, 0, {},
         "Payload layout declares package 'P' 1 for target '<binaries root>', but 'P.1.nupkg' is not present in '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "pkgs");
        // Only the packages are written here; Binaries is left for Materialize to create.
        for (const auto& p : c.packages) TestSupport::WriteZip((dir / "pkgs" / p.file).string(), p.entries);
        const auto binaries = dir / "Binaries";
        std::vector<std::string> lines;
        auto sink = [&](const std::string& l) { lines.push_back(l); };
        // Every case uses schema version 1, so only the rows vary.
        FrameworkPayloadLayout layout{1, c.rows};
        if (!c.refusal.empty()) {
            try {
                FrameworkPayloadMaterializer::Materialize((dir / "pkgs").string(), binaries.string(), layout, sink);
                ADD_FAILURE() << "no refusal";
            } catch (const FrameworkPayloadException& e) {
                EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            }
            // After a refusal, nothing may exist where the escaping paths lead: "../x" and
            // "../BINARIES/x" taken from Binaries resolve to dir/x and dir/BINARIES, and the
            // doubled-slash entry points at /tmp/evil.
            EXPECT_FALSE(fs::exists(dir / "x"));
            EXPECT_FALSE(fs::exists(dir / "BINARIES"));
            EXPECT_FALSE(fs::exists("/tmp/evil"));
            continue;
        }
        auto r = FrameworkPayloadMaterializer::Materialize((dir / "pkgs").string(), binaries.string(), layout, sink);
        // Each success row declares exactly one package.
        EXPECT_FALSE(r.NothingToMaterialize);
        EXPECT_EQ(r.PackagesMaterialized, 1);
        EXPECT_EQ(r.FilesWritten, c.files);
        EXPECT_EQ(r.Collisions, c.collisions);
        EXPECT_EQ(r.NativeExecutables, c.executables);
        for (const auto& [file, bytes] : c.expected) EXPECT_EQ(Get(binaries / file), bytes) << file;
        for (const auto& l : c.lines) EXPECT_TRUE(Contains(lines, l)) << l;
        // No entry named evil may appear in the case's directory.
        EXPECT_FALSE(fs::exists(dir / "evil"));
        // Only the "native programs" case has executables. Its files sit under bin, where tool and
        // mach must be 0755 and tiny, which holds only three bytes, stays 0644.
        if (c.executables > 0) {
            EXPECT_EQ(fs::status(binaries / "bin/tool").permissions(), fs::perms(0755));
            EXPECT_EQ(fs::status(binaries / "bin/mach").permissions(), fs::perms(0755));
            EXPECT_EQ(fs::status(binaries / "bin/tiny").permissions(), fs::perms(0644));
        }
    }
}

// Covers the early exits: no layout, an empty layout, a blank binaries root and a missing package
// directory.
TEST(FrameworkPayloadMaterializerTest, NothingToMaterializeAndMissingSources) {
    TempDir dir;
    std::vector<std::string> lines;
    auto sink = [&](const std::string& l) { lines.push_back(l); };
    const auto binaries = (dir / "Binaries").string();
    // With no layout, or with a layout of zero entries, Materialize reports NothingToMaterialize
    // without reading the empty package source or creating Binaries. It logs one line per call,
    // and those lines are checked below by prefix.
    EXPECT_TRUE(FrameworkPayloadMaterializer::Materialize("", binaries, std::nullopt, sink).NothingToMaterialize);
    EXPECT_TRUE(FrameworkPayloadMaterializer::Materialize("", binaries, FrameworkPayloadLayout{3, {}}, sink).NothingToMaterialize);
    EXPECT_FALSE(fs::exists(binaries));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Payload layout: manifest declares no payloadLayout member", 0), 0u);
    EXPECT_EQ(lines[1].rfind("Payload layout: declared (schemaVersion 3) with 0 entries", 0), 0u);
    // A blank binaries root is rejected with invalid_argument even when there is no layout to act
    // on.
    EXPECT_THROW(FrameworkPayloadMaterializer::Materialize("", " ", std::nullopt), std::invalid_argument);
    try {
        FrameworkPayloadMaterializer::Materialize((dir / "none").string(), binaries,
                                                  FrameworkPayloadLayout{1, {{"P", "1", ""}}});
        ADD_FAILURE() << "no refusal";
    } catch (const FrameworkPayloadException& e) {
        // rfind(..., 0) == 0 tests that the message starts with this text, which names the full
        // path of the missing directory.
        EXPECT_EQ(std::string(e.what()).rfind("Payload layout declares 1 package(s) to unpack, but the package source "
                                              "directory does not exist: '" + (dir / "none").string() + "'.", 0),
                  0u);
    }
}
