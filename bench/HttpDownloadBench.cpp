// Streams one large body from a loopback server to a file through the
// installer's HTTP client and through curl(1), and prints the times.
// Usage: bench_http_download [MiB=256] [rounds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "Support/Http/HttpClient.h"
#include "Support/Process.h"
#include "support/LoopbackHttpServer.h"

using Clock = std::chrono::steady_clock;

namespace {
// Wall time in seconds since start, read from the same steady clock that set start.
double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sorts its own copy and takes the element at size/2: with three rounds that is the middle one,
// and with four sorted times {1, 2, 3, 4} it is index 2, the upper middle value 3.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // mib is shifted into bytes, so the default 256 makes a body of 268435456 bytes held in memory
    // for the whole run.
    std::string blob(mib << 20, '\0');
    // Each byte is computed from its index, so the body is not all zeros and is the same on every
    // run.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);

    Setup::Tests::NoProxyEnvironment noProxy;
    Setup::Tests::LoopbackHttpServer server;
    // The handler captures blob by reference; blob is declared before the server, so it outlives
    // it.
    server.On("/blob", [&](const Setup::Tests::TestRequest& r) { return Setup::Tests::TestResponse::Content(r, blob); });
    auto url = server.Url("/blob");
    auto dir = std::filesystem::temp_directory_path() / ("bench-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto target = (dir / "blob").string();

    Support::Http::HttpClient client;
    std::vector<double> ours, curl;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        // The clock starts before the open, so opening the file, the transfer and the close below
        // all count in this round's time; O_TRUNC empties the file that the previous round's curl
        // left.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        Support::Http::HttpRequest request;
        request.Url = url;
        // Each body piece goes straight to the file; it returns true only when the whole piece was
        // written.
        request.OnBody = [fd](const Support::Http::HttpResponse&, std::string_view piece) {
            return ::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
        };
        auto response = client.Send(request);
        ::close(fd);
        ours.push_back(Seconds(start));
        // The size check catches a short body that still returned a success status.
        if (!response.IsSuccess() || std::filesystem::file_size(target) != blob.size()) {
            std::fprintf(stderr, "download through the client failed\n");
            return 1;
        }

        start = Clock::now();
        Support::ProcessStartInfo info;
        info.Program = "curl";
        // curl writes to the same target; its time includes starting the process.
        info.Arguments = {"-s", "--noproxy", "*", "-o", target, url};
        auto result = Support::Process::Run(info);
        curl.push_back(Seconds(start));
        if (!result.Succeeded() || std::filesystem::file_size(target) != blob.size()) {
            std::fprintf(stderr, "download through curl failed\n");
            return 1;
        }
    }
    std::filesystem::remove_all(dir);
    // Rate in MiB/s is this MiB count over the median seconds, e.g. 256 MiB in 0.5 s prints 512.
    double mb = static_cast<double>(blob.size()) / (1 << 20);
    std::printf("%-22s %10s %12s\n", "download (loopback)", "median s", "MiB/s");
    std::printf("%-22s %10.3f %12.0f\n", "setup HttpClient", Median(ours), mb / Median(ours));
    std::printf("%-22s %10.3f %12.0f\n", "curl", Median(curl), mb / Median(curl));
    return 0;
}
