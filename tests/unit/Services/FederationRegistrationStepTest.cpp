/*
 * Checks FederationRegistrationStep, which registers a secondary install with a MAIN server,
 * writes the returned node id into the Application Service appsettings.json, and sets
 * FederationStatus, FederationNodeId and FederationFailureDetail on the options. The fixture
 * builds a temporary install with a generated config and injects the instance root, instance id,
 * local IPv4 address and machine name, so the request body is predictable. A FakeMainServer stands
 * for MAIN. Cases cover success, refusal and timeout, runs that send nothing, a hostile node id,
 * slot patching, failures while building the request, credentials in the URL, and the
 * instance-type and gate-URL helpers.
 */
#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Core/Services/FederationRegistrationStep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Support/AtomicFile.h"
#include "support/FakeMainServer.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using namespace Setup::Core::Services;
using Setup::Core::Input::InstallationOptions;
using Setup::Core::Federation::FederationRegisterClient;
using Setup::Core::Federation::FederationRegisterRequest;
using Setup::Core::Federation::FederationRegisterResult;
using Setup::Tests::FakeMainOptions;
using Setup::Tests::FakeMainServer;

namespace {

// The injected ResolveOrCreateInstanceId returns this, and the request body must carry it verbatim
// as NodeFingerprint.
const char* const Fingerprint = "0b6f4c1e-8d2a-4f5e-9c3b-7a1d2e3f4a5b";
// The last line of every failed registration.
const char* const CompleteLine =
    "[warn] [federation] the install is COMPLETE and this node runs normally; it just will not appear in the MAIN "
    "console until it is registered. Re-run setup once MAIN is reachable, or add the node from the MAIN console.";
// The one empty slot is written as "NodeId": "" with a space. The slot test shows that the
// unspaced form is not recognised.
const char* const GeneratedConfig =
    "{\n  \"Federation\": {\n    \"NodeId\": \"\",\n    \"Heartbeat\": 30\n  },\n  \"Logging\": {}\n}\n";

class FederationRegistrationStepTest : public ::testing::Test {
protected:
    Setup::Tests::NoProxyEnvironment noProxy;
    TempDir dir;
    InstallationOptions options;
    FederationFrameworkFacts framework;
    FederationRegistrationCollaborators collaborators;
    std::vector<std::string> lines;
    // Collects progress lines in order, so whole sequences can be compared.
    Support::ProgressSink sink = [this](const std::string& line) { lines.push_back(line); };
    std::string configPath;

    void SetUp() override {
        options.IsMainInstance = false;
        // The trailing slash lets the body check that service paths come out without a doubled
        // slash.
        options.InstallDir = dir.Path() + "/";
        options.InstanceName = "Branch";
        // The padding shows trimming: " test " must become InstanceType "Test".
        options.Environment = " test ";
        framework.Version = "v1.04.2";
        framework.ApplicationServiceDir = dir.Path() + "/Services/Application Service";
        std::filesystem::create_directories(*framework.ApplicationServiceDir);
        configPath = *framework.ApplicationServiceDir + "/appsettings.json";
        // Mode 0640 here lets the success test check that patching keeps it.
        Support::WriteFileNoFollow(configPath, GeneratedConfig, 0640);
        // The returned path becomes InstancePath in the request body.
        collaborators.ResolveInstanceRootDir = [this](const InstallationOptions& o) -> std::optional<std::string> {
            return dir.Path() + "/Apps/Instance/" + o.InstanceName;
        };
        collaborators.ResolveOrCreateInstanceId = [](const std::string&, const std::optional<std::string>&) {
            return std::string(Fingerprint);
        };
        collaborators.ResolveLocalIPv4 = [] { return std::string("127.0.0.1"); };
        collaborators.MachineName = [] { return std::string("node2"); };
    }

    // Register is not set in the fixture, and the success test still sees a request arrive at the
    // fake server.
    void Run() { FederationRegistrationStep::RegisterWithMainAsync(options, &framework, sink, {}, collaborators); }
    std::string Config() const { return Support::ReadFile(configPath); }
};

}  // namespace

