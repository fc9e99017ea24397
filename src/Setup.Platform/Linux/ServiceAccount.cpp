#include "Setup.Platform/Linux/ServiceAccount.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "Setup.Platform/HostPaths.h"
#include "Support/AtomicFile.h"
#include "Support/Beneath.h"
#include "Support/Process.h"
#include "Support/Text.h"

namespace Setup::Platform::Linux {
namespace {
namespace fs = std::filesystem;
using AtomicOwner = Support::AtomicWriteOptions;

// Whether a line of the account file begins with name + ":". A file that is
// not there holds nothing; one that cannot be read counts as holding it, so
// that nothing is taken for gone that cannot be seen.
bool HasEntry(std::string_view file, const std::string& name) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(std::string(file), ec))) return false;
    try {
        const std::string prefix = name + ":";
        for (const auto& line : Support::Text::Split(Support::ReadFile(std::string(file)), '\n'))
            if (line.starts_with(prefix)) return true;
        return false;
    } catch (...) {
        return true;
    }
}

bool Present(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

int RunTool(const std::string& program, const std::vector<std::string>& arguments, std::string& problems) {
    Support::ProcessStartInfo info;
    info.Program = program;
    info.Arguments = arguments;
    info.StdinText = std::string();
    info.Timeout = std::chrono::minutes(6);
    const auto result = Support::Process::Run(info);
    if (!result.Started) {
        problems += (problems.empty() ? "" : "; ") + program + ": " + result.StartError;
        return -1;
    }
    if (result.ExitCode != 0)
        problems += (problems.empty() ? "" : "; ") + program + " exited with " + std::to_string(result.ExitCode) +
                    (Support::Text::IsBlank(result.StdErr) ? "" : ": " + Support::Text::Trim(result.StdErr));
    return result.ExitCode;
}

// Takes the account's lines out of an account file (line empty), or adds
// line at its end when no line of the account is there, holding the lock the
// account tools take before they edit any account file. Every other line
// stays byte for byte; the file is replaced whole with its mode and owner.
void ChangeEntry(std::string_view file, const std::string& name, const std::string& line, std::string& problems) {
    if (::lckpwdf() != 0) {
        problems += (problems.empty() ? "" : "; ") + std::string("the account files' lock could not be taken");
        return;
    }
    try {
        const std::string path(file);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            const std::string prefix = name + ":";
            const std::string text = Support::ReadFileNoFollow(path);
            std::string kept;
            bool found = false;
            for (const auto& l : Support::Text::Split(text, '\n')) {
                if (l.starts_with(prefix))
                    found = true;
                else if (!l.empty())
                    kept += l + "\n";
            }
            const AtomicOwner owner{.Mode = st.st_mode & 07777, .Uid = st.st_uid, .Gid = st.st_gid};
            if (line.empty() && found) Support::WriteFileAtomic(path, kept, owner);
            if (!line.empty() && !found)
                Support::WriteFileAtomic(
                    path, text + (text.empty() || text.back() == '\n' ? "" : "\n") + line + "\n", owner);
        }
    } catch (const std::exception& e) {
        problems += (problems.empty() ? "" : "; ") + std::string(file) + ": " + e.what();
    }
    ::ulckpwdf();
}

void DropEntry(std::string_view file, const std::string& name, std::string& problems) {
    ChangeEntry(file, name, std::string(), problems);
}

// A number of the login defaults as the account tools read it (base as C
// writes it: "022" is octal), or fallback when the key is not set.
long LoginDefault(const std::string& key, long fallback) {
    try {
        for (const auto& raw : Support::Text::Split(Support::ReadFile(std::string(HostPaths::LoginDefaults)), '\n')) {
            const std::string line = Support::Text::Trim(raw);
            if (line.empty() || line.front() == '#') continue;
            const auto space = line.find_first_of(" \t");
            if (space == std::string::npos || line.substr(0, space) != key) continue;
            const std::string value = Support::Text::Trim(line.substr(space));
            char* end = nullptr;
            const long number = std::strtol(value.c_str(), &end, 0);
            if (end != value.c_str() && *end == '\0') return number;
        }
    } catch (...) {
    }
    return fallback;
}

// Whether the regular files open at a and b hold the same first size bytes.
bool SameBytes(int a, int b, off_t size) {
    std::vector<char> left(65536), right(65536);
    for (off_t at = 0; at < size;) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(size - at, 65536));
        if (::pread(a, left.data(), want, at) != static_cast<ssize_t>(want) ||
            ::pread(b, right.data(), want, at) != static_cast<ssize_t>(want) ||
            std::memcmp(left.data(), right.data(), want) != 0)
            return false;
        at += static_cast<off_t>(want);
    }
    return true;
}

