// The making of the service account cut where setup itself is at work on
// it, and an account one install began met by the install of another root.
//
// Once the install's own useradd has ended, the account is the install's:
// a fill of its home that the run died in (mid-file), that a full disk
// stopped, or a run cut after the home was handed over and before anything
// else (while the skeleton's first line changes after), leaves an account
// that the uninstall takes back, straight away or after a forced rerun
// finished the home and the account wrote into it: the account files and
// /var/lib are then as before the install.
// Two roots whose installs meet over one account (the first cut inside its
// useradd) converge, whichever is uninstalled first, and a third install
// afterwards makes the account anew.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "TestPaths.h"
#include "support/HeldOpen.h"
#include "support/KillPointInstalls.h"
#include "support/StandInControls.h"
#include "Support/Text.h"

using namespace TestSupport;

namespace {

const std::string kHome = "/var/lib/orvantis";
// A skeleton file far larger than anything else the install writes before
// its account step: the fill is still copying it when the cut comes.
const std::string kBigSkeletonFile = "/etc/skel/.defaults";
constexpr std::size_t kBigSkeletonBytes = 8u << 20;

std::vector<std::string> WithForce(std::vector<std::string> args) {
    args.emplace_back("--force");
    return args;
}

bool HasProgress(const RunResult& r, const std::string& part) {
    for (const auto& m : r.ProgressMessages())
        if (m.find(part) != std::string::npos) return true;
    return false;
}

// /var/lib of the sandbox as a small file system of its own (its content
// kept), in the test program's mount namespace that every run copies.
class SmallVarLib {
public:
    SmallVarLib(const Sandbox& sb, const std::string& size) : at_(sb.HostPath("/var/lib")) {
        namespace fs = std::filesystem;
        const std::string saved = at_ + ".saved";
        fs::rename(at_, saved);
        fs::create_directory(at_);
        if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, ("mode=0755,size=" + size).c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "tmpfs at " + at_);
        if (std::system(("cp -a " + ShQuote(saved + "/.") + " " + ShQuote(at_)).c_str()) != 0)
            throw std::runtime_error("copy into " + at_);
        fs::remove_all(saved);
    }
    ~SmallVarLib() { ::umount2(at_.c_str(), MNT_DETACH); }
    SmallVarLib(const SmallVarLib&) = delete;
    SmallVarLib& operator=(const SmallVarLib&) = delete;
    // Room again, as an operator who freed space gives it.
    void Grow() const {
        if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, "mode=0755,size=64m") != 0)
            throw std::system_error(errno, std::generic_category(), "remount of " + at_);
    }

private:
    std::string at_;
};

enum class Cut { DiesMidFile, FullDisk, AfterHandover };
struct MakingCut {
    const char* Name;
    Cut How;
};

// Calls mark once the open of the file in the sandbox (inside path) waits
// on the lease, unless the run ends first (done).
void MarkWhenOpened(const HeldOpen& held, const std::atomic<bool>& done, const std::function<void()>& mark) {
    while (!done && !held.Opened()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done) mark();
}

