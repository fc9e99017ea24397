// Feeds arbitrary bytes as a ZIP archive to the reader (every entry read
// whole and streamed) and to the extractor. A bad archive must fail with the
// reader's or the extractor's own error; an extraction must leave regular
// files and directories only below its target, with no special mode bits,
// and nothing anywhere else in the scratch directory, nor at any place
// outside it that an entry's name points to (an absolute name, ".." climbs).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

// Reads every entry whole and streamed; the entries' names.
std::vector<std::string> ReadEntries(const std::string& archive) {
    std::vector<std::string> names;
    try {
        auto reader = ZipReader::Open(archive);
        for (const auto& entry : reader.Entries()) {
            names.push_back(entry.Name);
            try {
                auto whole = reader.ReadAll(entry, 1 << 20);
                auto streamed = reader.Stream(entry, [](std::string_view) {});
                if (streamed.Bytes != whole.size()) std::abort();
            } catch (const ZipFormatError&) {
            }
        }
    } catch (const ZipFormatError&) {
    }
    return names;
}

// What is at a path outside the scratch directory, compared before and after
// an extraction.
struct Spot {
    std::string Path;
    bool Leaf;
    std::optional<struct stat> Before;
};

std::optional<struct stat> StatOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// The places outside base where the names would land if taken as they are
// (below target, "\" as "/", ".." climbing, absolute names at the root),
// with their parents.
std::vector<Spot> SpotsOutside(const std::string& base, const std::string& target,
                               const std::vector<std::string>& names) {
    std::vector<Spot> spots;
    for (std::string name : names) {
        if (name.find('\0') != std::string::npos) continue;
        for (auto& c : name)
            if (c == '\\') c = '/';
        fs::path at = (fs::path(target) / name).lexically_normal();
        bool leaf = true;
        for (; at.has_relative_path(); at = at.parent_path(), leaf = false) {
            std::string s = at.string();
            while (s.size() > 1 && s.back() == '/') s.pop_back();
            if (s == base || s.rfind(base + "/", 0) == 0) break;
            spots.push_back({s, leaf, StatOf(s)});
        }
    }
    return spots;
}

// Nothing new at those places, and no existing file there changed. A
// directory's own times change with whatever else the host does, so only
// its appearance counts.
void CheckSpotsUnchanged(const std::vector<Spot>& spots) {
    for (const auto& spot : spots) {
        auto now = StatOf(spot.Path);
        if (!now) continue;
        if (!spot.Before) std::abort();
        if (!spot.Leaf || S_ISDIR(now->st_mode)) continue;
        const struct stat& was = *spot.Before;
        if (now->st_ino != was.st_ino || now->st_size != was.st_size ||
            now->st_mtim.tv_sec != was.st_mtim.tv_sec || now->st_mtim.tv_nsec != was.st_mtim.tv_nsec ||
            now->st_mode != was.st_mode)
            std::abort();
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
    // target, where the check below sees it. The fuzzer's own working
    // directory comes back afterwards: it reads corpus files by relative
    // paths between inputs.
    static const int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0 || ::chdir(base.c_str()) != 0) std::abort();

    const auto spots = SpotsOutside(base, target, ReadEntries(archive));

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
    CheckSpotsUnchanged(spots);
    if (::fchdir(home) != 0) std::abort();
    return 0;
}
