/*
 * Tests EnsurePackagesPresentAsync, which makes sure every NuGet package declared by the framework
 * manifest is in a packages directory. Files already there under the exact manifest name count as
 * present and go unchecked. The rest are fetched in list order from a loopback feed and verified
 * against the manifest digest. Progress lines go to a callback, and the result counts packages
 * present, packages downloaded and bytes downloaded. Refusals are setup error 6, with messages
 * saying whether a rerun can help. Digest failures throw NupkgIntegrityException and a stopped
 * token throws OperationCanceledException. The fixture's fetcher has its retry wait replaced, so
 * retries are recorded instead of slept.
 */
#include "Setup.Core/Install/Framework/FrameworkFeedAcquisition.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Setup.Core/Errors/SetupError.h"
#include "Setup.Crypto/Sha256.h"
#include "Support/Cancellation.h"
#include "Support/Text.h"
#include "support/LoopbackNuGetFeed.h"
#include "support/NupkgWriter.h"
#include "support/TempDir.h"
#include "support/TreeFiles.h"

using namespace std::chrono_literals;
using Orvantis::Common::FeedAcquisition::NupkgFeedFetcher;
using Orvantis::Common::FeedAcquisition::NupkgIntegrityException;
using Setup::Core::Errors::InstallationAbortedException;
using Setup::Core::Errors::SetupErrorCode;
using Setup::Core::Install::FeedAcquisitionResult;
using Setup::Core::Install::FrameworkFeedAcquisition;
using Setup::Core::Install::FrameworkManifestNuGetPackage;
using Setup::Tests::LoopbackNuGetFeed;
namespace fs = std::filesystem;

namespace {

class FrameworkFeedAcquisitionTest : public ::testing::Test {
protected:
    Setup::Tests::NoProxyEnvironment noProxy;
    LoopbackNuGetFeed feed;
    // The client is built by an immediately called lambda so its settings, here a 20 s timeout,
    // are fixed at construction.
    Support::Http::HttpClient client{[] {
        Support::Http::HttpClientSettings s;
        s.Timeout = 20s;
        return s;
    }()};
    TempDir dir;
    std::string packages = (dir / "NuGetPackages").string();
    std::vector<std::string> lines;
    std::vector<std::chrono::milliseconds> waits;
    NupkgFeedFetcher fetcher;

    void SetUp() override {
        // Records each retry pause instead of sleeping, keeping the busy-feed case fast.
        fetcher.SetWait([this](std::chrono::milliseconds w, const std::stop_token&) { waits.push_back(w); });
    }

    // A package served by the feed's keyed root; its manifest entry.
    FrameworkManifestNuGetPackage Serve(const std::string& id, const std::string& version) {
        TempDir scratch;
        // Builds a real package holding one library file named after the id and reads back its
        // bytes for the feed.
        std::string bytes = TestSupport::ReadTreeFile(TestSupport::WriteNupkg(scratch.Path(), id, version, {{"lib/net10.0/x.dll", id}}));
        feed.Add("/flat2", id, version, bytes);
        // The digest carries a "sha256:" prefix, so the manifest form with a prefix is accepted.
        return {id, version, "sha256:" + Setup::Crypto::Sha256Hex(bytes)};
    }

    // A package that came with the payload.
    FrameworkManifestNuGetPackage Carried(const std::string& id, const std::string& version,
                                          const std::string& bytes = "carried") {
        fs::create_directories(packages);
        std::ofstream(fs::path(packages) / (id + "." + version + ".nupkg"), std::ios::binary) << bytes;
        // The returned digest is of different text, so a carried file passes only because files
        // already present are not checked.
        return {id, version, Setup::Crypto::Sha256Hex("something else")};
    }

    FeedAcquisitionResult Ensure(const std::vector<FrameworkManifestNuGetPackage>& list, const std::string& key = "k",
                                 const std::string& anonymous = "") {
        // Sends progress lines into lines and passes no stop token, using the fixture's fetcher.
        return FrameworkFeedAcquisition::EnsurePackagesPresentAsync(
            client, packages, list, feed.BaseUrl(), anonymous, key,
            [this](const std::string& l) { lines.push_back(l); }, {}, &fetcher);
    }

