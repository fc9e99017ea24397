// The front end as an operator and automation meet it: help, JSON lines,
// failure block, log file and exit codes of the built binary.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>

#include "Support/Time.h"
#include "support/Sandbox.h"

using TestSupport::RunResult;
using TestSupport::Sandbox;

namespace {
// The usage text as operators are told it reads, line for line.
const std::string kUsage =
    "Orvantis Setup\n"
    "\n"
    "  setup [options]                 install an instance\n"
    "  setup uninstall --instance <name> [options]\n"
    "\n"
    "Interactive runs ask for: install directory, main/secondary, installation type,\n"
    "instance name and - for a secondary install - the URL of the main installation.\n"
    "Ports are planned; a port is asked for only when the one given or planned is taken.\n"
    "Press Enter to accept the value shown in brackets.\n"
    "\n"
    "Install options\n"
    "  --install-dir <dir>       installation root (default: /opt/orvantis)\n"
    "  --instance-name <name>    instance name (default: Default; required for --secondary)\n"
    "  --main                    this is the MAIN installation (default)\n"
    "  --secondary               satellite installation; needs --instance-name and --main-url\n"
    "  --is-main <true|false>    explicit form of --main / --secondary\n"
    "  --main-url <url>          URL of the MAIN installation (required for --secondary).\n"
    "                            Either the service/gate address (e.g. https://main.example.com:15005)\n"
    "                            or the management UI address; the UI address is resolved to\n"
    "                            the service address and the RESOLVED one is what is stored.\n"
    "  --skip-federation-register\n"
    "                            install without registering this node with its MAIN\n"
    "                            (--secondary only; the node stays invisible in the MAIN console)\n"
    "  --app-bind <address>      address the application service binds to\n"
    "                            (default: 127.0.0.1 for --main, 0.0.0.0 for --secondary, so the\n"
    "                            MAIN can reach this node's gates)\n"
    "  --app-port <n>            application port      (default: 5005)\n"
    "  --workflow-port <n>       workflow port         (default: 5006)\n"
    "  --management-port <n>     management port       (default: 5007)\n"
    "  --time-zone <IANA>        instance display timezone (for example Europe/Berlin)\n"
    "  --locale <BCP47>          instance locale (for example de-DE)\n"
    "  --country <ISO2>          independent ISO 3166-1 alpha-2 country code\n"
    "  --temporal-storage <mode> Utc (new-install default) or ServerLocal\n"
    "  --db-connection <cs>      PostgreSQL connection of this instance's own database\n"
    "                            (Host=...;Database=...;Username=...;Password=...).\n"
    "                            Prefer env ORVANTIS_DB_CONNECTION: a command line is visible\n"
    "                            to every local user. Absent = no database provider written.\n"
    "  --base-url <url>          artifact source; required when not interactive\n"
    "  \n"
    "  --force                   reinstall over an existing installation\n"
    "  --json                    machine-readable JSONL output (implies non-interactive)\n"
    "  --help, -h                show this text\n"
    "\n"
    "Advanced\n"
    "  --mode dev|test|prod      runtime endpoint defaults (default: prod)\n"
    "  --environment <name>      installation type: Production (default) | Test | Development.\n"
    "                            Interactive runs are ASKED; without the flag a non-interactive\n"
    "                            run installs a PRODUCTION instance and says so before starting.\n"
    "  --offline / --online      use a local payload / require the Store\n"
    "  --payload <zip>           offline payload archive\n"
    "  --template <dir>          seed from a reference instance instead of downloading\n"
    "  --seed-root <dir>         reference tree the base apps are seeded from\n"
    "  --web-port <n>            public web front-end port (default: 80)\n"
    "  --iis                     publish the public portal through IIS (Windows).\n"
    "                            Off by default: without it the install does not\n"
    "                            touch IIS. The management console never needs it.\n"
    "  --web-server none|nginx   reverse proxy in front of the portal (Linux/macOS).\n"
    "                            Default: nginx on Linux; none on macOS (workstation profile:\n"
    "                            console and portal on their loopback ports). nginx on macOS\n"
    "                            is the server profile and requires Homebrew nginx.\n"
    "  --service-user <name>     account the services run as (Linux/macOS). Default: orvantis\n"
    "                            on Linux; on macOS the invoking user ($SUDO_USER) for the\n"
    "                            workstation profile, _orvantis for the server profile.\n"
    "  --version <ver>           artifact version (default: 1.0.0)\n"
    "  --skip-services           do not register services (no elevation required)\n"
    "  --host-wait <seconds>     installs on one host take turns: how long to wait while another\n"
    "                            install runs (default: as long as it runs)\n"
    "\n"
    "Uninstall options\n"
    "  --instance <name>         instance to remove (required)\n"
    "  --install-dir <dir>       installation root\n"
    "  --delete-files            also delete the instance files\n"
    "  --remove-web-site         also remove the reverse-proxy / IIS site\n"
    "  --remove-polkit-rule      also remove the polkit rule (Linux) / the instance's\n"
    "                            sudoers rule (macOS)\n"
    "  --remove-user             also remove the service account\n"
    "  --all                     everything above\n"
    "  --dry-run                 print the plan without changing anything\n"
    "  --yes                     do not ask for confirmation\n"
    "\n"
    "Exit codes: 0 success, 1 install failed, 2 usage or input error.\n";

// A log line is a UTC timestamp with exactly seven fractional-second digits and a trailing Z, then
// an upper-case level in brackets, then any text. A timestamp with three fractional digits or with
// an offset instead of Z does not match, so the test fails on it.
const std::regex kLogLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z \[[A-Z]+\] .*)");

