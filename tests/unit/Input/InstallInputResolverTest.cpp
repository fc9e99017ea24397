#include "Setup.Core/Input/InstallInputResolver.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <deque>
#include <filesystem>
#include <fstream>

#include "Setup.Platform/Services/ServiceQuery.h"
#include "Support/Json.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"

using Setup::Core::Input::ExistingInstall;
using Setup::Core::Input::IInstallInputSource;
using Setup::Core::Input::IMainInstanceProbe;
using Setup::Core::Input::InstallInputError;
using Setup::Core::Input::InstallInputResolver;
using Setup::Core::Input::MainProbeResult;
using Options = Setup::Core::Input::InstallationOptions;

namespace {
namespace fs = std::filesystem;

// Answers questions from a script; records what was asked and offered.
class ScriptedSource : public IInstallInputSource {
public:
    explicit ScriptedSource(bool canPrompt, std::deque<std::string> answers = {}, std::deque<bool> confirms = {})
        : canPrompt_(canPrompt), answers_(std::move(answers)), confirms_(std::move(confirms)) {}
    bool CanPrompt() const override { return canPrompt_; }
    std::string Ask(const std::string& label, const std::optional<std::string>& defaultValue) override {
        asked.emplace_back(label, defaultValue);
        if (answers_.empty()) return defaultValue.value_or("");
        auto a = answers_.front();
        answers_.pop_front();
        return a;
    }
    bool Confirm(const std::string& label, bool defaultValue) override {
        confirmed.push_back(label);
        if (confirms_.empty()) return defaultValue;
        bool c = confirms_.front();
        confirms_.pop_front();
        return c;
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> asked;
    std::vector<std::string> confirmed;

private:
    bool canPrompt_;
    std::deque<std::string> answers_;
    std::deque<bool> confirms_;
};

// Answers every probe with the next scripted result.
class ScriptedProbe : public IMainInstanceProbe {
public:
    explicit ScriptedProbe(std::deque<MainProbeResult> results) : results_(std::move(results)) {}
    MainProbeResult Probe(const std::string& url) override {
        probed.push_back(url);
        auto r = results_.front();
        if (results_.size() > 1) results_.pop_front();
        return r;
    }
    std::vector<std::string> probed;

private:
    std::deque<MainProbeResult> results_;
};

MainProbeResult Accepted(const std::string& url = "") {
    MainProbeResult r;
    r.Success = true;
    r.Url = url;
    r.InstanceName = "Head";
    r.FrameworkVersion = "v1.04.2";
    return r;
}

MainProbeResult Rejected(const std::string& code, const std::string& message) {
    MainProbeResult r;
    r.ErrorCode = code;
    r.Message = message;
    return r;
}

struct Fixture {
    TempDir temp;
    Options options;
    std::vector<std::string> lines;
    Support::ProgressSink sink = [this](const std::string& l) { lines.push_back(l); };
    InstallInputResolver::Collaborators with;
    std::vector<InstallInputError> portErrors;
    int portCalls = 0;
    Fixture() {
        options.InstallDir = (temp / "opt" / "orvantis").string();
        with.PlanPorts = [this](Options&, IInstallInputSource&, std::vector<InstallInputError>& errors,
                                const Support::ProgressSink&) {
            ++portCalls;
            errors = portErrors;
            return portErrors.empty();
        };
        with.DetectExisting = [](const std::string&, const std::string&) { return std::optional<ExistingInstall>(); };
    }
    bool Has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

std::vector<std::string> Fields(const std::vector<InstallInputError>& errors) {
    std::vector<std::string> f;
    for (const auto& e : errors) f.push_back(e.Field + "/" + e.Code);
    return f;
}
}  // namespace

TEST(InstallInputResolver, ErrorsComeInInputOrderAndOneFailureNeverStopsTheOthers) {
    Fixture f;
    std::ofstream(f.temp / "file") << "x";
    f.options.InstallDir = (f.temp / "file" / "sub").string();
    f.options.IsMainInstance = false;
    f.options.InstanceName = "default";
    f.options.MainInstanceUrl.reset();
    f.portErrors = {{"appPort", "PORT_IN_USE", "Application port 5005 is in use."}};
    ScriptedSource source(false);
    ScriptedProbe probe({Accepted()});
    std::vector<InstallInputError> errors;

    EXPECT_FALSE(InstallInputResolver::Resolve(&f.options, &source, errors, f.sink, false, &probe, f.with));
    EXPECT_EQ(Fields(errors), (std::vector<std::string>{"installDir/INSTALL_DIR_NOT_WRITABLE",
                                                        "instanceName/INSTANCE_NAME_REQUIRED", "appPort/PORT_IN_USE",
                                                        "mainInstanceUrl/MAIN_URL_REQUIRED"}));
    EXPECT_EQ(errors[0].Message.rfind("Install directory '" + f.options.InstallDir + "': Cannot be created (", 0), 0u)
        << errors[0].Message;
    EXPECT_EQ(errors[1].Message, "A secondary installation must be given its own instance name (--instance-name).");
    EXPECT_EQ(errors[3].Message, "A secondary installation must be told the MAIN instance URL (--main-url).");
    EXPECT_EQ(f.options.InstallDir, (f.temp / "file" / "sub").string());
    EXPECT_EQ(f.options.Environment, "Production");
    EXPECT_TRUE(probe.probed.empty());
    EXPECT_TRUE(source.asked.empty());
    EXPECT_TRUE(source.confirmed.empty());

    // Without a source or options nothing is resolved.
    EXPECT_THROW(InstallInputResolver::Resolve(nullptr, &source, errors, {}, false, &probe, f.with),
                 std::invalid_argument);
    EXPECT_THROW(InstallInputResolver::Resolve(&f.options, nullptr, errors, {}, false, &probe, f.with),
                 std::invalid_argument);
}

TEST(InstallInputResolver, AcceptedDefaultsOfAMainResolveWithoutErrors) {
    Fixture f;
    ScriptedSource source(true);  // every question answered with its default
    std::vector<InstallInputError> errors;
    ASSERT_TRUE(InstallInputResolver::Resolve(&f.options, &source, errors, f.sink, false, nullptr, f.with));
    EXPECT_EQ(f.options.InstallDir, (f.temp / "opt" / "orvantis").string());
    EXPECT_TRUE(f.options.IsMainInstance);
    EXPECT_EQ(f.options.Environment, "Production");
    EXPECT_EQ(f.options.InstanceName, "Default");
    EXPECT_EQ(f.portCalls, 1);
    EXPECT_EQ(source.confirmed, std::vector<std::string>{"Is this the MAIN installation?"});
    ASSERT_EQ(source.asked.size(), 3u);
    EXPECT_EQ(source.asked[0], std::make_pair(std::string("Install directory"), std::optional(f.options.InstallDir)));
    EXPECT_EQ(source.asked[1].second, std::optional<std::string>("1"));
    EXPECT_EQ(source.asked[2], std::make_pair(std::string("Instance name"), std::optional<std::string>("Default")));
    // The probe's directories are gone again.
    EXPECT_FALSE(fs::exists(f.temp / "opt"));
}

// The probe writes an unnamed file in the directory, or in the nearest
// existing ancestor while it is missing: no name appears anywhere, so a run
// killed during the probe strands nothing. Its reasons stay those of making
// the directory and writing in it.
TEST(InstallInputResolver, WriteProbeLeavesNoNameBehind) {
    TempDir temp;
    fs::create_directories(temp / "existing");
    std::ofstream(temp / "existing" / "keep") << "x";
    std::ofstream(temp / "file") << "x";
    // A read-only file system (the test process has mounts of its own).
    fs::create_directories(temp / "ro");
    ASSERT_EQ(::mount("tmpfs", (temp / "ro").c_str(), "tmpfs", MS_RDONLY, nullptr), 0) << std::strerror(errno);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const char* dir : {"", "existing", "ro"})
        ASSERT_GE(::inotify_add_watch(watch, (temp / dir).c_str(), IN_CREATE | IN_MOVED_TO), 0) << dir;

