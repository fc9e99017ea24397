#pragma once
// A framework category's host binaries unpacked from the NuGet packages its
// routing table ("payloadLayout" in "manifest.json") names: the files of
// each package's lib/{tfm}/ and tools/{tfm}/ folders go to the row's target
// directory below the category's "Binaries" root. Nothing is written outside
// that root (paths compared case-sensitively), nothing is written through a
// link, and native programs (ELF, 64-bit and universal Mach-O) get 0755.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Orvantis.Common/Zip/ZipReader.h"
#include "Support/Progress.h"

namespace Orvantis::Common::InstanceLayout {

struct FrameworkPayloadLayoutEntry {
    std::string Id;
    std::string Version;
    std::string Target;
};

struct FrameworkPayloadLayout {
    std::int32_t SchemaVersion = 0;
    std::vector<FrameworkPayloadLayoutEntry> Entries;
};

struct FrameworkPayloadMaterializationResult {
    std::int64_t BytesWritten = 0;
    std::int32_t PackagesMaterialized = 0;
    std::int32_t FilesWritten = 0;
    std::int32_t Collisions = 0;
    std::int32_t NativeExecutables = 0;
    bool NothingToMaterialize = false;
};

// A refusal of the routing table or of a package it names.
class FrameworkPayloadException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FrameworkPayloadMaterializer {
    // The routing table of a manifest; none when the file is missing, cannot
    // be read (a warning) or declares no layout. A layout of the wrong shape
    // throws FrameworkPayloadException.
    static std::optional<FrameworkPayloadLayout> ReadPayloadLayout(const std::string& manifestPath,
                                                                   const Support::ProgressSink& sink = {});

    // Unpacks every row's package from packageSourceDir into binariesDir.
    // std::invalid_argument for a blank binariesDir; refusals throw
    // FrameworkPayloadException (a package beyond limits among them);
    // archive and file errors propagate.
    static FrameworkPayloadMaterializationResult Materialize(const std::string& packageSourceDir,
                                                             const std::string& binariesDir,
                                                             const std::optional<FrameworkPayloadLayout>& layout,
                                                             const Support::ProgressSink& sink = {},
                                                             const Zip::ArchiveLimits& limits = {});

    // The path below the target-framework folder of "lib/{tfm}/..." or
    // "tools/{tfm}/..." ("/" separators); none for any other entry and for
    // one with a ".." segment.
    static std::optional<std::string> StripFrameworkPrefix(std::string_view entryName);
    // Gives the open file 0755 when its first four bytes mark a native
    // program; true when it did.
    static bool MarkExecutableIfNativeBinary(int fd);
    static std::string DescribeTarget(const std::string& target);
};

}  // namespace Orvantis::Common::InstanceLayout
