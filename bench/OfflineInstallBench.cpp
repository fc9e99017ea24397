// The whole offline install of a large generated payload by the built setup
// binary ("--offline --payload", "--skip-services", the stand-ins of the
// tests) against `bsdtar -xf` of the same payload alone into an empty
// directory; rounds interleaved; prints the median wall time of each and the
// ratio (target: the install at most as long as the bare extraction). The
// framework step alone (from "Extracting offline payload.zip" to "Framework
// installed (offline)" in the install's progress, extraction, verification
// and layout) is printed as well: what the run spends besides it is the
// fixed cost of the host checks (service manager listings, the dotnet probe)
// that any install pays, through the stand-ins here.
//
// Every run happens inside a fresh test sandbox (tests/support/Sandbox.h), so
// nothing reaches the host's /opt, /etc or /var; the payload and both targets
// lie on the program's private /tmp.
// Usage: bench_offline_install [payload MiB=300] [rounds=3]
//        bench_offline_install --peak-rss [files=100000] [rounds=3]
// The second form measures memory instead: a payload of that many small
// files (512 bytes each, spread over the three host categories), the whole
// install's peak resident memory (the largest process of the run, setup
// itself) against that of `bsdtar -xf` of the same payload, each run a child
// of its own (target: the install at most 2.5 x bsdtar's peak).
// In both forms SETUP_BENCH_WRAP=command runs the install under that command
// (a profiler, "perf record -g -o /tmp/perf.data"; its files stay in the
// sandbox's view of /tmp only); SETUP_BENCH_SHOW=1 prints the install's
// output.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildRun.h"
#include "support/FrameworkReleaseFixture.h"
#include "support/HeldPort.h"
#include "support/Sandbox.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using TestSupport::RunResult;
using TestSupport::Sandbox;
using Bench::Median;

