#pragma once
// Local TCP port questions, answered afresh at each call: is anything
// listening, can a listener be bound, which nearby port is free, and which
// process holds a listening port.
#include <istream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Setup::Platform::Net {

struct PortUtil {
    static constexpr int MinPort = 1024;
    static constexpr int MaxPort = 65535;

    // True when no listening TCP socket of the host (IPv4 or IPv6, any local
    // address) uses the port.
    static bool IsPortAvailable(int port);
    // Binds a socket to 127.0.0.1:port (SO_REUSEADDR), without listening,
    // and closes it again: false while anything listens on the port (or holds
    // it bound without SO_REUSEADDR). On false, error holds the socket error's
    // message.
    static bool TryBindTcp(int port, std::optional<std::string>& error);
    // The first port from start (raised to 1024) among count ports, not above
    // 65535, that has no listener and binds. Throws std::runtime_error
    // "No free TCP port found in [start, last]." when there is none.
    static int NextFreePort(int start, int count);
    // In range, no listener and binds; otherwise false with the reason.
    static bool ValidateSinglePort(int port, std::optional<std::string>& reason);
    // No listener, or the listener's process runs from under the install root
    // (IsUnixProcessRunningFromInstall).
    static bool IsPortFreeOrOwnedByInstall(int port, const std::string& installRoot,
                                           const std::string& serviceAccount = {});
    // What ties the port's listener to the install root ("runs from '<exe>',
    // under the install root", or "runs from under '<root>' (pid, executable,
    // owner and the argument seen)"); none when no listener runs from there.
    static std::optional<std::string> DescribeInstallListener(int port, const std::string& installRoot,
                                                              const std::string& serviceAccount = {});
    // The executable of a process that holds a listening socket on the port.
    static bool TryGetListenerProcessPath(int port, std::optional<std::string>& path);
    // The program listening on the port, as "'<executable>' (pid <pid>)":
    // the first process holding one of its listening sockets whose
    // executable can be read. None when nothing listens there, or when no
    // process holding it can be seen (one of another process namespace, one
    // that ended meanwhile): such a listener cannot be identified.
    static std::optional<std::string> DescribeListenerProcess(int port);

    // The owner lookup, step by step.
    static std::set<std::string> ReadUnixListenerSocketInodes(int port);
    // The inodes of the listening sockets on port in one table in the form
    // of "/proc/net/tcp" (a header line, then one socket a line).
    static void CollectListenerSocketInodes(std::istream& table, int port, std::set<std::string>& inodes);
    static std::vector<int> FindUnixPidsHoldingSockets(const std::set<std::string>& inodes);
    static bool TryGetUnixListenerProcessPath(int port, std::optional<std::string>& path);
    static bool IsUnixListenerUnderInstallDir(int port, const std::string& installRoot,
                                              const std::string& serviceAccount = {});
    // The executable lies under the root; or an argument names a path under
    // it and the process runs as root or as the service account (anyone can
    // start a program with such an argument). seen, when given, says which.
    static bool IsUnixProcessRunningFromInstall(int pid, const std::string& installRoot,
                                                const std::string& serviceAccount = {}, std::string* seen = nullptr);
    static std::vector<std::string> ReadUnixCommandLine(int pid);
    static std::optional<std::string> TryReadSymlinkTarget(const std::string& path);
    // Containment by text: equal, or path begins with directory + separator.
    // caseSensitive false compares ASCII letters without case.
    static bool IsUnderDirectory(const std::string& path, const std::string& directory, char separator,
                                 bool caseSensitive);
    static std::string NormalizePath(const std::string& path, char separator);
};

}  // namespace Setup::Platform::Net
