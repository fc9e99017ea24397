/*
 * Exercises the runtime preflight and the small decision helpers of InstallerOrchestrator. It
 * covers parsing a runtime listing into missing packages, the order in which a dotnet host is
 * searched for, and the exact SETUP-E017 texts for no host, wrong runtimes, a failing child and a
 * hanging child. It also covers option defaulting, payload path resolution and network error
 * classification. The child-process tests copy an executable from SETUP_TEST_FAKES_DIR and steer
 * it through FAKE_DOTNET_* variables set with ScopedEnv. A unique environment marker, searched for
 * in /proc afterwards, shows that a killed child left no descendants.
 */
#include "TestPaths.h"
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "Setup.Core/Errors/SetupError.h"
#include "Support/Http/HttpClient.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Support/Guid.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using Setup::Core::Errors::InstallationAbortedException;
using Setup::Core::Errors::SetupErrorCode;
using Setup::Core::Input::InstallationOptions;
using Setup::Core::Services::InstallerOrchestrator;

namespace {

// Replacing rather than adding permissions sets exactly the given mode, so 0644 leaves the file
// non-executable whatever the umask gave it.
void WriteFile(const fs::path& p, const std::string& text, fs::perms mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, mode, fs::perm_options::replace);
}

// A stand-in dotnet host placed at dir/dotnet.
std::string PlaceFakeDotnet(const fs::path& dir) {
    fs::create_directories(dir);
    // Overwriting avoids the error copy_file raises when the target exists. The mode is then set
    // to exactly 0755, so the copied file is executable.
    fs::copy_file(fs::path(SETUP_TEST_FAKES_DIR) / "dotnet", dir / "dotnet", fs::copy_options::overwrite_existing);
    fs::permissions(dir / "dotnet", fs::perms(0755), fs::perm_options::replace);
    return (dir / "dotnet").string();
}

// Resets Search to its default state and then sets only DotnetRoot, so the host placed under root
// is reached through the root lookup.
InstallerOrchestrator::RuntimeCheck CheckWithRoot(const fs::path& root) {
    InstallerOrchestrator::RuntimeCheck check;
    check.Search = {};
    check.Search.DotnetRoot = root.string();
    return check;
}

// The sink captures this, so a Captured must outlive every call made through the sink it handed
// out.
struct Captured {
    std::vector<std::string> lines;
    Support::ProgressSink Sink() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};

// Only InstallationAbortedException is caught; other exception types propagate to the test. If
// nothing is thrown, a failure is recorded and an empty string is returned.
std::string ExpectSetupError(const std::function<void()>& body, SetupErrorCode code) {
    try {
        body();
    } catch (const InstallationAbortedException& e) {
        EXPECT_EQ(e.ErrorCode(), code);
        return e.what();
    }
    ADD_FAILURE() << "no setup error";
    return {};
}

// Processes (other than this one) whose environment holds the marker.
int ProcessesWithMarker(const std::string& marker) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Entries of /proc that are not all digits are not processes, and the test's own pid is
        // skipped because its environment holds the marker too.
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        // environ is read as raw bytes since its entries are NUL-separated. An unreadable environ
        // yields an empty string and is not counted.
        std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (env.find(marker) != std::string::npos) ++count;
    }
    return count;
}

// Both required packages at 10.0.7, in the "name version [path]" form a listing uses.
const std::string Both10 =
    "Microsoft.AspNetCore.App 10.0.7 [/usr/share/dotnet/shared/Microsoft.AspNetCore.App]\n"
    "Microsoft.NETCore.App 10.0.7 [/usr/share/dotnet/shared/Microsoft.NETCore.App]";

}  // namespace

// The cases show what counts as present. Names are matched case-sensitively, while surrounding
// blanks, CR before LF and a missing bracket path are tolerated. The version must begin with major
// 10 and have two to four numeric parts, so "10", "10.0.0.0.1", a preview suffix and 11.x do not
// count. The missing list is always ordered with the base runtime before the web runtime, whatever
// the listing order.
TEST(RuntimePreflightTest, MissingRuntimePackagesTable) {
    const std::string net = "Microsoft.NETCore.App 10.x (install .NET Runtime 10)";
    const std::string asp = "Microsoft.AspNetCore.App 10.x (install ASP.NET Core Runtime 10)";
    struct Case {
        std::string listing;
        std::vector<std::string> missing;
    } cases[] = {
        {Both10, {}},
        {"  Microsoft.NETCore.App   10.0  [x]\r\nMicrosoft.AspNetCore.App 10.1.2.3", {}},
        {"Microsoft.NETCore.App 10.0.7 [p]", {asp}},
        {"Microsoft.NETCore.App 11.0.1 [p]\nMicrosoft.AspNetCore.App 11.0.1 [p]", {net, asp}},
        {"microsoft.netcore.app 10.0.7\nMICROSOFT.ASPNETCORE.APP 10.0.7", {net, asp}},
        {"Microsoft.NETCore.App 10.0.0-preview.7 [p]\nMicrosoft.AspNetCore.App 10 [p]", {net, asp}},
        {"Microsoft.NETCore.App 10.0.0.0.1\nMicrosoft.AspNetCore.App", {net, asp}},
        {"", {net, asp}},
    };
    for (const auto& c : cases) EXPECT_EQ(InstallerOrchestrator::MissingRuntimePackages(c.listing), c.missing) << c.listing;
}