    const struct Row {
        const char* What;
        std::string Path;
        std::optional<std::string> Reason;
    } rows[] = {
        {"an existing directory", temp.Path() + "/existing/", std::nullopt},
        {"a missing directory under a writable parent", (temp / "a" / "b" / "c").string(), std::nullopt},
        {"a file in the path", (temp / "file" / "x" / "y").string(), "Cannot be created (Not a directory)."},
        {"a file at the path", (temp / "file").string(), "Cannot be created (Not a directory)."},
        {"a missing directory on a read-only file system", (temp / "ro" / "a" / "b").string(),
         "Cannot be created (Read-only file system)."},
        {"an existing directory on a read-only file system", (temp / "ro").string(),
         "Not writable (Read-only file system)."},
    };
    for (const auto& row : rows) {
        std::vector<std::string> lines;
        EXPECT_EQ(InstallInputResolver::ValidateDirectory(row.Path, [&](const std::string& l) { lines.push_back(l); }),
                  row.Reason)
            << row.What;
        EXPECT_TRUE(lines.empty()) << row.What << ": " << lines.front();
    }
    char events[4096];
    const auto got = ::read(watch, events, sizeof events);
    ::close(watch);
    ::umount((temp / "ro").c_str());
    EXPECT_EQ(got, -1) << "the probe made a name";
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path), fs::directory_iterator()), 3);
    EXPECT_EQ(std::distance(fs::directory_iterator(temp / "existing"), fs::directory_iterator()), 1);

    EXPECT_EQ(InstallInputResolver::ValidateDirectory("  ", {}), "Path is empty.");
    for (auto odd : {"a\"b", "a\\b", "a\nb", "a\tb", "a\x7f"}) {
        EXPECT_EQ(InstallInputResolver::ValidateDirectory((temp / odd).string(), {}),
                  "Holds a control character, a double quote or a backslash; choose a plain path.");
        EXPECT_FALSE(fs::exists(temp / odd));
    }
}