// Whether the regular file name in dirFd (st what lstat says of it) holds
// what a copy of the regular file name in skelFd (sk) writes, or the start
// of it, as a copy cut or stopped by a full disk leaves it: a file of one
// link, root's or the account's (owner), no longer than the skeleton's.
bool CopyOrItsStart(int dirFd, int skelFd, const std::string& name, const struct stat& st, const struct stat& sk,
                    std::optional<uid_t> owner) {
    if (!S_ISREG(st.st_mode) || !S_ISREG(sk.st_mode) || st.st_nlink != 1 || st.st_size > sk.st_size ||
        (st.st_uid != 0 && st.st_uid != owner))
        return false;
    const int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    Support::UniqueFd a(::openat(dirFd, name.c_str(), flags));
    Support::UniqueFd b(::openat(skelFd, name.c_str(), flags));
    struct stat opened {};
    return a && b && ::fstat(a.Get(), &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev &&
           SameBytes(a.Get(), b.Get(), st.st_size);
}

// Copies into the directory toFd each entry of the directory fromFd it
// lacks, by descriptors (no link followed on either side): a regular file
// with its bytes and mode, a directory with what it holds, a link as a link;
// other kinds are left out. What a copy cut off part-way left in toFd (root's
// while it is closed) is finished: a directory of root's is filled further,
// a file of root's holding the skeleton's start is copied again; anything
// else there stays as it is. display names toFd in problems.
void CopySkeleton(int fromFd, int toFd, const std::string& display, std::string& problems) {
    auto fail = [&](const std::string& what) { problems += (problems.empty() ? "" : "; ") + display + what; };
    Support::UniqueFd listed(::dup(fromFd));
    DIR* dir = listed ? ::fdopendir(listed.Get()) : nullptr;
    if (!dir) return fail(": " + std::string(std::strerror(errno)));
    listed.Release();
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const auto& name : names) {
        const std::string to = display + "/" + name;
        struct stat st {};
        if (::fstatat(fromFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            fail("/" + name + ": " + std::strerror(errno));
            continue;
        }
        const int noFollow = O_NOFOLLOW | O_CLOEXEC;
        struct stat there {};
        bool begun = false;  // a directory of root's a cut copy began, to be filled further
        if (::fstatat(toFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
            if (there.st_uid != 0) continue;
            begun = S_ISDIR(there.st_mode) && S_ISDIR(st.st_mode);
            if (!begun && (!CopyOrItsStart(toFd, fromFd, name, there, st, std::nullopt) ||
                           ::unlinkat(toFd, name.c_str(), 0) != 0))
                continue;
        }
        if (S_ISREG(st.st_mode)) {
            Support::UniqueFd in(::openat(fromFd, name.c_str(), O_RDONLY | noFollow));
            Support::UniqueFd out(::openat(toFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | noFollow, 0600));
            if (!in || !out) {
                fail("/" + name + ": " + std::strerror(errno));
                continue;
            }
            try {
                Support::CopyKeepingHoles(in.Get(), out.Get(), to);
            } catch (const std::exception& e) {
                fail("/" + name + ": " + e.what());
            }
            if (::fchmod(out.Get(), st.st_mode & 07777) != 0) fail("/" + name + ": " + std::strerror(errno));
        } else if (S_ISDIR(st.st_mode)) {
            if (!begun && ::mkdirat(toFd, name.c_str(), 0700) != 0) {
                fail("/" + name + ": " + std::strerror(errno));
                continue;
            }
            Support::UniqueFd in(::openat(fromFd, name.c_str(), O_RDONLY | O_DIRECTORY | noFollow));
            Support::UniqueFd out(::openat(toFd, name.c_str(), O_RDONLY | O_DIRECTORY | noFollow));
            if (!in || !out) {
                fail("/" + name + ": " + std::strerror(errno));
                continue;
            }
            CopySkeleton(in.Get(), out.Get(), to, problems);
            if (::fchmod(out.Get(), st.st_mode & 07777) != 0) fail("/" + name + ": " + std::strerror(errno));
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
            const ssize_t n = ::readlinkat(fromFd, name.c_str(), target.data(), target.size() - 1);
            if (n < 0 || ::symlinkat(std::string(target.data(), static_cast<std::size_t>(n)).c_str(), toFd,
                                     name.c_str()) != 0)
                fail("/" + name + ": " + std::strerror(errno));
        }
    }
}

// The mode useradd gives a home it makes: HOME_MODE, else what UMASK leaves.
mode_t HomeMode() {
    return static_cast<mode_t>(LoginDefault("HOME_MODE", 0777 & ~LoginDefault("UMASK", 022))) & 07777;
}

// Fills the home open at fd, still root's and closed (0700) as BeginHome
// made it, as "useradd --create-home" does: a copy of each entry of the
// skeleton it lacks, then the home and everything in it handed over to the
// account by the one walker, with the login defaults' mode (HOME_MODE, else
// what UMASK leaves of 0777). The account, which may already run
// processes, cannot reach into the home before the copy is done. With
// keepFailedCopy a copy that failed (a full disk) is not handed over: the
// home stays root's and closed, as a run cut before the end leaves it, to
// be filled again; one the account already owns is the account's and never
// filled again.
void FillHome(int fd, const std::string& home, uid_t uid, gid_t gid, std::string& problems,
              std::vector<std::string>* leftAlone, bool keepFailedCopy, const std::function<void()>& copied = {}) {
    auto fail = [&](const std::string& what) { problems += (problems.empty() ? "" : "; ") + home + ": " + what; };
    const std::string skeleton(HostPaths::SkeletonDirectory);
    Support::UniqueFd skel(::open(skeleton.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const auto before = problems.size();
    if (skel)
        CopySkeleton(skel.Get(), fd, home, problems);
    else if (errno != ENOENT)
        fail("reading " + skeleton + ": " + std::strerror(errno));
    if (keepFailedCopy && problems.size() != before) return;
    if (copied) copied();
    try {
        auto left = Support::HandOverTreeAt(fd, uid, gid, home);
        if (leftAlone) leftAlone->insert(leftAlone->end(), left.begin(), left.end());
    } catch (const std::exception& e) {
        fail(e.what());
    }
    if (::fchmod(fd, HomeMode()) != 0) fail(std::strerror(errno));
}

// Makes the home as "useradd --create-home" does (FillHome).
void MakeHome(const std::string& home, uid_t uid, gid_t gid, std::string& problems) {
    auto fail = [&](const std::string& what) { problems += (problems.empty() ? "" : "; ") + home + ": " + what; };
    if (::mkdir(home.c_str(), 0700) != 0) return fail(std::strerror(errno));
    Support::UniqueFd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(std::strerror(errno));
    FillHome(fd.Get(), home, uid, gid, problems, nullptr, false);
}

// What statx says of a name (a link is not followed), with the birth time
// where the file system keeps one.
struct Seen {
    mode_t Mode = 0;
    uid_t Owner = 0;
    ServiceAccount::HomeMark Mark;
};
std::optional<Seen> SeeAt(int dirFd, const char* name, int flags = AT_SYMLINK_NOFOLLOW) {
    struct statx sx {};
    if (::statx(dirFd, name, flags, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_BTIME, &sx) != 0)
        return std::nullopt;
    Seen seen{.Mode = sx.stx_mode,
              .Owner = sx.stx_uid,
              .Mark = {.Device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)),
                       .Inode = sx.stx_ino}};
    if (sx.stx_mask & STATX_BTIME)
        seen.Mark.Birth = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
    return seen;
}

// Whether what stands is the directory of the mark: its birth time too
// where one was recorded (inode numbers recur once a directory is gone).
bool SameDirectory(const ServiceAccount::HomeMark& seen, std::optional<std::uint64_t> device,
                   std::optional<std::uint64_t> inode, std::optional<std::int64_t> birth) {
    return (!device || *device == seen.Device) && (!inode || *inode == seen.Inode) &&
           (!birth || (seen.Birth && *birth == *seen.Birth));
}

// The home's parent, held while a name in it is made, checked or taken.
Support::UniqueFd OpenHomeParent() {
    const std::string parent(HostPaths::ServiceAccountHomeParent);
    Support::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw std::runtime_error(parent + ": " + std::strerror(errno));
    return dir;
}

}  // namespace

bool ServiceAccount::IsValidPosixAccountName(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!letter(name.front()) && name.front() != '_') return false;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '.' && c != '-') return false;
    return true;
}

