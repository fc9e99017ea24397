#include "Setup.Platform/Linux/ServiceAccount.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Support/AtomicFile.h"
#include "Support/Process.h"
#include "support/Sandbox.h"

namespace fs = std::filesystem;
using Setup::Platform::Linux::ServiceAccount;

namespace {

// The account of the cases, and one whose name begins with it.
constexpr const char* kName = "svcacct";
constexpr const char* kNeighbour = "svcacct2";
const std::string kHome = "/var/lib/svcacct";

// Runs a shell line in the sandbox's namespace; "H" in it stands for the home.
void Sh(std::string line) {
    for (auto at = line.find('H'); at != std::string::npos; at = line.find('H', at + kHome.size()))
        line.replace(at, 1, kHome);
    const auto r = Support::Process::Run({.Program = "/bin/sh", .Arguments = {"-c", line}});
    ASSERT_EQ(r.ExitCode, 0) << line << "\n" << r.StdErr;
}

// The account's line in each of the four account files.
std::vector<std::string> Lines(const std::string& name) {
    std::vector<std::string> lines;
    for (const char* file : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"}) {
        std::istringstream in(Support::ReadFile(file));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(name + ":")) lines.push_back(std::string(file) + ": " + line);
    }
    return lines;
}

// What the home holds: each entry's name, owner, group, mode, size and type.
std::string HomeFiles() {
    return Support::Process::Run({.Program = "/bin/sh",
                                  .Arguments = {"-c", "find " + kHome + " -printf '%P %u %g %m %s %y\\n' 2>&1 | sort"}})
        .StdOut;
}

// Takes the account away whatever is left of it.
void Forget() {
    Sh(std::string("userdel ") + kName + " 2>/dev/null; groupdel " + kName + " 2>/dev/null; sed -i '/^" + kName +
       ":/d' /etc/passwd /etc/shadow /etc/group /etc/gshadow; rm -rf H");
}

}  // namespace

// Whole: the entries in every account file and a home directory of the
// account's own. What the home holds and its mode are not looked at.
TEST(ServiceAccount, AWholeAccountIsItsEntriesAndAHomeOfItsOwn) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        struct Case {
            const char* Name;
            const char* Change;  // after "useradd --system -m"
            bool Whole;
        };
        const std::vector<Case> cases = {
            {"as useradd made it", "true", true},
            {"home 0700 holding a file", "chmod 700 H && echo x > H/notes", true},
            {"after a change of the skeleton", "echo \"alias ll='ls -l'\" >> /etc/skel/.bashrc", true},
            {"its start files removed", "rm -f H/.bashrc H/.profile", true},
            {"no home", "rm -rf H", false},
            {"a home that is root's", "chown root: H", false},
            {"a file where the home is", "rm -rf H && touch H", false},
            {"no gshadow entry", "sed -i '/^svcacct:/d' /etc/gshadow", false},
            {"no group", "sed -i '/^svcacct:/d' /etc/group /etc/gshadow", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            Sh(std::string("useradd --system -m -d H ") + kName);
            Sh(c.Change);
            EXPECT_EQ(ServiceAccount::IsWhole(kName), c.Whole);
            Forget();
        }
        EXPECT_FALSE(ServiceAccount::IsWhole(kName));
    });
}