// The install cut as the row says, in a sandbox of its own; then the
// uninstall straight away (in a copy) and the forced rerun followed by the
// uninstall: each ends OK with the host as before the install.
void CutWhileMakingTheAccount(const MakingCut& row, const std::string& mainUrl) {
    SCOPED_TRACE(row.Name);
    const auto box = NewSandboxForConcurrentRuns();
    const Sandbox& sb = *box;
    const auto prepared = PrepareCutInstall(sb, mainUrl);
    const std::string instance = OfflineCutSpec(mainUrl).InstanceName;
    if (row.How != Cut::AfterHandover) sb.WriteFile(kBigSkeletonFile, std::string(kBigSkeletonBytes, 'x'), 0644);
    std::unique_ptr<SmallVarLib> small;
    if (row.How == Cut::FullDisk) small = std::make_unique<SmallVarLib>(sb, "1m");
    const auto before = HostSnapshot::Record(sb);
    const std::string bashrc = sb.ReadFile("/etc/skel/.bashrc");

    if (row.How == Cut::DiesMidFile) {
        // The run dies part-way through the big file (its size limit is
        // crossed there: SIGXFSZ, no handler, as a KILL there would).
        std::string line = "ulimit -c 0; ulimit -f " + std::to_string(kBigSkeletonBytes / 2 / 1024) + "; exec " +
                           ShQuote(sb.SetupPath());
        for (const auto& a : prepared.Args) line += " " + ShQuote(a);
        const auto cut = sb.Shell(line, prepared.Options);
        ASSERT_NE(cut.ExitCode, 0) << cut.Stdout << cut.Stderr;
        ASSERT_EQ(cut.Stdout.find("\"success\""), std::string::npos) << "the run ended: " << cut.Stdout;
        const auto partial = std::filesystem::file_size(sb.HostPath(kHome + "/.defaults"));
        ASSERT_GT(partial, 0u);
        ASSERT_LT(partial, kBigSkeletonBytes);
    } else if (row.How == Cut::FullDisk) {
        const auto full = sb.Run(prepared.Args, prepared.Options);
        EXPECT_NE(Code(full), "OK") << full.Stdout;
        EXPECT_NE(full.ExitCode, 0);
        EXPECT_NE(full.Stdout.find("No space left on device"), std::string::npos) << full.Stdout;
        small->Grow();
    } else {
        // Held in the open of a skeleton file (the fill under way), then,
        // once the manifest records the fill (just before the handover), in
        // the next open of the manifest: a cut after the handover, before
        // anything of the manifest is read again.
        const std::string marker = sb.FakeStateDir() + "/after-handover";
        HeldOpen skeleton(sb.HostPath("/etc/skel/.profile"));
        std::unique_ptr<HeldOpen> manifest;
        std::atomic<bool> done{false};
        std::string failed;
        std::thread watch([&] {
            MarkWhenOpened(skeleton, done, [&] {
                skeleton.Release();
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!done && !manifest && std::chrono::steady_clock::now() < until) {
                    std::string now;
                    try {
                        now = sb.ReadFile(prepared.ManifestPath);
                    } catch (const std::exception&) {
                    }
                    if (now.find("\"serviceUserHomeFilled\": true") != std::string::npos) {
                        try {
                            manifest = std::make_unique<HeldOpen>(sb.HostPath(prepared.ManifestPath));
                        } catch (const std::exception& e) {
                            failed = e.what();  // the run still holds it open: again
                        }
                    }
                    if (!manifest) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (manifest) failed.clear();
                struct stat st {};
                while (manifest && !done && !manifest->Opened() &&
                       !(::lstat(sb.HostPath(kHome).c_str(), &st) == 0 && st.st_uid != 0 &&
                         (st.st_mode & 07777) != 0700))
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                Touch(marker);
            });
        });
        const auto cut = RunCutAtMarker(sb, prepared.Args, prepared.Options, marker, SIGKILL);
        done = true;
        watch.join();
        if (manifest) manifest->Release();
        ASSERT_EQ(failed, "");
        ASSERT_TRUE(cut.Killed) << "the install never handed the home over:\n" << cut.Stdout << cut.Stderr;
        // A package update changes the skeleton's first line afterwards:
        // the home's copy is no longer the skeleton's file nor its start, so
        // only the record written before the fill makes the account the
        // install's.
        sb.WriteFile("/etc/skel/.bashrc", "# changed by an update\n" + bashrc.substr(bashrc.find('\n') + 1), 0644);
    }

    {
        const auto copy = NewSandboxForConcurrentRuns();
        CopySandboxState(sb, *copy);
        const auto direct = UninstallAll(*copy, instance);
        EXPECT_EQ(Code(direct), "OK") << direct.Stdout << direct.Stderr;
        EXPECT_TRUE(HasProgress(direct, "Removed service account orvantis")) << direct.Stdout;
        copy->WriteFile("/etc/skel/.bashrc", bashrc, 0644);
        EXPECT_TRUE(SameHost(before, HostSnapshot::Record(*copy))) << "after the direct uninstall";
    }

    const auto rerun = sb.Run(WithForce(prepared.Args), prepared.Options);
    EXPECT_EQ(Code(rerun), "OK") << rerun.Stdout << rerun.Stderr;
    // The home is finished: every skeleton file whole, the account's.
    struct stat home {};
    ASSERT_EQ(::lstat(sb.HostPath(kHome).c_str(), &home), 0);
    EXPECT_NE(home.st_uid, 0u);
    EXPECT_EQ(sb.Shell("cmp /etc/skel/.profile " + kHome + "/.profile").ExitCode, 0);
    if (row.How != Cut::AfterHandover) {
        EXPECT_EQ(std::filesystem::file_size(sb.HostPath(kHome + "/.defaults")), kBigSkeletonBytes);
    }
    EXPECT_EQ(sb.Shell("find " + kHome + " ! -user orvantis | grep -q .").ExitCode, 1);
    EXPECT_EQ(rerun.Stdout.find("used as it is"), std::string::npos) << rerun.Stdout;
    // The account at work writes into its home: what it holds is the
    // account's business, and the account made is still the install's.
    ASSERT_EQ(sb.Shell("setpriv --reuid=orvantis --regid=orvantis --clear-groups sh -c 'echo rows > " + kHome +
                       "/state'")
                  .ExitCode,
              0);
    const auto uninstall = UninstallAll(sb, instance);
    EXPECT_EQ(Code(uninstall), "OK") << uninstall.Stdout << uninstall.Stderr;
    EXPECT_TRUE(HasProgress(uninstall, "Removed service account orvantis")) << uninstall.Stdout;
    EXPECT_FALSE(sb.Exists(kHome));
    sb.WriteFile("/etc/skel/.bashrc", bashrc, 0644);
    EXPECT_TRUE(SameHost(before, HostSnapshot::Record(sb))) << "after the rerun and the uninstall";
}

TEST(AccountMaking, ACutFillIsTheInstallsToTakeBackOrToFinish) {
    Setup::Tests::NoProxyEnvironment noProxy;  // before any thread starts
    const std::string mainUrl = SharedMain().BaseUrl();
    const MakingCut rows[] = {{"the run dies part-way through a skeleton file", Cut::DiesMidFile},
                              {"the disk fills while the skeleton is copied", Cut::FullDisk},
                              {"the run is cut once the home is handed over, then the skeleton changes",
                               Cut::AfterHandover}};
    std::vector<std::future<void>> runs;
    for (const auto& row : rows)
        runs.push_back(std::async(std::launch::async, [&, row] { CutWhileMakingTheAccount(row, mainUrl); }));
    for (auto& run : runs) run.get();
}

// An offline install of the secondary name into root, with room for a
// loaded machine.
PreparedInstall PrepareRoot(const Sandbox& sb, const std::string& root, const std::string& name,
                            const std::string& mainUrl) {
    auto prepared = PrepareInstall(sb, {.Route = InstallRoute::Offline,
                                        .InstallDir = root,
                                        .InstanceName = name,
                                        .MainUrl = mainUrl,
                                        .Payload = SlimPayload()});
    prepared.Options.TimeoutSeconds = 240;
    return prepared;
}

// Where an install is killed in the fill of the home of the account it
// made: held in the fill's first open of a skeleton file, right after the
// account was recorded as made; or part-way through kBigSkeletonFile (its
// file size limit crossed there: SIGXFSZ, as a KILL there).
enum class FillCut { None, AfterTheRecord, MidFile };

