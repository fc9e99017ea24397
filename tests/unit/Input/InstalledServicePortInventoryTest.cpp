// The inventory of ports that installed Orvantis services reserve: reading
// ExecStart values, manifests and host configuration files, and the scan
// through systemctl (the fake, inside the sandbox).
#include "Setup.Core/Input/InstalledServicePortInventory.h"
#include "Setup.Core/Input/PortPlanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/Sandbox.h"
#include "support/TempDir.h"

using Setup::Core::Input::InstalledPortReservation;
using Setup::Core::Input::InstalledServicePortInventory;
using Setup::Core::Input::InstalledServicePortInventoryResult;
namespace fs = std::filesystem;

namespace {

// Creates the missing parent directories first, so a test can write a deep path in one call. The
// temporary stream closes at the end of the statement, so the file is complete before any later
// read.
void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Builds the ExecStart text systemctl prints for a dotnet service whose dll lies under
// root/Services/Application Service. root is pasted unescaped and joined with plain blanks, as
// systemctl prints it, so a root containing a blank is ambiguous in the printout.
std::string ExecStartFor(const std::string& root) {
    return "{ path=/usr/bin/dotnet ; argv[]=/usr/bin/dotnet " + root +
           "/Services/Application Service/Orvantis.Application.Service.dll ; ignore_errors=no ; start_time=[n/a] ; "
           "stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }";
}

// Drops an empty marker file into the fake systemctl's state directory. Its name selects a
// failure: for example "fail-show-<unit>" makes the fake's show command fail with "test failure",
// as the scan test expects. It must run where SETUP_FAKE_STATE is set, as it is inside the
// sandbox's namespace.
void FakeControl(const std::string& name) {
    std::string dir = std::string(std::getenv("SETUP_FAKE_STATE")) + "/systemctl";
    fs::create_directories(dir);
    std::ofstream(dir + "/" + name) << "";
}

}  // namespace

