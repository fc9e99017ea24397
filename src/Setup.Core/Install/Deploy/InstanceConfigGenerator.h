#pragma once
// Writes the two host services' "appsettings.json" files (Application Service
// and Workflow Service) from fixed templates, as a whole, on every
// deployment. Of the file being replaced only its permission bits, its owner
// and the Workflow Service's forwarder secret carry over. The files hold a
// token and the forwarder secret, so they are never readable by others, and
// neither value reaches any log or progress line.
#include <optional>
#include <string>
#include <string_view>

#include "Setup.Core/Install/SharedHostSettings.h"

namespace Setup::Core::Install {

class InstanceConfigGenerator {
public:
    // Where the Workflow Service's forwarder secret came from; the deployer
    // prints the member name.
    enum class ForwarderSecretOrigin { Generated = 0, Preserved = 1, PreservedLegacy = 2, Supplied = 3 };
    static std::string_view OriginName(ForwarderSecretOrigin origin);

    // The values of the Application Service document. Blank texts count as
    // absent.
    struct ApplicationServiceSettings {
        std::string InstallRoot;
        std::string InstanceName;
        int ApplicationPort = 5005;
        int ManagementPort = 5007;
        // Settings:Mode:Management:ServicePort; the application port + 100
        // when 0 or less.
        int ServicePort = 0;
        bool IsMain = true;
        std::string InstallationType;  // "Production" when blank
        std::string MainSiteUrl;       // "http://localhost:<application port>" when blank
        std::string BindHost;          // "127.0.0.1" when blank
        std::string MainServiceUrl;    // federation is enabled when not blank
        std::string NodeFingerprint;
        std::string NodeId;
        int HeartbeatSeconds = 300;    // 300 when 0 or less
        std::string StoreBaseUrl;
        std::string StorePublicKeyBase64;
    };

    struct WorkflowServiceSettings {
        std::string InstallRoot;
        int ApplicationPort = 5005;
        int WorkflowPort = 5006;
        std::string MainSiteUrl;
        // Blank: the secret of the file being replaced, or a new one.
        std::string ForwarderSecret;
    };

    struct ResolvedSecret {
        std::string Secret;
        ForwarderSecretOrigin Origin = ForwarderSecretOrigin::Generated;
    };

    // The host each service's endpoint is bound to, as its document and its
    // unit carry it: the Application Service's given host ("127.0.0.1" when
    // blank), the Workflow Service always on loopback.
    static std::string ApplicationServiceBindHost(const std::string& bindHost);
    static constexpr const char* WorkflowServiceBindHost = "127.0.0.1";

    // The values of each document that belong to one instance of the root
    // (its ports and URLs, its paths, its mode and its federation values),
    // in the documents' own spelling; no secret and no token among them.
    static ConfigValues ApplicationServiceValues(const ApplicationServiceSettings& settings);
    static ConfigValues WorkflowServiceValues(const WorkflowServiceSettings& settings);

    // Build the document and replace the file with WriteAtomic.
    void WriteApplicationServiceConfig(const std::string& path, const ApplicationServiceSettings& settings) const;
    ForwarderSecretOrigin WriteWorkflowServiceConfig(const std::string& path,
                                                     const WorkflowServiceSettings& settings) const;

    // The documents' texts (each with a new token).
    static std::string BuildApplicationServiceDocument(const ApplicationServiceSettings& settings);
    static std::string BuildWorkflowServiceDocument(const WorkflowServiceSettings& settings,
                                                    const std::string& forwarderSecret);

    // 32 random bytes as 64 lower-case hexadecimal digits.
    static std::string GenerateForwarderSecret();
    // The secret of the file at the path, kept (Preserved, or PreservedLegacy
    // for the retired shared value), or a new one (Generated).
    static ResolvedSecret ResolveForwarderSecret(const std::string& path);
    static ResolvedSecret ResolveForwarderSecret(const std::string& path, std::string_view legacyDigest);
    // Whether the SHA-256 of the secret (lower-case hex) is the digest of the
    // retired shared value; the second form takes the digest to compare with.
    // An empty digest matches nothing.
    static bool IsLegacySharedForwarderSecret(const std::string& secret);
    static bool IsLegacySharedForwarderSecret(const std::string& secret, std::string_view legacyDigest);
    // The digest this build was given for the retired shared value (empty
    // when none was given).
    static std::string_view LegacySharedSecretDigest();
    // "Security"."ForwarderSecret" of the file, trimmed; none for a blank
    // path, no file, a link, invalid strict JSON, a wrong shape or a blank
    // value.
    static std::optional<std::string> TryReadForwarderSecret(const std::string& path);

    // The "Update" member lines (each ending in LF), or empty when both
    // values are blank.
    static std::string UpdateBlock(const std::string& storeBaseUrl, const std::string& storePublicKeyBase64);

    // Replaces the file through a new temporary sibling: a previous regular
    // file's permission bits (without any bits for others) and, as root, its
    // owner carry over; a new file is 0640. Parents are created. Writes the
    // "[config] atomic write" line to standard error. Throws
    // std::invalid_argument for a blank path, and the writer's error when the
    // file cannot be replaced (the previous file then stays as it was).
    static void WriteAtomic(const std::string& path, const std::string& content);
};

}  // namespace Setup::Core::Install
