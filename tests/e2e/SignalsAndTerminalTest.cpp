// The built binary interrupted by the operator, and the uninstall script
// sharing the operator's terminal, inside the sandbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "BinaryRun.h"
#include "support/FakeMainServer.h"

using SetupTests::BinaryCopy;
using SetupTests::ResultRecord;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
}  // namespace

// A signal that arrives while no child runs (here: while the MAIN is asked
// for its identity) still ends the run with its failure record and log line,
// and the exit code of the signal.
TEST(Signals, InterruptWithNoChildRunningEndsWithTheFailureRecord) {
    const std::pair<std::string, int> signals[] = {{"INT", 130}, {"TERM", 143}};
    for (const auto& [name, exitCode] : signals) {
        SCOPED_TRACE(name);
        Setup::Tests::FakeMainServer main(Setup::Tests::FakeMainOptions::TimingOut(20s));
        BinaryCopy copy;
        const std::string go = copy.Root() + "/go";
        // The shell starts setup, waits for the word and signals it.
        const std::vector<std::string> prefix = {
            "/bin/sh", "-c",
            "\"$@\" & p=$!; while [ ! -e '" + go + "' ]; do sleep 0.05; done; kill -" + name + " $p; wait $p",
            "sh"};
        SetupTests::RunResult r;
        std::thread run([&] {
            r = copy.Run({"--json", "--accept-eula", "--skip-services", "--telemetry-disable", "--base-url",
                          "http://127.0.0.1:9", "--install-dir", copy.InstallDir(), "--secondary", "--instance-name",
                          "Blue", "--main-url", main.BaseUrl()},
                         {}, "", prefix);
        });
        for (int i = 0; i < 400 && main.IdentityRequests() == 0; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_GT(main.IdentityRequests(), 0u);
        std::ofstream(go) << "go";
        run.join();

        EXPECT_EQ(r.ExitCode, exitCode) << r.Out << r.Err;
        auto record = ResultRecord(r.Out);
        ASSERT_TRUE(record.has_value()) << r.Out;
        EXPECT_EQ((*record)["success"], false);
        EXPECT_EQ((*record)["code"], "INSTALL_INTERRUPTED");
        EXPECT_NE(copy.LogText().find("[ERROR] The install was interrupted by signal"), std::string::npos)
            << copy.LogText();
    }
}

// The uninstall script runs in the terminal's foreground process group: it
// can ask the operator and read the answer instead of being stopped.
TEST(TerminalUninstall, ScriptOwnsTheTerminalWhileItRuns) {
    BinaryCopy copy;
    copy.WriteFile(copy.InstallDir() + "/Services/Application Service/Scripts/uninstall-instance.sh",
                   "read -r _ _ _ _ pgrp _ _ tpgid _ < /proc/$$/stat\n"
                   "if [ \"$pgrp\" = \"$tpgid\" ]; then echo 'group: foreground'; else echo 'group: background'; fi\n"
                   "printf 'bell\\007 clear\\033[2J\\n'\n"
                   "echo 'Type the word:'\n"
                   "read -r word\n"
                   "echo \"script read: $word\"\n");
    auto r = copy.RunOnTerminal({"uninstall", "--instance", "Default", "--install-dir", copy.InstallDir()},
                                {{"Type the word:", "orange"}});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_NE(r.Out.find("group: foreground"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("script read: orange"), std::string::npos) << r.Out;
    // What the script prints reaches the terminal with its control characters escaped.
    EXPECT_NE(r.Out.find("bell\\x07 clear\\x1B[2J"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find_first_of("\x07"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Uninstall complete"), std::string::npos) << r.Out;
}
