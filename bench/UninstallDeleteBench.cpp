// Removes a large laid-out instance with InstanceUninstaller::DeleteFiles
// (its manifest recording the instance directory, two host directories, the
// web and logs directories) and, on the same file system, an identical copy
// of the tree with `rm -rf`; rounds interleaved, the page cache dropped of
// neither; prints the median wall time of each and the ratio (target:
// DeleteFiles at most 1.5 times rm -rf).
// Usage: bench_uninstall_delete [work dir=.] [files=100000] [rounds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Setup.Core/Install/Uninstall/InstanceUninstaller.h"
#include "Support/Json.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Setup::Core::Install::InstanceUninstaller;

namespace {

const char* const kRecorded[] = {"Apps/Instance/Bench", "Services/Application Service", "Services/Workflow Service",
                                 "Web", "Logs"};

// files spread over the recorded directories, nested three levels, small
// (as a framework pool is: thousands of assemblies and resources).
void LayOut(const fs::path& root, int files) {
    const std::string content(2048, 'x');
    const int perDir = std::max(1, files / static_cast<int>(std::size(kRecorded)));
    for (const char* dir : kRecorded)
        for (int i = 0; i < perDir; ++i) {
            const fs::path file = root / dir / ("p" + std::to_string(i % 23)) / ("v" + std::to_string(i % 7)) /
                                  ("f" + std::to_string(i) + ".dll");
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << content;
        }
    const std::string manifest = (root / "Setup/instance-Bench.json").string();
    std::string hosts = "[" + Support::Json::Quote((root / "Services/Application Service").string()) + "," +
                        Support::Json::Quote((root / "Services/Workflow Service").string()) + "]";
    fs::create_directories(root / "Setup");
    std::ofstream(manifest) << "{\"schemaVersion\":2,\"instanceName\":\"Bench\",\"installDir\":"
                            << Support::Json::Quote(root.string()) << ",\"status\":\"complete\",\"paths\":{"
                            << "\"instanceDir\":" << Support::Json::Quote((root / "Apps/Instance/Bench").string())
                            << ",\"hostDirs\":" << hosts
                            << ",\"webDir\":" << Support::Json::Quote((root / "Web").string())
                            << ",\"logsDir\":" << Support::Json::Quote((root / "Logs").string())
                            << ",\"manifestPath\":" << Support::Json::Quote(manifest) << "}}";
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = fs::weakly_canonical(fs::absolute(argc > 1 ? argv[1] : ".")) / "uninstall-delete-bench";
    const int files = argc > 2 ? std::atoi(argv[2]) : 100000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    fs::remove_all(work);
    std::vector<double> ours, rm;
    for (int round = 0; round < rounds; ++round) {
        const fs::path mine = work / "ours" / "orvantis", theirs = work / "rm" / "orvantis";
        LayOut(mine, files);
        fs::create_directories(theirs.parent_path());
        fs::copy(mine, theirs, fs::copy_options::recursive);
        std::fflush(nullptr);
        std::system("sync");

        auto start = Clock::now();
        const auto manifest = InstanceUninstaller::TryLoadManifest(mine.string(), "Bench");
        const bool ok = InstanceUninstaller::DeleteFiles(manifest, "Bench", mine.string(), std::nullopt, nullptr);
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!manifest || fs::exists(mine)) {
            std::fprintf(stderr, "DeleteFiles left the tree (result %d)\n", ok ? 1 : 0);
            return 1;
        }

        start = Clock::now();
        if (std::system(("rm -rf '" + theirs.string() + "'").c_str()) != 0) return 1;
        rm.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    fs::remove_all(work);
    const double a = Median(ours), b = Median(rm);
    std::printf("files: %d, rounds: %d\nDeleteFiles  %.3f s\nrm -rf       %.3f s\nratio        %.2f (target <= 1.5)\n",
                files, rounds, a, b, a / b);
    return 0;
}