void CutInTheFill(const Sandbox& sb, const PreparedInstall& prepared, FillCut how) {
    if (how == FillCut::MidFile) {
        std::string line = "ulimit -c 0; ulimit -f " + std::to_string(kBigSkeletonBytes / 2 / 1024) + "; exec " +
                           ShQuote(sb.SetupPath());
        for (const auto& a : prepared.Args) line += " " + ShQuote(a);
        const auto cut = sb.Shell(line, prepared.Options);
        ASSERT_NE(cut.ExitCode, 0) << cut.Stdout << cut.Stderr;
        ASSERT_NE(Code(cut), "OK") << cut.Stdout;
    } else {
        std::vector<std::unique_ptr<HeldOpen>> skeleton;
        for (const auto& entry : std::filesystem::directory_iterator(sb.HostPath("/etc/skel")))
            if (entry.is_regular_file()) skeleton.push_back(std::make_unique<HeldOpen>(entry.path().string()));
        const std::string marker = sb.FakeStateDir() + "/filling";
        std::atomic<bool> done{false};
        std::thread watch([&] {
            while (!done && std::none_of(skeleton.begin(), skeleton.end(), [](const auto& h) { return h->Opened(); }))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!done) Touch(marker);
        });
        const auto cut = RunCutAtMarker(sb, prepared.Args, prepared.Options, marker, SIGKILL);
        done = true;
        watch.join();
        ASSERT_TRUE(cut.Killed) << "the install never filled the home:\n" << cut.Stdout << cut.Stderr;
    }
    ASSERT_NE(sb.ReadFile(prepared.ManifestPath).find("\"serviceUserCreatedByInstall\": true"), std::string::npos);
    ASSERT_EQ(sb.Shell("test \"$(stat -c %U:%a " + kHome + ")\" = root:700").ExitCode, 0);
}

// The account at work writes into its home, as a host does.
void AccountWritesIntoItsHome(const Sandbox& sb) {
    ASSERT_EQ(sb.Shell("setpriv --reuid=orvantis --regid=orvantis --clear-groups sh -c 'mkdir -p " + kHome +
                       "/.aspnet && echo key > " + kHome + "/.aspnet/key.xml'")
                  .ExitCode,
              0);
}

// The install of root A held inside useradd at the point and killed there;
// then the install of root B, the forced rerun of A and the uninstalls in
// the order given; then an install of a third root and its uninstall.
// Or A killed in its home's fill, which B finishes: the account writes
// into that home, and the uninstalls straight away (in copies, in either
// order) and after the forced rerun of A take the account and its home,
// and no run calls that home finished outside setup. Or A's uninstall runs
// while B installs (InstallBWhileAUninstalls): it waits for B, and B's
// uninstall afterwards takes the account and its home.
struct TwoRoots {
    const char* Point;  // the hold point of tests/fakes/useradd (none: Fill)
    bool AFirst;        // A is uninstalled before B
    FillCut Fill = FillCut::None;
    bool AWhileB = false;  // A is uninstalled while B installs
};

// B's install held (by tests/preload/ExitHold.cpp) right before its
// account step, so with the host's lock and before it finishes A's home and
// records that in A's manifest; A's uninstall started meanwhile, which
// reads that manifest and then waits for the lock ("Waiting for another
// setup run"); then B let go. B's result, and A's uninstall's in uninstallA.
RunResult InstallBWhileAUninstalls(const Sandbox& sb, const PreparedInstall& b, RunResult& uninstallA) {
    namespace fs = std::filesystem;
    const std::string hold = sb.Root() + "/hold";
    fs::create_directories(hold);
    auto options = b.Options;
    options.Env["LD_PRELOAD"] = SETUP_TEST_EXIT_HOLD_LIBRARY;
    options.Env["SETUP_TEST_EXIT_HOLD"] = hold;
    options.Env["SETUP_TEST_HOLD_AT"] = "after:[svc-account] Linux service account: orvantis";
    RunResult installB;
    std::atomic<bool> installed{false}, uninstalled{false};
    std::thread install([&] {
        installB = sb.Run(b.Args, options);
        installed = true;
    });
    const std::string out = hold + "/uninstall-a.out";
    std::thread uninstall;
    bool waited = false;
    WaitUntil([&] { return installed || fs::exists(hold + "/held"); }, std::chrono::seconds(200));
    if (!installed && fs::exists(hold + "/held")) {
        std::string line = ShQuote(sb.SetupPath());
        for (const auto& a : UninstallAllArgs("A")) line += " " + ShQuote(a);
        line += " --install-dir /opt/a > " + ShQuote(out) + "; rc=$?; cat " + ShQuote(out) + "; exit $rc";
        uninstall = std::thread([&, line] {
            uninstallA = sb.Shell(line, {.TimeoutSeconds = 240});
            uninstalled = true;
        });
        const auto saidSo = [&] {
            std::error_code ec;
            return fs::exists(out, ec) &&
                   TestSupport::ReadWholeFile(out).find("Waiting for another setup run") != std::string::npos;
        };
        WaitUntil([&] { return uninstalled || saidSo(); }, std::chrono::seconds(200));
        waited = saidSo();
    }
    Touch(hold + "/release");
    install.join();
    if (uninstall.joinable()) uninstall.join();
    EXPECT_TRUE(fs::exists(hold + "/held")) << "B never reached its account step:\n" << installB.Stdout;
    EXPECT_TRUE(waited) << "A's uninstall did not wait for B:\n" << uninstallA.Stdout << uninstallA.Stderr;
    return installB;
}

