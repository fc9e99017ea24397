// Removal of an instance's files from an install root laid out on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "Setup.Core/Install/Framework/FrameworkInstallSteps.h"
#include "Setup.Core/Install/Uninstall/InstanceUninstaller.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"
#include "UninstallerTestSupport.h"

using Setup::Core::Install::InstallManifest;
using Setup::Core::Install::InstallManifestPaths;
using Setup::Core::Install::InstanceUninstaller;
namespace fs = std::filesystem;
using namespace UninstallerTest;

namespace {

// An instance laid out in an install root: its directory, the shared host
// directories, Web and Logs, and a manifest recording them.
struct LaidOutInstance {
    // The root and name are kept beside the manifest because DeleteFiles takes all three.
    std::string root, name;
    InstallManifest manifest;

    // Puts the instance's files, two host service directories, Web and Logs on disk; with
    // recordPaths false the manifest records none of those directories, so the uninstaller has to
    // derive its targets.
    LaidOutInstance(std::string installRoot, std::string instance, bool recordPaths = true)
        : root(std::move(installRoot)), name(std::move(instance)) {
        Put(root + "/Apps/Instance/" + name + "/instance.json", "{}");
        Put(root + "/Services/Application Service/Orvantis.dll", "payload");
        Put(root + "/Services/Application Service/Scripts/uninstall-instance.sh", "exit 0\n");
        Put(root + "/Services/Workflow Service/wf.dll", "payload");
        Put(root + "/Web/index.html", "web");
        Put(root + "/Logs/" + name + ".log", "log");
        manifest.InstanceName = name;
        manifest.InstallDir = root;
        InstallManifestPaths paths;
        if (recordPaths) {
            paths.InstanceDir = root + "/Apps/Instance/" + name;
            paths.HostDirs = {root + "/Services/Application Service", root + "/Services/Workflow Service"};
            paths.WebDir = root + "/Web";
            paths.LogsDir = root + "/Logs";
        }
        // The manifest path is recorded whether or not the other paths are, so the manifest file
        // itself is always one of the targets.
        paths.ManifestPath = root + "/Setup/instance-" + name + ".json";
        manifest.Paths = paths;
        // The manifest file on disk is what lets another instance in the same root see this one as
        // still installed.
        Put(*paths.ManifestPath, Manifest(name, "", root));
    }

    // Runs DeleteFiles with no neighbour snapshot; every line the uninstaller writes lands in
    // lines for the expectations.
    bool Delete(Lines& lines) const {
        return InstanceUninstaller::DeleteFiles(manifest, name, root, std::nullopt, lines.Sink());
    }
};

}  // namespace