    // The setup error of a refused run, checked to be number 6.
    std::string Refusal(const std::vector<FrameworkManifestNuGetPackage>& list, const std::string& key = "k") {
        try {
            Ensure(list, key);
        } catch (const InstallationAbortedException& e) {
            EXPECT_EQ(e.ErrorCode(), SetupErrorCode::FrameworkUnavailable);
            return e.what();
        }
        // A run that succeeds adds a failure and returns an empty message.
        ADD_FAILURE() << "no setup error";
        return {};
    }
};

}  // namespace

TEST_F(FrameworkFeedAcquisitionTest, PackagesThatTravelledWithThePayloadAreKeptUncheckedAndNothingIsFetched) {
    // One carried file is not even a valid archive, and both are still kept as they are.
    auto list = std::vector{Carried("OV_A", "1.0.0", "not even a zip"), Carried("Serilog", "3.1.1")};
    auto result = Ensure(list);
    // Two present, none downloaded and zero bytes, with no feed request made.
    EXPECT_EQ(result, (FeedAcquisitionResult{2, 0, 0}));
    EXPECT_EQ(lines, std::vector<std::string>{
                         "Framework dependencies: all 2 declared package(s) travelled inside the payload; nothing to "
                         "download."});
    EXPECT_TRUE(feed.Requests().empty());
    EXPECT_EQ(TestSupport::ReadTreeFile(fs::path(packages) / "OV_A.1.0.0.nupkg"), "not even a zip");
}

TEST_F(FrameworkFeedAcquisitionTest, MissingPackagesAreFetchedInOrderUnderTheirManifestNames) {
    std::vector<FrameworkManifestNuGetPackage> list{Carried("OV_Base", "1.0.0")};
    // A file named in another case does not count as present.
    Carried("ov_data", "2.0.0");
    // Eleven parts plus OV_Data make 12 to fetch. The lower-case ov_data file does not stand in
    // for OV_Data.
    for (int i = 0; i < 11; ++i) list.push_back(Serve("Orvantis.Part" + std::to_string(i), "2.0.0-Beta"));
    list.push_back(Serve("OV_Data", "2.0.0"));

    auto result = Ensure(list);

    std::int64_t bytes = 0;
    // Index 0 is the carried OV_Base, so the byte total covers only the 12 fetched files.
    for (size_t i = 1; i < list.size(); ++i) {
        const fs::path file = fs::path(packages) / (*list[i].Id + "." + *list[i].Version + ".nupkg");
        ASSERT_TRUE(fs::is_regular_file(file)) << file;
        bytes += static_cast<std::int64_t>(fs::file_size(file));
    }
    EXPECT_EQ(result, (FeedAcquisitionResult{1, 12, bytes}));
    EXPECT_EQ(result.ToString(), "FeedAcquisitionResult { AlreadyPresent = 1, Downloaded = 12, DownloadedBytes = " +
                                     std::to_string(bytes) + " }");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Framework dependencies: 1 package(s) came with the payload, 12 will be fetched from the "
                        "NuGet feed (" + feed.BaseUrl() + ").");
    // Progress lines appear here after the tenth package and after the last one.
    EXPECT_EQ(lines[1].rfind("  fetched 10/12 package(s) (", 0), 0u) << lines[1];
    // Inserts a comma before each group of three digits counted from the right. For example,
    // "12345" becomes "12,345", because at index 2 (5 - 2) % 3 is 0.
    auto grouped = [](std::int64_t n) {
        std::string d = std::to_string(n), out;
        for (size_t i = 0; i < d.size(); ++i) {
            if (i > 0 && (d.size() - i) % 3 == 0) out += ',';
            out += d[i];
        }
        return out;
    };
    EXPECT_EQ(lines[2], "  fetched 12/12 package(s) (" + grouped(bytes) + " bytes)");
    EXPECT_EQ(lines[3], "Framework dependencies: 12 package(s) downloaded (" + grouped(bytes) +
                            " bytes), 1 already present. Digests verified against manifest.packages[].");
    EXPECT_GT(bytes, 999);  // the grouping shows
    // Fetched one after another, in list order.
    auto requests = feed.Requests();
    ASSERT_EQ(requests.size(), 12u);
    // The first request is the first missing package and the last is OV_Data, matching list order.
    EXPECT_EQ(requests.front().Path, LoopbackNuGetFeed::PackagePath("/flat2", "Orvantis.Part0", "2.0.0-Beta"));
    EXPECT_EQ(requests.back().Path, LoopbackNuGetFeed::PackagePath("/flat2", "OV_Data", "2.0.0"));
}