// Checks the install root read out of an ExecStart printout: TryResolveInstallRoot gives only an
// existing absolute root, while NamedInstallRoot also gives a root it can name but that does not
// exist.
TEST(InstalledServicePortInventoryTest, ResolvesInstallRootFromExecStart) {
    TempDir tmp;
    // This root contains a blank and has a Services directory, so both blank-joined and escaped
    // printouts must resolve to it.
    const std::string root = tmp.Path() + "/orv root";
    fs::create_directories(root + "/Services");
    // plain is the temporary directory itself, a root without a blank.
    const std::string plain = tmp.Path();
    // "\x20" is systemd's escape for a blank. The case using this path also writes SERVICES in
    // capitals, which shows that the layout directory is matched case-insensitively.
    const std::string escaped = tmp.Path() + "/orv\\x20root";
    // systemd resolves "%%" when it loads the unit and keeps "$$" until it
    // runs the command: a "$" of the root prints doubled. It prints no
    // quotes: one there is the path's own.
    const std::string marks = tmp.Path() + "/a$b 50% o'k";
    // The directory holding "$", "%", a blank and a quote must exist, or the printout could not
    // resolve to it.
    fs::create_directories(marks);
    // The printed form doubles the "$"; the expected result is marks, so resolution undoes the
    // doubling.
    const std::string marksPrinted = tmp.Path() + "/a$$b 50% o'k";
    // The printout names the root exactly; a shorter tail of it that happens
    // to exist is not taken for it.
    const std::string goneWithBlank = tmp.Path() + "/gone " + plain;

    // expected is what the out parameter holds afterwards: "" on failure, never the caller's
    // earlier value. named is only used for cases with ok false.
    struct Case {
        std::string commandLine;
        bool ok;
        std::string expected;
        // What NamedInstallRoot gives when no existing root is found.
        std::string named = "";
    };
    // Worked example: goneWithBlank is tmp + "/gone " + tmp. Its tail after the blank, tmp,
    // exists, but the printout names the whole path, so resolution fails and NamedInstallRoot
    // returns the whole path. "/usr/bin/dotnet /opt/app.dll" and "/Services/x.dll" fail because
    // they match no known layout beneath an existing root.
    const Case cases[] = {
        {ExecStartFor(plain), true, plain},
        {"{ path=" + plain + "/Services/Web/app ; argv[]=" + plain + "/Services/Web/app ; }", true, plain},
        {"/usr/bin/dotnet \"" + root + "/Services/Application Service/x.dll\"", true, root},
        {"{ path=/usr/bin/dotnet ; argv[]=/usr/bin/dotnet " + escaped + "/SERVICES/x.dll ; }", true, root},
        {"/usr/bin/dotnet " + plain + "//Services/x.dll", true, plain},
        {"{ path=" + escaped + "/Web/Orvantis.Web.Portal ; argv[]=" + escaped + "/Web/Orvantis.Web.Portal ; }", true,
         root},
        {"/usr/bin/dotnet " + plain + "/web/orvantis.web.portal.dll", true, plain},
        {"/usr/bin/dotnet " + plain + "/Web/Other.dll", false, ""},
        // systemctl joins the arguments with plain blanks and escapes none.
        {ExecStartFor(root), true, root},
        {"{ path=" + root + "/Services/Web Portal/app ; argv[]=" + root +
             "/Services/Web Portal/app ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; "
             "code=(null) ; status=0/0 }",
         true, root},
        {"{ path=/usr/bin/dotnet ; argv[]=/usr/bin/dotnet " + root +
             "/Web/Orvantis.Web.Portal.dll ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; "
             "code=(null) ; status=0/0 }",
         true, root},
        {ExecStartFor(marksPrinted), true, marks},
        {ExecStartFor(goneWithBlank), false, "", goneWithBlank},
        // An apphost's printout: its path= field is the path whole.
        {"{ path=" + goneWithBlank + "/Services/Web/app ; argv[]=" + goneWithBlank + "/Services/Web/app ; }", false,
         "", goneWithBlank},
        {ExecStartFor(tmp.Path() + "/gone dir"), false, "", tmp.Path() + "/gone dir"},
        // Where the path begins is not known (argv[0] is not the executable,
        // or no printout): the longest tail after a blank that is a directory.
        {"{ path=/usr/bin/dotnet ; argv[]=dotnet " + root + "/Services/x.dll ; ignore_errors=no }", true, root},
        {"/usr/bin/dotnet " + root + "/Services/Application Service/x.dll", true, root},
        {ExecStartFor(tmp.Path() + "/gone"), false, "", tmp.Path() + "/gone"},
        {"/Services/x.dll", false, ""},
        {"/usr/bin/dotnet /opt/app.dll", false, ""},
        {"   ", false, ""},
    };
    // A relative path (a hand-edited unit) names no root, whatever stands
    // at it below the working directory.
    const std::string relative = "orv root";
    // With the working directory set to tmp, "orv root" exists relative to it, so each of these
    // cases proves that the relative form is refused, not merely that it is missing.
    const Case relatives[] = {
        {"{ path=" + relative + "/Services/Web/app ; argv[]=" + relative + "/Services/Web/app ; }", false, ""},
        {"{ path=/usr/bin/dotnet ; argv[]=/usr/bin/dotnet " + relative + "/Services/x.dll ; }", false, ""},
        {"/usr/bin/dotnet \"" + relative + "/Services/x.dll\"", false, ""},
        {"/usr/bin/dotnet " + relative + "/Services/x.dll", false, ""},
    };
    // The current directory is kept as an open descriptor so that fchdir can restore it after the
    // loop and later tests see the usual working directory.
    const int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(cwd, 0);
    // Changing into tmp makes the relative "orv root" a real directory for the relative cases.
    ASSERT_EQ(::chdir(tmp.Path().c_str()), 0);
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(relatives), std::end(relatives));
    for (const auto& c : all) {
        // found starts out as "stale", so each case also proves that a failing call clears the out
        // parameter.
        std::string found = "stale";
        EXPECT_EQ(InstalledServicePortInventory::TryResolveInstallRoot(c.commandLine, found), c.ok) << c.commandLine;
        EXPECT_EQ(found, c.expected) << c.commandLine;
        // value_or("") maps "no name" to "", so a case with named "" expects NamedInstallRoot to
        // find nothing at all.
        EXPECT_EQ(InstalledServicePortInventory::NamedInstallRoot(c.commandLine).value_or(""),
                  c.ok ? c.expected : c.named)
            << c.commandLine;
    }
    // Restores the directory saved before chdir.
    EXPECT_EQ(::fchdir(cwd), 0);
    ::close(cwd);
}

