#pragma once
#include "Setup.Core/Serialization/Records/FrameworkCategoryKind.h"
// Settings of the framework installers and of the deployment of the host
// services, held by the install options as "Framework" and "Deploy".
// FeedApiKey and BearerToken are secrets: never logged or shown.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Setup.Core/Zip/Extractor.h"
#include "Support/Http/PartialDownload.h"

namespace Setup::Core::Install {

// A member name (ASCII letter case ignored, blanks around it allowed) or the
// member's number in decimal; none for anything else.
std::optional<FrameworkCategoryKind> TryParseFrameworkCategoryKind(const std::string& text);

struct FrameworkInstallOptions {
    std::string StoreBaseUrl;
    std::string StoreApiPath = "/api/framework";
    std::string FeedBaseUrl;
    std::string FeedApiKey;
    std::string AnonymousFeedBaseUrl;
    std::string MinimumVersion = "v0.00.0";
    std::vector<FrameworkCategoryKind> InstallCategories = {
        FrameworkCategoryKind::Framework, FrameworkCategoryKind::ApplicationService,
        FrameworkCategoryKind::WorkflowService, FrameworkCategoryKind::Web};
    std::vector<unsigned char> SignerPublicKey;
    std::string StorePublicKeyBase64;
    std::string InstallPath;
    std::string InstanceName = "Default";
    std::string BearerToken;
    bool OverwriteExisting = false;
    // Workers and zip-bomb caps for unpacking packages and payloads
    // ("ExtractWorkers", "ExtractMaxTotalBytes", "ExtractMaxEntryBytes",
    // "ExtractMaxEntries" of the "Framework" section).
    Zip::ExtractOptions Extraction;
    // The most a download without a declared size may hold (store app and
    // NuGet packages, framework packages whose release names no size):
    // "DownloadMaxBytes" of the "Framework" section.
    std::uint64_t DownloadMaxBytes = Support::Http::PartialDownload::BuiltInMaxBytes;
};

struct FrameworkDeployOptions {
    std::string InstallPath;
    std::string InstanceName = "Default";
    std::string ApplicationServiceName;
    std::string WorkflowServiceName;
    std::string ApplicationServiceBinaryExe = "Orvantis.Application.Service.exe";
    std::string ApplicationServiceBinary = "Orvantis.Application.Service";
    std::string WorkflowServiceBinaryExe = "Orvantis.Workflow.Service.exe";
    std::string WorkflowServiceBinary = "Orvantis.Workflow.Service";
    std::string WebPortalBinaryExe = "Orvantis.Web.Portal.exe";
    std::string WebPortalBinary = "Orvantis.Web.Portal";
    int WebPortalHttpPort = 80;
    std::optional<int> WebPortalHttpsPort = 443;
    std::string WebPortalIisSiteName;
    std::string WebPortalIisAppPoolName;
    std::string ServerName;
    std::optional<std::string> CertificatePath;
    std::optional<std::string> CertificateKeyPath;
    std::optional<std::string> CertbotEmail;
    std::string ServiceUser = "orvantis";
    std::string WebServer = PlatformDefaultWebServer();
    std::string InstallationType = "Production";
    std::string MainSite;
    std::string BindAddress;
    std::string MainServiceUrl;
    std::string NodeFingerprint;
    std::string UpdateStoreBaseUrl;
    std::string UpdateStorePublicKeyBase64;
    int AppPort = 5005;
    int WorkflowPort = 5006;
    int MgmtPort = 5007;
    bool EnableIis = false;
    bool UseCertbot = false;
    bool IsMainInstance = true;
    std::optional<int> KestrelPort;
    std::optional<int> UpdateServicePortStart;
    // Planned with the instance's ports before the deployment (0: not
    // planned; the deployer then searches from KestrelPort and
    // UpdateServicePortStart itself): the Web Portal's loopback port and the
    // Update Service's gate, management UI and management service ports.
    int WebPortalPort = 0;
    int UpdateGatePort = 0;
    int UpdateManagementUiPort = 0;
    int UpdateManagementServicePort = 0;
    // The Application Service's management service port (a MAIN's
    // upgrade-mode service port), planned with them from the application
    // port + 100 to + 109 (0: not planned; a MAIN's bootstrap then takes the
    // first free one of that window and puts it here, a secondary's unit
    // carries the application port + 100).
    int UpgradeServicePort = 0;

    static std::string PlatformDefaultWebServer() { return "nginx"; }
    // Trimmed and lower-cased: "none" or "nginx"; none for anything else.
    static std::optional<std::string> NormalizeWebServer(const std::optional<std::string>& value);
    bool IsWebServerNone() const;
    std::string ResolveApplicationServiceName() const;
    std::string ResolveWorkflowServiceName() const;
    std::string ResolveWebPortalServiceName() const;
};

}  // namespace Setup::Core::Install
