// The install road's progress wrappers: the per-install log and the
// manifest checkpoint on service-registration lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <thread>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "Setup.Core/Services/InstallLogTee.h"
#include "Setup.Core/Services/ManifestCheckpointProgress.h"
#include "support/TempDir.h"
#include "Support/AtomicFile.h"
#include "Support/Text.h"
#include "Support/Time.h"

using namespace Setup::Core::Services;
namespace fs = std::filesystem;

namespace {

// Compiles the pattern afresh on each call and frees both the compiled code and the match data
// before returning. A non-negative pcre2_match result means a match was found, so anchors in the
// pattern decide whether the whole subject must match.
bool Matches(const std::string& pattern, const std::string& subject) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED, 0, &err, &offset,
                               nullptr);
    auto* data = pcre2_match_data_create_from_pattern(code, nullptr);
    // The length is passed as subject.size(), so matching runs over the string's bytes rather than
    // stopping at a terminator.
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.c_str()), subject.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    pcre2_code_free(code);
    return rc >= 0;
}

// Drops one trailing empty piece, so a log whose last line ends in a newline gives no phantom
// extra entry, and a three-line log yields exactly three strings.
std::vector<std::string> LogLines(const std::string& path) {
    auto lines = Support::Text::Split(Support::ReadFile(path), '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace

// The tee hands every reported line to the inner sink unchanged, including an empty one, and
// appends it to a log under dir/Logs. The log's name is fixed at Wrap, but the file gets no
// content until the first line is reported.
TEST(InstallLogTee, ForwardsFirstAndLogsEveryLineWithItsTime) {
    TempDir dir;
    std::vector<std::string> forwarded;
    auto tee = InstallLogTee::Wrap([&](const std::string& l) { forwarded.push_back(l); }, dir.Path());
    const auto path = tee->LogPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(fs::path(path).parent_path(), dir / "Logs");
    // The file name must be eight digits, a dash and six digits between the fixed prefix and
    // ".log", with nothing else around them.
    EXPECT_TRUE(Matches(R"(^setup-install-\d{8}-\d{6}\.log$)", fs::path(path).filename().string())) << path;
    EXPECT_TRUE(LogLines(path).empty());  // nothing written at Wrap

    auto sink = tee->AsSink();
    sink("[svc] registered Orvantis.Default.WebPortal");
    sink("");
    sink("Install manifest written (partial) -> /x");
    EXPECT_EQ(forwarded, (std::vector<std::string>{"[svc] registered Orvantis.Default.WebPortal", "",
                                                   "Install manifest written (partial) -> /x"}));
    auto lines = LogLines(path);
    ASSERT_EQ(lines.size(), 3u);
    // Every log line opens with a millisecond timestamp and two spaces. That is why the empty
    // reported line still appears, as a stamp alone on its line.
    const std::string stamp = R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  )";
    EXPECT_TRUE(Matches(stamp + R"(\[svc\] registered Orvantis\.Default\.WebPortal$)", lines[0])) << lines[0];
    EXPECT_TRUE(Matches(stamp + "$", lines[1])) << lines[1];
    EXPECT_TRUE(Matches(stamp + "Install manifest written", lines[2])) << lines[2];

    // Failure messages end up here: not readable by others.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits; 0640 is owner read-write, group read,
    // nothing for the rest.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Without an inner sink lines are still logged.
    auto bare = InstallLogTee::Wrap(nullptr, dir.Path());
    // With a null inner sink, Report still appends, so the last log line ends with the two
    // separating spaces and the text.
    bare->Report("alone");
    EXPECT_TRUE(LogLines(bare->LogPath()).back().ends_with("  alone"));
}

// The run's outcome is the log's last line: lines reported after it (from
// another thread, say) are only passed on, and a second outcome is dropped.
TEST(InstallLogTee, TheOutcomeIsTheLastLine) {
    TempDir dir;
    std::vector<std::string> forwarded;
    auto tee = InstallLogTee::Wrap([&](const std::string& l) { forwarded.push_back(l); }, dir.Path());
    tee->Report("working");
    // Close writes its outcome to the log only; the forwarded list checked below never contains
    // it.
    tee->Close("=== Install end: INSTALL_ERROR - SETUP-E006: no payload ===");
    // After Close, this line reaches the inner sink but is not appended to the log.
    tee->Report("late");
    tee->Close("=== Install end: INSTALL_INTERRUPTED ===");
    EXPECT_EQ(forwarded, (std::vector<std::string>{"working", "late"}));
    const auto lines = LogLines(tee->LogPath());
    // Only "working" and the first outcome are in the log; neither "late" nor the second Close
    // left a line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with("  === Install end: INSTALL_ERROR - SETUP-E006: no payload ===")) << lines[1];
}

TEST(InstallLogTee, WithoutAUsableLogOnlyForwards) {
    TempDir dir;
    int forwarded = 0;
    auto count = [&](const std::string&) { ++forwarded; };

    // A base directory of only whitespace counts as unusable, leaving LogPath empty.
    auto blank = InstallLogTee::Wrap(count, "  ");
    blank->Report("a");
    EXPECT_TRUE(blank->LogPath().empty());

    // A regular file named Logs makes it impossible to create the log directory at that path.
    std::ofstream(dir / "Logs") << "a file where the directory should be";
    auto noDir = InstallLogTee::Wrap(count, dir.Path());
    noDir->Report("b");
    EXPECT_TRUE(noDir->LogPath().empty());
    // Both wrappers still forwarded their single line, so the counter reaches two even with no
    // log.
    EXPECT_EQ(forwarded, 2);
}

// Each of the next four timestamped names is occupied in advance, either by a symlink to target or
// by an empty file owned by uid 1234 with mode 0666. The tee must open none of them: LogPath ends
// up empty, target still reads "keep", and the planted files stay empty.
TEST(InstallLogTee, NeverWritesIntoAPlantedLinkOrSomeoneElsesFile) {
    for (bool link : {true, false}) {
        SCOPED_TRACE(link ? "link" : "file of another user");
        TempDir dir;
        fs::create_directories(dir / "Logs");
        const auto target = (dir / "target").string();
        std::ofstream(target) << "keep";
        // Planted in the place of the log names of the next few seconds.
        auto now = Support::Time::Clock::now();
        std::vector<std::string> planted;
        // Four consecutive seconds leave room for the clock to move on between planting and the
        // Wrap call below.
        for (int s = 0; s < 4; ++s) {
            auto name = "setup-install-" +
                        Support::Time::FormatUtc("%Y%m%d-%H%M%S", now + std::chrono::seconds(s)) + ".log";
            planted.push_back((dir / "Logs" / name).string());
            if (link) {
                fs::create_symlink(target, planted.back());
            } else {
                std::ofstream(planted.back()) << "";
                // Giving the file another owner needs the privilege to chown; the ASSERT ends this
                // case if that call fails.
                ASSERT_EQ(::chown(planted.back().c_str(), 1234, 1234), 0);
                ::chmod(planted.back().c_str(), 0666);
            }
        }
        auto tee = InstallLogTee::Wrap(nullptr, dir.Path());
        tee->Report("[warn] something failed");
        // An empty LogPath shows no log was opened, rather than another name being picked.
        EXPECT_TRUE(tee->LogPath().empty());
        EXPECT_EQ(Support::ReadFile(target), "keep");
        if (!link) {
            for (auto& p : planted) EXPECT_EQ(Support::ReadFile(p), "");
        }
    }
}

// Two tees made in the same second share one timestamped name. The second appends to that file
// instead of truncating it. Up to three attempts are made because a pair may straddle a second
// boundary, and the test fails only if every pair did.
TEST(InstallLogTee, TwoInstallsInOneSecondAppendToOneLog) {
    TempDir dir;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto first = InstallLogTee::Wrap(nullptr, dir.Path());
        auto second = InstallLogTee::Wrap(nullptr, dir.Path());
        if (first->LogPath() != second->LogPath()) continue;  // crossed a second
        first->Report("one");
        second->Report("two");
        auto lines = LogLines(first->LogPath());
        ASSERT_GE(lines.size(), 2u);
        // "one" being second to last shows the second tee's opening did not wipe the first tee's
        // line.
        EXPECT_TRUE(lines[lines.size() - 2].ends_with("  one"));
        EXPECT_TRUE(lines.back().ends_with("  two"));
        return;
    }
    FAIL() << "no two tees made within one second";
}