TEST(RuntimePreflightTest, DotnetHostSearchOrderAndSafety) {
    TempDir dir;
    const auto exec = fs::perms(0755);
    WriteFile(dir / "fixed1" / "dotnet", "#!/bin/sh\n", exec);
    WriteFile(dir / "plain" / "dotnet", "not executable", fs::perms(0644));
    WriteFile(dir / "p2" / "dotnet", "#!/bin/sh\n", exec);
    WriteFile(dir / "rel" / "dotnet", "#!/bin/sh\n", exec);

    InstallerOrchestrator::DotnetHostSearch s;
    s.DotnetRoot = (dir / "emptyroot").string();  // no dotnet there
    s.FixedLocations = {(dir / "none" / "dotnet").string(), (dir / "fixed1" / "dotnet").string()};
    s.PathVariable = (dir / "p2").string();
    // emptyroot holds no host and the first fixed location does not exist. So the second fixed
    // location is chosen, ahead of the PATH entry p2.
    EXPECT_EQ(InstallerOrchestrator::ResolveDotnetHost(s), (dir / "fixed1" / "dotnet").string());

    // Without the fixed locations the PATH entries are tried in order; blank,
    // relative and non-executable candidates are passed over.
    s.FixedLocations = {(dir / "plain" / "dotnet").string()};
    // PATH holds two empty entries, the relative entry "rel", a directory whose dotnet is not
    // executable, and finally p2.
    s.PathVariable = "::rel:" + (dir / "plain").string() + ":" + (dir / "p2").string();
    const auto cwd = fs::current_path();
    // With the working directory at dir, "rel/dotnet" really resolves to an executable. Its being
    // passed over therefore shows relative entries are rejected as such, not merely missing.
    fs::current_path(dir.path);
    auto found = InstallerOrchestrator::ResolveDotnetHost(s);
    // The working directory is restored at once, before any assertion, so later tests and TempDir
    // cleanup do not run inside the temporary tree.
    fs::current_path(cwd);
    EXPECT_EQ(found, (dir / "p2" / "dotnet").string());

    // DOTNET_ROOT wins when it holds a host; the installer itself when it is "dotnet".
    s.DotnetRoot = (dir / "rel").string();
    EXPECT_EQ(InstallerOrchestrator::ResolveDotnetHost(s), (dir / "rel" / "dotnet").string());
    s.OwnExecutablePath = (dir / "p2" / "dotnet").string();
    EXPECT_EQ(InstallerOrchestrator::ResolveDotnetHost(s), (dir / "p2" / "dotnet").string());

    // With every search field at its default, no candidate is found and the result converts to
    // false.
    EXPECT_FALSE(InstallerOrchestrator::ResolveDotnetHost(InstallerOrchestrator::DotnetHostSearch{}));
}

TEST(RuntimePreflightTest, NoHostIsSetupError17WithTheExactText) {
    InstallerOrchestrator::RuntimeCheck check;
    check.Search = {};
    // The expected text is built from DotnetDownloadPage(), so the page address is not pinned by
    // this test.
    std::string message = ExpectSetupError([&] { InstallerOrchestrator::RunRuntimePreflight({}, check); },
                                           SetupErrorCode::RuntimeMissing);
    EXPECT_EQ(message,
              "SETUP-E017: No 'dotnet' host was found. Install BOTH .NET Runtime 10 (Microsoft.NETCore.App) and "
              "ASP.NET Core Runtime 10 (Microsoft.AspNetCore.App) from " +
                  InstallerOrchestrator::DotnetDownloadPage() + ", then re-run.");
}

