/*
 * Tests for InstancePoolRouter. Helpers build a payload tree and an optional backup of the
 * previous install under a temporary directory, run DeployHostDir into a host directory, and check
 * the result in four places: the host's bytes, modes and owners, the placement rows returned, and
 * the log lines gathered through the callback. Each deploy test uses a fresh Deploy fixture. The
 * remaining tests cover argument checks, the small helpers, and the ledger. For the ledger they
 * check its exact JSON text, the file WriteLedger writes, and how rows with the same target
 * collapse.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <system_error>
#include <tuple>

#include "Orvantis.Common/InstanceLayout/InstancePoolRouter.h"
#include "Support/Json.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace Orvantis::Common::InstanceLayout;

namespace {

// Writes content in binary, creating parent directories first. The chmod comes after the write, so
// the mode passed in is what ends up on disk. The temporary ofstream is closed at the end of its
// statement, so the bytes are flushed before the mode changes.
void Put(const fs::path& path, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
}

// Reads the whole file as raw bytes. The comparisons below depend on the exact content, so no
// text-mode translation is wanted.
std::string Get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the permission
// bits and the setuid, setgid and sticky bits, and drops the file-type bits. If lstat fails, the
// zeroed struct makes the result 0.
mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

using Tree = std::map<std::string, std::string>;  // relative path -> bytes

// A preserved file's mode as the previous install left it, and as the
// deploy must leave it (its own read bits, never writable by others).
struct KeptMode {
    // For web.config, Before 0664 becomes After 0644: the deploy drops write access for the group.
    // The other two entries keep their mode unchanged.
    mode_t Before, After;
};
// All three names match IsPreservedConfigFile, so every entry is one the deploy must keep from the
// backup.
const std::map<std::string, KeptMode> kConfigModes = {
    {"appsettings.json", {0640, 0640}}, {"web.config", {0664, 0644}}, {"appsettings.Development.json", {0600, 0600}}};
// Run chowns the backup's config files to this uid and gid and expects chown to return 0. The
// suite therefore needs the right to give files away to another owner.
constexpr uid_t kAccountUid = 4321;
constexpr gid_t kAccountGid = 4322;

// The preserved files below dir hold previous bytes with the mode kConfigModes
// gives and the account's owner.
void ExpectPrivateConfig(const fs::path& dir) {
    // SCOPED_TRACE adds the file name to any failure. An ASSERT here returns only from this
    // helper, so the calling test still goes on to its later checks.
    for (const auto& [rel, mode] : kConfigModes) {
        SCOPED_TRACE(rel);
        struct stat st {};
        ASSERT_EQ(::lstat((dir / rel).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode.After);
        EXPECT_EQ(st.st_uid, kAccountUid);
        EXPECT_EQ(st.st_gid, kAccountGid);
    }
}

// Fixture for one deploy. It holds one temporary directory with payload, backup and host below it,
// plus the log lines and ledger rows from the last run.
struct Deploy {
    TempDir dir;
    std::vector<std::string> lines;
    PoolLedgerRows rows;
    fs::path Payload() const { return dir / "payload"; }
    fs::path Backup() const { return dir / "backup"; }
    fs::path Host() const { return dir / "host"; }

    // Lays out both trees, gives the backup's config files their Before mode and the account as
    // owner, and then deploys with release v1.02.3. An empty backup map passes an empty backup
    // path, which the fresh-install test shows produces no "restored" line.
    void Run(const Tree& backup, const Tree& payload, const std::string& category, bool purge) {
        for (const auto& [rel, bytes] : payload) Put(Payload() / rel, bytes);
        // Creates the payload directory after writing its files, so an empty payload map still
        // leaves the directory in place. A missing payload makes DeployHostDir throw
        // std::system_error.
        fs::create_directories(Payload());
        for (const auto& [rel, bytes] : backup) Put(Backup() / rel, bytes);
        // Runs after Put, so each listed config file's 0644 default is replaced by its Before
        // mode. Files absent from this backup are skipped.
        for (const auto& [rel, mode] : kConfigModes)
            if (backup.count(rel)) {
                ::chmod((Backup() / rel).c_str(), mode.Before);
                EXPECT_EQ(::chown((Backup() / rel).c_str(), kAccountUid, kAccountGid), 0);
            }
        rows = InstancePoolRouter::DeployHostDir(Payload().string(), Host().string(),
                                                 backup.empty() ? "" : Backup().string(), category, "v1.02.3",
                                                 [&](const std::string& l) { lines.push_back(l); }, purge);
    }
    // Returns the first row whose File matches, or nullptr if none does. The pointer refers into
    // rows and becomes invalid once rows is reassigned.
    const PoolPlacement* Row(const std::string& file) const {
        for (const auto& r : rows)
            if (r.File == file) return &r;
        return nullptr;
    }
    // Substring match against every logged line, so a check can target part of a line.
    bool Saw(const std::string& text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

}  // namespace

// One table over the overlay: what survives, what the payload replaces and
// what is purged, per category. Preserved files keep their owner and mode
// (a 0640 one is never readable by others), right after the deploy and in what a reinstall that
// fails part-way leaves.
TEST(InstancePoolRouterTest, DeployHostDirOverlay) {
    // A.config and a.config differ only in case, and so do foo.dll here and Foo.dll in the
    // payload. Names are compared case-sensitively, which makes foo.dll a stale file rather than
    // the payload's Foo.dll.
    const Tree previous = {{"appsettings.json", "edited"},
                           {"web.config", "<edited/>"},
                           {"appsettings.Development.json", "dev"},
                           {"MyService.runtimeconfig.json", "old-runtime"},
                           {"A.config", "upper"},
                           {"a.config", "lower"},
                           {"Old.dll", "old"},
                           {"Old.pdb", "old"},
                           {"foo.dll", "stale twin"},
                           {"notes.txt", "keep"},
                           {"sub/Gone.dll", "old"}};
    // Six files. MyService.runtimeconfig.json is not a preserved config name, so the payload's
    // version replaces the old one.
    const Tree payload = {{"appsettings.json", "shipped"},
                          {"web.config", "<shipped/>"},
                          {"MyService.runtimeconfig.json", "new-runtime"},
                          {"A.config", "shipped"},
                          {"Foo.dll", "new"},
                          {"sub/B.dll", "b"}};
    struct Case {
        const char* name;
        std::string category;
        bool purge;
    };
    // Only the ApplicationService case purges, which is why the purge summary below names that
    // category outright.
    for (const Case& c : {Case{"app", "ApplicationService", true}, Case{"workflow", "WorkflowService", false},
                          Case{"web", "Web", false}}) {
        SCOPED_TRACE(c.name);
        Deploy d;
        d.Run(previous, payload, c.category, c.purge);
        const auto host = d.Host();
        EXPECT_EQ(Get(host / "appsettings.json"), "edited");
        EXPECT_EQ(Get(host / "web.config"), "<edited/>");
        EXPECT_EQ(Get(host / "appsettings.Development.json"), "dev");
        EXPECT_EQ(Get(host / "MyService.runtimeconfig.json"), "new-runtime");
        EXPECT_EQ(Get(host / "A.config"), "upper");
        EXPECT_EQ(Get(host / "a.config"), "lower");
        EXPECT_EQ(Get(host / "Foo.dll"), "new");
        EXPECT_EQ(Get(host / "sub/B.dll"), "b");
        EXPECT_EQ(Get(host / "notes.txt"), "keep");
        for (const char* stale : {"Old.dll", "Old.pdb", "foo.dll", "sub/Gone.dll"}) {
            SCOPED_TRACE(stale);
            // symlink_status tests whether the path itself is present, without following a link.
            EXPECT_EQ(fs::exists(fs::symlink_status(host / stale)), !c.purge);
            ASSERT_NE(d.Row(stale), nullptr);
            // Without purge, a stale file is still recorded as Added, and its flag marks it as
            // retained from the previous install.
            EXPECT_EQ(d.Row(stale)->Action, c.purge ? PlacementAction::Removed : PlacementAction::Added);
            EXPECT_EQ(d.Row(stale)->Flag().value_or(""), c.purge ? "purged-not-in-payload" : "retained-not-in-payload");
        }
        EXPECT_EQ(d.Row("notes.txt")->Flag().value_or(""), "retained-not-in-payload");
        EXPECT_EQ(d.Row("Foo.dll")->Action, PlacementAction::Added);
        EXPECT_FALSE(d.Row("Foo.dll")->Flag().has_value());
        EXPECT_EQ(d.Row("sub/B.dll")->Target(), (host / "sub/B.dll").string());
        EXPECT_EQ(d.Row("sub/B.dll")->Category(), c.category);
        EXPECT_EQ(d.Row("sub/B.dll")->Release(), "v1.02.3");
        // Everything in the backup stays as it was.
        EXPECT_EQ(Get(d.Backup() / "Old.dll"), "old");
        // The restore line appears only when a backup path is given.
        EXPECT_TRUE(d.Saw("deploy[" + c.category + "]: restored "));
        // Seven old names are absent from the payload: appsettings.Development.json, a.config,
        // Old.dll, Old.pdb, foo.dll, notes.txt and sub/Gone.dll. With purge, four are removed and
        // three are kept. Five config files are preserved: appsettings.json, web.config,
        // appsettings.Development.json, A.config and a.config.
        EXPECT_TRUE(d.Saw(c.purge ? "deploy[ApplicationService]: 6 from payload, 3 retained from the previous install, "
                                    "4 purged (not in payload), 5 config file(s) preserved, 0 executable mode(s) carried"
                                  : "6 from payload, 7 retained from the previous install, 0 purged (not in payload), "
                                    "5 config file(s) preserved"));
        ExpectPrivateConfig(host);

        // A reinstall over this one, refused half-way (a payload file where
        // the host holds a directory): the restored base stays private.
        fs::create_directories(host / "0-first");
        Put(d.dir / "payload2/0-first", "file");
        const fs::path reinstall = d.dir / "reinstall";
        // The throw comes after the backup has already been restored into reinstall. The checks
        // below find the restored files there, with private modes and the account as owner.
        EXPECT_THROW(InstancePoolRouter::DeployHostDir((d.dir / "payload2").string(), reinstall.string(), host.string(),
                                                       c.category, "v1.02.4", {}, c.purge),
                     std::exception);
        EXPECT_EQ(Get(reinstall / "appsettings.json"), "edited");
        ExpectPrivateConfig(reinstall);
    }
}

// Without a backup, every payload file is Added to the host directory with no flag.
// appsettings.json comes from the payload, so zero config files are preserved.
TEST(InstancePoolRouterTest, FreshInstallCopiesThePayloadOnly) {
    Deploy d;
    d.Run({}, {{"A.dll", "a"}, {"appsettings.json", "{}"}, {"x/y/C.dll", "c"}}, "ApplicationService", true);
    ASSERT_EQ(d.rows.size(), 3u);
    for (const auto& r : d.rows) {
        EXPECT_EQ(r.Action, PlacementAction::Added);
        EXPECT_FALSE(r.Flag().has_value());
        EXPECT_EQ(r.Pool(), PoolDestination::HostDirectory);
    }
    EXPECT_EQ(Get(d.Host() / "x/y/C.dll"), "c");
    EXPECT_FALSE(d.Saw("restored"));
    EXPECT_TRUE(d.Saw("deploy[ApplicationService]: 3 from payload, 0 retained from the previous install, 0 purged "
                      "(not in payload), 0 config file(s) preserved, 0 executable mode(s) carried"));
}

// Only the 0777 bits travel, from the payload and from the backup alike,
// whether the payload's files are copied or (a private payload) renamed into
// place.
TEST(InstancePoolRouterTest, ExecutableModesAreCarriedWithoutSpecialBits) {
    // When move is true, the extra DeployHostDir argument renames payload files into place instead
    // of copying them.
    for (bool move : {false, true}) {
        SCOPED_TRACE(move ? "moved" : "copied");
        Deploy d;
        // Mode 04750 arrives on the host as 0750, because the setuid bit is stripped.
        Put(d.Backup() / "old-tool", "#!", 04750);
        Put(d.Payload() / "tool", "#!", 0755);
        Put(d.Payload() / "suid", "#!", 04755);
        Put(d.Payload() / "plain.dll", "x", 0640);
        // Names in both: the payload's bytes and mode win, whatever the backup held
        // there (a file, an executable, a link); the backup's modes still count.
        Put(d.Backup() / "tool", "old", 0700);
        Put(d.Backup() / "lib/x.so", "old", 0755);
        Put(d.Payload() / "lib/x.so", "new", 0644);
        fs::create_symlink(d.dir / "elsewhere", d.Backup() / "linked.dll");
        Put(d.Payload() / "linked.dll", "file", 0644);
        struct stat payloadTool {};
        ::lstat((d.Payload() / "tool").c_str(), &payloadTool);
        d.rows = InstancePoolRouter::DeployHostDir(d.Payload(), d.Host(), d.Backup(), "WorkflowService", "v1",
                                                   [&](const std::string& l) { d.lines.push_back(l); }, false, move);
        struct stat hostTool {};
        ::lstat((d.Host() / "tool").c_str(), &hostTool);
        EXPECT_EQ(hostTool.st_ino == payloadTool.st_ino, move);
        // A moved payload loses its files. A copied payload keeps them.
        EXPECT_EQ(fs::exists(d.Payload() / "lib/x.so"), !move);
        EXPECT_EQ(ModeOf(d.Host() / "tool"), 0755u);
        EXPECT_EQ(Get(d.Host() / "tool"), "#!");
        EXPECT_EQ(ModeOf(d.Host() / "suid"), 0755u);
        EXPECT_EQ(ModeOf(d.Host() / "old-tool"), 0750u);
        EXPECT_EQ(ModeOf(d.Host() / "plain.dll"), 0640u);
        EXPECT_EQ(ModeOf(d.Host() / "lib/x.so"), 0644u);
        EXPECT_EQ(Get(d.Host() / "lib/x.so"), "new");
        EXPECT_FALSE(fs::is_symlink(d.Host() / "linked.dll"));
        EXPECT_EQ(Get(d.Host() / "linked.dll"), "file");
        EXPECT_EQ(Get(d.Backup() / "lib/x.so"), "old");
        EXPECT_TRUE(d.Saw("5 executable mode(s) carried"));
    }
}

// The service account owns the backup: a link there is carried as a link and
// nothing is ever read through it, config-shaped or not.
TEST(InstancePoolRouterTest, LinksInTheBackupStayLinks) {
    // root-only stands for a file the service account must not read. Both links in the backup
    // point at it.
    Deploy d;
    Put(d.dir / "root-only", "secret", 0600);
    fs::create_directories(d.Backup());
    fs::create_symlink(d.dir / "root-only", d.Backup() / "Leak.dll");
    fs::create_symlink(d.dir / "root-only", d.Backup() / "appsettings.json");
    Put(d.Payload() / "appsettings.json", "shipped");
    d.rows = InstancePoolRouter::DeployHostDir(d.Payload(), d.Host(), d.Backup(), "WorkflowService", "v1",
                                               [&](const std::string& l) { d.lines.push_back(l); }, false);
    // A link that is not a config file is reproduced as a link with the same target.
    EXPECT_TRUE(fs::is_symlink(d.Host() / "Leak.dll"));
    EXPECT_EQ(fs::read_symlink(d.Host() / "Leak.dll"), d.dir / "root-only");
    // The payload's copy replaced the link; the snapshot did not read the secret.
    EXPECT_FALSE(fs::is_symlink(d.Host() / "appsettings.json"));
    EXPECT_EQ(Get(d.Host() / "appsettings.json"), "shipped");
    // The config snapshot opens the name without following the link, and logs the failure instead
    // of throwing. The hresult packs the errno into its low bits: 40 is 0x28, giving 0x80070028.
    EXPECT_TRUE(d.Saw("[config] snapshot skipped 'appsettings.json': system_error errno=40 hresult=0x80070028"));
    // The secret's bytes and its 0600 mode are left exactly as they were.
    EXPECT_EQ(Get(d.dir / "root-only"), "secret");
    EXPECT_EQ(ModeOf(d.dir / "root-only"), 0600u);
}

// An install killed while writing a configuration file left its temporary
// beside it; the forced rerun restores that directory from its backup and
// neither keeps nor records the half-written file.
TEST(InstancePoolRouterTest, AnAbandonedWriteTemporaryIsNotCarriedOver) {
    Deploy d;
    // The .tmp. name next to appsettings.json is neither restored nor given a row. notes.tmp.keep
    // also contains .tmp. but is still carried, so only some such names are dropped.
    d.Run({{"appsettings.json", "edited"}, {"appsettings.json.tmp.412b079f0e27", "half"}, {"notes.tmp.keep", "k"}},
          {{"appsettings.json", "shipped"}}, "ApplicationService", true);
    EXPECT_FALSE(fs::exists(d.Host() / "appsettings.json.tmp.412b079f0e27"));
    EXPECT_EQ(d.Row("appsettings.json.tmp.412b079f0e27"), nullptr);
    EXPECT_EQ(Get(d.Host() / "appsettings.json"), "edited");
    EXPECT_NE(d.Row("notes.tmp.keep"), nullptr);
}

TEST(InstancePoolRouterTest, ArgumentsAndHelpers) {
    // An empty payload path and a blank host path (" ") are both refused before any file is
    // touched.
    EXPECT_THROW(InstancePoolRouter::DeployHostDir("", "/x", "", "Web", "v", {}, false), std::invalid_argument);
    EXPECT_THROW(InstancePoolRouter::DeployHostDir("/x", " ", "", "Web", "v", {}, false), std::invalid_argument);
    TempDir dir;
    // A payload directory that does not exist raises std::system_error, not std::invalid_argument.
    EXPECT_THROW(InstancePoolRouter::DeployHostDir((dir / "missing").string(), (dir / "host").string(), "", "Web", "v",
                                                   {}, false),
                 std::system_error);

    // ResolveBinariesDir returns the Binaries subdirectory when it exists, and otherwise the
    // directory it was given.
    fs::create_directories(dir / "cat/Binaries");
    fs::create_directories(dir / "flat");
    EXPECT_EQ(InstancePoolRouter::ResolveBinariesDir((dir / "cat").string()), (dir / "cat/Binaries").string());
    EXPECT_EQ(InstancePoolRouter::ResolveBinariesDir((dir / "flat").string()), (dir / "flat").string());

    EXPECT_EQ(InstancePoolRouter::DescribeIoError(std::system_error(EACCES, std::generic_category(), "x")),
              "system_error errno=13 hresult=0x8007000d");
    EXPECT_EQ(InstancePoolRouter::DescribeIoError(fs::filesystem_error("x", std::make_error_code(std::errc::no_space_on_device))),
              "filesystem_error errno=28 hresult=0x8007001c");
    EXPECT_EQ(InstancePoolRouter::DescribeIoError(std::runtime_error("x")), "runtime_error errno=0 hresult=0x80004005");

    // Matching is by file name and ignores case. A name qualifies if it ends in .config (a bare
    // ".config" counts) or is appsettings.json or appsettings.<anything>.json.
    for (const char* yes : {"web.config", "WEB.CONFIG", ".config", "x/App.exe.config", "appsettings.json",
                            "appsettings.Production.json", "AppSettings.JSON"})
        EXPECT_TRUE(InstancePoolRouter::IsPreservedConfigFile(yes)) << yes;
    for (const char* no : {"appsettings", "settings.json", "MyService.runtimeconfig.json", "config", "a.configx"})
        EXPECT_FALSE(InstancePoolRouter::IsPreservedConfigFile(no)) << no;
}

namespace {
// The ledger written to its file, and the time it says it was written.
std::pair<std::string, std::string> WrittenLedger(const fs::path& dir, const PoolLedgerRows& rows) {
    // WriteLedger picks its own timestamp, so the caller reads it back from the written file to
    // build the expected text.
    InstancePoolRouter::WriteLedger((dir / "Version/Current").string(), rows, {});
    const std::string text = Get(dir / "Version/Current/pool-manifest.json");
    return {text, Support::Json::Parse(text)["updatedUtc"].get<std::string>()};
}
}  // namespace

// The ledger's exact form (peers read it): rows collapsed by target, the last
// row for a target at its first place; the file written row by row holds the
// same bytes, also when it spans many write buffers.
TEST(InstancePoolRouterTest, LedgerGoldenText) {
    // Two rows share the target /h/A.dll. The last of them, the DivertedCollision row, takes the
    // first one's place. /h/A.dll and /h/a.dll stay separate because targets compare
    // case-sensitively.
    PoolLedgerRows rows = {
        {"A.dll", "/h/A.dll", PoolDestination::HostDirectory, "Web", "v1.00.0", PlacementAction::Added, {}, {}},
        {"old.pdb", "/h/old.pdb", PoolDestination::HostDirectory, "Web", "v1.00.0", PlacementAction::Removed,
         std::string("purged-not-in-payload"), {}},
        {"A.dll", "/h/A.dll", PoolDestination::NugetsLibs, "Web", "v2\"\t\x01", PlacementAction::DivertedCollision, {},
         std::string("B\\C")},
        {"a.dll", "/h/a.dll", PoolDestination::HostDirectory, "Web", "v1.00.0", PlacementAction::Added, {}, {}},
    };
    const auto golden = [](const std::string& updatedUtc) {
        return "{\n"
               "  \"schema\": \"orvantis.instance.pool-ledger@1\",\n"
               "  \"updatedUtc\": \"" + updatedUtc + "\",\n"
               "  \"placements\": [\n"
               "    { \"file\": \"A.dll\", \"target\": \"/h/A.dll\", \"pool\": \"NugetsLibs\", \"category\": \"Web\", "
               "\"release\": \"v2\\\"\\t\\u0001\", \"action\": \"DivertedCollision\", \"collidedWith\": \"B\\\\C\" },\n"
               "    { \"file\": \"old.pdb\", \"target\": \"/h/old.pdb\", \"pool\": \"HostDirectory\", \"category\": \"Web\", "
               "\"release\": \"v1.00.0\", \"action\": \"Removed\", \"flag\": \"purged-not-in-payload\" },\n"
               "    { \"file\": \"a.dll\", \"target\": \"/h/a.dll\", \"pool\": \"HostDirectory\", \"category\": \"Web\", "
               "\"release\": \"v1.00.0\", \"action\": \"Added\" }\n"
               "  ]\n"
               "}\n";
    };
    EXPECT_EQ(InstancePoolRouter::LedgerText(rows, "2026-01-02T03:04:05Z"), golden("2026-01-02T03:04:05Z"));
    const std::string empty =
        "{\n  \"schema\": \"orvantis.instance.pool-ledger@1\",\n  \"updatedUtc\": \"T\",\n  \"placements\": [\n\n  ]\n}\n";
    // With no rows, a blank line sits between the placement brackets.
    EXPECT_EQ(InstancePoolRouter::LedgerText({}, "T"), empty);

    TempDir tmp;
    const fs::path dir = tmp / "ledger";
    auto [text, stamp] = WrittenLedger(dir, rows);
    EXPECT_EQ(text, golden(stamp));
    std::tie(text, stamp) = WrittenLedger(dir, {});
    // Only the timestamp differs from the empty golden text, so the placeholder "T" is swapped for
    // the stamp read back from the file.
    EXPECT_EQ(text, std::regex_replace(empty, std::regex("\"T\""), "\"" + stamp + "\""));
    PoolLedgerRows many;
    // i % 2500 gives 2500 distinct targets. Rows 2500 to 2999 collapse onto rows 0 to 499, leaving
    // 2500 placements.
    for (int i = 0; i < 3000; ++i)
        many.push_back({"lib/File" + std::to_string(i) + ".dll", "/h/lib/File" + std::to_string(i % 2500) + ".dll",
                        PoolDestination::HostDirectory, "ApplicationService", "v1.00.0", PlacementAction::Added, {}, {}});
    std::tie(text, stamp) = WrittenLedger(dir, many);
    // 3u << 16 is 196608 bytes, so the written file spans many write buffers.
    EXPECT_GT(text.size(), 3u << 16);
    EXPECT_EQ(text, InstancePoolRouter::LedgerText(many, stamp));
    EXPECT_EQ(Support::Json::Parse(text)["placements"].size(), 2500u);
}

// A deploy's rows derive their target from the host directory they share;
// they collapse with any row of the same target, whatever its form, and
// targets order as the strings they stand for ("/h-2/..." before "/h/...").
TEST(InstancePoolRouterTest, LedgerCollapsesDerivedAndWholeTargets) {
    // Rows built from a shared Origin derive their target as root + "/" + file. For example, /h
    // and b.dll give /h/b.dll.
    const auto origin = [](const std::string& root) {
        return std::make_shared<const PoolPlacement::Origin>(
            PoolPlacement::Origin{root, "Web", "v1.00.0", PoolDestination::HostDirectory, false, {}, {}});
    };
    const auto h = origin("/h");
    const auto h2 = origin("/h-2");
    PoolLedgerRows rows;
    rows.emplace_back("b.dll", h, PlacementAction::Added, PoolPlacement::Mark::None);
    rows.emplace_back("x.dll", h2, PlacementAction::Removed, PoolPlacement::Mark::PurgedNotInPayload);
    // This row is written in full form, but its target equals row 0's derived one. It replaces row
    // 0 in row 0's place, which is why placement 0 shows DivertedCollision.
    rows.emplace_back("b.dll", "/h/b.dll", PoolDestination::NugetsLibs, "Web", "v2", PlacementAction::DivertedCollision,
                      std::nullopt, std::string("C"));
    rows.emplace_back("sub/c.dll", h, PlacementAction::Added, PoolPlacement::Mark::RetainedNotInPayload);
    EXPECT_EQ(rows[0].Target(), "/h/b.dll");
    EXPECT_EQ(rows[3].Target(), "/h/sub/c.dll");
    EXPECT_EQ(rows[3].Flag().value_or(""), "retained-not-in-payload");
    const auto doc = Support::Json::Parse(InstancePoolRouter::LedgerText(rows, "T"));
    const auto& placements = doc["placements"];
    ASSERT_EQ(placements.size(), 3u);
    EXPECT_EQ(placements[0]["target"], "/h/b.dll");
    EXPECT_EQ(placements[0]["action"], "DivertedCollision");
    EXPECT_EQ(placements[0]["collidedWith"], "C");
    // /h-2/x.dll keeps its first-seen position after /h/b.dll. The output is not re-sorted.
    EXPECT_EQ(placements[1]["target"], "/h-2/x.dll");
    EXPECT_EQ(placements[1]["flag"], "purged-not-in-payload");
    EXPECT_EQ(placements[2]["target"], "/h/sub/c.dll");
}

TEST(InstancePoolRouterTest, LedgerFileStaysJsonForNamesThatAreNotUtf8) {
    TempDir dir;
    // 0xff and a lone 0xc3 are not valid UTF-8, while "\xc3\xa9" is a complete sequence.
    PoolLedgerRows rows = {{"bad\xff\xc3.dll", "/h/bad\xff\xc3.dll", PoolDestination::HostDirectory, "Web",
                            "v1 \xc3\xa9", PlacementAction::Added, {}, {}}};
    std::vector<std::string> lines;
    InstancePoolRouter::WriteLedger((dir / "Version/Current").string(), rows,
                                    [&](const std::string& l) { lines.push_back(l); });
    const auto text = Get(dir / "Version/Current/pool-manifest.json");
    auto doc = Support::Json::Parse(text);
    // Each invalid byte becomes U+FFFD (EF BF BD), giving two replacements. The valid sequence in
    // the release passes through unchanged.
    EXPECT_EQ(doc["placements"][0]["file"], "bad\xef\xbf\xbd\xef\xbf\xbd.dll");
    EXPECT_EQ(doc["placements"][0]["release"], "v1 \xc3\xa9");
    // WriteLedger logs exactly one line, which gives the placement count and the file path.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ledger: 1 placement(s) written to " + (dir / "Version/Current/pool-manifest.json").string());
    // An empty directory argument is accepted without throwing.
    EXPECT_NO_THROW(InstancePoolRouter::WriteLedger("", rows, {}));
}