bool ServiceAccount::IsSuperuserAccount(const std::string& name) {
    if (name == "root") return true;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_uid == 0;
    return false;
}

std::optional<std::string> ServiceAccount::Refusal(const std::string& name) {
    if (!IsValidPosixAccountName(name))
        return "'" + name + "' is not a local account name ([A-Za-z_][A-Za-z0-9_.-]*, at most 32 characters)";
    if (IsSuperuserAccount(name)) return "'" + name + "' has user id 0; a service account must be unprivileged";
    return std::nullopt;
}

std::optional<std::pair<uid_t, gid_t>> ServiceAccount::Ids(const std::string& name) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    gid_t gid = found->pw_gid;
    struct group groupEntry {};
    struct group* group = nullptr;
    std::vector<char> groupBuffer(16384);
    if (::getgrnam_r(name.c_str(), &groupEntry, groupBuffer.data(), groupBuffer.size(), &group) == 0 && group)
        gid = group->gr_gid;
    return std::pair<uid_t, gid_t>{found->pw_uid, gid};
}

std::string ServiceAccount::HomeOf(const std::string& name) {
    return std::string(HostPaths::ServiceAccountHomeParent) + "/" + name;
}

std::string ServiceAccount::Remains::Describe() const {
    std::vector<std::string> parts;
    if (Passwd) parts.emplace_back("passwd entry");
    if (Shadow) parts.emplace_back("shadow entry");
    if (Group) parts.emplace_back("group");
    if (GroupShadow) parts.emplace_back("gshadow entry");
    if (Home) parts.emplace_back("home directory");
    return Support::Text::Join(parts, ", ");
}

