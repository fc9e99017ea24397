/*
 * Tests for InstanceConfigGenerator. They pin the exact JSON text of the application-service and
 * workflow-service documents, and check defaults, trimming and escaping for blank or odd input.
 * They follow how the workflow service's forwarder secret is kept, generated, supplied or
 * recognised as legacy across rewrites, and check that WriteAtomic carries mode and owner without
 * following links. Random GUID tokens are masked before whole-text comparison, and the real text
 * is then parsed strictly to check the token shape. The WriteAtomic tests compare captured stderr
 * log lines, need root, and fork a child that drops to uid 65534 for the unprivileged path.
 */
#include "Setup.Core/Install/Deploy/InstanceConfigGenerator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Setup.Crypto/Sha256.h"
#include "Support/AtomicFile.h"
#include "Support/Json.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using Gen = Setup::Core::Install::InstanceConfigGenerator;
using Origin = Gen::ForwarderSecretOrigin;
using Node = Support::Json::Node;

namespace {

// Strict JSON (no comments, no trailing commas); a failure fails the test.
Node Strict(const std::string& text) {
    // With exceptions off, a bad parse comes back as a discarded node instead of throwing, so the
    // expectation below reports it with the offending text while the caller still gets a node to
    // index.
    Node n = Node::parse(text, nullptr, false, false);
    EXPECT_FALSE(n.is_discarded()) << text;
    return n;
}

// The text with each upper-case GUID token replaced by "TOKEN".
std::string MaskTokens(std::string text) {
    // Each match is advanced past the key, and exactly 36 characters (the GUID length) are swapped
    // for "TOKEN". The next search starts one past that point, so it lands after the replaced
    // text.
    const std::string key = "\"Token\": \"";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        at += key.size();
        text.replace(at, 36, "TOKEN");
    }
    return text;
}

// Accepts only the 8-4-4-4-12 layout: 36 characters with dashes at 8, 13, 18 and 23.
bool IsUpperGuid(const std::string& t) {
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // At a dash position anything but '-' fails. Elsewhere the character must be a hex digit
        // that is not lower-case, so "0-9" and "A-F" pass and "a-f" fail.
        if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i])) || std::islower(t[i])) return false;
    }
    return true;
}

// Shared by both expected documents. It stops before the Diagnostics object's own closing brace,
// which each caller appends as "  },\n".
const std::string Diagnostics =
    "  \"Diagnostics\": {\n"
    "    \"Enabled\": true, \"MinLevel\": \"Information\", \"BufferCapacity\": 8192, \"FlushIntervalMs\": 2000,\n"
    "    \"DropPolicy\": \"DropOldest\",\n"
    "    \"Categories\": { \"*\": \"Information\" },\n"
    "    \"Sinks\": { \"File\": { \"Enabled\": true, \"Path\": null, \"RollDaily\": true, \"Format\": \"Json\" }, "
    "\"Console\": { \"Enabled\": false }, \"Db\": { \"Enabled\": false }, \"Observability\": { \"Enabled\": false } "
    "}\n";

}  // namespace

