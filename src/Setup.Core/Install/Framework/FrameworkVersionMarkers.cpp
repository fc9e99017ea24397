/*
 * Writes and reads an instance's framework version markers. Write stores the version as plain text
 * and the whole marker as JSON in two files of the version directory. ReadCurrentVersion reads the
 * version back from the JSON file alone.
 */
#include "Setup.Core/Install/Framework/FrameworkVersionMarkers.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "Orvantis.Common/FrameworkVersion/InstallTree.h"
#include "Setup.Core/Install/InstanceTreeFiles.h"
#include "Setup.Core/Serialization/SetupJsonOptions.h"
#include "Support/AtomicFile.h"
#include "Support/Json.h"

namespace Setup::Core::Install::FrameworkVersionMarkers {
namespace Tree = Orvantis::Common::FrameworkVersion::InstallTree;

void Write(const std::string& versionDir, const FrameworkVersionMarker& marker) {
    // A marker without a Version writes an empty text file; the text file is written before the
    // JSON marker.
    InstanceTreeFiles::WriteInstanceFile(versionDir + "/" + std::string(Tree::ActiveFrameworkFileName),
                                         marker.Version.value_or(""));
    InstanceTreeFiles::WriteInstanceFile(
        versionDir + "/" + std::string(Tree::MarkerFileName),
        Serialization::JsonSerializer::Serialize(marker, Serialization::SetupJsonOptions::Indented));
}

std::optional<std::string> ReadCurrentVersion(const std::string& versionDir) {
    try {
        const std::string path = versionDir + "/" + std::string(Tree::MarkerFileName);
        std::error_code ec;
        // A failed existence check counts as a missing file instead of throwing.
        if (!std::filesystem::exists(path, ec)) return std::nullopt;
        const auto root = Support::Json::Parse(Support::ReadFileNoFollow(path));
        if (!root.is_object()) return std::nullopt;
        auto version = root.find("version");
        if (version == root.end() || !version->is_string()) return std::nullopt;
        return version->get<std::string>();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace Setup::Core::Install::FrameworkVersionMarkers