// The exit code that belongs to each result code of the install command.
int ExitFor(const std::string& code) {
    // The table is built once, on first use. Any result code not listed here maps to 2, the usage
    // or input error exit code in the usage text, so a new failure code counts as exit 2 until it
    // is added.
    static const std::map<std::string, int> table = {
        {"OK", 0}, {"INSTALL_ERROR", 1}, {"UNEXPECTED_ERROR", 1}};
    auto it = table.find(code);
    return it == table.end() ? 2 : it->second;
}

// Stdout may mix log lines with JSON records, and no other kind of line is allowed. A JSON line
// must also be pure ASCII, so any non-ASCII text has to reach it escaped.
void ExpectEveryLineIsJsonOrLog(const RunResult& r) {
    for (auto& line : r.StdoutLines()) {
        // Requiring a leading '{' keeps a bare JSON value such as a number or string from counting
        // as a record. accept only validates the text and does not throw on bad input.
        bool json = !line.empty() && line[0] == '{' && nlohmann::json::accept(line);
        EXPECT_TRUE(json || std::regex_match(line, kLogLine)) << "stray line: " << line;
        if (json) {
            // Each byte is read as unsigned char, so any byte of a multi-byte UTF-8 sequence is
            // 0x80 or above and fails here instead of reading as negative.
            for (unsigned char c : line) EXPECT_LT(c, 0x80) << "non-ASCII in JSON line: " << line;
        }
    }
}
}  // namespace

