#pragma once
// The one rule for service account names: every place that takes an account
// (the install options, the service units, the account tool, the polkit rule)
// checks it here before the name reaches a file or a command.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace Setup::Platform::Linux {

struct ServiceAccount {
    // [A-Za-z_][A-Za-z0-9_.-]*, 1 to 32 characters.
    static bool IsValidPosixAccountName(const std::string& name);
    // "root", or an account of the passwd database with user id 0.
    static bool IsSuperuserAccount(const std::string& name);
    // Why the name cannot serve as a service account, or none when it can.
    static std::optional<std::string> Refusal(const std::string& name);
    // The account's user id and the id of the group of its name (its primary
    // group when there is none), as "chown name:name" takes them; none when
    // the passwd database does not know it.
    static std::optional<std::pair<uid_t, gid_t>> Ids(const std::string& name);

    // The home directory "useradd --system --create-home" gives a service
    // account: <ServiceAccountHomeParent>/<name>.
    static std::string HomeOf(const std::string& name);

    // What of an account the local account files and its home hold. An
    // account tool cut off part-way leaves some of these and not others.
    struct Remains {
        bool Passwd = false;
        bool Shadow = false;
        bool Group = false;         // the group of the account's name
        bool GroupShadow = false;
        bool Home = false;          // anything at HomeOf(name)
        // Mount points a removal of the home left with everything on them.
        std::vector<std::string> MountPoints;
        bool Entries() const { return Passwd || Shadow || Group || GroupShadow; }
        bool Any() const { return Entries() || Home; }
        // "passwd, group, home ...": the parts that are there.
        std::string Describe() const;
    };
    static Remains Inspect(const std::string& name);

    // Whether the account is whole: its entries in every account file there
    // is, and its home a directory of the account's. What the home holds and
    // its mode are the account's own business.
    static bool IsWhole(const std::string& name);

    // The account as the passwd database has it: its user id, the group id
    // Ids gives and its passwd home; none when it has no entry.
    struct Entry {
        uid_t Uid = 0;
        gid_t Gid = 0;
        std::string Home;
    };
    static std::optional<Entry> Lookup(const std::string& name);

    // What an install records of an account it makes, so that only that
    // account is ever taken back: the user id, the home and the home
    // directory's device, inode and birth time (nanoseconds since 1970 UTC),
    // recorded once the install made that directory and before "useradd"
    // runs, then the group id once it ended. Members not (yet) known are none
    // or blank; the birth time is none where the file system keeps none.
    struct Identity {
        std::optional<uid_t> Uid;
        std::optional<gid_t> Gid;
        std::string Home;
        std::optional<std::uint64_t> HomeDevice;
        std::optional<std::uint64_t> HomeInode;
        std::optional<std::int64_t> HomeBirth;
    };

    // Which directory a home is: inode numbers recur once a directory is
    // removed, so its birth time goes with them (none where the file system
    // keeps none: then device and inode alone tell it).
    struct HomeMark {
        std::uint64_t Device = 0;
        std::uint64_t Inode = 0;
        std::optional<std::int64_t> Birth;
    };

    // The user id "useradd --system" would give a new account: the highest
    // one in SYS_UID_MIN..SYS_UID_MAX of the login defaults (100..999 when
    // unset) that no passwd entry has; none when every one is taken.
    static std::optional<uid_t> FreeSystemUid();

    // The mark of the directory at path when it is a directory (a link is
    // not followed) owned by uid; none otherwise.
    static std::optional<HomeMark> HomeIdentity(const std::string& path, uid_t uid);

    // The home of an account about to be made, made by the install itself
    // before "useradd" runs, so that its mark, recorded then, proves
    // afterwards which directory at HomeOf(name) the install made: a
    // directory of root's, mode 0700, made below a held descriptor of its
    // parent. Throws when it cannot be made (something already stands there
    // included).
    static HomeMark BeginHome(const std::string& name);
    // Makes the home BeginHome made what "useradd --create-home" makes: the
    // skeleton's entries it lacks copied in by descriptors while it is
    // root's and closed (what a copy cut part-way left of root's finished:
    // a directory filled further, a file holding the start of the
    // skeleton's copied again), then everything handed over to uid:gid by
    // the one walker (Support::HandOverTreeAt) and the login defaults' mode
    // set; a copy that failed (a full disk) is not handed over, and the home
    // stays root's and closed for a rerun to fill. Only while HomeOf(name) is still the directory of mark as
    // BeginHome left it (root's, mode 0700); a home that is already uid's is
    // the account's and left as it is. The files the handover left alone are
    // appended to leftAlone; a problem is appended to problems. copied, when
    // given, is called once the copy is whole and before anything is handed
    // over (to record the fill while the home is still root's and closed);
    // when it throws, nothing is handed over and its message is a problem.
    static void FinishHome(const std::string& name, const HomeMark& mark, uid_t uid, gid_t gid,
                           std::string& problems, std::vector<std::string>* leftAlone = nullptr,
                           const std::function<void()>& copied = {});
    // The home of mark whose fill was recorded as whole and that uid already
    // owns with the mode BeginHome gave it (0700): its handover ended and
    // the run was cut before the login defaults' mode was set, which is set
    // now. True when it was; any other home is left as it is.
    static bool FinishCutHandover(const std::string& name, const HomeMark& mark, uid_t uid);
    // The mode FinishCutHandover would set on the home of mark (the login
    // defaults'), while that home stands as such a cut handover leaves it;
    // none otherwise. Nothing is changed: for a home that rerun leaves as it
    // is, to name the command that would set it.
    static std::optional<mode_t> CutHandoverMode(const std::string& name, const HomeMark& mark, uid_t uid);
    // Whether HomeOf(name) is still the directory of mark as BeginHome left
    // it: root's, mode 0700 (a link is not followed). Its fill, cut or
    // failed, is then not done.
    static bool HomeAsBegun(const std::string& name, const HomeMark& mark);
    // Takes away the home BeginHome made while it is still that directory
    // and empty (a useradd that failed made nothing in it).
    static void DropBegunHome(const std::string& name, const HomeMark& mark);
    // Takes away a home a run cut between recording that it makes the home
    // and recording the home's mark may have left: only an empty directory
    // of root's with mode 0700, as BeginHome makes it (the removal fails on
    // anything put in it, so no file is ever lost). True when it went.
    static bool DropUnmarkedBegunHome(const std::string& name);

