// An install and an uninstall cut off by SIGKILL after each of their JSON
// lines, inside the sandbox: whatever a cut leaves behind, running the
// command again reaches the same end as a run that was never cut.
//
// The offline route, full install (account, units through the stand-in,
// polkit rule, nginx site), as a secondary registering with a MAIN stand-in
// and as a MAIN. Kill points are spread over shards (kill point % shards)
// that ctest runs side by side; inside a shard a few cases run at once, each
// in its own sandbox with its own ports. Every kill point of the secondary
// and of the uninstall runs; of the MAIN, whose every install waits out the
// console's fixed stability pause, only a sample of the shards runs unless
// SETUP_KILL_POINTS=all is set. An install table has so many shards that
// each holds two or three of its points: with the reference install beside
// them, a shard takes about one case's time (a cut install, a direct
// uninstall, a forced rerun and an uninstall), since that is what grows
// threefold on a busy machine. A MAIN case is long but mostly idle (the
// pause), so a MAIN shard runs all its cases at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <span>
#include <thread>

#include <stdlib.h>

#include "support/ConsoleStandIn.h"
#include "support/FakeMainServer.h"
#include "support/HostSnapshot.h"
#include "support/InstallRoutes.h"
#include "support/KillPointInstalls.h"
#include "support/KillPoints.h"

using namespace TestSupport;

namespace {

namespace fs = std::filesystem;

constexpr int kSecondaryInstallShards = 64;
constexpr int kMainInstallShards = 64;
constexpr int kUninstallShards = 16;
constexpr int kCasesAtOnce = 3;

// How much of each table runs, from SETUP_KILL_POINTS: "all" runs every
// kill point (each MAIN case is two MAIN installs, so that table is long, see
// the README); "sample" (CI on a small machine) runs a few shards of every
// table, each a spread of points over the whole run; unset, every point of
// the secondary and of the uninstall runs and a sample of the MAIN's (the
// points of six shards out of kMainInstallShards). Each sample is a spread of
// points over the whole run: the points of the secondary's sample are those
// of n % 32 in {0, 5, 11, 16, 21, 27}.
constexpr int kSampledInstallShards[] = {0, 11, 21, 32, 43, 53};
constexpr int kSampledSecondaryShards[] = {0, 5, 11, 16, 21, 27, 32, 37, 43, 48, 53, 59};
constexpr int kSampledUninstallShards[] = {0, 3, 6, 8, 11, 14};  // n % 8 in {0, 3, 6}

// Empty when the shard runs, else why it is left out.
std::string LeftOut(int shard, std::span<const int> sampled, bool wholeUnlessSampling) {
    const char* env = std::getenv("SETUP_KILL_POINTS");
    const std::string mode = env ? env : "";
    if (mode == "all" || std::find(sampled.begin(), sampled.end(), shard) != sampled.end()) return "";
    if (mode == "sample")
        return "SETUP_KILL_POINTS=sample runs a spread of the shards; SETUP_KILL_POINTS=all runs every kill point";
    if (wholeUnlessSampling) return "";
    return "set SETUP_KILL_POINTS=all for every kill point";
}

std::vector<std::string> WithForce(std::vector<std::string> args) {
    args.emplace_back("--force");
    return args;
}

// Every JSON document below the install root parses: a cut never leaves a
// manifest or a configuration file half-written. A run's private work
// directory (".orvantis-setup-*", where a payload is unpacked) is left out:
// nothing reads what a cut run left there, and the next run sweeps it.
void ExpectWholeJsonFiles(const Sandbox& sb, const std::string& installDir) {
    const std::string root = sb.HostPath(installDir);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory() && it->path().filename().string().starts_with(".orvantis-setup-")) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || it->path().extension() != ".json") continue;
        const auto text = ReadWholeFile(it->path());
        EXPECT_FALSE(nlohmann::ordered_json::parse(text, nullptr, false, true).is_discarded())
            << it->path() << " does not parse:\n" << text;
    }
}

