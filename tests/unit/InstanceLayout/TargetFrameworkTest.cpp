// Choice of a package's lib/ folder for hosts on net10.0.
#include <gtest/gtest.h>

#include "Orvantis.Common/InstanceLayout/NuGetPayloadLayout.h"

using Orvantis::Common::InstanceLayout::NuGetPayloadLayout;
using Rank = NuGetPayloadLayout::TargetFrameworkRank;

// Each row lists lib/ folder names, the folder SelectTargetFramework must pick (nullopt for an
// empty list) and the one line it must report, or none when the message is empty. The rows show
// that net11.0 is taken over net12.0, that netstandard2.1 is taken over a folder it ranks above,
// and that a platform suffix only loses to a folder of the same version: net9.0-windows still
// beats net8.0.
TEST(TargetFramework, SelectionPrefersTheNewestLoadableFolder)
{
    struct Case {
        std::vector<std::string> names;
        std::optional<std::string> chosen;
        std::string message;
    } cases[] = {
        {{"net8.0", "net6.0"}, "net8.0", ""},
        {{"net8.0", "NET10.0", "foo"}, "NET10.0", ""},
        {{"net11.0", "net12.0"}, "net11.0", ""},
        {{"net11.0", "netstandard2.1"}, "netstandard2.1", ""},
        {{"net48", "netstandard2.0"}, "netstandard2.0", ""},
        {{"net8.0-windows", "net8.0"}, "net8.0", ""},
        {{"net9.0-windows", "net8.0"}, "net9.0-windows", ""},
        {{"net472", "net4721", "net48"}, "net48", ""},
        {{"net8.0", "NET8.0"}, "net8.0", ""},  // a full tie keeps the earlier name
        {{"netcoreapp3.1", "net5.0", "portable-net45"},
         "net5.0",
         "Ignored unrecognised target framework folder(s) [portable-net45] in favour of 'lib/net5.0'."},
        {{"abc", "xyz"}, "xyz", "No recognised target framework among [abc, xyz]; fell back to ordinal ordering and took 'lib/xyz'."},
        {{}, std::nullopt, ""},
    };
    for (auto& c : cases) {
        std::vector<std::string> lines;
        // The sink collects every reported line, so a row can check that there was exactly its one
        // message or nothing at all.
        auto chosen = NuGetPayloadLayout::SelectTargetFramework(c.names, [&](const std::string& l) { lines.push_back(l); });
        EXPECT_EQ(chosen, c.chosen) << ::testing::PrintToString(c.names);
        // An empty expected message means the selection must stay silent for that row.
        if (c.message.empty())
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(c.names);
        else
            EXPECT_EQ(lines, std::vector<std::string>{c.message});
    }
    // Without a sink nothing is reported and the choice is the same.
    EXPECT_EQ(NuGetPayloadLayout::SelectTargetFramework({"abc", "xyz"}), "xyz");
}

// Each row gives the input name, whether Parse recognises it and, only when it does, the score,
// version triple and AboveCeiling flag; the other fields of unrecognised rows stay zero and are
// skipped. Worked values from the table: net4.5 scores 40, net10 reads as 1.0 with score 10,
// net10.1 scores 15 and sits above the ceiling, net472 splits into 4.7.2 and net4721 into 4.7.21.
TEST(TargetFramework, ParsingFamiliesVersionsAndUnreadableNames)
{
    struct Case {
        const char* name;
        bool recognised;
        int score, major, minor, patch;
        bool above;
    } cases[] = {
        {"net4.5", true, 40, 4, 5, 0, false},      {"net10", true, 10, 1, 0, 0, false},
        {"net10.0", true, 40, 10, 0, 0, false},    {"net10.1", true, 15, 10, 1, 0, true},
        {"netcoreapp3.1", true, 30, 3, 1, 0, false}, {"NetStandard2.0", true, 20, 2, 0, 0, false},
        {"net472", true, 10, 4, 7, 2, false},      {"net4721", true, 10, 4, 7, 21, false},
        {" net8.0 ", true, 40, 8, 0, 0, false},
        {"netstandard", false}, {"net4.x", false}, {"net1.2.3.4", false}, {"net12345", false},
        {"net5", false},        {"netcore50", false}, {"", false},         {"   ", false},
        {"net", false},         {"net8..0", false},   {"net-8.0", false},  {"net99999999999.0", false},
    };
    for (auto& c : cases) {
        auto r = Rank::Parse(c.name);
        // Name keeps the input exactly as given, surrounding blanks included, whether or not it is
        // recognised.
        EXPECT_EQ(r.Name, c.name);
        EXPECT_EQ(r.Recognised, c.recognised) << c.name;
        if (!c.recognised) continue;
        EXPECT_EQ(r.Score, c.score) << c.name;
        EXPECT_EQ(std::vector<int>({r.Major, r.Minor, r.Patch}), std::vector<int>({c.major, c.minor, c.patch})) << c.name;
        EXPECT_EQ(r.AboveCeiling, c.above) << c.name;
    }
    // HasNoPlatformSuffix compares as 0 for a name with a platform suffix and 1 for one without.
    EXPECT_EQ(Rank::Parse("net8.0-windows").HasNoPlatformSuffix, 0);
    EXPECT_EQ(Rank::Parse("net8.0").HasNoPlatformSuffix, 1);
    // A positive CompareTo means the left side is preferred, so net11.0 outranks net12.0 while
    // net6.0 ranks below net8.0. Names that differ only in case compare equal, which is why the
    // full tie in the selection table keeps the earlier name.
    EXPECT_GT(Rank::Parse("net11.0").CompareTo(Rank::Parse("net12.0")), 0);
    EXPECT_LT(Rank::Parse("net6.0").CompareTo(Rank::Parse("net8.0")), 0);
    EXPECT_EQ(Rank::Parse("net8.0").CompareTo(Rank::Parse("NET8.0")), 0);
}