ServiceAccount::Remains ServiceAccount::Inspect(const std::string& name) {
    Remains r;
    r.Passwd = HasEntry(HostPaths::AccountDatabase, name);
    r.Shadow = HasEntry(HostPaths::ShadowDatabase, name);
    r.Group = HasEntry(HostPaths::GroupDatabase, name);
    r.GroupShadow = HasEntry(HostPaths::GroupShadowDatabase, name);
    r.Home = Present(HomeOf(name));
    return r;
}

bool ServiceAccount::IsWhole(const std::string& name) {
    auto has = [&](std::string_view file) { return !Present(std::string(file)) || HasEntry(file, name); };
    if (!HasEntry(HostPaths::AccountDatabase, name) || !has(HostPaths::ShadowDatabase) ||
        !HasEntry(HostPaths::GroupDatabase, name) || !has(HostPaths::GroupShadowDatabase))
        return false;
    const auto ids = Ids(name);
    if (!ids) return false;
    struct stat st {};
    const std::string home = HomeOf(name);
    return ::lstat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ids->first;
}

std::optional<ServiceAccount::Entry> ServiceAccount::Lookup(const std::string& name) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    const std::string home = found->pw_dir ? found->pw_dir : "";
    const auto ids = Ids(name);
    return Entry{found->pw_uid, ids ? ids->second : found->pw_gid, home};
}