void TwoRootsMeetOverTheAccount(const TwoRoots& row, const std::string& mainUrl) {
    const std::string at = row.Point                         ? row.Point
                           : row.Fill == FillCut::MidFile ? "the fill, mid-file"
                                                          : "the fill, right after the record";
    SCOPED_TRACE("A cut at " + at +
                 (row.AWhileB ? ", A uninstalled while B installs" : row.AFirst ? ", A uninstalled first" : ", B first"));
    const auto box = NewSandboxForConcurrentRuns();
    const Sandbox& sb = *box;
    const auto a = PrepareRoot(sb, "/opt/a", "A", mainUrl);
    const auto b = PrepareRoot(sb, "/opt/b", "B", mainUrl);
    const auto c = PrepareRoot(sb, "/opt/c", "C", mainUrl);
    if (row.Fill == FillCut::MidFile) sb.WriteFile(kBigSkeletonFile, std::string(kBigSkeletonBytes, 'x'), 0644);
    const auto before = HostSnapshot::Record(sb);

    if (row.Point) {
        const std::string hang = sb.FakeStateDir() + "/hang-" + row.Point;
        Touch(hang);
        const auto cut = RunCutAtMarker(sb, a.Args, a.Options, sb.FakeStateDir() + "/hanging-" + row.Point, SIGKILL);
        ASSERT_TRUE(cut.Killed) << "A never reached " << row.Point << ":\n" << cut.Stdout << cut.Stderr;
        std::filesystem::remove(hang);
    } else {
        ASSERT_NO_FATAL_FAILURE(CutInTheFill(sb, a, row.Fill));
    }

    // B finishes or takes away what A began, as A's rerun would, and
    // blames no operator for the home.
    RunResult uninstallA;
    const auto installB = row.AWhileB ? InstallBWhileAUninstalls(sb, b, uninstallA) : sb.Run(b.Args, b.Options);
    EXPECT_EQ(Code(installB), "OK") << installB.Stdout << installB.Stderr;
    EXPECT_EQ(installB.Stdout.find("belongs to user id 0"), std::string::npos) << installB.Stdout;
    EXPECT_TRUE(HasProgress(installB, "the unfinished install of instance 'A' in /opt/a")) << installB.Stdout;
    const auto outside = [](const RunResult& r) { return r.Stdout.find("finished outside setup") != std::string::npos; };
    const auto uninstall = [&](const Sandbox& at, const std::string& name) {
        auto args = UninstallAllArgs(name);
        args.insert(args.end(), {"--install-dir", "/opt/" + Support::Text::ToLowerAscii(name)});
        return at.Run(args);
    };
    const auto uninstallBoth = [&](const Sandbox& at, bool aFirst) {
        for (const char* name : aFirst ? std::vector<const char*>{"A", "B"} : std::vector<const char*>{"B", "A"}) {
            const auto r = uninstall(at, name);
            EXPECT_EQ(Code(r), "OK") << name << "\n" << r.Stdout << r.Stderr;
            EXPECT_FALSE(outside(r)) << name << "\n" << r.Stdout;
        }
        EXPECT_NE(at.Shell("getent passwd orvantis").ExitCode, 0) << "the account outlived both uninstalls";
        EXPECT_FALSE(at.Exists(kHome));
    };
    if (row.AWhileB) {
        // A took nothing of the account and handed on what its manifest
        // records once A held the lock: made, and its home filled by B.
        EXPECT_EQ(Code(uninstallA), "OK") << uninstallA.Stdout << uninstallA.Stderr;
        EXPECT_FALSE(outside(uninstallA)) << uninstallA.Stdout;
        EXPECT_TRUE(HasProgress(installB, "finished the home " + kHome)) << installB.Stdout;
        ASSERT_NO_FATAL_FAILURE(AccountWritesIntoItsHome(sb));
        const auto r = uninstall(sb, "B");
        EXPECT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
        EXPECT_FALSE(outside(r)) << r.Stdout;
        EXPECT_NE(sb.Shell("getent passwd orvantis").ExitCode, 0) << "the account outlived both uninstalls";
        EXPECT_FALSE(sb.Exists(kHome));
    }
    if (row.Fill != FillCut::None && !row.AWhileB) {
        EXPECT_TRUE(HasProgress(installB, "finished the home " + kHome)) << installB.Stdout;
        ASSERT_NO_FATAL_FAILURE(AccountWritesIntoItsHome(sb));
        for (const bool aFirst : {true, false}) {
            SCOPED_TRACE(aFirst ? "straight away, A first" : "straight away, B first");
            const auto copy = NewSandboxForConcurrentRuns();
            CopySandboxState(sb, *copy);
            uninstallBoth(*copy, aFirst);
        }
    }
    if (!row.AWhileB) {
        const auto rerunA = sb.Run(WithForce(a.Args), a.Options);
        EXPECT_EQ(Code(rerunA), "OK") << rerunA.Stdout << rerunA.Stderr;
        EXPECT_FALSE(outside(rerunA)) << rerunA.Stdout;
        uninstallBoth(sb, row.AFirst);
    }

    const auto installC = sb.Run(c.Args, c.Options);
    EXPECT_EQ(Code(installC), "OK") << installC.Stdout << installC.Stderr;
    const auto uninstallC = uninstall(sb, "C");
    EXPECT_EQ(Code(uninstallC), "OK") << uninstallC.Stdout << uninstallC.Stderr;
    EXPECT_TRUE(SameHost(before, HostSnapshot::Record(sb)));
}

TEST(AccountMaking, AnAccountOneRootBeganIsFinishedOrTakenBackWhicheverRootGoesFirst) {
    Setup::Tests::NoProxyEnvironment noProxy;  // before any thread starts
    const std::string mainUrl = SharedMain().BaseUrl();
    const TwoRoots rows[] = {{"useradd-passwd", true},
                             {"useradd-passwd", false},
                             {"useradd-start", true},
                             {"useradd-start", false},
                             {nullptr, true, FillCut::AfterTheRecord},
                             {nullptr, false, FillCut::MidFile},
                             {nullptr, true, FillCut::AfterTheRecord, true}};
    std::vector<std::future<void>> runs;
    for (const auto& row : rows)
        runs.push_back(std::async(std::launch::async, [&, row] { TwoRootsMeetOverTheAccount(row, mainUrl); }));
    for (auto& run : runs) run.get();
}

// Two whole installs, A (/opt/a, which made the account) and B (/opt/b,
// which uses it), removed by runs that meet: B's uninstall held just after
// it read its manifest while A's runs, A's held just after it counted B as
// a user of the account while B's runs, both started together, B's
// services-only uninstall together with A's whole one (then B's whole
// one), and a forced reinstall of A held with the host's lock while A's
// uninstall starts; B's uninstall at a terminal lets the locks go while
// its question waits, so A's runs meanwhile. Runs on one host take turns: each ends OK, or, second on
// the same root, RUN_IN_PROGRESS before it changed anything, and once both
// roots are uninstalled the account, its home and the polkit rule are gone
// and the host is as before the installs.
enum class Meeting {
    BHeldAfterItsManifest,
    AHeldAfterCountingB,
    Together,
    BServicesOnlyWithA,
    InstallWithUninstall,
    BAskedAtTheTerminal
};

