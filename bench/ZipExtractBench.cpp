// Extracts one generated archive (tens of thousands of small entries and a
// few large ones) with the installer's extractor on 1 and 4 workers, with
// `bsdtar -xf` and with `unzip -q`, rounds interleaved; prints the median
// wall and CPU times and the peak resident memory of each (every run is its
// own child).
// Usage: bench_zip_extract [small files=30000] [large MiB=64] [large files=4] [rounds=3]
// With SETUP_BENCH_ARCHIVE=path the archive is generated there once and kept;
// SETUP_BENCH_ONLY=text runs only the tools whose name holds text (profiling).
// Peak memory must not grow with the size of an entry: bench/run.sh runs it
// twice, with 4 x 64 MiB and with 2 x 256 MiB large entries; nor much with
// the number of entries: it runs it a third time with 100,000 small ones and
// no large one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include "ChildRun.h"
#include "Setup.Core/Zip/Extractor.h"

namespace fs = std::filesystem;
using Bench::InChild;
using Bench::Median;

namespace {

int Exec(std::vector<std::string> args, const std::string& dir)
{
    if (::chdir(dir.c_str()) != 0) return 127;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    return 127;
}

// Data that deflates to roughly a third, like managed assemblies do.
void Fill(std::string& data, std::size_t size, unsigned seed)
{
    data.resize(size);
    unsigned x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        if (i % 64 < 40) {
            x = x * 1103515245u + 12345u;
            data[i] = static_cast<char>(x >> 24);
        } else {
            data[i] = static_cast<char>('A' + (i % 23));
        }
    }
}

void Generate(const std::string& tree, const std::string& archive, int smallFiles, std::size_t largeMiB, int largeFiles)
{
    std::string data;
    for (int i = 0; i < smallFiles; ++i) {
        fs::path p = fs::path(tree) / ("lib" + std::to_string(i % 97)) / ("sub" + std::to_string(i % 7)) /
                     ("Assembly" + std::to_string(i) + ".dll");
        fs::create_directories(p.parent_path());
        Fill(data, 512 + (static_cast<std::size_t>(i) * 7919) % 16384, static_cast<unsigned>(i));
        std::ofstream(p, std::ios::binary) << data;
    }
    for (int i = 0; i < largeFiles; ++i) {
        fs::path p = fs::path(tree) / "runtimes" / ("big" + std::to_string(i) + ".bin");
        fs::create_directories(p.parent_path());
        Fill(data, largeMiB << 20, 1000003u + static_cast<unsigned>(i));
        std::ofstream(p, std::ios::binary) << data;
    }
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (auto& e : fs::recursive_directory_iterator(tree)) {
        if (!e.is_regular_file()) continue;
        std::string name = fs::relative(e.path(), tree).string();
        zip_source_t* source = zip_source_file(zip, e.path().c_str(), 0, -1);
        zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, (0100644u) << 16);
    }
    if (zip_close(zip) != 0) {
        std::fprintf(stderr, "writing the archive failed: %s\n", zip_strerror(zip));
        std::exit(1);
    }
}


}  // namespace

int main(int argc, char** argv)
{
    int smallFiles = argc > 1 ? std::atoi(argv[1]) : 30000;
    std::size_t largeMiB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
    int largeFiles = argc > 3 ? std::atoi(argv[3]) : 4;
    int rounds = argc > 4 ? std::atoi(argv[4]) : 3;

    auto dir = fs::temp_directory_path() / ("bench-zip-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const char* kept = std::getenv("SETUP_BENCH_ARCHIVE");
    std::string archive = kept && *kept ? kept : (dir / "payload.zip").string();
    if (!fs::exists(archive)) {
        std::fprintf(stderr, "generating %d small and %d x %zu MiB entries...\n", smallFiles, largeFiles, largeMiB);
        // In a child: what writing the archive leaves in this process's heap
        // would count in every run's peak memory.
        auto generate = [&] {
            Generate((dir / "tree").string(), archive, smallFiles, largeMiB, largeFiles);
            return 0;
        };
        if (!InChild(generate).Ok) return 1;
        fs::remove_all(dir / "tree");
    }
    std::fprintf(stderr, "archive: %.0f MiB\n", static_cast<double>(fs::file_size(archive)) / (1 << 20));

    struct Tool {
        const char* Name;
        std::function<int(const std::string& target)> Run;
        std::vector<double> Times;
        std::vector<double> Cpu;
        long PeakKiB = 0;
    };
    auto ours = [&](unsigned workers) {
        return [&archive, workers](const std::string& target) {
            Setup::Core::Zip::ExtractOptions options;
            options.Workers = workers;
            try {
                Setup::Core::Zip::Extractor::ExtractZip(archive, target, true, options);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "extract: %s\n", e.what());
                return 1;
            }
            return 0;
        };
    };
    std::vector<Tool> tools = {
        {"setup, 1 worker", ours(1)},
        {"setup, 4 workers", ours(4)},
        {"bsdtar -xf", [&](const std::string& target) { fs::create_directories(target); return Exec({"bsdtar", "-xf", archive}, target); }},
        {"unzip -q", [&](const std::string& target) { fs::create_directories(target); return Exec({"unzip", "-q", archive}, target); }},
    };
    if (const char* only = std::getenv("SETUP_BENCH_ONLY"); only && *only)
        tools.erase(std::remove_if(tools.begin(), tools.end(),
                                   [&](const Tool& t) { return std::string(t.Name).find(only) == std::string::npos; }),
                    tools.end());
    for (int round = 0; round < rounds; ++round) {
        for (auto& tool : tools) {
            std::string target = (dir / "out").string();
            fs::remove_all(target);
            ::sync();
            auto sample = InChild([&] { return tool.Run(target); });
            if (!sample.Ok) {
                std::fprintf(stderr, "%s failed\n", tool.Name);
                return 1;
            }
            tool.Times.push_back(sample.Seconds);
            tool.Cpu.push_back(sample.CpuSeconds);
            tool.PeakKiB = std::max(tool.PeakKiB, sample.PeakKiB);
        }
    }
    fs::remove_all(dir);
    std::printf("%-18s %10s %12s %14s\n", "extract", "median s", "median CPU s", "peak RSS MiB");
    for (auto& tool : tools)
        std::printf("%-18s %10.3f %12.3f %14.1f\n", tool.Name, Median(tool.Times), Median(tool.Cpu),
                    static_cast<double>(tool.PeakKiB) / 1024);
    return 0;
}
