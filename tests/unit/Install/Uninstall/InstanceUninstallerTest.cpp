// What the uninstaller knows of the host before it removes anything: where an
// instance's manifest is, which units and other installations still use its
// service account, and whether the other installations kept their payload.
// Host layouts are built inside the sandbox, where /etc, /opt and the unit
// directories are private.
#include "Setup.Core/Install/Uninstall/InstanceUninstaller.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "support/Sandbox.h"
#include "support/TempDir.h"
#include "UninstallerTestSupport.h"

using Setup::Core::Install::InstanceUninstaller;
namespace fs = std::filesystem;

using namespace UninstallerTest;

TEST(InstanceUninstallerManifest, LocatesAndReadsTheInstanceManifest) {
    TempDir dir;
    const std::string root = dir.Path();
    EXPECT_EQ(InstanceUninstaller::ResolveManifestPath(root, "My Inst!"), root + "/Setup/instance-MyInst.json");
    EXPECT_EQ(InstanceUninstaller::ResolveManifestPath(root, " "), root + "/Setup/instance-Default.json");

    // Missing, blank and malformed files give none.
    EXPECT_FALSE(InstanceUninstaller::ReadManifest(root + "/Setup/none.json"));
    Put(root + "/blank.json", " \n");
    EXPECT_FALSE(InstanceUninstaller::ReadManifest(root + "/blank.json"));
    Put(root + "/bad.json", "{\"instanceName\":");
    EXPECT_FALSE(InstanceUninstaller::ReadManifest(root + "/bad.json"));

    // The manifest's own path is the file read, whatever the file claims
    // (another existing file included), and a manifest without paths gets them.
    Put(root + "/Setup/instance-A.json",
        Manifest("A", "svc", root, ",\"paths\":{\"manifestPath\":\"" + root + "/blank.json\"},"));
    auto a = InstanceUninstaller::ReadManifest(root + "/Setup/instance-A.json");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Paths->ManifestPath, root + "/Setup/instance-A.json");
    Put(root + "/Setup/instance-a.json", Manifest("a", "svc", root));
    auto lower = InstanceUninstaller::ReadManifest(root + "/Setup/instance-a.json");
    ASSERT_TRUE(lower && lower->Paths);
    EXPECT_EQ(lower->Paths->ManifestPath, root + "/Setup/instance-a.json");
}

TEST(InstanceUninstallerManifest, TryLoadManifestSearch) {
    TempDir dir;
    const std::string root = dir.Path();
    EXPECT_FALSE(InstanceUninstaller::TryLoadManifest(root, "A"));  // no Setup directory
    EXPECT_FALSE(InstanceUninstaller::TryLoadManifest("", "A"));

    // "instance-A.json" and "instance-a.json" are two instances.
    Put(root + "/Setup/instance-A.json", Manifest("Upper", "svc", root));
    EXPECT_EQ(InstanceUninstaller::TryLoadManifest(root, "A")->InstanceName, "Upper");
    EXPECT_EQ(InstanceUninstaller::TryLoadManifest(root, "")->InstanceName, "Upper");  // the only file
    Put(root + "/Setup/instance-a.json", Manifest("Lower", "svc", root));
    EXPECT_EQ(InstanceUninstaller::TryLoadManifest(root, "a")->InstanceName, "Lower");
    EXPECT_FALSE(InstanceUninstaller::TryLoadManifest(root, ""));  // two files, no name

    // A name whose file is elsewhere is found by the recorded instance name,
    // ignoring case; a file that does not read is passed over.
    Put(root + "/Setup/instance-broken.json", "{");
    Put(root + "/Setup/instance-renamed.json", Manifest("Sales Dept", "svc", root));
    EXPECT_EQ(InstanceUninstaller::TryLoadManifest(root, "sales dept")->Paths->ManifestPath,
              root + "/Setup/instance-renamed.json");
    EXPECT_FALSE(InstanceUninstaller::TryLoadManifest(root, "Nobody"));
}