// What a cut useradd or userdel leaves goes; the lines of an account whose
// name begins with the account's stay in all four files; a home goes only
// while it is what the proof says (owner, device and inode; never a link),
// and one userdel would not take with the entries stays.
TEST(ServiceAccount, RemainsGoAndANeighbourKeepsItsLines) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        enum class Proof { None, Account, Root, AccountOtherInode, AccountMark, AccountOtherBirth, Uid4242 };
        struct Case {
            const char* Name;
            const char* Make;  // the remains
            Proof Home;
            bool HomeLeft;
        };
        const std::vector<Case> cases = {
            {"shadow and gshadow lines alone", "useradd --system -M -d H svcacct && sed -i '/^svcacct:/d' /etc/passwd /etc/group",
             Proof::None, false},
            {"the whole account", "useradd --system -m -d H svcacct", Proof::Account, false},
            {"a home with no entries, no proof", "mkdir -p H/db && echo rows > H/db/data", Proof::None, true},
            {"a home with no entries, root's as a cut useradd leaves it", "mkdir -p H/db", Proof::Root, false},
            {"a home a cut userdel left, of the recorded owner", "mkdir -p H/db && chown -R 4242 H", Proof::Uid4242,
             false},
            {"a home another owns", "useradd --system -m -d H svcacct && chown root: H && touch H/roots",
             Proof::Account, true},
            {"a home that is another directory than the recorded one", "useradd --system -m -d H svcacct",
             Proof::AccountOtherInode, true},
            {"a home with the recorded device and inode, born at another time", "useradd --system -m -d H svcacct",
             Proof::AccountOtherBirth, true},
            {"a home with the recorded device, inode and birth time", "useradd --system -m -d H svcacct",
             Proof::AccountMark, false},
            {"a link where the home is, to a directory of the owner's",
             "mkdir -p /var/lib/elsewhere && echo x > /var/lib/elsewhere/f && chown -R 4242 /var/lib/elsewhere && "
             "ln -s /var/lib/elsewhere H",
             Proof::Uid4242, true},
        };
        Sh(std::string("useradd --system ") + kNeighbour);
        const auto neighbour = Lines(kNeighbour);
        ASSERT_EQ(neighbour.size(), 4u);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            Sh(c.Make);
            std::optional<ServiceAccount::HomeProof> proof;
            const auto entry = ServiceAccount::Lookup(kName);
            if (c.Home == Proof::Account || c.Home == Proof::AccountOtherInode || c.Home == Proof::AccountMark ||
                c.Home == Proof::AccountOtherBirth) {
                ASSERT_TRUE(entry);
                proof = ServiceAccount::HomeProof{.Owner = entry->Uid};
                if (c.Home == Proof::AccountOtherInode) proof->Inode = 1;
                if (c.Home == Proof::AccountMark || c.Home == Proof::AccountOtherBirth) {
                    const auto mark = ServiceAccount::HomeIdentity(kHome, entry->Uid);
                    ASSERT_TRUE(mark && mark->Birth);
                    proof->Device = mark->Device;
                    proof->Inode = mark->Inode;
                    proof->Birth = *mark->Birth + (c.Home == Proof::AccountOtherBirth ? 1 : 0);
                }
            } else if (c.Home == Proof::Root) {
                proof = ServiceAccount::HomeProof{.Owner = 4242, .OrRoot = true};
            } else if (c.Home == Proof::Uid4242) {
                proof = ServiceAccount::HomeProof{.Owner = 4242};
            }
            std::string problems;
            const auto left = ServiceAccount::RemoveRemains(kName, problems, proof);
            EXPECT_FALSE(left.Entries()) << left.Describe() << ": " << problems;
            EXPECT_EQ(left.Home, c.HomeLeft);
            EXPECT_EQ(fs::exists(fs::symlink_status(kHome)), c.HomeLeft);
            EXPECT_TRUE(Lines(kName).empty());
            EXPECT_EQ(Lines(kNeighbour), neighbour);
            if (c.Home == Proof::Uid4242 && c.HomeLeft) EXPECT_TRUE(fs::exists("/var/lib/elsewhere/f"));
            Forget();
        }
    });
}

