#pragma once
// Makes every NuGet package that a framework release declares present in a
// packages directory: those the payload carried are kept as they are, the
// others are fetched one after another from the NuGet feeds, each checked
// against the digest the release declares for it.
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "Orvantis.Common/FeedAcquisition/NupkgFeedFetcher.h"
#include "Setup.Core/Serialization/Records/FrameworkPackageManifest.h"
#include "Support/Http/HttpClient.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

struct FeedAcquisitionResult {
    std::int32_t AlreadyPresent = 0;
    std::int32_t Downloaded = 0;
    std::int64_t DownloadedBytes = 0;

    bool operator==(const FeedAcquisitionResult&) const = default;
    // "FeedAcquisitionResult { AlreadyPresent = 1, Downloaded = 2, DownloadedBytes = 3 }"
    std::string ToString() const;
};

class FrameworkFeedAcquisition {
public:
    // Every package of expectedPackages ends up as
    // "<packagesDirectory>/<Id>.<Version>.nupkg" (spelled as declared), or the
    // call throws: Errors::InstallationAbortedException (setup error 6) when a
    // feed refuses or cannot be reached or a declared id/version cannot be a
    // file name, NupkgIntegrityException when downloaded bytes differ from the
    // declared digest, Support::OperationCanceledException when cancelled,
    // std::system_error for file errors. Packages fetched before a failure
    // stay. http is an ordinary CA-validating client (the feeds are not the
    // store: never its pinned client). feedApiKey goes only to feedBaseUrl's
    // origin. progress may be empty. fetcher replaces the default feed client
    // (tests: no real waits).
    static FeedAcquisitionResult EnsurePackagesPresentAsync(
        const Support::Http::HttpClient& http, const std::string& packagesDirectory,
        const std::vector<FrameworkManifestNuGetPackage>& expectedPackages, const std::string& feedBaseUrl,
        const std::string& anonymousFeedBaseUrl, const std::string& feedApiKey,
        const Support::ProgressSink& progress, std::stop_token cancellation = {},
        const Orvantis::Common::FeedAcquisition::NupkgFeedFetcher* fetcher = nullptr);

    // The file's length; 0 when it is missing or cannot be read.
    static std::int64_t SafeLength(const std::string& path);
    // The feed note of the plan line: " (<base>)", " (anonymous mount <base>)"
    // or nothing.
    static std::string DescribeFeed(const std::string& feedBaseUrl, const std::string& anonymousFeedBaseUrl,
                                    const std::string& feedApiKey);
};

}  // namespace Setup::Core::Install
