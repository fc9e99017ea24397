// The two version marker files, byte for byte, and reading the previous
// version back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Setup.Core/Install/Framework/FrameworkVersionMarkers.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"

using namespace Setup::Core::Install;
using Setup::Core::Serialization::DateTimeOffset;
namespace fs = std::filesystem;

// Writes twice into the same directory, first without Source or PreviousVersion and then with
// both, checks the exact text each time, and reads the version back.
TEST(FrameworkVersionMarkers, WrittenByteForByte) {
    TempDir tmp;
    const std::string dir = (tmp / "Version").string();
    FrameworkVersionMarker marker;
    marker.Version = "v2.03.1";
    marker.InstalledAt = DateTimeOffset::FromUnixMicroseconds(1714557600500000);
    marker.Categories = Setup::Core::Serialization::StringArray{"Framework", "Web"};
    marker.InstanceName = "Default";
    FrameworkVersionMarkers::Write(dir, marker);
    // The plain-text marker holds the bare version with no trailing newline.
    EXPECT_EQ(TestSupport::ReadWholeFile(dir + "/active-framework.txt"), "v2.03.1");
    // Two-space indent, a fixed key order and no trailing newline; an unset PreviousVersion is
    // written as null, while an unset Source leaves the key out entirely; the 500000 microseconds
    // past the whole second appear as a ".5" fraction with a +00:00 offset.
    EXPECT_EQ(TestSupport::ReadWholeFile(dir + "/framework.version"),
              "{\n  \"version\": \"v2.03.1\",\n  \"installedAt\": \"2024-05-01T10:00:00.5+00:00\",\n"
              "  \"categories\": [\n    \"Framework\",\n    \"Web\"\n  ],\n  \"previousVersion\": null,\n"
              "  \"instanceName\": \"Default\"\n}");

    marker.Source = "offline-installed";
    marker.PreviousVersion = "v2.03.0";
    FrameworkVersionMarkers::Write(dir, marker);
    const std::string text = TestSupport::ReadWholeFile(dir + "/framework.version");
    // Once Source is set, its key sits directly after installedAt and before categories, so this
    // substring pins its position as well as its value.
    EXPECT_NE(text.find("\"installedAt\": \"2024-05-01T10:00:00.5+00:00\",\n  \"source\": \"offline-installed\",\n"
                        "  \"categories\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"previousVersion\": \"v2.03.0\""), std::string::npos);
    // Only the "version" field is read back; the other fields do not affect the result.
    EXPECT_EQ(FrameworkVersionMarkers::ReadCurrentVersion(dir), "v2.03.1");
}

// A missing file and every malformed marker give nullopt rather than an exception. Only an object
// whose lower-case "version" holds a string yields a value: a capitalised key, a number, an array,
// a trailing comma and plain text are all refused.
TEST(FrameworkVersionMarkers, ReadCurrentVersionNeverFails) {
    TempDir tmp;
    const std::string dir = tmp.Path();
    EXPECT_EQ(FrameworkVersionMarkers::ReadCurrentVersion(dir), std::nullopt);
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    } cases[] = {
        {R"({"version":"v1.02.3"})", "v1.02.3"},
        {R"({"Version":"v1.02.3"})", std::nullopt},
        {R"({"version":5})", std::nullopt},
        {R"(["v1.02.3"])", std::nullopt},
        {"{\"version\":\"v1\",}", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        // Opening with trunc makes each case's text replace the previous case's text completely.
        std::ofstream(tmp / "framework.version", std::ios::trunc) << c.text;
        EXPECT_EQ(FrameworkVersionMarkers::ReadCurrentVersion(dir), c.expected) << c.text;
    }
}