// A volume bound into the home (in the namespace's own mount table): userdel
// runs without "-r" and the home goes but for the mount point, which keeps
// every file on it and is named; the same for a home whose entries a cut
// removal already took.
TEST(ServiceAccount, AVolumeMountedInTheHomeKeepsItsFiles) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        struct Case {
            const char* Name;
            const char* Make;
        };
        const std::vector<Case> cases = {
            {"the whole account", "useradd --system -m -d H svcacct"},
            {"a home whose entries a cut removal took", "useradd --system -m -d H svcacct && userdel svcacct"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            Sh(c.Make);
            Sh("mkdir -p /var/lib/volume/db H/mnt && echo rows > /var/lib/volume/db/data && echo own > H/notes && "
               "mount --bind /var/lib/volume H/mnt");
            struct stat st {};
            ASSERT_EQ(::lstat(kHome.c_str(), &st), 0);
            const ServiceAccount::HomeProof proof{.Owner = st.st_uid, .Device = st.st_dev, .Inode = st.st_ino};
            std::string problems;
            const auto left = ServiceAccount::RemoveRemains(kName, problems, proof);
            EXPECT_FALSE(left.Entries()) << left.Describe() << ": " << problems;
            EXPECT_TRUE(left.Home);
            EXPECT_EQ(left.MountPoints, std::vector<std::string>{kHome + "/mnt"}) << problems;
            EXPECT_EQ(Support::ReadFile("/var/lib/volume/db/data"), "rows\n");
            EXPECT_FALSE(fs::exists(kHome + "/notes"));
            EXPECT_TRUE(Lines(kName).empty());
            Sh("umount H/mnt && rm -rf /var/lib/volume");
            Forget();
        }
    });
}