// Three separate rules are checked on the same paths against root /srv/o: whether a path is inside
// the root, whether it is protected, and whether it belongs to instance A alone.
TEST(InstanceFileRemover, PathRules) {
    struct Case {
        const char* path;
        // inside, protectedPath and isPrivate are the expected results of IsInside,
        // IsProtectedPath and IsInstancePrivate for path.
        bool inside, protectedPath, isPrivate;
    };
    // Root /srv/o, instance directory /srv/o/Apps/Instance/A, manifest /srv/o/Setup/instance-A.json.
    const Case cases[] = {
        {"/srv/o/Apps/Instance/A", true, false, true},
        {"/srv/o/Apps/Instance/A/", true, false, true},
        {"/srv/o/Apps/Instance/A/Cache", true, false, true},
        {"/srv/o/Apps/Instance/a", true, false, false},   // another instance: case counts
        {"/srv/o/Apps/Instance/AB", true, false, false},  // prefix, not a path boundary
        {"/srv/o/Setup/instance-A.json", true, false, true},
        {"/srv/o/Setup/instance-a.json", true, false, false},
        {"/srv/o/Web", true, false, false},
        {"/srv/o", false, true, false},
        {"/SRV/O", false, true, false},  // the root, whatever its case
        {"/srv/o/Apps/../..", false, true, false},
        {"/srv/o/Apps/../../../etc", false, true, false},
        {"/srv/o/Apps/../../o2", false, false, false},
        {"/srv/other", false, false, false},
        {"/", false, true, false},
        {"", false, true, false},
    };
    const std::string root = "/srv/o", instanceDir = "/srv/o/Apps/Instance/A", manifest = "/srv/o/Setup/instance-A.json";
    for (const auto& c : cases) {
        // Paths are judged after ".." is resolved: "/srv/o/Apps/../../o2" becomes /srv/o2, which
        // is neither inside nor protected, while "/srv/o/Apps/../.." becomes /, which is
        // protected.
        EXPECT_EQ(InstanceUninstaller::IsInside(c.path, root), c.inside) << c.path;
        EXPECT_EQ(InstanceUninstaller::IsProtectedPath(c.path, root), c.protectedPath) << c.path;
        // Privacy compares case-sensitively and on whole path components, so "a", "AB" and
        // instance-a.json are not A's.
        EXPECT_EQ(InstanceUninstaller::IsInstancePrivate(c.path, instanceDir, manifest), c.isPrivate) << c.path;
    }
    // With no root, the system's top directories are protected, with or without a trailing slash,
    // but a directory below one of them, such as /var/lib, is not.
    for (const char* system : {"/etc", "/opt", "/var", "/usr", "/lib64", "/var/"})
        EXPECT_TRUE(InstanceUninstaller::IsProtectedPath(system, std::nullopt)) << system;
    EXPECT_FALSE(InstanceUninstaller::IsProtectedPath("/var/lib", std::nullopt));
}

// As the only instance, A takes what it recorded plus the root's backups, staging, Cache and a
// staging directory left by a killed install, and the emptied root is removed too.
TEST(InstanceFileRemover, LastInstanceTakesEverythingItRecordedAndTheEmptyRoot) {
    TempDir dir;
    const std::string root = dir.Path() + "/orvantis";
    LaidOutInstance a(root, "A");
    Put(root + "/.backup-20260101T000000Z/old.dll", "old");
    Put(root + "/.staging-1/new.dll", "new");
    Put(root + "/Cache/instance.fingerprint", "0c6e2f5a-0000-4000-8000-000000000001");
    // What an install killed while unpacking leaves: nobody holds it.
    Put(root + "/.orvantis-setup-offline-staging-Ab12Cd/Services/Web/cut-short.dll", "cut");
    // The expected lines show the order of reports: the directories themselves, then the manifest,
    // then the emptied parents, and finally the root.
    Lines lines;
    EXPECT_TRUE(a.Delete(lines)) << lines.All();
    EXPECT_FALSE(fs::exists(root)) << lines.All();
    EXPECT_TRUE(lines.Has("Deleting " + root + "/Cache"));
    EXPECT_TRUE(lines.Has("Deleting " + root + "/Apps/Instance/A"));
    EXPECT_TRUE(lines.Has("Deleting " + root + "/.backup-20260101T000000Z"));
    EXPECT_TRUE(lines.Has("Deleted install manifest " + root + "/Setup/instance-A.json"));
    EXPECT_TRUE(lines.Has("Removed empty directory " + root + "/Apps/Instance (empty leftover)"));
    EXPECT_TRUE(lines.Has("Removed the now-empty install root " + root));
}

// A PrivateWorkDirectory that is alive for the whole test stands for a run still in progress; its
// contents must survive, and the root is kept because of it.
TEST(InstanceFileRemover, TheWorkDirectoryOfARunStillGoingStays) {
    TempDir dir;
    const std::string root = dir.Path() + "/orvantis";
    LaidOutInstance a(root, "A");
    ::chmod(root.c_str(), 0755);
    const Setup::Core::Install::PrivateWorkDirectory running("offline-staging", root);
    // The work directory must sit directly in the root, or the root-level entry count below would
    // not include it.
    ASSERT_EQ(fs::path(running.Path()).parent_path(), fs::path(root));
    Put(running.Path() + "/Web/index.html", "being unpacked");
    Lines lines;
    EXPECT_TRUE(a.Delete(lines)) << lines.All();
    EXPECT_TRUE(fs::exists(running.Path() + "/Web/index.html")) << lines.All();
    // The only entry left in the root is the running work directory, so the kept-root line reports
    // exactly 1 entry.
    EXPECT_NE(lines.All().find("Install root kept: " + root + " still holds 1 entry"), std::string::npos)
        << lines.All();
}

