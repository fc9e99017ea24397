// Installs and uninstalls cut where a host tool is half done: the tool is
// held at that point (tests/fakes/lib/hold.sh: useradd with the account half
// made, nginx -t with the site written and enabled, userdel with the account
// half removed) and the run is killed (SIGKILL) or stopped (SIGTERM) there.
// Whatever the cut, a forced rerun ends as an uninterrupted install (an
// account the cut useradd finished is kept as the install's) and the
// uninstall then restores the host; an account the operator made or finished
// by hand after a cut before or inside useradd, with a home of their own, is
// neither's to take; an uninstall straight after a cut
// install restores the host too, or does not end OK and keeps the manifest;
// an uninstall run again after a cut uninstall restores the host.
//
// The offline route as a secondary, as the kill-point table runs it; one
// test per held point, its two signals run side by side with the reference.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "support/KillPointInstalls.h"
#include "support/PreloadHold.h"

using namespace TestSupport;

namespace {

struct HeldPoint {
    const char* Name;        // the hold point of tests/fakes/lib/hold.sh
    bool InUninstall;        // held during the uninstall of a finished install
    bool Unmarked = false;   // the home's mark taken out of the manifest after the cut: the run was cut
                             // having made the home, before it recorded the mark
};

std::ostream& operator<<(std::ostream& out, const HeldPoint& p) {
    return out << p.Name << (p.Unmarked ? " (home made, no mark)" : "");
}

void Touch(const std::string& path) { std::ofstream(path).flush(); }

std::vector<std::string> WithForce(std::vector<std::string> args) {
    args.emplace_back("--force");
    return args;
}

// The service account's home, and an account whose name begins with the
// service account's.
const std::string kHome = "/var/lib/orvantis";
constexpr const char* kNeighbour = "orvantis2";

// The neighbour's line in each of the four account files.
std::vector<std::string> NeighbourLines(const Sandbox& sb) {
    std::vector<std::string> lines;
    for (const char* file : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"}) {
        std::istringstream in(sb.ReadFile(file));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(std::string(kNeighbour) + ":")) lines.push_back(std::string(file) + ": " + line);
    }
    return lines;
}

const char* SignalName(int signal) { return signal == SIGKILL ? "SIGKILL" : "SIGTERM"; }

// Leaves the cut install's manifest as a cut between making the home and
// recording its mark leaves it: the user id and home recorded, no mark (a
// run stopped by SIGTERM already took back what it began).
void ForgetHomeMark(const Sandbox& sb) {
    ASSERT_EQ(sb.Shell("for f in $(grep -rl '\"serviceUserHomeInode\": [0-9]' /opt --include='instance-*.json'); do "
                       "sed -E -i 's/(\"serviceUserHome(Device|Inode|BirthTime)\"): [0-9]+/\\1: null/' $f; done; "
                       "! grep -rq '\"serviceUserHomeInode\": [0-9]' /opt --include='instance-*.json'")
                  .ExitCode,
              0);
}

