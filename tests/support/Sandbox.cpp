#include "Sandbox.h"

#include "Support/Process.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace TestSupport {
namespace {
const char* kHiddenUnitDirs[] = {"/usr/lib/systemd/system", "/run/systemd/system"};

void Check(int rc, const std::string& what) {
    if (rc != 0) throw std::runtime_error("sandbox: " + what + " failed");
}
}  // namespace

std::string ShQuote(const std::string& w) { return Support::ShellQuote(w); }

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> RunResult::StdoutLines() const {
    std::vector<std::string> lines;
    std::stringstream ss(Stdout);
    std::string line;
    while (std::getline(ss, line)) lines.push_back(line);
    return lines;
}

std::vector<nlohmann::ordered_json> RunResult::JsonObjects() const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& line : StdoutLines()) {
        if (line.empty() || line[0] != '{') continue;
        auto j = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.is_object()) out.push_back(std::move(j));
    }
    return out;
}

std::optional<nlohmann::ordered_json> RunResult::Result() const {
    std::optional<nlohmann::ordered_json> last;
    for (auto& j : JsonObjects())
        if (j.contains("success")) last = j;
    return last;
}

std::vector<std::string> RunResult::ProgressMessages() const {
    std::vector<std::string> out;
    for (auto& j : JsonObjects())
        if (j.value("type", "") == "progress") out.push_back(j.value("message", ""));
    return out;
}

Sandbox::Sandbox() {
    char tmpl[] = "/tmp/setup-sandbox-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("sandbox: mkdtemp failed");
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    Check(std::system(("cp -a /etc " + ShQuote(root_ + "/etc")).c_str()), "copy of /etc");
    // Only the test's own units exist in the sandbox.
    fs::remove_all(root_ + "/etc/systemd/system");
    fs::create_directories(root_ + "/etc/systemd/system");
    for (auto* d : {"/opt", "/varlog", "/varlib/nginx", "/units/usrlib", "/units/run", "/app/x/y/bin"})
        fs::create_directories(root_ + d);
    fs::copy_file(SETUP_TEST_BINARY, SetupPath(), fs::copy_options::overwrite_existing);
    for (auto* d : {"/app", "/app/x", "/app/x/y", "/app/x/y/bin"}) ::chmod((root_ + d).c_str(), 0755);
    ::chmod(SetupPath().c_str(), 0755);
}

Sandbox::~Sandbox() {
    std::error_code ec;
    if (!root_.empty() && !std::getenv("SETUP_TEST_KEEP_SANDBOX")) fs::remove_all(root_, ec);
}

std::string Sandbox::BinDir() const { return root_ + "/app/x/y/bin"; }
std::string Sandbox::SetupPath() const { return BinDir() + "/setup"; }

std::string Sandbox::HostPath(const std::string& p) const {
    auto under = [&](const std::string& prefix) {
        return p == prefix || p.rfind(prefix + "/", 0) == 0;
    };
    if (under("/etc")) return root_ + p;
    if (under("/opt")) return root_ + p;
    if (under("/var/log")) return root_ + "/varlog" + p.substr(8);
    if (under("/var/lib")) return root_ + "/varlib" + p.substr(8);
    return p;
}

void Sandbox::WriteFile(const std::string& insidePath, const std::string& content, unsigned mode) const {
    auto host = HostPath(insidePath);
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
    ::chmod(host.c_str(), mode);
}

std::string Sandbox::ReadFile(const std::string& insidePath) const { return ReadWholeFile(HostPath(insidePath)); }

bool Sandbox::Exists(const std::string& insidePath) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(HostPath(insidePath), ec));
}

std::string Sandbox::MountScript() const {
    std::string s = "set -e\n";
    s += "mount --bind " + ShQuote(root_ + "/etc") + " /etc\n";
    s += "mount --bind " + ShQuote(root_ + "/opt") + " /opt\n";
    s += "mount --bind " + ShQuote(root_ + "/varlog") + " /var/log\n";
    s += "mount --bind " + ShQuote(root_ + "/varlib") + " /var/lib\n";
    s += "[ -d /usr/lib/systemd/system ] && mount --bind " + ShQuote(root_ + "/units/usrlib") +
         " /usr/lib/systemd/system\n";
    s += "[ -d /run/systemd/system ] && mount --bind " + ShQuote(root_ + "/units/run") + " /run/systemd/system\n";
    s += "true\n";
    return s;
}

RunResult Sandbox::RunScript(const std::string& body, const RunOptions& options) const {
    static int counter = 0;
    std::string tag = root_ + "/.run" + std::to_string(++counter);
    std::string env = "env -i PATH=" + ShQuote(std::string(SETUP_TEST_FAKES_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin") +
                      " HOME=/root LANG=C.UTF-8 SETUP_FAKE_STATE=" + ShQuote(root_ + "/fake-state");
    for (auto& [k, v] : options.Env) env += " " + ShQuote(k + "=" + v);
    std::string drop = options.AsNobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    std::string script = MountScript() + "set +e\nexec " + env + " " + drop + body + "\n";
    std::ofstream(tag + ".sh") << script;
    std::ofstream(tag + ".in", std::ios::binary) << options.Stdin;
    std::string cmd = "timeout -k 5 " + std::to_string(options.TimeoutSeconds) +
                      " unshare -m --propagation private /bin/sh " + ShQuote(tag + ".sh") + " < " +
                      ShQuote(tag + ".in") + " > " + ShQuote(tag + ".out") + " 2> " + ShQuote(tag + ".err");
    int status = std::system(cmd.c_str());
    RunResult r;
    r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.Stdout = ReadWholeFile(tag + ".out");
    r.Stderr = ReadWholeFile(tag + ".err");
    return r;
}

RunResult Sandbox::Run(const std::vector<std::string>& args, const RunOptions& options) const {
    std::string line = ShQuote(SetupPath());
    for (auto& a : args) line += " " + ShQuote(a);
    return RunScript(line, options);
}

RunResult Sandbox::Shell(const std::string& commandLine, const RunOptions& options) const {
    return RunScript("/bin/sh -c " + ShQuote(commandLine), options);
}

void Sandbox::RunInNamespace(const std::function<void()>& body) const {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        try {
            if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare(CLONE_NEWNS) failed");
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                throw std::runtime_error("making mounts private failed");
            auto bind = [](const std::string& from, const char* to) {
                if (::mount(from.c_str(), to, nullptr, MS_BIND, nullptr) != 0)
                    throw std::runtime_error(std::string("bind mount over ") + to + " failed");
            };
            bind(root_ + "/etc", "/etc");
            bind(root_ + "/opt", "/opt");
            bind(root_ + "/varlog", "/var/log");
            bind(root_ + "/varlib", "/var/lib");
            for (auto* d : kHiddenUnitDirs) {
                struct stat st {};
                if (::stat(d, &st) == 0)
                    bind(root_ + (std::string(d) == "/run/systemd/system" ? "/units/run" : "/units/usrlib"), d);
            }
            std::string path = std::string(SETUP_TEST_FAKES_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin";
            ::setenv("PATH", path.c_str(), 1);
            ::setenv("SETUP_FAKE_STATE", (root_ + "/fake-state").c_str(), 1);
            body();
            code = ::testing::Test::HasFailure() ? 1 : 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "sandbox child: %s\n", e.what());
            code = 2;
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "sandbox child died by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the test body failed inside the sandbox (see its output above)";
}

}  // namespace TestSupport
