// Hostile and broken archives from outside the project, each brought to a
// real install as its offline payload ("--offline --payload <zip>") and run
// by the built binary inside the sandbox: the install must refuse it with an
// error that names the payload's problem, must not crash, and must leave the
// host as it was outside the install root, with nothing written anywhere
// else (the traversal samples aim at /tmp and at the staging directory's
// parents).
#include "TestPaths.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/HostSnapshot.h"
#include "support/InstallRoutes.h"
#include "support/Sandbox.h"

namespace fs = std::filesystem;
using namespace TestSupport;

namespace {

const std::string kInstallDir = "/opt/orvantis";

std::string SamplesDir() { return (fs::path(SETUP_TEST_DATA_DIR) / "archives").string(); }

// Every file below the samples folder, sorted; empty when there is none.
std::vector<std::string> Samples() {
    std::vector<std::string> found;
    std::error_code ec;
    if (!fs::is_directory(SamplesDir(), ec)) return found;
    for (auto& e : fs::recursive_directory_iterator(SamplesDir()))
        if (e.is_regular_file()) found.push_back(e.path().string());
    std::sort(found.begin(), found.end());
    return found;
}

// "traversal/zip-slip.zip" -> "traversal_zip_slip_zip".
std::string TestName(const std::string& sample) {
    std::string name = fs::relative(sample, SamplesDir()).string();
    for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// The entries directly in the test program's own /tmp (where the sandbox
// roots and the install's staging directory lie), sandbox roots left out.
std::set<std::string> TmpEntries(const Sandbox& sb) {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator("/tmp")) {
        if (e.path() == fs::path(sb.Root())) continue;
        names.insert(e.path().filename().string());
    }
    return names;
}

bool Below(const std::string& path, const std::string& dir) {
    return path == dir || path.rfind(dir + "/", 0) == 0;
}

class HostilePayload : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST(HostilePayloadSamples, TheSampleFolderIsThereAndHoldsFiles) {
    EXPECT_FALSE(Samples().empty()) << "no samples below " << SamplesDir();
}

TEST_P(HostilePayload, IsRefusedWithAClearErrorAndTheHostStaysAsItWas) {
    const std::string sample = GetParam();
    Sandbox sb;
    const RouteInstallSpec spec{.Route = InstallRoute::Offline, .InstallDir = kInstallDir, .Payload = sample};
    PrepareInstall(sb, spec);
    const auto before = HostSnapshot::Record(sb);
    const auto treeBefore = sb.ListTree();
    const auto tmpBefore = TmpEntries(sb);

    const RunResult r = InstallByRoute(sb, spec);

    // Refused, by a failure record, not by a crash.
    EXPECT_NE(r.ExitCode, 0) << r.Stdout << r.Stderr;
    EXPECT_LT(r.ExitCode, 128) << "ended by a signal\n" << r.Stderr;
    EXPECT_EQ(r.Stderr.find("Unhandled exception"), std::string::npos) << r.Stderr;
    const auto result = r.Result();
    ASSERT_TRUE(result) << r.Stdout << r.Stderr;
    EXPECT_EQ((*result)["success"], false) << result->dump();
    const std::string error = result->value("error", "");
    EXPECT_NE(error.find("Offline payload"), std::string::npos) << "the error does not name the payload: " << error;

    // The host outside the install root is as it was, but for the host's
    // list of install roots naming this root alone: the refused run's partial
    // manifest stays there for a rerun or an uninstall to find.
    const auto after = HostSnapshot::Record(sb);
    const std::string rootList = "/var/lib/orvantis-setup/install-roots";
    const bool listsThisRoot = sb.Exists(rootList) && sb.ReadFile(rootList) == kInstallDir + "\n";
    std::vector<std::string> outside;
    for (const auto& line : HostSnapshot::Difference(before, after)) {
        // "+ /opt/orvantis/… (…)", "- …", "~ …: …"
        const std::string path = line.substr(2, line.find_first_of(" :", 2) - 2);
        if (listsThisRoot && Below(path, "/var/lib/orvantis-setup")) continue;
        if (!Below(path, kInstallDir)) outside.push_back(line);
    }
    EXPECT_TRUE(outside.empty()) << ::testing::PrintToString(outside);

    // Nothing new anywhere else in the sandbox (the run's own log aside) or
    // in /tmp: no escaped entry, no staging directory left behind.
    const std::string installRel = sb.HostPath(kInstallDir).substr(sb.Root().size() + 1);
    const std::string binRel = sb.BinDir().substr(sb.Root().size() + 1);
    const std::string stateRel = sb.FakeStateDir().substr(sb.Root().size() + 1);
    std::vector<std::string> added;
    for (const auto& p : sb.ListTree())
        if (!std::binary_search(treeBefore.begin(), treeBefore.end(), p) && !Below(p, installRel) &&
            !Below(p, binRel) && !Below(p, stateRel) && !Below(p, "var/log") && !Below(p, "etc") &&
            !Below(p, "var/lib") && !Below(p, "var/backups"))
            added.push_back(p);
    EXPECT_TRUE(added.empty()) << ::testing::PrintToString(added);
    std::vector<std::string> tmpAdded;
    for (const auto& name : TmpEntries(sb))
        if (!tmpBefore.contains(name)) tmpAdded.push_back(name);
    EXPECT_TRUE(tmpAdded.empty()) << ::testing::PrintToString(tmpAdded);
}

INSTANTIATE_TEST_SUITE_P(Samples, HostilePayload, ::testing::ValuesIn(Samples()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return TestName(info.param); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostilePayload);
