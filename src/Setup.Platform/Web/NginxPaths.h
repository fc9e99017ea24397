#pragma once
// Where nginx keeps its sites on this host and how it is tested and reloaded.
#include <optional>
#include <string>

namespace Setup::Platform::Web {

struct NginxPaths {
    bool Available = false;
    std::string Binary;
    std::string ConfDirectory;
    // No value: the host has no enabled-sites directory and no link is made.
    std::optional<std::string> EnabledDirectory;
    // Command lines (no inserted values).
    std::string TestArgs;
    std::string ReloadArgs;
    std::string LogDirectory;
    std::optional<std::string> UnavailableReason;

    // The layout of a Debian-style nginx; the same value on every call.
    static const NginxPaths& Resolve();

    bool operator==(const NginxPaths&) const = default;
    std::string ToString() const;
};

}  // namespace Setup::Platform::Web