// Where the file system has no unnamed files, the probe makes the missing
// levels and a named file, and removes them again, deepest first.
TEST(InstallInputResolver, ProbeByCreatingRemovesTheLevelsItCreatedDeepestFirst) {
    TempDir temp;
    const auto deep = (temp / "a" / "b" / "c").string();
    const auto levels = InstallInputResolver::NonExistentLevels(deep);
    EXPECT_EQ(levels, (std::vector<std::string>{deep, (temp / "a" / "b").string(), (temp / "a").string()}));
    std::vector<std::string> lines;
    EXPECT_EQ(InstallInputResolver::ProbeByCreating(deep, levels, [&](const std::string& l) { lines.push_back(l); }),
              std::nullopt);
    EXPECT_FALSE(fs::exists(temp / "a"));
    EXPECT_TRUE(lines.empty());

    // An existing directory keeps what it holds; only the probe file goes.
    std::ofstream(temp / "keep") << "x";
    EXPECT_EQ(InstallInputResolver::ProbeByCreating(temp.Path(), {}, {}), std::nullopt);
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path), fs::directory_iterator()), 1);

    const auto underFile = (temp / "keep" / "x" / "y").string();
    auto reason = InstallInputResolver::ProbeByCreating(underFile, InstallInputResolver::NonExistentLevels(underFile), {});
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->rfind("Cannot be created (", 0), 0u) << *reason;
    EXPECT_TRUE(fs::is_regular_file(temp / "keep"));

    // A level that cannot be removed is reported and left.
    fs::create_directories(temp / "full" / "inner");
    lines.clear();
    InstallInputResolver::RemoveProbeLevels({(temp / "full").string(), (temp / "gone").string()},
                                            [&](const std::string& l) { lines.push_back(l); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[input] Write-probe directory '" + (temp / "full").string() + "' could not be removed (", 0),
              0u);
    EXPECT_TRUE(fs::exists(temp / "full" / "inner"));

    // On a read-only file system the probe makes nothing, so it has nothing
    // to report as left behind.
    fs::create_directories(temp / "ro");
    ASSERT_EQ(::mount("tmpfs", (temp / "ro").c_str(), "tmpfs", MS_RDONLY, nullptr), 0) << std::strerror(errno);
    lines.clear();
    const auto readOnly = (temp / "ro" / "a" / "b").string();
    reason = InstallInputResolver::ProbeByCreating(readOnly, InstallInputResolver::NonExistentLevels(readOnly),
                                                   [&](const std::string& l) { lines.push_back(l); });
    ::umount((temp / "ro").c_str());
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->rfind("Cannot be created (", 0), 0u) << *reason;
    EXPECT_TRUE(lines.empty()) << lines.front();
}

// A directory another user could change, given at each of the terminal's
// three tries: the run ends with that code and reason (the path first), and
// before the questions that do not need the directory.
// A link to nothing does the same with its own code.
TEST(InstallInputResolver, AnUntrustedInstallDirAtATerminalKeepsItsCodeAndComesFirst) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the directory is judged as root's";
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "a link to nothing" : "a directory others may write");
        Fixture f;
        const auto top = fs::canonical(f.temp.path);
        fs::create_directories(f.temp / "shared/orv");
        if (dangling) fs::create_directory_symlink(top / "gone", f.temp / "shared/lk");
        else fs::permissions(f.temp / "shared", fs::perms(0777));
        const auto bad = (top / (dangling ? "shared/lk" : "shared/orv")).string();
        ScriptedSource source(true, {bad, bad, bad});
        ScriptedProbe probe({Accepted()});
        std::vector<InstallInputError> errors;
        EXPECT_FALSE(InstallInputResolver::Resolve(&f.options, &source, errors, f.sink, false, &probe, f.with));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].Code, dangling ? "INSTALL_DIR_MISSING" : "INSTALL_DIR_UNTRUSTED");
        const std::string fault = dangling ? bad + " is a symbolic link to " + (top / "gone").string()
                                           : top.string() + "/shared is writable by group";
        // A link to nothing says first where to create the directory.
        const std::string start =
            dangling ? "Create " + (top / "gone").string() +
                           " or mount its disk, or pass an existing directory: install directory '"
                     : "Run chmod go-w " + top.string() + "/shared, or use another directory: install directory '";
        EXPECT_EQ(errors[0].Message.rfind(start + bad + "' refused: " + fault, 0), 0u) << errors[0].Message;
        ASSERT_EQ(source.asked.size(), 3u);
        for (const auto& [label, offered] : source.asked) EXPECT_EQ(label, "Install directory");
        EXPECT_TRUE(source.confirmed.empty()) << source.confirmed.front();
        EXPECT_TRUE(probe.probed.empty());
        EXPECT_EQ(f.portCalls, 0);
    }
}

