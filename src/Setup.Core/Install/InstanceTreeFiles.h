#pragma once
// Small file and XML helpers shared by the steps that fill an instance tree
// (provisioning, template seeding, app registration).
#include <filesystem>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "Support/Progress.h"

namespace Setup::Core::Install::InstanceTreeFiles {

inline constexpr const char* EmDash = "\xE2\x80\x94";
inline constexpr const char* Arrow = "\xE2\x86\x92";

inline void Report(const Support::ProgressSink& progress, const std::string& line) {
    if (progress) progress(line);
}

// A directory, also when reached through a link.
inline bool IsDirectory(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

// Anything stands there, a dangling link included.
inline bool Exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// An element name without its prefix.
inline std::string_view XmlLocalName(const char* name) {
    std::string_view n(name);
    auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

inline pugi::xml_node FirstChildElement(pugi::xml_node parent, std::string_view localName) {
    for (auto child : parent.children())
        if (child.type() == pugi::node_element && XmlLocalName(child.name()) == localName) return child;
    return {};
}

}  // namespace Setup::Core::Install::InstanceTreeFiles
