// Whether a run's offline payload can serve, read at input resolution: only
// a run that installs from it is stopped, with the framework's setup error.
#include "Setup.Core/Input/OfflinePayload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "Setup.Core/Errors/SetupError.h"
#include "support/TempDir.h"
#include "support/ZipWriter.h"

namespace OfflinePayload = Setup::Core::Input::OfflinePayload;
using Setup::Core::Errors::InstallationAbortedException;
using Setup::Core::Errors::SetupErrorCode;

// Each row sets the offline flag, template directory and payload path, then expects CheckReadable
// either to return (Stop null) or to throw with the framework-unavailable code and a message
// containing Stop.
TEST(OfflinePayload, OnlyARunThatInstallsFromAnUnreadablePayloadStops) {
    TempDir tmp;
    const std::string zip = (tmp / "payload.zip").string();
    const std::string text = (tmp / "payload.txt").string();
    // A one-entry ZIP is the readable payload; the text file below exists but is no archive, so it
    // gets past the existence check and fails at extraction.
    TestSupport::WriteZip(zip, {TestSupport::ZipFile("Framework/one.dll", "1")});
    std::ofstream(text) << "not an archive\n";
    // none.zip is never written, so it names nothing; the last two rows reuse it to show that a
    // non-offline run or a template run never reads the payload.
    const std::string missing = (tmp / "none.zip").string();
    const struct Row {
        const char* What;
        bool Offline;
        std::optional<std::string> Template;
        std::string Payload;
        const char* Stop;  // the start of the stop's message; null: none
    } rows[] = {
        {"a ZIP archive", true, std::nullopt, zip, nullptr},
        {"a path that names nothing", true, std::nullopt, missing, "--offline specified but payload.zip not found at "},
        {"a directory", true, std::nullopt, tmp.Path(), "--offline specified but "},
        {"a text file", true, std::nullopt, text, "Offline payload extract failed: "},
        {"no offline run", false, std::nullopt, missing, nullptr},
        {"a template run, which never reads the payload", true, tmp.Path(), missing, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.What);
        Setup::Core::Input::InstallationOptions options;
        options.Offline = row.Offline;
        options.TemplateDir = row.Template;
        options.PayloadPath = row.Payload;
        try {
            OfflinePayload::CheckReadable(options);
            EXPECT_EQ(row.Stop, nullptr) << "not stopped";
        } catch (const InstallationAbortedException& e) {
            // An unexpected stop ends the whole test here, so later rows go unchecked.
            ASSERT_NE(row.Stop, nullptr) << e.what();
            EXPECT_EQ(e.ErrorCode(), SetupErrorCode::FrameworkUnavailable);
            // Stop may appear anywhere in the message, so the path that follows it is not
            // compared.
            EXPECT_NE(std::string(e.what()).find(row.Stop), std::string::npos) << e.what();
        }
    }
}