// What a repair of a cut useradd finds, held against the user id, home and
// home mark recorded before it ran (the install makes the home first, then
// runs useradd): half made with them is its remains, every entry with them
// and the home the install made is that useradd's, and an account made again
// by hand (another user id, another home, or the same ones with a new home)
// or a home of another's or not recorded as made is none of the install's.
TEST(ServiceAccount, ACutUseraddIsToldFromAnAccountMadeByHand) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        const auto free = ServiceAccount::FreeSystemUid();
        ASSERT_TRUE(free);
        const std::string uid = std::to_string(*free);
        const std::string sameByHand = "rm -rf H && useradd --system -u " + uid + " -m -d H svcacct";
        using K = ServiceAccount::Finding::Kind;
        enum class Mark { Recorded, None, OtherBirth };
        struct Case {
            const char* Name;
            std::string Make;  // after the install made the home
            K Found;
            const char* Why;  // part of it
            Mark Home = Mark::Recorded;
            bool ByIdentity = true;  // Other by what NotAsRecorded holds too (not by what the home holds, or
                                     // by a home that is gone)
        };
        const std::vector<Case> cases = {
            {"passwd and shadow entries only", "useradd --system -u " + uid + " -M -d H svcacct && sed -i "
             "'/^svcacct:/d' /etc/group /etc/gshadow", K::Remains, ""},
            {"passwd and shadow entries only, no home", "rm -r H && useradd --system -u " + uid + " -M -d H svcacct "
             "&& sed -i '/^svcacct:/d' /etc/group /etc/gshadow", K::Other, "nothing stands at its home",
             Mark::Recorded, false},
            {"passwd and shadow entries only, a file of the operator's in the home", "useradd --system -u " + uid +
             " -M -d H svcacct && sed -i '/^svcacct:/d' /etc/group /etc/gshadow && echo mine > H/notes", K::Other,
             "holds what this install did not put there (notes)", Mark::Recorded, false},
            {"the home alone, holding a file of the operator's", "echo mine > H/notes", K::Other,
             "holds what this install did not put there (notes)", Mark::Recorded, false},
            {"every entry, the home holding a start file changed", "useradd --system -u " + uid + " -M -d H svcacct "
             "&& cp /etc/skel/.profile H && echo more >> H/.profile", K::Other,
             "holds what this install did not put there (.profile)", Mark::Recorded, false},
            {"every entry, the home holding a start file's name with other bytes of the same size",
             "useradd --system -u " + uid + " -M -d H svcacct && tr a-z b-za < /etc/skel/.profile > H/.profile",
             K::Other, "holds what this install did not put there (.profile)", Mark::Recorded, false},
            {"every entry and the home made by hand over the directory the install made, with data",
             "useradd --system -u " + uid + " -m -d H svcacct 2>/dev/null; echo mine > H/notes && chown svcacct: "
             "H/notes", K::Other, "(notes)", Mark::Recorded, false},
            {"the home alone, given to the recorded user id", "chown " + uid + " H", K::Remains, ""},
            {"every entry, the home still root's and empty", "useradd --system -u " + uid + " -M -d H svcacct",
             K::Whole, ""},
            {"every entry, the home given over with one start file", "useradd --system -u " + uid + " -M -d H svcacct "
             "&& cp /etc/skel/.profile H && chown -R svcacct: H", K::Whole, ""},
            {"every entry, the home holding the start of a start file, as a copy cut part-way leaves it",
             "useradd --system -u " + uid + " -M -d H svcacct && head -c 100 /etc/skel/.bashrc > H/.bashrc", K::Whole,
             ""},
            {"every entry, the home holding a copy of a start file of another user's", "useradd --system -u " + uid +
             " -M -d H svcacct && cp /etc/skel/.profile H && chown 1235 H/.profile", K::Other,
             "holds what this install did not put there (.profile)", Mark::Recorded, false},
            {"every entry and no home", "rm -r H && useradd --system -u " + uid + " -M -d H svcacct", K::Other,
             "nothing stands at its home", Mark::Recorded, false},
            {"every entry and no home, no mark recorded", "rm -r H && useradd --system -u " + uid + " -M -d H svcacct",
             K::Other, "was not recorded as made by this install", Mark::None, false},
            {"whole by hand with another user id", "useradd --system -u 1235 -m -d H svcacct", K::Other,
             "user id 1235 is not the user id "},
            {"whole by hand with another home", "useradd --system -u " + uid + " -m -d /home/svcacct svcacct",
             K::Other, "its home /home/svcacct is not the home /var/lib/svcacct"},
            {"half made by hand with another user id", "useradd --system -u 1235 -M -d H svcacct", K::Other,
             "user id 1235"},
            {"a home alone, of another's", "chown 1235 H", K::Other, "belongs to user id 1235"},
            {"made again by hand with the same user id and home", sameByHand, K::Other,
             "is not the directory this install made"},
            {"half made again by hand with the same user id and home", sameByHand + " && sed -i '/^svcacct:/d' "
             "/etc/group /etc/gshadow", K::Other, "is not the directory this install made"},
            {"the recorded directory, born at another time (its inode used again)",
             "useradd --system -u " + uid + " -M -d H svcacct", K::Other, "is not the directory this install made",
             Mark::OtherBirth},
            {"a home whose making was not recorded", "useradd --system -u " + uid + " -M -d H svcacct", K::Other,
             "was not recorded as made by this install", Mark::None},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            const auto mark = ServiceAccount::BeginHome(kName);
            ASSERT_EQ(fs::status(kHome).permissions(), fs::perms::owner_all);
            ASSERT_TRUE(mark.Birth);  // the sandbox's file system keeps birth times
            Sh(c.Make);
            ServiceAccount::Identity recorded{.Uid = *free, .Home = kHome};
            if (c.Home != Mark::None) {
                recorded.HomeDevice = mark.Device;
                recorded.HomeInode = mark.Inode;
                recorded.HomeBirth = *mark.Birth + (c.Home == Mark::OtherBirth ? 1 : 0);
            }
            const auto found = ServiceAccount::JudgeCutAdd(kName, recorded);
            EXPECT_EQ(found.What, c.Found) << found.Why;
            EXPECT_NE(found.Why.find(c.Why), std::string::npos) << found.Why;
            // An uninstall holds an account with an entry to the same
            // identity, its home's mark included where one was recorded.
            EXPECT_EQ(ServiceAccount::NotAsRecorded(kName, recorded).has_value(),
                      c.Found == K::Other && c.ByIdentity && c.Home != Mark::None &&
                          ServiceAccount::Lookup(kName).has_value());
            Forget();
            Sh("rm -rf /home/svcacct");
        }
        // The user id is the one "useradd --system" picks.
        Sh("useradd --system svcacct");
        EXPECT_EQ(ServiceAccount::Lookup(kName)->Uid, *free);
        EXPECT_NE(ServiceAccount::FreeSystemUid(), free);
        Forget();
    });
}