// The install held at the point and cut there with the signal; then the
// direct uninstall (in a copy), the forced rerun and the uninstall.
void CutInstall(const HeldPoint& point, int signal, const std::shared_future<const Reference*>& reference,
                const std::string& mainUrl) {
    SCOPED_TRACE(std::string("install held at ") + point.Name + ", then " + SignalName(signal));
    const auto box = NewSandboxForConcurrentRuns();
    const Sandbox& sb = *box;
    const auto prepared = PrepareCutInstall(sb, mainUrl);
    const auto before = HostSnapshot::Record(sb);
    const std::string hang = sb.FakeStateDir() + "/hang-" + point.Name;
    Touch(hang);
    const auto cut = RunCutAtMarker(sb, prepared.Args, prepared.Options,
                                    sb.FakeStateDir() + "/hanging-" + point.Name, signal);
    ASSERT_TRUE(cut.Killed) << "the install never reached " << point.Name << ":\n" << cut.Stdout << cut.Stderr;
    if (signal != SIGKILL) {
        EXPECT_EQ(Code(cut), "INSTALL_INTERRUPTED") << cut.Stdout;
        EXPECT_EQ(cut.ExitCode, 143) << cut.Stdout << cut.Stderr;
    }
    std::filesystem::remove(hang);
    if (point.Unmarked) ForgetHomeMark(sb);

    EXPECT_TRUE(DirectUninstallTakesBackOrKeepsRecord(sb, before, prepared, OfflineCutSpec(mainUrl).InstanceName));

    // An account the cut useradd had finished is the install's: the rerun
    // keeps it (the same home directory) rather than making it again.
    const bool madeWhole = std::string(point.Name) == "useradd-done";
    const std::string homeInode = madeWhole ? sb.Shell("stat -c %i " + kHome).Stdout : std::string();
    const auto rerun = sb.Run(WithForce(prepared.Args), prepared.Options);
    EXPECT_EQ(Code(rerun), "OK") << rerun.Stdout << rerun.Stderr;
    if (madeWhole) {
        EXPECT_NE(rerun.Stdout.find("is whole with the user id and home this install"), std::string::npos) << rerun.Stdout;
        EXPECT_EQ(sb.Shell("stat -c %i " + kHome).Stdout, homeInode);
    }
    // The account is made whole again, as one uncut useradd makes it; a
    // home already handed over to the account (the stand-in's useradd-skel
    // gives it the home) is the account's and left as it is.
    for (const auto& start : std::filesystem::directory_iterator(sb.HostPath("/etc/skel"))) {
        if (std::string(point.Name) == "useradd-skel") break;
        EXPECT_TRUE(sb.Exists(kHome + "/" + start.path().filename().string()))
            << start.path().filename() << " is not in the home the rerun left";
    }
    const Reference* whole = reference.get();
    ASSERT_NE(whole, nullptr);
    // (That home lacks the skeleton entries the stand-in did not copy: what
    // is in it is left out, the rest compared.)
    EXPECT_TRUE(SameInstallTree(whole->Tree, RecordInstallTree(sb, prepared.Args),
                                std::string(point.Name) == "useradd-skel" ? kHome : ""));
    const auto uninstall = UninstallAll(sb, OfflineCutSpec(mainUrl).InstanceName);
    EXPECT_EQ(Code(uninstall), "OK") << uninstall.Stdout << uninstall.Stderr;
    EXPECT_TRUE(SameHost(before, HostSnapshot::Record(sb)));
}

// How the operator makes or finishes the account by hand after a cut install
// ("$uid": the user id the install recorded choosing), and the home it has.
struct ByHand {
    const char* Name;
    const char* Line;
    const char* Home;     // where the operator's file goes; none: the account has no home of its own
    const char* Warning;  // part of the "[warn]" lines of the rerun and the direct uninstall
};
const ByHand kByHand[] = {
    {"made again with another user id and home",
     "/usr/sbin/userdel orvantis; /usr/sbin/groupdel orvantis; sed -i '/^orvantis:/d' /etc/passwd /etc/shadow "
     "/etc/group /etc/gshadow; rm -rf /var/lib/orvantis && /usr/sbin/useradd --system -u 1235 -m -d /srv/orvantis "
     "orvantis",
     "/srv/orvantis", "user id 1235 is not the user id"},
    {"made again with the recorded user id and home",
     "/usr/sbin/userdel orvantis; /usr/sbin/groupdel orvantis; sed -i '/^orvantis:/d' /etc/passwd /etc/shadow "
     "/etc/group /etc/gshadow; rm -rf /var/lib/orvantis && /usr/sbin/useradd --system -u \"$uid\" -m -d "
     "/var/lib/orvantis orvantis",
     "/var/lib/orvantis", "is not the directory this install made"},
    {"finished with the recorded user id and a home of its own",
     "rm -rf /var/lib/orvantis; getent passwd orvantis >/dev/null || /usr/sbin/useradd --system -u \"$uid\" -M -d "
     "/var/lib/orvantis orvantis; getent group orvantis >/dev/null || /usr/sbin/groupadd -g \"$(getent passwd "
     "orvantis | cut -d: -f4)\" orvantis; mkdir -m 755 /var/lib/orvantis && cp -a /etc/skel/. /var/lib/orvantis/ "
     "&& chown -R orvantis: /var/lib/orvantis",
     "/var/lib/orvantis", "is not the directory this install made"},
    {"made or finished over the directory the cut left",
     "getent passwd orvantis >/dev/null || /usr/sbin/useradd --system -m -d /var/lib/orvantis orvantis; getent group "
     "orvantis >/dev/null || /usr/sbin/groupadd -g \"$(getent passwd orvantis | cut -d: -f4)\" orvantis; "
     "getent passwd orvantis >/dev/null && getent group orvantis >/dev/null",
     "/var/lib/orvantis", "holds what this install did not put there (notes)"},
    {"made again by a plain useradd once its home was removed",
     "/usr/sbin/userdel orvantis; /usr/sbin/groupdel orvantis; sed -i '/^orvantis:/d' /etc/passwd /etc/shadow "
     "/etc/group /etc/gshadow; rm -rf /var/lib/orvantis && /usr/sbin/useradd --system -d /var/lib/orvantis orvantis",
     nullptr, "nothing stands at its home /var/lib/orvantis"},
};