// The same host is given three listings. Both version-10 packages give one preflight line naming
// the host. Only 11.x gives E017 naming both packages in fixed order, with the note about version
// 11. A nonzero exit gives E017 carrying the exit code and error text, with the underlying failure
// kept as Inner.
TEST(RuntimePreflightTest, ListingDecidesWithARealChild) {
    TempDir dir;
    const std::string host = PlaceFakeDotnet(dir / "root");
    auto check = CheckWithRoot(dir / "root");

    {
        ScopedEnv runtimes("FAKE_DOTNET_RUNTIMES", Both10);
        Captured c;
        InstallerOrchestrator::RunRuntimePreflight(c.Sink(), check);
        EXPECT_EQ(c.lines, (std::vector<std::string>{
                               "[preflight] dotnet host '" + host +
                               "', Microsoft.NETCore.App 10.x + Microsoft.AspNetCore.App 10.x present."}));
    }
    {
        ScopedEnv runtimes("FAKE_DOTNET_RUNTIMES",
                           "Microsoft.AspNetCore.App 11.0.0 [/x]\nMicrosoft.NETCore.App 11.0.0 [/x]");
        EXPECT_EQ(ExpectSetupError([&] { InstallerOrchestrator::RunRuntimePreflight({}, check); },
                                   SetupErrorCode::RuntimeMissing),
                  "SETUP-E017: Missing shared runtime(s): Microsoft.NETCore.App 10.x (install .NET Runtime 10); "
                  "Microsoft.AspNetCore.App 10.x (install ASP.NET Core Runtime 10) (from '" +
                      host + " --list-runtimes'). Install the named package(s) from " +
                      InstallerOrchestrator::DotnetDownloadPage() +
                      " and re-run. Version 11 alone does not satisfy this release's default runtime policy.");
    }
    {
        ScopedEnv runtimes("FAKE_DOTNET_RUNTIMES", Both10);
        // Exit code 3 and the error text "boom" both appear inside the parentheses of the expected
        // message.
        ScopedEnv exitCode("FAKE_DOTNET_EXIT", "3");
        ScopedEnv err("FAKE_DOTNET_STDERR", "boom");
        try {
            InstallerOrchestrator::RunRuntimePreflight({}, check);
            ADD_FAILURE() << "no error";
        } catch (const InstallationAbortedException& e) {
            EXPECT_EQ(std::string(e.what()), "SETUP-E017: '" + host +
                                                 " --list-runtimes' could not be run (exit code 3: boom\n); the "
                                                 "installed runtimes are unknown.");
            EXPECT_TRUE(e.Inner());
        }
    }
}

TEST(RuntimePreflightTest, HangingListingIsKilledAtTheLimitWithItsChildren) {
    TempDir dir;
    const std::string host = PlaceFakeDotnet(dir / "root");
    auto check = CheckWithRoot(dir / "root");
    // Overrides the 30-second default checked on the next line, so the hang ends quickly; the
    // message then names the limit in milliseconds.
    check.Timeout = std::chrono::milliseconds(400);
    EXPECT_EQ(InstallerOrchestrator::RuntimeCheck{}.Timeout, std::chrono::seconds(30));

    // A GUID keeps the marker unique, so processes left from other runs or tests are never
    // counted.
    const std::string marker = "PREFLIGHT_MARKER_" + Support::NewGuid();
    ScopedEnv hang("FAKE_DOTNET_HANG", "1");
    // The marker is in this process's environment before the child starts, so the child and
    // anything it spawns inherit it.
    ScopedEnv mark(marker, "1");
    auto started = std::chrono::steady_clock::now();
    std::string message = ExpectSetupError([&] { InstallerOrchestrator::RunRuntimePreflight({}, check); },
                                           SetupErrorCode::RuntimeMissing);
    // Finishing well under 10 s shows the 400 ms limit, not the hang, decided when preflight
    // returned.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(message, "SETUP-E017: '" + host + " --list-runtimes' could not be run ('" + host +
                           " --list-runtimes' did not finish within 400 ms); the installed runtimes are unknown.");
    // The fake's shell and its "sleep" child are gone.
    EXPECT_EQ(ProcessesWithMarker(marker), 0);
}

