#pragma once
// Reads the product version of a managed assembly from its file: the PE
// headers, the CLI header, the metadata root and streams, the tables needed
// to find the assembly's AssemblyInformationalVersionAttribute, and else the
// Assembly table's four-part version. Every read is checked against the
// bounds of the data; a malformed or truncated file gives no version.
#include <optional>
#include <string>
#include <string_view>

namespace Orvantis::Common::FrameworkVersion::AssemblyMetadataReader {

// Largest assembly file that is read.
inline constexpr size_t MaxFileBytes = 256u * 1024 * 1024;

// The informational version, else "major.minor.build.revision"; none when the
// bytes are not a readable managed assembly.
std::optional<std::string> ReadProductVersion(std::string_view image);
// The same for a file; none when it cannot be read.
std::optional<std::string> ReadProductVersionFromFile(const std::string& path);

}  // namespace Orvantis::Common::FrameworkVersion::AssemblyMetadataReader
