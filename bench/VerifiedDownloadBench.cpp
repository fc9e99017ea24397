// A verified download (the installer's Downloader: stream, hash while
// writing, check the digest, move into place) against `curl -o` alone and
// `curl -o` followed by `sha256sum`, all fed by a real nginx on loopback over
// HTTP and HTTPS; and the SHA-256 helper against `openssl dgst -sha256`.
//
// The bench starts its own nginx in the foreground with a configuration,
// prefix, pid file, logs and temporary paths inside a fresh temporary
// directory, listening on 127.0.0.1 only, and stops that process (by the pid
// it started) at the end. No system file or service is touched.
// Usage: bench_verified_download [MiB=384] [rounds=3]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Support/Http/HttpClient.h"
#include "Setup.Core/Net/Downloader.h"
#include "Setup.Crypto/Sha256.h"
#include "Support/Process.h"
#include "support/LoopbackHttpServer.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {
double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// The first element is the program and the rest are its arguments, with a five-minute limit. out
// receives stdout whether or not the run succeeded, and a failure prints the start error and
// stderr.
bool Run(std::vector<std::string> args, std::string* out = nullptr) {
    Support::ProcessStartInfo info;
    info.Program = args.front();
    info.Arguments.assign(args.begin() + 1, args.end());
    info.Timeout = std::chrono::minutes(5);
    auto r = Support::Process::Run(info);
    if (out) *out = r.StdOut;
    if (!r.Succeeded()) std::fprintf(stderr, "%s failed: %s%s\n", args.front().c_str(), r.StartError.c_str(),
                                     r.StdErr.c_str());
    return r.Succeeded();
}