TEST(InstanceFileRemover, SharedRootKeepsWhatTheOtherInstanceUses) {
    TempDir dir;
    const std::string root = dir.Path() + "/orvantis";
    LaidOutInstance a(root, "A");
    LaidOutInstance b(root, "B");
    Put(root + "/.backup-20260101T000000Z/old.dll", "old");
    Put(root + "/Cache/instance.fingerprint", "0c6e2f5a-0000-4000-8000-000000000001");
    // Each instance's note of an unfinished install: A's goes with its manifest.
    Put(root + "/Setup/.install-unfinished-A", "");
    // B's note must survive; only the note that matches A's name goes.
    Put(root + "/Setup/.install-unfinished-B", "");
    Lines lines;
    EXPECT_TRUE(a.Delete(lines)) << lines.All();
    EXPECT_FALSE(fs::exists(root + "/Apps/Instance/A"));
    EXPECT_FALSE(fs::exists(root + "/Setup/instance-A.json"));
    EXPECT_FALSE(fs::exists(root + "/Setup/.install-unfinished-A"));
    // With B still installed, Logs is shared and kept whole, even A's own log, and so are the
    // backup, Cache and host payload; only A's directory, manifest and note go.
    for (const char* kept : {"/Apps/Instance/B/instance.json", "/Setup/instance-B.json",
                             "/Setup/.install-unfinished-B", "/Services/Application Service/Orvantis.dll",
                             "/Web/index.html", "/Logs/A.log", "/.backup-20260101T000000Z/old.dll",
                             "/Cache/instance.fingerprint"})
        EXPECT_TRUE(fs::exists(root + kept)) << kept;
    // The shared-root report counts the other manifests found under Setup, here 1.
    EXPECT_TRUE(lines.Has("Kept (shared, 1 other instance(s) still installed): " + root + "/Web"));
    EXPECT_TRUE(lines.Has("SHARED INSTALL: 1 other instance manifest(s) under " + root +
                          "/Setup. Only this instance's own files are deleted (" + root +
                          "/Apps/Instance/A and its manifest); everything shared is kept."));

    // "a" is another instance than "A": its manifest makes the root shared.
    LaidOutInstance lower(dir.Path() + "/two", "a");
    // Both instances share the root "two"; only their case tells them apart, and deleting "A" must
    // keep a's files and the shared Web.
    LaidOutInstance upper(dir.Path() + "/two", "A");
    Lines again;
    EXPECT_TRUE(upper.Delete(again)) << again.All();
    EXPECT_TRUE(fs::exists(dir.Path() + "/two/Apps/Instance/a/instance.json"));
    EXPECT_TRUE(fs::exists(dir.Path() + "/two/Web/index.html"));
}

// Links are deleted as links: the directory link in A's tree and the file link in Logs go, and the
// file they point to keeps its content.
TEST(InstanceFileRemover, LinksAreRemovedNeverFollowed) {
    TempDir dir;
    const std::string root = dir.Path() + "/orvantis", outside = dir.Path() + "/outside";
    Put(outside + "/precious.txt", "keep");
    LaidOutInstance a(root, "A");
    fs::create_directory_symlink(outside, root + "/Apps/Instance/A/escape");
    fs::create_symlink(outside + "/precious.txt", root + "/Logs/file-link");
    Lines lines;
    EXPECT_TRUE(a.Delete(lines)) << lines.All();
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(TestSupport::ReadWholeFile(outside + "/precious.txt"), "keep");

    // A target reached through a link is refused as a whole.
    LaidOutInstance b(root, "B");
    // The first Delete removed the whole root, so B lays it out again, and its Web is then
    // replaced by a link that leads outside.
    fs::remove_all(root + "/Web");
    fs::create_directory_symlink(outside, root + "/Web");
    Lines refused;
    // A recorded target that is itself a link is not deleted at all: Delete fails, reports the
    // path with a warning, and the outside file stays.
    EXPECT_FALSE(b.Delete(refused));
    EXPECT_EQ(TestSupport::ReadWholeFile(outside + "/precious.txt"), "keep");
    EXPECT_NE(refused.All().find("[warn] Could not delete " + root + "/Web: "), std::string::npos) << refused.All();
}

