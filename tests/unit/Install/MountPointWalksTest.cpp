// Every walk through a tree the service account can write or an operator
// filled stays on the file system of the directory it starts from: a volume
// mounted in the tree (a tmpfs, a directory bound in, a file bound over a
// file) is left mounted with everything on it, owners and bytes as they
// were, and named once; the rest of the walk is done as ever.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "Orvantis.Common/InstanceLayout/FileTree.h"
#include "Orvantis.Common/InstanceLayout/InstancePoolRouter.h"
#include "Setup.Core/Install/Deploy/FrameworkDeployer.h"
#include "Setup.Core/Install/Framework/InstallLayoutRouter.h"
#include "Setup.Core/Install/Framework/NuGetPoolStage.h"
#include "Setup.Core/Install/Instance/TreeCopy.h"
#include "support/InstallBegan.h"
#include "support/MountedVolume.h"
#include "support/TempDir.h"
#include "support/TreeFiles.h"

namespace fs = std::filesystem;
using namespace Setup::Core::Install;
using Orvantis::Common::InstanceLayout::InstancePoolRouter;
using TestSupport::MountedVolume;
using TestSupport::MountKind;
namespace FileTree = Orvantis::Common::InstanceLayout::FileTree;

namespace {

void Write(const fs::path& path, const std::string& text) { TestSupport::WriteTreeFile(path, text); }

// The volume's place below dir: a directory "vol", or a file "vol.db".
fs::path VolumeAt(const fs::path& dir, MountKind kind) {
    // A file can only be bound over a file, so a BindFile volume gets the file name "vol.db" and
    // the other kinds get the directory "vol".
    return dir / (kind == MountKind::BindFile ? "vol.db" : "vol");
}

// One walk: lays out its tree in d (the volume mounted at the place it
// returns, before the walk), runs, checks what it does beside the volume,
// and returns every line or path it reported.
struct Walk {
    // Name goes into the failure trace. Lay writes the tree and returns the place where the volume
    // is to be mounted. Run does the walk once the volume is mounted.
    const char* Name;
    std::function<fs::path(const fs::path& d, MountKind kind)> Lay;
    std::function<std::vector<std::string>(const fs::path& d, const fs::path& at)> Run;
};

// Gives run a sink that collects each progress line, so a walk's output can be returned and its
// mentions of the mount point counted.
std::vector<std::string> Lines(const std::function<void(const Support::ProgressSink&)>& run) {
    std::vector<std::string> lines;
    run([&](const std::string& line) { lines.push_back(line); });
    return lines;
}

const Walk walks[] = {
    {"the host directory's backup copied back",
     [](const fs::path& d, MountKind kind) {
         Write(d / "backup/App_Data/rows.txt", "old rows");
         Write(d / "payload/index.html", "new");
         // The volume sits on the backup's App_Data, so copying back has to carry rows.txt across
         // and pass over the volume.
         return VolumeAt(d / "backup/App_Data", kind);
     },
     [](const fs::path& d, const fs::path&) {
         const auto lines = Lines([&](const Support::ProgressSink& sink) {
             // The payload goes into Web with d/backup as the backup; the checks expect the
             // backup's rows restored next to the payload's page.
             InstancePoolRouter::DeployHostDir((d / "payload").string(), (d / "Web").string(),
                                               (d / "backup").string(), "Web", "v1", sink, false);
         });
         EXPECT_EQ(TestSupport::ReadTreeFile(d / "Web/App_Data/rows.txt"), "old rows");
         EXPECT_EQ(TestSupport::ReadTreeFile(d / "Web/index.html"), "new");
         // Not copied across: nothing stands at its name in the copy.
         EXPECT_FALSE(fs::exists(fs::symlink_status(VolumeAt(d / "Web/App_Data", MountKind::Tmpfs))));
         // Both names are checked whichever kind was mounted, so Run needs no kind of its own.
         EXPECT_FALSE(fs::exists(fs::symlink_status(VolumeAt(d / "Web/App_Data", MountKind::BindFile))));
         return lines;
     }},
    {"the payload laid over the host directory",
     [](const fs::path& d, MountKind kind) {
         Write(d / "Web/index.html", "old");
         Write(d / "payload/index.html", "new");
         // The payload has something at both volume names, so for every kind it offers content
         // that could land on the mount point; volume.Changed() must still come back empty.
         Write(d / "payload/App_Data/vol/added.txt", "payload");
         Write(d / "payload/App_Data/vol.db", "payload");
         Write(d / "payload/App_Data/Stale.dll", "payload");
         fs::create_directories(d / "Web/App_Data");
         return VolumeAt(d / "Web/App_Data", kind);
     },
     [](const fs::path& d, const fs::path&) {
         const auto lines = Lines([&](const Support::ProgressSink& sink) {
             InstancePoolRouter::DeployHostDir((d / "payload").string(), (d / "Web").string(), "", "Web", "v1", sink,
                                               true, true);
         });
         EXPECT_EQ(TestSupport::ReadTreeFile(d / "Web/index.html"), "new");
         // Stale.dll sits beside the volume and still arrives, so the walk skips only the mount
         // point and not its directory.
         EXPECT_EQ(TestSupport::ReadTreeFile(d / "Web/App_Data/Stale.dll"), "payload");
         return lines;
     }},
    {"the inventory of a host directory",
     [](const fs::path& d, MountKind kind) {
         Write(d / "Web/a.dll", "a");
         Write(d / "Web/App_Data/b.txt", "b");
         return VolumeAt(d / "Web/App_Data", kind);
     },
     [](const fs::path& d, const fs::path& at) {
         std::set<std::string> seen;
         const auto web = FileTree::OpenDirectory((d / "Web").string());
         // The callback sees each entry by its path relative to Web; the mount points come back
         // separately as the return value.
         const auto mountPoints = FileTree::Walk(web.Get(), (d / "Web").string(),
                                                 [&](const std::string& rel, int, const FileTree::Entry&) {
                                                     seen.insert(rel);
                                                 });
         // The expected set has App_Data and b.txt but nothing at the volume's name or on it.
         // Streaming at puts the mount path in any failure message.
         EXPECT_EQ(seen, (std::set<std::string>{"App_Data", "App_Data/b.txt", "a.dll"})) << at;
         return mountPoints;
     }},
    {"the pool stage linked from the live pool",
     [](const fs::path& d, MountKind kind) {
         Write(d / "Nugets/Pkg/1.0/Pkg.dll", "pkg");
         return VolumeAt(d / "Nugets/Pkg", kind);
     },
     [](const fs::path& d, const fs::path& at) {
         // Without a list the stage is refused, naming the mount point, and
         // nothing of it is left.
         std::string refused;
         try {
             // Begin is expected to throw system_error with EBUSY; if it does not throw, refused
             // stays empty and the check below fails.
             NuGetPoolStage::Begin((d / "Nugets").string());
         } catch (const std::system_error& e) {
             EXPECT_EQ(e.code().value(), EBUSY);
             refused = e.what();
         }
         EXPECT_NE(refused.find("'" + at.string() + "' is a mount point"), std::string::npos) << refused;
         // The stage path must not exist, so the refusal leaves no half-built stage behind.
         EXPECT_FALSE(fs::exists(NuGetPoolStage::StagePath((d / "Nugets").string())));
         // With one, it is named there and everything else is linked.
         std::vector<std::string> mountPoints;
         // Passing a list lets HardLinkTree record the mount point there and go on, where Begin
         // refused.
         FileTree::HardLinkTree((d / "Nugets").string(), (d / "linked").string(), &mountPoints);
         EXPECT_EQ(TestSupport::ReadTreeFile(d / "linked/Pkg/1.0/Pkg.dll"), "pkg");
         // A link count of 2 shows the file was hard-linked and not copied.
         EXPECT_EQ(fs::hard_link_count(d / "linked/Pkg/1.0/Pkg.dll"), 2u);
         EXPECT_FALSE(fs::exists(fs::symlink_status(d / "linked/Pkg" / at.filename())));
         return mountPoints;
     }},
    {"the prune of old backups",
     [](const fs::path& d, MountKind kind) {
         Write(d / ".backup-Web-20260101000000001/index.html", "oldest");
         Write(d / ".backup-Web-20260101000000002/index.html", "newest");
         // The two backup names differ only in their last digit. With 1 to keep, the test expects
         // ...001 to be pruned and ...002 kept, so the volume goes into the one being pruned.
         return VolumeAt(d / ".backup-Web-20260101000000001/App_Data", kind);
     },
     [](const fs::path& d, const fs::path& at) {
         ::testing::internal::CaptureStderr();
         InstallBackupPruner::Prune(d.string(), 1);
         const std::string err = ::testing::internal::GetCapturedStderr();
         // Called without a sink, the prune writes its single warning to stderr, naming the backup
         // it kept and the mount point in it.
         EXPECT_EQ(err, "[InstallBackupPruner] kept what is left of " + (d / ".backup-Web-20260101000000001").string() +
                            ": '" + at.string() +
                            "' is a mount point in it, left with everything on it; unmount it and the next run "
                            "prunes the backup.\n");
         // The rest of the older backup is removed anyway; only what holds the mount point is
         // left.
         EXPECT_FALSE(fs::exists(d / ".backup-Web-20260101000000001/index.html"));
         EXPECT_EQ(TestSupport::ReadTreeFile(d / ".backup-Web-20260101000000002/index.html"), "newest");
         // The captured stderr becomes the one reported line, so the shared check can count its
         // mention of the mount point.
         return std::vector<std::string>{err};
     }},
    {"the prune of a backup that also holds what its rebuild left there",
     [](const fs::path& d, MountKind kind) {
         // The account's (65534) backup, with a file of root's its rebuild
         // did not carry over.
         const fs::path old = d / ".backup-Web-20260101000000001";
         Write(old / "App_Data/rows.txt", "the account's rows");
         // lchown changes owners without following links, handing everything under the old backup
         // to the account.
         for (const auto& e : fs::recursive_directory_iterator(old))
             EXPECT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
         EXPECT_EQ(::lchown(old.c_str(), 65534, 65534), 0);
         // Written after the chown, this file keeps the test process's owner, so it is not the
         // account's file.
         Write(old / "robots.txt", "root's note");
         Write(d / ".backup-Web-20260101000000002/index.html", "newest");
         return VolumeAt(old / "App_Data", kind);
     },
     [](const fs::path& d, const fs::path& at) {
         // The install began once root's file was there.
         const TestSupport::InstallBeganNow began;
         const fs::path old = d / ".backup-Web-20260101000000001";
         // Both named in the run's one warning, which cannot promise that
         // moving the file out frees the backup; it is kept whole.
         ::testing::internal::CaptureStderr();
         // With a sink passed, the warning goes to the sink and nothing goes to stderr.
         const auto lines = Lines([&](const auto& sink) { InstallBackupPruner::Prune(d.string(), 1, sink); });
         EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
         EXPECT_EQ(lines, std::vector<std::string>{
                              "[warn] [backups] kept " + old.string() + ": '" + old.string() +
                              "/robots.txt' in it was not carried over into the rebuilt host directory (neither the "
                              "service account's nor made by the install, or linked by another name), and '" +
                              at.string() +
                              "' is a mount point in it, left with everything on it; move it where it belongs or "
                              "remove it and unmount it: the backup is kept while either is there."});
         // Here the backup is kept whole, unlike the previous walk, where its other files were
         // removed.
         EXPECT_EQ(TestSupport::ReadTreeFile(old / "robots.txt"), "root's note");
         EXPECT_EQ(TestSupport::ReadTreeFile(old / "App_Data/rows.txt"), "the account's rows");
         return lines;
     }},
    {"the ownership check of a host tree",
     [](const fs::path& d, MountKind kind) {
         Write(d / "Web/index.html", "page");
         Write(d / "Web/App_Data/rows.txt", "rows");
         return VolumeAt(d / "Web/App_Data", kind);
     },
     [](const fs::path& d, const fs::path& at) {
         // The tree is the account's (65534); what is on the volume is root's.
         for (auto it = fs::recursive_directory_iterator(d / "Web"); it != fs::recursive_directory_iterator(); ++it) {
             // Recursion into the volume is stopped, and the mount point itself is not chowned, so
             // the volume's owners stay as they were for volume.Changed().
             if (it->path() == at) {
                 it.disable_recursion_pending();
                 continue;
             }
             EXPECT_EQ(::lchown(it->path().c_str(), 65534, 65534), 0) << it->path();
         }
         EXPECT_EQ(::lchown((d / "Web").c_str(), 65534, 65534), 0);
         // Written after the chown, root.txt keeps the test process's owner and is the one foreign
         // file expected.
         Write(d / "Web/root.txt", "root's");
         // Files on the volume do not share the account's owner either, yet only root.txt may be
         // listed; the mount point is expected in MountPoints instead.
         const auto probe = FrameworkDeployer::FindForeignOwnedFiles((d / "Web").string(), "65534");
         EXPECT_TRUE(probe.Success) << probe.Error;
         std::vector<std::string> files;
         for (const auto& [path, owner] : probe.Files) files.push_back(path);
         EXPECT_EQ(files, std::vector<std::string>{(d / "Web/root.txt").string()});
         return probe.MountPoints;
     }},
    {"a copy into an instance",
     [](const fs::path& d, MountKind kind) {
         Write(d / "source/Settings/app.json", "{}");
         return VolumeAt(d / "source/Settings", kind);
     },
     [](const fs::path& d, const fs::path& at) {
         // Copy returns what it left out: Files must be empty, and MountPoints must hold just the
         // mount path.
         const auto left = TreeCopy::Copy((d / "source").string(), (d / "copy").string());
         EXPECT_TRUE(left.Files.empty());
         EXPECT_EQ(TestSupport::ReadTreeFile(d / "copy/Settings/app.json"), "{}");
         EXPECT_FALSE(fs::exists(fs::symlink_status(d / "copy/Settings" / at.filename())));
         // WarnLeftOut turns what was left out into one warning line.
         auto lines = Lines([&](const Support::ProgressSink& sink) { TreeCopy::WarnLeftOut(sink, left); });
         EXPECT_EQ(lines, std::vector<std::string>{"[warn] '" + at.string() +
                                                   "' is a mount point: it was left with everything on it and was "
                                                   "not copied across; nothing on it is part of the copy."});
         EXPECT_EQ(left.MountPoints, std::vector<std::string>{at.string()});
         return lines;
     }},
    {"a copy into place over a directory holding a volume",
     [](const fs::path& d, MountKind kind) {
         Write(d / "root/seed/App/app.xml", "<new/>");
         Write(d / "root/App/app.xml", "<old/>");
         return VolumeAt(d / "root/App", kind);
     },
     [](const fs::path& d, const fs::path&) {
         // Swapped out, the directory would carry the volume away: nothing
         // is changed.
         const Support::BeneathRoot held((d / "root").string());
         std::string refused;
         try {
             // App holds the volume, so CopyIntoPlace is expected to throw system_error with EBUSY
             // and leave the old app.xml in place.
             TreeCopy::CopyIntoPlace(held, "seed/App", held, "App");
         } catch (const std::system_error& e) {
             EXPECT_EQ(e.code().value(), EBUSY);
             refused = e.what();
         }
         EXPECT_EQ(TestSupport::ReadTreeFile(d / "root/App/app.xml"), "<old/>");
         std::size_t entries = 0;
         for ([[maybe_unused]] const auto& e : fs::directory_iterator(d / "root")) ++entries;
         // Exactly 2 entries means no temporary or partial copy was left beside seed and App.
         EXPECT_EQ(entries, 2u);  // seed and App: no partial copy left
         return std::vector<std::string>{refused};
     }},
};

}  // namespace