TEST(InstalledServicePortInventoryTest, RecognisesOrvantisUnits) {
    using I = InstalledServicePortInventory;
    // The unit name alone, with an empty command, is enough for recognition.
    EXPECT_TRUE(I::LooksLikeOrvantisService("orvantis.default.applicationservice", ""));
    // A name that does not match is still recognised by the portal dll its command runs.
    EXPECT_TRUE(I::LooksLikeOrvantisService("portal", "/usr/bin/dotnet /srv/x/Orvantis.Web.Portal.dll"));
    EXPECT_FALSE(I::LooksLikeOrvantisService("cron", "/usr/sbin/cron -f"));

    // The accepted shape is exactly three dot-separated parts (prefix, a non-empty instance, a
    // role), in any letter case. A template name with "@", two parts, four parts or an empty
    // middle part is rejected.
    EXPECT_TRUE(I::IsInstanceUnitName("Orvantis.Default.ApplicationService"));
    EXPECT_TRUE(I::IsInstanceUnitName("orvantis.site2-1A2B3C4D.webportal"));
    EXPECT_FALSE(I::IsInstanceUnitName("Orvantis.Tools@"));
    EXPECT_FALSE(I::IsInstanceUnitName("Orvantis.Backup"));
    EXPECT_FALSE(I::IsInstanceUnitName("Orvantis.a.b.UpdateService"));
    EXPECT_FALSE(I::IsInstanceUnitName("Orvantis..WebPortal"));
}

// Only Setup/instance-*.json files count. Non-integer ports are dropped, and the result is sorted
// and free of duplicates.
TEST(InstalledServicePortInventoryTest, ReadsManifestPorts) {
    TempDir tmp;
    const fs::path setup = tmp / "Setup";
    // Comments and trailing commas are accepted. 6002.5 is not a whole number, so it is left out
    // while 6001 and 6003 are kept.
    Write(setup / "instance-A.json",
          "{ // comment\n \"instanceName\": \"A\", \"ports\": { \"app\": 6001, \"workflow\": 6002.5, "
          "\"management\": 6003, }, }");
    // B repeats 6001, which appears only once in the result; its 9 under "App" does not appear.
    Write(setup / "instance-B.json", R"({"ports": {"app": 6001, "workflow": 6004, "App": 9}})");
    // other.json does not match the instance-*.json name, so its 7001 is ignored.
    Write(setup / "other.json", R"({"ports": {"app": 7001}})");
    // "ports" as an array contributes nothing, but unlike a bad value it does not discard the
    // other manifests.
    Write(setup / "instance-C.json", R"({"ports": [6005]})");
    EXPECT_EQ(InstalledServicePortInventory::ReadManifestPorts(tmp.Path()), (std::vector<int>{6001, 6003, 6004}));

    // One port that is not a number discards every manifest port of the root.
    Write(setup / "instance-D.json", R"({"ports": {"app": "6009"}})");
    // A string where a number belongs makes the whole root's manifest result empty, not just this
    // file's.
    EXPECT_TRUE(InstalledServicePortInventory::ReadManifestPorts(tmp.Path()).empty());
    // Truncated JSON discards everything in the same way.
    Write(setup / "instance-D.json", R"({"ports": )");
    EXPECT_TRUE(InstalledServicePortInventory::ReadManifestPorts(tmp.Path()).empty());
    EXPECT_TRUE(InstalledServicePortInventory::ReadManifestPorts(tmp.Path() + "/none").empty());
}