std::vector<std::string> UninstallOf(const std::string& name, bool all = true) {
    auto args = all ? UninstallAllArgs(name)
                    : std::vector<std::string>{"uninstall", "--instance", name, "--yes", "--json"};
    args.insert(args.end(), {"--install-dir", "/opt/" + Support::Text::ToLowerAscii(name)});
    return args;
}

// first run held (tests/preload) just after its line holding holdAt; once
// it is held, second started; first let go once second waits for it or
// ended. Both results; false in held when first never got there.
std::pair<RunResult, RunResult> SecondWhileFirstHeld(const Sandbox& sb, const std::vector<std::string>& first,
                                                     RunOptions options, const std::string& holdAt,
                                                     const std::vector<std::string>& second, bool& held) {
    namespace fs = std::filesystem;
    const std::string hold = sb.Root() + "/hold";
    fs::create_directories(hold);
    options.Env["LD_PRELOAD"] = SETUP_TEST_EXIT_HOLD_LIBRARY;
    options.Env["SETUP_TEST_EXIT_HOLD"] = hold;
    options.Env["SETUP_TEST_HOLD_AT"] = "after:" + holdAt;
    std::pair<RunResult, RunResult> results;
    std::atomic<bool> firstDone{false}, secondDone{false};
    std::thread one([&] {
        results.first = sb.Run(first, options);
        firstDone = true;
    });
    WaitUntil([&] { return firstDone || fs::exists(hold + "/held"); }, std::chrono::seconds(200));
    held = fs::exists(hold + "/held");
    const std::string out = hold + "/second.out";
    std::string line = ShQuote(sb.SetupPath());
    for (const auto& a : second) line += " " + ShQuote(a);
    line += " > " + ShQuote(out) + "; rc=$?; cat " + ShQuote(out) + "; exit $rc";
    std::thread two([&, line] {
        results.second = sb.Shell(line, {.TimeoutSeconds = 240});
        secondDone = true;
    });
    WaitUntil(
        [&] {
            std::error_code ec;
            return secondDone || (fs::exists(out, ec) && TestSupport::ReadWholeFile(out).find(
                                                             "Waiting for another setup run") != std::string::npos);
        },
        std::chrono::seconds(200));
    Touch(hold + "/release");
    one.join();
    two.join();
    EXPECT_NE(results.second.Stdout.find("Waiting for another setup run"), std::string::npos)
        << "the second run did not wait for the first:\n" << results.second.Stdout;
    return results;
}

void RootsSharingTheAccountMeet(Meeting meeting, const Sandbox& installed, const HostSnapshot& before,
                                const PreparedInstall& a) {
    const char* names[] = {"B held after its manifest", "A held after counting B", "together",
                           "B services only with A", "an install and an uninstall of A",
                           "B asked at the terminal while A's runs"};
    SCOPED_TRACE(names[static_cast<int>(meeting)]);
    const auto box = NewSandboxForConcurrentRuns();
    const Sandbox& sb = *box;
    CopySandboxState(installed, sb);
    const auto ok = [](const RunResult& r, const char* what) {
        EXPECT_EQ(Code(r), "OK") << what << "\n" << r.Stdout << r.Stderr;
        EXPECT_EQ(r.ExitCode, 0) << what;
    };
    bool held = true;
    switch (meeting) {
        case Meeting::BHeldAfterItsManifest: {
            const auto [first, second] = SecondWhileFirstHeld(sb, UninstallOf("B"), {}, "Install manifest: /opt/b/",
                                                               UninstallOf("A"), held);
            ok(first, "B");
            ok(second, "A");
            break;
        }
        case Meeting::AHeldAfterCountingB: {
            const auto [first, second] = SecondWhileFirstHeld(
                sb, UninstallOf("A"), {}, "still run as the machine-wide service account", UninstallOf("B"), held);
            ok(first, "A");
            ok(second, "B");
            break;
        }
        case Meeting::Together:
        case Meeting::BServicesOnlyWithA: {
            RunResult ofB;
            std::thread other([&] { ofB = sb.Run(UninstallOf("B", meeting == Meeting::Together)); });
            const auto ofA = sb.Run(UninstallOf("A"));
            other.join();
            ok(ofA, "A");
            ok(ofB, "B");
            if (meeting == Meeting::BServicesOnlyWithA) ok(sb.Run(UninstallOf("B")), "B, --all");
            break;
        }
        case Meeting::InstallWithUninstall: {
            // The install holds the host's lock from its look for an
            // existing install on; the uninstall of the same root either
            // waits for it or gives up before it removed anything.
            const auto [install, uninstall] = SecondWhileFirstHeld(sb, WithForce(a.Args), a.Options,
                                                                   "[input] Existing install ", UninstallOf("A"), held);
            ok(install, "the install");
            if (Code(uninstall) == "RUN_IN_PROGRESS") {
                EXPECT_EQ(uninstall.ExitCode, 2) << uninstall.Stdout;
                const auto manifest = nlohmann::json::parse(sb.ReadFile("/opt/a/Setup/instance-A.json"));
                EXPECT_EQ(manifest.value("status", ""), "complete") << manifest.dump(2);
            } else {
                ok(uninstall, "the uninstall");
            }
            // A's uninstall once more finds A as the run that finished left it.
            ok(sb.Run(UninstallOf("A")), "A, afterwards");
            ok(sb.Run(UninstallOf("B")), "B, afterwards");
            break;
        }
        case Meeting::BAskedAtTheTerminal: {
            // Bounded, so that a run that waits for the question fails here
            // rather than hangs.
            RunResult ofA;
            const auto ofB = sb.RunOnTerminal({"uninstall", "--instance", "B", "--install-dir", "/opt/b", "--all"},
                                              {{"Remove instance 'B'?", "y"}}, {.TimeoutSeconds = 240},
                                              [&](size_t) { ofA = sb.Run(UninstallOf("A"), {.TimeoutSeconds = 60}); });
            ok(ofA, "A");
            EXPECT_EQ(ofA.Stdout.find("Waiting for another setup run"), std::string::npos) << ofA.Stdout;
            EXPECT_EQ(ofB.ExitCode, 0) << ofB.Stdout;
            EXPECT_NE(ofB.Stdout.find("Uninstall complete"), std::string::npos) << ofB.Stdout;
            break;
        }
    }
    EXPECT_TRUE(held) << "the first run never reached its hold";
    EXPECT_NE(sb.Shell("getent passwd orvantis").ExitCode, 0) << "the account outlived both uninstalls";
    EXPECT_FALSE(sb.Exists(kHome));
    EXPECT_TRUE(SameHost(before, HostSnapshot::Record(sb)));
}