TEST(InstanceConfigGenerator, DocumentsLineByLine) {
    Gen::ApplicationServiceSettings app{.InstallRoot = "/opt/orvantis/", .InstanceName = "Default",
                                        .IsMain = false, .InstallationType = "Staging",
                                        .MainSiteUrl = "http://portal:8080", .BindHost = " 0.0.0.0 ",
                                        .MainServiceUrl = " https://main:5007 ", .NodeFingerprint = "fp",
                                        .HeartbeatSeconds = 60, .StoreBaseUrl = "https://store/",
                                        .StorePublicKeyBase64 = "QUJD"};
    const std::string appText = Gen::BuildApplicationServiceDocument(app);
    // Federation is enabled here because MainServiceUrl is non-blank after trimming. Compare the
    // blank case in the edge-case test, where it turns false.
    EXPECT_EQ(MaskTokens(appText),
              "{\n"
              "  \"Logging\": { \"LogLevel\": { \"Default\": \"Information\", \"Microsoft.AspNetCore\": \"Warning\" } },\n"
              "  \"EventLog\": { \"SourceName\": \"Application Client\", \"LogName\": \"Application\", \"LogLevel\": { "
              "\"Microsoft\": \"Information\", \"Microsoft.Hosting.Lifetime\": \"Information\" } },\n"
              "  \"AllowedHosts\": \"*\",\n"
              "  \"Kestrel\": { \"EndPoints\": { \"Http\": { \"Url\": \"http://0.0.0.0:5005\" } } },\n"
              "  \"Settings\": {\n"
              "    \"MainSite\": \"http://portal:8080\",\n"
              "    \"LogPath\": \"/opt/orvantis/Web/App_Data/Logs/\",\n"
              "    \"Token\": \"TOKEN\",\n"
              "    \"MainPath\": \"/opt/orvantis/Apps/Instance/Default/Applications/\",\n"
              "    \"VersionedApplicationsFolder\": \"\",\n"
              "    \"PortalPath\": \"/opt/orvantis/Web/\",\n"
              "    \"WebBasePath\": \"/opt/orvantis/Services/Application Service/Web/\",\n"
              "    \"Mode\": {\n"
              "      \"Type\": \"Staging\",\n"
              "      \"Main\": false,\n"
              "      \"Management\": { \"UIPOrt\": 5007, \"ServicePort\": 5105, \"StartType\": \"Always\" }\n"
              "    },\n"
              "    \"Federation\": {\n"
              "      \"Enabled\": true,\n"
              "      \"MainServiceUrl\": \"https://main:5007\",\n"
              "      \"NodeId\": \"\",\n"
              "      \"NodeFingerprint\": \"fp\",\n"
              "      \"HeartbeatSeconds\": 60\n"
              "    }\n"
              "  },\n" +
                  Diagnostics +
                  "  },\n"
                  "  \"Update\": {\n"
                  "    \"StoreBaseUrl\": \"https://store\",\n"
                  "    \"StorePublicKeyBase64\": \"QUJD\"\n"
                  "  }\n"
                  "}\n");
    // Masking hides the token, so the unmasked text is parsed to prove the real value is an
    // upper-case GUID.
    EXPECT_TRUE(IsUpperGuid(Strict(appText)["Settings"]["Token"].get<std::string>()));

    // Ports 6005 and 6006 reach AppServiceUrl and the Kestrel URL on 127.0.0.1. With no
    // MainSiteUrl set, WorkflowService.MainSite falls back to localhost on the application port,
    // and the secret argument is written as given.
    const std::string wfText = Gen::BuildWorkflowServiceDocument(
        {.InstallRoot = "/opt/orvantis/", .ApplicationPort = 6005, .WorkflowPort = 6006}, "s3cr3t");
    EXPECT_EQ(MaskTokens(wfText),
              "{\n"
              "  \"Logging\": { \"LogLevel\": { \"Default\": \"Information\", \"Microsoft.AspNetCore\": \"Warning\", "
              "\"Microsoft.Hosting.Lifetime\": \"Information\" } },\n" +
                  Diagnostics +
                  "  },\n"
                  "  \"AllowedHosts\": \"*\",\n"
                  "  \"Security\": { \"ForwarderSecret\": \"s3cr3t\" },\n"
                  "  \"Settings\": { \"AppServiceUrl\": \"http://127.0.0.1:6005\", \"MainPath\": \"/opt/orvantis/Apps\" "
                  "},\n"
                  "  \"Kestrel\": { \"Endpoints\": { \"Http\": { \"Url\": \"http://127.0.0.1:6006\" } } },\n"
                  "  \"WorkflowService\": {\n"
                  "    \"MainSite\": \"http://localhost:6005\",\n"
                  "    \"LogPath\": \"./logs/\",\n"
                  "    \"PortalPath\": \"./portal/\",\n"
                  "    \"RunningWorkflowDirectory\": \"./data/workflow/running/\",\n"
                  "    \"ScheduledJobDirectory\": \"./data/workflow/scheduled/\",\n"
                  "    \"Token\": \"TOKEN\"\n"
                  "  }\n"
                  "}\n");
    // Same token check as for the application document, at its workflow location.
    EXPECT_TRUE(IsUpperGuid(Strict(wfText)["WorkflowService"]["Token"].get<std::string>()));
    // A new token on every build.
    EXPECT_NE(Gen::BuildWorkflowServiceDocument({}, "s"), Gen::BuildWorkflowServiceDocument({}, "s"));
}

