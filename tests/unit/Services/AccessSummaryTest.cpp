/*
 * Checks the closing block that InstallerOrchestrator::EmitAccessSummary reports at the end of an
 * install. A helper injects a fixed address list through Collaborators, so the output does not
 * depend on the machine, and captures the one progress line it produces. Tests compare that line
 * whole or search it for fragments: the header, one remote URL per address, the fallback when no
 * address is known, the not-provisioned header and the exposure wording that follows the resolved
 * app bind host. A last test runs the real address lister and checks only what must hold on any
 * machine.
 */
#include <gtest/gtest.h>

#include <set>

#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Support/Text.h"

using Setup::Core::Input::InstallationOptions;
using Setup::Core::Services::InstallerOrchestrator;

namespace {
// Expects exactly one line: the whole block, with its embedded newlines, arrives as a single
// progress line. If nothing was emitted it returns an empty string, so the caller's comparison
// fails instead of indexing an empty vector.
std::string Summary(const InstallationOptions& o, std::vector<std::string> addresses) {
    InstallerOrchestrator::Collaborators with;
    // The lambda captures the list by value, so it stays valid for as long as EmitAccessSummary
    // keeps the collaborator.
    with.ListRemoteIPv4Addresses = [addresses] { return addresses; };
    std::vector<std::string> lines;
    InstallerOrchestrator::EmitAccessSummary(o, [&](const std::string& l) { lines.push_back(l); }, with);
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : lines[0];
}
// The block opens with this rule, repeats it under the header and ends with it.
const std::string Rule = "========================================================";
}  // namespace

TEST(AccessSummaryTest, OneProgressLineWithEveryAddress) {
    InstallationOptions o;
    o.InstallDir = "/opt/orvantis";
    // Default options give instance 'Default', management port 5007, app 5005 and workflow 5006.
    // Each injected address gets its own remote line, in the order given.
    EXPECT_EQ(Summary(o, {"10.0.0.5", "192.0.2.7"}),
              "\n" + Rule + "\n  INSTALL COMPLETE - instance 'Default'\n" + Rule +
                  "\n"
                  "  Management UI (this machine)      : http://127.0.0.1:5007/\n"
                  "  Management UI (remote)            : http://10.0.0.5:5007/\n"
                  "  Management UI (remote)            : http://192.0.2.7:5007/\n"
                  "  Remote access needs port 5007 open in the firewall.\n"
                  "  Management port 5007 listens on all interfaces; app (5005)\n"
                  "  and workflow (5006) are loopback-only and stay internal.\n"
                  "  Install directory                 : /opt/orvantis\n"
                  "\n" +
                  Rule);

    // A name of only a space is shown as '(unnamed)'. With no addresses, the remote line falls
    // back to generic text that names MgmtPort, here 6007.
    o.InstanceName = " ";
    o.MgmtPort = 6007;
    const std::string text = Summary(o, {});
    EXPECT_NE(text.find("instance '(unnamed)'"), std::string::npos);
    EXPECT_NE(text.find("\n  Management UI (remote)            : this machine's IP address on port 6007\n"),
              std::string::npos);

    // Without a sink nothing happens.
    InstallerOrchestrator::EmitAccessSummary(o, {});

    // Provisioning that stopped heads the block and is named there first,
    // with what finishes it.
    o.InstanceName = "Default";
    // Each gap gets its own "Not provisioned" line. The remedy text and a blank line follow, and
    // only then the Management UI lines.
    o.NotProvisioned = {"base app 'Workflow'", "management site 'localhost'"};
    const std::string gaps = Summary(o, {});
    // Only the head of the block is checked here. Streaming gaps prints the whole block if the
    // check fails.
    EXPECT_TRUE(gaps.starts_with("\n" + Rule + "\n  INSTALL FINISHED, NOT FULLY PROVISIONED - instance 'Default'\n" +
                                 Rule +
                                 "\n"
                                 "  Not provisioned                   : base app 'Workflow'\n"
                                 "  Not provisioned                   : management site 'localhost'\n"
                                 "  " + std::string(InstallerOrchestrator::NotProvisionedRemedy) +
                                 "\n\n"
                                 "  Management UI (this machine)      : http://127.0.0.1:6007/\n"))
        << gaps;
}

// The app and workflow lines follow the hosts the units bind: a secondary's
// app port listens on every interface unless --app-bind says otherwise.
TEST(AccessSummaryTest, ExposureLinesFollowTheBoundHosts) {
    struct Case {
        bool main;
        std::optional<std::string> appBind;
        std::string bound;  // what the deployment binds the app port on
        std::vector<std::string> lines;
    } cases[] = {
        {true, std::nullopt, "127.0.0.1",
         {"  Management port 5007 listens on all interfaces; app (5005)",
          "  and workflow (5006) are loopback-only and stay internal."}},
        {false, std::nullopt, "0.0.0.0",
         {"  Management port 5007 listens on all interfaces.",
          "  App port 5005 listens on all interfaces (0.0.0.0): other machines reach it unless the firewall blocks "
          "it.",
          "  Workflow port 5006 is loopback-only (127.0.0.1) and stays internal."}},
        {false, " 10.0.0.5 ", "10.0.0.5",
         {"  App port 5005 listens on 10.0.0.5: other machines reach it there unless the firewall blocks it."}},
        {true, "[::]", "[::]", {"  App port 5005 listens on all interfaces ([::]): "}},
        {false, "::1", "::1", {"  and workflow (5006) are loopback-only and stay internal."}},
    };
    // Each fragment is searched with a leading newline, so it must start a line of the block and
    // not merely appear inside one.
    for (const auto& c : cases) {
        // Failures are labelled with the expected bound host, which tells the cases apart.
        SCOPED_TRACE(c.bound);
        InstallationOptions o;
        o.IsMainInstance = c.main;
        o.AppBind = c.appBind;
        EXPECT_EQ(InstallerOrchestrator::ResolveAppBindAddress(o), c.bound);
        const std::string text = Summary(o, {"10.0.0.5"});
        for (const auto& line : c.lines) EXPECT_NE(text.find("\n" + line), std::string::npos) << line << "\n" << text;
    }
}

// Uses the real host lister, so the list varies by machine. The test checks only that there are no
// duplicates and no 127.x or 169.254.x entries.
TEST(AccessSummaryTest, HostAddressesLeaveOutLoopbackAndLinkLocal) {
    auto addresses = InstallerOrchestrator::ListRemoteIPv4Addresses();
    std::set<std::string> unique(addresses.begin(), addresses.end());
    // A set collapses duplicates, so the sizes match only when every address is distinct.
    EXPECT_EQ(unique.size(), addresses.size());
    for (const auto& a : addresses) {
        EXPECT_FALSE(Support::Text::StartsWith(a, "127.")) << a;
        EXPECT_FALSE(Support::Text::StartsWith(a, "169.254.")) << a;
    }
}
