// Rebuilds a host directory from a generated backup and payload with
// InstancePoolRouter::DeployHostDir and, on the same file system, with
// `cp -a` of the backup and then of the payload into an empty directory;
// rounds interleaved; prints the median wall time of each and the ratio
// (target: DeployHostDir at most 1.2 times cp -a).
// Usage: bench_host_dir_deploy [work dir=.] [files=2000] [MiB=300] [rounds=3]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Orvantis.Common/InstanceLayout/InstancePoolRouter.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Orvantis::Common::InstanceLayout::InstancePoolRouter;

namespace {

// files spread over nested directories, sizes skewed: most small, a few large.
void Generate(const fs::path& root, int files, std::size_t totalBytes, unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<std::size_t> sizes(static_cast<std::size_t>(files), 4096);
    std::size_t rest = totalBytes > sizes.size() * 4096 ? totalBytes - sizes.size() * 4096 : 0;
    for (int i = 0; i < 8 && i < files; ++i) sizes[static_cast<std::size_t>(i)] += rest / 8;
    std::string block(1 << 20, '\0');
    for (auto& c : block) c = static_cast<char>(random());
    for (int i = 0; i < files; ++i) {
        const fs::path file = root / ("d" + std::to_string(i % 17)) / ("s" + std::to_string(i % 5)) /
                              ("f" + std::to_string(i) + (i % 3 ? ".dll" : ".json"));
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        for (std::size_t left = sizes[static_cast<std::size_t>(i)]; left > 0;) {
            const std::size_t n = std::min(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
}

int Run(const std::string& command) {
    std::fflush(nullptr);
    return std::system(command.c_str());
}

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = fs::absolute(argc > 1 ? argv[1] : ".") / "host-dir-deploy-bench";
    const int files = argc > 2 ? std::atoi(argv[2]) : 2000;
    const std::size_t mib = argc > 3 ? static_cast<std::size_t>(std::atoll(argv[3])) : 300;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
    fs::remove_all(work);
    Generate(work / "backup", files, mib << 19, 1);   // half the bytes in the previous install
    Generate(work / "payload", files, mib << 19, 2);  // half in the new payload (same names)
    std::vector<double> deploy, copy;
    for (int round = 0; round < rounds; ++round) {
        fs::remove_all(work / "deploy");
        Run("sync");
        auto start = Clock::now();
        InstancePoolRouter::DeployHostDir((work / "payload").string(), (work / "deploy").string(),
                                          (work / "backup").string(), "ApplicationService", "v1.00.0", {}, true);
        deploy.push_back(std::chrono::duration<double>(Clock::now() - start).count());

        fs::remove_all(work / "cp");
        fs::create_directories(work / "cp");
        Run("sync");
        start = Clock::now();
        if (Run("cp -a " + Quote(work / "backup") + "/. " + Quote(work / "cp") + " && cp -a " + Quote(work / "payload") +
                "/. " + Quote(work / "cp")) != 0)
            return 1;
        copy.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double d = Median(deploy), c = Median(copy);
    std::printf("files=%d MiB=%zu rounds=%d\nDeployHostDir  %.3f s\ncp -a (2x)     %.3f s\nratio          %.2f (target <= 1.20)\n",
                files, mib, rounds, d, c, d / c);
    fs::remove_all(work);
    return 0;
}