// The install held at the point and killed there; the operator then makes or
// finishes the account by hand (another user id and home, or the recorded
// ones with a home directory of their own) and puts a file of theirs in its
// home. Neither the forced rerun nor the uninstall takes that account, its
// home or its files: each says why in a "[warn]" line.
void CutInstallThenAccountMadeByHand(const HeldPoint& point, const ByHand& hand, const std::string& mainUrl) {
    SCOPED_TRACE(std::string("install held at ") + point.Name + (point.Unmarked ? " (no mark)" : "") +
                 ", then the account " + hand.Name);
    const auto box = NewSandboxForConcurrentRuns();
    const Sandbox& sb = *box;
    const auto prepared = PrepareCutInstall(sb, mainUrl);
    const std::string hang = sb.FakeStateDir() + "/hang-" + point.Name;
    Touch(hang);
    const auto cut = RunCutAtMarker(sb, prepared.Args, prepared.Options,
                                    sb.FakeStateDir() + "/hanging-" + point.Name, SIGKILL);
    ASSERT_TRUE(cut.Killed) << "the install never reached " << point.Name << ":\n" << cut.Stdout << cut.Stderr;
    std::filesystem::remove(hang);
    if (point.Unmarked) ForgetHomeMark(sb);
    const std::string home = hand.Home ? hand.Home : "";
    ASSERT_EQ(sb.Shell("uid=$(grep -rhoE '\"serviceUserUid\": [0-9]+' /opt --include='instance-*.json' | grep -oE "
                       "'[0-9]+$') && [ -n \"$uid\" ] && " + std::string(hand.Line) +
                       (hand.Home ? " && echo mine > " + home + "/notes && chown orvantis: " + home + "/notes" : ""))
                  .ExitCode,
              0);
    // Without a recorded mark, no home is the install's.
    const std::string warning = point.Unmarked && !std::string(hand.Warning).starts_with("user id")
                                    ? "was not recorded as made by this install"
                                    : hand.Warning;
    // A home made for an account without one is the account's from then on.
    const std::string account = "getent passwd orvantis" + (hand.Home ? "; stat -c '%i %W %U %a' " + home +
                                                                             "; ls -A " + home + "; cat " + home +
                                                                             "/notes"
                                                                       : std::string());
    const auto made = sb.Shell(account).Stdout;
    const std::string instance = OfflineCutSpec(mainUrl).InstanceName;
    {
        // The uninstall straight after the cut takes none of it either (in
        // a copy, whose files are new ones: the recorded mark is the copy's).
        const auto copy = NewSandboxForConcurrentRuns();
        CopySandboxState(sb, *copy);
        const auto copied = copy->Shell(account).Stdout;
        const auto direct = UninstallAll(*copy, instance);
        EXPECT_NE(direct.Stdout.find("left in place: "), std::string::npos) << direct.Stdout;
        EXPECT_EQ(direct.Stdout.find("Removed service account"), std::string::npos) << direct.Stdout;
        EXPECT_EQ(copy->Shell(account).Stdout, copied);
    }
    const auto rerun = sb.Run(WithForce(prepared.Args), prepared.Options);
    EXPECT_EQ(Code(rerun), "OK") << rerun.Stdout << rerun.Stderr;
    EXPECT_NE(rerun.Stdout.find(warning), std::string::npos) << rerun.Stdout;
    EXPECT_EQ(rerun.Stdout.find("took away"), std::string::npos) << rerun.Stdout;
    EXPECT_EQ(sb.Shell(account).Stdout, made);
    // The decision is recorded so that a build that does not know it reads
    // the same: the useradd counts as not begun by the install.
    const std::string recorded = sb.ReadFile(prepared.ManifestPath);
    EXPECT_NE(recorded.find("\"serviceUserUsedAsFound\": true"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("\"serviceUserAddStarted\": false"), std::string::npos) << recorded;
    // The uninstall does what the rerun decided: the account stays.
    const auto uninstall = UninstallAll(sb, instance);
    EXPECT_EQ(Code(uninstall), "OK") << uninstall.Stdout << uninstall.Stderr;
    EXPECT_NE(uninstall.Stdout.find("left in place"), std::string::npos) << uninstall.Stdout;
    EXPECT_EQ(uninstall.Stdout.find("Removed service account"), std::string::npos) << uninstall.Stdout;
    EXPECT_EQ(sb.Shell(account).Stdout, made);
}

// The uninstall of a finished install held at the point and cut there with
// the signal; then the uninstall again.
void CutUninstall(const HeldPoint& point, int signal, const Reference& installed, const std::string& instance) {
    SCOPED_TRACE(std::string("uninstall held at ") + point.Name + ", then " + SignalName(signal));
    const auto box = NewSandboxForConcurrentRuns();
    const Sandbox& sb = *box;
    CopySandboxState(installed.Box, sb);
    // A neighbour whose name begins with the account's keeps its lines.
    ASSERT_EQ(sb.Shell("/usr/sbin/useradd --system " + std::string(kNeighbour)).ExitCode, 0);
    const auto neighbour = NeighbourLines(sb);
    ASSERT_EQ(neighbour.size(), 4u);
    const std::string hang = sb.FakeStateDir() + "/hang-" + point.Name;
    Touch(hang);
    const auto cut =
        RunCutAtMarker(sb, UninstallAllArgs(instance), {}, sb.FakeStateDir() + "/hanging-" + point.Name, signal);
    ASSERT_TRUE(cut.Killed) << "the uninstall never reached " << point.Name << ":\n" << cut.Stdout << cut.Stderr;
    if (signal != SIGKILL) {
        EXPECT_EQ(Code(cut), "UNINSTALL_INTERRUPTED") << cut.Stdout;
        EXPECT_EQ(cut.ExitCode, 143) << cut.Stdout << cut.Stderr;
    }
    std::filesystem::remove(hang);

    const auto rerun = UninstallAll(sb, instance);
    EXPECT_EQ(Code(rerun), "OK") << rerun.Stdout << rerun.Stderr;
    EXPECT_EQ(rerun.ExitCode, 0);
    EXPECT_EQ(NeighbourLines(sb), neighbour);
    ASSERT_EQ(sb.Shell("/usr/sbin/userdel " + std::string(kNeighbour)).ExitCode, 0);
    EXPECT_TRUE(SameHost(installed.Before, HostSnapshot::Record(sb)));
}

class HeldPoints : public ::testing::TestWithParam<HeldPoint> {};

TEST_P(HeldPoints, ACutThereIsFinishedByARerunAndTakenBackByTheUninstall) {
    Setup::Tests::NoProxyEnvironment noProxy;  // before any thread starts
    const std::string mainUrl = SharedMain().BaseUrl();
    const HeldPoint point = GetParam();
    if (point.InUninstall) {
        Reference installed(mainUrl);
        ASSERT_EQ(Code(installed.Run), "OK") << installed.Run.Stdout << installed.Run.Stderr;
        auto term = std::async(std::launch::async, [&] {
            CutUninstall(point, SIGTERM, installed, OfflineCutSpec(mainUrl).InstanceName);
        });
        CutUninstall(point, SIGKILL, installed, OfflineCutSpec(mainUrl).InstanceName);
        term.get();
        return;
    }
    std::promise<const Reference*> made;
    const std::shared_future<const Reference*> reference = made.get_future().share();
    std::unique_ptr<Reference> owned;
    auto whole = std::async(std::launch::async, [&] {
        try {
            owned = std::make_unique<Reference>(mainUrl);
        } catch (...) {
        }
        made.set_value(owned.get());
    });
    auto term = std::async(std::launch::async, [&] { CutInstall(point, SIGTERM, reference, mainUrl); });
    const bool useradd = std::string(point.Name).starts_with("useradd-");
    std::vector<std::future<void>> byHand;
    for (const auto& hand : kByHand)
        if (useradd)
            byHand.push_back(std::async(std::launch::async,
                                        [&, hand] { CutInstallThenAccountMadeByHand(point, hand, mainUrl); }));
    CutInstall(point, SIGKILL, reference, mainUrl);
    term.get();
    for (auto& f : byHand) f.get();
    whole.get();
    ASSERT_NE(owned, nullptr) << "the reference install could not be made";
    ASSERT_EQ(Code(owned->Run), "OK") << owned->Run.Stdout << owned->Run.Stderr;
}

INSTANTIATE_TEST_SUITE_P(Tools, HeldPoints,
                         ::testing::Values(HeldPoint{"useradd-start", false, true}, HeldPoint{"useradd-start", false},
                                           HeldPoint{"useradd-passwd", false}, HeldPoint{"useradd-entries", false},
                                           HeldPoint{"useradd-skel", false}, HeldPoint{"useradd-done", false},
                                           HeldPoint{"nginx-test", false},
                                           HeldPoint{"userdel-group", true}, HeldPoint{"userdel-gshadow", true}),
                         [](const auto& info) {
                             std::string name = info.param.Name;
                             std::erase(name, '-');
                             return info.param.Unmarked ? "homemade" : name;
                         });

// An install killed right after the atomic writer made its temporary file
// for one of the files the uninstall takes back, before the rename (held
// there by tests/preload/ExitHold.cpp, "created:"): the uninstall straight
// after takes that file back with the rest of the cut install, ends OK and
// leaves the host as it was before the install.
TEST(HeldWrites, AWriteKilledBeforeItsRenameIsTakenBackByTheUninstall) {
    Setup::Tests::NoProxyEnvironment noProxy;  // before any thread starts
    const std::string mainUrl = SharedMain().BaseUrl();
    const struct Row {
        const char* What;
        const char* Directory;  // where the target is written
        const char* Target;
        int Nth = 1;  // the write of the target that is cut
    } rows[] = {
        {"the host's list of install roots", "/var/lib/orvantis-setup", "install-roots"},
        {"the first manifest", "/opt/orvantis/Setup", "instance-Branch.json"},
        {"a later manifest", "/opt/orvantis/Setup", "instance-Branch.json", 3},
        {"a unit", "/etc/systemd/system", "Orvantis.Branch.ApplicationService.service"},
        {"the nginx site", "/etc/nginx/sites-available", "orvantis-Branch.conf"},
        {"the polkit rule", "/etc/polkit-1/rules.d", "49-orvantis.rules"},
        {"a host's configuration", "/opt/orvantis/Services/Application Service", "appsettings.json"},
    };
    auto cut = [&](const Row& row) {
        SCOPED_TRACE(row.What);
        const auto box = NewSandboxForConcurrentRuns();
        const Sandbox& sb = *box;
        const auto prepared = PrepareCutInstall(sb, mainUrl);
        const auto before = HostSnapshot::Record(sb);
        const std::string temporary = std::string(row.Target) + ".tmp.";
        const auto killed = RunCutAtMarker(
            sb, prepared.Args,
            HeldAt(sb, prepared.Options, "created:" + temporary + "#" + std::to_string(row.Nth)), HoldMarker(sb),
            SIGKILL);
        ASSERT_TRUE(killed.Killed) << "the install never wrote " << row.Target << ":\n"
                                   << killed.Stdout << killed.Stderr;
        // The writer's temporary file is there, and nobody holds it.
        ASSERT_EQ(sb.Shell("ls -A " + ShQuote(row.Directory) + " | grep -cF " + ShQuote(temporary)).Stdout, "1\n");
        const auto uninstall = UninstallAll(sb, OfflineCutSpec(mainUrl).InstanceName);
        EXPECT_EQ(Code(uninstall), "OK") << uninstall.Stdout << uninstall.Stderr;
        EXPECT_EQ(uninstall.ExitCode, 0);
        EXPECT_TRUE(SameHost(before, HostSnapshot::Record(sb))) << uninstall.Stdout;
    };
    std::vector<std::future<void>> others;
    for (std::size_t i = 1; i < std::size(rows); ++i) others.push_back(std::async(std::launch::async, cut, rows[i]));
    cut(rows[0]);
    for (auto& other : others) other.get();
}

}  // namespace
