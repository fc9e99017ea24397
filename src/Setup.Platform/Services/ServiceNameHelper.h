#pragma once
// The systemd unit naming rule of an instance: "Orvantis." + instance segment
// + "." + role.
#include <optional>
#include <string>
#include <string_view>

namespace Setup::Platform::Services {

struct ServiceNameHelper {
    // Keeps the letters (Lu, Ll, Lt, Lm, Lo) and decimal digits (Nd) of the
    // basic multilingual plane, in order and case unchanged; everything else,
    // characters beyond that plane and invalid UTF-8 included, is dropped.
    static std::string SanitizeWindowsServiceName(const std::optional<std::string>& name);
    // "Orvantis." + ComposeInstanceSegment(instance) + "." + sanitised role.
    static std::string ComposeInstanceScopedName(const std::optional<std::string>& instanceName,
                                                 const std::string& role);
    // The sanitised instance, "Default" when nothing remains; a name that lost
    // characters or is longer than 64 becomes its first 55 characters + "-" +
    // StableFingerprint of the given name.
    static std::string ComposeInstanceSegment(const std::optional<std::string>& instanceName);
    // FNV-1a 32 of the UTF-8 bytes as eight upper-case hexadecimal digits.
    static std::string StableFingerprint(const std::optional<std::string>& text);
    // A unit name (without ".service") that systemd accepts and that cannot
    // be read as an option or a path: [A-Za-z0-9_][A-Za-z0-9_.:-]*, at most
    // 247 characters.
    static bool IsValidUnitName(const std::string& name);
};

}  // namespace Setup::Platform::Services
