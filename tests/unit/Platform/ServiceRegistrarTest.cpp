#include "Setup.Platform/ServiceRegistrar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/TempDir.h"

namespace fs = std::filesystem;
using Setup::Platform::ServiceRegistrar;

namespace {

// A stand-in systemctl first in PATH that records its arguments, one per line,
// and fails for a unit named "broken".
struct FakeSystemctl {
    TempDir dir;
    std::optional<ScopedEnv> path;
    FakeSystemctl() {
        std::ofstream(dir / "systemctl") << "#!/bin/sh\n"
                                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$(dirname \"$0\")/calls\"\n"
                                            "[ \"$2\" = broken ] && { echo 'Unit broken.service not found.' >&2; exit 5; }\n"
                                            "exit 0\n";
        fs::permissions(dir / "systemctl", fs::perms(0755));
        path.emplace("PATH", dir.Path() + ":" + ::getenv("PATH"));
    }
    std::string Calls() {
        std::ifstream in(dir / "calls");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

}  // namespace

TEST(ServiceRegistrarTest, RestartPassesTheUnitAsOneWordAndReportsFailures) {
    FakeSystemctl fake;
    std::vector<std::string> lines;
    ServiceRegistrar registrar([&](const std::string& l) { lines.push_back(l); });
    registrar.Restart("Orvantis.It's;$(x).WebPortal");
    EXPECT_EQ(fake.Calls(), "restart\nOrvantis.It's;$(x).WebPortal\n");
    EXPECT_EQ(lines, std::vector<std::string>{"[host] restart: Orvantis.It's;$(x).WebPortal"});

    try {
        registrar.Restart("broken");
        ADD_FAILURE() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Command failed (5): /bin/sh -c \"systemctl restart 'broken'\" -> Unit broken.service not found.\n");
    }
}

TEST(ServiceRegistrarTest, ChownRecursive) {
    TempDir dir;
    const fs::path odd = dir / "a b'c";
    fs::create_directories(odd / "sub");
    EXPECT_NO_THROW(ServiceRegistrar::ChownRecursive("root", odd.string()));
    EXPECT_NO_THROW(ServiceRegistrar::ChownRecursive("", odd.string()));
    EXPECT_NO_THROW(ServiceRegistrar::ChownRecursive("root", " "));
    try {
        ServiceRegistrar::ChownRecursive("root", (dir / "missing").string());
        ADD_FAILURE() << "expected a failure";
    } catch (const std::runtime_error& e) {
        std::string m = e.what();
        EXPECT_EQ(m.rfind("chown -R root '" + (dir / "missing").string() + "' failed (1): chown: ", 0), 0u) << m;
        EXPECT_NE(m.back(), '\n');
    }
}

TEST(ServiceRegistrarTest, RunTimeOutKillsTheTreeAndReports) {
    std::vector<std::string> lines;
    auto r = ServiceRegistrar::Run("/bin/sh", ServiceRegistrar::ShellArguments("echo partial; sleep 300"),
                                   [&](const std::string& l) { lines.push_back(l); }, std::chrono::milliseconds(300));
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_EQ(r.StdOut, "partial\n");
    const std::string suffix = "Collected so far: stdout=8 char(s), stderr=0 char(s).\n";
    ASSERT_GE(r.StdErr.size(), suffix.size());
    EXPECT_EQ(r.StdErr.rfind("[timeout] timed out after 0s and was killed (process tree). Awaited: '/bin/sh -c \"echo "
                             "partial; sleep 300\"' to exit, run as '",
                             0),
              0u)
        << r.StdErr;
    EXPECT_EQ(r.StdErr.substr(r.StdErr.size() - suffix.size()), suffix);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[exec] TIMEOUT /bin/sh -c \"echo partial; sleep 300\" -> timed out after", 0), 0u);

    EXPECT_THROW(ServiceRegistrar::Run("/nonexistent/prog", {}, {}), std::runtime_error);
}

TEST(ServiceRegistrarTest, RunCollectsLinesWithLineFeeds) {
    auto r = ServiceRegistrar::Run("/bin/sh", ServiceRegistrar::ShellArguments("printf 'a\\r\\nb'; printf 'e' >&2; exit 4"),
                                   {});
    EXPECT_EQ(r.StdOut, "a\nb\n");
    EXPECT_EQ(r.StdErr, "e\n");
    EXPECT_EQ(r.ExitCode, 4);
}
