#pragma once
// Writes the smallest managed assembly file the version reader accepts: a
// PE32 image with one section holding the CLI header and metadata (tables
// Module, TypeRef, MemberRef, CustomAttribute, Assembly; heaps #Strings and
// #Blob). It records where each structure starts and where the offsets that
// point between them lie, so tests can cut or corrupt the file there.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace TestSupport {

struct TinyPeOptions {
    std::array<uint16_t, 4> AssemblyVersion = {1, 0, 0, 0};
    // The AssemblyInformationalVersionAttribute's value; none leaves it out.
    std::optional<std::string> InformationalVersion;
    // An AssemblyFileVersionAttribute with this value, placed before the
    // informational one.
    std::optional<std::string> FileVersion;
};

struct TinyPe {
    std::string Bytes;
    // Start of each structure, by name ("dos", "pe", "optional", "sections",
    // "cli", "metadata", "streams", "tables", "strings", "blob"), and the file end.
    std::map<std::string, size_t> Structures;
    // File positions of 32-bit offset fields ("e_lfanew", "cli rva",
    // "metadata rva", "tables offset", "strings offset", "blob offset") and of
    // 16-bit indexes ("attribute value index", "attribute type name").
    std::map<std::string, size_t> Fields;
};

TinyPe WriteTinyPe(const TinyPeOptions& options);
void WriteTinyPeFile(const std::string& path, const TinyPeOptions& options);

}  // namespace TestSupport