// Reads appsettings.json files anywhere under Services. Only URL values and numeric values of keys
// ending in "port" count, and one unreadable file empties the result.
TEST(InstalledServicePortInventoryTest, ReadsHostConfigPorts) {
    TempDir tmp;
    Write(tmp / "Services/Application Service/appsettings.json", R"({
      // generated
      "Kestrel": { "EndPoints": { "Http": { "Url": "http://127.0.0.1:6101;https://localhost:6102; not a url ;http://h/" } } },
      "Settings": { "AppPort": 6103, "uiport": 6104, "Other": 6199, "AppServiceUrl": "http://127.0.0.1:6105",
                    "Urls": ["http://127.0.0.1:6198"], "Plain": "http://127.0.0.1:6197" },
      "KestrelUrl": "http://*:6106",
      "ServicePort": 6103,
    })");
    Write(tmp / "Services/Workflow Service/deep/appsettings.json",
          R"({"Kestrel": {"Endpoints": {"Http": {"Url": "http://[::1]:6107"}, "Https": {"Url": "https://x:443"}}}})");
    // settings.json is not an appsettings file, so its 6196 is ignored.
    Write(tmp / "Services/Workflow Service/settings.json", R"({"AppPort": 6196})");
    EXPECT_EQ(InstalledServicePortInventory::ReadHostConfigPorts(tmp.Path()),
              (std::vector<int>{6101, 6102, 6103, 6104, 6105, 6106, 6107}));

    // One unreadable appsettings file empties the result for the whole root.
    Write(tmp / "Services/Web/appsettings.json", "{ broken");
    EXPECT_TRUE(InstalledServicePortInventory::ReadHostConfigPorts(tmp.Path()).empty());
}

// AddUrlPort splits on ";", trims each part and appends an explicit port. A port equal to the
// scheme's default is dropped (http:80, https:443), but https:80 is kept. Parts without a scheme
// or port add nothing.
TEST(InstalledServicePortInventoryTest, UrlPorts) {
    struct Case {
        std::string text;
        std::vector<int> ports;
    };
    const Case cases[] = {
        {"http://127.0.0.1:5005", {5005}},
        {"http://a:5005 ; ; https://b:5006", {5005, 5006}},
        {"http://a:80;https://b:443;http://c", {}},
        {"https://a:80", {80}},
        {"http://+:5008", {5008}},
        {"localhost:5005", {}},
        {"  ", {}},
    };
    for (const auto& c : cases) {
        std::vector<int> ports;
        InstalledServicePortInventory::AddUrlPort(c.text, ports);
        EXPECT_EQ(ports, c.ports) << c.text;
    }
}