namespace {

const std::string kRuntimes =
    "Microsoft.NETCore.App 10.0.1 [/usr/share/dotnet/shared/Microsoft.NETCore.App]\n"
    "Microsoft.AspNetCore.App 10.0.1 [/usr/share/dotnet/shared/Microsoft.AspNetCore.App]";

// Seconds since midnight of a progress record's "timestamp"
// ("2026-12-14T23:30:39.1412957+00:00"); none when it has none.
std::optional<double> SecondsOf(const nlohmann::ordered_json& record) {
    const auto it = record.find("timestamp");
    if (it == record.end() || !it->is_string()) return std::nullopt;
    const std::string text = it->get<std::string>();
    const auto t = text.find('T');
    if (t == std::string::npos || text.size() < t + 9) return std::nullopt;
    return std::stod(text.substr(t + 1, 2)) * 3600 + std::stod(text.substr(t + 4, 2)) * 60 +
           std::stod(text.substr(t + 7, text.find_first_of("+-Z", t + 7) - (t + 7)));
}

// The time between the progress lines that start and end the framework step.
std::optional<double> FrameworkStepSeconds(const RunResult& r) {
    std::optional<double> start, end;
    for (const auto& record : r.JsonObjects()) {
        const auto message = record.find("message");
        if (message == record.end() || !message->is_string()) continue;
        const std::string text = message->get<std::string>();
        if (text == "Extracting offline payload.zip") start = SecondsOf(record);
        if (text.rfind("Framework installed (offline): ", 0) == 0) end = SecondsOf(record);
    }
    if (!start || !end) return std::nullopt;
    return *end - *start;
}

// A closed loopback port (the store is never reached on the offline route).
int ClosedPort() {
    HeldPort held(false);
    return held.port;
}

std::vector<std::string> InstallArgs(const std::string& payload) {
    HeldPort app(false), workflow(false), management(false);
    return {"--json", "--accept-eula", "--skip-services", "--telemetry-disable", "--install-dir", "/opt/t",
            "--offline", "--payload", payload, "--base-url", "http://127.0.0.1:" + std::to_string(ClosedPort()),
            "--app-port", std::to_string(app.port), "--workflow-port", std::to_string(workflow.port),
            "--management-port", std::to_string(management.port)};
}

// The install's command line for /bin/sh behind a wrapping command.
std::string WrappedCommand(const std::string& wrap, const Sandbox& sb, const std::vector<std::string>& args) {
    std::string line = wrap + " " + TestSupport::ShQuote(sb.SetupPath());
    for (const auto& a : args) line += " " + TestSupport::ShQuote(a);
    return line;
}

// The install of payload in a fresh sandbox; its result when it ended OK,
// and the wall time of the run alone in seconds.
std::optional<RunResult> RunInstall(const std::string& payload, const std::string& wrap, double& seconds) {
    Sandbox sb;
    const auto args = InstallArgs(payload);
    ::sync();
    const auto start = Clock::now();
    const TestSupport::RunOptions options{.Env = {{"FAKE_DOTNET_RUNTIMES", kRuntimes}}, .TimeoutSeconds = 600};
    RunResult r = wrap.empty() ? sb.Run(args, options) : sb.Shell(WrappedCommand(wrap, sb, args), options);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto result = r.Result();
    if (r.ExitCode != 0 || !result || (*result)["code"] != "OK") {
        std::fprintf(stderr, "the install failed (exit %d):\n%s\n%s\n", r.ExitCode, r.Stdout.c_str(), r.Stderr.c_str());
        return std::nullopt;
    }
    return r;
}

// bsdtar -xf of payload into an empty directory of a fresh sandbox.
bool RunBsdtar(const std::string& payload, double& seconds) {
    Sandbox sb(false);
    ::sync();
    const auto start = Clock::now();
    const RunResult r = sb.Shell("mkdir /var/tmp/out && cd /var/tmp/out && exec bsdtar -xf " + TestSupport::ShQuote(payload),
                                 {.TimeoutSeconds = 600});
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (r.ExitCode != 0) std::fprintf(stderr, "bsdtar failed (exit %d): %s\n", r.ExitCode, r.Stderr.c_str());
    return r.ExitCode == 0;
}

// --peak-rss: peak resident memory of the whole install with many small
// files against bsdtar's.
int PeakRss(const fs::path& work, std::size_t files, int rounds, const std::string& wrap, bool show) {
    const std::string payload = (work / "payload.zip").string();
    std::fprintf(stderr, "generating a payload of %zu small files...\n", files);
    // In a child: what generating leaves in this process's heap would count
    // in every run's peak.
    const auto generated = Bench::InChild([&] {
        TestSupport::PayloadShape shape;
        shape.PortalPackage = true;
        shape.Release.FillerFileBytes = 512;
        shape.Release.FillerBytes = static_cast<std::uint64_t>(files) * 512;
        TestSupport::WritePayloadZip(payload, shape);
        return 0;
    });
    if (!generated.Ok) return 1;
    std::fprintf(stderr, "payload: %.0f MiB\n", static_cast<double>(fs::file_size(payload)) / (1 << 20));
    double seconds = 0;  // the run alone; the sample below times the whole child
    struct Tool {
        const char* Name;
        std::function<int()> Run;
        std::vector<double> Times, Cpu, PeakMiB;
    };
    std::vector<Tool> tools = {
        {"setup offline install",
         [&] {
             const auto r = RunInstall(payload, wrap, seconds);
             if (r && show) std::fprintf(stderr, "%s%s\n", r->Stdout.c_str(), r->Stderr.c_str());
             return r ? 0 : 1;
         }},
        {"bsdtar -xf", [&] { return RunBsdtar(payload, seconds) ? 0 : 1; }},
    };
    for (int round = 0; round < rounds; ++round)
        for (auto& tool : tools) {
            const auto sample = Bench::InChild(tool.Run);
            if (!sample.Ok) return 1;
            tool.Times.push_back(sample.Seconds);
            tool.Cpu.push_back(sample.CpuSeconds);
            tool.PeakMiB.push_back(static_cast<double>(sample.PeakKiB) / 1024);
        }
    fs::remove_all(work);
    std::printf("files=%zu rounds=%d\n", files, rounds);
    std::printf("%-22s %10s %12s %14s\n", "run", "median s", "median CPU s", "peak RSS MiB");
    for (auto& tool : tools)
        std::printf("%-22s %10.3f %12.3f %14.1f\n", tool.Name, Median(tool.Times), Median(tool.Cpu),
                    Median(tool.PeakMiB));
    std::printf("peak RSS ratio         %10.2f (target <= 2.50)\n", Median(tools[0].PeakMiB) / Median(tools[1].PeakMiB));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool peakRss = argc > 1 && std::string(argv[1]) == "--peak-rss";
    if (peakRss) {
        --argc;
        ++argv;
    }
    const std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : peakRss ? 100000 : 300;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    // The private network and /tmp of the tests; TMPDIR may name a directory
    // the fresh /tmp hides.
    TestSupport::IsolateTestProcess();
    ::setenv("TMPDIR", "/tmp", 1);

    char pattern[] = "/tmp/bench-offline-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    const char* wrapEnv = std::getenv("SETUP_BENCH_WRAP");
    const std::string wrap = wrapEnv ? wrapEnv : "";
    const bool show = std::getenv("SETUP_BENCH_SHOW") != nullptr;
    if (peakRss) return PeakRss(work, size, rounds, wrap, show);
    const std::size_t mib = size;
    const std::string payload = (work / "payload.zip").string();
    std::fprintf(stderr, "generating a payload of about %zu MiB...\n", mib);
    TestSupport::PayloadShape shape;
    shape.PortalPackage = true;
    shape.Release.FillerBytes = static_cast<std::uint64_t>(mib) << 20;
    TestSupport::WritePayloadZip(payload, shape);
    std::fprintf(stderr, "payload: %.0f MiB\n", static_cast<double>(fs::file_size(payload)) / (1 << 20));

    std::vector<double> ours, step, tool;
    for (int round = 0; round < rounds; ++round) {
        double seconds = 0;
        const auto r = RunInstall(payload, wrap, seconds);
        if (r && show) std::fprintf(stderr, "%s%s\n", r->Stdout.c_str(), r->Stderr.c_str());
        ours.push_back(seconds);
        const auto framework = r ? FrameworkStepSeconds(*r) : std::nullopt;
        if (!framework) return 1;
        step.push_back(*framework);
        if (!RunBsdtar(payload, seconds)) return 1;
        tool.push_back(seconds);
    }
    fs::remove_all(work);

    const double o = Median(ours), f = Median(step), t = Median(tool);
    std::printf("payload MiB=%zu rounds=%d\n", mib, rounds);
    std::printf("setup offline install %10.3f s\n", o);
    std::printf("framework step        %10.3f s\n", f);
    std::printf("bsdtar -xf            %10.3f s\n", t);
    std::printf("ratio                 %10.2f (target <= 1.00)\n", o / t);
    std::printf("framework step ratio  %10.2f\n", f / t);
    return 0;
}