// Each walk is run once for every mount kind.
TEST(MountPointWalks, EveryWalkLeavesAMountPointWithEverythingOnItAndNamesItOnce) {
    for (const auto& walk : walks)
        for (const MountKind kind : TestSupport::AllMountKinds) {
            SCOPED_TRACE(std::string(walk.Name) + ", " + TestSupport::Describe(kind));
            // Each walk and kind pair gets a fresh directory, so nothing carries over from one
            // pair to the next.
            TempDir d;
            const fs::path at = walk.Lay(d.path, kind);
            const MountedVolume volume(d / "volume", at, kind);
            std::vector<std::string> reported;
            // An exception is recorded as a failure instead of ending the test, so the volume
            // checks and the remaining pairs still run.
            try {
                reported = walk.Run(d.path, at);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            // Changed() gives an empty string only when nothing on the volume differs from what
            // was mounted.
            EXPECT_EQ(volume.Changed(), "");
            // Named once, as a mount point; nothing on it named at all.
            std::size_t named = 0;
            for (const auto& line : reported) {
                // Only lines that mention the mount path are counted.
                if (line.find(at.string()) == std::string::npos) continue;
                ++named;
                const bool asMountPoint = line.find("'" + at.string() + "' is a mount point") != std::string::npos;
                // A mention must be either the bare path, as the walks that return mount points
                // give it, or the quoted "is a mount point" wording.
                EXPECT_TRUE(line == at.string() || asMountPoint) << line;
                // The path followed by "/" would mean something on the volume was named.
                EXPECT_EQ(line.find(at.string() + "/"), std::string::npos) << line;
            }
            // The mount point must be named exactly once, neither left out nor repeated.
            EXPECT_EQ(named, 1u);
        }
}
