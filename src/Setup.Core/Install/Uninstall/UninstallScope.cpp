/*
 * Turns an UninstallScope value into text: the member name on an exact match, else the names of
 * the single flags it holds joined by ", ", else the plain number.
 */
#include "Setup.Core/Install/Uninstall/UninstallScope.h"

#include <utility>

namespace Setup::Core::Install {

std::string ToString(UninstallScope scope) {
    static const std::pair<int, const char*> members[] = {
        {0, "None"}, {1, "Services"}, {2, "Files"}, {4, "WebSite"}, {8, "PolkitRule"}, {16, "ServiceUser"}, {31, "All"},
    };
    int value = static_cast<int>(scope);
    for (const auto& [v, name] : members)
        if (v == value) return name;
    std::string text;
    int covered = 0;
    for (const auto& [v, name] : members) {
        // None and All are skipped so that only single flags are listed; 5 gives "Services,
        // WebSite".
        if (v == 0 || v == 31 || (value & v) != v) continue;
        if (!text.empty()) text += ", ";
        text += name;
        covered |= v;
    }
    // Bits that no member names: the whole value as a number.
    if (covered != value) return std::to_string(value);
    return text;
}

}  // namespace Setup::Core::Install