// Help is recognised at any position and in any case: "-H", "help" given as the value of
// --instance-name, and "HELP" after uninstall. Each must print exactly the usage text, exit 0 and
// write nothing to stderr.
TEST(FrontEnd, HelpWordsPrintTheUsageAloneAndOtherRunsStartWithTheStartLine) {
    Sandbox sb;
    const std::vector<std::vector<std::string>> helps = {
        {"--help"}, {"-H"}, {"--instance-name", "help"}, {"uninstall", "HELP"}};
    for (const auto& args : helps) {
        auto r = sb.Run(args);
        EXPECT_EQ(r.ExitCode, 0) << args[0];
        EXPECT_EQ(r.Stdout, kUsage) << args[0];
        EXPECT_EQ(r.Stderr, "");
    }
    // Asking for help starts no log.
    auto logs = std::filesystem::path(sb.BinDir()) / "logs";
    // This check comes before any non-help run in this sandbox. Made later, it could not show that
    // the help runs created no log directory.
    EXPECT_FALSE(std::filesystem::exists(logs));

    // Both a plain run and a JSON run must open stdout with the start log line. This is why log
    // lines are allowed among the JSON records.
    const std::vector<std::vector<std::string>> runs = {{}, {"--json"}};
    for (const auto& args : runs) {
        auto r = sb.Run(args);
        // The assertion stops the test when the run printed no complete line. Without it, there
        // would be nothing to match as a first line.
        auto nl = r.Stdout.find('\n');
        ASSERT_NE(nl, std::string::npos);
        auto first = r.Stdout.substr(0, nl);
        EXPECT_TRUE(std::regex_match(first, kLogLine)) << first;
        EXPECT_TRUE(first.ends_with(" [INFO] Bootstrapper started")) << first;
    }
    // Only the two non-help runs can have created the directory. Each log file name must be setup-
    // followed by eight digits.
    ASSERT_TRUE(std::filesystem::is_directory(logs));
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(logs)) {
        auto name = e.path().filename().string();
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(setup-\d{8}\.log)"))) << name;
        // Masking with others_read leaves none only when users outside the owner and group cannot
        // read the daily log.
        EXPECT_EQ(std::filesystem::status(e.path()).permissions() & std::filesystem::perms::others_read,
                  std::filesystem::perms::none);
        auto text = TestSupport::ReadWholeFile(e.path());
        // All runs of the day append to one file, each starting with its start line.
        size_t starts = 0;
        // Stepping one past each hit keeps the same start line from being counted twice. Including
        // the newline counts only whole start lines. Both runs must have appended to this one
        // file.
        for (size_t p = 0; (p = text.find("[INFO] Bootstrapper started\n", p)) != std::string::npos; ++p) ++starts;
        EXPECT_EQ(starts, runs.size());
        ++files;
    }
    // Exactly one file means the runs shared the day's log instead of each making its own.
    EXPECT_EQ(files, 1);
}

TEST(FrontEnd, JsonRunEndsWithOneCompleteResultRecord) {
    Sandbox sb;
    auto r = sb.Run({"--json"});
    ExpectEveryLineIsJsonOrLog(r);
    // In an empty sandbox the JSON run fails. Its last object must be the result record, and the
    // assertion guards back() on an empty list.
    auto objects = r.JsonObjects();
    ASSERT_FALSE(objects.empty());
    auto result = objects.back();
    std::vector<std::string> keys;
    // Keys are collected in the order the object yields them. A missing, extra, renamed or
    // reordered field among the eleven fails the comparison.
    for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "code", "correlationId", "error", "data", "isMain", "ports",
                                              "mainInstanceUrl", "failureCode", "federationStatus", "meta"}));
    int results = 0;
    // Only the result record may carry "success", so every progress object printed before it must
    // leave that key out.
    for (auto& o : objects) results += o.contains("success") ? 1 : 0;
    EXPECT_EQ(results, 1);
    EXPECT_FALSE(result["success"].get<bool>());
    EXPECT_TRUE(result["data"].is_null());
    // The exit code is checked against the table for whatever code the record reports, not against
    // a fixed number.
    EXPECT_EQ(r.ExitCode, ExitFor(result["code"].get<std::string>())) << r.Stdout;
    EXPECT_EQ(result["meta"]["service"], "Setup.Bootstrapper");
    // The timestamp must state its UTC offset as +00:00 rather than Z, unlike the log lines.
    EXPECT_TRUE(result["meta"]["timestamp"].get<std::string>().ends_with("+00:00"));
    // Thirty-six is the length of a hyphenated UUID text. Only the length is checked.
    EXPECT_EQ(result["correlationId"].get<std::string>().size(), 36u);
    EXPECT_EQ(r.Stderr, "") << "JSON mode writes no failure block";
}