// The home of an account the install made, whose fill no run recorded as
// done: while it is as the install made it the fill is the install's; once
// someone finished it, what it holds beyond setup's copy of the skeleton
// makes it the operator's; a home gone or made again is no such home.
TEST(ServiceAccount, AHomeFinishedByHandIsJudgedByWhatItHolds) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        using K = ServiceAccount::Finding::Kind;
        const struct {
            const char* Name;
            const char* Make;  // after the account is made over the home the install began
            std::optional<K> Found;
        } cases[] = {
            {"as begun, a start file copied part-way", "head -c 100 /etc/skel/.bashrc > H/.bashrc", std::nullopt},
            {"finished by hand with the skeleton", "cp -a /etc/skel/. H && chown -R svcacct: H && chmod 750 H",
             K::Whole},
            {"finished by hand, a file of the operator's kept there",
             "cp -a /etc/skel/. H && chown -R svcacct: H && chmod 750 H && echo mine > H/notes", K::Other},
            {"opened to others by hand, still root's, a file of the operator's in it",
             "chmod 750 H && echo mine > H/notes", K::Other},
            {"gone", "rm -r H", std::nullopt},
            {"made again by hand", "rm -r H && mkdir -m 750 H && chown svcacct: H && echo mine > H/notes",
             std::nullopt},
        };
        const auto free = ServiceAccount::FreeSystemUid();
        ASSERT_TRUE(free);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            const auto mark = ServiceAccount::BeginHome(kName);
            Sh("useradd --system -u " + std::to_string(*free) + " -M -d H svcacct && " + c.Make);
            const auto found = ServiceAccount::JudgeFinishedHome(
                kName, {.Uid = *free, .Home = kHome, .HomeDevice = mark.Device, .HomeInode = mark.Inode,
                        .HomeBirth = mark.Birth});
            EXPECT_EQ(found ? std::optional<K>(found->What) : std::nullopt, c.Found) << (found ? found->Why : "");
            if (found && found->What == K::Other) EXPECT_NE(found->Why.find("(notes)"), std::string::npos) << found->Why;
            Forget();
        }
    });
}

// The home the install makes before useradd runs is finished as useradd
// makes one, and only while it is that directory: one made again at the path
// is neither filled nor taken away.
TEST(ServiceAccount, TheHomeBegunBeforeUseraddIsFinishedOrDroppedOnlyAsItself) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        Sh(std::string("useradd --system -m -d H ") + kName);
        const auto made = HomeFiles();
        const auto ids = ServiceAccount::Ids(kName);
        ASSERT_TRUE(ids);
        Sh("rm -rf H");
        auto mark = ServiceAccount::BeginHome(kName);
        EXPECT_THROW(ServiceAccount::BeginHome(kName), std::runtime_error);
        std::string problems;
        ServiceAccount::FinishHome(kName, mark, ids->first, ids->second, problems);
        EXPECT_EQ(problems, "");
        EXPECT_EQ(HomeFiles(), made);
        // Finishing again (a rerun after a cut) changes nothing.
        ServiceAccount::FinishHome(kName, mark, ids->first, ids->second, problems);
        EXPECT_EQ(problems, "");
        EXPECT_EQ(HomeFiles(), made);
        // Handed over by a run cut before the mode was set: the rerun sets
        // it; a mode someone chose since, or a home of root's, stays.
        EXPECT_FALSE(ServiceAccount::FinishCutHandover(kName, mark, ids->first));
        Sh("chmod 700 H");
        EXPECT_TRUE(ServiceAccount::FinishCutHandover(kName, mark, ids->first));
        EXPECT_EQ(HomeFiles(), made);
        Sh("chmod 750 H");
        EXPECT_FALSE(ServiceAccount::FinishCutHandover(kName, mark, ids->first));
        Sh("chown root: H && chmod 700 H");
        EXPECT_FALSE(ServiceAccount::FinishCutHandover(kName, mark, ids->first));
        Sh(std::string("chown ") + kName + ": H");
        ServiceAccount::FinishCutHandover(kName, mark, ids->first);
        EXPECT_EQ(HomeFiles(), made);
        // Made again at the path: another directory.
        Sh("rm -rf H && mkdir H");
        ServiceAccount::FinishHome(kName, mark, ids->first, ids->second, problems);
        EXPECT_NE(problems.find("not the directory the install made"), std::string::npos) << problems;
        EXPECT_TRUE(fs::is_empty(kHome));
        ServiceAccount::DropBegunHome(kName, mark);
        EXPECT_TRUE(fs::exists(kHome));
        Sh("rmdir H");
        mark = ServiceAccount::BeginHome(kName);
        ServiceAccount::DropBegunHome(kName, mark);
        EXPECT_FALSE(fs::exists(kHome));
        Forget();
    });
}