TEST(InstallInputResolver, InstallDirIsAskedThreeTimesAtATerminal) {
    Fixture f;
    std::ofstream(f.temp / "file") << "x";
    const auto bad1 = (f.temp / "file" / "a").string(), bad2 = (f.temp / "file" / "b").string();
    ScriptedSource source(true, {bad1, bad2, ""});
    std::vector<InstallInputError> errors;
    const auto before = f.options.InstallDir;
    InstallInputResolver::ResolveInstallDir(f.options, source, errors, f.sink);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Message, "Install directory '" + bad2 + "' is not usable after 3 attempts.");
    EXPECT_EQ(source.asked[2].second, bad2);  // each question offers the last directory tried
    EXPECT_EQ(f.options.InstallDir, before);
    EXPECT_EQ(f.lines.size(), 3u);

    // An explicit directory is not asked for.
    f.options.InstallDirExplicit = true;
    ScriptedSource quiet(true);
    errors.clear();
    InstallInputResolver::ResolveInstallDir(f.options, quiet, errors, f.sink);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(quiet.asked.empty());
}

TEST(InstallInputResolver, InstallationTypes) {
    struct Case {
        const char* value;
        std::optional<std::string> type;
    } cases[] = {{"", "Production"}, {" 1 ", "Production"}, {"PROD", "Production"}, {"production", "Production"},
                 {"2", "Test"},      {"Test", "Test"},        {"3", "Development"},  {"dev", "Development"},
                 {"Development", "Development"}, {"4", std::nullopt}, {"staging", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(InstallInputResolver::NormalizeEnvironment(c.value), c.type) << c.value;
    EXPECT_EQ(InstallInputResolver::NormalizeEnvironment(std::nullopt), "Production");

    Fixture f;
    f.options.Environment = "staging";
    ScriptedSource asked(true);
    InstallInputResolver::ResolveEnvironment(f.options, asked, f.sink, true);
    EXPECT_EQ(f.options.Environment, "staging");  // as the command line gave it
    EXPECT_TRUE(asked.asked.empty());

    ScriptedSource wrong(true, {"9", "x", "qa"});
    InstallInputResolver::ResolveEnvironment(f.options, wrong, f.sink, false);
    EXPECT_EQ(f.options.Environment, "Production");
    EXPECT_TRUE(f.Has("[input] '9' is not an installation type. Answer 1, 2 or 3."));
    EXPECT_TRUE(f.Has("[input] Installation type not answered after 3 attempts; assuming Production."));
    EXPECT_EQ(wrong.asked[0].first, "Installation type  [1] Production (default)  [2] Test  [3] Development");

    ScriptedSource second(true, {"x", "2"});
    InstallInputResolver::ResolveEnvironment(f.options, second, f.sink, false);
    EXPECT_EQ(f.options.Environment, "Test");
}

TEST(InstallInputResolver, InstanceNames) {
    {  // Normalised, with a line naming both forms; an existing install is reported.
        Fixture f;
        f.with.DetectExisting = [](const std::string& dir, const std::string& name) {
            ExistingInstall e;
            e.InstanceName = name;
            e.InstallDir = dir;
            e.InstanceDir = dir + "/Apps/Instance/" + name;
            return std::optional(e);
        };
        ScriptedSource source(false);
        std::vector<InstallInputError> errors;
        f.options.InstanceName = " my-site 2 ";
        InstallInputResolver::ResolveInstanceName(f.options, source, errors, f.sink, f.with);
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(f.options.InstanceName, "mysite2");
        EXPECT_TRUE(f.Has("[input] Instance name 'my-site 2' normalised to 'mysite2'."));
        EXPECT_TRUE(f.Has("[input] Existing install 'mysite2': dir=" + f.options.InstallDir + "/Apps/Instance/mysite2"));
    }
    {  // Nothing usable left.
        Fixture f;
        ScriptedSource source(false);
        std::vector<InstallInputError> errors;
        f.options.InstanceName = "--- !";
        InstallInputResolver::ResolveInstanceName(f.options, source, errors, f.sink, f.with);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], (InstallInputError{"instanceName", "INSTANCE_NAME_INVALID",
                                                "Instance name '--- !' contains no ASCII letters or digits."}));
        EXPECT_EQ(f.options.InstanceName, "--- !");
    }
    {  // An interactive secondary named Default gets no default; three blanks fail.
        Fixture f;
        f.options.IsMainInstance = false;
        ScriptedSource source(true, {"", " ", ""});
        std::vector<InstallInputError> errors;
        InstallInputResolver::ResolveInstanceName(f.options, source, errors, f.sink, f.with);
        ASSERT_EQ(source.asked.size(), 3u);
        for (const auto& a : source.asked) EXPECT_EQ(a, std::make_pair(std::string("Instance name"), std::optional<std::string>()));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], (InstallInputError{"instanceName", "INSTANCE_NAME_REQUIRED",
                                                "Instance name was not supplied after 3 attempts."}));
        EXPECT_TRUE(f.Has("[input] Instance name is required for a secondary installation."));
    }
    {  // Unusable answers are asked again; a usable one is taken.
        Fixture f;
        f.options.IsMainInstance = false;
        f.options.InstanceName = "Branch";
        ScriptedSource source(true, {"@@", "../East", "East Wing"});
        std::vector<InstallInputError> errors;
        InstallInputResolver::ResolveInstanceName(f.options, source, errors, f.sink, f.with);
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(source.asked[0].second, std::optional<std::string>("Branch"));
        EXPECT_TRUE(f.Has("[input] Instance name '@@' contains no usable letters or digits."));
        EXPECT_TRUE(f.Has("[input] Instance name '../East' is not a valid instance name: '/', '\\', '..' and control "
                          "characters are refused; use letters and digits."));
        EXPECT_EQ(f.options.InstanceName, "EastWing");
    }
}

