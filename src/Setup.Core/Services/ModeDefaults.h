#pragma once
// Runtime endpoint modes ("dev", "test", "prod") and the MAIN mode block.
#include <array>
#include <optional>
#include <string>

namespace Setup::Core::Services {

struct ModeDefaults {
    // The canonical mode names, in this order.
    static constexpr std::array<const char*, 3> Supported = {"dev", "test", "prod"};
    // Trimmed, lower-cased: "" → "prod"; "dev"/"development" → "dev";
    // "test"/"staging" → "test"; "prod"/"production" → "prod"; else none.
    static std::optional<std::string> Normalize(const std::optional<std::string>& value);
};

}  // namespace Setup::Core::Services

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

}  // namespace Setup::Core::Install
