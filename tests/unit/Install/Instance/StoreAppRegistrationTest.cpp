// An app's registration in "instance.json" and the site's "settings.xml".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "Setup.Core/Install/Instance/StoreAppInstaller.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"
#include "support/TreeFiles.h"

using Setup::Core::Install::StoreAppInstaller;
using Step = StoreAppInstaller::StoreAppInstallStepException;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The tests rely on this creating missing parent directories, for example the very first write
// under Applications/ROVadedu/1.2.0 and the writes to instance.json before any Version directory
// exists.
void Write(const fs::path& path, const std::string& text) { TestSupport::WriteTreeFile(path, text); }

std::string Read(const fs::path& path) { return TestSupport::ReadWholeFile(path.string()); }

// Json is ordered_json, so items() yields members in stored order; comparing the returned vector
// checks key order, not just which keys are present.
std::vector<std::string> Keys(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

// One sandboxed instance root per test, holding the paths where the installer is expected to put
// instance.json and the localhost settings.xml; progress lines from the installer collect in
// lines, so a test can assert a warning or that there was none.
struct Instance {
    TempDir tmp;
    fs::path root = tmp / "opt/Apps/Instance/Default";
    // instance.json and settings.xml are fixed paths below the root; a test that writes them
    // directly prepares the state the installer then reads.
    fs::path json = root / "Version/instance.json";
    fs::path settings = root / "Sites/localhost/settings.xml";
    std::vector<std::string> lines;
    // The lambda captures this, so the Instance must outlive any call given the sink; Upsert and
    // Ensure each build a fresh one.
    Support::ProgressSink Sink() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
    // The same string goes in as both names. The concurrency test shows entries are told apart by
    // the second argument: twenty distinct second arguments with a fixed third "d" give twenty
    // entries. The path test shows a third argument such as "../x" or "a/b" is refused.
    void Upsert(const std::string& app, const std::string& version) {
        StoreAppInstaller::UpsertInstanceJson(root.string(), app, app, version, Sink());
    }
    void Ensure(const std::string& app) { StoreAppInstaller::EnsureSettingsXmlApplicationItem(root.string(), app, Sink()); }
};

// Only the lowercase, hyphenated 36-character form matches; a generated PackageId must use it.
// kStamp expects UTC to the second with a trailing Z and no fraction.
const std::regex kGuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
const std::regex kStamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)");

}  // namespace