TEST(InstallInputResolver, UrlNormalisation) {
    struct Case {
        const char* value;
        std::optional<std::string> normalized;
        std::string error;
    } cases[] = {
        {"http://Main.Example.COM:8080/api/v1//?q=1#frag", "http://main.example.com:8080/api/v1", ""},
        {"https://main.example.com:443/", "https://main.example.com", ""},
        {"http://main.example.com:80", "http://main.example.com", ""},
        {"HTTP://127.0.0.1:5005///", "http://127.0.0.1:5005", ""},
        {"http://ops:s3cret@main.example.com:5005/", "http://ops:s3cret@main.example.com:5005", ""},
        {"http://[::1]:5005/a%20b", "http://[::1]:5005/a%20b", ""},
        {"ftp://main.example.com/", std::nullopt, "'ftp://main.example.com/' must use http or https (got 'ftp')."},
        {"ftp://ops:s3cret@main.example.com/", std::nullopt,
         "'ftp://main.example.com/' must use http or https (got 'ftp')."},
        {"main.example.com", std::nullopt,
         "'main.example.com' is not an absolute URL (expected e.g. http://main.example.com:5005)."},
        {"http://", std::nullopt, "'http://' is not an absolute URL (expected e.g. http://main.example.com:5005)."},
        // A host and port without a scheme reads as the scheme "main".
        {"main:5005", std::nullopt, "'main:5005' must use http or https (got 'main')."},
        {"Localhost:5005/x", std::nullopt, "'Localhost:5005/x' must use http or https (got 'localhost')."},
        {"5005:main", std::nullopt, "'5005:main' is not an absolute URL (expected e.g. http://main.example.com:5005)."},
    };
    for (const auto& c : cases) {
        std::optional<std::string> normalized, error;
        bool ok = InstallInputResolver::TryNormalizeUrl(std::string(c.value), normalized, error);
        EXPECT_EQ(ok, c.normalized.has_value()) << c.value;
        EXPECT_EQ(normalized, c.normalized) << c.value;
        if (!ok) {
            EXPECT_EQ(error, c.error) << c.value;
        }
    }
    std::optional<std::string> normalized, error;
    EXPECT_FALSE(InstallInputResolver::TryNormalizeUrl(std::nullopt, normalized, error));
}

