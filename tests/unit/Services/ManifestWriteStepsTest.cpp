// The install road's manifest write steps: the writer followed by the
// Update Service record, and the lock that keeps concurrent writes apart.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Setup.Core/Install/Manifest/InstallManifestWriter.h"
#include "Setup.Core/Input/InstallationOptions.h"
#include "Setup.Core/Services/InstallerOrchestratorManifest.h"
#include "Setup.Core/Services/ManifestCheckpointProgress.h"
#include "support/Markers.h"
#include "support/TempDir.h"
#include "Support/AtomicFile.h"

using namespace Setup::Core::Services;
using Setup::Core::Input::InstallationOptions;
using Setup::Core::Install::InstallManifestStatus;
using Setup::Core::Install::InstallManifestWriter;
using Json = nlohmann::ordered_json;

namespace {

struct Lines {
    std::mutex gate;
    std::vector<std::string> items;
    Support::ProgressSink Sink() {
        return [this](const std::string& l) {
            std::lock_guard lock(gate);
            items.push_back(l);
        };
    }
    size_t Count(std::string_view prefix) {
        std::lock_guard lock(gate);
        return std::count_if(items.begin(), items.end(), [&](auto& l) { return l.starts_with(prefix); });
    }
};

InstallationOptions Options(const std::string& dir) {
    InstallationOptions o;
    o.InstallDir = dir;
    return o;
}

}  // namespace

TEST(ManifestWriteSteps, WriterThenUpdateServiceRecord) {
    TempDir dir;
    auto options = Options(dir.Path());
    options.InstanceName = " ";
    options.Deploy.InstanceName = "";
    Lines lines;
    auto path = InstallerOrchestratorManifest::WriteInstallManifest(options, nullptr, InstallManifestStatus::Partial,
                                                                    std::nullopt, lines.Sink());
    ASSERT_EQ(path, dir.Path() + "/Setup/instance-Default.json");
    // The writer's manifest already records the Update Service: no rewrite.
    EXPECT_EQ(lines.Count("[update-svc]"), 0u);
    EXPECT_EQ(lines.Count("Install manifest written (partial) -> "), 1u);

    // A manifest without the entry (an older writer, a hand edit) is repaired.
    auto j = Json::parse(Support::ReadFile(*path));
    j["services"].erase(3);
    j["paths"]["hostDirs"].erase(3);
    Support::WriteFileAtomic(*path, j.dump(2));
    InstallerOrchestratorManifest::RecordUpdateServiceInManifest(path, options, lines.Sink());
    EXPECT_EQ(lines.items.back(), "[update-svc] manifest records role=UpdateService name=Orvantis.Default.UpdateService "
                                  "hostDir=" +
                                      dir.Path() + "/Services/Update Service");
    j = Json::parse(Support::ReadFile(*path));
    EXPECT_EQ(j["services"][3]["name"], "Orvantis.Default.UpdateService");
    EXPECT_EQ(j["paths"]["hostDirs"][3], dir.Path() + "/Services/Update Service");

    // Unreadable manifest, blank path.
    Support::WriteFileAtomic(*path, "{");
    InstallerOrchestratorManifest::RecordUpdateServiceInManifest(path, options, lines.Sink());
    EXPECT_EQ(lines.items.back(),
              "[warn][update-svc] the install manifest could not be read back, so the UpdateService role was not "
              "recorded \xE2\x80\x94 an uninstall will not remove that unit.");
    const auto count = lines.items.size();
    InstallerOrchestratorManifest::RecordUpdateServiceInManifest(std::nullopt, options, lines.Sink());
    EXPECT_EQ(lines.items.size(), count);

    // The writer writes nothing: none, and no follow-up.
    auto blank = Options(" ");
    EXPECT_FALSE(InstallerOrchestratorManifest::WriteInstallManifest(blank, nullptr, InstallManifestStatus::Complete,
                                                                     std::nullopt, lines.Sink()));
    EXPECT_EQ(lines.items.back(), "[warn] install manifest could not be written: InstallDir is empty.");
}

// A checkpoint fired from progress lines of one thread and the road's own
// writes on another never leave a torn or mixed manifest behind.
TEST(ManifestWriteSteps, ConcurrentCheckpointsNeverTearTheManifest) {
    TempDir dir;
    auto options = Options(dir.Path());
    const auto path = InstallManifestWriter::ResolveManifestPath(dir.Path(), "Default");
    auto checkpoint = std::make_shared<ManifestCheckpointProgress>(
        nullptr, InstallerOrchestratorManifest::CheckpointCallback(options, nullptr));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::vector<std::string> bad;

    std::thread reader([&] {
        while (!done) {
            std::string text;
            try {
                text = Support::ReadFile(path);
            } catch (...) {
                continue;  // not written yet
            }
            auto j = Json::parse(text, nullptr, false);
            bool whole = !j.is_discarded() && j.is_object() && j.size() == 36 && j["services"].size() == 4 &&
                         (j["status"] == "partial" || j["failureCode"].is_null());
            if (!whole) bad.push_back(std::to_string(text.size()) + ":" + text.substr(0, 300));
            ++reads;
        }
    });
    std::thread registrations([&] {
        for (int i = 0; i < 100; ++i) checkpoint->Report("[svc] registered Orvantis.Default.WebPortal");
    });
    for (int i = 0; i < 100; ++i)
        InstallerOrchestratorManifest::WriteInstallManifest(options, nullptr,
                                                            i % 2 ? InstallManifestStatus::Complete
                                                                  : InstallManifestStatus::Partial,
                                                            "SETUP-E005", nullptr);
    registrations.join();
    done = true;
    reader.join();
    EXPECT_TRUE(bad.empty()) << bad.size() << " bad reads, first:\n" << (bad.empty() ? "" : bad.front());
    EXPECT_GT(reads.load(), 0);
    for (auto& e : std::filesystem::directory_iterator(dir.Path() + "/Setup"))
        EXPECT_EQ(e.path().filename(), "instance-Default.json");
}

TEST(ManifestWriteSteps, WritesWaitForTheManifestLock) {
    TempDir dir;
    auto options = Options(dir.Path());
    const auto path = InstallManifestWriter::ResolveManifestPath(dir.Path(), "Default");
    std::unique_lock held(InstallManifestWriter::WriteLock());
    std::atomic<pid_t> writerThread{0};
    std::thread writer([&] {
        writerThread = ::gettid();
        InstallerOrchestratorManifest::WriteInstallManifest(options, nullptr, InstallManifestStatus::Partial,
                                                            std::nullopt, nullptr);
    });
    // The writer is known to have reached the lock: it sleeps on it.
    EXPECT_TRUE(TestSupport::WaitUntil([&] {
        return writerThread != 0 && TestSupport::WaitsOnFutex(writerThread, InstallManifestWriter::WriteLock().native_handle());
    }, std::chrono::seconds(30))) << "the writer never waited on the manifest lock";
    EXPECT_FALSE(std::filesystem::exists(path));
    held.unlock();
    writer.join();
    EXPECT_TRUE(std::filesystem::exists(path));
}