TEST(InstanceUninstallerUnits, DirectiveAndPathRules) {
    struct Case {
        const char* line;
        const char* key;
        bool matches;
        const char* value;
    };
    const Case cases[] = {
        {"User=svc", "User", true, "svc"},
        {"User = svc", "User", true, "svc"},
        {"User=", "User", true, ""},
        {"UserName=svc", "User", false, ""},
        {"user=svc", "User", false, ""},
        {"ExecStartPre=/bin/true", "ExecStart", false, ""},
        {"ExecStart = /opt/x/host --a=b ", "ExecStart", true, "/opt/x/host --a=b"},
    };
    for (const auto& c : cases) {
        std::string value;
        EXPECT_EQ(InstanceUninstaller::TryReadDirective(c.line, c.key, value), c.matches) << c.line;
        if (c.matches) {
            EXPECT_EQ(value, c.value) << c.line;
        }
    }

    EXPECT_EQ(InstanceUninstaller::NormalizeRootPath("/opt/orvantis///"), "/opt/orvantis");
    EXPECT_EQ(InstanceUninstaller::NormalizeRootPath("/opt/x/../orvantis/."), "/opt/orvantis");
    EXPECT_FALSE(InstanceUninstaller::NormalizeRootPath("/"));
    EXPECT_FALSE(InstanceUninstaller::NormalizeRootPath("  "));

    // The install root owns a unit only where a path component ends.
    const std::set<std::string> none;
    auto unitWith = [](std::string value) {
        InstanceUninstaller::SystemdUnitFacts facts("Orvantis.X.WebPortal.service");
        facts.CommandsAndDirectories = {std::move(value)};
        return facts;
    };
    const std::string root = "/opt/orvantis";
    EXPECT_TRUE(InstanceUninstaller::IsOurUnit(unitWith("/opt/orvantis/Web/host"), none, root));
    EXPECT_TRUE(InstanceUninstaller::IsOurUnit(unitWith("/opt/orvantis"), none, root));
    EXPECT_TRUE(InstanceUninstaller::IsOurUnit(unitWith("\"/opt/orvantis\" --x"), none, root));
    EXPECT_FALSE(InstanceUninstaller::IsOurUnit(unitWith("/opt/orvantis2/Web/host"), none, root));
    EXPECT_FALSE(InstanceUninstaller::IsOurUnit(unitWith("/opt/orvantis-old/Web/host"), none, root));
    EXPECT_FALSE(InstanceUninstaller::IsOurUnit(unitWith("/opt/orvantis/Web/host"), none, std::nullopt));

    // Only names of the product's own form are taken from a manifest.
    EXPECT_TRUE(InstanceUninstaller::IsProductUnitName("Orvantis.A.WebPortal"));
    for (const char* bad : {"ssh", "Orvantis.", "orvantis.A.WebPortal", "Orvantis.A/../../x", "Orvantis.A\nB"})
        EXPECT_FALSE(InstanceUninstaller::IsProductUnitName(bad)) << bad;
}

TEST(InstanceUninstallerConsumers, FormatBlockers) {
    EXPECT_EQ(InstanceUninstaller::FormatBlockers({}), "<none>");
    EXPECT_EQ(InstanceUninstaller::FormatBlockers({"a", "b"}), "a, b");
    std::vector<std::string> thirteen;
    for (int i = 0; i < 13; ++i) thirteen.push_back("u" + std::to_string(i + 10));
    EXPECT_EQ(InstanceUninstaller::FormatBlockers(thirteen),
              "u10, u11, u12, u13, u14, u15, u16, u17, u18, u19, u20, u21, ... (+1 more)");
}

