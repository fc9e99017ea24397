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
    // Binds a socket to the wildcard address, where the hosts bind ([::]
    // taking IPv4 as well; 0.0.0.0 where no such IPv6 socket can be made or
    // set up, whatever the errno), with
    // SO_REUSEADDR, without listening, and closes it again: false while
    // anything listens on the port, or holds it bound without SO_REUSEADDR,
    // on any address of the host: only the bind's refusal says so. On false,
    // error holds the socket error's message.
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
    // What ties the port's listener to the install root (JudgeInstallListener's
    // text); none when no listener is seen to be the install's, when a
    // process of another user holds one of its sockets, or when another user
    // made one of them (JudgePortListeners). units: the unit names of the
    // instance's hosts (ServiceNameHelper), whose control groups count.
    static std::optional<std::string> DescribeInstallListener(int port, const std::string& installRoot,
                                                              const std::string& serviceAccount = {},
                                                              const std::vector<std::string>& units = {});
    // Who made a listening socket on the port that neither root nor the
    // service account made, as "user id <uid>" ("an unknown user" when its
    // table line does not say); none when every listening socket there is
    // root's or the account's, or nothing listens. Such a socket is another
    // user's whoever holds it, or when no process holds it at all.
    static std::optional<std::string> DescribeForeignListenerMaker(int port, const std::string& serviceAccount = {});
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
    // A listening socket: its inode and the user id of whoever made it (the
    // "uid" column, which the kernel sets when the socket is made and keeps
    // when its descriptor is passed on to another process or left in flight
    // in a socket pair); none when the column is not a decimal number.
    struct ListeningSocket {
        std::string Inode;
        std::optional<unsigned> Uid;
    };
    // CollectListenerSocketInodes with each socket's maker.
    static void CollectListeningSockets(std::istream& table, int port, std::vector<ListeningSocket>& sockets);
    // The listening sockets on port of "<procRoot>/net/tcp" and "tcp6". For
    // this host's own "/proc" the kernel's socket diagnostics are asked for
    // the same sockets (they look at listening sockets alone, where a read
    // of those tables walks every connection of the host), the tables being
    // read only when that interface cannot answer.
    static std::vector<ListeningSocket> ReadListeningSockets(int port, const std::string& procRoot);
    static std::vector<int> FindUnixPidsHoldingSockets(const std::set<std::string>& inodes);
    static std::vector<int> FindUnixPidsHoldingSockets(const std::set<std::string>& inodes,
                                                       const std::string& procRoot);
    static bool TryGetUnixListenerProcessPath(int port, std::optional<std::string>& path);
    static bool IsUnixListenerUnderInstallDir(int port, const std::string& installRoot,
                                              const std::string& serviceAccount = {});
    // JudgeInstallListener on what /proc shows of the process, with the
    // service account's user id as the account database gives it. seen, when
    // given, says what tied it to the root.
    static bool IsUnixProcessRunningFromInstall(int pid, const std::string& installRoot,
                                                const std::string& serviceAccount = {}, std::string* seen = nullptr,
                                                const std::vector<std::string>& units = {});

    // Whose a listener is, told only from what another user cannot make: the
    // process's owner and the service manager's control group. Any user may
    // run an executable that lies under the root, or name the root in an
    // argument.
    struct ListenerProcess {
        int Pid = 0;
        // Real and effective user ids ("Uid:" of /proc/<pid>/status); none
        // when the process cannot be read (it ended meanwhile).
        std::optional<unsigned> RealUid, EffectiveUid;
        std::string Executable;  // the target of /proc/<pid>/exe; empty when unreadable
        std::vector<std::string> Arguments;
        // The unit whose control group holds the process (ControlGroupUnit), or empty.
        std::string Unit;
    };
    // Who may run the instance's hosts besides root, and in which units.
    struct InstanceHosts {
        std::string Account;                // the service account's name
        std::optional<unsigned> AccountUid; // none when there is no such account
        std::vector<std::string> Units;     // unit names, ".service" optional
    };
    static ListenerProcess ReadListenerProcess(int pid, const std::string& procRoot);
    // The process is the install's only when both its real and effective user
    // ids are root's or the service account's; then when it runs in the
    // control group of one of the instance's units (only root places a
    // process there), its executable lies under the root, or an argument
    // names a path under it. The text says which: "runs from '<exe>', under
    // the install root", "runs from under '<root>' (pid N, '<exe>' as
    // '<owner>' with the argument '<arg>')", "runs in the instance's unit
    // '<unit>' (pid N, '<exe>')". None otherwise.
    static std::optional<std::string> JudgeInstallListener(const ListenerProcess& process,
                                                           const std::string& installRoot,
                                                           const InstanceHosts& hosts);
    // DescribeInstallListener on the /proc at procRoot: none when any
    // listening socket on the port was made by a user other than root and the
    // service account (MadeByHostOwner), or is held by a process of such a
    // user; else the first judgement of a process holding one of them.
    static std::optional<std::string> JudgePortListeners(int port, const std::string& installRoot,
                                                         const InstanceHosts& hosts, const std::string& procRoot);
    // Whether root or the service account made the socket.
    static bool MadeByHostOwner(const ListeningSocket& socket, const InstanceHosts& hosts);
    // Whether a process of these user ids could be the instance's host:
    // each of them root's or the service account's.
    static bool RunsAsHostOwner(const ListenerProcess& process, const InstanceHosts& hosts);
    // The real and effective user ids of a /proc/<pid>/status text.
    static bool ParseStatusUids(std::istream& status, unsigned& real, unsigned& effective);
    // The unit of a /proc/<pid>/cgroup text: in the service manager's
    // hierarchy (cgroup v1 "name=systemd", else the unified "0::" line), the
    // first component of the path below its slices ("x.slice"), as in
    // "/system.slice/<unit>/..."; empty for a path with "..", one with no such
    // component, or a text with neither hierarchy. A unit of a user's own
    // service manager sits below "user@<uid>.service", which is what it gives.
    static std::string ControlGroupUnit(std::istream& cgroup);
    static std::vector<std::string> ReadUnixCommandLine(int pid);
    static std::optional<std::string> TryReadSymlinkTarget(const std::string& path);
    // Containment by text: equal, or path begins with directory + separator.
    // caseSensitive false compares ASCII letters without case.
    static bool IsUnderDirectory(const std::string& path, const std::string& directory, char separator,
                                 bool caseSensitive);
    static std::string NormalizePath(const std::string& path, char separator);
};

}  // namespace Setup::Platform::Net