// Creating the file from nothing: three top-level members in this order, and a SolutionId read
// from Applications/<app>/<version>/app.xml, trimmed of blanks, stripped of braces and lowercased,
// even though it sits nested under Meta.
TEST(InstanceJson, CreatedWithOneEntryReadingTheSolutionIdFromAppXml) {
    Instance in;
    Write(in.root / "Applications/ROVadedu/1.2.0/app.xml",
          "<App><Meta><SolutionId>  {6F9619FF-8B86-D011-B42D-00C04FC964FF}  </SolutionId></Meta></App>");
    in.Upsert("ROVadedu", "1.2.0");
    const auto doc = Json::parse(Read(in.json));
    // Hash, then Solutions, then Services: the order is part of the format, not only the set of
    // keys.
    EXPECT_EQ(Keys(doc), (std::vector<std::string>{"Hash", "Solutions", "Services"}));
    EXPECT_EQ(doc["Hash"], "");
    EXPECT_EQ(doc["Services"], Json::array());
    ASSERT_EQ(doc["Solutions"].size(), 1u);
    const auto& entry = doc["Solutions"][0];
    EXPECT_EQ(Keys(entry), (std::vector<std::string>{"SolutionName", "OrganizationId", "SolutionId", "PackageId",
                                                     "PreviosVersion", "Version", "LastUpdate"}));
    EXPECT_EQ(entry["SolutionName"], "ROVadedu");
    EXPECT_EQ(entry["OrganizationId"], StoreAppInstaller::EmptyGuid);
    EXPECT_EQ(entry["SolutionId"], "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_TRUE(std::regex_match(entry["PackageId"].get<std::string>(), kGuid));
    // A fresh entry has no earlier version, so PreviosVersion is written as JSON null rather than
    // left out.
    EXPECT_EQ(entry["PreviosVersion"], nullptr);
    EXPECT_EQ(entry["Version"], "1.2.0");
    EXPECT_TRUE(std::regex_match(entry["LastUpdate"].get<std::string>(), kStamp)) << entry["LastUpdate"];
    // A SolutionId that was found produces no progress line; only the fallback below warns.
    EXPECT_TRUE(in.lines.empty());
    // Checks the raw text, not the parsed value, to pin the two-space indentation.
    EXPECT_NE(Read(in.json).find("\n  \"Solutions\": ["), std::string::npos) << "indented by two blanks";

    // Without a SolutionId the empty GUID is written, with a warning.
    in.Upsert("Workflow", "1.0.0");
    // No app.xml was written for Workflow, so the missing file itself counts as no SolutionId; the
    // new entry is appended after ROVadedu, at index 1.
    EXPECT_EQ(Json::parse(Read(in.json))["Solutions"][1]["SolutionId"], StoreAppInstaller::EmptyGuid);
    // The warning names the app in brackets and is the only line emitted by the second upsert.
    EXPECT_EQ(in.lines, (std::vector<std::string>{
                            "[Workflow] Warning: SolutionId not found in extracted app.xml \xE2\x80\x94 writing "
                            "Guid.Empty."}));
}

// Updating an existing file: unknown top-level and entry members keep their place, elements that
// are not objects or whose name is null are passed over, and the name match ignores case.
TEST(InstanceJson, UpdateKeepsPositionsAndMovesTheVersion) {
    Instance in;
    Write(in.json, R"({"Hash":"h","Extra":{"a":1},"Solutions":[7,{"SolutionName":null},
      {"SolutionName":"ROVadedu","Version":"1.0.0","Custom":true,"SolutionId":"s","OrganizationId":"o",
       "PackageId":"p","PreviosVersion":"0.9.0"}],"Services":[1]})");
    // "rovadedu" matches the third element, "ROVadedu"; the 7 and the null-named object are left
    // alone, so the array stays at three elements.
    in.Upsert("rovadedu", "2.0.0");
    auto doc = Json::parse(Read(in.json));
    EXPECT_EQ(Keys(doc), (std::vector<std::string>{"Hash", "Extra", "Solutions", "Services"}));
    EXPECT_EQ(doc["Extra"], Json::parse(R"({"a":1})"));
    ASSERT_EQ(doc["Solutions"].size(), 3u);
    const auto entry = doc["Solutions"][2];
    // Existing keys keep their order; LastUpdate, absent before, is appended at the end.
    EXPECT_EQ(Keys(entry), (std::vector<std::string>{"SolutionName", "Version", "Custom", "SolutionId",
                                                     "OrganizationId", "PackageId", "PreviosVersion", "LastUpdate"}));
    // The stored name keeps its original casing rather than the casing passed in.
    EXPECT_EQ(entry["SolutionName"], "ROVadedu");
    // The old Version moves into PreviosVersion: "1.0.0" replaces the earlier "0.9.0", and "2.0.0"
    // becomes the Version.
    EXPECT_EQ(entry["PreviosVersion"], "1.0.0");
    EXPECT_EQ(entry["Version"], "2.0.0");
    // SolutionId "s" and OrganizationId "o" are kept although they are not GUIDs, while PackageId
    // "p" is replaced by a freshly generated GUID.
    EXPECT_EQ(entry["SolutionId"], "s");
    EXPECT_EQ(entry["OrganizationId"], "o");
    EXPECT_TRUE(std::regex_match(entry["PackageId"].get<std::string>(), kGuid));

    const std::string firstPackage = entry["PackageId"];
    // A second update chains the same way: 2.0.0 moves to PreviosVersion and PackageId changes
    // again, so a PackageId belongs to one update, not to the app.
    in.Upsert("ROVADEDU", "2.1.0");
    doc = Json::parse(Read(in.json));
    EXPECT_EQ(doc["Solutions"][2]["PreviosVersion"], "2.0.0");
    EXPECT_NE(doc["Solutions"][2]["PackageId"], firstPackage);
    EXPECT_EQ(doc["Solutions"].size(), 3u);

    // "Solutions" that is not an array becomes one.
    Write(in.json, R"({"Hash":"","Solutions":{"x":1}})");
    // The object {"x":1} is dropped and replaced by an array holding only the Management entry.
    in.Upsert("Management", "1.0.0");
    doc = Json::parse(Read(in.json));
    ASSERT_TRUE(doc["Solutions"].is_array());
    EXPECT_EQ(doc["Solutions"].size(), 1u);
}