// nginx in the foreground under its own prefix; stopped by the pid it wrote.
class BenchNginx {
public:
    // daemon off and master_process off keep nginx a single foreground process, so the pid it
    // writes is the process that serves, and the thread's Run blocks until it exits. All temp, log
    // and pid paths sit under the prefix, and the types block serves .ovpck as
    // application/octet-stream.
    BenchNginx(const fs::path& prefix, int httpPort, int httpsPort) : prefix_(prefix) {
        for (const char* d : {"logs", "tmp", "html"}) fs::create_directories(prefix / d);
        const std::string p = prefix.string();
        std::ofstream(prefix / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            "pid " << p << "/logs/nginx.pid;\nerror_log " << p << "/logs/error.log warn;\n"
            "events { worker_connections 64; }\n"
            "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
            "  client_body_temp_path " << p << "/tmp/body;\n  proxy_temp_path " << p << "/tmp/proxy;\n"
            "  fastcgi_temp_path " << p << "/tmp/fastcgi;\n  uwsgi_temp_path " << p << "/tmp/uwsgi;\n"
            "  scgi_temp_path " << p << "/tmp/scgi;\n  types { application/octet-stream ovpck; }\n"
            "  server {\n    listen 127.0.0.1:" << httpPort << ";\n"
            "    listen 127.0.0.1:" << httpsPort << " ssl;\n"
            "    ssl_certificate " << p << "/cert.pem;\n    ssl_certificate_key " << p << "/key.pem;\n"
            "    root " << p << "/html;\n  }\n}\n";
        // The thread gets its own copy of the prefix string and blocks in Process::Run for as long
        // as nginx runs, up to an hour.
        thread_ = std::thread([p] {
            Support::ProcessStartInfo info;
            info.Program = "nginx";
            info.Arguments = {"-p", p + "/", "-c", p + "/nginx.conf", "-e", p + "/logs/error.log"};
            info.Timeout = std::chrono::hours(1);
            Support::Process::Run(info);
        });
        // Polls for the pid file up to 100 times at 50 ms, about 5 seconds in all; if it never
        // appears, pid_ stays 0 and Running() reports false.
        for (int i = 0; i < 100 && !fs::exists(prefix / "logs" / "nginx.pid"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream(prefix / "logs" / "nginx.pid") >> pid_;
    }
    ~BenchNginx() {
        // SIGQUIT asks nginx for a graceful shutdown; the join then waits until the thread's Run
        // has returned.
        if (pid_ > 0) ::kill(pid_, SIGQUIT);
        if (thread_.joinable()) thread_.join();
    }
    bool Running() const { return pid_ > 0; }

private:
    fs::path prefix_;
    // Stays 0 until a pid is read from nginx's pid file.
    pid_t pid_ = 0;
    std::thread thread_;
};
}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 384;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    Setup::Tests::NoProxyEnvironment noProxy;

    // mkdtemp rewrites the X's in place, so it needs the string's writable buffer.
    std::string pattern = (fs::temp_directory_path() / "bench-verified-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;
    const fs::path prefix = dir / "nginx";
    fs::create_directories(prefix / "html");

    // The served file, and its digest.
    std::string blob(mib << 20, '\0');
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
    // Written under html, the server root, so nginx serves it at /pkg.ovpck.
    std::ofstream(prefix / "html" / "pkg.ovpck", std::ios::binary).write(blob.data(), static_cast<std::streamsize>(blob.size()));
    // The digest is taken from memory once; the buffer is then released so the process does not
    // hold mib MiB during the timed runs.
    const std::string digest = Setup::Crypto::Sha256Hex(blob);
    blob.clear();
    blob.shrink_to_fit();

    auto identity = Setup::Tests::TestTlsIdentity::Generate();
    identity.WriteCertificate((prefix / "cert.pem").string());
    std::ofstream(prefix / "key.pem") << identity.PrivateKeyPem;
    // The key file is limited to owner read and write.
    fs::permissions(prefix / "key.pem", fs::perms::owner_read | fs::perms::owner_write);

    const int httpPort = FreeLoopbackPort(), httpsPort = FreeLoopbackPort();
    int status = 0;
    {
        // Scoped in this block so the destructor stops nginx before the directory tree is removed
        // at the end.
        BenchNginx nginx(prefix, httpPort, httpsPort);
        if (!nginx.Running()) {
            std::fprintf(stderr, "nginx did not start (see %s/logs/error.log)\n", prefix.c_str());
            return 1;
        }
        const std::string target = (dir / "out" / "pkg.ovpck").string();
        const std::string curlTarget = (dir / "curl.ovpck").string();
        fs::create_directories(dir / "out");

        std::printf("%-34s %10s %10s\n", "verified download, loopback nginx", "median s", "MiB/s");
        // Plain HTTP runs first, then HTTPS, each with its own client, downloader and timings.
        for (const bool tls : {false, true}) {
            const std::string url = (tls ? "https://127.0.0.1:" + std::to_string(httpsPort)
                                         : "http://127.0.0.1:" + std::to_string(httpPort)) +
                                    "/pkg.ovpck";
            Support::Http::HttpClientSettings settings;
            settings.Timeout = std::chrono::minutes(5);
            // Over TLS the client pins the test identity's SPKI hash, while curl trusts the same
            // certificate through --cacert, inserted right after the program name.
            if (tls) settings.PinnedSpkiSha256 = {identity.SpkiSha256};
            Support::Http::HttpClient client(settings);
            Setup::Core::Net::Downloader downloader(client);
            std::vector<double> ours, curlOnly, curlAndHash;
            for (int round = 0; round < rounds; ++round) {
                // Both targets are removed before each run so every download starts with no file
                // in place.
                fs::remove(target);
                auto start = Clock::now();
                downloader.DownloadAndVerifyAsync(url, target, digest);
                ours.push_back(Seconds(start));

                fs::remove(curlTarget);
                std::vector<std::string> curl = {"curl", "-sS", "--noproxy", "*", "-o", curlTarget, url};
                if (tls) curl.insert(curl.begin() + 1, {"--cacert", (prefix / "cert.pem").string()});
                // curlAndHash reuses this start, so its time is curl plus sha256sum; only the
                // first 64 characters of sha256sum's output, the hex digest, are compared.
                start = Clock::now();
                if (!Run(curl)) status = 1;
                curlOnly.push_back(Seconds(start));
                std::string out;
                if (!Run({"sha256sum", curlTarget}, &out) || out.substr(0, 64) != digest) status = 1;
                curlAndHash.push_back(Seconds(start));
            }
            // MiB/s is the MiB count over the median, e.g. 384 MiB in 1.5 s prints 256.
            const double size = static_cast<double>(mib);
            const char* scheme = tls ? "HTTPS" : "HTTP";
            std::printf("%-5s %-28s %10.3f %10.0f\n", scheme, "setup Downloader (verified)", Median(ours),
                        size / Median(ours));
            std::printf("%-5s %-28s %10.3f %10.0f\n", scheme, "curl -o", Median(curlOnly), size / Median(curlOnly));
            std::printf("%-5s %-28s %10.3f %10.0f\n", scheme, "curl -o, then sha256sum", Median(curlAndHash),
                        size / Median(curlAndHash));
        }

        // Hashes the served file through an open descriptor, against openssl, which is judged only
        // by its exit status.
        std::vector<double> helper, openssl;
        const std::string file = (prefix / "html" / "pkg.ovpck").string();
        for (int round = 0; round < rounds; ++round) {
            auto start = Clock::now();
            int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            const std::string hex = Setup::Crypto::Sha256HexOfFd(fd);
            ::close(fd);
            helper.push_back(Seconds(start));
            if (hex != digest) status = 1;
            start = Clock::now();
            if (!Run({"openssl", "dgst", "-sha256", file})) status = 1;
            openssl.push_back(Seconds(start));
        }
        std::printf("%-34s %10.3f %10.0f\n", "Sha256HexOfFd", Median(helper), mib / Median(helper));
        std::printf("%-34s %10.3f %10.0f\n", "openssl dgst -sha256", Median(openssl), mib / Median(openssl));
    }
    fs::remove_all(dir);
    // A failed check sets status to 1 but does not stop the remaining rounds or the printed
    // results.
    return status;
}
