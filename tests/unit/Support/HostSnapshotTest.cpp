// The host snapshot helper: every kind of change is named once, the account
// tools' own leftovers and setup's daily log are not, and a real useradd /
// userdel round trip leaves nothing else behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/HostSnapshot.h"
#include "support/Sandbox.h"

namespace fs = std::filesystem;
using TestSupport::HostSnapshot;
using TestSupport::Sandbox;
using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(HostSnapshot, NamesEachChangeAndLeavesTheAllowedOnesOut) {
    Sandbox sb(false);
    sb.WriteFile("/opt/a/kept", "same");
    sb.WriteFile("/opt/a/edited", "one");
    sb.WriteFile("/opt/a/resized", "one");
    sb.WriteFile("/opt/a/gone", "x");
    sb.WriteFile("/var/lib/mode", "x", 0644);
    sb.WriteFile("/var/log/owner", "x");
    fs::create_symlink("/etc/one", sb.HostPath("/opt/a/link"));
    // Recording twice with nothing changed must compare equal, so the snapshot cannot differ
    // between calls on an unchanged tree.
    const auto before = HostSnapshot::Record(sb);
    EXPECT_TRUE(TestSupport::SameHost(before, HostSnapshot::Record(sb)));

    // "one" to "two" keeps the size at 3 bytes, so only the content is reported. "three" grows the
    // file from 3 to 5 bytes, so its line names the size instead.
    sb.WriteFile("/opt/a/edited", "two");
    sb.WriteFile("/opt/a/resized", "three");
    fs::remove(sb.HostPath("/opt/a/gone"));
    sb.WriteFile("/var/backups/new", "n");
    fs::permissions(sb.HostPath("/var/lib/mode"), fs::perms(0600));
    ASSERT_EQ(::chown(sb.HostPath("/var/log/owner").c_str(), 65534, 65534), 0);
    // Removing the link and recreating it at the same path with a new target is reported as one
    // target change, not as a removal plus an addition.
    fs::remove(sb.HostPath("/opt/a/link"));
    fs::create_symlink("/etc/two", sb.HostPath("/opt/a/link"));
    // Allowed: the account tools' backup and lock, setup's daily log beside a binary.
    sb.WriteFile("/etc/passwd-", "old");
    sb.WriteFile("/etc/.pwd.lock", "");
    // The log itself is left out, but the new directories /opt/tools and /opt/tools/bin above it
    // are still reported as additions.
    sb.WriteFile("/opt/tools/bin/logs/setup-20261214.log", "log");

    // Entries are sorted by path. Added and removed entries show type, mode, owner, size and
    // digest, while a changed entry names only the attribute that changed.
    EXPECT_THAT(HostSnapshot::Difference(before, HostSnapshot::Record(sb)),
                ElementsAre("~ /opt/a/edited: content changed", "- /opt/a/gone (f 0644 0:0 1 bytes sha256 2d711642b726b044)",
                            "~ /opt/a/link: target /etc/one -> /etc/two", "~ /opt/a/resized: size 3 -> 5",
                            StartsWith("+ /opt/tools ("), StartsWith("+ /opt/tools/bin ("),
                            "+ /var/backups/new (f 0644 0:0 1 bytes sha256 1b16b1df538ba12d)",
                            "~ /var/lib/mode: mode 0644 -> 0600", "~ /var/log/owner: owner 0:0 -> 65534:65534"));
}

TEST(HostSnapshot, AnAccountMadeAndRemovedLeavesNoDifference) {
    Sandbox sb(false);
    const auto before = HostSnapshot::Record(sb);
    // --remove deletes the home directory that --create-home made, and userdel takes the account's
    // entries back out, so only the allowed backups and locks can remain.
    auto r = sb.Shell("useradd --system --home-dir /var/lib/snapprobe --create-home --shell /usr/sbin/nologin "
                      "snapprobe && userdel --remove snapprobe");
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_TRUE(TestSupport::SameHost(before, HostSnapshot::Record(sb)));
}