// Each bad file must throw and leave its bytes untouched. Only JSON that parses to something other
// than an object gives the step exception with the fixed text; broken JSON, a numeric SolutionName
// (unlike the null name skipped in the update test) or a non-string Version on the matching entry
// raise some other std::exception.
TEST(InstanceJson, FailuresLeaveTheFileAsItWas) {
    Instance in;
    struct Case {
        std::string text;
        bool stepFailure;
    } cases[] = {
        {"null", true},
        {"[1,2]", true},
        {"{\"Solutions\":[", false},
        {"{\"Solutions\":[{\"SolutionName\":5}]}", false},
        {"{\"Solutions\":[{\"SolutionName\":\"Workflow\",\"Version\":[1]}]}", false},
    };
    for (const auto& c : cases) {
        Write(in.json, c.text);
        try {
            in.Upsert("Workflow", "1.0.0");
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const Step& e) {
            EXPECT_TRUE(c.stepFailure) << c.text;
            EXPECT_EQ(e.Step(), "instance-json");
            EXPECT_EQ(std::string(e.what()), in.json.string() + " did not parse as a JSON object.");
        } catch (const std::exception& e) {
            EXPECT_FALSE(c.stepFailure) << c.text << ": " << e.what();
        }
        // Byte-for-byte equality shows nothing was rewritten, even when the failure surfaced only
        // while updating the matched entry.
        EXPECT_EQ(Read(in.json), c.text);
        // Version/ must hold exactly one entry, instance.json, so nothing else, such as a
        // temporary, is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(in.json.parent_path()), fs::directory_iterator()), 1)
            << "a temporary file remained";
    }
    // Names that would leave their directory never reach a path.
    for (const char* bad : {"../x", "", "a/b", ".."})
        EXPECT_THROW(StoreAppInstaller::UpsertInstanceJson(in.root.string(), "App", bad, "1.0.0"), Step) << bad;
    // The version is vetted too, as it also becomes a directory name under Applications/<app>/.
    EXPECT_THROW(StoreAppInstaller::UpsertInstanceJson(in.root.string(), "App", "App", "../1"), Step);
}

TEST(InstanceJson, LinksBelowTheInstallRootAreRefusedAndAboveItAllowed) {
    TempDir tmp;
    // The operator's install root reached through a link: fine.
    fs::create_directories(tmp / "real/opt");
    // Only tmp/opt is a link, above the root passed in, so the write goes through to the real
    // directory behind it.
    fs::create_directory_symlink(tmp / "real/opt", tmp / "opt");
    const fs::path root = tmp / "opt/Apps/Instance/Default";
    StoreAppInstaller::UpsertInstanceJson(root.string(), "ROVadedu", "ROVadedu", "1.0.0");
    EXPECT_TRUE(fs::exists(tmp / "real/opt/Apps/Instance/Default/Version/instance.json"));

    // A linked "Version", or a linked directory between it and the root.
    for (const char* linked : {"Apps/Instance/Other/Version", "Apps/Instance/Other", "Apps"}) {
        TempDir t;
        const fs::path install = t / "opt";
        fs::create_directories(install / linked);
        // The directory is moved out and a link put in its place, so the layout resolves the same
        // but one component is now a link.
        fs::rename(install / linked, t / "elsewhere");
        fs::create_directory_symlink(t / "elsewhere", install / linked);
        try {
            // Each root is install/Apps/Instance/Other, so the linked component is Version, the
            // root itself or Apps between the root and the install directory; all three must be
            // refused.
            StoreAppInstaller::UpsertInstanceJson((install / "Apps/Instance/Other").string(), "ROVadedu", "ROVadedu",
                                                  "1.0.0");
            ADD_FAILURE() << linked << " was written through";
        } catch (const Step& e) {
            EXPECT_EQ(e.Step(), "instance-json");
            // The message names only the relative path, whichever component was the link.
            EXPECT_STREQ(e.what(), "Version/instance.json cannot be written through a link or reparse point.");
        }
        // Walks the link target to show no instance.json landed there, whether or not the
        // exception was raised.
        for (const auto& e : fs::recursive_directory_iterator(t / "elsewhere"))
            EXPECT_NE(e.path().filename(), "instance.json") << linked;
    }
}

