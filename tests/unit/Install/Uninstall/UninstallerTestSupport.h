#pragma once
// Fixtures shared by the uninstaller's tests: a progress line collector, a
// file writer, a manifest text and a way to make root respect mode bits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "Support/Progress.h"

namespace UninstallerTest {

struct Lines {
    std::vector<std::string> items;
    Support::ProgressSink Sink() {
        return [this](const std::string& l) { items.push_back(l); };
    }
    std::string All() const {
        std::string all;
        for (const auto& l : items) all += l + "\n";
        return all;
    }
    bool Has(const std::string& line) const {
        for (const auto& l : items)
            if (l == line) return true;
        return false;
    }
};

inline void Put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A manifest file's text; extra is inserted before the closing brace.
inline std::string Manifest(const std::string& instance, const std::string& serviceUser,
                            const std::string& installDir, const std::string& extra = "") {
    std::string json = "{\"schemaVersion\":2,\"instanceName\":\"" + instance + "\",\"installDir\":\"" + installDir +
                       "\"";
    if (!serviceUser.empty()) json += ",\"serviceUser\":\"" + serviceUser + "\"";
    return json + extra + "}";
}

// The manifest members that say who an account is, as an install records
// the account it made: its user id, group id, home and the home's device,
// inode and birth time, read from the host as it is now. Empty when there is no account.
inline std::string AccountIdentity(const std::string& account) {
    struct passwd* entry = ::getpwnam(account.c_str());
    if (!entry) return "";
    std::string json = ",\"serviceUserUid\":" + std::to_string(entry->pw_uid) +
                       ",\"serviceUserGid\":" + std::to_string(entry->pw_gid) + ",\"serviceUserHome\":\"" +
                       entry->pw_dir + "\"";
    struct stat st {};
    if (::lstat(entry->pw_dir, &st) == 0)
        json += ",\"serviceUserHomeDevice\":" + std::to_string(st.st_dev) +
                ",\"serviceUserHomeInode\":" + std::to_string(st.st_ino);
    struct statx born {};
    if (::statx(AT_FDCWD, entry->pw_dir, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &born) == 0 && (born.stx_mask & STATX_BTIME))
        json += ",\"serviceUserHomeBirthTime\":" +
                std::to_string(static_cast<long long>(born.stx_btime.tv_sec) * 1000000000 + born.stx_btime.tv_nsec);
    return json;
}

// Root keeps its other powers but loses the one to read and list what mode
// bits forbid, so a chmod 000 directory cannot be listed. For sandbox
// children only (the forked process keeps the change).
inline void DropFileAccessOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
}

}  // namespace UninstallerTest