// The home's fill runs only on a home still as the install made it (root's,
// mode 0700, the recorded mark), copying the skeleton by descriptors and
// handing over through the walker; a home the account already owns is the
// account's, left as it is: a file of root's in it keeps its owner and mode,
// and no skeleton entry is copied into it.
TEST(ServiceAccount, OnlyAHomeAsTheInstallMadeItIsFilled) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        Sh(std::string("useradd --system -m -d H ") + kName);
        const auto madeByUseradd = HomeFiles();
        const auto ids = ServiceAccount::Ids(kName);
        ASSERT_TRUE(ids);
        Sh("rm -rf H");
        const struct {
            const char* Name;
            const char* Make;  // after BeginHome, before FinishHome
            bool Filled;       // made what useradd makes; else left as it was
        } cases[] = {
            {"a home as the install made it", "true", true},
            {"a home as the install made it, holding the start of a start file a cut copy left",
             "head -c 100 /etc/skel/.bashrc > H/.bashrc && chmod 600 H/.bashrc", true},
            {"a home the account owns, holding a file of root's",
             "chown svcacct: H && chmod 750 H && echo secret > H/roots && chmod 600 H/roots", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            const auto mark = ServiceAccount::BeginHome(kName);
            Sh(c.Make);
            const auto before = HomeFiles();
            std::string problems;
            std::vector<std::string> leftAlone;
            // The fill is recorded once the copy is whole and before anything
            // is handed over: a home handed over is never one whose fill is
            // unrecorded.
            int recorded = 0;
            ServiceAccount::FinishHome(kName, mark, ids->first, ids->second, problems, &leftAlone, [&] {
                ++recorded;
                struct stat st {};
                ASSERT_EQ(::lstat(kHome.c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, 0u);
                EXPECT_EQ(st.st_mode & 07777, 0700u);
                Sh("test -z \"$(find H -mindepth 1 ! -user root)\" && diff -r /etc/skel H >/dev/null");
            });
            EXPECT_EQ(problems, "");
            EXPECT_TRUE(leftAlone.empty());
            EXPECT_EQ(recorded, c.Filled ? 1 : 0);
            EXPECT_EQ(HomeFiles(), c.Filled ? madeByUseradd : before);
            Sh("rm -rf H");
        }
        // A record that cannot be written leaves the home root's and closed,
        // for the rerun to fill, and says why.
        const auto mark = ServiceAccount::BeginHome(kName);
        std::string problems;
        ServiceAccount::FinishHome(kName, mark, ids->first, ids->second, problems, nullptr,
                                   [] { throw std::runtime_error("no record"); });
        EXPECT_NE(problems.find("no record"), std::string::npos) << problems;
        EXPECT_TRUE(ServiceAccount::HomeAsBegun(kName, mark));
        Sh("rm -rf H");
        Forget();
    });
}