TEST(AccountMaking, UninstallsOfRootsThatShareTheAccountTakeTurns) {
    Setup::Tests::NoProxyEnvironment noProxy;  // before any thread starts
    const std::string mainUrl = SharedMain().BaseUrl();
    const auto box = NewSandboxForConcurrentRuns();
    const Sandbox& sb = *box;
    const auto a = PrepareRoot(sb, "/opt/a", "A", mainUrl);
    const auto b = PrepareRoot(sb, "/opt/b", "B", mainUrl);
    const auto before = HostSnapshot::Record(sb);
    for (const auto* root : {&a, &b}) {
        const auto r = sb.Run(root->Args, root->Options);
        ASSERT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
    }
    std::vector<std::future<void>> runs;
    for (const auto meeting : {Meeting::BHeldAfterItsManifest, Meeting::AHeldAfterCountingB, Meeting::Together,
                               Meeting::BServicesOnlyWithA, Meeting::InstallWithUninstall,
                               Meeting::BAskedAtTheTerminal})
        runs.push_back(std::async(std::launch::async, [&, meeting] { RootsSharingTheAccountMeet(meeting, sb, before, a); }));
    for (auto& run : runs) run.get();
}

// A run cut right after it recorded the account as made: the operator
// finishes the home with the skeleton alone and gives it to the account.
// The forced rerun keeps the account the install's and records the home as
// filled, so that once the account wrote into its home the uninstall takes
// both.
TEST(AccountMaking, AHomeFinishedByHandWithTheSkeletonAloneStaysTheInstalls) {
    Setup::Tests::NoProxyEnvironment noProxy;
    const std::string mainUrl = SharedMain().BaseUrl();
    const auto box = NewSandboxForConcurrentRuns();
    const Sandbox& sb = *box;
    const auto prepared = PrepareCutInstall(sb, mainUrl);
    ASSERT_NO_FATAL_FAILURE(CutInTheFill(sb, prepared, FillCut::AfterTheRecord));
    ASSERT_EQ(
        sb.Shell("cp -a /etc/skel/. " + kHome + " && chown -R orvantis: " + kHome + " && chmod 750 " + kHome).ExitCode,
        0);
    const auto rerun = sb.Run(WithForce(prepared.Args), prepared.Options);
    EXPECT_EQ(Code(rerun), "OK") << rerun.Stdout << rerun.Stderr;
    EXPECT_TRUE(HasProgress(rerun, "the account stays the install's")) << rerun.Stdout;
    ASSERT_NO_FATAL_FAILURE(AccountWritesIntoItsHome(sb));
    const auto r = UninstallAll(sb, OfflineCutSpec(mainUrl).InstanceName);
    EXPECT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
    EXPECT_TRUE(HasProgress(r, "Removed service account orvantis")) << r.Stdout;
    EXPECT_NE(sb.Shell("getent passwd orvantis").ExitCode, 0);
    EXPECT_FALSE(sb.Exists(kHome));
}

// The home an unfinished install of another root made before its useradd
// ran, with something put in it since: the install of this root makes no
// account over it and names that install and what to do with it, not a
// home of the operator's.
TEST(AccountMaking, AHomeAnotherRootBeganAndSomeoneFilledNamesThatInstall) {
    Setup::Tests::NoProxyEnvironment noProxy;
    const std::string mainUrl = SharedMain().BaseUrl();
    const auto box = NewSandboxForConcurrentRuns();
    const Sandbox& sb = *box;
    const auto a = PrepareRoot(sb, "/opt/a", "A", mainUrl);
    const auto b = PrepareRoot(sb, "/opt/b", "B", mainUrl);
    const std::string hang = sb.FakeStateDir() + "/hang-useradd-start";
    Touch(hang);
    const auto cut = RunCutAtMarker(sb, a.Args, a.Options, sb.FakeStateDir() + "/hanging-useradd-start", SIGKILL);
    ASSERT_TRUE(cut.Killed) << cut.Stdout << cut.Stderr;
    std::filesystem::remove(hang);
    ASSERT_EQ(sb.Shell("echo mine > " + kHome + "/notes").ExitCode, 0);
    const auto r = sb.Run(b.Args, b.Options);
    EXPECT_EQ(Code(r), "SERVICE_USER_HOME_IN_USE") << r.Stdout;
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_NE(r.Stdout.find("Run the install of instance 'A' in /opt/a again with --force, or uninstall it"),
              std::string::npos)
        << r.Stdout;
    EXPECT_EQ(r.Stdout.find("yourself"), std::string::npos) << r.Stdout;
    EXPECT_EQ(sb.ReadFile(kHome + "/notes"), "mine\n");
}

// The record that the install made the account cannot be written (the
// manifest spoiled right after useradd): the run stops there and says so,
// rather than going on with an account no uninstall would know as its.
TEST(AccountMaking, AnAccountWhoseMakingCannotBeRecordedStopsTheRun) {
    Setup::Tests::NoProxyEnvironment noProxy;
    const std::string mainUrl = SharedMain().BaseUrl();
    const auto box = NewSandboxForConcurrentRuns();
    const Sandbox& sb = *box;
    const auto prepared = PrepareCutInstall(sb, mainUrl);
    std::ofstream(sb.FakeStateDir() + "/spoil-after-useradd") << prepared.ManifestPath << "\n";
    const auto r = sb.Run(prepared.Args, prepared.Options);
    EXPECT_NE(Code(r), "OK") << r.Stdout;
    EXPECT_NE(r.ExitCode, 0);
    EXPECT_NE(r.Stdout.find("that this install created it could not be recorded"), std::string::npos) << r.Stdout;
}