// The cases fit a case-sensitive test at the very start of the line for "[svc] " with its space,
// or for "[host] create:". So a leading blank, an uppercase tag, a missing space or another host
// verb triggers nothing. Every line is forwarded whether or not it triggers, and the static
// IsRegistrationEvent gives the same verdict as the sink.
TEST(ManifestCheckpointProgress, RegistrationLinesTriggerCheckpoints) {
    struct Case {
        const char* line;
        bool triggers;
    };
    for (const auto& c : std::vector<Case>{{"[svc] registered Orvantis.Default.WebPortal", true},
                                           {"[svc] starting Orvantis.Default.WebPortal", true},
                                           {"[svc] NOT registering/starting x", true},
                                           {"[host] create: /etc/Orvantis/appsettings.json", true},
                                           {"[host] create:", true},
                                           {"[SVC] registered x", false},
                                           {"[svc][prereq] UNMET: x", false},
                                           {"[svc]registered", false},
                                           {" [svc] registered", false},
                                           {"[host] delete: x", false},
                                           {"[host] restart: x", false},
                                           {"[host] Create: x", false},
                                           {"", false}}) {
        int checkpoints = 0;
        std::vector<std::string> forwarded;
        auto wrapper = std::make_shared<ManifestCheckpointProgress>(
            [&](const std::string& l) { forwarded.push_back(l); }, [&] { ++checkpoints; });
        wrapper->AsSink()(c.line);
        EXPECT_EQ(checkpoints, c.triggers ? 1 : 0) << c.line;
        EXPECT_EQ(forwarded, std::vector<std::string>{c.line});
        EXPECT_EQ(ManifestCheckpointProgress::IsRegistrationEvent(c.line), c.triggers);
    }
}