// One host with this instance ("A" under /opt/orvantis, account svc) and the
// units and installations an operator meets, asked every way the removal steps ask.
TEST(InstanceUninstallerConsumers, HostWithUnitsAndOtherInstallations) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        const std::string etc = "/etc/systemd/system/";
        const std::string vendor = "/usr/lib/systemd/system/";
        const std::string own = "/opt/orvantis/Setup/instance-A.json";
        Put(own, Manifest("A", "svc", "/opt/orvantis",
                          ",\"services\":[{\"role\":\"WebPortal\",\"name\":\"Orvantis.A.Portal\"},"
                          "{\"role\":\"WorkflowService\",\"name\":\"ssh\"}]"));
        // This instance's units: by derived name, by recorded name, by install root.
        Put(etc + "Orvantis.A.ApplicationService.service", "[Service]\nUser=svc\n");
        Put(etc + "Orvantis.A.Portal.service", "[Service]\nUser=svc\n");
        Put(etc + "Orvantis.Legacy.WebPortal.service",
            "[Service]\nUser = svc\nExecStart=/opt/orvantis/Web/Orvantis.Web.Portal\n");
        // A non-product unit the manifest names is not made this instance's.
        Put(etc + "ssh.service", "[Service]\nUser=svc\n");
        // Other units running as svc.
        Put(etc + "Orvantis.Other.ApplicationService.service",
            "[Service]\n# User=root\nUser=svc\nExecStart=/srv/other/Services/Application Service/host\n");
        // One instance is one consumer: another unit of Other, and the units
        // of X, whose manifest is counted.
        Put(etc + "Orvantis.Other.WorkflowService.service", "[Service]\nUser=svc\n");
        Put(etc + "Orvantis.X.ApplicationService.service", "[Service]\nUser=svc\n");
        Put(etc + "Orvantis.X.WebPortal.service", "[Service]\nUser=svc\n");
        Put(etc + "Orvantis.Two.ApplicationService.service",
            "[Service]\nUser=svc\nWorkingDirectory=/opt/orvantis2/Services/Application Service\n");
        Put(etc + "custom.service", "[Service]\nUser=svc\n");
        Put(vendor + "Orvantis.Vendor.UpdateService.service", "[Service]\nUser=root\n");
        Put(etc + "Orvantis.Vendor.UpdateService.service.d/user.conf", "[Service]\nUser=svc\n");
        // Not svc: another account, a look-alike key, another letter case.
        Put(etc + "Orvantis.Root.WorkflowService.service", "[Service]\nUser=root\n");
        Put(etc + "Orvantis.Pre.WebPortal.service", "[Service]\nUserName=svc\nExecStartPre=/opt/orvantis/x\n");
        Put(etc + "Orvantis.Upper.WebPortal.service", "[Service]\nUser=SVC\n");
        // A drop-in that cannot be read: a consumer whatever user it names.
        Put(etc + "Orvantis.Drop.WebPortal.service", "[Service]\nUser=nobody\n");
        Put(etc + "Orvantis.Drop.WebPortal.service.d/x.conf", "[Service]\n");
        ::chmod((etc + "Orvantis.Drop.WebPortal.service.d").c_str(), 0);

        // Other installations.
        Put("/etc/Orvantis/site/Setup/instance-x.json", Manifest("X", " svc ", "/etc/Orvantis/site"));
        Put("/opt/other/Setup/instance-y.json", Manifest("Y", "SVC", "/opt/other"));
        Put("/opt/orvantis/Setup/instance-B.json", Manifest("", "svc", "/opt/orvantis"));
        Put("/opt/orvantis/Setup/instance-a.json", Manifest("a", "other", "/opt/orvantis"));
        Put("/opt/broken/Setup/instance-z.json", "{");
        Put("/opt/nouser/Setup/instance-n.json", Manifest("N", "", "/opt/nouser"));
        // The root under another name beside it is the same root, not another
        // installation.
        fs::create_directory_symlink("orvantis", "/opt/orvantis-current");
        DropFileAccessOverride();

        auto manifest = InstanceUninstaller::ReadManifest(own);
        ASSERT_TRUE(manifest);
        const std::vector<std::string> otherInstallations = {
            "<instance X (/etc/Orvantis/site/Setup/instance-x.json)>",
            "<manifest /opt/broken/Setup/instance-z.json is unreadable - cannot measure>",
            "<manifest /opt/orvantis/Setup/instance-B.json>",
        };
        std::vector<std::string> expected = {
            "Orvantis.Drop.WebPortal.service",
            "<instance Other (units Orvantis.Other.ApplicationService.service, Orvantis.Other.WorkflowService.service)>",
            "Orvantis.Two.ApplicationService.service", "Orvantis.Vendor.UpdateService.service",
        };
        expected.insert(expected.end(), otherInstallations.begin(), otherInstallations.end());
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> allUnits = expected;
        allUnits.push_back("custom.service");
        allUnits.push_back("ssh.service");
        std::sort(allUnits.begin(), allUnits.end());

        struct Case {
            const char* name;
            bool productUnitsOnly;
            std::vector<std::string> expected;
        };
        const Case cases[] = {{"product units only", true, expected}, {"every unit", false, allUnits}};
        for (const auto& c : cases) {
            std::vector<std::string> consumers;
            EXPECT_EQ(InstanceUninstaller::CountOtherSharedResourceConsumers(manifest, "/opt/orvantis",
                                                                             c.productUnitsOnly, consumers),
                      static_cast<int>(c.expected.size()))
                << c.name;
            EXPECT_EQ(consumers, c.expected) << c.name;
        }

        // Reached by the link's name, the count is the same.
        {
            auto byLink = InstanceUninstaller::ReadManifest("/opt/orvantis-current/Setup/instance-A.json");
            ASSERT_TRUE(byLink);
            byLink->InstallDir = "/opt/orvantis-current";
            std::vector<std::string> consumers;
            InstanceUninstaller::CountOtherSharedResourceConsumers(byLink, "/opt/orvantis-current", true, consumers);
            EXPECT_EQ(consumers, expected);
        }

        // Whatever the account: every other product unit and installation.
        std::vector<std::string> anyAccount;
        InstanceUninstaller::CountOtherProductConsumers(manifest, "/opt/orvantis", anyAccount);
        for (const char* entry : {"Orvantis.Root.WorkflowService.service", "Orvantis.Upper.WebPortal.service",
                                  "Orvantis.Pre.WebPortal.service", "<instance Y (/opt/other/Setup/instance-y.json)>",
                                  "<instance a (/opt/orvantis/Setup/instance-a.json)>",
                                  "<instance N (/opt/nouser/Setup/instance-n.json)>"})
            EXPECT_NE(std::find(anyAccount.begin(), anyAccount.end(), entry), anyAccount.end()) << entry;
        for (const char* ours : {"Orvantis.A.ApplicationService.service", "Orvantis.Legacy.WebPortal.service",
                                 "custom.service"})
            EXPECT_EQ(std::find(anyAccount.begin(), anyAccount.end(), ours), anyAccount.end()) << ours;

        // Nothing measurable: one sentinel each.
        std::vector<std::string> consumers;
        auto noAccount = manifest;
        noAccount->ServiceUser = std::nullopt;
        EXPECT_EQ(InstanceUninstaller::CountOtherSharedResourceConsumers(noAccount, "/opt/orvantis", false, consumers),
                  1);
        EXPECT_EQ(consumers, std::vector<std::string>{
                                 "<no service account recorded in the manifest - cannot measure>"});
        EXPECT_EQ(InstanceUninstaller::CountOtherSharedResourceConsumers(std::nullopt, "/opt/orvantis", false,
                                                                         consumers),
                  1);
        ::chmod("/etc/systemd/system", 0);
        EXPECT_EQ(InstanceUninstaller::CountOtherSharedResourceConsumers(manifest, "/opt/orvantis", false, consumers),
                  1);
        EXPECT_EQ(consumers, std::vector<std::string>{
                                 "<systemd unit directories are absent or unreadable - cannot measure>"});
        ::chmod("/etc/systemd/system", 0755);

        // Directories that cannot be listed or looked into are consumers too.
        fs::create_directories("/opt/orvantis/locked");
        ::chmod("/opt/orvantis/locked", 0);
        ::chmod("/opt/other", 0);
        InstanceUninstaller::CountOtherSharedResourceConsumers(manifest, "/opt/orvantis", true, consumers);
        for (const char* entry : {"</opt/orvantis/locked could not be enumerated - cannot measure>",
                                  "</opt/other/Setup could not be read - cannot measure>"})
            EXPECT_NE(std::find(consumers.begin(), consumers.end(), entry), consumers.end()) << entry;
    });
}

