// The store values of the instance configuration: the store base URL and the
// store package public key that verifies store packages.
#include <stdexcept>

#include "Setup.Core/Install/Framework/FrameworkDownloader.h"
#include "Setup.Core/Services/InstallerOrchestrator.h"
#include "Support/Text.h"
#include "Support/Url.h"

namespace Setup::Core::Services {

using Support::Text::IsBlank;

namespace {
constexpr const char* LeftArrow = "\xE2\x86\x90";
constexpr const char* EmDash = "\xE2\x80\x94";

// The mode is trimmed and lower-cased, so " Dev " counts as dev.
bool IsDevMode(const Input::InstallationOptions& options) {
    return Support::Text::ToLowerAscii(Support::Text::Trim(options.Mode)) == "dev";
}

// Why the catalog at this address cannot be trusted with the key, or none:
// the key decides which store packages an instance accepts, so it is taken
// only over HTTPS (pinned when this build has a pin), or from a store on this
// machine in mode "dev".
std::optional<std::string> KeySourceRefusal(const std::string& baseUrl, bool devMode) {
    // Examples: https on any host gives none; http on a loopback host gives none in dev and the
    // loopback message otherwise; http elsewhere gives the HTTPS message.
    auto parts = Support::Url::Parse(baseUrl);
    if (!parts) return "the store base URL is not an absolute http(s) address";
    if (parts->Scheme == "https") return std::nullopt;
    if (parts->Scheme == "http" && devMode && Support::Url::IsLoopbackHost(parts->Host)) return std::nullopt;
    if (parts->Scheme == "http" && Support::Url::IsLoopbackHost(parts->Host))
        return "plain HTTP is accepted only from a loopback store in mode dev";
    return "the store is not reached over HTTPS";
}
}  // namespace

std::string InstallerOrchestrator::ResolveStoreBaseUrl(const Input::InstallationOptions& options) {
    std::string url = options.Framework.StoreBaseUrl;
    if (IsBlank(url))
        throw std::invalid_argument(
            "No store base URL is configured; set \"Framework:StoreBaseUrl\" in the setup configuration file "
            "(appsettings.json beside the installer).");
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The key is chosen in order: operator override, then installer pin, then a catalog fetch. Each
// failure reports a warning and returns an empty string instead of throwing.
std::string InstallerOrchestrator::ResolveInstanceStorePublicKeyAsync(const Input::InstallationOptions& options,
                                                                      const std::optional<std::string>& storeBaseUrl,
                                                                      const ProgressSink& progress,
                                                                      const Collaborators& with,
                                                                      std::stop_token cancellation) {
    // The progress sink may be empty, so every line goes through this guard.
    auto report = [&](const std::string& line) {
        if (progress) progress(line);
    };
    // A missing or whitespace-only override counts as none.
    const std::string overrideKey = Support::Text::Trim(options.BaseAppInstall.PublicKeyOverrideBase64.value_or(""));
    if (!overrideKey.empty()) {
        report(std::string("Update:StorePublicKeyBase64 ") + LeftArrow +
               " BaseAppInstall:PublicKeyOverrideBase64 (operator override).");
        return overrideKey;
    }
    const std::string pin = Support::Text::Trim(options.SetupCrypto.StorePublicKeyBase64);
    if (!pin.empty()) {
        report(std::string("Update:StorePublicKeyBase64 ") + LeftArrow + " SetupCrypto:StorePublicKeyBase64 (installer pin).");
        return pin;
    }
    if (!storeBaseUrl || IsBlank(*storeBaseUrl)) {
        report(std::string("[warn] No Store package public key available and no Store base URL to ask ") + EmDash +
               " Update:StorePublicKeyBase64 omitted; marketplace Install will fail until it is set.");
        return "";
    }
    const std::string& base = *storeBaseUrl;
    const std::string shown = Support::Http::DisplayUrl(base);
    // The refusal is decided before any client is created, so a refused address is never
    // contacted.
    if (auto refusal = KeySourceRefusal(base, IsDevMode(options))) {
        report("[warn] Store package public key not requested from " + shown + ": " + *refusal + " " + EmDash +
               " Update:StorePublicKeyBase64 omitted; marketplace Install stays unavailable until the key is set.");
        return "";
    }

    report("Fetching Store package public key from " + shown + "/api/instance/baseapps (anonymous)");
    std::optional<std::string> key;
    {
        // The store client lives only for this fetch.
        auto client = with.CreateStoreClient(options.SetupCrypto);
        key = Install::FrameworkDownloader(*client, "").TryGetStorePackagePublicKeyAsync(base, progress, cancellation);
    }
    // A missing or blank reply both end in an empty key.
    if (!key || IsBlank(*key)) {
        report(std::string("[warn] Update:StorePublicKeyBase64 omitted ") + EmDash +
               " the instance installs and runs, but marketplace Install stays unavailable until the key is set.");
        return "";
    }
    // Only the key's length is reported, never its text.
    report(std::string("Update:StorePublicKeyBase64 ") + LeftArrow + " Store catalog (len=" + std::to_string(key->size()) +
           ").");
    return *key;
}

}  // namespace Setup::Core::Services