    // What a repair finds of an account whose "useradd" a cut stopped, held
    // against the user id, home and home mark recorded before it ran.
    struct Finding {
        enum Kind {
            Remains,   // half made as that useradd makes it: to be taken away and made again
            Whole,     // every entry with the recorded user id and home, and the home the install made:
                       // the useradd ended (the home is to be finished, FinishHome)
            Other,     // anything else: not the install's to change (Why says what differs)
        } What = Other;
        std::string Why;
    };
    // Remains: some entry missing; its passwd entry (when there is one) with
    // the recorded user id and the home HomeOf(name), and its home the
    // directory the install recorded making (its mark), of the recorded user
    // id's or of root's. The mark proves the directory, not what is in it:
    // a home holding anything but what a copy of the skeleton's entries
    // writes (each of root's or the recorded user id's, a regular file of
    // one link holding the skeleton file's bytes or their start, as a copy
    // cut part-way leaves it) is Other. It is recorded before useradd runs, so entries beside no
    // recorded mark, or beside no home at all (a mark with nothing at the
    // path proves nothing), are Other too; so is a home whose making was not
    // recorded. With no entry, a missing home is Remains (nothing is left).
    // homeFilled: the install recorded its copy of the skeleton into the
    // home as whole; Why then names the skeleton's entries that hold other
    // bytes than today's skeleton as that copy, made from the skeleton as it
    // then was (the finding is the same).
    static Finding JudgeCutAdd(const std::string& name, const Identity& recorded, bool homeFilled = false);
    // The home of an account the install made (its useradd ended and was
    // recorded) whose fill no run of the install recorded as done, once it is
    // no longer as BeginHome left it: someone else finished it (a cut run
    // leaves it root's, mode 0700). Judged as after a cut useradd
    // (JudgeCutAdd): Whole while it holds only what setup's copy of the
    // skeleton writes, Other (Why names the rest) when someone put more
    // there or gave it to another user. None while the home is as begun (its
    // fill is still the install's to do), while nothing stands there, or
    // while the account is not the recorded one (NotAsRecorded says why).
    static std::optional<Finding> JudgeFinishedHome(const std::string& name, const Identity& recorded);

    // Whether the home HomeOf(name) is a mount point (another file system
    // is mounted at it): told on the home itself by its mount-root
    // attribute, or by its mount id against its parent's.
    static bool HomeIsMountPoint(const std::string& name);

    // Why the account is not the one recorded: its passwd entry's user id
    // and home, and, where the home's device and inode were recorded, the
    // directory standing at that home (birth time too, where recorded); none
    // when every recorded part matches (a home no longer there counts as no
    // other's) or when there is no passwd entry to tell by.
    static std::optional<std::string> NotAsRecorded(const std::string& name, const Identity& recorded);

    // What RemoveRemains may take of the home HomeOf(name): a directory (a
    // link is never one) of Owner's, or of root's with OrRoot, with the
    // device, inode and birth time when they are given.
    struct HomeProof {
        uid_t Owner = 0;
        bool OrRoot = false;
        std::optional<std::uint64_t> Device;
        std::optional<std::uint64_t> Inode;
        std::optional<std::int64_t> Birth;
    };
    // Why the home is not what the proof says, or none when it is. A home
    // that is not there is not the proof's.
    static std::optional<std::string> HomeRefusal(const std::string& name, const HomeProof& proof);

    // Takes away every remain of the account, as an uncut "userdel -r"
    // would: a plain userdel (never "-r") while the passwd entry is there,
    // groupdel while the group is, then entries left only in shadow or
    // gshadow (under the account files' lock). With the entries gone, the
    // home is taken only when it is still the proof's, by the one removal
    // walk from a held descriptor of its parent (never following a link,
    // staying on the home's file system: MountPoints names the mount points
    // it left with everything on them). Without a proof no home is taken.
    // Returns what is still there
    // afterwards (nothing when it worked; a home kept counts); the tools'
    // failures are appended to problems.
    static Remains RemoveRemains(const std::string& name, std::string& problems,
                                 const std::optional<HomeProof>& home);

    // What AddMissingParts did: the parts it added ("shadow entry", "group",
    // "gshadow entry", "home") and, one text each, a missing part it could
    // not add or a home it found that is not the account's.
    struct Completion {
        std::vector<std::string> Added;
        std::vector<std::string> Warnings;
    };
    // Adds to an account that the local passwd file holds the parts it lacks,
    // and changes or removes nothing of it: its shadow and gshadow lines
    // (where those files are; under the account files' lock), the group of
    // its name with the group id of its passwd entry (left out when that id
    // is another group's), and its home when nothing stands at its passwd
    // home and that is HomeOf(name). beforeHome is called with the path just
    // before the home is made. The home made is the account's from then on.
    static Completion AddMissingParts(const std::string& name,
                                      const std::function<void(const std::string&)>& beforeHome = {});
};

}  // namespace Setup::Platform::Linux