TEST_F(FrameworkFeedAcquisitionTest, FeedRefusalsStopWithSetupError6AndKeepWhatWasFetched) {
    auto first = Serve("OV_First", "1.0.0");
    struct Case {
        const char* name;
        FrameworkManifestNuGetPackage package;
        std::string key;
        std::vector<LoopbackNuGetFeed::Scripted> script;
        std::string start;
        std::string fetchMessage;
    };
    // Each case runs after OV_First was handled, so a refusal must leave OV_First on disk and
    // write no file for the failing package.
    const std::vector<Case> cases = {
        {"404", Serve("OV_Gone", "1.0.0"), "k", {LoopbackNuGetFeed::Status(404)},
         "SETUP-E006: Framework dependency 'OV_Gone' 1.0.0 is DECLARED by this release's manifest.packages[] but the "
         "feed answered 404. The release and the feed disagree",
         "/flat2/ov_gone/1.0.0/ov_gone.1.0.0.nupkg returned 404."},
        {"no key for a private package", Serve("OV_Keyed", "1.0.0"), "", {},
         "SETUP-E006: Framework dependency 'OV_Keyed' 1.0.0 is served only by the private feed and this installer "
         "holds no read-scope feed key",
         "'OV_Keyed' lives on the private feed, no read-scope feed key was supplied, and no anonymous mount was "
         "configured to try instead."},
        {"a feed that stays busy", Serve("OV_Busy", "1.0.0"), "k",
         {LoopbackNuGetFeed::Status(500), LoopbackNuGetFeed::Status(500), LoopbackNuGetFeed::Status(500),
          LoopbackNuGetFeed::Status(500)},
         "SETUP-E006: Framework dependency 'OV_Busy' 1.0.0 could not be downloaded: the feed was unreachable or "
         "answered a status this installer cannot use. Unlike the two failures above this one is transient",
         "returned 500 Internal Server Error after 4 attempt(s)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(packages);
        // Scripts the answers for the failing package's path; an empty script leaves the feed's
        // normal answer.
        feed.Script(LoopbackNuGetFeed::PackagePath("/flat2", *c.package.Id, "1.0.0"), c.script);
        // Without a key, OV_First comes as a carried file, because fetching it from the keyed root
        // would itself need the key.
        std::vector<FrameworkManifestNuGetPackage> list{c.key.empty() ? Carried("OV_First", "1.0.0") : first,
                                                        c.package};
        const std::string message = Refusal(list, c.key);
        EXPECT_EQ(message.rfind(c.start, 0), 0u) << message;
        EXPECT_TRUE(Support::Text::EndsWith(message, c.fetchMessage)) << message;
        EXPECT_TRUE(fs::exists(fs::path(packages) / "OV_First.1.0.0.nupkg"));
        EXPECT_FALSE(fs::exists(fs::path(packages) / (*c.package.Id + ".1.0.0.nupkg")));
    }

    // The key held back from a keyed feed reached over plain HTTP elsewhere
    // is a setting to correct, not something a rerun gets past.
    try {
        FrameworkFeedAcquisition::EnsurePackagesPresentAsync(client, packages, {Serve("OV_Plain", "1.0.0")},
                                                             "http://feed.invalid/", "", "k", {}, {}, &fetcher);
        ADD_FAILURE() << "no setup error";
    } catch (const InstallationAbortedException& e) {
        const std::string message = e.what();
        EXPECT_EQ(e.ErrorCode(), SetupErrorCode::FrameworkUnavailable);
        EXPECT_EQ(message.rfind("SETUP-E006: Framework dependency 'OV_Plain' 1.0.0 cannot be downloaded with the "
                                "current configuration, so running the install again as it is cannot help: give "
                                "Framework:FeedBaseUrl an https:// address",
                                0),
                  0u)
            << message;
        EXPECT_TRUE(Support::Text::EndsWith(message, "and no anonymous mount is configured to try instead.")) << message;
        EXPECT_EQ(message.find("transient"), std::string::npos) << message;
    }
}

TEST_F(FrameworkFeedAcquisitionTest, UnusableNamesKeysAndDigestsAreRefusedBeforeAnythingIsWritten) {
    for (const char* id : {"../escape", "a/b", ".."}) {
        SCOPED_TRACE(id);
        // Ids with path parts are refused before anything is written, so the packages directory is
        // never created, not even for the valid first entry.
        const std::string message = Refusal({Serve("OV_Fine", "1.0.0"), {id, "1.0.0", ""}});
        EXPECT_NE(message.find("cannot be stored"), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(packages));
    }
    // A missing version is refused the same way.
    EXPECT_NE(Refusal({{"OV_A", std::nullopt, ""}}).find("cannot be stored"), std::string::npos);

    // A key containing CR LF is refused without echoing the key, and no request reaches the feed.
    const std::string keyMessage = Refusal({Serve("OV_K", "1.0.0")}, "abc\r\nInjected: 1");
    EXPECT_NE(keyMessage.find("holds a line break"), std::string::npos);
    EXPECT_EQ(keyMessage.find("abc"), std::string::npos);
    EXPECT_TRUE(feed.Requests().empty());

    auto tampered = Serve("OV_T", "1.0.0");
    tampered.Sha256 = std::string(64, 'F');
    // A wrong digest throws the integrity exception and leaves the packages directory empty, with
    // no bad file kept.
    EXPECT_THROW(Ensure({tampered}), NupkgIntegrityException);
    EXPECT_TRUE(fs::is_empty(packages));

    std::stop_source stop;
    stop.request_stop();
    // A token stopped before the call throws cancellation; no fetcher is passed here.
    EXPECT_THROW(FrameworkFeedAcquisition::EnsurePackagesPresentAsync(client, packages, {Serve("OV_C", "1.0.0")},
                                                                      feed.BaseUrl(), "", "k", {}, stop.get_token()),
                 Support::OperationCanceledException);
}

TEST(FrameworkFeedAcquisitionHelpers, FeedNoteAndLength) {
    // When a key is set, the feed base is shown with the trailing slash and "/index.json" removed.
    EXPECT_EQ(FrameworkFeedAcquisition::DescribeFeed("https://f.example/v3/index.json/", "https://a.example", "k"),
              " (https://f.example/v3)");
    // Without a key, the anonymous mount is shown instead, trimmed of spaces and "/index.json".
    EXPECT_EQ(FrameworkFeedAcquisition::DescribeFeed("https://f.example", " https://a.example/index.json ", ""),
              " (anonymous mount https://a.example)");
    // With neither a key nor an anonymous mount, the note is empty.
    EXPECT_EQ(FrameworkFeedAcquisition::DescribeFeed("https://f.example", "", ""), "");
    // User name and password are dropped from the address shown.
    EXPECT_EQ(FrameworkFeedAcquisition::DescribeFeed("https://user:pw@f.example/feed", "", "k"),
              " (https://f.example/feed)");
    // A file that does not exist has length 0 rather than causing an error.
    EXPECT_EQ(FrameworkFeedAcquisition::SafeLength("/nonexistent/file"), 0);
}