std::optional<uid_t> ServiceAccount::FreeSystemUid() {
    const long low = LoginDefault("SYS_UID_MIN", 100);
    const long high = LoginDefault("SYS_UID_MAX", 999);
    std::vector<long> taken;
    try {
        for (const auto& line : Support::Text::Split(Support::ReadFile(std::string(HostPaths::AccountDatabase)), '\n')) {
            const auto fields = Support::Text::Split(line, ':');
            if (fields.size() < 3) continue;
            char* end = nullptr;
            const long uid = std::strtol(fields[2].c_str(), &end, 10);
            if (end != fields[2].c_str() && *end == '\0') taken.push_back(uid);
        }
    } catch (...) {
        return std::nullopt;
    }
    for (long uid = high; uid >= low && uid > 0; --uid) {
        if (std::find(taken.begin(), taken.end(), uid) != taken.end()) continue;
        struct passwd entry {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            continue;
        return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

std::optional<ServiceAccount::HomeMark> ServiceAccount::HomeIdentity(const std::string& path, uid_t uid) {
    const auto seen = SeeAt(AT_FDCWD, path.c_str());
    if (!seen || !S_ISDIR(seen->Mode) || seen->Owner != uid) return std::nullopt;
    return seen->Mark;
}

ServiceAccount::HomeMark ServiceAccount::BeginHome(const std::string& name) {
    if (!IsValidPosixAccountName(name)) throw std::invalid_argument("'" + name + "' is not a local account name");
    const std::string home = HomeOf(name);
    const auto parent = OpenHomeParent();
    if (::mkdirat(parent.Get(), name.c_str(), 0700) != 0)
        throw std::runtime_error("its home " + home + " could not be made: " + std::strerror(errno));
    Support::UniqueFd fd(::openat(parent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const auto seen = fd ? SeeAt(fd.Get(), "", AT_EMPTY_PATH) : std::nullopt;
    if (!seen || ::fchmod(fd.Get(), 0700) != 0)
        throw std::runtime_error("its home " + home + " could not be read: " + std::strerror(errno));
    return seen->Mark;
}

void ServiceAccount::FinishHome(const std::string& name, const HomeMark& mark, uid_t uid, gid_t gid,
                                std::string& problems, std::vector<std::string>* leftAlone,
                                const std::function<void()>& copied) {
    const std::string home = HomeOf(name);
    auto fail = [&](const std::string& what) { problems += (problems.empty() ? "" : "; ") + home + ": " + what; };
    try {
        const auto parent = OpenHomeParent();
        Support::UniqueFd fd(::openat(parent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const auto seen = fd ? SeeAt(fd.Get(), "", AT_EMPTY_PATH) : std::nullopt;
        if (!seen) return fail(std::strerror(errno));
        if (!SameDirectory(seen->Mark, mark.Device, mark.Inode, mark.Birth))
            return fail("it is not the directory the install made");
        // Handed over already: the account's, whatever it holds now.
        if (seen->Owner == uid) return;
        if (seen->Owner != 0 || (seen->Mode & 07777) != 0700)
            return fail("it is no longer as the install made it (root's, mode 0700), nor the account's");
        FillHome(fd.Get(), home, uid, gid, problems, leftAlone, true, copied);
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

namespace {
// Whether the home seen stands as a handover cut before its mode leaves the
// home of mark: uid's (not root's), still with the mode 0700 it was begun
// with, where the login defaults give another.
bool LeftByCutHandover(const std::optional<Seen>& seen, const ServiceAccount::HomeMark& mark, uid_t uid) {
    return seen && S_ISDIR(seen->Mode) && SameDirectory(seen->Mark, mark.Device, mark.Inode, mark.Birth) &&
           seen->Owner == uid && uid != 0 && (seen->Mode & 07777) == 0700 && HomeMode() != 0700;
}
}  // namespace

bool ServiceAccount::FinishCutHandover(const std::string& name, const HomeMark& mark, uid_t uid) {
    if (!IsValidPosixAccountName(name)) return false;
    try {
        const auto parent = OpenHomeParent();
        Support::UniqueFd fd(::openat(parent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const auto seen = fd ? SeeAt(fd.Get(), "", AT_EMPTY_PATH) : std::nullopt;
        return LeftByCutHandover(seen, mark, uid) && ::fchmod(fd.Get(), HomeMode()) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<mode_t> ServiceAccount::CutHandoverMode(const std::string& name, const HomeMark& mark, uid_t uid) {
    if (!IsValidPosixAccountName(name)) return std::nullopt;
    try {
        if (LeftByCutHandover(SeeAt(OpenHomeParent().Get(), name.c_str()), mark, uid)) return HomeMode();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool ServiceAccount::HomeAsBegun(const std::string& name, const HomeMark& mark) {
    if (!IsValidPosixAccountName(name)) return false;
    const auto seen = SeeAt(AT_FDCWD, HomeOf(name).c_str());
    return seen && S_ISDIR(seen->Mode) && seen->Owner == 0 && (seen->Mode & 07777) == 0700 &&
           SameDirectory(seen->Mark, mark.Device, mark.Inode, mark.Birth);
}

void ServiceAccount::DropBegunHome(const std::string& name, const HomeMark& mark) {
    try {
        const auto parent = OpenHomeParent();
        const auto seen = SeeAt(parent.Get(), name.c_str());
        if (seen && S_ISDIR(seen->Mode) && SameDirectory(seen->Mark, mark.Device, mark.Inode, mark.Birth))
            ::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR);
    } catch (const std::exception&) {
    }
}

bool ServiceAccount::DropUnmarkedBegunHome(const std::string& name) {
    if (!IsValidPosixAccountName(name)) return false;
    try {
        const auto parent = OpenHomeParent();
        const auto seen = SeeAt(parent.Get(), name.c_str());
        return seen && S_ISDIR(seen->Mode) && seen->Owner == 0 && (seen->Mode & 07777) == 0700 &&
               ::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {
// Why the directory seen at home is not the one recorded as the install's,
// or none when it is.
std::optional<std::string> NotTheMade(const Seen& seen, const std::string& home,
                                      const ServiceAccount::Identity& recorded) {
    if (!recorded.HomeDevice || !recorded.HomeInode)
        return "its home " + home + " was not recorded as made by this install";
    if (!S_ISDIR(seen.Mode) || !SameDirectory(seen.Mark, recorded.HomeDevice, recorded.HomeInode, recorded.HomeBirth))
        return "its home " + home + " is not the directory this install made (its device, inode or birth time " +
               "differ)";
    return std::nullopt;
}
}  // namespace

std::optional<std::string> ServiceAccount::NotAsRecorded(const std::string& name, const Identity& recorded) {
    const auto entry = Lookup(name);
    if (!entry) return std::nullopt;
    if (!recorded.Uid) return "its user id was not recorded when it was made";
    if (entry->Uid != *recorded.Uid)
        return "user id " + std::to_string(entry->Uid) + " is not the user id " + std::to_string(*recorded.Uid) +
               " this install gave it";
    const std::string home = recorded.Home.empty() ? HomeOf(name) : recorded.Home;
    if (entry->Home != home && entry->Home != home + "/")
        return "its home " + entry->Home + " is not the home " + home + " this install gave it";
    if (recorded.HomeDevice && recorded.HomeInode)
        if (const auto seen = SeeAt(AT_FDCWD, home.c_str())) return NotTheMade(*seen, home, recorded);
    return std::nullopt;
}

namespace {
// The entries below the directory dirFd ("prefix" + name) that are not what
// setup's copy of the entry of the same name in the skeleton directory skelFd
// (-1: none) writes there: of another kind, of another owner than root or
// the account (owner), another link target, or a file another name links too
// or that holds other bytes than the skeleton's file or its start (a copy cut
// part-way leaves the start). At most a few are named; the rest is counted in
// found's size only up to that. With changed, a file of one link or a link
// that stands where the skeleton has one of the same kind, owned as a copy
// is, and holds other bytes or another target goes there instead.
void UnlikeSkeleton(int dirFd, int skelFd, const std::string& prefix, std::optional<uid_t> owner,
                    std::vector<std::string>& found, std::vector<std::string>* changed = nullptr) {
    constexpr std::size_t enough = 5;
    Support::UniqueFd listed(::dup(dirFd));
    DIR* dir = listed ? ::fdopendir(listed.Get()) : nullptr;
    if (!dir) {
        found.push_back(prefix.empty() ? "what it holds (it cannot be read)" : prefix);
        return;
    }
    listed.Release();
    ::rewinddir(dir);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (found.size() >= enough) return;
        const std::string shown = prefix + name;
        struct stat st {}, sk {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || skelFd < 0 ||
            ::fstatat(skelFd, name.c_str(), &sk, AT_SYMLINK_NOFOLLOW) != 0 ||
            (st.st_mode & S_IFMT) != (sk.st_mode & S_IFMT) || (st.st_uid != 0 && st.st_uid != owner)) {
            found.push_back(shown);
            continue;
        }
        const int noFollow = O_NOFOLLOW | O_CLOEXEC;
        auto other = [&] { (changed ? *changed : found).push_back(shown); };
        if (S_ISREG(st.st_mode)) {
            if (st.st_nlink != 1)
                found.push_back(shown);
            else if (!CopyOrItsStart(dirFd, skelFd, name, st, sk, owner))
                other();
        } else if (S_ISDIR(st.st_mode)) {
            Support::UniqueFd a(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | noFollow));
            Support::UniqueFd b(::openat(skelFd, name.c_str(), O_RDONLY | O_DIRECTORY | noFollow));
            if (!a)
                found.push_back(shown);
            else
                UnlikeSkeleton(a.Get(), b ? b.Get() : -1, shown + "/", owner, found, changed);
        } else if (S_ISLNK(st.st_mode)) {
            char a[PATH_MAX], b[PATH_MAX];
            const ssize_t na = ::readlinkat(dirFd, name.c_str(), a, sizeof a);
            const ssize_t nb = ::readlinkat(skelFd, name.c_str(), b, sizeof b);
            if (na < 0 || nb < 0)
                found.push_back(shown);
            else if (na != nb || std::memcmp(a, b, static_cast<std::size_t>(na)) != 0)
                other();
        } else {
            found.push_back(shown);
        }
    }
}

// What the home open at fd holds that setup's copy of today's skeleton does
// not (setup puts nothing, or copies of the skeleton's entries, root's or the
// account's (owner), perhaps cut part-way): none when nothing. filled: setup
// recorded its copy as whole, so an entry of the skeleton's with other bytes
// is that copy, made from the skeleton as it then was, and is named so.
std::optional<std::string> NotSetupsContent(int fd, const std::string& home, std::optional<uid_t> owner,
                                            bool filled) {
    const std::string skeleton(HostPaths::SkeletonDirectory);
    Support::UniqueFd skel(::open(skeleton.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> found, changed;
    UnlikeSkeleton(fd, skel ? skel.Get() : -1, "", owner, found, filled ? &changed : nullptr);
    if (found.empty() && changed.empty()) return std::nullopt;
    const auto list = [](const std::vector<std::string>& names) {
        return "(" + Support::Text::Join(names, ", ") + (names.size() >= 5 ? ", ..." : "") + ")";
    };
    std::string why = "its home " + home + " holds ";
    if (!found.empty()) why += "what this install did not put there " + list(found);
    if (!changed.empty())
        why += std::string(found.empty() ? "" : " and ") + "files that differ from today's skeleton " + list(changed) +
               ", which setup copied there from the skeleton as it then was";
    return why;
}
}  // namespace

ServiceAccount::Finding ServiceAccount::JudgeCutAdd(const std::string& name, const Identity& recorded,
                                                    bool homeFilled) {
    if (auto why = NotAsRecorded(name, recorded)) return {Finding::Other, *why};
    const std::string home = HomeOf(name);
    auto has = [&](std::string_view file) { return !Present(std::string(file)) || HasEntry(file, name); };
    const bool entries = HasEntry(HostPaths::AccountDatabase, name) && has(HostPaths::ShadowDatabase) &&
                         HasEntry(HostPaths::GroupDatabase, name) && has(HostPaths::GroupShadowDatabase);
    const bool anyEntry = Inspect(name).Entries();
    // The home is made and its mark recorded before useradd runs: entries
    // beside no mark were not made by this install's useradd.
    if (anyEntry && (!recorded.HomeDevice || !recorded.HomeInode))
        return {Finding::Other, "its home " + home +
                                    " was not recorded as made by this install before its useradd ran, so that "
                                    "useradd did not make it"};
    Support::UniqueFd parent;
    try {
        parent = OpenHomeParent();
    } catch (const std::exception& e) {
        return {Finding::Other, e.what()};
    }
    Support::UniqueFd fd(::openat(parent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const auto seen = SeeAt(parent.Get(), name.c_str());
    if (!seen) {
        // A mark with nothing at the path proves nothing of the entries.
        if (anyEntry)
            return {Finding::Other, "nothing stands at its home " + home +
                                        ", the directory this install recorded making, so nothing proves that "
                                        "its useradd made the account"};
        return {Finding::Remains, {}};
    }
    if (!S_ISDIR(seen->Mode)) return {Finding::Other, "something other than a directory stands at its home " + home};
    if (auto why = NotTheMade(*seen, home, recorded)) return {Finding::Other, *why};
    if (seen->Owner != 0 && (!recorded.Uid || seen->Owner != *recorded.Uid))
        return {Finding::Other, "its home " + home + " belongs to user id " + std::to_string(seen->Owner) +
                                    (recorded.Uid ? ", not to the user id " + std::to_string(*recorded.Uid) +
                                                        " this install gave the account"
                                                  : std::string())};
    // The mark proves the directory, not what is in it.
    const auto opened = fd ? SeeAt(fd.Get(), "", AT_EMPTY_PATH) : std::nullopt;
    if (!opened || !SameDirectory(opened->Mark, seen->Mark.Device, seen->Mark.Inode, seen->Mark.Birth))
        return {Finding::Other, "its home " + home + " could not be opened as the directory this install made"};
    if (auto why = NotSetupsContent(fd.Get(), home, recorded.Uid, homeFilled)) return {Finding::Other, *why};
    // With every entry there, the useradd ended, and what is left to do is
    // the home's filling.
    if (entries && Ids(name)) return {Finding::Whole, {}};
    return {Finding::Remains, {}};
}

std::optional<ServiceAccount::Finding> ServiceAccount::JudgeFinishedHome(const std::string& name,
                                                                        const Identity& recorded) {
    if (!IsValidPosixAccountName(name) || !recorded.HomeDevice || !recorded.HomeInode || !Lookup(name) ||
        NotAsRecorded(name, recorded))
        return std::nullopt;
    const auto seen = SeeAt(AT_FDCWD, HomeOf(name).c_str());
    if (!seen || HomeAsBegun(name, {*recorded.HomeDevice, *recorded.HomeInode, recorded.HomeBirth}))
        return std::nullopt;
    return JudgeCutAdd(name, recorded);
}

bool ServiceAccount::HomeIsMountPoint(const std::string& name) {
    if (!IsValidPosixAccountName(name)) return false;
    try {
        return Support::IsMountPointAt(OpenHomeParent().Get(), name);
    } catch (const std::exception&) {
        return false;
    }
}

namespace {
// Why what statx found at home is not what the proof says, or none.
std::optional<std::string> RefusalOf(const Seen& seen, const std::string& home, const ServiceAccount::HomeProof& proof) {
    if (!S_ISDIR(seen.Mode)) return home + " is not a directory";
    if (seen.Owner != proof.Owner && !(proof.OrRoot && seen.Owner == 0))
        return home + " belongs to user id " + std::to_string(seen.Owner) + ", not to the account's user id " +
               std::to_string(proof.Owner);
    if (!SameDirectory(seen.Mark, proof.Device, proof.Inode, proof.Birth))
        return home + " is not the directory the install made (its device, inode or birth time differ)";
    return std::nullopt;
}
}  // namespace

std::optional<std::string> ServiceAccount::HomeRefusal(const std::string& name, const HomeProof& proof) {
    const std::string home = HomeOf(name);
    const auto seen = SeeAt(AT_FDCWD, home.c_str());
    if (!seen) return "nothing stands at " + home;
    return RefusalOf(*seen, home, proof);
}

ServiceAccount::Remains ServiceAccount::RemoveRemains(const std::string& name, std::string& problems,
                                                      const std::optional<HomeProof>& proof) {
    if (!IsValidPosixAccountName(name) || IsSuperuserAccount(name)) {
        problems += "'" + name + "' is not an account this installer removes";
        return Inspect(name);
    }
    const std::string home = HomeOf(name);
    // Never "userdel -r": the home goes below by the removal walk, which
    // stays on the home's file system.
    if (HasEntry(HostPaths::AccountDatabase, name)) RunTool("userdel", {name}, problems);
    if (HasEntry(HostPaths::GroupDatabase, name)) RunTool("groupdel", {name}, problems);
    if (!HasEntry(HostPaths::AccountDatabase, name) && HasEntry(HostPaths::ShadowDatabase, name))
        DropEntry(HostPaths::ShadowDatabase, name, problems);
    if (!HasEntry(HostPaths::GroupDatabase, name) && HasEntry(HostPaths::GroupShadowDatabase, name))
        DropEntry(HostPaths::GroupShadowDatabase, name, problems);
    auto left = Inspect(name);
    std::vector<std::string> mountPoints;
    if (!left.Entries() && left.Home && proof) {
        // Checked again and taken below a held descriptor of its parent,
        // which only root can change: the name cannot be swapped between.
        const std::string parent(HostPaths::ServiceAccountHomeParent);
        Support::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) {
            problems += (problems.empty() ? "" : "; ") + parent + ": " + std::strerror(errno);
        } else if (const auto seen = SeeAt(dir.Get(), name.c_str()); seen && !RefusalOf(*seen, home, *proof)) {
            try {
                Support::RemoveTreeAt(dir.Get(), name, home, &mountPoints);
            } catch (const std::exception& e) {
                problems += (problems.empty() ? "" : "; ") + std::string(e.what());
            }
        }
        left = Inspect(name);
    }
    left.MountPoints = std::move(mountPoints);
    return left;
}

ServiceAccount::Completion ServiceAccount::AddMissingParts(const std::string& name,
                                                          const std::function<void(const std::string&)>& beforeHome) {
    Completion done;
    if (!IsValidPosixAccountName(name) || IsSuperuserAccount(name) || !HasEntry(HostPaths::AccountDatabase, name))
        return done;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return done;
    const uid_t uid = found->pw_uid;
    const gid_t gid = found->pw_gid;
    const std::string home = found->pw_dir ? found->pw_dir : "";
    auto add = [&](std::string_view file, const std::string& line, const char* part) {
        std::string problems;
        ChangeEntry(file, name, line, problems);
        if (problems.empty() && HasEntry(file, name))
            done.Added.emplace_back(part);
        else
            done.Warnings.push_back(std::string("its ") + part + " could not be added (" + problems + ")");
    };
    // A locked password and the day of the change, as "useradd --system" writes it.
    if (Present(std::string(HostPaths::ShadowDatabase)) && !HasEntry(HostPaths::ShadowDatabase, name))
        add(HostPaths::ShadowDatabase, name + ":!:" + std::to_string(std::time(nullptr) / 86400) + "::::::",
            "shadow entry");
    // The group of its name, with the id its passwd entry gives, unless that
    // id is another group's: then the account is left as it is.
    if (!HasEntry(HostPaths::GroupDatabase, name)) {
        struct group groupEntry {};
        struct group* other = nullptr;
        std::vector<char> groupBuffer(16384);
        if (::getgrgid_r(gid, &groupEntry, groupBuffer.data(), groupBuffer.size(), &other) == 0 && !other) {
            std::string problems;
            RunTool("groupadd", {"-g", std::to_string(gid), name}, problems);
            if (HasEntry(HostPaths::GroupDatabase, name))
                done.Added.emplace_back("group");
            else
                done.Warnings.push_back("its group could not be added (" + problems + ")");
        }
    }
    if (HasEntry(HostPaths::GroupDatabase, name) && Present(std::string(HostPaths::GroupShadowDatabase)) &&
        !HasEntry(HostPaths::GroupShadowDatabase, name))
        add(HostPaths::GroupShadowDatabase, name + ":!::", "gshadow entry");
    // The home, only where this installer would have put it.
    const std::string ownHome = HomeOf(name);
    if (home != ownHome && home != ownHome + "/") return done;
    struct stat st {};
    if (::lstat(ownHome.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            done.Warnings.push_back("something other than a directory stands at its home " + ownHome +
                                    "; it is left as it is");
        else if (st.st_uid != uid)
            done.Warnings.push_back("its home " + ownHome + " belongs to user id " + std::to_string(st.st_uid) +
                                    ", not to the account; it is left as it is");
        return done;
    }
    if (errno != ENOENT) return done;
    if (beforeHome) beforeHome(ownHome);
    std::string problems;
    MakeHome(ownHome, uid, gid, problems);
    if (problems.empty())
        done.Added.emplace_back("home");
    else
        done.Warnings.push_back("its home could not be made whole (" + problems + ")");
    return done;
}

}  // namespace Setup::Platform::Linux
