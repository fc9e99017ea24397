#pragma once
// The single options object of one install: created with its defaults (the
// regional ones detected from the host), filled from the command line and the
// setup configuration file, completed by input resolution and read by every
// step of the install. A plain record with no checks of its own.
//
// DbConnection and the tokens and keys of the nested settings are secrets:
// never log, show or write them to machine output.
#include <optional>
#include <string>
#include <vector>

#include "Setup.Core/Install/Framework/FrameworkOptions.h"
#include "Setup.Crypto/SetupCryptoOptions.h"

namespace Setup::Core::Input {

struct BaseAppInstallOptions {
    std::optional<std::string> PublicKeyOverrideBase64;
    bool BaseAppInstallEnabled = true;
};

struct InstallationOptions {
    InstallationOptions();

    std::string TimeZoneId;
    std::string Locale;
    std::string CountryCode;
    std::string TemporalStorage = "Utc";
    std::string BaseUrl = "http://localhost:5055";
    std::string Version = "1.0.0";
    std::string InstallDir = "/opt/orvantis";
    bool InstallDirExplicit = false;
    // The install directory as the operator gave it, for texts; input
    // resolution sets InstallDir to the directory it resolves to (every link
    // on the way resolved), which every step works on. Empty: InstallDir.
    std::string InstallDirShown;
    std::string InstanceName = "Default";
    int AppPort = 5005;
    int WorkflowPort = 5006;
    int MgmtPort = 5007;
    bool AppPortExplicit = false;
    bool WorkflowPortExplicit = false;
    bool MgmtPortExplicit = false;
    // The ports the last port planning accepted while this installation held
    // them (its hosts' listeners, or a holder taken for one of its hosts): a
    // reinstall checks them again once it has stopped its old hosts.
    std::vector<int> HeldOwnPorts;
    std::string WebServer;
    bool IsMainInstance = true;
    std::optional<std::string> MainInstanceUrl;
    bool SkipFederationRegister = false;
    // Set by the install road, and recorded in the manifest, just before the
    // registration with the MAIN is sent.
    bool FederationRegisterStarted = false;
    std::string FederationStatus = "not-applicable";
    std::string FederationNodeId;
    std::string FederationFailureDetail;
    std::optional<std::string> AppBind;
    bool SkipServices = false;
    std::string Environment = "Production";
    std::string Mode = "prod";
    Setup::Core::Install::FrameworkInstallOptions Framework;
    Setup::Crypto::SetupCryptoOptions SetupCrypto;
    Setup::Core::Install::FrameworkDeployOptions Deploy;
    bool AllowOfflineFallback = true;
    bool Offline = false;
    std::string PayloadPath = "./payload.zip";
    std::optional<std::string> TemplateDir;
    std::string SeedRoot;
    std::optional<std::string> DbHost;
    std::optional<std::string> DbConnection;
    std::optional<std::string> Domain;
    BaseAppInstallOptions BaseAppInstall;
    // Written back by the install road: the framework version it installed
    // (empty until a route has produced one) and the path of this install's
    // log (empty when none could be opened).
    std::string InstalledFrameworkVersion;
    std::string InstallLogPath;
    // Also written back: what the instance's provisioning did not make when
    // it stopped (empty when it finished), and what stopped it.
    std::vector<std::string> NotProvisioned;
    std::string ProvisioningFailure;
};

}  // namespace Setup::Core::Input
