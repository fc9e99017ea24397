/*
 * Builds the starting points for cut-run tests: a slim payload zip made once per process, an
 * offline install spec and prepared install for a MAIN or a secondary, and a Reference that does
 * one uninterrupted install in its own sandbox. The Reference records the host before the install
 * and the tree after it. DirectUninstallTakesBackOrKeepsRecord runs an uninstall on a copy of a
 * cut sandbox and compares the host with the snapshot from before the install. It uses
 * AccountOrSite to pick the service account and nginx site lines out of that difference.
 */
#include "support/KillPointInstalls.h"

#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <stdexcept>

namespace TestSupport {

namespace fs = std::filesystem;

const std::string& SlimPayload() {
    // Built on the first call only, under C++ static-initialisation rules; if building throws, the
    // next call tries again. mkdtemp fills in the XXXXXX inside the string's own buffer, so dir
    // then names the directory it made.
    static const std::string zip = [] {
        std::string dir = (fs::temp_directory_path() / "kill-points-XXXXXX").string();
        if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
        // mkdtemp creates the directory as 0700; it is opened to 0755 so the payload can be read
        // by others than its owner.
        fs::permissions(dir, fs::perms(0755));
        PayloadShape shape;
        shape.Release = RouteFixtures::Shape();
        shape.Release.FillerBytes = 0;
        WritePayloadZip(dir + "/payload.zip", shape);
        return dir + "/payload.zip";
    }();
    return zip;
}

RouteInstallSpec OfflineCutSpec(const std::string& mainUrl) {
    return {.Route = InstallRoute::Offline,
            .InstanceName = mainUrl.empty() ? "Default" : "Branch",
            .MainUrl = mainUrl,
            .Payload = SlimPayload()};
}

const Setup::Tests::FakeMainServer& SharedMain() {
    static const Setup::Tests::FakeMainServer main;
    return main;
}

PreparedInstall PrepareCutInstall(const Sandbox& sb, const std::string& mainUrl) {
    auto prepared = PrepareInstall(sb, OfflineCutSpec(mainUrl));
    prepared.Options.TimeoutSeconds = 240;
    return prepared;
}

std::unique_ptr<ConsoleStandIn> ConsoleFor(const Sandbox& sb, const PreparedInstall& prepared,
                                           const std::string& mainUrl) {
    // A non-empty mainUrl means a secondary, which has no console, so the caller gets null.
    if (!mainUrl.empty()) return nullptr;
    return std::make_unique<ConsoleStandIn>(prepared.ManagementPort, ApplicationHostActive(sb, prepared.InstanceName));
}

// Box is bound from Owned by default member initialisers, which run before Prepared because both
// are declared earlier.
Reference::Reference(const std::string& mainUrl) : Prepared(PrepareCutInstall(Box, mainUrl)) {
    Before = HostSnapshot::Record(Box);
    // The console is held until the constructor returns, so it stays up for the whole run.
    const auto console = ConsoleFor(Box, Prepared, mainUrl);
    // With 0 JSON lines the kill condition never holds, so the install runs to its end or its
    // timeout.
    Run = RunKilledAfter(Box, Prepared.Args, Prepared.Options, 0);
    Tree = RecordInstallTree(Box, Prepared.Args);
}

std::vector<std::string> UninstallAllArgs(const std::string& instance) {
    return {"uninstall", "--instance", instance, "--all", "--yes", "--json"};
}

namespace {
// The entries of the host that make up the service account (its lines in
// the account files, its home) and the nginx site.
bool AccountOrSite(const std::string& line) {
    // Matches difference lines such as "+ /etc/passwd:..." or "- /var/lib/orvantis/...". Each is a
    // marker and a space, then an account file followed by ':' or a space, the home, or a site
    // file.
    static const std::regex path(R"(^[-+~] (/etc/(passwd|group|shadow|gshadow|subuid|subgid)(:| )|)"
                                 R"(/var/lib/orvantis(/|:| )|/etc/nginx/sites-(available|enabled)/))");
    return std::regex_search(line, path);
}
}  // namespace

::testing::AssertionResult DirectUninstallTakesBackOrKeepsRecord(const Sandbox& cut, const HostSnapshot& before,
                                                                 const PreparedInstall& prepared,
                                                                 const std::string& instance) {
    // The uninstall works on a copy, so the cut sandbox stays as it was for other checks.
    const auto box = NewSandboxForConcurrentRuns();
    CopySandboxState(cut, *box);
    // Read before the uninstall only to word the failure message.
    const bool hadManifest = box->Exists(prepared.ManifestPath);
    const auto run = UninstallAll(*box, instance);
    // An "OK" run must exit 0 and leave the host equal to the snapshot taken before the install.
    if (Code(run) == "OK") {
        if (run.ExitCode != 0)
            return ::testing::AssertionFailure() << "the direct uninstall ended OK with exit " << run.ExitCode << "\n"
                                                 << run.Stdout;
        auto same = SameHost(before, HostSnapshot::Record(*box));
        if (!same) same << "\nafter a direct uninstall that ended OK:\n" << run.Stdout;
        return same;
    }
    // Any other result must keep the manifest and exit non-zero.
    if (!box->Exists(prepared.ManifestPath))
        return ::testing::AssertionFailure() << "the direct uninstall ended " << Code(run) << " and "
                                             << (hadManifest ? "deleted the manifest" : "there is no manifest")
                                             << ":\n"
                                             << run.Stdout;
    if (run.ExitCode == 0)
        return ::testing::AssertionFailure() << "the direct uninstall ended " << Code(run) << " with exit 0:\n"
                                             << run.Stdout;
    // Whatever else it kept for another run, the account and the site that
    // the cut install began are taken back.
    std::vector<std::string> left;
    // Only lines that AccountOrSite picks count here; other leftovers are allowed.
    for (const auto& line : HostSnapshot::Difference(before, HostSnapshot::Record(*box)))
        if (AccountOrSite(line)) left.push_back(line);
    if (!left.empty()) {
        auto failure = ::testing::AssertionFailure();
        failure << "the direct uninstall ended " << Code(run) << " and left the account or site the install began:";
        for (const auto& line : left) failure << "\n  " << line;
        return failure << "\n" << run.Stdout;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace TestSupport
