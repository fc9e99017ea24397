#pragma once
// What an uninstall removes of an instance; a combination of flags.
#include <string>

namespace Setup::Core::Install {

enum class UninstallScope : int {
    None = 0,
    Services = 1,
    Files = 2,
    WebSite = 4,
    PolkitRule = 8,
    ServiceUser = 16,
    All = 31,
};

constexpr UninstallScope operator|(UninstallScope a, UninstallScope b) {
    return static_cast<UninstallScope>(static_cast<int>(a) | static_cast<int>(b));
}
constexpr UninstallScope operator&(UninstallScope a, UninstallScope b) {
    return static_cast<UninstallScope>(static_cast<int>(a) & static_cast<int>(b));
}
constexpr bool HasFlag(UninstallScope value, UninstallScope flag) { return (value & flag) == flag; }

// The single name of an exactly matching member, else the names of the set
// flags in ascending order joined by ", " (3 gives "Services, Files").
std::string ToString(UninstallScope scope);

}  // namespace Setup::Core::Install