// The payload of other installations before and after a removal.
TEST(InstanceUninstallerNeighbours, SnapshotAndPostCheck) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        auto payload = [](const std::string& root, bool script) {
            fs::create_directories(root + "/Web");
            fs::create_directories(root + "/Services/Application Service/Scripts");
            if (script) Put(root + "/Services/Application Service/Scripts/uninstall-instance.sh", "#!/bin/sh\n");
        };
        const std::string own = "/opt/orvantis/Setup/instance-A.json";
        Put(own, Manifest("A", "svc", "/opt/orvantis"));
        payload("/opt/orvantis", true);
        auto manifest = InstanceUninstaller::ReadManifest(own);

        {
            Lines lines;
            auto snapshot = InstanceUninstaller::SnapshotOtherInstances(manifest, "/opt/orvantis", lines.Sink());
            EXPECT_TRUE(snapshot.Payloads.empty());
            EXPECT_FALSE(snapshot.Incomplete);
            EXPECT_TRUE(InstanceUninstaller::AssertOtherInstancesUsable(snapshot, lines.Sink()));
            EXPECT_EQ(lines.items, std::vector<std::string>{
                                       "Recorded the payload of 0 other instance(s) on this machine before removing "
                                       "anything."});
        }

        // Neighbours: a sibling root without the (optional) uninstall script, a
        // second instance in this root, one under the machine-wide
        // configuration root (its web directory already gone).
        Put("/opt/n1/Setup/instance-n1.json", "{");  // neighbour manifests are listed, not read
        payload("/opt/n1", false);
        Put("/opt/orvantis/Setup/instance-B.json", Manifest("B", "svc", "/opt/orvantis"));
        Put("/etc/Orvantis/site/Setup/instance-s.json", Manifest("S", "svc", "/etc/Orvantis/site"));
        payload("/etc/Orvantis/site", true);
        fs::remove_all("/etc/Orvantis/site/Web");
        // This root by another name beside it, and a link to a neighbour's
        // root: one root each, by the name it has itself.
        fs::create_directory_symlink("orvantis", "/opt/orvantis-current");
        fs::create_directory_symlink("n1", "/opt/n1-current");

        Lines lines;
        auto snapshot = InstanceUninstaller::SnapshotOtherInstances(manifest, "/opt/orvantis", lines.Sink());
        std::vector<std::string> roots;
        for (const auto& p : snapshot.Payloads) roots.push_back(p.Root);
        std::sort(roots.begin(), roots.end());
        EXPECT_EQ(roots, (std::vector<std::string>{"/etc/Orvantis/site", "/opt/n1", "/opt/orvantis"}));
        EXPECT_EQ(lines.items.back(),
                  "Recorded the payload of 3 other instance(s) on this machine before removing anything.");
        {
            // The same neighbours when the root is named by its link.
            auto byLink = InstanceUninstaller::ReadManifest("/opt/orvantis-current/Setup/instance-A.json");
            Lines quiet;
            std::vector<std::string> linked;
            for (const auto& p :
                 InstanceUninstaller::SnapshotOtherInstances(byLink, "/opt/orvantis-current", quiet.Sink()).Payloads)
                linked.push_back(p.Root);
            std::sort(linked.begin(), linked.end());
            EXPECT_EQ(linked, (std::vector<std::string>{"/etc/Orvantis/site", "/opt/n1", "/opt/orvantis-current"}));
        }

        lines.items.clear();
        EXPECT_TRUE(InstanceUninstaller::AssertOtherInstancesUsable(snapshot, lines.Sink()));
        ASSERT_EQ(lines.items.size(), 3u);
        EXPECT_EQ(lines.items[0],
                  "[warn] 3 other instance(s) on this box were ALREADY missing payload before this run started: "
                  "/etc/Orvantis/site/Web");
        for (const auto& line : lines.items) EXPECT_EQ(line.find("uninstall-instance.sh"), std::string::npos) << line;
        EXPECT_EQ(lines.items[2], "3 other instance(s) remain installed; every payload artefact they had when this "
                                  "run started is still there.");

        // A payload removed after the snapshot.
        fs::remove_all("/opt/n1/Web");
        lines.items.clear();
        EXPECT_FALSE(InstanceUninstaller::AssertOtherInstancesUsable(snapshot, lines.Sink()));
        EXPECT_EQ(lines.items.back(),
                  "[error] THIS RUN removed files that 3 other instance(s) depend on: /opt/n1/Web. Those instances "
                  "can no longer run or be uninstalled. Restore the Application Service payload (re-run the "
                  "installer for one of them) before touching this box again.");
        // The same neighbour uninstalled meanwhile, its manifest with it: its
        // files went with its own uninstall, not with this run.
        fs::remove("/opt/n1/Setup/instance-n1.json");
        lines.items.clear();
        EXPECT_TRUE(InstanceUninstaller::AssertOtherInstancesUsable(snapshot, lines.Sink()));
        EXPECT_EQ(lines.items.front(), "1 other instance(s) were uninstalled meanwhile, their install manifests with "
                                       "them: /opt/n1 - not attributed to this uninstall.");
        Put("/opt/n1/Setup/instance-n1.json", "{");
        EXPECT_TRUE(InstanceUninstaller::AssertOtherInstancesUsable(std::nullopt, {}));

        // A directory of the walk that cannot be listed: the snapshot is
        // incomplete and the post-check fails even though nothing changed.
        payload("/opt/n1", true);
        fs::create_directories("/opt/orvantis/locked/inner");
        ::chmod("/opt/orvantis/locked", 0);
        DropFileAccessOverride();
        lines.items.clear();
        snapshot = InstanceUninstaller::SnapshotOtherInstances(manifest, "/opt/orvantis", lines.Sink());
        EXPECT_TRUE(snapshot.Incomplete);
        EXPECT_EQ(lines.items.front(),
                  "[warn] The machine-wide scan for other instances could not be completed - this uninstall cannot "
                  "prove afterwards that it left every neighbour usable.");
        lines.items.clear();
        EXPECT_FALSE(InstanceUninstaller::AssertOtherInstancesUsable(snapshot, lines.Sink()));
        EXPECT_TRUE(lines.items.back().starts_with("[error] The post-condition could not be verified"));
    });
}

