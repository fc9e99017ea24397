/*
 * Records the type, permissions, owner, and content digest or link target of everything below
 * chosen sandbox directories, keyed by the path as seen inside the sandbox. Difference walks the
 * sorted union of two snapshots' paths and skips allow-listed paths and "logs" directories that
 * hold only allowed files. For each remaining path it writes one line: + for added, - for removed,
 * ~ for changed. SameHost wraps those lines as a test assertion.
 */
#include "support/HostSnapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "Setup.Crypto/Sha256.h"

namespace fs = std::filesystem;

namespace TestSupport {
namespace {

// Changes that happen on every run whatever setup does; each is matched
// against the inside path of the entry that differs.
struct AllowedChange {
    std::regex Pattern;
    const char* Reason;
};

// Built once, on the first call. Each pattern is searched for anywhere in the inside path, so the
// anchors inside each regex decide how much of the path must match.
const std::vector<AllowedChange>& AllowList() {
    static const std::vector<AllowedChange> list = {
        {std::regex(R"(^/etc/(passwd|group|shadow|gshadow|subuid|subgid)-$)"),
         "useradd and userdel keep the file as it was before their edit under this name"},
        {std::regex(R"(^/etc/(\.pwd\.lock|(passwd|group|shadow|gshadow|subuid|subgid)\.lock)$)"),
         "lock files the account tools take while they edit the account files"},
        {std::regex(R"(^/etc/(passwd|group|shadow|gshadow|subuid|subgid)(\.[0-9]+|\+)$)"),
         "an account tool killed mid-edit leaves its lock as first made (<file>.<pid>, before it is linked to "
         "<file>.lock) or its new copy (<file>+, before it is renamed over the file); the tool's next run "
         "replaces both"},
        {std::regex(R"(^/var/log/nginx/orvantis-[^/]+\.(access|error)\.log$)"),
         "nginx opens a site's logs whenever it tests or loads the site; logs outlive the site, as any service's do"},
        {std::regex(R"((^|/)logs/setup-[0-9]{8}\.log$)"),
         "setup's own daily log, kept beside the binary on purpose across installs"},
    };
    return list;
}

bool Allowed(const std::string& path) {
    return std::any_of(AllowList().begin(), AllowList().end(),
                       [&](const AllowedChange& a) { return std::regex_search(path, a.Pattern); });
}

// A "logs" directory that holds nothing but allowed files comes and goes with them.
bool AllowedDirectory(const std::string& path, const std::map<std::string, HostEntry>& where) {
    if (fs::path(path).filename() != "logs") return false;
    // Keys are sorted, so the walk starts just after path and stops at the first key that does not
    // begin with path + "/". A logs directory with nothing in it passes as well, since the loop
    // never runs.
    for (auto it = where.upper_bound(path); it != where.end() && it->first.rfind(path + "/", 0) == 0; ++it)
        if (!Allowed(it->first)) return false;
    return true;
}

char TypeOf(mode_t mode) {
    if (S_ISREG(mode)) return 'f';
    if (S_ISDIR(mode)) return 'd';
    if (S_ISLNK(mode)) return 'l';
    if (S_ISFIFO(mode)) return 'p';
    if (S_ISSOCK(mode)) return 's';
    if (S_ISCHR(mode)) return 'c';
    if (S_ISBLK(mode)) return 'b';
    return '?';
}

std::string Octal(unsigned mode) {
    std::ostringstream s;
    s << std::oct << mode;
    std::string text = s.str();
    // Pads to four digits: 0755 prints as "755" and becomes "0755", while 04755 stays as it is.
    return std::string(text.size() < 4 ? 4 - text.size() : 0, '0') + text;
}

std::string Describe(const HostEntry& e) {
    std::string text = std::string(1, e.Type) + " " + Octal(e.Mode) + " " + std::to_string(e.Uid) + ":" +
                       std::to_string(e.Gid);
    // Only the first 16 hex digits of the digest are shown, e.g. "f 0644 0:0 12 bytes sha256 "
    // followed by those digits.
    if (e.Type == 'f') text += " " + std::to_string(e.Size) + " bytes sha256 " + e.Digest.substr(0, 16);
    if (e.Type == 'l') text += " -> " + e.LinkTarget;
    return text;
}

std::string Changes(const HostEntry& a, const HostEntry& b) {
    std::vector<std::string> parts;
    if (a.Type != b.Type) parts.push_back(std::string("type ") + a.Type + " -> " + b.Type);
    if (a.Mode != b.Mode) parts.push_back("mode " + Octal(a.Mode) + " -> " + Octal(b.Mode));
    if (a.Uid != b.Uid || a.Gid != b.Gid)
        parts.push_back("owner " + std::to_string(a.Uid) + ":" + std::to_string(a.Gid) + " -> " +
                        std::to_string(b.Uid) + ":" + std::to_string(b.Gid));
    // A size change is reported on its own; the content is only called changed when the size
    // stayed the same.
    if (a.Size != b.Size) parts.push_back("size " + std::to_string(a.Size) + " -> " + std::to_string(b.Size));
    else if (a.Digest != b.Digest) parts.push_back("content changed");
    if (a.LinkTarget != b.LinkTarget) parts.push_back("target " + a.LinkTarget + " -> " + b.LinkTarget);
    std::string text;
    for (const auto& p : parts) text += (text.empty() ? "" : "; ") + p;
    return text;
}

HostEntry Read(const std::string& hostPath, const struct stat& st) {
    HostEntry e;
    e.Type = TypeOf(st.st_mode);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type, which Type
    // already holds.
    e.Mode = st.st_mode & 07777;
    e.Uid = st.st_uid;
    e.Gid = st.st_gid;
    if (e.Type == 'f') {
        e.Size = static_cast<std::uint64_t>(st.st_size);
        // The entry was lstat'ed as a regular file, and O_NOFOLLOW refuses a link put in its
        // place. O_NONBLOCK makes an open that would wait, such as one on a file under a lease,
        // fail at once; the entry is then recorded as unreadable.
        int fd = ::open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            try {
                e.Digest = Setup::Crypto::Sha256HexOfFd(fd);
            } catch (...) {
                e.Digest = "<unreadable>";
            }
            ::close(fd);
        } else {
            e.Digest = "<unreadable>";
        }
    } else if (e.Type == 'l') {
        std::error_code ec;
        // On failure the error code is set and the target stays empty.
        e.LinkTarget = fs::read_symlink(hostPath, ec).string();
    }
    return e;
}

}  // namespace

