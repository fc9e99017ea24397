// Feeds arbitrary bytes as a ZIP archive to the reader (every entry read
// whole and streamed) and to the extractor. A bad archive must fail with the
// reader's or the extractor's own error; an extraction must leave regular
// files and directories only below its target, with no special mode bits,
// and nothing anywhere else in the scratch directory.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "FuzzScratch.h"
#include "Orvantis.Common/Zip/ZipReader.h"
#include "Setup.Core/Zip/Extractor.h"

namespace fs = std::filesystem;
using Orvantis::Common::Zip::ZipFormatError;
using Orvantis::Common::Zip::ZipReader;
using Setup::Core::Zip::Extractor;
using Setup::Core::Zip::ExtractOptions;
using Setup::Core::Zip::ZipEntryRefusedError;

namespace {

void ReadEntries(const std::string& archive) {
    try {
        auto reader = ZipReader::Open(archive);
        for (const auto& entry : reader.Entries()) {
            try {
                auto whole = reader.ReadAll(entry, 1 << 20);
                auto streamed = reader.Stream(entry, [](std::string_view) {});
                if (streamed.Bytes != whole.size()) std::abort();
            } catch (const ZipFormatError&) {
            }
        }
    } catch (const ZipFormatError&) {
    }
}

// Everything in the scratch directory except the archive and the target's
// own tree is a write outside the target.
void CheckNothingEscaped(const std::string& base, const std::string& archive, const std::string& target) {
    for (const auto& e : fs::directory_iterator(base))
        if (e.path() != archive && e.path() != target) std::abort();
    for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) std::abort();
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) std::abort();
        if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& base = FuzzScratch::Base();
    const std::string archive = base + "/in.zip";
    const std::string target = base + "/root";
    FuzzScratch::WriteFile(archive, std::string_view(reinterpret_cast<const char*>(data), size));
    FuzzScratch::Reset(target);
    // A name resolved against the working directory lands beside the
    // target, where the check below sees it.
    if (::chdir(base.c_str()) != 0) std::abort();

    ReadEntries(archive);

    ExtractOptions options;
    options.MaxTotalBytes = 64 << 20;
    options.MaxEntryBytes = 16 << 20;
    options.MaxEntries = 4096;
    options.Workers = 2;
    try {
        Extractor::ExtractZip(archive, target, true, options);
    } catch (const ZipEntryRefusedError&) {
    } catch (const ZipFormatError&) {
    } catch (const std::system_error&) {
        // A file-system refusal (a name too long, a path that is a file).
    }
    CheckNothingEscaped(base, archive, target);
    return 0;
}