TEST(InstallInputResolver, MainUrlWithoutPrompts) {
    {  // A management-UI address resolves to the service address, which is stored.
        Fixture f;
        f.options.IsMainInstance = false;
        f.options.MainInstanceUrl = " http://ops:s3cret@127.0.0.1:5007/ ";
        ScriptedProbe probe({Accepted("http://127.0.0.1:5005")});
        ScriptedSource source(false);
        std::vector<InstallInputError> errors;
        InstallInputResolver::ResolveMainInstanceUrl(f.options, source, errors, f.sink, &probe);
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(probe.probed, std::vector<std::string>{"http://ops:s3cret@127.0.0.1:5007"});
        EXPECT_EQ(f.options.MainInstanceUrl, "http://127.0.0.1:5005");
        EXPECT_EQ(f.lines, std::vector<std::string>{
                               "[input] MAIN resolved: http://127.0.0.1:5007 -> http://127.0.0.1:5005 (instance=Head, "
                               "framework=v1.04.2)"});
    }
    {  // Accepted as given: the credentials stay in the option, not in the line.
        Fixture f;
        f.options.IsMainInstance = false;
        f.options.MainInstanceUrl = "http://ops:s3cret@127.0.0.1:5005";
        ScriptedProbe probe({Accepted()});
        ScriptedSource source(false);
        std::vector<InstallInputError> errors;
        InstallInputResolver::ResolveMainInstanceUrl(f.options, source, errors, f.sink, &probe);
        EXPECT_EQ(f.options.MainInstanceUrl, "http://ops:s3cret@127.0.0.1:5005");
        EXPECT_EQ(f.lines, std::vector<std::string>{
                               "[input] MAIN verified: http://127.0.0.1:5005 (instance=Head, framework=v1.04.2)"});
    }
    struct Case {
        std::optional<std::string> url;
        MainProbeResult result;
        InstallInputError error;
    } cases[] = {
        {"ftp://x", Accepted(), {"mainInstanceUrl", "MAIN_URL_INVALID", "'ftp://x' must use http or https (got 'ftp')."}},
        {"http://ops:s3cret@127.0.0.1:9", Rejected("", ""),
         {"mainInstanceUrl", "MAIN_URL_UNREACHABLE", "MAIN instance http://127.0.0.1:9 could not be verified."}},
        {"http://127.0.0.1:9", Rejected("MAIN_URL_NOT_MAIN", "not a MAIN."),
         {"mainInstanceUrl", "MAIN_URL_NOT_MAIN", "not a MAIN."}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.options.IsMainInstance = false;
        f.options.MainInstanceUrl = c.url;
        ScriptedProbe probe({c.result});
        ScriptedSource source(false);
        std::vector<InstallInputError> errors;
        InstallInputResolver::ResolveMainInstanceUrl(f.options, source, errors, f.sink, &probe);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], c.error);
        EXPECT_EQ(f.options.MainInstanceUrl, c.url);
        EXPECT_TRUE(f.lines.empty());
    }
    {  // A MAIN has no MAIN URL step.
        Fixture f;
        ScriptedProbe probe({Accepted()});
        ScriptedSource source(true);
        std::vector<InstallInputError> errors;
        InstallInputResolver::ResolveMainInstanceUrl(f.options, source, errors, f.sink, &probe);
        EXPECT_TRUE(errors.empty() && probe.probed.empty() && source.asked.empty());
    }
}

TEST(InstallInputResolver, MainUrlAtATerminalIsAskedUntilAProbeAccepts) {
    Fixture f;
    f.options.IsMainInstance = false;
    ScriptedProbe probe({Rejected("MAIN_URL_NOT_ORVANTIS", "not Orvantis."), Accepted()});
    ScriptedSource source(true, {"", "main.example.com", "http://127.0.0.1:9/", "", ""});
    std::vector<InstallInputError> errors;
    InstallInputResolver::ResolveMainInstanceUrl(f.options, source, errors, f.sink, &probe);
    ASSERT_EQ(errors.size(), 1u);  // three attempts: blank, invalid, rejected
    EXPECT_EQ(errors[0], (InstallInputError{"mainInstanceUrl", "MAIN_URL_NOT_ORVANTIS", "not Orvantis."}));
    EXPECT_EQ(f.lines, (std::vector<std::string>{
                           "[input] MAIN instance URL is required for a secondary installation.",
                           "[input] 'main.example.com' is not an absolute URL (expected e.g. http://main.example.com:5005).",
                           "[input] http://127.0.0.1:9 rejected [MAIN_URL_NOT_ORVANTIS]: not Orvantis."}));
    ASSERT_EQ(source.asked.size(), 3u);
    EXPECT_EQ(source.asked[0].second, std::nullopt);
    EXPECT_EQ(source.asked[1].second, std::nullopt);
    EXPECT_EQ(source.asked[2].second, std::optional<std::string>("main.example.com"));

    // The next run: the blank answer takes the offered URL, which the probe accepts.
    Fixture g;
    g.options.IsMainInstance = false;
    g.options.MainInstanceUrl = "http://127.0.0.1:9";
    ScriptedSource again(true, {"", ""});
    std::vector<InstallInputError> none;
    InstallInputResolver::ResolveMainInstanceUrl(g.options, again, none, g.sink, &probe);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(g.options.MainInstanceUrl, "http://127.0.0.1:9");

    // Three blank answers leave the "required" error of the prompted path.
    Fixture h;
    h.options.IsMainInstance = false;
    ScriptedSource blank(true, {"", "", ""});
    std::vector<InstallInputError> required;
    InstallInputResolver::ResolveMainInstanceUrl(h.options, blank, required, h.sink, &probe);
    ASSERT_EQ(required.size(), 1u);
    EXPECT_EQ(required[0], (InstallInputError{"mainInstanceUrl", "MAIN_URL_REQUIRED",
                                              "A secondary installation must be told the MAIN instance URL."}));
}