// A unit's own listeners, as systemctl prints its Environment; other
// services' addresses are left out.
TEST(InstalledServicePortInventoryTest, EnvironmentPorts) {
    // Environment ports come from ASPNETCORE_URLS, Kestrel endpoint URLs and keys ending in "port"
    // in any case (UIPOrt). MainServiceUrl names another host's service, so it is excluded.
    struct Case {
        std::string text;
        std::vector<int> ports;
    };
    // The fourth case covers a quoted pair containing a blank, a non-number, an empty value, an
    // empty name and a name without "="; none of them yields a port.
    const Case cases[] = {
        {"ASPNETCORE_URLS=http://127.0.0.1:5080 PATH=/usr/bin", {5080}},
        {"\"ASPNETCORE_ENVIRONMENT=Production\" \"Kestrel__Endpoints__Http__Url=http://127.0.0.1:5100\" "
         "\"Settings__Mode__Management__UIPOrt=5101\" \"Settings__Mode__Management__ServicePort=5102\"",
         {5100, 5101, 5102}},
        {"\"ASPNETCORE_URLS=http://127.0.0.1:5080;http://[::1]:5081\" MainServiceUrl=https://main:5005", {5080, 5081}},
        {"\"NAME=a b\" ServicePort=x ServicePort= =5005 ASPNETCORE_URLS", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InstalledServicePortInventory::ReadEnvironmentPorts(c.text), c.ports) << c.text;
}

// Each root is read once, under the first recognised unit that names it. Units that are not
// recognised, or whose root is gone, add nothing.
TEST(InstalledServicePortInventoryTest, DiscoverNamesEachRootPortOnceAfterTheFirstUnit) {
    TempDir a, b;
    // 80 is listed in the manifest but does not come out as a reservation.
    Write(a / "Setup/instance-Default.json", R"({"ports": {"app": 6201, "workflow": 6202, "management": 80}})");
    // 6201 repeats a manifest port. 6203 appears only in this file, so its instance name is "".
    Write(a / "Services/Application Service/appsettings.json", R"({"AppPort": 6201, "GatePort": 6203})");
    Write(b / "Services/Web/appsettings.json", R"({"MgmtPort": 6301})");

    using Reg = InstalledServicePortInventory::ServiceRegistration;
    // The unit order matters: WorkflowService and UpdateService name root a again after
    // ApplicationService, so they add nothing. "web" is not an instance unit name, but its command
    // names the portal dll.
    std::vector<Reg> regs = {
        {"cron", "/usr/sbin/cron -f", std::nullopt},
        {"Orvantis.Default.ApplicationService", ExecStartFor(a.Path()), std::nullopt},
        {"Orvantis.Default.WorkflowService", ExecStartFor(a.Path()), std::nullopt},
        {"Orvantis.Gone.WebPortal", ExecStartFor(a.Path() + "/gone"), std::nullopt},
        {"web", "/usr/bin/dotnet " + b.Path() + "/Services/Web/Orvantis.Web.Portal.dll", std::nullopt},
        {"Orvantis.Default.UpdateService", ExecStartFor(a.Path()), std::nullopt},
    };
    // All registrations are handed in directly, so nothing can fail and the result is complete
    // without an Error.
    auto result = InstalledServicePortInventory::Discover(regs);
    EXPECT_TRUE(result.Complete);
    EXPECT_FALSE(result.Error);
    const std::string both = "install manifest and host appsettings";
    const std::string first = "Orvantis.Default.ApplicationService";
    // Root a has both a manifest and host configuration, so its ports carry the combined source.
    // Root b has only host configuration, so its port is the fallback.
    EXPECT_EQ(result.Reservations, (std::vector<InstalledPortReservation>{
                                       {6201, first, a.Path(), both, "Default"},
                                       {6202, first, a.Path(), both, "Default"},
                                       {6203, first, a.Path(), both, ""},
                                       {6301, "web", b.Path(), "host appsettings fallback", ""},
                                   }));
}

// A root with a complete instance (its units registered) and the manifest a
// failed install of another left: each port is named after the instance whose
// manifest records it, a port the unit alone carries after the unit's
// instance, and the text a planner gives names that instance, its root and
// how to remove it.
TEST(InstalledServicePortInventoryTest, EachPortNamesTheInstanceThatHoldsIt) {
    TempDir root;
    // Alpha's manifest gives its name explicitly; Beta's has none, and its name "Beta" comes from
    // the file name.
    Write(root / "Setup/instance-Alpha.json",
          R"({"instanceName": "Alpha", "status": "complete", "ports": {"app": 6801, "workflow": 6802}})");
    Write(root / "Setup/instance-Beta.json", R"({"status": "partial", "ports": {"app": 6811, "webPortal": 6812}})");
    // The third field holds the unit's environment ports. 6801 is also in a manifest, so it keeps
    // the manifest source; 6803 is the unit's alone and is named after Alpha, the instance in the
    // unit name.
    const auto result = InstalledServicePortInventory::Discover(
        {{"Orvantis.Alpha.ApplicationService", ExecStartFor(root.Path()), std::vector<int>{6801, 6803}}});
    ASSERT_TRUE(result.Complete);
    auto reservations = result.Reservations;
    // Sorted by port because this test does not fix the order of reservations.
    std::sort(reservations.begin(), reservations.end(), [](auto& x, auto& y) { return x.Port < y.Port; });
    const std::string unit = "Orvantis.Alpha.ApplicationService", manifest = "install manifest";
    EXPECT_EQ(reservations, (std::vector<InstalledPortReservation>{
                                {6801, unit, root.Path(), manifest, "Alpha"},
                                {6802, unit, root.Path(), manifest, "Alpha"},
                                {6803, unit, root.Path(), "service unit environment", "Alpha"},
                                {6811, unit, root.Path(), manifest, "Beta"},
                                {6812, unit, root.Path(), manifest, "Beta"},
                            }));

    // The scope is a different install root, so each reservation under root counts as someone
    // else's port for Validate.
    Setup::Core::Input::PortPlanner::OwnershipScope elsewhere{.InstallRoot = "/opt/elsewhere",
                                                              .Reservations = result.Reservations};
    EXPECT_EQ(Setup::Core::Input::PortPlanner::Validate(6811, elsewhere, {}),
              "Port 6811 is reserved by instance 'Beta' under '" + root.Path() +
                  "' (install manifest), even if its services are stopped [SETUP-E005]. Choose a different port "
                  "(--app-port / --workflow-port / --management-port), or free this one by removing that instance "
                  "and its files: uninstall --instance Beta --install-dir " + root.Path() + " --all");
    // A port only the root's shared host configuration names is the root's.
    EXPECT_EQ(Setup::Core::Input::PortPlanner::DescribeReservation({6899, unit, root.Path(), "host appsettings fallback"}),
              "Port 6899 is reserved by the installation under '" + root.Path() +
                  "' (host appsettings fallback), even if none of its services runs [SETUP-E005]. Choose a different "
                  "port (--app-port / --workflow-port / --management-port), or free this one by removing the "
                  "instance of that root that uses it, files and all (uninstall with --all).");
}

// Roots the host's list names: the ports their manifests record, found
// without a unit; nothing is read through a link, and a root without a
// manifest (or gone) adds nothing.
TEST(InstalledServicePortInventoryTest, ListedRootsAddTheirManifestPortsWithoutFollowingLinks) {
    // Listed roots are read on their own, without any unit.
    TempDir tmp;
    // plain is listed twice, and viaLink reaches its root through a directory link.
    // linkedManifest's only manifest is a file link, empty has a Setup directory without
    // manifests, and gone does not exist.
    const std::string plain = tmp.Path() + "/plain", viaLink = tmp.Path() + "/link/root",
                      linkedManifest = tmp.Path() + "/linked", empty = tmp.Path() + "/empty",
                      hidden = tmp.Path() + "/hidden";
    Write(plain + "/Setup/instance-P.json", R"({"ports": {"app": 6501, "workflow": 6502}})");
    Write(hidden + "/root/Setup/instance-H.json", R"({"ports": {"app": 6601}})");
    // "link" points at hidden, so viaLink is a real root reached only through a link.
    fs::create_directory_symlink(hidden, tmp / "link");
    Write(hidden + "/other/Setup/instance-O.json", R"({"ports": {"app": 6701}})");
    fs::create_directories(linkedManifest + "/Setup");
    // The manifest is a link to another root's manifest, so reading it would attribute 6701 to the
    // wrong root.
    fs::create_symlink(hidden + "/other/Setup/instance-O.json", linkedManifest + "/Setup/instance-L.json");
    fs::create_directories(empty + "/Setup");

    // Only plain's two ports come out, once each despite the repeat, with an empty unit name
    // because no unit found them.
    const auto result = InstalledServicePortInventory::Discover(
        {}, {plain, viaLink, linkedManifest, empty, tmp.Path() + "/gone", plain});
    EXPECT_TRUE(result.Complete);
    EXPECT_EQ(result.Reservations, (std::vector<InstalledPortReservation>{{6501, "", plain, "install manifest", "P"},
                                                                          {6502, "", plain, "install manifest", "P"}}));
}

// A listed root another user could change (its manifest planted by them,
// or a directory of it or above it writable by others) reserves nothing, and
// says so once, also when a unit names it; a root under a sticky directory of
// root's reserves its ports.
TEST(InstalledServicePortInventoryTest, ListedRootsOthersCouldChangeReserveNothing) {
    // chown to another user requires root privileges, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    TempDir tmp;
    // Links in the temporary path are resolved, so no link lies on the way to any root and the
    // expected path names match the ones in the messages.
    const std::string base = fs::canonical(tmp.path).string();
    // trusted lies below a sticky world-writable directory, planted belongs to another user, loose
    // has a world-writable Setup, and below lies under a world-writable directory that is not
    // sticky.
    const std::string trusted = base + "/sticky/ok", planted = base + "/bob", loose = base + "/loose",
                      below = base + "/open/below";
    Write(trusted + "/Setup/instance-T.json", R"({"ports": {"app": 6801}})");
    Write(planted + "/Setup/instance-P.json", R"({"ports": {"app": 6802}})");
    Write(loose + "/Setup/instance-L.json", R"({"ports": {"app": 6803}})");
    Write(below + "/Setup/instance-B.json", R"({"ports": {"app": 6804}})");
    ::chmod((base + "/sticky").c_str(), 01777);
    // The root, its Setup and its manifest are all handed to another user id and group.
    for (const auto& path : {planted, planted + "/Setup", planted + "/Setup/instance-P.json"})
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ::chmod((loose + "/Setup").c_str(), 0777);
    ::chmod((base + "/open").c_str(), 0777);

    // Only trusted reserves. Each of the three others yields one Untrusted line naming the first
    // path found open to others.
    const auto result = InstalledServicePortInventory::Discover({}, {trusted, planted, loose, below});
    EXPECT_TRUE(result.Complete);
    EXPECT_EQ(result.Reservations, (std::vector<InstalledPortReservation>{{6801, "", trusted, "install manifest", "T"}}));
    ASSERT_EQ(result.Untrusted.size(), 3u);
    for (const auto& [line, named] : {std::pair{result.Untrusted[0], planted}, std::pair{result.Untrusted[1], loose + "/Setup"},
                                      std::pair{result.Untrusted[2], base + "/open"}})
        EXPECT_NE(line.find(named + " is "), std::string::npos) << line;

    // Found through a unit as well, such a root is not read either (one line
    // says so); the unit's own environment, root's file, still reserves.
    const std::string unit = "Orvantis.P.WorkflowService";
    // The unit's environment ports still reserve, as "service unit environment" named after P from
    // the unit name, but the untrusted root is not read, and a single line reports it.
    const auto both = InstalledServicePortInventory::Discover(
        {{unit, planted + "/Services/Workflow Service/Orvantis.Workflow.Service", std::vector<int>{6805}}},
        {trusted, planted});
    // The unit's reservations come before those of the listed roots.
    EXPECT_EQ(both.Reservations, (std::vector<InstalledPortReservation>{
                                     {6805, unit, planted, "service unit environment", "P"},
                                     {6801, "", trusted, "install manifest", "T"}}));
    ASSERT_EQ(both.Untrusted.size(), 1u);
    EXPECT_EQ(both.Untrusted[0].rfind("the install root " + planted + " of the service '" + unit + "' is not read: " +
                                          planted + " is ",
                                      0),
              0u)
        << both.Untrusted[0];
}

TEST(InstalledServicePortInventoryTest, ScanThroughSystemctl) {
    // The sandbox provides unit files and install files at absolute paths, and a fake systemctl
    // that runs inside its namespace.
    TestSupport::Sandbox sb;
    const std::string unitDir = "/etc/systemd/system/";
    // Lower-case unit name with a quoted ExecStart path; its root /opt/second is also listed below
    // but is reserved only once.
    sb.WriteFile(unitDir + "orvantis.second.applicationservice.service",
                 "[Service]\nExecStart=/usr/bin/dotnet \"/opt/second/Services/Application "
                 "Service/Orvantis.Application.Service.dll\"\n");
    // An installation whose manifest predates the record of its portal port:
    // the unit's Environment still names it (and a MAIN's address, which is
    // not a listener of this host).
    sb.WriteFile(unitDir + "Orvantis.Default.WebPortal.service",
                 "[Service]\nExecStart=/opt/orvantis/Services/Web/Orvantis.Web.Portal\n"
                 "Environment=\"ASPNETCORE_URLS=http://127.0.0.1:6480\" \"MainServiceUrl=https://main:6499\"\n"
                 "Environment=PATH=/usr/bin\n");
    // A template unit shares the prefix; it is skipped, with one log line, when its show fails.
    sb.WriteFile(unitDir + "Orvantis.Tools@.service", "[Service]\nExecStart=/usr/bin/true\n");
    // A unit without ExecStart contributes nothing and does not make the scan incomplete.
    sb.WriteFile(unitDir + "Orvantis.Empty.WorkflowService.service", "[Unit]\nDescription=no command\n");
    // Recognised by its portal dll, but /srv/x has no files, so it adds nothing.
    sb.WriteFile(unitDir + "other.service",
                 "[Service]\nExecStart=/usr/bin/dotnet /srv/x/Services/Orvantis.Web.Portal.dll\n");
    sb.WriteFile("/opt/orvantis/Setup/instance-Default.json", R"({"ports": {"app": 6401, "workflow": 6402}})");
    // Another instance of that root, without units: found through Default's.
    sb.WriteFile("/opt/orvantis/Setup/instance-Blue.json", R"({"ports": {"app": 6405}})");
    sb.WriteFile("/opt/second/Setup/instance-Second.json", R"({"ports": {"app": 6403}})");
    // An installation without units, which the host's list of install roots names.
    sb.WriteFile("/var/lib/orvantis-setup/install-roots", "/opt/third\n/opt/second\n");
    // /opt/third has no unit; the host's install-roots list is the only way to find it.
    sb.WriteFile("/opt/third/Setup/instance-Third.json", R"({"ports": {"app": 6404}})");

    sb.RunInNamespace([] {
        // A unit that only shares the brand prefix and cannot be read must not
        // make the inventory unavailable.
        FakeControl("fail-show-Orvantis.Tools@.service");
        std::vector<std::string> lines;
        // The callback receives each log line in order.
        auto result = InstalledServicePortInventory::Scan([&](const std::string& l) { lines.push_back(l); });
        EXPECT_TRUE(result.Complete) << result.Error.value_or("");
        auto reservations = result.Reservations;
        std::sort(reservations.begin(), reservations.end(), [](auto& x, auto& y) { return x.Port < y.Port; });
        EXPECT_EQ(reservations,
                  (std::vector<InstalledPortReservation>{
                      {6401, "Orvantis.Default.WebPortal", "/opt/orvantis", "install manifest", "Default"},
                      {6402, "Orvantis.Default.WebPortal", "/opt/orvantis", "install manifest", "Default"},
                      {6403, "orvantis.second.applicationservice", "/opt/second", "install manifest", "Second"},
                      {6404, "", "/opt/third", "install manifest", "Third"},
                      {6405, "Orvantis.Default.WebPortal", "/opt/orvantis", "install manifest", "Blue"},
                      {6480, "Orvantis.Default.WebPortal", "/opt/orvantis", "service unit environment", "Default"}}));
        // Seven lines: the skip line, then a line for each reserved port.
        ASSERT_EQ(lines.size(), 7u);
        EXPECT_EQ(lines[0].rfind("[ports] skipped unit 'Orvantis.Tools@.service'", 0), 0u) << lines[0];
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "[ports] instance 'Default' under '/opt/orvantis' reserves 6401 (install manifest; found "
                            "through its service 'Orvantis.Default.WebPortal')."),
                  lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "[ports] instance 'Blue' under '/opt/orvantis' reserves 6405 (install manifest; found "
                            "through the service 'Orvantis.Default.WebPortal' of that root)."),
                  lines.end())
            << ::testing::PrintToString(lines);
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "[ports] instance 'Third' under '/opt/third' reserves 6404 (install manifest; found through "
                            "the host's list of install roots)."),
                  lines.end());

        // One of this installer's units that cannot be read makes the scan incomplete.
        FakeControl("fail-show-Orvantis.Default.WebPortal.service");
        result = InstalledServicePortInventory::Scan();
        EXPECT_FALSE(result.Complete);
        EXPECT_TRUE(result.Reservations.empty());
        EXPECT_EQ(result.Error, "Could not read ExecStart for installed unit 'Orvantis.Default.WebPortal.service': "
                                "Failed to get properties: test failure");

        // A failed listing of unit files ends the scan before any show runs, so its error replaces
        // the earlier one.
        FakeControl("fail-list-unit-files");
        result = InstalledServicePortInventory::Scan();
        EXPECT_EQ(result.Error,
                  "Could not enumerate systemd service registrations: Failed to list unit files: test failure");

        ::setenv("PATH", "/nonexistent", 1);
        // With PATH pointing nowhere, systemctl cannot be started, and the error says so.
        result = InstalledServicePortInventory::Scan();
        EXPECT_FALSE(result.Complete);
        EXPECT_EQ(result.Error, "Could not enumerate systemd service registrations: process did not start");
    });
}