// While a checkpoint is running, another triggering line is still forwarded but starts no
// checkpoint of its own. A checkpoint that throws is absorbed by Report and does not leave the
// wrapper busy.
TEST(ManifestCheckpointProgress, BusyDropsLinesAndAFailureFreesIt) {
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    std::atomic<int> checkpoints{0};
    bool fail = false;
    std::atomic<int> forwarded{0};
    // The first checkpoint signals entered and then blocks on the shared future, keeping the
    // wrapper busy until release is set.
    ManifestCheckpointProgress wrapper([&](const std::string&) { ++forwarded; }, [&] {
        if (++checkpoints == 1) {
            entered.set_value();
            releaseFuture.wait();
        }
        if (fail) throw std::runtime_error("disk full");
    });

    // A is reported on its own thread so the main thread can report B while A's checkpoint is
    // blocked.
    std::thread first([&] { wrapper.Report("[svc] registered A"); });
    entered.get_future().wait();
    wrapper.Report("[svc] registered B");  // arrives while the first runs
    release.set_value();
    first.join();
    // Only A's checkpoint ran: B's was dropped, not queued to run after release, yet B was still
    // forwarded.
    EXPECT_EQ(checkpoints, 1);
    EXPECT_EQ(forwarded, 2);

    fail = true;
    wrapper.Report("[svc] start C");  // fails, silently
    wrapper.Report("[svc] started C");
    // Both C lines ran a checkpoint, counts two and three, even though the first one threw; the
    // counter is bumped before the throw, so three proves both were invoked.
    EXPECT_EQ(checkpoints, 3);
}