// ApplyPlatformProfileDefaults trims and lowercases the web server. It keeps "none", replaces an
// unsupported value with the default one, and copies the result into Deploy.WebServer.
// ApplyModeDefaults reports the normalized mode, one line per call, but leaves o.Mode as given. In
// dev it replaces only a store URL equal to the built-in endpoint with the local one, and in prod
// it leaves the built-in URL alone.
TEST(RuntimePreflightTest, PlatformAndModeDefaults) {
    InstallationOptions o;
    o.WebServer = " NONE ";
    o.Deploy.WebServer = "nginx";
    InstallerOrchestrator::ApplyPlatformProfileDefaults(o);
    EXPECT_EQ(o.WebServer, "none");
    EXPECT_EQ(o.Deploy.WebServer, "none");
    o.WebServer = "apache";
    InstallerOrchestrator::ApplyPlatformProfileDefaults(o);
    EXPECT_EQ(o.WebServer, "nginx");
    EXPECT_EQ(o.Deploy.WebServer, "nginx");

    Captured c;
    o.Mode = "  DEV ";
    o.Framework.StoreBaseUrl = InstallerOrchestrator::BuiltInStoreEndpoint();
    InstallerOrchestrator::ApplyModeDefaults(o, c.Sink());
    EXPECT_EQ(o.Framework.StoreBaseUrl, "http://localhost:5055");
    EXPECT_EQ(o.Mode, "  DEV ");
    o.Framework.StoreBaseUrl = "https://store.example.test";
    InstallerOrchestrator::ApplyModeDefaults(o, c.Sink());
    EXPECT_EQ(o.Framework.StoreBaseUrl, "https://store.example.test");
    o.Mode = "prod";
    o.Framework.StoreBaseUrl = InstallerOrchestrator::BuiltInStoreEndpoint();
    InstallerOrchestrator::ApplyModeDefaults(o, c.Sink());
    EXPECT_EQ(o.Framework.StoreBaseUrl, InstallerOrchestrator::BuiltInStoreEndpoint());
    EXPECT_EQ(c.lines, (std::vector<std::string>{"Install mode: dev", "Install mode: dev", "Install mode: prod"}));
}

TEST(RuntimePreflightTest, PayloadPathAndNetworkErrors) {
    // An absent or blank payload path falls back to payload.zip in the base directory. A relative
    // path is joined to the base, and an absolute one is kept as is.
    EXPECT_EQ(InstallerOrchestrator::ResolvePayloadPath(std::nullopt, "/opt/setup"), "/opt/setup/payload.zip");
    EXPECT_EQ(InstallerOrchestrator::ResolvePayloadPath("  ", "/opt/setup"), "/opt/setup/payload.zip");
    EXPECT_EQ(InstallerOrchestrator::ResolvePayloadPath("sub/p.zip", "/opt/setup"), "/opt/setup/sub/p.zip");
    EXPECT_EQ(InstallerOrchestrator::ResolvePayloadPath("/srv/p.zip", "/opt/setup"), "/srv/p.zip");

    using Support::Http::HttpRequestException;
    using Support::Http::HttpTimeoutException;
    // Wraps a thrown-by-value copy in an exception_ptr, so each case can later be rethrown with
    // its full dynamic type.
    auto ptr = [](auto e) { return std::make_exception_ptr(e); };
    const std::system_error socketError(std::make_error_code(std::errc::connection_refused));
    const std::system_error ioError(std::make_error_code(std::errc::io_error));
    // The cases show that IsNetworkError looks through an attached inner failure. An HTTP request
    // or timeout error, or a system error with connection_refused, counts as network. An io_error
    // system error, a setup error with no inner failure and a plain runtime_error do not.
    struct Case {
        std::exception_ptr failure;
        bool network;
    } cases[] = {
        {ptr(InstallationAbortedException(SetupErrorCode::FrameworkUnavailable, "x",
                                          ptr(HttpRequestException("refused", 7)))),
         true},
        {ptr(InstallationAbortedException(SetupErrorCode::FrameworkUnavailable, "x",
                                          ptr(HttpTimeoutException("slow", 28)))),
         true},
        {ptr(Support::ChainedError("io", ptr(socketError))), true},
        {ptr(InstallationAbortedException(SetupErrorCode::FrameworkUnavailable, "x",
                                          ptr(Support::ChainedError("io", ptr(ioError))))),
         false},
        {ptr(InstallationAbortedException(SetupErrorCode::FrameworkUnavailable, "x")), false},
        {ptr(std::runtime_error("plain")), false},
    };
    int i = 0;
    for (const auto& c : cases) {
        try {
            std::rethrow_exception(c.failure);
        } catch (const std::exception& e) {
            // Catching by std::exception reference hands IsNetworkError the base type, so it must
            // find the kind and the inner chain itself; i names the failing case.
            EXPECT_EQ(InstallerOrchestrator::IsNetworkError(e), c.network) << "case " << i;
        }
        ++i;
    }
}
