// An install and an uninstall cut off by SIGKILL after each of their JSON
// lines, inside the sandbox: whatever a cut leaves behind, running the
// command again reaches the same end as a run that was never cut.
//
// The offline route of a MAIN, full install (account, units through the
// stand-in, polkit rule, nginx site). Kill points are spread over shards
// (kill point % shards) that ctest runs side by side; inside a shard a few
// cases run at once, each in its own sandbox with its own ports, since most
// of a MAIN install's time is the console's fixed stability pause.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "support/ConsoleStandIn.h"
#include "support/HostSnapshot.h"
#include "support/InstallRoutes.h"
#include "support/KillPoints.h"

using namespace TestSupport;

namespace {

namespace fs = std::filesystem;

constexpr int kInstallShards = 8;
constexpr int kUninstallShards = 2;
constexpr int kCasesAtOnce = 6;

const RouteInstallSpec kOffline{.Route = InstallRoute::Offline};

std::string Code(const RunResult& r) {
    const auto result = r.Result();
    return result ? result->value("code", "<no code>") : std::string("<no result>");
}

std::vector<std::string> WithForce(std::vector<std::string> args) {
    args.emplace_back("--force");
    return args;
}

// Every JSON document below the install root parses: a cut never leaves a
// manifest or a configuration file half-written.
void ExpectWholeJsonFiles(const Sandbox& sb, const std::string& installDir) {
    const std::string root = sb.HostPath(installDir);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file() || it->path().extension() != ".json") continue;
        const auto text = ReadWholeFile(it->path());
        EXPECT_FALSE(nlohmann::ordered_json::parse(text, nullptr, false, true).is_discarded())
            << it->path() << " does not parse:\n" << text;
    }
}

// Runs body(n) for every n of the list, kCasesAtOnce at a time.
void ForEachAtOnce(const std::vector<int>& points, const std::function<void(int)>& body) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kCasesAtOnce; ++w)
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

void ReportKillPoints(const char* what, int lines, const std::vector<int>& points) {
    ::testing::Test::RecordProperty("kill_points", static_cast<int>(points.size()));
    std::printf("[kill points] %s: %zu of the %d points between its %d JSON lines in this shard\n", what,
                points.size(), lines - 1, lines);
}

// An uninterrupted install in a sandbox of its own, with the console up.
struct Reference {
    Sandbox Box;
    PreparedInstall Prepared = PrepareInstall(Box, kOffline);
    HostSnapshot Before = HostSnapshot::Record(Box);
    StreamedRun Run;
    InstallTree Tree;
    Reference() {
        ConsoleStandIn console(Prepared.ManagementPort, Box.HostPath(Prepared.ManifestPath));
        Run = RunKilledAfter(Box, Prepared.Args, Prepared.Options, 0);
        Tree = RecordInstallTree(Box, Prepared.Args);
    }
};

}  // namespace

class InstallKilled : public ::testing::TestWithParam<int> {};

// After a cut at line N: what is there parses, a forced rerun ends "OK" with
// the tree of an uninterrupted install, and the uninstall then leaves the host
// as it was before the first run.
TEST_P(InstallKilled, AForcedRerunEndsAsAnUninterruptedInstallAndTheUninstallRestoresTheHost) {
    Reference reference;
    ASSERT_EQ(Code(reference.Run), "OK") << reference.Run.Stdout << reference.Run.Stderr;
    const auto points = ShardPoints(reference.Run.JsonLines, kInstallShards, GetParam());
    ReportKillPoints("install", reference.Run.JsonLines, points);

    ForEachAtOnce(points, [&](int n) {
        SCOPED_TRACE("install killed after JSON line " + std::to_string(n));
        const auto box = NewSandboxForConcurrentRuns();
        const Sandbox& sb = *box;
        const auto prepared = PrepareInstall(sb, kOffline);
        const auto before = HostSnapshot::Record(sb);
        {
            ConsoleStandIn console(prepared.ManagementPort, sb.HostPath(prepared.ManifestPath));
            const auto cut = RunKilledAfter(sb, prepared.Args, prepared.Options, n);
            EXPECT_TRUE(cut.Killed) << "the install ended before line " << n << ":\n" << cut.Stdout;
            ExpectWholeJsonFiles(sb, kOffline.InstallDir);

            const auto rerun = sb.Run(WithForce(prepared.Args), prepared.Options);
            EXPECT_EQ(Code(rerun), "OK") << rerun.Stdout << rerun.Stderr;
            EXPECT_EQ(rerun.ExitCode, 0);
            EXPECT_TRUE(SameInstallTree(reference.Tree, RecordInstallTree(sb, prepared.Args)));
        }
        const auto uninstall = UninstallAll(sb, kOffline.InstanceName);
        EXPECT_EQ(Code(uninstall), "OK") << uninstall.Stdout << uninstall.Stderr;
        EXPECT_EQ(uninstall.ExitCode, 0);
        EXPECT_TRUE(SameHost(before, HostSnapshot::Record(sb)));
    });
}

INSTANTIATE_TEST_SUITE_P(Shards, InstallKilled, ::testing::Range(0, kInstallShards));

class UninstallKilled : public ::testing::TestWithParam<int> {};

// One finished install, copied into a fresh sandbox for every cut: after a
// cut at line M the uninstall run again ends "OK" and the host is as it was
// before the install.
TEST_P(UninstallKilled, ARerunCompletesAndRestoresTheHost) {
    Reference installed;
    ASSERT_EQ(Code(installed.Run), "OK") << installed.Run.Stdout << installed.Run.Stderr;
    const std::vector<std::string> uninstallArgs = {"uninstall", "--instance", kOffline.InstanceName, "--all",
                                                    "--yes", "--json"};
    int lines = 0;
    {
        Sandbox whole;
        CopySandboxState(installed.Box, whole);
        const auto run = RunKilledAfter(whole, uninstallArgs, {}, 0);
        ASSERT_EQ(Code(run), "OK") << run.Stdout << run.Stderr;
        ASSERT_TRUE(SameHost(installed.Before, HostSnapshot::Record(whole)));
        lines = run.JsonLines;
    }
    const auto points = ShardPoints(lines, kUninstallShards, GetParam());
    ReportKillPoints("uninstall", lines, points);

    ForEachAtOnce(points, [&](int m) {
        SCOPED_TRACE("uninstall killed after JSON line " + std::to_string(m));
        const auto box = NewSandboxForConcurrentRuns();
        const Sandbox& sb = *box;
        CopySandboxState(installed.Box, sb);
        const auto cut = RunKilledAfter(sb, uninstallArgs, {}, m);
        EXPECT_TRUE(cut.Killed) << "the uninstall ended before line " << m << ":\n" << cut.Stdout;
        const auto rerun = UninstallAll(sb, kOffline.InstanceName);
        EXPECT_EQ(Code(rerun), "OK") << rerun.Stdout << rerun.Stderr;
        EXPECT_EQ(rerun.ExitCode, 0);
        EXPECT_TRUE(SameHost(installed.Before, HostSnapshot::Record(sb)));
    });
}

INSTANTIATE_TEST_SUITE_P(Shards, UninstallKilled, ::testing::Range(0, kUninstallShards));
