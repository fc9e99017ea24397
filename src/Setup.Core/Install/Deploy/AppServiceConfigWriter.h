#pragma once
// Writes the MAIN's mode into the Application Service's "appsettings.json":
// the "Mode" object under "Settings" and, when a primary gate port is given,
// the Kestrel endpoint URL. Every other member of the file stays as it is and
// where it is. The file holds the instance's store token, so it is replaced
// atomically and keeps its permission bits, at most 0640 (and its owner when
// running as root).
#include <optional>
#include <stdexcept>
#include <string>

#include "Setup.Core/Install/SharedHostSettings.h"
#include "Support/Json.h"

namespace Setup::Core::Install {

// The MAIN mode block written into the Application Service configuration.
struct ModeSpec {
    bool IsMain = false;
    int ServicePort = 0;
    int UIPort = 0;
    std::optional<int> PrimaryGatePort;
    std::string StartType;
    std::string Type;

    bool operator==(const ModeSpec&) const = default;
};

class FileNotFoundException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AppServiceConfigWriter {
public:
    // Throws std::invalid_argument for a blank path, FileNotFoundException when
    // no file is there, std::runtime_error when the root is not a JSON object,
    // nlohmann::json::parse_error for a syntax error, and the atomic writer's
    // error when the file cannot be replaced (the file is then untouched).
    // Below installRoot no link is followed in any component (without it, at
    // the file itself); the file is never read or written through a link.
    void WriteModeBlock(const std::string& appsettingsPath, const ModeSpec& mode,
                        const std::string& installRoot = {}) const;

    // Parses with comments skipped and trailing commas allowed; none for the
    // text "null".
    static std::optional<Support::Json::Node> ParseTolerant(const std::string& text);
    // The member when it is an object; otherwise a new empty object stored
    // under that name (a non-object value is replaced in its place).
    static Support::Json::Node& GetOrCreateObject(Support::Json::Node& parent, const std::string& name);
    // The mode block as configuration values (and the Kestrel URL when a
    // primary gate port is given), for the instance's unit.
    static ConfigValues ModeValues(const ModeSpec& mode);
    // The "Mode" object of a mode block.
    static Support::Json::Node BuildModeObject(const ModeSpec& mode);
};

}  // namespace Setup::Core::Install