// An existing account that lacks a part gets that part as useradd would have
// made it, and nothing else changes: after the part is added, the four
// account files are byte for byte as useradd left them (the neighbour's
// lines too; a shadow line's day of change aside) and the home is as
// useradd made it. A home that is not the account's is left and named.
TEST(ServiceAccount, AnExistingAccountGetsOnlyWhatItLacks) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        struct Case {
            const char* Name;
            const char* Before;  // before "useradd --system -m"
            const char* Change;  // after it
            std::vector<std::string> Added;
            const char* Warning;  // part of the warning, or ""
        };
        const std::vector<Case> cases = {
            {"whole", "true", "true", {}, ""},
            {"no shadow line", "true", "sed -i '/^svcacct:/d' /etc/shadow", {"shadow entry"}, ""},
            {"no gshadow line", "true", "sed -i '/^svcacct:/d' /etc/gshadow", {"gshadow entry"}, ""},
            {"no group", "true", "sed -i '/^svcacct:/d' /etc/group /etc/gshadow", {"group"}, ""},
            {"no home", "true", "rm -rf H", {"home"}, ""},
            {"no home, a home mode in the login defaults", "printf '\\110OME_MODE 0700\\n' >> /etc/login.defs",
             "rm -rf H", {"home"}, ""},
            {"no shadow line and no home", "true", "rm -rf H && sed -i '/^svcacct:/d' /etc/shadow",
             {"shadow entry", "home"}, ""},
            {"a file where the home is", "true", "rm -rf H && echo x > H", {}, "other than a directory"},
            {"a home that is root's", "true", "chown root: H", {}, "belongs to user id 0"},
        };
        const std::vector<std::string> files = {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"};
        // The files with the day of change of the account's shadow line as "D".
        const auto accountFiles = [&] {
            std::string all;
            for (const auto& file : files) {
                std::istringstream in(Support::ReadFile(file));
                for (std::string line; std::getline(in, line);) {
                    if (file == "/etc/shadow" && line.starts_with(std::string(kName) + ":")) {
                        const auto from = line.find(':', line.find(':') + 1) + 1;
                        line.replace(from, line.find(':', from) - from, "D");
                    }
                    all += file + ": " + line + "\n";
                }
            }
            return all;
        };
        Sh(std::string("useradd --system ") + kNeighbour);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            Sh(c.Before);
            Sh(std::string("useradd --system -m -d H ") + kName);
            const auto made = accountFiles();
            const std::string shadowLine = Lines(kName)[1];
            const auto home = HomeFiles();
            Sh(c.Change);
            const auto changedHome = HomeFiles();
            std::vector<std::string> before;
            const auto done =
                ServiceAccount::AddMissingParts(kName, [&](const std::string& h) { before.push_back(h); });
            EXPECT_EQ(done.Added, c.Added);
            EXPECT_EQ(static_cast<long>(before.size()), std::count(c.Added.begin(), c.Added.end(), "home"));
            EXPECT_EQ(accountFiles(), made);
            const auto days = std::to_string(std::time(nullptr) / 86400);
            EXPECT_TRUE(Lines(kName)[1] == shadowLine || Lines(kName)[1].find(":" + days + ":") != std::string::npos)
                << Lines(kName)[1];
            EXPECT_EQ(HomeFiles(), c.Warning[0] ? changedHome : home);
            ASSERT_EQ(done.Warnings.size(), c.Warning[0] ? 1u : 0u);
            if (c.Warning[0]) EXPECT_NE(done.Warnings[0].find(c.Warning), std::string::npos) << done.Warnings[0];
            EXPECT_TRUE(ServiceAccount::IsWhole(kName) || c.Warning[0]);
            Forget();
            Sh("sed -i '/^.OME_MODE/d' /etc/login.defs");  // "H" stands for the home
        }
    });
}

// An account whose group id is another group's gets no group of its name;
// nothing of it changes.
TEST(ServiceAccount, AnAccountOfAnotherGroupGetsNoGroupOfItsName) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        Sh(std::string("useradd --system -m -d H -g nogroup ") + kName);
        const auto lines = Lines(kName);
        const auto done = ServiceAccount::AddMissingParts(kName);
        EXPECT_TRUE(done.Added.empty());
        EXPECT_TRUE(done.Warnings.empty());
        EXPECT_EQ(Lines(kName), lines);
    });
}