TEST(InstanceFileRemover, NothingOutsideTheRootIsTouched) {
    TestSupport::Sandbox sb(false);
    // Inside the sandbox's namespace the test can write under /opt and /var/lib without touching
    // the host's real directories.
    sb.RunInNamespace([] {
        Put("/var/lib/marker", "keep");
        Put("/opt/marker", "keep");
        LaidOutInstance a("/opt/orvantis", "A");
        // HostDirs is pointed at system directories, at the root itself and at a sibling that
        // shares the root's name as a prefix; each must be refused with its own warning, which
        // makes Delete return false.
        a.manifest.Paths->HostDirs = {"/var/lib", "/opt", "/opt/orvantis", "/opt/orvantis-other"};
        Put("/opt/orvantis-other/x", "keep");
        Lines lines;
        EXPECT_FALSE(a.Delete(lines));
        for (const char* refused : {"/var/lib", "/opt", "/opt/orvantis", "/opt/orvantis-other"})
            EXPECT_TRUE(lines.Has(std::string("[warn] Refusing to delete protected path: ") + refused)) << refused;
        EXPECT_TRUE(fs::exists("/var/lib/marker"));
        EXPECT_TRUE(fs::exists("/opt/marker"));
        EXPECT_TRUE(fs::exists("/opt/orvantis-other/x"));
        // The instance's own directory still goes, and so does its manifest.
        EXPECT_FALSE(fs::exists("/opt/orvantis/Apps/Instance/A"));
        EXPECT_FALSE(fs::exists("/opt/orvantis/Setup/instance-A.json"));
    });
}

// With no directories recorded, the targets come from the root and the instance name, and Cache is
// still removed.
TEST(InstanceFileRemover, DerivedTargetsUnrecordedDirectoriesAndWhatStays) {
    TempDir dir;
    const std::string root = dir.Path() + "/orvantis";
    LaidOutInstance a(root, "A", false);
    Put(root + "/Cache/c", "c");
    Lines lines;
    EXPECT_TRUE(a.Delete(lines)) << lines.All();
    EXPECT_FALSE(fs::exists(root)) << lines.All();
    EXPECT_TRUE(lines.Has("Deleting " + root + "/Cache"));

    // An Update Service directory the manifest does not record is reported and
    // stays, and with it the root, described by its first six entries.
    LaidOutInstance b(root, "B");
    Put(root + "/Services/Update Service/u.dll", "u");
    // After B's removal the root holds the kept Services directory plus a1 to a5, which makes six
    // entries.
    for (const char* extra : {"a1", "a2", "a3", "a4", "a5"}) Put(root + "/" + extra, "x");
    Lines kept;
    EXPECT_TRUE(b.Delete(kept)) << kept.All();
    EXPECT_TRUE(kept.Has("[warn] " + root +
                         "/Services/Update Service exists but the install manifest does not record it "
                         "(paths.hostDirs) - NOT deleted, because nothing the manifest did not record is deleted. "
                         "Remove it by hand once you have confirmed no other instance uses it."));
    EXPECT_TRUE(fs::exists(root + "/Services/Update Service/u.dll"));
    int count = 0;
    // DescribeEntries returns the entry count through count alongside the text.
    auto description = InstanceUninstaller::DescribeEntries(root, count);
    EXPECT_EQ(count, 6);
    Put(root + "/a6", "x");
    description = InstanceUninstaller::DescribeEntries(root, count);
    EXPECT_EQ(count, 7);
    // With seven entries only six are named, and the list ends in ", ...": five commas between the
    // six names plus one before the ellipsis make six.
    EXPECT_TRUE(description.ends_with(", ...")) << description;
    EXPECT_EQ(std::count(description.begin(), description.end(), ','), 6) << description;
    // A directory that cannot be read is described as "<unreadable>" with a count of -1.
    EXPECT_EQ(InstanceUninstaller::DescribeEntries(root + "/missing", count), "<unreadable>");
    EXPECT_EQ(count, -1);
}

