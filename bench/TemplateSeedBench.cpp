// Seeds an instance from a template of many small files through the
// installer's seeder and copies the same tree with `cp -a`, and prints the
// times. Both write to the same file system; the page cache is warm for both.
// Usage: bench_template_seed [files=20000] [rounds=3]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Setup.Core/Install/Instance/TemplateInstanceSeeder.h"
#include "Support/Process.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {
double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// An instance with a proven version and files of 200 bytes to 8 KiB spread
// over nested directories, like an instance's pool and sites.
void MakeTemplate(const fs::path& root, size_t files) {
    fs::create_directories(root / "Version");
    Write(root / "Version/framework.version", R"({"version":"v2.03.1"})");
    for (size_t i = 0; i < files; ++i) {
        const fs::path dir = root / (i % 3 == 0 ? "Version/Current/Nugets/NugetLibs" : i % 3 == 1 ? "Sites" : "Applications") /
                             ("pkg" + std::to_string(i / 50)) / ("lib" + std::to_string(i % 5));
        if (i % 50 == 0 || i < 250) fs::create_directories(dir);
        Write(dir / ("f" + std::to_string(i) + ".dll"), std::string(200 + (i * 7919) % 8000, char('a' + i % 26)));
    }
}
}  // namespace

int main(int argc, char** argv) {
    const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const fs::path dir = fs::temp_directory_path() / ("bench-seed-" + std::to_string(::getpid()));
    MakeTemplate(dir / "template", files);

    std::vector<double> ours, cp;
    for (int round = 0; round < rounds; ++round) {
        fs::remove_all(dir / "install");
        auto start = Clock::now();
        auto result = Setup::Core::Install::TemplateInstanceSeeder().SeedAsync(
            (dir / "template").string(), (dir / "install").string(), "Default", "", "", {}, {});
        ours.push_back(Seconds(start));
        if (!result.Success) {
            std::fprintf(stderr, "seeding failed: %s\n", result.Error.c_str());
            return 1;
        }

        fs::remove_all(dir / "copy");
        start = Clock::now();
        Support::ProcessStartInfo info;
        info.Program = "cp";
        info.Arguments = {"-a", (dir / "template").string(), (dir / "copy").string()};
        auto copied = Support::Process::Run(info);
        cp.push_back(Seconds(start));
        if (!copied.Succeeded()) {
            std::fprintf(stderr, "cp -a failed: %s\n", copied.StdErr.c_str());
            return 1;
        }
    }
    fs::remove_all(dir);
    std::printf("%-24s %10s %10s\n", "template seed", "median s", "vs cp -a");
    std::printf("%-24s %10.3f %10.2f\n", "setup seeder", Median(ours), Median(ours) / Median(cp));
    std::printf("%-24s %10.3f %10.2f\n", "cp -a", Median(cp), 1.0);
    return 0;
}
