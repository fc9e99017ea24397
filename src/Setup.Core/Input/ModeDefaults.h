#pragma once
// Runtime endpoint modes ("dev", "test", "prod"). The MAIN mode block itself
// (ModeSpec) is in Install/Deploy/AppServiceConfigWriter.h.
#include <array>
#include <optional>
#include <string>

namespace Setup::Core::Input {

struct ModeDefaults {
    // The canonical mode names, in this order.
    static constexpr std::array<const char*, 3> Supported = {"dev", "test", "prod"};
    // Trimmed, lower-cased: "" → "prod"; "dev"/"development" → "dev";
    // "test"/"staging" → "test"; "prod"/"production" → "prod"; else none.
    static std::optional<std::string> Normalize(const std::optional<std::string>& value);
};

}  // namespace Setup::Core::Input