const std::vector<std::string>& HostSnapshot::DefaultDirectories() {
    static const std::vector<std::string> dirs = {"/etc", "/opt", "/var/lib", "/var/backups", "/var/log"};
    return dirs;
}

HostSnapshot HostSnapshot::Record(const Sandbox& sandbox, const std::vector<std::string>& insideDirectories) {
    HostSnapshot snapshot;
    for (const auto& inside : insideDirectories) {
        const std::string host = sandbox.HostPath(inside);
        struct stat st {};
        // A directory missing inside the sandbox is skipped, so its later contents show up only as
        // added entries.
        if (::lstat(host.c_str(), &st) != 0) continue;
        // The top directory itself is recorded too, so a change to its mode or owner is seen.
        snapshot.entries_[inside] = Read(host, st);
        if (!S_ISDIR(st.st_mode)) continue;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(host, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string path = it->path().string();
            if (::lstat(path.c_str(), &st) != 0) continue;
            // The key is the inside directory plus the rest of the host path: the host path of
            // /etc/passwd under inside "/etc" becomes "/etc/passwd".
            snapshot.entries_[inside + path.substr(host.size())] = Read(path, st);
        }
    }
    return snapshot;
}

bool HostSnapshot::AlwaysAllowed(const std::string& insidePath) { return Allowed(insidePath); }

std::vector<std::string> HostSnapshot::Difference(const HostSnapshot& before, const HostSnapshot& after) {
    std::set<std::string> paths;
    for (const auto& [path, _] : before.entries_) paths.insert(path);
    for (const auto& [path, _] : after.entries_) paths.insert(path);
    std::vector<std::string> lines;
    for (const auto& path : paths) {
        if (Allowed(path)) continue;
        auto was = before.entries_.find(path);
        auto now = after.entries_.find(path);
        if (was == before.entries_.end()) {
            // The path is absent from before, so it came from after, and now is valid here.
            if (!AllowedDirectory(path, after.entries_)) lines.push_back("+ " + path + " (" + Describe(now->second) + ")");
        } else if (now == after.entries_.end()) {
            if (!AllowedDirectory(path, before.entries_)) lines.push_back("- " + path + " (" + Describe(was->second) + ")");
        } else if (!(was->second == now->second)) {
            lines.push_back("~ " + path + ": " + Changes(was->second, now->second));
        }
    }
    return lines;
}

::testing::AssertionResult SameHost(const HostSnapshot& before, const HostSnapshot& after) {
    const auto lines = HostSnapshot::Difference(before, after);
    if (lines.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << lines.size() << " difference(s) on the host:";
    for (const auto& line : lines) failure << "\n  " << line;
    return failure;
}

}  // namespace TestSupport