// Four threads run five upserts each on the same file with distinct names; twenty entries
// afterwards means no update overwrote another's entry.
TEST(InstanceJson, ConcurrentUpdatesAllLand) {
    Instance in;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i)
                StoreAppInstaller::UpsertInstanceJson(in.root.string(), "App" + std::to_string(t * 5 + i), "d", "1.0.0");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(Json::parse(Read(in.json))["Solutions"].size(), 20u);
}

// Bare 32 hex digits, hyphenated, braced, parenthesised and the hex-struct form (with or without
// blanks, and with short bytes like 0x0) all normalise to the lowercase hyphenated form;
// mismatched brackets, a digit short or free text give EmptyGuid.
TEST(SolutionId, EveryStandardGuidForm) {
    Instance in;
    const std::string expected = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"6F9619FF8B86D011B42D00C04FC964FF", expected},
        {"6f9619ff-8b86-d011-b42d-00c04fc964ff", expected},
        {"{6f9619ff-8b86-d011-b42d-00c04fc964ff}", expected},
        {"(6F9619FF-8B86-D011-B42D-00C04FC964FF)", expected},
        {"{0x6f9619ff,0x8b86,0xd011,{0xb4,0x2d,0x00,0xc0,0x4f,0xc9,0x64,0xff}}", expected},
        {"{0x6f9619ff, 0x8b86, 0xd011, {0xb4, 0x2d, 0x0, 0xc0, 0x4f, 0xc9, 0x64, 0xff}}", expected},
        {"{6f9619ff-8b86-d011-b42d-00c04fc964ff)", StoreAppInstaller::EmptyGuid},
        {"6f9619ff-8b86-d011-b42d-00c04fc964f", StoreAppInstaller::EmptyGuid},
        {"not a guid", StoreAppInstaller::EmptyGuid},
    };
    for (const auto& c : cases) {
        // The element here is namespace-prefixed, so the reader matches SolutionId by local name;
        // the first test used an unprefixed nested element.
        Write(in.root / "Applications/A/1.0.0/app.xml", "<a:App xmlns:a='x'><a:SolutionId>" + c.text + "</a:SolutionId></a:App>");
        EXPECT_EQ(StoreAppInstaller::TryReadSolutionIdFromAppXml(in.root.string(), "A", "1.0.0"), c.expected) << c.text;
    }
    // Malformed XML, and then a version with no app.xml at all, both yield EmptyGuid instead of
    // throwing.
    Write(in.root / "Applications/A/1.0.0/app.xml", "<App><SolutionId>");
    EXPECT_EQ(StoreAppInstaller::TryReadSolutionIdFromAppXml(in.root.string(), "A", "1.0.0"), StoreAppInstaller::EmptyGuid);
    EXPECT_EQ(StoreAppInstaller::TryReadSolutionIdFromAppXml(in.root.string(), "A", "2.0.0"), StoreAppInstaller::EmptyGuid);
}

namespace {
// The exact text of one registered item at its depth inside Applications: tab-indented lines in
// which only the app name varies, which the tests swap by replacing ">ROVadedu<".
const std::string kItem =
    "<Orvantis:Object Assembly=\"Orvantis.Application.Base\" "
    "Type=\"Orvantis.Application.Base.VirtualSites.ApplicationItem\">"
    "\n\t\t\t<Name Assembly=\"mscorlib\" Type=\"System.String\">ROVadedu</Name>"
    "\n\t\t\t<IsDefault Assembly=\"mscorlib\" Type=\"System.Boolean\">False</IsDefault>"
    "\n\t\t\t<Level Assembly=\"Orvantis.Application.Base\" "
    "Type=\"Orvantis.Application.Base.VirtualSites.ApplicationItem+Levels\">LOW</Level>"
    "\n\t\t\t<Libraries>"
    "\n\t\t\t\t<Orvantis:Object Assembly=\"Orvantis.Application.Base\" "
    "Type=\"Orvantis.Application.Base.VirtualSites.AppLibrary\">"
    "\n\t\t\t\t\t<IsDenied Assembly=\"mscorlib\" Type=\"System.Boolean\">False</IsDenied>"
    "\n\t\t\t\t\t<Items/>"
    "\n\t\t\t\t</Orvantis:Object>"
    "\n\t\t\t</Libraries>"
    "\n\t\t</Orvantis:Object>";
}  // namespace