// Runs body(n) for every n of the list, atOnce at a time.
void ForEachAtOnce(const std::vector<int>& points, const std::function<void(int)>& body,
                   size_t atOnce = kCasesAtOnce) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t w = 0; w < atOnce; ++w)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < points.size();) body(points[i]);
        });
    for (auto& worker : workers) worker.join();
}

std::vector<int> ShardPoints(int lines, int shards, int shard) {
    std::vector<int> points;
    for (int n = 1; n < lines; ++n)
        if (n % shards == shard) points.push_back(n);
    return points;
}

void ReportKillPoints(const char* what, int lines, int covered) {
    ::testing::Test::RecordProperty("kill_points", covered);
    std::printf("[kill points] %s: %d of the %d points between its %d JSON lines in this shard\n", what, covered,
                lines - 1, lines);
}

// Above the number of JSON lines of an uninterrupted install, which the
// shards learn only from their reference install; kill points at or past the
// real number are skipped.
constexpr int kMostInstallLines = 160;


// After a cut at line N of the shard's points: what is there parses, a forced
// rerun ends "OK" with the tree of an uninterrupted install, and the uninstall
// then leaves the host as it was before the first run. The reference install
// runs beside the first cases; a MAIN shard, whose installs mostly wait out
// a fixed pause, runs every case at once.
void RunInstallKillShard(int shard, const std::string& mainUrl) {
    const bool main = mainUrl.empty();
    const int shards = main ? kMainInstallShards : kSecondaryInstallShards;
    std::promise<const Reference*> made;
    const std::shared_future<const Reference*> reference = made.get_future().share();
    std::unique_ptr<Reference> owned;
    std::atomic<int> lines{kMostInstallLines};  // known once the reference has run
    std::atomic<int> covered{0};

    std::vector<int> tasks = {0};  // 0: the reference install
    for (int n : ShardPoints(kMostInstallLines, shards, shard)) tasks.push_back(n);
    ForEachAtOnce(tasks, [&](int n) {
        if (n == 0) {
            try {
                owned = std::make_unique<Reference>(mainUrl);
                lines = owned->Run.JsonLines;
            } catch (...) {
                lines = 0;
            }
            made.set_value(owned.get());
            return;
        }
        if (n >= lines) return;
        SCOPED_TRACE("install killed after JSON line " + std::to_string(n));
        const auto box = NewSandboxForConcurrentRuns();
        const Sandbox& sb = *box;
        const auto prepared = PrepareCutInstall(sb, mainUrl);
        const auto before = HostSnapshot::Record(sb);
        {
            const auto console = ConsoleFor(sb, prepared, mainUrl);
            const auto cut = RunKilledAfter(sb, prepared.Args, prepared.Options, n);
            if (!cut.Killed) {
                // Fewer lines than n: only right when the reference has no more.
                EXPECT_GE(n, reference.get() ? reference.get()->Run.JsonLines : 0) << cut.Stdout;
                return;
            }
            ++covered;
            ExpectWholeJsonFiles(sb, OfflineCutSpec(mainUrl).InstallDir);
            // Then "uninstall --all" directly, in a copy of the cut host.
            EXPECT_TRUE(DirectUninstallTakesBackOrKeepsRecord(sb, before, prepared, OfflineCutSpec(mainUrl).InstanceName));

            const auto rerun = sb.Run(WithForce(prepared.Args), prepared.Options);
            EXPECT_EQ(Code(rerun), "OK") << rerun.Stdout << rerun.Stderr;
            EXPECT_EQ(rerun.ExitCode, 0);
            const Reference* whole = reference.get();
            ASSERT_NE(whole, nullptr);
            EXPECT_TRUE(SameInstallTree(whole->Tree, RecordInstallTree(sb, prepared.Args)));
        }
        const auto uninstall = UninstallAll(sb, OfflineCutSpec(mainUrl).InstanceName);
        EXPECT_EQ(Code(uninstall), "OK") << uninstall.Stdout << uninstall.Stderr;
        EXPECT_EQ(uninstall.ExitCode, 0);
        EXPECT_TRUE(SameHost(before, HostSnapshot::Record(sb)));
    }, main ? tasks.size() : kCasesAtOnce);

    ASSERT_NE(owned, nullptr) << "the reference install could not be made";
    ASSERT_EQ(Code(owned->Run), "OK") << owned->Run.Stdout << owned->Run.Stderr;
    ASSERT_LT(owned->Run.JsonLines, kMostInstallLines) << "raise kMostInstallLines: later kill points are not tried";
    ReportKillPoints(main ? "MAIN install" : "secondary install", owned->Run.JsonLines, covered);
}

}  // namespace