TEST(InstanceFileRemover, ANeighbourLosingPayloadFailsTheRemoval) {
    TempDir dir;
    const std::string root = dir.Path() + "/orvantis";
    LaidOutInstance a(root, "A");
    // A's manifest wrongly names the shared "Services" as its instance directory.
    a.manifest.Paths->InstanceDir = root + "/Services";
    LaidOutInstance b(root, "B");
    InstanceUninstaller::NeighbourSnapshot snapshot;
    // The probe is taken while B's application service payload is still present; deleting A's
    // wrong instance directory takes the shared Services tree, so DeleteFiles must fail and report
    // the damage through damaged.
    snapshot.Payloads.push_back(InstanceUninstaller::ProbeNeighbourPayload(root));
    ASSERT_TRUE(snapshot.Payloads[0].HasApplicationService);
    Lines lines;
    bool damaged = false;
    EXPECT_FALSE(InstanceUninstaller::DeleteFiles(a.manifest, "A", root, snapshot, lines.Sink(), {}, &damaged));
    EXPECT_TRUE(damaged) << lines.All();
}

// A volume bound into the instance's logs: it keeps its files and is named
// with the next step, the rest of the instance goes, and the manifest stays
// for the same uninstall to finish once it is unmounted, with the instance's
// note of an unfinished install: the note goes when the manifest does.
TEST(InstanceFileRemover, AMountPointIsLeftWithWhatIsOnItAndTheManifestKept) {
    TempDir dir;
    const std::string root = dir.Path() + "/orvantis", at = root + "/Logs/archive";
    LaidOutInstance a(root, "A");
    const std::string note = root + "/Setup/.install-unfinished-A";
    Put(note, "");
    Put(dir.Path() + "/volume/data", "kept");
    fs::create_directories(at);
    // Mounting a bind mount needs privileges; the test stops here if the mount cannot be made.
    ASSERT_EQ(::mount((dir.Path() + "/volume").c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0);
    // The guard detaches the mount on every exit, including a failed assertion, so the temporary
    // directory can still be removed.
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{at};
    Lines lines;
    std::vector<std::string> left;
    // The defaults are left in place, no damage flag is passed, and left collects the mount points
    // that were skipped.
    EXPECT_FALSE(InstanceUninstaller::DeleteFiles(a.manifest, "A", root, std::nullopt, lines.Sink(), {}, nullptr, &left));
    EXPECT_EQ(left, std::vector<std::string>{at});
    EXPECT_TRUE(lines.Has("[warn] Left " + at + " with everything on it: another file system is mounted there, and "
                          "an uninstall never removes what is on one. Unmount it, then run the same uninstall again."))
        << lines.All();
    // The report must blame the mount, never a file lock.
    EXPECT_EQ(lines.All().find("file lock"), std::string::npos) << lines.All();
    EXPECT_EQ(TestSupport::ReadWholeFile(at + "/data"), "kept");
    EXPECT_FALSE(fs::exists(root + "/Logs/A.log"));
    for (const char* gone : {"/Apps/Instance/A", "/Web", "/Services/Application Service"})
        EXPECT_FALSE(fs::exists(root + gone)) << gone;
    // The manifest and the note stay, so the same uninstall can be run again once the volume is
    // unmounted.
    EXPECT_TRUE(fs::exists(root + "/Setup/instance-A.json"));
    EXPECT_TRUE(fs::exists(note));

    ASSERT_EQ(::umount2(at.c_str(), MNT_DETACH), 0);
    Lines again;
    // After the unmount the rerun succeeds and removes the manifest, and the note with it.
    EXPECT_TRUE(a.Delete(again)) << again.All();
    EXPECT_FALSE(fs::exists(root + "/Setup/instance-A.json"));
    EXPECT_FALSE(fs::exists(note));
}