// A root beside this one (/opt/n) whose "Setup", or a manifest in it, is a
// link (into another root's /srv/b/Setup, which the walk does not meet) or
// others may write: no installation for any reader of one run (the account's
// count, the product's count, the neighbour snapshot, the account's hand-on),
// named in one "[warn]" for the whole run, and nothing written where a link
// leads. A neighbour of root's counts for each of them and is told the
// account's state as it is: created (and whether its home's fill ended, as
// this manifest reads it), or a useradd begun and not finished. A fill the
// neighbour records as done stays done only for the same making of the
// account: one recorded for another user id or home is told this install's.
TEST(InstanceUninstallerNeighbours, WhatAnotherUserCouldHaveMadeIsNoInstallation) {
    const std::string target = "/srv/b/Setup/instance-b.json";
    struct Row {
        const char* what;
        std::function<void()> plant;
        std::string warned;  // blank: the neighbour counts
        bool addUnfinished = false;  // this install's useradd began and did not finish
        bool fillUnrecorded = false;  // this install made the account; its home's fill did not end
        bool neighbourFilled = false;  // the neighbour records that home's fill as done
        bool olderPartial = false;     // this install made the account: an older build's partial manifest
        // With fillUnrecorded and neighbourFilled: this install records the
        // account's identity (kIdentity), and the neighbour's fill is of
        // another making of the account (another user id, another home).
        bool otherMaking = false;
    };
    const std::string kIdentity =
        ",\"serviceUserUid\":990,\"serviceUserGid\":990,\"serviceUserHome\":\"/var/lib/svc\","
        "\"serviceUserHomeDevice\":64,\"serviceUserHomeInode\":77";
    const auto filledFor = [](const std::string& identity) {
        return [=] {
            Put("/opt/n/Setup/instance-n.json",
                Manifest("N", "svc", "/opt/n",
                         ",\"serviceUserCreatedByInstall\": true,\"serviceUserHomeFilled\": true" + identity));
        };
    };
    const Row rows[] = {
        {"a Setup that is a link into another root",
         [] {
             fs::create_directories("/opt/n");
             fs::create_directory_symlink("/srv/b/Setup", "/opt/n/Setup");
         },
         "/opt/n/Setup"},
        {"a manifest that is a link into another root",
         [&] {
             fs::create_directories("/opt/n/Setup");
             fs::create_symlink(target, "/opt/n/Setup/instance-n.json");
         },
         "/opt/n/Setup/instance-n.json"},
        {"a Setup others may write",
         [] {
             Put("/opt/n/Setup/instance-n.json", Manifest("N", "svc", "/opt/n"));
             ::chmod("/opt/n/Setup", 0777);
         },
         "/opt/n/Setup"},
        {"a neighbour of root's", [] { Put("/opt/n/Setup/instance-n.json", Manifest("N", "svc", "/opt/n")); }, ""},
        {"a neighbour of root's, told of a useradd begun and not finished",
         [] { Put("/opt/n/Setup/instance-n.json", Manifest("N", "svc", "/opt/n")); }, "", true},
        {"a neighbour of root's, told of an account made whose home's fill did not end",
         [] { Put("/opt/n/Setup/instance-n.json", Manifest("N", "svc", "/opt/n")); }, "", false, true},
        {"a neighbour of root's that records the fill of that home as done",
         [] {
             Put("/opt/n/Setup/instance-n.json",
                 Manifest("N", "svc", "/opt/n",
                          ",\"serviceUserCreatedByInstall\": true,\"serviceUserHomeFilled\": true"));
         },
         "", false, true, true},
        {"a neighbour of root's, told of an account an older install made and was cut in",
         [] { Put("/opt/n/Setup/instance-n.json", Manifest("N", "svc", "/opt/n")); }, "", false, false, false, true},
        {"a neighbour of root's that records the fill done of an account with another user id",
         filledFor(",\"serviceUserUid\":991,\"serviceUserGid\":991,\"serviceUserHome\":\"/var/lib/svc\","
                   "\"serviceUserHomeDevice\":64,\"serviceUserHomeInode\":77"),
         "", false, true, true, false, true},
        {"a neighbour of root's that records the fill done of a home with another inode",
         filledFor(",\"serviceUserUid\":990,\"serviceUserGid\":990,\"serviceUserHome\":\"/var/lib/svc\","
                   "\"serviceUserHomeDevice\":64,\"serviceUserHomeInode\":78"),
         "", false, true, true, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TestSupport::Sandbox sb;
        sb.RunInNamespace([&] {
            const std::string own = "/opt/orvantis/Setup/instance-A.json";
            Put(own,
                Manifest("A", "svc", "/opt/orvantis",
                         row.addUnfinished    ? ",\"serviceUserAddStarted\":true"
                         : row.fillUnrecorded ? ",\"serviceUserCreatedByInstall\":true,\"serviceUserHomeFilled\":false" +
                                                    (row.otherMaking ? kIdentity : std::string())
                         : row.olderPartial   ? ",\"status\":\"partial\",\"serviceUserCreatedByInstall\":true"
                                              : ""));
            fs::create_directories("/etc/systemd/system");
            Put(target, Manifest("B", "svc", "/srv/b"));
            row.plant();
            const bool counts = row.warned.empty();
            const auto manifest = InstanceUninstaller::ReadManifest(own);
            ASSERT_TRUE(manifest);

            Lines lines;
            const auto snapshot = InstanceUninstaller::SnapshotOtherInstances(manifest, "/opt/orvantis", lines.Sink());
            EXPECT_EQ(snapshot.Payloads.size(), counts ? 1u : 0u);
            EXPECT_FALSE(snapshot.Incomplete);
            std::vector<std::string> consumers;
            EXPECT_EQ(InstanceUninstaller::CountOtherSharedResourceConsumers(manifest, "/opt/orvantis", false,
                                                                             consumers),
                      counts ? 1 : 0)
                << ::testing::PrintToString(consumers);
            EXPECT_EQ(InstanceUninstaller::CountOtherProductConsumers(manifest, "/opt/orvantis", consumers),
                      counts ? 1 : 0)
                << ::testing::PrintToString(consumers);
            InstanceUninstaller::HandOnAccountCreation(manifest, "/opt/orvantis", "svc", lines.Sink());

            EXPECT_EQ(TestSupport::ReadWholeFile(target), Manifest("B", "svc", "/srv/b"));
            std::size_t warned = 0;
            for (const auto& line : lines.items) warned += line.starts_with("[warn] ") ? 1 : 0;
            if (counts) {
                EXPECT_EQ(warned, 0u) << lines.All();
                const std::string told = TestSupport::ReadWholeFile("/opt/n/Setup/instance-n.json");
                EXPECT_EQ(told.find("\"serviceUserCreatedByInstall\": true") != std::string::npos,
                          !row.addUnfinished)
                    << told;
                EXPECT_EQ(told.find("\"serviceUserAddStarted\": true") != std::string::npos, row.addUnfinished)
                    << told;
                // A fill recorded done for another making of the account
                // is not this one's: the neighbour is told this install's
                // account and that its home's fill did not end.
                EXPECT_EQ(told.find("\"serviceUserHomeFilled\": false") != std::string::npos,
                          (row.fillUnrecorded || row.olderPartial) && (!row.neighbourFilled || row.otherMaking))
                    << told;
                EXPECT_EQ(told.find("\"serviceUserHomeFilled\": true") != std::string::npos,
                          row.neighbourFilled && !row.otherMaking)
                    << told;
                if (row.otherMaking) {
                    const auto members = nlohmann::json::parse(told);
                    EXPECT_EQ(members.value("serviceUserUid", 0), 990) << told;
                    EXPECT_EQ(members.value("serviceUserGid", 0), 990) << told;
                    EXPECT_EQ(members.value("serviceUserHomeInode", 0), 77) << told;
                    EXPECT_EQ(members.value("serviceUserHomeDevice", 0), 64) << told;
                }
                return;
            }
            const std::string planted = "/opt/n/Setup/instance-n.json";
            if (fs::is_regular_file(fs::symlink_status(planted))) {
                EXPECT_EQ(TestSupport::ReadWholeFile(planted), Manifest("N", "svc", "/opt/n"));
            }
            EXPECT_EQ(warned, 1u) << lines.All();
            EXPECT_TRUE(lines.All().starts_with("[warn] " + row.warned + " is not counted as another installation: " +
                                                row.warned + " is "))
                << lines.All();
        });
    }
}
