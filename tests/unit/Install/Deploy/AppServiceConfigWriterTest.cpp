/*
 * Tests that AppServiceConfigWriter::WriteModeBlock rewrites an appsettings.json in place. It
 * replaces "Settings"/"Mode" whole and, when a gate port is given, the Kestrel HTTP endpoint URL,
 * while keeping every other value, the file's mode and owner, and its characters. The ConfigFile
 * fixture seeds the file with mode 0600 and then calls the writer with a main-mode spec. Other
 * tests cover containers that are missing or of the wrong kind, tolerant parsing of comments, a
 * BOM and trailing commas, and inputs that must throw and leave the file byte-identical.
 */
#include "Setup.Core/Install/Deploy/AppServiceConfigWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Support/AtomicFile.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using Setup::Core::Install::AppServiceConfigWriter;
using Setup::Core::Install::FileNotFoundException;
using Setup::Core::Install::ModeSpec;

namespace {

ModeSpec MainMode(std::optional<int> gate = 5005) {
    ModeSpec m;
    m.IsMain = true;
    m.ServicePort = 5105;
    m.UIPort = 5007;
    m.PrimaryGatePort = gate;
    m.StartType = "Always";
    m.Type = "Production";
    return m;
}

// Each ConfigFile owns its own temporary directory, so appsettings.json is its only entry; the
// later count of exactly 1 relies on this.
struct ConfigFile {
    TempDir dir;
    std::string path = (dir / "appsettings.json").string();
    explicit ConfigFile(const std::string& text) { Support::WriteFileNoFollow(path, text, 0600); }
    std::string Text() const { return Support::ReadFile(path); }
    void Write(const ModeSpec& mode = MainMode()) const { AppServiceConfigWriter().WriteModeBlock(path, mode); }
};

}  // namespace

TEST(AppServiceConfigWriterTest, ReplacesModeInPlaceAndKeepsEverythingElse) {
    ConfigFile file(R"({
  "Logging": { "LogLevel": { "Default": "Information" } },
  "Settings": { "Store": { "Token": "t0k" }, "Mode": { "Type": "Dev", "Extra": 1 }, "After": true },
  "Kestrel": { "Limits": { "MaxBodySize": 10 }, "EndPoints": { "Http": { "Url": "http://0.0.0.0:1", "Protocols": "Http1" } } },
  "Z": [1, "two", null]
})");
    // The file holds a token: its mode and owner must survive the rewrite.
    ASSERT_EQ(::chown(file.path.c_str(), 65534, 65534), 0);
    // The chown above only succeeds when the test runs with the privilege to change owners, and
    // the assertion requires that.
    file.Write();

    // "Mode" is replaced as a whole: "Extra" is gone and the keys come out in the writer's order.
    // In the endpoint, only the Url's host and port change and "Protocols" survives. The output
    // uses two-space indentation, with arrays spread one element per line.
    EXPECT_EQ(file.Text(), R"({
  "Logging": {
    "LogLevel": {
      "Default": "Information"
    }
  },
  "Settings": {
    "Store": {
      "Token": "t0k"
    },
    "Mode": {
      "Type": "Production",
      "Main": true,
      "Management": {
        "UIPOrt": 5007,
        "ServicePort": 5105,
        "StartType": "Always"
      }
    },
    "After": true
  },
  "Kestrel": {
    "Limits": {
      "MaxBodySize": 10
    },
    "EndPoints": {
      "Http": {
        "Url": "http://127.0.0.1:5005",
        "Protocols": "Http1"
      }
    }
  },
  "Z": [
    1,
    "two",
    null
  ]
})");
    struct stat st {};
    ASSERT_EQ(::stat(file.path.c_str(), &st), 0);
    // Masking with 07777 compares only the permission and special bits, not the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    // No temporary sibling is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.dir.path), fs::directory_iterator{}), 1);
}

// Only what JSON requires is escaped: the operator's own values (non-ASCII
// text, connection strings with "&" or "+", HTML) read as they were written.
TEST(AppServiceConfigWriterTest, TheRewrittenFileKeepsCharactersAsTheyAre) {
    ConfigFile file("{\"Settings\":{\"Db\":\"Host=a&b;Password=p+q'<r>`\",\"Site\":\"M\u00fcnchen \u20ac \U0001F600\"}}");
    ModeSpec mode = MainMode();
    // The quote, backslash and tab must be JSON-escaped, while the UTF-8 ü and the angle brackets
    // must pass through raw, as the third expected string shows.
    mode.Type = "Pr\xC3\xBC<fung> \"quoted\" \\ tab\t";
    file.Write(mode);
    const std::string text = file.Text();
    for (const std::string kept : {"\"Host=a&b;Password=p+q'<r>`\"", "\"M\xC3\xBCnchen \xE2\x82\xAC \xF0\x9F\x98\x80\"",
                                   "\"Type\": \"Pr\xC3\xBC<fung> \\\"quoted\\\" \\\\ tab\\t\""})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
    EXPECT_EQ(text.find("\\u"), std::string::npos) << text;
}

