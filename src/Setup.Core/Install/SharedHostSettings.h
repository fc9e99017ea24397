#pragma once
// The instances of one install root share its host directories, so the
// Application Service, the Workflow Service and the Web Portal of every
// instance read the same "appsettings.json". What differs between instances
// (URLs and ports, the instance's paths, MAIN or secondary, the MAIN's
// address, the federation values) is also written into each instance's own
// units as environment assignments in configuration-key form ("__" between
// levels), which the hosts read over their file. Secrets never go into a
// unit (units are world-readable); they stay in the file.
//
// The shared file keeps the values of one installed instance: an install
// leaves it to the instance whose values it holds, and removing that
// instance hands it to one that remains (the MAIN first).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Support/Json.h"
#include "Support/Progress.h"

namespace Setup::Core::Install {

// One configuration value of an instance: its key with ":" between levels,
// spelled as the host's file spells it, and its text.
struct ConfigValue {
    std::string Key;
    std::string Text;
    bool operator==(const ConfigValue&) const = default;
};
using ConfigValues = std::vector<ConfigValue>;

class SharedHostSettings {
public:
    enum class Host { ApplicationService, WorkflowService, WebPortal };
    static constexpr std::array<Host, 3> Hosts = {Host::ApplicationService, Host::WorkflowService, Host::WebPortal};
    using Assignment = std::pair<std::string, std::string>;

    // The unit role ("ApplicationService", "WorkflowService", "WebPortal").
    static std::string_view RoleOf(Host host);
    // The host's configuration file below the install root.
    static std::string FileOf(const std::string& installRoot, Host host);

    // ---- Unit environment ----

    // "Settings:Mode:Main" -> "Settings__Mode__Main".
    static std::string EnvironmentName(std::string_view key);
    // Every assignment in double quotes, blank-separated: the base ones as
    // given, then each value under its environment name. A backslash, a
    // double quote and control characters are written as escapes.
    static std::string EnvironmentText(const std::vector<Assignment>& base, const ConfigValues& values);
    // The assignments of every "Environment=" line of a unit text, in order,
    // as systemd reads them (quotes removed, escapes and "%%" resolved).
    static std::vector<Assignment> ParseEnvironment(std::string_view unitText);
    // The assignments whose names hold "__", as configuration values.
    static ConfigValues ConfigurationValuesOf(const std::vector<Assignment>& assignments);

    // Whether a value must not reach a unit: a URL carrying credentials.
    static bool IsSecretValue(std::string_view text);

    // ---- Configuration documents ----

    // Whether the document holds every value (keys compared ignoring ASCII
    // case, as the hosts read them; numbers and booleans by their JSON text).
    static bool Carries(const Support::Json::Node& document, const ConfigValues& values);
    // Sets every value, keeping the document's own spelling of a key that is
    // there and the kind (number, boolean) of a member it replaces.
    static void Apply(Support::Json::Node& document, const ConfigValues& values);

    // ---- The other instances of a root ----

    struct Peer {
        std::string Instance;
        bool IsMain = false;
        // The configuration values of its unit for the host (empty when the
        // unit is missing or carries none).
        ConfigValues Values;
    };
    // The instances with a manifest in the root other than self, the MAIN
    // first, then by name.
    static std::vector<Peer> Peers(const std::string& installRoot, const std::string& self, Host host);
    // The peer whose values the file holds; none when the file is missing or
    // unreadable, or no peer's values are all in it.
    static std::optional<std::string> HolderOf(const std::string& installRoot, const std::string& file,
                                               const std::vector<Peer>& peers);
    // HolderOf among the peers of the instance for the host.
    static std::optional<std::string> OtherHolder(const std::string& installRoot, const std::string& self, Host host,
                                                  const std::string& file);

    // When another instance of the root holds the host's file and one of the
    // values carries credentials (so it cannot go into a unit) and differs
    // from the file's: the message that names that instance. None otherwise.
    // What SecretConflict says: the remedy first (the failure block shows
    // the first 200 characters).
    static std::string SecretConflictMessage(const std::string& key, const std::string& holder);
    static std::optional<std::string> SecretConflict(const std::string& installRoot, const std::string& instance,
                                                     Host host, const ConfigValues& values);

    // Merges the values into the Environment= line of the instance's unit for
    // the host and reloads systemd. False (nothing changed) when the unit
    // does not exist; throws when it cannot be rewritten.
    static bool CarryIntoUnit(const std::string& instance, Host host, const ConfigValues& values,
                              const Support::ProgressSink& progress);

    // After an instance's units are removed: each shared file of the root
    // that no remaining instance holds is given the values of one that
    // remains (the MAIN first). Never throws; a failure is a warning line.
    static void HandOverSharedFiles(const std::string& installRoot, const std::string& removed,
                                    const Support::ProgressSink& progress);
};

}  // namespace Setup::Core::Install