TEST(SettingsXml, AnEmptyApplicationsElementGetsTheExactItemOnce) {
    Instance in;
    const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Orvantis:Site xmlns:Orvantis=\"urn:ov\">\n"
                             "\t<Name>Console</Name>\n\t<Applications>";
    const std::string tail = "</Applications>\n\t<!-- kept -->\n</Orvantis:Site>";
    Write(in.settings, head + tail);
    ::chmod(in.settings.c_str(), 0640);
    in.Ensure("ROVadedu");
    const std::string once = Read(in.settings);
    // The item goes on its own line indented two tabs, followed by a newline and one tab before
    // the closing tag; the comment and everything around Applications stay unchanged.
    EXPECT_EQ(once, head + "\n\t\t" + kItem + "\n\t" + tail);
    struct stat st {};
    ASSERT_EQ(::stat(in.settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A second run for the same name leaves the file exactly as the first run wrote it.
    in.Ensure("ROVadedu");
    EXPECT_EQ(Read(in.settings), once);

    // A second app goes after the last item.
    in.Ensure("Workflow");
    std::string second = kItem;
    // Replaces 10 characters, the length of ">ROVadedu<", to build the expected second item.
    second.replace(second.find(">ROVadedu<"), 10, ">Workflow<");
    // The second item follows the first at the same two-tab indent, and the closing tag keeps its
    // single tab.
    EXPECT_EQ(Read(in.settings), head + "\n\t\t" + kItem + "\n\t\t" + second + "\n\t" + tail);
}

TEST(SettingsXml, NamespaceBindingMatchingAndFailures) {
    Instance in;
    // Without the prefix bound on the root, the item declares "1.0.0" itself.
    Write(in.settings, "<Site><Applications/></Site>");
    // Applications is self-closing here, so it has to be expanded into an open and close pair to
    // take the item.
    in.Ensure("ROVadedu");
    EXPECT_NE(Read(in.settings).find("<Orvantis:Object xmlns:Orvantis=\"1.0.0\" Assembly="), std::string::npos)
        << Read(in.settings);

    // What stands around the root element stays as it was.
    Write(in.settings, "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<!-- c -->\n<Site><Applications/></Site>\n");
    in.Ensure("ROVadedu");
    const std::string kept = Read(in.settings);
    // rfind with position 0 returns 0 only when kept starts with this prefix: the byte-order mark,
    // CRLF and comment survive and the self-closing element became an opening tag followed by the
    // item.
    EXPECT_EQ(kept.rfind("\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<!-- c -->\n<Site><Applications>\n\t\t<Orvantis:Object", 0), 0u)
        << kept;
    // The last 25 characters must be the closing tag at one tab, the root's end and the original
    // trailing newline.
    EXPECT_EQ(kept.substr(kept.size() - 25), "\n\t</Applications></Site>\n");

    // A registered item matches on its trimmed name, ignoring case.
    const std::string registered =
        "<Site><Applications><Item><Name>  ROVadedu  </Name></Item></Applications></Site>";
    Write(in.settings, registered);
    // The registered name sits in Name under an Item element and carries blanks, yet lowercase
    // "rovadedu" counts as present and the file stays byte-identical.
    in.Ensure("rovadedu");
    EXPECT_EQ(Read(in.settings), registered);

    struct Case {
        std::string text, message;
    } failures[] = {
        {"<Site><Apps/></Site>", in.settings.string() + " has no <Applications> element."},
        {"<Site><Applications></Site>", "Failed to parse " + in.settings.string() + ": "},
    };
    // A missing Applications element gives a complete message; a parse failure is checked by
    // prefix only, since the parser's detail follows the colon.
    for (const auto& f : failures) {
        Write(in.settings, f.text);
        try {
            in.Ensure("ROVadedu");
            ADD_FAILURE() << f.text;
        } catch (const Step& e) {
            EXPECT_EQ(e.Step(), "settings-xml");
            EXPECT_EQ(std::string(e.what()).rfind(f.message, 0), 0u) << e.what();
        }
        // On either failure the file keeps its exact text.
        EXPECT_EQ(Read(in.settings), f.text);
    }

    fs::remove(in.settings);
    in.lines.clear();
    // A missing settings.xml is not an error: the only output is a warning line naming the full
    // path.
    in.Ensure("ROVadedu");
    EXPECT_EQ(in.lines, (std::vector<std::string>{"[ROVadedu] Warning: " + in.settings.string() +
                                                  " not found \xE2\x80\x94 skipping ApplicationItem registration."}));
}

// The account's links where the instance's files or directories belong: what
// they point to is neither read nor changed. Each decoy would let the
// registration pass quietly (or record its SolutionId) were it read.
TEST(Registration, LinksToDecoysAreNeitherReadNorChanged) {
    const std::string registered = "<Site><Applications><Item><Name>ROVadedu</Name></Item></Applications></Site>";
    const std::string decoyId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    struct Case {
        const char* linked;  // below the instance root, replaced by a link into the decoy
        const char* target;  // below the decoy
        const char* step;    // the refusal; none: the registration goes on without the decoy
        std::string named;   // the entry the refusal names ("" for the fixed text)
    } cases[] = {
        {"Sites", "Sites", "settings-xml", "Sites' is a link or not a directory; refused"},
        {"Sites/localhost/settings.xml", "Sites/localhost/settings.xml", "settings-xml",
         "Sites/localhost/settings.xml' is a link or not a regular file; refused"},
        {"Version", "Version", "instance-json", ""},
        {"Version/instance.json", "Version/instance.json", "instance-json",
         "Version/instance.json' is a link or not a regular file; refused"},
        {"Applications/ROVadedu/1.0.0/app.xml", "app.xml", nullptr, ""},
        {"Applications", "Applications", nullptr, ""},
    };
    // Each case starts fresh: a decoy holding a settings.xml that already registers ROVadedu, an
    // instance.json with an older version and app.xml files with a real SolutionId; one path under
    // the root is then replaced by a link into the decoy.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linked);
        Instance in;
        const fs::path decoy = in.tmp / "decoy";
        Write(decoy / "Sites/localhost/settings.xml", registered);
        Write(decoy / "Version/instance.json", R"({"Solutions":[{"SolutionName":"ROVadedu","Version":"0.9.0"}]})");
        Write(decoy / "app.xml", "<App><SolutionId>" + decoyId + "</SolutionId></App>");
        Write(decoy / "Applications/ROVadedu/1.0.0/app.xml", "<App><SolutionId>" + decoyId + "</SolutionId></App>");
        Write(in.settings, "<Site><Applications/></Site>");
        // remove_all clears what the instance had there (settings.xml in the Sites cases), and the
        // parent directories are recreated for links deep under Applications.
        fs::remove_all(in.root / c.linked);
        fs::create_directories((in.root / c.linked).parent_path());
        fs::create_symlink(decoy / c.target, in.root / c.linked);
        // Snapshot of the decoy tree, compared afterwards to show nothing in it changed.
        const auto before = TestSupport::TreeState(decoy);

        // Upsert runs before Ensure, so a refusal over instance.json stops the settings step from
        // running at all.
        try {
            in.Upsert("ROVadedu", "1.0.0");
            in.Ensure("ROVadedu");
            EXPECT_EQ(c.step, nullptr) << "registered through the link";
        } catch (const Step& e) {
            ASSERT_NE(c.step, nullptr) << e.what();
            EXPECT_EQ(e.Step(), c.step);
            // For a named refusal, the part before the quote is joined to the root and quoted,
            // then the rest follows: "Sites' is a link or not a directory; refused" becomes
            // "'<root>/Sites' is a link or not a directory; refused". A linked Version uses the
            // fixed text seen in the link test.
            const std::string expected =
                c.named.empty() ? "Version/instance.json cannot be written through a link or reparse point."
                                : "'" + (in.root / c.named.substr(0, c.named.find('\''))).string() +
                                      c.named.substr(c.named.find('\''));
            EXPECT_EQ(e.what(), expected);
        }
        EXPECT_EQ(TestSupport::TreeState(decoy), before);
        // When the link only hid app.xml, the registration finishes as if no app.xml existed:
        // EmptyGuid rather than the decoy's id, a fresh entry, and the name added to the real
        // settings.xml.
        if (!c.step) {
            const auto entry = Json::parse(Read(in.json))["Solutions"][0];
            EXPECT_EQ(entry["SolutionId"], StoreAppInstaller::EmptyGuid);
            EXPECT_EQ(entry["PreviosVersion"], nullptr);
            EXPECT_NE(Read(in.settings).find(">ROVadedu</Name>"), std::string::npos);
        }
    }
}
