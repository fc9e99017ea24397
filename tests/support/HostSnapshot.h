#pragma once
// A record of the host directories an install or an uninstall may change,
// taken from a sandbox (support/Sandbox.h): for each entry below /etc, /opt,
// /var/lib, /var/backups and /var/log (links not followed) its type, mode,
// owner, size, the SHA-256 of a regular file's content and a link's target.
// Two records compared give one line per difference, so a test can demand
// that an uninstall leaves the host as it was before the install.
//
// A few changes are expected on every run and never count; they are listed,
// each with its reason, in HostSnapshot.cpp.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/Sandbox.h"

namespace TestSupport {

struct HostEntry {
    char Type = '?';  // 'f' file, 'd' directory, 'l' link, 'p' fifo, 's' socket, 'c'/'b' device
    unsigned Mode = 0;  // permission bits, set-id and sticky bits
    uid_t Uid = 0;
    gid_t Gid = 0;
    std::uint64_t Size = 0;  // files only
    std::string Digest;      // files only
    std::string LinkTarget;  // links only
    bool operator==(const HostEntry&) const = default;
};

class HostSnapshot {
public:
    // The directories recorded when no others are named.
    static const std::vector<std::string>& DefaultDirectories();

    // Records the directories (paths as seen inside the sandbox); a missing
    // one is recorded as missing.
    static HostSnapshot Record(const Sandbox& sandbox,
                               const std::vector<std::string>& insideDirectories = DefaultDirectories());

    // Every difference from before to after that the allow-list does not
    // cover, one line each ("+ path (…)", "- path (…)", "~ path: …"),
    // sorted by path; empty when the two agree.
    static std::vector<std::string> Difference(const HostSnapshot& before, const HostSnapshot& after);

    // True for a path whose changes never count (the allow-list).
    static bool AlwaysAllowed(const std::string& insidePath);

    // Inside path -> entry.
    const std::map<std::string, HostEntry>& Entries() const { return entries_; }

private:
    std::map<std::string, HostEntry> entries_;
};

// For EXPECT_TRUE: succeeds when the two records agree, else names every difference.
::testing::AssertionResult SameHost(const HostSnapshot& before, const HostSnapshot& after);

}  // namespace TestSupport