TEST(FrontEnd, TerminalRunWritesTheFailureBlockAndNoJson) {
    Sandbox sb;
    // A terminal run with no arguments fails, prints no JSON records and writes its explanation to
    // stderr.
    auto r = sb.Run({});
    EXPECT_NE(r.ExitCode, 0);
    EXPECT_TRUE(r.JsonObjects().empty());
    // rfind with position 0 can only match at the start, so this is a starts-with test. The block
    // begins with an empty line, then the reason line.
    EXPECT_EQ(r.Stderr.rfind("\nSetup could not continue.\n  reason : ", 0), 0u) << r.Stderr;
    EXPECT_NE(r.Stderr.find("\n  code   : "), std::string::npos);
    // The details line points into the binary's own logs directory at the daily file. Its date
    // part is not checked here; the ending is checked on the next line.
    EXPECT_NE(r.Stderr.find("\n  details: " + sb.BinDir() + "/logs/setup-"), std::string::npos) << r.Stderr;
    // The block closes with the log file name and one empty line.
    EXPECT_TRUE(r.Stderr.ends_with(".log\n\n")) << r.Stderr;
}

TEST(FrontEnd, JsonThenUninstallRunsTheInstallCommand) {
    Sandbox sb;
    // "uninstall" is the value of --json here, not the command.
    auto r = sb.Run({"--json", "uninstall"});
    auto result = r.Result();
    ASSERT_TRUE(result.has_value()) << r.Stdout;
    auto code = (*result)["code"].get<std::string>();
    // Uninstall result codes contain "UNINSTALL", as UNINSTALL_INTERRUPTED does, so a code without
    // it shows the install command ran.
    EXPECT_EQ(code.find("UNINSTALL"), std::string::npos) << code;
}

TEST(FrontEnd, LoggerThatCannotStartIsReportedOnceAndTheRunGoesOn) {
    Sandbox sb;
    // A file where the "logs" directory must go: the logger cannot start.
    std::ofstream(sb.BinDir() + "/logs") << "not a directory";
    auto r = sb.Run({"--json"});
    // Even without a logger, the run still reaches its result record.
    ASSERT_TRUE(r.Result().has_value()) << "the run ends with its own record";
    EXPECT_EQ(r.ExitCode, ExitFor((*r.Result())["code"].get<std::string>())) << r.Stdout << r.Stderr;
    // Stderr must hold exactly one line. It names the file the binary tried, rebuilt from today's
    // UTC date, gives the system's reason in parentheses, and says the run continues.
    EXPECT_EQ(r.Stderr, "setup: the daily log " + sb.BinDir() + "/logs/setup-" + Support::Time::FormatUtc("%Y%m%d") +
                            ".log cannot be written (Not a directory); this run goes on without it.\n");
}

TEST(FrontEnd, LogFileIsNeverWrittenThroughALink) {
    Sandbox sb;
    std::filesystem::create_directories(sb.BinDir() + "/logs");
    auto victim = sb.Root() + "/victim";
    std::ofstream(victim) << "keep";
    // The link must carry the same UTC day as the binary's file name, or the binary would open a
    // different file and the test would prove nothing.
    auto today = Support::Time::FormatUtc("%Y%m%d");
    std::filesystem::create_symlink(victim, sb.BinDir() + "/logs/setup-" + today + ".log");
    auto r = sb.Run({"--json"});
    // The link target still reads "keep", so the binary did not write through the link.
    EXPECT_EQ(TestSupport::ReadWholeFile(victim), "keep");
    EXPECT_TRUE(r.Result()) << r.Stdout;
    // Refused once, reported once; the run goes on without the file.
    size_t shown = 0;
    // Searching again from one past each match counts every report. Exactly one means the refusal
    // was neither repeated nor silent.
    for (size_t at = r.Stderr.find("cannot be written ("); at != std::string::npos;
         at = r.Stderr.find("cannot be written (", at + 1))
        ++shown;
    EXPECT_EQ(shown, 1u) << r.Stderr;
}