TEST_F(FederationRegistrationStepTest, SecondaryRegistersAndGetsItsNodeIdIntoTheConfiguration) {
    FakeMainServer main;
    // The URL is padded, and the progress lines show it trimmed.
    options.MainInstanceUrl = " " + main.BaseUrl() + " ";
    Run();

    // The fake server's reply gives status pending, node id node-7f3a and an empty failure detail.
    EXPECT_EQ(options.FederationStatus, "pending");
    EXPECT_EQ(options.FederationNodeId, "node-7f3a");
    EXPECT_EQ(options.FederationFailureDetail, "");
    auto config = nlohmann::ordered_json::parse(Config());
    EXPECT_EQ(config["Federation"]["NodeId"], "node-7f3a");
    // Heartbeat keeps its value: only the NodeId slot is replaced.
    EXPECT_EQ(config["Federation"]["Heartbeat"], 30);
    struct stat st{};
    ASSERT_EQ(::stat(configPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    const std::vector<std::string> expected = {
        "[federation] registering with MAIN → " + main.BaseUrl() + FakeMainServer::RegisterPath,
        "[federation] NodeId written to " + configPath,
        "[info] Registered with MAIN as PENDING — approve it in the MAIN console.",
        "[federation] nodeId=node-7f3a status=Pending main=" + main.BaseUrl(),
    };
    EXPECT_EQ(lines, expected);

    // Exactly one request reaches the server.
    auto bodies = main.RegistrationBodies();
    ASSERT_EQ(bodies.size(), 1u);
    const auto& body = bodies[0];
    EXPECT_EQ(body["NodeFingerprint"], Fingerprint);
    EXPECT_EQ(body["ServerName"], "node2");
    EXPECT_EQ(body["ServerIp"], "127.0.0.1");
    EXPECT_EQ(body["InstanceName"], "Branch");
    EXPECT_EQ(body["InstancePath"], dir.Path() + "/Apps/Instance/Branch");
    EXPECT_EQ(body["BaseUrl"], "http://127.0.0.1:5005");
    EXPECT_EQ(body["InstanceType"], "Test");
    EXPECT_EQ(body["FrameworkVersion"], "v1.04.2");
    ASSERT_EQ(body["Services"].size(), 2u);
    const auto& app = body["Services"][0];
    EXPECT_EQ(app["Name"], "Orvantis.Branch.ApplicationService");
    EXPECT_EQ(app["Title"], "Orvantis Application Service (Branch)");
    EXPECT_EQ(app["Port"], 5005);
    EXPECT_EQ(app["Url"], "http://127.0.0.1:5005");
    // InstallDir ends in '/', yet the service path joins with a single slash.
    EXPECT_EQ(app["Path"], dir.Path() + "/Services/Application Service");  // no doubled slash
    EXPECT_EQ(app["ServiceType"], "Application");
    const auto& wf = body["Services"][1];
    EXPECT_EQ(wf["Title"], "Orvantis Workflow Service (Branch)");
    EXPECT_EQ(wf["Port"], 5006);
    EXPECT_EQ(wf["Path"], dir.Path() + "/Services/Workflow Service");
    EXPECT_EQ(wf["ServiceType"], "Workflow");
}

// A refusal does not throw. It leaves three lines, failed status and a byte-identical config.
TEST_F(FederationRegistrationStepTest, RefusingOrSilentMainLeavesFailedAndAWarning) {
    FakeMainServer refusing(FakeMainOptions::Refusing("node registration is closed"));
    options.MainInstanceUrl = refusing.BaseUrl();
    ASSERT_NO_THROW(Run());
    EXPECT_EQ(options.FederationStatus, "failed");
    EXPECT_EQ(options.FederationFailureDetail, "MAIN refused the registration: node registration is closed");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "[warn] [federation] FEDERATION_REGISTER_FAILED: MAIN refused the registration: node "
                        "registration is closed");
    EXPECT_EQ(lines[2], CompleteLine);
    EXPECT_EQ(Config(), GeneratedConfig);

    // The server waits 3 s, but Register is replaced with a client that gives up after 1 s, and
    // the detail names that 1 s.
    FakeMainServer slow(FakeMainOptions::TimingOut(3s));
    options.MainInstanceUrl = slow.BaseUrl();
    collaborators.Register = [](const std::string& url, const FederationRegisterRequest& request,
                                const Support::ProgressSink& progress, std::stop_token stop) {
        return FederationRegisterClient(1s).RegisterAsync(url, &request, progress, stop);
    };
    lines.clear();
    Run();
    EXPECT_EQ(options.FederationStatus, "failed");
    EXPECT_EQ(options.FederationFailureDetail,
              "MAIN did not answer within 1 s. Is the management port open on that machine?");
    EXPECT_EQ(lines.back(), CompleteLine);
}

TEST_F(FederationRegistrationStepTest, MainSkipAndMissingUrlSendNothing) {
    // Counts requests; none of the cases below may reach Register.
    int calls = 0;
    collaborators.Register = [&calls](const std::string&, const FederationRegisterRequest&,
                                      const Support::ProgressSink&, std::stop_token) {
        ++calls;
        return FederationRegisterResult{};
    };
    struct Case {
        bool isMain;
        bool skip;
        std::optional<std::string> url;
        std::string status;
        std::vector<std::string> lines;
    } cases[] = {
        {true, false, "http://127.0.0.1:1", "not-applicable", {}},
        {false, true, "http://127.0.0.1:1", "skipped",
         {"[federation] registration skipped (--skip-federation-register). Add this node from the MAIN console "
          "before it can be managed there."}},
        {false, false, "   ", "skipped",
         {"[warn] [federation] no MAIN URL on this secondary install — nothing to register with."}},
        {false, false, std::nullopt, "skipped",
         {"[warn] [federation] no MAIN URL on this secondary install — nothing to register with."}},
    };
    for (const auto& c : cases) {
        // Fresh options for each case, so the fixture's options stay untouched. A main gives
        // not-applicable with no lines, a skip gives skipped, and a blank URL is treated like a
        // missing one.
        InstallationOptions o;
        o.IsMainInstance = c.isMain;
        o.SkipFederationRegister = c.skip;
        o.MainInstanceUrl = c.url;
        lines.clear();
        FederationRegistrationStep::RegisterWithMainAsync(o, &framework, sink, {}, collaborators);
        EXPECT_EQ(o.FederationStatus, c.status);
        EXPECT_EQ(lines, c.lines);
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(FederationRegistrationStepTest, HostileNodeIdLeavesAParsableConfiguration) {
    // A quote, a backslash, a newline and a control byte. The config must still parse and hold
    // this exact id, so the id is escaped when written.
    const std::string nodeId = "id\"with\\quote\nand\x01control";
    FakeMainOptions o;
    o.NodeId = nodeId;
    FakeMainServer main(o);
    options.MainInstanceUrl = main.BaseUrl();
    Run();
    EXPECT_EQ(options.FederationStatus, "pending");
    EXPECT_EQ(options.FederationNodeId, nodeId);
    auto config = nlohmann::ordered_json::parse(Config());
    EXPECT_EQ(config["Federation"]["NodeId"], nodeId);
    EXPECT_EQ(config["Federation"]["Heartbeat"], 30);
    // The id's line break cannot start a progress line of its own.
    for (const auto& line : lines) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST_F(FederationRegistrationStepTest, NodeIdPatchNeedsTheExactSlot) {
    // "NodeId":"" without a space is not the slot, so the file stays as it was and the run warns.
    const std::string noSlot = "{\"Federation\":{\"NodeId\":\"\"}}";
    Support::WriteFileNoFollow(configPath, noSlot);
    FederationRegistrationStep::TryPersistFederationNodeId(&framework, "n-1", sink);
    EXPECT_EQ(lines, std::vector<std::string>{"[warn] [federation] the Application.Service config carries no empty "
                                              "NodeId slot — the heartbeat will identify this node by fingerprint "
                                              "instead."});
    EXPECT_EQ(Config(), noSlot);

    // Every slot is filled; nothing is reported without an id, a framework
    // result, a directory or a file.
    Support::WriteFileNoFollow(configPath, "{\"A\":{\"NodeId\": \"\"},\"B\":{\"NodeId\": \"\"}}");
    lines.clear();
    // A null framework result, a blank id or a missing directory each return without a line.
    FederationRegistrationStep::TryPersistFederationNodeId(nullptr, "n-1", sink);
    FederationRegistrationStep::TryPersistFederationNodeId(&framework, "  ", sink);
    FederationFrameworkFacts elsewhere{"v1", dir.Path() + "/missing"};
    FederationRegistrationStep::TryPersistFederationNodeId(&elsewhere, "n-1", sink);
    EXPECT_TRUE(lines.empty());
    FederationRegistrationStep::TryPersistFederationNodeId(&framework, "n-2", sink);
    // Both empty slots get the id.
    EXPECT_EQ(Config(), "{\"A\":{\"NodeId\": \"n-2\"},\"B\":{\"NodeId\": \"n-2\"}}");

    // A configuration that cannot be read is a warning.
    std::filesystem::remove(configPath);
    // A directory where the file should be makes reading fail, which gives exactly one warning.
    std::filesystem::create_directory(configPath);
    lines.clear();
    FederationRegistrationStep::TryPersistFederationNodeId(&framework, "n-3", sink);
    ASSERT_EQ(lines.size(), 1u);
    // rfind at position 0 returning 0 means the line starts with the prefix.
    EXPECT_EQ(lines[0].rfind("[warn] [federation] could not persist the NodeId (", 0), 0u) << lines[0];
}

TEST_F(FederationRegistrationStepTest, FailureWhileBuildingTheRequestIsAWarning) {
    FakeMainServer main;
    options.MainInstanceUrl = main.BaseUrl();
    // A throw while the request is built becomes failed status, a single warning and no request
    // sent.
    collaborators.ResolveInstanceRootDir = [](const InstallationOptions&) -> std::optional<std::string> {
        throw std::runtime_error("instance root unreadable");
    };
    ASSERT_NO_THROW(Run());
    EXPECT_EQ(options.FederationStatus, "failed");
    EXPECT_EQ(options.FederationFailureDetail, "instance root unreadable");
    EXPECT_EQ(lines,
              std::vector<std::string>{"[warn] [federation] FEDERATION_REGISTER_FAILED: instance root unreadable"});
    EXPECT_TRUE(main.RegistrationBodies().empty());

    // A lookup that is not there yet is no warning: the install stops.
    collaborators.ResolveInstanceRootDir = nullptr;
    // A null ResolveInstanceRootDir throws NotBuiltException out of the step, and still no request
    // goes out.
    EXPECT_THROW(Run(), Setup::Core::Errors::NotBuiltException);
    EXPECT_TRUE(main.RegistrationBodies().empty());
}

TEST_F(FederationRegistrationStepTest, CredentialsInTheMainUrlStayOutOfLinesAndOptions) {
    FakeMainServer main;
    std::string withUser = main.BaseUrl();
    withUser.insert(std::string("http://").size(), "admin:s3cr3t@");
    options.MainInstanceUrl = withUser;
    Run();
    EXPECT_EQ(options.FederationStatus, "pending");
    for (const auto& line : lines) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(lines.back(), "[federation] nodeId=node-7f3a status=Pending main=" + main.BaseUrl());

    FakeMainServer refusing(FakeMainOptions::TimingOut(3s));
    withUser = refusing.BaseUrl();
    withUser.insert(std::string("http://").size(), "admin:s3cr3t@");
    options.MainInstanceUrl = withUser;
    collaborators.Register = [](const std::string& url, const FederationRegisterRequest& request,
                                const Support::ProgressSink& progress, std::stop_token stop) {
        // A 500 ms client against a server that waits 3 s, so this run fails by timeout.
        return FederationRegisterClient(500ms).RegisterAsync(url, &request, progress, stop);
    };
    lines.clear();
    Run();
    EXPECT_EQ(options.FederationStatus, "failed");
    EXPECT_EQ(options.FederationFailureDetail.find("s3cr3t"), std::string::npos);
    for (const auto& line : lines) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

TEST(FederationRegistrationHelpersTest, InstanceTypeAndGateAddress) {
    // Test and development are trimmed and case-folded. Anything else, including Staging, an empty
    // text or none, becomes Production.
    const std::pair<std::optional<std::string>, std::string> types[] = {
        {" test ", "Test"},       {"DEVELOPMENT", "Development"}, {"Staging", "Production"},
        {"", "Production"},       {std::nullopt, "Production"},   {"Production", "Production"},
    };
    for (const auto& [text, expected] : types)
        EXPECT_EQ(FederationRegistrationStep::NormalizeInstanceType(text), expected) << text.value_or("(none)");

    InstallationOptions o;
    o.AppPort = 6105;
    FederationRegistrationCollaborators c;
    c.ResolveLocalIPv4 = [] { return std::string(); };
    c.MachineName = [] { return std::string("node2"); };
    EXPECT_EQ(FederationRegistrationStep::ResolveOwnGateBaseUrl(o, c), "http://node2:6105");
    auto services = FederationRegistrationStep::BuildFederationServices(o, c);
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0]->Url, "http://node2:6105");

    // The unit names are the instance's own, also when no service was
    // deployed (--skip-services) and the deploy options still name "Default".
    o.InstanceName = "Blue";
    // Deploy.InstanceName still defaults to "Default" while the instance is Blue, and the unit
    // names must follow InstanceName.
    ASSERT_EQ(o.Deploy.InstanceName, "Default");
    services = FederationRegistrationStep::BuildFederationServices(o, c);
    EXPECT_EQ(services[0]->Name, "Orvantis.Blue.ApplicationService");
    EXPECT_EQ(services[1]->Name, "Orvantis.Blue.WorkflowService");
}