// The caller takes the host's install lock when it is asked to look for an
// existing install or to plan ports: every question a secondary's run always
// asks, its MAIN's URL included, has been answered by then.
TEST(InstallInputResolver, EveryQuestionComesBeforeTheHostIsLookedAt) {
    Fixture f;
    f.options.IsMainInstance = false;
    ScriptedProbe probe({Accepted()});
    ScriptedSource source(true, {"", "", "Green", "http://127.0.0.1:9"}, {false});
    std::vector<size_t> askedWhenLooked;
    f.with.DetectExisting = [&](const std::string&, const std::string&) {
        askedWhenLooked.push_back(source.asked.size() + source.confirmed.size());
        return std::optional<ExistingInstall>();
    };
    f.with.PlanPorts = [&](Options&, IInstallInputSource&, std::vector<InstallInputError>&, const Support::ProgressSink&) {
        askedWhenLooked.push_back(source.asked.size() + source.confirmed.size());
        return true;
    };
    std::vector<InstallInputError> errors;
    EXPECT_TRUE(InstallInputResolver::Resolve(&f.options, &source, errors, f.sink, false, &probe, f.with));
    ASSERT_EQ(source.asked.size(), 4u);
    EXPECT_EQ(source.asked[3].first, "MAIN instance URL");
    EXPECT_EQ(askedWhenLooked, (std::vector<size_t>{5, 5}));
    EXPECT_EQ(f.options.MainInstanceUrl, "http://127.0.0.1:9");
}

// A question that let the caller's host lock go (PlanAgain) has the existing
// install looked for and the ports planned again: an instance another run
// installed meanwhile is then planned as a reinstall, from the ports accepted
// before. A plan that failed is not done again: the run stops with it.
TEST(InstallInputResolver, WhatAQuestionLetGoIsLookedAtAndPlannedAgain) {
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "a failed plan" : "a plan that succeeded");
        Fixture f;
        ScriptedSource source(false, {}, {});
        f.options.InstanceName = "Red";
        ExistingInstall meanwhile;
        meanwhile.InstanceName = "Red";
        meanwhile.InstallDir = f.options.InstallDir;
        meanwhile.ManifestPath = f.options.InstallDir + "/Setup/instance-Red.json";
        int looked = 0, letGo = 0;
        f.with.DetectExisting = [&](const std::string&, const std::string&) {
            return ++looked == 1 ? std::optional<ExistingInstall>() : std::optional(meanwhile);
        };
        std::vector<std::pair<int, bool>> planned;  // candidate application port, planned as a reinstall
        f.with.PlanPorts = [&](Options& o, IInstallInputSource&, std::vector<InstallInputError>& errors,
                               const Support::ProgressSink&) {
            planned.emplace_back(o.AppPort, o.Framework.OverwriteExisting);
            o.AppPort = 5008;
            if (failing) errors = {{"appPort", "PORT_IN_USE", "taken"}};
            return !failing;
        };
        f.with.PlanAgain = [&] { return ++letGo == 1; };
        std::vector<InstallInputError> errors;
        const bool resolved = InstallInputResolver::Resolve(&f.options, &source, errors, f.sink, false, nullptr, f.with);
        EXPECT_EQ(resolved, !failing);
        if (failing) {
            EXPECT_EQ(planned, (std::vector<std::pair<int, bool>>{{5005, false}}));
            EXPECT_EQ(Fields(errors), (std::vector<std::string>{"appPort/PORT_IN_USE"}));
        } else {
            EXPECT_EQ(planned, (std::vector<std::pair<int, bool>>{{5005, false}, {5008, true}}));
            EXPECT_TRUE(f.Has("[input] " + meanwhile.Describe()));
        }
        EXPECT_FALSE(f.options.Framework.OverwriteExisting);
    }
}

