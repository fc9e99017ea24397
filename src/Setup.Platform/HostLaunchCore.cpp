/*
 * Answers questions about launching host programs: whether a path is an executable regular file,
 * where the dotnet host lives, which account runs this process, and copying a source's permission
 * bits to a copy when the source is executable. The lookups report failure as false, empty or
 * "unknown"; the mode-carrying functions throw.
 */
#include "Setup.Platform/HostLaunchCore.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Setup.Platform/HostPaths.h"
#include "Support/Text.h"

namespace fs = std::filesystem;

namespace Orvantis::Common::HostRuntime {

namespace {
// Any one of these bits makes a file count as executable, both here and in the mode copiers.
constexpr auto ExecuteBits = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

// An unset variable and an empty one both read as "".
std::string Getenv(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
}  // namespace

bool HostLaunchCore::IsExecutable(const std::string& path) {
    if (Support::Text::IsBlank(path)) return false;
    std::error_code ec;
    auto full = fs::absolute(path, ec);
    if (ec) return false;
    // fs::status follows links, so a link to an executable file counts as executable.
    auto st = fs::status(full, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    return (st.permissions() & ExecuteBits) != fs::perms::none;
}

std::string HostLaunchCore::ResolveDotnetHost() {
    std::vector<std::string> candidates;
    std::string root = Getenv("DOTNET_ROOT");
    // Candidates are tried in this order: DOTNET_ROOT, then each non-empty PATH entry from left to
    // right, then the fixed directories. The first regular file wins, and an error on one
    // candidate moves on to the next.
    if (!Support::Text::IsBlank(root)) candidates.push_back((fs::path(root) / "dotnet").string());
    for (const auto& entry : Support::Text::Split(Getenv("PATH"), ':'))
        if (!entry.empty()) candidates.push_back((fs::path(entry) / "dotnet").string());
    for (auto dir : Setup::Platform::HostPaths::WellKnownDotnetDirectories)
        candidates.push_back((fs::path(std::string(dir)) / "dotnet").string());
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(c, ec)) return c;
    }
    return {};
}

std::string HostLaunchCore::CurrentUserName() {
    // getpwuid_r keeps the record's strings in this fixed 16 KiB buffer. A record that does not
    // fit fails the call, and the name becomes "unknown".
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return "unknown";
    std::string name = found->pw_name;
    return Support::Text::IsBlank(name) ? "unknown" : name;
}

bool HostLaunchCore::CarryExecutableMode(const std::string& source, const std::string& destination) {
    const auto full = fs::absolute(source);
    const auto st = fs::status(full);
    if (!fs::exists(st))
        throw fs::filesystem_error("cannot read the mode of the file", full,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    auto mode = st.permissions();
    if ((mode & ExecuteBits) == fs::perms::none) return false;
    // Only the bits within fs::perms::all (0777) are applied, and they replace the destination's
    // bits entirely.
    fs::permissions(fs::absolute(destination), mode & fs::perms::all, fs::perm_options::replace);
    return true;
}

bool HostLaunchCore::CarryExecutableMode(int sourceFd, int destinationFd) {
    struct stat st {};
    if (::fstat(sourceFd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read the mode of the file");
    // 0111 is the three execute bits; the mask 0777 keeps setuid, setgid and sticky off the
    // destination.
    if ((st.st_mode & 0111) == 0) return false;
    if (::fchmod(destinationFd, st.st_mode & 0777) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot set the mode of the file");
    return true;
}

}  // namespace Orvantis::Common::HostRuntime