TEST(AppServiceConfigWriterTest, MissingOrWrongKindOfContainersAreCreated) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        // No "Settings": appended; no gate port: no "Kestrel".
        {R"({"A":1})", R"({"A":1,"Settings":{"Mode":{"Type":"Production","Main":true,"Management":{"UIPOrt":5007,"ServicePort":5105,"StartType":"Always"}}}})"},
        // "Settings" a string: replaced in its place; "Kestrel" untouched without a gate port.
        {R"({"Settings":"x","Kestrel":{"Endpoints":3}})", R"({"Settings":{"Mode":{"Type":"Production","Main":true,"Management":{"UIPOrt":5007,"ServicePort":5105,"StartType":"Always"}}},"Kestrel":{"Endpoints":3}})"},
    };
    for (const auto& c : cases) {
        ConfigFile file(c.input);
        file.Write(MainMode(std::nullopt));
        // Re-serialising without indentation makes the comparison ignore the writer's
        // pretty-printing while still checking key order.
        EXPECT_EQ(Support::Json::Write(Support::Json::Node::parse(file.Text()), false), c.expected) << c.input;
    }

    // Names are compared exactly: "Endpoints" gets a sibling "EndPoints".
    ConfigFile file(R"({"Kestrel":{"Endpoints":{"Http":{"Url":"keep"}}}})");
    file.Write();
    auto root = Support::Json::Node::parse(file.Text());
    EXPECT_EQ(root["Kestrel"]["Endpoints"]["Http"]["Url"], "keep");
    EXPECT_EQ(root["Kestrel"]["EndPoints"]["Http"]["Url"], "http://127.0.0.1:5005");
}

TEST(AppServiceConfigWriterTest, CommentsAndTrailingCommasAreAccepted) {
    // The input starts with a UTF-8 BOM and has line and block comments and trailing commas. The
    // comma and brace inside "x,}" check that stripping never touches string contents.
    ConfigFile file("\xEF\xBB\xBF{\n  // a comment, with a comma\n  \"A\": [1, 2,],  /* b, */\n  \"S\": \"x,}\",\n}\n");
    file.Write(MainMode(std::nullopt));
    auto text = file.Text();
    EXPECT_EQ(text.find("comment"), std::string::npos);
    auto root = Support::Json::Node::parse(text);
    EXPECT_EQ(root["A"], Support::Json::Node::parse("[1,2]"));
    EXPECT_EQ(root["S"], "x,}");
    EXPECT_TRUE(root["Settings"]["Mode"]["Main"].get<bool>());

    // A literal null parses to a value that tests false, while truly malformed JSON still throws
    // nlohmann's parse_error.
    EXPECT_FALSE(AppServiceConfigWriter::ParseTolerant("null"));
    EXPECT_THROW(AppServiceConfigWriter::ParseTolerant("{\"a\": }"), nlohmann::json::parse_error);
}

TEST(AppServiceConfigWriterTest, FailuresLeaveTheFileUntouched) {
    // Each valid but non-object root (array, null, string) throws a runtime_error naming the path,
    // and the file's text stays exactly as seeded.
    for (const char* text : {"[1,2]", "null", "\"s\""}) {
        ConfigFile file(text);
        try {
            file.Write();
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "Application.Service appsettings.json root is not a JSON object: " + file.path);
        }
        EXPECT_EQ(file.Text(), text);
    }
    ConfigFile broken("{\"a\": ");
    EXPECT_THROW(broken.Write(), nlohmann::json::parse_error);
    EXPECT_EQ(broken.Text(), "{\"a\": ");

    TempDir dir;
    const auto missing = (dir / "appsettings.json").string();
    try {
        AppServiceConfigWriter().WriteModeBlock(missing, MainMode());
        ADD_FAILURE();
    } catch (const FileNotFoundException& e) {
        EXPECT_EQ(e.what(), "appsettings.json not found for Application.Service at: " + missing);
    }
    try {
        // A blank path is rejected with invalid_argument instead of a not-found error.
        AppServiceConfigWriter().WriteModeBlock(" ", MainMode());
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "appsettingsPath is required.");
    }
}