// The search for an existing install and the port plan after it share one
// listing of the service manager's units; a question lets the caller's host
// lock go, so what is planned after its answer lists them again.
TEST(InstallInputResolver, OneListingOfTheUnitsServesALookAtTheHostUntilAQuestion) {
    TestSupport::Sandbox sb;
    sb.RunInNamespace([] {
        using Setup::Platform::Services::ServiceQuery;
        Fixture f;
        f.options.InstanceName = "Red";
        ScriptedSource source(false);
        std::vector<int> listed;  // the listing's lines each time it was read
        auto list = [&] {
            const auto listing = ServiceQuery::ListServiceUnitFiles(std::chrono::seconds(10));
            listed.push_back(static_cast<int>(std::count(listing.StdOut.begin(), listing.StdOut.end(), '\n')));
        };
        f.with.DetectExisting = [&](const std::string&, const std::string&) {
            list();
            return std::optional<ExistingInstall>();
        };
        f.with.PlanPorts = [&](Options&, IInstallInputSource& asked, std::vector<InstallInputError>&,
                               const Support::ProgressSink&) {
            // Another run installs a unit meanwhile.
            std::ofstream("/etc/systemd/system/Orvantis.Blue.WebPortal.service") << "[Service]\n";
            list();
            asked.Ask("Application port", "5005");
            list();
            list();
            return true;
        };
        std::vector<InstallInputError> errors;
        EXPECT_TRUE(InstallInputResolver::Resolve(&f.options, &source, errors, f.sink, false, nullptr, f.with));
        EXPECT_EQ(listed, (std::vector<int>{0, 0, 1, 1}));
        std::ifstream calls(std::string(std::getenv("SETUP_FAKE_STATE")) + "/systemctl/calls.log");
        int asked = 0;
        for (std::string line; std::getline(calls, line);) asked += line.rfind("list-unit-files", 0) == 0;
        EXPECT_EQ(asked, 2);
    });
}

// Names and directories the host cannot carry are refused before anything is
// written: bytes that are not UTF-8, names too long for the files built from
// them or that give unit names the service manager refuses, and relative
// directories (the file system root is refused in the sandboxed runs).
TEST(InstallInputResolver, InputsTheHostCannotCarryAreRefused) {
    const std::pair<std::string, std::string> names[] = {
        {"Caf\xC3\xA9", "would give unit names the service manager refuses"},
        {"Blue\xFF", "not valid UTF-8"},
        {std::string(201, 'a'), "too long"},
    };
    for (const auto& [name, why] : names) {
        Fixture f;
        ScriptedSource source(false);
        std::vector<InstallInputError> errors;
        f.options.InstanceName = name;
        InstallInputResolver::ResolveInstanceName(f.options, source, errors, f.sink, f.with);
        ASSERT_EQ(errors.size(), 1u) << name;
        EXPECT_EQ(errors[0].Code, "INSTANCE_NAME_INVALID");
        EXPECT_NE(errors[0].Message.find(why), std::string::npos) << errors[0].Message;
    }
    {  // The longest name that fits is taken.
        Fixture f;
        ScriptedSource source(false);
        std::vector<InstallInputError> errors;
        f.options.InstanceName = std::string(200, 'a');
        InstallInputResolver::ResolveInstanceName(f.options, source, errors, f.sink, f.with);
        EXPECT_TRUE(errors.empty());
    }

    TempDir temp;
    const std::pair<std::string, std::string> dirs[] = {
        {"opt/orvantis", "Is not an absolute path; give the full path from \"/\"."},
        {"./x", "Is not an absolute path; give the full path from \"/\"."},
        {temp.Path() + "/d\xC0", "Is not valid UTF-8 text; choose a plain path."},
    };
    for (const auto& [dir, reason] : dirs) {
        EXPECT_EQ(InstallInputResolver::ValidateDirectory(dir, {}), reason) << dir;
        Fixture f;
        ScriptedSource source(false);
        std::vector<InstallInputError> errors;
        f.options.InstallDir = dir;
        f.options.InstallDirExplicit = true;
        InstallInputResolver::ResolveInstallDir(f.options, source, errors, f.sink);
        ASSERT_EQ(errors.size(), 1u);
        // The directory is named, unless it is no text.
        EXPECT_EQ(errors[0].Message, Support::Json::IsValidUtf8(dir) ? "Install directory '" + dir + "': " + reason
                                                                     : reason);
    }
    EXPECT_TRUE(fs::is_empty(temp.path));
}