// Table-driven: each case changes a baseline settings value, builds the document once, then checks
// the parsed node and the raw text.
TEST(InstanceConfigGenerator, ApplicationServiceEdgeCases) {
    // The literal is split before "f" because a hex escape is greedy. Joined, "\x01f" would be
    // read as one character.
    const std::string odd = "a\"b\\c\nd\te\x01" "f";
    struct Case {
        const char* name;
        std::function<void(Gen::ApplicationServiceSettings&)> set;
        std::function<void(const Node&, const std::string&)> check;
    } cases[] = {
        {"no update values", [](auto&) {},
         [](const Node& j, const std::string& t) {
             // With neither a store URL nor a key, the Update section is left out, so the text
             // ends right after the Observability sink.
             EXPECT_FALSE(j.contains("Update"));
             EXPECT_TRUE(t.ends_with("\"Enabled\": false } }\n  }\n}\n"));
         }},
        {"base URL with two trailing slashes only", [](auto& s) { s.StoreBaseUrl = " https://store.example// "; },
         [](const Node& j, const std::string& t) {
             // Surrounding spaces and both trailing slashes are stripped. A blank key leaves only
             // StoreBaseUrl in Update.
             EXPECT_EQ(j["Update"], Node::parse(R"({"StoreBaseUrl":"https://store.example"})"));
             EXPECT_TRUE(t.ends_with("  },\n  \"Update\": {\n    \"StoreBaseUrl\": \"https://store.example\"\n  }\n}\n"));
         }},
        {"key only", [](auto& s) { s.StorePublicKeyBase64 = "QU+/Qg=="; },
         [](const Node& j, const std::string&) {
             // A key alone yields an Update holding only the key, with its '+', '/' and '=' Base64
             // characters unchanged.
             EXPECT_EQ(j["Update"], Node::parse(R"({"StorePublicKeyBase64":"QU+/Qg=="})"));
         }},
        {"defaults for blank and non-positive values",
         [](auto& s) {
             // Each value is blank or non-positive, to reach a default: heartbeat -5 becomes 300,
             // a blank type becomes Production, an empty site becomes localhost:5005, and an empty
             // bind host becomes 127.0.0.1.
             s.HeartbeatSeconds = -5;
             s.InstallationType = " ";
             s.MainSiteUrl = "";
             s.BindHost = "";
             s.MainServiceUrl = "   ";
         },
         [](const Node& j, const std::string&) {
             EXPECT_EQ(j["Settings"]["Federation"]["HeartbeatSeconds"], 300);
             EXPECT_EQ(j["Settings"]["Mode"]["Type"], "Production");
             EXPECT_EQ(j["Settings"]["MainSite"], "http://localhost:5005");
             EXPECT_EQ(j["Kestrel"]["EndPoints"]["Http"]["Url"], "http://127.0.0.1:5005");
             // A whitespace-only MainServiceUrl disables federation and is written as an empty
             // string rather than the spaces.
             EXPECT_EQ(j["Settings"]["Federation"]["Enabled"], false);
             EXPECT_EQ(j["Settings"]["Federation"]["MainServiceUrl"], "");
         }},
        {"zero heartbeat", [](auto& s) { s.HeartbeatSeconds = 0; },
         [](const Node& j, const std::string&) { EXPECT_EQ(j["Settings"]["Federation"]["HeartbeatSeconds"], 300); }},
        {"values with quotes, backslashes and control characters",
         [&](auto& s) {
             s.InstallRoot = "/srv/" + odd + "/";
             s.InstanceName = odd;
             s.MainSiteUrl = odd;
             s.InstallationType = odd;
             s.NodeFingerprint = odd;
             s.StoreBaseUrl = odd;
         },
         [&](const Node& j, const std::string& t) {
             EXPECT_EQ(j["Settings"]["MainSite"], odd);
             EXPECT_EQ(j["Settings"]["Mode"]["Type"], odd);
             EXPECT_EQ(j["Settings"]["MainPath"], "/srv/" + odd + "/Apps/Instance/" + odd + "/Applications/");
             EXPECT_EQ(j["Settings"]["Federation"]["NodeFingerprint"], odd);
             EXPECT_EQ(j["Update"]["StoreBaseUrl"], odd);
             EXPECT_NE(t.find("\\\\c\\nd\\te\\u0001f"), std::string::npos) << t;
         }},
    };
    for (const auto& c : cases) {
        // The baseline root has no trailing slash, unlike the first test, so both forms are joined
        // without a doubled or missing separator.
        Gen::ApplicationServiceSettings s{.InstallRoot = "/opt/orvantis", .InstanceName = "Default"};
        c.set(s);
        const std::string text = Gen::BuildApplicationServiceDocument(s);
        // Set after the build, so the case name labels any failure raised inside check.
        SCOPED_TRACE(c.name);
        c.check(Strict(text), text);
    }
    // The workflow document escapes the secret and site the same way; its MainPath is the root
    // with "/Apps" appended.
    const Node wf = Strict(Gen::BuildWorkflowServiceDocument({.InstallRoot = "/srv/" + odd, .MainSiteUrl = odd}, odd));
    EXPECT_EQ(wf["Security"]["ForwarderSecret"], odd);
    EXPECT_EQ(wf["Settings"]["MainPath"], "/srv/" + odd + "/Apps");
    EXPECT_EQ(wf["WorkflowService"]["MainSite"], odd);
}

TEST(InstanceConfigGenerator, ForwarderSecretSurvivesRewrites) {
    TempDir dir;
    const std::string path = (dir / "Workflow Service/appsettings.json").string();
    Gen gen;
    // Re-reads and strictly parses the file on each call, so every expectation sees what is on
    // disk after the last write.
    auto secretOf = [&] { return Strict(Support::ReadFile(path))["Security"]["ForwarderSecret"].get<std::string>(); };

    // No file exists yet, nor its "Workflow Service" parent directory, so the write creates both
    // and reports a generated secret.
    EXPECT_EQ(gen.WriteWorkflowServiceConfig(path, {}), Origin::Generated);
    const std::string first = secretOf();
    // A generated secret is 64 lower-case hex characters.
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(Gen::GenerateForwarderSecret(), Gen::GenerateForwarderSecret());

    // The second write finds the secret it just wrote, reports Preserved, and leaves the value
    // unchanged.
    EXPECT_EQ(gen.WriteWorkflowServiceConfig(path, {}), Origin::Preserved);
    EXPECT_EQ(secretOf(), first);

    // Only strictly valid JSON with an object "Security" holding a non-blank string
    // "ForwarderSecret" keeps its value, trimmed. Comments, trailing commas, blanks, numbers, a
    // differently cased key, a non-object Security, an array root and non-JSON all lead to a new
    // secret.
    struct Case {
        std::string file;
        Origin origin;
        std::string secret;  // empty: a new one
    } cases[] = {
        {R"({"Security":{"ForwarderSecret":"  kept  "}})", Origin::Preserved, "kept"},
        {"{\n// a comment\n\"Security\":{\"ForwarderSecret\":\"kept\"}}", Origin::Generated, ""},
        {R"({"Security":{"ForwarderSecret":"kept",}})", Origin::Generated, ""},
        {R"({"Security":{"ForwarderSecret":"   "}})", Origin::Generated, ""},
        {R"({"Security":{"ForwarderSecret":42}})", Origin::Generated, ""},
        {R"({"security":{"ForwarderSecret":"kept"}})", Origin::Generated, ""},
        {R"({"Security":"kept"})", Origin::Generated, ""},
        {R"(["kept"])", Origin::Generated, ""},
        {"not json", Origin::Generated, ""},
    };
    for (const auto& c : cases) {
        // Each case overwrites the file before the write, so no case depends on the one before.
        std::ofstream(path, std::ios::trunc) << c.file;
        EXPECT_EQ(gen.WriteWorkflowServiceConfig(path, {}), c.origin) << c.file;
        // A new secret is random, so only its length is checked when no value is expected.
        if (!c.secret.empty()) EXPECT_EQ(secretOf(), c.secret) << c.file;
        else EXPECT_EQ(secretOf().size(), 64u) << c.file;
    }

    // The retired shared value is recognised and kept.
    const std::string legacy = "shared-by-every-older-install";
    // ResolveForwarderSecret matches the stored value against this digest. A match is reported as
    // PreservedLegacy and the value is kept as is.
    const std::string digest = Setup::Crypto::Sha256Hex(legacy);
    std::ofstream(path, std::ios::trunc) << R"({"Security":{"ForwarderSecret":")" + legacy + R"("}})";
    auto resolved = Gen::ResolveForwarderSecret(path, digest);
    EXPECT_EQ(resolved.Origin, Origin::PreservedLegacy);
    EXPECT_EQ(resolved.Secret, legacy);
    EXPECT_TRUE(Gen::IsLegacySharedForwarderSecret(legacy, digest));
    EXPECT_FALSE(Gen::IsLegacySharedForwarderSecret("other", digest));
    // An empty digest matches nothing, not even an empty secret.
    EXPECT_FALSE(Gen::IsLegacySharedForwarderSecret("", ""));  // no digest given: nothing matches
    EXPECT_EQ(Gen::OriginName(Origin::PreservedLegacy), "PreservedLegacy");

    // A secret the caller supplies wins, trimmed.
    EXPECT_EQ(gen.WriteWorkflowServiceConfig(path, {.ForwarderSecret = " given "}), Origin::Supplied);
    EXPECT_EQ(secretOf(), "given");

    // A link at the old file is not read through.
    const std::string elsewhere = (dir / "elsewhere.json").string();
    std::ofstream(elsewhere) << R"({"Security":{"ForwarderSecret":"from-the-link"}})";
    fs::remove(path);
    fs::create_symlink(elsewhere, path);
    // The path is now a symbolic link to a readable file with a secret, yet nothing is returned. A
    // blank path and a missing file likewise return nothing.
    EXPECT_FALSE(Gen::TryReadForwarderSecret(path));
    EXPECT_FALSE(Gen::TryReadForwarderSecret(" "));
    EXPECT_FALSE(Gen::TryReadForwarderSecret((dir / "missing.json").string()));
}

TEST(InstanceConfigGenerator, WriteAtomicCarriesModeAndOwnerAndNeverFollowsLinks) {
    TempDir dir;
    const std::string path = (dir / "svc/appsettings.json").string();
    // lstat, not stat, so a link at the path is described as the link itself.
    auto stat = [](const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st;
    };
    // Captures stderr around a single WriteAtomic call and returns its log text.
    auto write = [&](const std::string& content) {
        testing::internal::CaptureStderr();
        Gen::WriteAtomic(path, content);
        return testing::internal::GetCapturedStderr();
    };

    // A new file: parents made, 0640, nothing to carry.
    EXPECT_EQ(write("{}\n"), "[config] atomic write '" + path + "': mode preserved=n/a owner preserved=n/a\n");
    // A new file is created with 0640.
    EXPECT_EQ(stat(path).st_mode & 07777, 0640u);
    EXPECT_EQ(Support::ReadFile(path), "{}\n");

    // An account's file rewritten as root keeps its mode and owner.
    ASSERT_EQ(::geteuid(), 0u) << "the suite runs as root";
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // An existing 0600 file owned by 65534:65534 is replaced with the same mode and owner, and the
    // log says yes to both.
    EXPECT_EQ(write("{\"a\":1}\n"), "[config] atomic write '" + path + "': mode preserved=yes owner preserved=yes\n");
    EXPECT_EQ(stat(path).st_mode & 07777, 0600u);
    EXPECT_EQ(stat(path).st_uid, 65534u);
    EXPECT_EQ(stat(path).st_gid, 65534u);

    // Bits for others are never carried to a file that holds secrets.
    ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
    const std::string err = write("{}\n");
    EXPECT_NE(err.find("[config] atomic write '" + path + "': mode preserved=no owner preserved=yes\n"),
              std::string::npos)
        << err;
    // From 0664 the bits for others are dropped, giving 0660, so the log reports the mode as not
    // preserved while the owner is. find is used because more text may follow.
    EXPECT_EQ(stat(path).st_mode & 07777, 0660u);
    // The warning is for a readable file that held a secret, not for one as
    // the package shipped it.
    struct Exposure {
        const char* content;
        bool warned;
    } exposures[] = {{"{\"a\":1}\n", false}, {"{\"Security\":{\"ForwarderSecret\":\"s3\"}}\n", true}};
    for (const auto& e : exposures) {
        std::ofstream(path, std::ios::trunc) << e.content;
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        const std::string said = write("{}\n");
        EXPECT_EQ(said.find("[warn][config] atomic write '" + path + "': the previous mode") != std::string::npos,
                  e.warned)
            << e.content << said;
        EXPECT_EQ(stat(path).st_mode & 07777, 0640u);
    }

    // Links planted at the target and at "<target>.tmp" keep their targets.
    const std::string victim = (dir / "victim").string(), victim2 = (dir / "victim2").string();
    std::ofstream(victim) << "untouched";
    std::ofstream(victim2) << "untouched";
    fs::remove(path);
    fs::create_symlink(victim, path);
    // Links sit at both the target and its ".tmp" sibling. WriteAtomic must replace the target
    // link with a regular file and write neither victim.
    fs::create_symlink(victim2, path + ".tmp");
    // A link at the target does not count as an existing file, so nothing is carried and both say
    // n/a.
    EXPECT_EQ(write("{\"b\":2}\n"), "[config] atomic write '" + path + "': mode preserved=n/a owner preserved=n/a\n");
    EXPECT_EQ(Support::ReadFile(victim), "untouched");
    EXPECT_EQ(Support::ReadFile(victim2), "untouched");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(Support::ReadFile(path), "{\"b\":2}\n");
    // The first victim's mode is unchanged, so no chmod went through the link.
    EXPECT_EQ(stat(victim).st_mode & 07777, 0644u);

    // A blank path is rejected with invalid_argument before anything is written.
    EXPECT_THROW(Gen::WriteAtomic(" ", "{}"), std::invalid_argument);
}

TEST(InstanceConfigGenerator, WriteAtomicWithoutRootSaysTheOwnerWasNotCarried) {
    TempDir dir;
    ::chmod(dir.Path().c_str(), 0777);
    const std::string path = (dir / "appsettings.json").string();
    std::ofstream(path) << "{}";
    // The target belongs to root with 0666, so the child can write it but cannot restore root as
    // owner.
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    TempDir out;
    const std::string errFile = (out / "err").string();
    // Flushed before fork so buffered output is not written twice, once by each process.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Child exit codes: 0 written, 2 WriteAtomic threw, 1 redirect or privilege drop failed. The
    // gid is dropped before the uid because setgid needs the privilege that setuid gives up.
    if (pid == 0) {
        int code = 1;
        std::FILE* f = std::freopen(errFile.c_str(), "w", stderr);
        if (f && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
            try {
                Gen::WriteAtomic(path, "{\"x\":1}\n");
                code = 0;
            } catch (...) {
                code = 2;
            }
        }
        // _exit skips stdio flushing and test-framework teardown, so the redirected stderr is
        // flushed by hand first.
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string err = Support::ReadFile(errFile);
    // The log explains that the owner step was skipped and why chown to root would fail.
    EXPECT_NE(err.find("[owner] gate skipped: not root — running as '"), std::string::npos) << err;
    EXPECT_NE(err.find("so chown root:root '" + path + "' would fail with EPERM"), std::string::npos) << err;
    EXPECT_NE(err.find("[config] atomic write '" + path + "': mode preserved=no owner preserved=no"),
              std::string::npos)
        << err;
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The replacement belongs to the writing uid 65534, and 0666 loses the bits for others, giving
    // 0660.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}
