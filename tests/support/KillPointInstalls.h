#pragma once
// The installs that the cut-run tables (kill points, held tools) start
// from: the offline route with a slim payload, as a MAIN or as a secondary
// registering with a shared MAIN stand-in, and an uninterrupted reference
// install to compare a repaired tree with.
#include <memory>
#include <string>

#include "support/ConsoleStandIn.h"
#include "support/FakeMainServer.h"
#include "support/HostSnapshot.h"
#include "support/InstallRoutes.h"
#include "support/KillPoints.h"

namespace TestSupport {

// The shared release without its filler: the same packages and the same
// steps, without tens of MiB to unpack, hash and copy at every cut.
const std::string& SlimPayload();

// mainUrl empty: a MAIN ("Default"); otherwise a secondary ("Branch")
// registering there.
RouteInstallSpec OfflineCutSpec(const std::string& mainUrl = "");

// The MAIN stand-in that secondaries register with, shared by every case.
const Setup::Tests::FakeMainServer& SharedMain();

// The install's options with room for a loaded machine: many cases run at once.
PreparedInstall PrepareCutInstall(const Sandbox& sb, const std::string& mainUrl);

// A MAIN's management console, up once the install has passed its port
// checks; a secondary has none.
std::unique_ptr<ConsoleStandIn> ConsoleFor(const Sandbox& sb, const PreparedInstall& prepared,
                                           const std::string& mainUrl);

// An uninterrupted install in a sandbox of its own.
struct Reference {
    explicit Reference(const std::string& mainUrl);
    std::unique_ptr<Sandbox> Owned = NewSandboxForConcurrentRuns();
    const Sandbox& Box = *Owned;
    PreparedInstall Prepared;
    HostSnapshot Before;
    StreamedRun Run;
    InstallTree Tree;
};

// "uninstall --instance <name> --all --yes --json".
std::vector<std::string> UninstallAllArgs(const std::string& instance);

// The uninstall run straight after a cut install, in a copy of the cut
// sandbox: it either leaves the host as it was before the install and ends
// "OK", or it does not end "OK" and keeps the instance's manifest (what the
// install made is then still recorded for another run) and still takes back
// the service account and the nginx site the cut install began: their
// entries (the account files, the home, the site's files) are as before.
::testing::AssertionResult DirectUninstallTakesBackOrKeepsRecord(const Sandbox& cut, const HostSnapshot& before,
                                                                 const PreparedInstall& prepared,
                                                                 const std::string& instance);

}  // namespace TestSupport