// Two runs' texts mask alike exactly when they differ only in the run's own
// values, whatever numbers the two runs happen to share.
TEST(KillPointMasking, RunPortsMaskByRoleOnlyWherePortsAreWritten) {
    // Each run's ports fall on numbers the other run uses for something else.
    const RunValues a{{{"--app-port", 40000}, {"--workflow-port", 41000}, {"--management-port", 50100},
                       {"--web-port", 45000}},
                      "http://127.0.0.1:47317"};
    const RunValues b{{{"--app-port", 50000}, {"--workflow-port", 40103}, {"--management-port", 40000},
                       {"--web-port", 46000}},
                      "http://127.0.0.1:47317"};
    struct Case {
        const char* What;
        std::string A, B;
        bool Same;
    };
    const Case cases[] = {
        {"each place a tree writes a port",
         "\"Url\": \"http://0.0.0.0:40000\"\n\"MainSite\": \"http://localhost:45000\"\nlisten 45000;\n"
         "\"UIPOrt\": 50100, \"ServicePort\": 40100\n\"ports\": { \"app\": 40000, \"workflow\": 41000 }\n"
         "Environment=\"URL=http://127.0.0.1:41000\" \"X__ServicePort=40000\"\nserver 127.0.0.1:50100;\n"
         "\"MainServiceUrl\": \"http://127.0.0.1:47317\"",
         "\"Url\": \"http://0.0.0.0:50000\"\n\"MainSite\": \"http://localhost:46000\"\nlisten 46000;\n"
         "\"UIPOrt\": 40000, \"ServicePort\": 50100\n\"ports\": { \"app\": 50000, \"workflow\": 40103 }\n"
         "Environment=\"URL=http://127.0.0.1:40103\" \"X__ServicePort=50000\"\nserver 127.0.0.1:40000;\n"
         "\"MainServiceUrl\": \"http://127.0.0.1:47317\"",
         true},
        {"the upgrade port is the first free one of its range", "\"ServicePort\": 40100", "\"ServicePort\": 50107",
         true},
        {"a size that equals a port of each run", "\"size\": 40000", "\"size\": 40000", true},
        {"a size that equals the other run's port", "\"size\": 50000", "\"size\": 40000", false},
        {"a port written for the wrong role", "\"AppServiceUrl\": \"http://127.0.0.1:40000\"",
         "\"AppServiceUrl\": \"http://127.0.0.1:40103\"", false},
        {"a fixed port of the product", "ASPNETCORE_URLS=http://127.0.0.1:5080", "ASPNETCORE_URLS=http://127.0.0.1:5081",
         false},
        {"another service's port", "\"StoreBaseUrl\": \"https://127.0.0.1:38557\"",
         "\"StoreBaseUrl\": \"https://127.0.0.1:38557\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const auto x = MaskPerRunValues(c.A, a), y = MaskPerRunValues(c.B, b);
        EXPECT_EQ(x == y, c.Same) << x << "\n---\n" << y;
    }
    // Ports that do not tell their roles apart are refused, not guessed at.
    EXPECT_THROW(MaskPerRunValues("", {{{"--app-port", 40000}, {"--web-port", 40104}}, ""}), std::invalid_argument);
    EXPECT_THROW(MaskPerRunValues("", {{{"--app-port", 40000}}, "http://127.0.0.1:40000"}), std::invalid_argument);
}

class InstallKilled : public ::testing::TestWithParam<int> {};

TEST_P(InstallKilled, AForcedRerunEndsAsAnUninterruptedInstallAndTheUninstallRestoresTheHost) {
    if (auto why = LeftOut(GetParam(), kSampledInstallShards, false); !why.empty()) GTEST_SKIP() << why;
    RunInstallKillShard(GetParam(), "");
}

INSTANTIATE_TEST_SUITE_P(Shards, InstallKilled, ::testing::Range(0, kMainInstallShards));

class SecondaryInstallKilled : public ::testing::TestWithParam<int> {};

TEST_P(SecondaryInstallKilled, AForcedRerunEndsAsAnUninterruptedInstallAndTheUninstallRestoresTheHost) {
    if (auto why = LeftOut(GetParam(), kSampledSecondaryShards, true); !why.empty()) GTEST_SKIP() << why;
    Setup::Tests::NoProxyEnvironment noProxy;  // before any thread starts
    RunInstallKillShard(GetParam(), SharedMain().BaseUrl());
}

INSTANTIATE_TEST_SUITE_P(Shards, SecondaryInstallKilled, ::testing::Range(0, kSecondaryInstallShards));

class UninstallKilled : public ::testing::TestWithParam<int> {};

// One finished install, copied into a fresh sandbox for every cut: after a
// cut at line M the uninstall run again ends "OK" and the host is as it was
// before the install.
TEST_P(UninstallKilled, ARerunCompletesAndRestoresTheHost) {
    if (auto why = LeftOut(GetParam(), kSampledUninstallShards, true); !why.empty()) GTEST_SKIP() << why;
    Reference installed("");
    ASSERT_EQ(Code(installed.Run), "OK") << installed.Run.Stdout << installed.Run.Stderr;
    const std::vector<std::string> uninstallArgs = UninstallAllArgs(OfflineCutSpec().InstanceName);
    int lines = 0;
    {
        const auto copy = NewSandboxForConcurrentRuns();
        const Sandbox& whole = *copy;
        CopySandboxState(installed.Box, whole);
        const auto run = RunKilledAfter(whole, uninstallArgs, {}, 0);
        ASSERT_EQ(Code(run), "OK") << run.Stdout << run.Stderr;
        ASSERT_TRUE(SameHost(installed.Before, HostSnapshot::Record(whole)));
        lines = run.JsonLines;
    }
    const auto points = ShardPoints(lines, kUninstallShards, GetParam());
    ReportKillPoints("uninstall", lines, static_cast<int>(points.size()));

    ForEachAtOnce(points, [&](int m) {
        SCOPED_TRACE("uninstall killed after JSON line " + std::to_string(m));
        const auto box = NewSandboxForConcurrentRuns();
        const Sandbox& sb = *box;
        CopySandboxState(installed.Box, sb);
        const auto cut = RunKilledAfter(sb, uninstallArgs, {}, m);
        EXPECT_TRUE(cut.Killed) << "the uninstall ended before line " << m << ":\n" << cut.Stdout;
        const auto rerun = UninstallAll(sb, OfflineCutSpec().InstanceName);
        EXPECT_EQ(Code(rerun), "OK") << rerun.Stdout << rerun.Stderr;
        EXPECT_EQ(rerun.ExitCode, 0);
        EXPECT_TRUE(SameHost(installed.Before, HostSnapshot::Record(sb)));
    });
}

INSTANTIATE_TEST_SUITE_P(Shards, UninstallKilled, ::testing::Range(0, kUninstallShards));
