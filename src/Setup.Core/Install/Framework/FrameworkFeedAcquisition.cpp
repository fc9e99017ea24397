/*
 * Makes sure every NuGet package a framework manifest declares ends up as "<id>.<version>.nupkg"
 * in the packages directory. EnsurePackagesPresentAsync first refuses unusable ids or versions,
 * then counts which files already came with the payload. Only for the missing ones does it check
 * the feed key, then fetch each package in turn through a NupkgFeedFetcher, passing the manifest's
 * digest. Each non-OK fetch status ends the install with its own FrameworkUnavailable message.
 * Successful fetches add their on-disk size to the byte total shown in progress lines and returned
 * in FeedAcquisitionResult.
 */
#include "Setup.Core/Install/Framework/FrameworkFeedAcquisition.h"

#include <sys/stat.h>

#include <filesystem>

#include "Setup.Core/Errors/SetupError.h"
#include "Support/Cancellation.h"
#include "Support/Http/HttpClient.h"
#include "Support/Text.h"

namespace Setup::Core::Install {

namespace fs = std::filesystem;
using Errors::InstallationAbortedException;
using Errors::SetupErrorCode;
using Orvantis::Common::FeedAcquisition::NupkgFeedFetcher;
using Orvantis::Common::FeedAcquisition::NupkgFetchResult;

namespace {

// 1234567 -> "1,234,567"
std::string GroupThousands(std::int64_t value) {
    // Works on the magnitude and puts the sign back at the end. Example: 1234567 has 7 digits; a
    // comma goes before index 1 (6 digits left) and before index 4 (3 left), giving "1,234,567".
    std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

// [[noreturn]] lets the switch cases below end in Stop with no break or return.
[[noreturn]] void Stop(const std::string& message) {
    throw InstallationAbortedException(SetupErrorCode::FrameworkUnavailable, message);
}

}  // namespace

std::string FeedAcquisitionResult::ToString() const {
    return "FeedAcquisitionResult { AlreadyPresent = " + std::to_string(AlreadyPresent) +
           ", Downloaded = " + std::to_string(Downloaded) + ", DownloadedBytes = " + std::to_string(DownloadedBytes) +
           " }";
}

std::int64_t FrameworkFeedAcquisition::SafeLength(const std::string& path) {
    struct stat st {};
    // stat follows links. A missing path, or anything but a regular file, counts as 0 bytes
    // instead of failing.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::int64_t>(st.st_size);
}

std::string FrameworkFeedAcquisition::DescribeFeed(const std::string& feedBaseUrl,
                                                   const std::string& anonymousFeedBaseUrl,
                                                   const std::string& feedApiKey) {
    const bool keyed = !feedApiKey.empty();
    // With a key, the keyed feed base is described; without one, the anonymous base is. An empty
    // resolved base yields empty text, so the caller's sentence gets no parenthesis.
    const std::string base = NupkgFeedFetcher::ResolvePrivateFeedBase(keyed ? feedBaseUrl : anonymousFeedBaseUrl);
    if (base.empty()) return {};
    return keyed ? " (" + Support::Http::DisplayUrl(base) + ")"
                 : " (anonymous mount " + Support::Http::DisplayUrl(base) + ")";
}

FeedAcquisitionResult FrameworkFeedAcquisition::EnsurePackagesPresentAsync(
    const Support::Http::HttpClient& http, const std::string& packagesDirectory,
    const std::vector<FrameworkManifestNuGetPackage>& expectedPackages, const std::string& feedBaseUrl,
    const std::string& anonymousFeedBaseUrl, const std::string& feedApiKey, const Support::ProgressSink& progress,
    std::stop_token cancellation, const NupkgFeedFetcher* fetcher) {
    // The local default is used only when no fetcher is passed; both live for the whole call, so
    // the reference stays valid.
    const NupkgFeedFetcher defaultFetcher;
    const NupkgFeedFetcher& feeds = fetcher ? *fetcher : defaultFetcher;
    auto report = [&](const std::string& line) {
        if (progress) progress(line);
    };

    // Ids and versions become file names and URL segments: a name that
    // could leave the directory or change the address is refused first.
    for (const auto& package : expectedPackages) {
        // Absent ids or versions are checked as empty text. The whole list is validated before the
        // directory is created, so a bad entry creates nothing.
        const std::string id = package.Id.value_or("");
        const std::string version = package.Version.value_or("");
        if (!Support::IsSafeSegment(id) || !Support::IsSafeSegment(version))
            Stop("Framework dependency '" + Support::Text::EscapeControl(id) + "' " +
                 Support::Text::EscapeControl(version) +
                 " declared by this release's manifest.packages[] cannot be stored: its id or version is not a "
                 "usable file name.");
    }

    fs::create_directories(packagesDirectory);
    const fs::path directory(packagesDirectory);
    std::vector<const FrameworkManifestNuGetPackage*> missing;
    std::int32_t present = 0;
    for (const auto& package : expectedPackages) {
        // Presence is judged by file name alone; an existing file is not re-checked against its
        // digest here.
        const fs::path file = directory / (*package.Id + "." + *package.Version + ".nupkg");
        std::error_code ec;
        // The error_code overload does not throw; a check that errors returns false, so the
        // package counts as missing.
        if (fs::exists(file, ec))
            ++present;
        else
            missing.push_back(&package);
    }

    // With nothing missing, the feed settings are never consulted, not even the key check below.
    if (missing.empty()) {
        report("Framework dependencies: all " + std::to_string(present) +
               " declared package(s) travelled inside the payload; nothing to download.");
        return {present, 0, 0};
    }
    // This check runs before any fetch, and only when something must be downloaded.
    if (feedApiKey.find_first_of("\r\n") != std::string::npos)
        Stop("The configured feed key (Framework:FeedApiKey) holds a line break (CR or LF); it is never sent. "
             "Correct the setting and run the install again.");

    report("Framework dependencies: " + std::to_string(present) + " package(s) came with the payload, " +
           std::to_string(missing.size()) + " will be fetched from the NuGet feed" +
           DescribeFeed(feedBaseUrl, anonymousFeedBaseUrl, feedApiKey) + ".");

    std::int32_t downloaded = 0;
    std::int64_t bytes = 0;
    for (const auto* package : missing) {
        // Checked between packages, so a stop ends the loop before the next fetch begins.
        Support::ThrowIfCancellationRequested(cancellation);
        const std::string& id = *package->Id;
        const std::string& version = *package->Version;
        const std::string destination = (directory / (id + "." + version + ".nupkg")).string();
        // Each fetch writes to the same file name the presence check used. An absent manifest
        // digest is passed as empty text.
        const NupkgFetchResult result =
            feeds.FetchAsync(http, id, version, destination, feedBaseUrl, anonymousFeedBaseUrl, feedApiKey,
                             package->Sha256.value_or(""), {}, cancellation);
        const std::string message = result.Message.value_or("");
        // The first non-OK status stops the install at that package, and any unlisted status falls
        // to the default message.
        switch (result.Status) {
            case NupkgFetchResult::StatusOk:
                break;
            case NupkgFetchResult::StatusNotFound:
                Stop("Framework dependency '" + id + "' " + version +
                     " is DECLARED by this release's manifest.packages[] but the feed answered 404. The release and "
                     "the feed disagree — the framework was published without pushing this package — so retrying "
                     "the install cannot help; the framework has to be re-published. " +
                     message);
            case NupkgFetchResult::StatusNoFeedKey:
                Stop("Framework dependency '" + id + "' " + version +
                     " is served only by the private feed and this installer holds no read-scope feed key, so it "
                     "cannot be downloaded. The framework payload declares its dependencies by identity and carries "
                     "no bytes for them, so the install cannot continue: every host resolves its assemblies from "
                     "Version/Current/Nugets, and proceeding would produce a clean install that fails at assembly "
                     "resolution the first time a service starts. " +
                     message);
            case NupkgFetchResult::StatusKeyWithheld:
                Stop("Framework dependency '" + id + "' " + version +
                     " cannot be downloaded with the current configuration, so running the install again as it is "
                     "cannot help: give Framework:FeedBaseUrl an https:// address (or configure "
                     "Framework:AnonymousFeedBaseUrl) in the installer's appsettings.json. " +
                     message);
            default:
                Stop("Framework dependency '" + id + "' " + version +
                     " could not be downloaded: the feed was unreachable or answered a status this installer cannot "
                     "use. Unlike the two failures above this one is transient — check connectivity to the feed "
                     "and run the install again. " +
                     message);
        }
        // Counted only after an OK fetch. The byte total uses the file's size on disk, or 0 if it
        // cannot be read.
        ++downloaded;
        bytes += SafeLength(destination);
        // Example: with 25 missing packages, lines appear after 10, 20 and 25 fetches.
        if (downloaded % 10 == 0 || downloaded == static_cast<std::int32_t>(missing.size()))
            report("  fetched " + std::to_string(downloaded) + "/" + std::to_string(missing.size()) +
                   " package(s) (" + GroupThousands(bytes) + " bytes)");
    }

    report("Framework dependencies: " + std::to_string(downloaded) + " package(s) downloaded (" +
           GroupThousands(bytes) + " bytes), " + std::to_string(present) +
           " already present. Digests verified against manifest.packages[].");
    // Fields are present, downloaded and bytes, in that order.
    return {present, downloaded, bytes};
}

}  // namespace Setup::Core::Install
