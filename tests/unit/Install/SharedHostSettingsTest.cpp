// The instance values a unit carries over the shared host files: written as
// systemd reads them back, matched against a document as the hosts read
// configuration (keys without case), and applied to a document that another
// instance left behind.
#include <gtest/gtest.h>

#include "Setup.Core/Install/SharedHostSettings.h"
#include "Setup.Platform/ServiceRegistrar.h"

namespace {

using Setup::Core::Install::ConfigValues;
using Setup::Core::Install::SharedHostSettings;
using Setup::Platform::ServiceRegistrar;
using Node = Support::Json::Node;

// Values that would break a naive environment line come back as they were
// when the unit writer has written them.
TEST(SharedHostSettings, EnvironmentReadsBackAsWritten) {
    // Each case pairs a label, used only in failure messages, with colon-separated configuration
    // keys whose values carry blanks, quotes, backslashes, percent and dollar signs, control
    // characters or nothing at all.
    const struct {
        const char* Name;
        ConfigValues Values;
    } cases[] = {
        {"plain", {{"Kestrel:EndPoints:Http:Url", "http://0.0.0.0:5015"}, {"Settings:Mode:Main", "false"}}},
        {"blanks and quotes", {{"Settings:MainPath", "/opt/or vantis/\"x\"/Apps/"}}},
        {"backslash, percent, dollar", {{"Settings:MainSite", "http://h/a\\b%i$HOME%%"}}},
        {"control characters", {{"Settings:Federation:NodeId", "a\nb\tc\x01"}}},
        {"empty", {{"Settings:Federation:MainServiceUrl", ""}}},
    };
    // Each case makes a full round trip: EnvironmentText builds the environment text from one base
    // pair plus the case's values, BuildUnitText embeds it in a unit, ParseEnvironment reads the
    // unit's assignments back, and ConfigurationValuesOf must recover exactly the values put in.
    for (const auto& c : cases) {
        const std::string environment = SharedHostSettings::EnvironmentText({{"ASPNETCORE_ENVIRONMENT", "Production"}},
                                                                            c.Values);
        ServiceRegistrar::ServiceSpec spec{.Name = "Orvantis.X.ApplicationService", .BinaryPath = "/bin/true",
                                           .Environment = environment};
        const std::string unit = ServiceRegistrar::BuildUnitText(spec, "\"/bin/true\"");
        const auto assignments = SharedHostSettings::ParseEnvironment(unit);
        // The base pair must come back first and a PATH assignment last, though neither input
        // names PATH, so at least two assignments are required even for a single value.
        ASSERT_GE(assignments.size(), 2u) << c.Name;
        EXPECT_EQ(assignments.front(), (SharedHostSettings::Assignment{"ASPNETCORE_ENVIRONMENT", "Production"}))
            << c.Name;
        EXPECT_EQ(assignments.back().first, "PATH") << c.Name;
        // ConfigurationValuesOf must leave out the base pair and PATH, so the comparison covers
        // only the case's own values, including the empty string and the control characters.
        EXPECT_EQ(SharedHostSettings::ConfigurationValuesOf(assignments), c.Values) << c.Name;
    }
}

// Which document holds an instance's values, and what applying them leaves.
TEST(SharedHostSettings, DocumentsCarryAndTakeValuesWithoutCase) {
    // The document's own spellings ("EndPoints", "UIPOrt") differ from some case keys, so matching
    // is checked without case; "Token" is a key no case sets, used to see that Apply leaves other
    // keys alone.
    const Node shared = Node::parse(R"({"Kestrel":{"EndPoints":{"Http":{"Url":"http://127.0.0.1:5005"}}},
        "Settings":{"MainPath":"/opt/orvantis/Apps/Instance/Anchor/Applications/","Token":"T",
                    "Mode":{"Main":true,"Management":{"UIPOrt":5007}}}})");
    const struct {
        const char* Name;
        ConfigValues Values;
        bool Carried;
    } cases[] = {
        {"same values, other spelling",
         {{"Kestrel:Endpoints:Http:Url", "http://127.0.0.1:5005"}, {"settings:mode:main", "true"},
          {"Settings:Mode:Management:UIPOrt", "5007"}},
         true},
        {"another instance's path",
         {{"Settings:MainPath", "/opt/orvantis/Apps/Instance/Branch/Applications/"}}, false},
        {"a port of another instance", {{"Settings:Mode:Management:UIPOrt", "5017"}}, false},
        {"a key the file lacks", {{"Settings:Federation:NodeId", ""}}, false},
        {"a value that is an object", {{"Settings:Mode", "x"}}, false},
    };
    // Carries on the untouched document must give the expected flag, but after Apply on a copy it
    // must hold for every case: a key the file lacks and a key that names an object both end up
    // carried, and Token stays "T".
    for (const auto& c : cases) {
        EXPECT_EQ(SharedHostSettings::Carries(shared, c.Values), c.Carried) << c.Name;
        Node document = shared;
        SharedHostSettings::Apply(document, c.Values);
        EXPECT_TRUE(SharedHostSettings::Carries(document, c.Values)) << c.Name;
        EXPECT_EQ(document["Settings"]["Token"], "T") << c.Name;
    }
    // Applied values keep the file's spelling and the kind of what they replace.
    Node document = shared;
    // The lowercase key must land on the existing "EndPoints" branch, which the later size check
    // of 1 proves; "false" and "5017" must keep the boolean and number kinds they replace, and the
    // missing Federation branch is created.
    SharedHostSettings::Apply(document, {{"kestrel:endpoints:http:url", "http://0.0.0.0:5015"},
                                         {"Settings:Mode:Main", "false"},
                                         {"Settings:Mode:Management:UIPOrt", "5017"},
                                         {"Settings:Federation:NodeId", "n-1"}});
    EXPECT_EQ(document["Kestrel"]["EndPoints"]["Http"]["Url"], "http://0.0.0.0:5015");
    EXPECT_EQ(document["Kestrel"].size(), 1u);
    EXPECT_EQ(document["Settings"]["Mode"]["Main"], false);
    EXPECT_EQ(document["Settings"]["Mode"]["Management"]["UIPOrt"], 5017);
    EXPECT_EQ(document["Settings"]["Federation"]["NodeId"], "n-1");
}

// A value counts as secret only when a URL has credentials before its host; an "@" in the path or
// query, a plain path with "@", or the empty string is not secret.
TEST(SharedHostSettings, OnlyUrlsWithCredentialsAreSecretValues) {
    const struct {
        const char* Text;
        bool Secret;
    } cases[] = {{"https://user:pw@store.example/api", true}, {"https://token@store.example", true},
                 {"https://store.example/a@b", false},         {"https://store.example/?q=a@b", false},
                 {"/opt/or@vantis", false},                    {"", false}};
    for (const auto& c : cases) EXPECT_EQ(SharedHostSettings::IsSecretValue(c.Text), c.Secret) << c.Text;
}

}  // namespace