// A directory of the sandbox made read-only for every run (a read-only bind
// of it over itself, in the test program's mount namespace that every run
// copies); writable again once this goes. Only a directory the sandbox
// binds into its runs as it is (/srv, /opt, ...) carries the bind.
class ReadOnlyDir {
public:
    ReadOnlyDir(const Sandbox& sb, const std::string& inside) : at_(sb.HostPath(inside)) {
        if (::mount(at_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "bind of " + at_);
        if (::mount(nullptr, at_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            const int e = errno;
            ::umount2(at_.c_str(), MNT_DETACH);
            throw std::system_error(e, std::generic_category(), "read-only remount of " + at_);
        }
    }
    ~ReadOnlyDir() { ::umount2(at_.c_str(), MNT_DETACH); }
    ReadOnlyDir(const ReadOnlyDir&) = delete;
    ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

private:
    std::string at_;
};

// Root A cut right after it recorded the account as made; B finishes A's
// home and cannot record that fill in A's manifest (A's root read-only):
// B's run stops there and names that manifest, before the home is handed
// over, rather than end OK while A's manifest still says "not filled" (A's
// uninstall would then read the account's files as another's). Once A's
// root is writable again, B's rerun finishes the home and records it.
TEST(AccountMaking, AFillThatCannotBeRecordedInTheOtherRootsManifestStopsTheRun) {
    Setup::Tests::NoProxyEnvironment noProxy;
    const std::string mainUrl = SharedMain().BaseUrl();
    const auto box = NewSandboxForConcurrentRuns();
    const Sandbox& sb = *box;
    const auto a = PrepareRoot(sb, "/srv/a", "A", mainUrl);
    const auto b = PrepareRoot(sb, "/opt/b", "B", mainUrl);
    ASSERT_NO_FATAL_FAILURE(CutInTheFill(sb, a, FillCut::AfterTheRecord));
    const std::string recorded = sb.ReadFile(a.ManifestPath);
    ASSERT_NE(recorded.find("\"serviceUserHomeFilled\": false"), std::string::npos) << recorded;
    const auto closed = [&] { return sb.Shell("test \"$(stat -c %U:%a " + kHome + ")\" = root:700").ExitCode == 0; };
    {
        ReadOnlyDir readOnly(sb, "/srv");
        ASSERT_NE(sb.Shell("touch /srv/a/Setup/probe").ExitCode, 0) << "the bind is not read-only in the runs";
        const auto r = sb.Run(b.Args, b.Options);
        EXPECT_NE(Code(r), "OK") << r.Stdout << r.Stderr;
        EXPECT_NE(r.ExitCode, 0);
        EXPECT_NE(r.Stdout.find("could not be recorded in " + a.ManifestPath), std::string::npos) << r.Stdout;
        EXPECT_TRUE(closed()) << "the home was handed over with its fill unrecorded";
        EXPECT_EQ(sb.ReadFile(a.ManifestPath), recorded);
    }
    const auto rerun = sb.Run(WithForce(b.Args), b.Options);
    EXPECT_EQ(Code(rerun), "OK") << rerun.Stdout << rerun.Stderr;
    EXPECT_TRUE(HasProgress(rerun, "finished the home " + kHome)) << rerun.Stdout;
    EXPECT_FALSE(closed());
    EXPECT_NE(sb.ReadFile(a.ManifestPath).find("\"serviceUserHomeFilled\": true"), std::string::npos);
}

// An install that made no account (its useradd failed having made
// nothing): its uninstall says there is none and that nothing of it was
// removed, rather than that one was left in place.
TEST(AccountMaking, AnUninstallAfterAnInstallThatMadeNoAccountSaysThereIsNone) {
    Setup::Tests::NoProxyEnvironment noProxy;
    const std::string mainUrl = SharedMain().BaseUrl();
    const auto box = NewSandboxForConcurrentRuns();
    const Sandbox& sb = *box;
    const auto prepared = PrepareCutInstall(sb, mainUrl);
    Touch(sb.FakeStateDir() + "/fail-useradd");
    const auto install = sb.Run(prepared.Args, prepared.Options);
    ASSERT_NE(Code(install), "OK") << install.Stdout;
    std::filesystem::remove(sb.FakeStateDir() + "/fail-useradd");
    ASSERT_NE(sb.Shell("getent passwd orvantis").ExitCode, 0);
    const auto r = UninstallAll(sb, OfflineCutSpec(mainUrl).InstanceName);
    EXPECT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
    EXPECT_TRUE(HasProgress(r, "Service account already absent: orvantis")) << r.Stdout;
    EXPECT_TRUE(HasProgress(r, "There is no service account 'orvantis'; nothing of it was removed.")) << r.Stdout;
    for (const auto& m : r.ProgressMessages())
        EXPECT_FALSE(m.find("ervice account 'orvantis'") != std::string::npos &&
                     m.find("left in place") != std::string::npos)
            << m;
}

// An account found with a home of root's: the install uses it as it is and
// says so once, not once for each unit it registers.
TEST(AccountMaking, AHomeLeftAsItIsIsNamedOnceARun) {
    Setup::Tests::NoProxyEnvironment noProxy;
    const std::string mainUrl = SharedMain().BaseUrl();
    const auto box = NewSandboxForConcurrentRuns();
    const Sandbox& sb = *box;
    const auto prepared = PrepareCutInstall(sb, mainUrl);
    ASSERT_EQ(sb.Shell("/usr/sbin/useradd --system -M -d " + kHome + " orvantis && mkdir -m 700 " + kHome).ExitCode,
              0);
    const auto r = sb.Run(prepared.Args, prepared.Options);
    EXPECT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
    std::size_t warned = 0;
    for (const auto& m : r.ProgressMessages()) warned += m.find("belongs to user id 0") != std::string::npos;
    EXPECT_EQ(warned, 1u) << r.Stdout;
}

// A run cut once it recorded the account as made, before its home was
// filled, or whose fill failed: the operator finishes the account by hand
// (the skeleton copied, the home given to the account, mode 750) and keeps
// a file of their own there. That home is not the install's to take: the
// uninstall straight away (in a copy), and the forced rerun (which says so
// in one "[warn]" line) followed by the uninstall, keep the account and the
// file, and say that the account is left in place. So too when the
// manifest so left is one of an older build, which kept no record of the
// fill: a partial manifest says nothing of how far the fill got.
enum class Unfilled { AfterTheRecord, DiesMidFile, FullDisk };
struct HandFinished {
    const char* Name;
    Unfilled How;
    bool Older = false;  // the manifest without its record of the fill
};

void FinishedByHandAfterACut(const HandFinished& row, const std::string& mainUrl) {
    SCOPED_TRACE(row.Name);
    const auto box = NewSandboxForConcurrentRuns();
    const Sandbox& sb = *box;
    const auto prepared = PrepareCutInstall(sb, mainUrl);
    const std::string instance = OfflineCutSpec(mainUrl).InstanceName;
    std::unique_ptr<SmallVarLib> small;
    if (row.How == Unfilled::AfterTheRecord) {
        ASSERT_NO_FATAL_FAILURE(CutInTheFill(sb, prepared, FillCut::AfterTheRecord));
    } else {
        sb.WriteFile(kBigSkeletonFile, std::string(kBigSkeletonBytes, 'x'), 0644);
        if (row.How == Unfilled::FullDisk) small = std::make_unique<SmallVarLib>(sb, "1m");
        // Past its size limit part-way through the big file (SIGXFSZ, as a
        // KILL there), or out of room.
        std::string line = "ulimit -c 0; ";
        if (row.How == Unfilled::DiesMidFile) line += "ulimit -f " + std::to_string(kBigSkeletonBytes / 2 / 1024) + "; ";
        line += "exec " + ShQuote(sb.SetupPath());
        for (const auto& a : prepared.Args) line += " " + ShQuote(a);
        const auto cut = sb.Shell(line, prepared.Options);
        ASSERT_NE(cut.ExitCode, 0) << cut.Stdout << cut.Stderr;
        ASSERT_NE(Code(cut), "OK") << cut.Stdout;
        if (small) small->Grow();
    }
    ASSERT_NE(sb.ReadFile(prepared.ManifestPath).find("\"serviceUserCreatedByInstall\": true"), std::string::npos);
    if (row.Older) {
        auto manifest = nlohmann::ordered_json::parse(sb.ReadFile(prepared.ManifestPath));
        ASSERT_EQ(manifest["status"], "partial");
        ASSERT_EQ(manifest.erase("serviceUserHomeFilled"), 1u);
        struct stat st {};
        ASSERT_EQ(::lstat(sb.HostPath(prepared.ManifestPath).c_str(), &st), 0);
        sb.WriteFile(prepared.ManifestPath, manifest.dump(2) + "\n", st.st_mode & 07777);
    }
    ASSERT_EQ(sb.Shell("test \"$(stat -c %U:%a " + kHome + ")\" = root:700").ExitCode, 0);
    ASSERT_EQ(sb.Shell("cp -a /etc/skel/. " + kHome + " && chown -R orvantis: " + kHome + " && chmod 750 " + kHome +
                       " && echo mine > " + kHome + "/notes")
                  .ExitCode,
              0);
    const auto kept = [&](const RunResult& r, const Sandbox& at) {
        EXPECT_EQ(Code(r), "OK") << r.Stdout << r.Stderr;
        const auto messages = r.ProgressMessages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
            return m.find("Service account 'orvantis'") != std::string::npos && m.find("left in place") != std::string::npos;
        })) << r.Stdout;
        EXPECT_FALSE(HasProgress(r, "Removed service account")) << r.Stdout;
        EXPECT_EQ(at.Shell("getent passwd orvantis").ExitCode, 0);
        EXPECT_EQ(at.ReadFile(kHome + "/notes"), "mine\n");
    };
    {
        const auto copy = NewSandboxForConcurrentRuns();
        CopySandboxState(sb, *copy);
        kept(UninstallAll(*copy, instance), *copy);
    }
    const auto rerun = sb.Run(WithForce(prepared.Args), prepared.Options);
    EXPECT_EQ(Code(rerun), "OK") << rerun.Stdout << rerun.Stderr;
    std::size_t warned = 0;
    for (const auto& m : rerun.ProgressMessages())
        warned += m.starts_with("[warn] [svc-account]") && m.find("(notes)") != std::string::npos &&
                  m.find("used as it is, and no uninstall takes it back") != std::string::npos;
    EXPECT_EQ(warned, 1u) << rerun.Stdout;
    EXPECT_EQ(sb.ReadFile(kHome + "/notes"), "mine\n");
    kept(UninstallAll(sb, instance), sb);
}

TEST(AccountMaking, AHomeFinishedByHandAfterACutFillIsTheOperators) {
    Setup::Tests::NoProxyEnvironment noProxy;  // before any thread starts
    const std::string mainUrl = SharedMain().BaseUrl();
    const HandFinished rows[] = {{"the run is cut right after it recorded the account", Unfilled::AfterTheRecord},
                                 {"the run dies part-way through a skeleton file", Unfilled::DiesMidFile},
                                 {"the disk fills while the skeleton is copied", Unfilled::FullDisk},
                                 {"an older build's run is cut right after it recorded the account",
                                  Unfilled::AfterTheRecord, true}};
    std::vector<std::future<void>> runs;
    for (const auto& row : rows)
        runs.push_back(std::async(std::launch::async, [&, row] { FinishedByHandAfterACut(row, mainUrl); }));
    for (auto& run : runs) run.get();
}

}  // namespace
