#include "Setup.Platform/Net/PortUtil.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Setup.Platform/HostPaths.h"
#include "Setup.Platform/Linux/ServiceAccount.h"
#include "Support/Text.h"

namespace fs = std::filesystem;
using Support::Text::EqualsIgnoreCase;
using Support::Text::IsBlank;

namespace Setup::Platform::Net {

namespace {

const std::string Proc(HostPaths::ProcRoot);

std::optional<long long> ParseHex(const std::string& text) {
    std::string t = Support::Text::Trim(text);
    if (t.empty()) return std::nullopt;
    long long value = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value, 16);
    if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    return value;
}

std::string ProcPath(int pid, const char* leaf) { return Proc + "/" + std::to_string(pid) + "/" + leaf; }

// The non-empty arguments of a /proc/<pid>/cmdline file.
std::vector<std::string> ReadArguments(const std::string& path) {
    std::vector<std::string> args;
    std::ifstream in(path, std::ios::binary);
    if (!in) return args;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    for (auto& piece : Support::Text::Split(bytes, '\0'))
        if (!piece.empty()) args.push_back(std::move(piece));
    return args;
}

// The service account's user id from the account database, read afresh.
PortUtil::InstanceHosts HostsOf(const std::string& serviceAccount, const std::vector<std::string>& units) {
    PortUtil::InstanceHosts hosts{.Account = serviceAccount, .AccountUid = std::nullopt, .Units = units};
    if (!IsBlank(serviceAccount))
        if (auto ids = Linux::ServiceAccount::Ids(serviceAccount)) hosts.AccountUid = ids->first;
    return hosts;
}

// Root or the service account.
bool IsHostOwner(const std::optional<unsigned>& uid, const PortUtil::InstanceHosts& hosts) {
    return uid && (*uid == 0 || (hosts.AccountUid && *uid == *hosts.AccountUid));
}

// A trial bind on one family's wildcard address: the errno that kept its
// socket from being made and set up (0: it was), else the bind's (0: bound).
struct BindTrial {
    int Unmade = 0;
    int Refused = 0;
};

// Binds a TCP socket to the wildcard address of the family at the port
// (IPv6 taking IPv4 too) and closes it again.
// SO_REUSEADDR, never listening: a listener already there, or a socket bound
// there without SO_REUSEADDR, still refuses the bind, while another run
// probing the same port at this moment (every install probes the product's
// fixed ports) neither sees this probe as a listener nor is refused by it, so
// the two plan alike; and a host of the instance that has bound its port
// (SO_REUSEADDR) and does not listen yet lets it through, as before.
BindTrial BindProbe(int family, int port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {.Unmade = errno};
    int one = 1, zero = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
    bool set = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
    if (family == AF_INET6) {
        set = set && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0;
        auto* any = reinterpret_cast<sockaddr_in6*>(&address);
        any->sin6_family = AF_INET6;
        any->sin6_addr = in6addr_any;
        any->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *any;
    } else {
        auto* any = reinterpret_cast<sockaddr_in*>(&address);
        any->sin_family = AF_INET;
        any->sin_addr.s_addr = htonl(INADDR_ANY);
        any->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *any;
    }
    BindTrial trial;
    if (!set)
        trial.Unmade = errno;
    else if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
        trial.Refused = errno;
    ::close(fd);
    return trial;
}

// The listening TCP sockets on port of one family in this network
// namespace, as the kernel's socket diagnostics give them: the same sockets,
// inodes and makers as that family's table under /proc/net, found in the
// table of listening sockets alone, where reading /proc/net/tcp walks every
// connection of the host as well (a few milliseconds a read on a host with a
// large connection table, and port planning reads it for every port it
// weighs). False when the interface cannot answer (no such kernel support,
// a policy that refuses the socket, an error reply): the caller reads the
// table instead.
bool DiagnoseListeningSockets(int family, int port, std::vector<PortUtil::ListeningSocket>& sockets) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    struct Request {
        nlmsghdr Header;
        inet_diag_req_v2 Body;
    } request{};
    request.Header.nlmsg_len = sizeof request;
    request.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.Body.sdiag_family = static_cast<std::uint8_t>(family);
    request.Body.sdiag_protocol = IPPROTO_TCP;
    request.Body.idiag_states = 1u << TCP_LISTEN;
    request.Body.id.idiag_sport = htons(static_cast<std::uint16_t>(port));  // the kernel may leave out the others
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool answered = false, failed = false;
    std::vector<PortUtil::ListeningSocket> found;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof request)) {
        alignas(nlmsghdr) char buffer[16384];
        while (!answered && !failed) {
            // MSG_TRUNC: the length of the whole reply, so that one larger
            // than the buffer is not read in part.
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_TRUNC);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || n > static_cast<ssize_t>(sizeof buffer)) {
                failed = true;
                break;
            }
            int remaining = static_cast<int>(n);
            for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
                 message = NLMSG_NEXT(message, remaining)) {
                if (message->nlmsg_type == NLMSG_DONE) {
                    // A dump the kernel could not finish ends with its error.
                    int error = 0;
                    if (message->nlmsg_len >= NLMSG_LENGTH(sizeof error))
                        std::memcpy(&error, NLMSG_DATA(message), sizeof error);
                    (error < 0 ? failed : answered) = true;
                    break;
                }
                if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                    message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    failed = true;  // an error reply, or one this reader does not know
                    break;
                }
                const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
                if (diag->idiag_family != family || diag->idiag_state != TCP_LISTEN ||
                    ntohs(diag->id.idiag_sport) != port)
                    continue;
                found.push_back({.Inode = std::to_string(diag->idiag_inode), .Uid = diag->idiag_uid});
            }
        }
    }
    ::close(fd);
    if (!answered) return false;
    sockets.insert(sockets.end(), found.begin(), found.end());
    return true;
}

}  // namespace

bool PortUtil::IsPortAvailable(int port) { return ReadUnixListenerSocketInodes(port).empty(); }

bool PortUtil::TryBindTcp(int port, std::optional<std::string>& error) {
    error.reset();
    if (port < 0 || port > 65535) {
        error = std::strerror(EINVAL);
        return false;
    }
    // Where the hosts bind: the Application Service on any --app-bind (every
    // address on a secondary by default), the management console on every
    // address, the others on the loopback. The wildcard of both families at
    // once ([::], not IPv6-only) is refused by a socket bound to any address
    // of the host on the port, IPv4 or IPv6, as the host's own bind would be;
    // a probe of 127.0.0.1 alone passes one bound to another address (a LAN
    // address, 127.0.0.2, ::1), whose owner may then listen there. Where no
    // dual-stack IPv6 socket can be made (a host without IPv6, a policy
    // refusing IPv6 sockets: EAFNOSUPPORT, EPERM, EACCES, whatever errno), the
    // probe binds 0.0.0.0: only a bind's refusal says the port is taken.
    BindTrial trial = BindProbe(AF_INET6, port);
    if (trial.Unmade != 0) trial = BindProbe(AF_INET, port);
    const int failure = trial.Unmade != 0 ? trial.Unmade : trial.Refused;
    if (failure == 0) return true;
    error = std::strerror(failure);
    return false;
}

int PortUtil::NextFreePort(int start, int count) {
    if (start < MinPort) start = MinPort;
    for (int i = 0; i < count; ++i) {
        long long p = static_cast<long long>(start) + i;
        if (p > MaxPort) break;
        std::optional<std::string> error;
        if (IsPortAvailable(static_cast<int>(p)) && TryBindTcp(static_cast<int>(p), error)) return static_cast<int>(p);
    }
    long long last = static_cast<long long>(start) + count - 1;
    if (last > MaxPort) last = MaxPort;
    throw std::runtime_error("No free TCP port found in [" + std::to_string(start) + ", " + std::to_string(last) + "].");
}

bool PortUtil::ValidateSinglePort(int port, std::optional<std::string>& reason) {
    reason.reset();
    const std::string p = std::to_string(port);
    if (port < MinPort || port > MaxPort) {
        reason = "Port " + p + " is outside the valid range 1024-65535.";
        return false;
    }
    if (IsPortAvailable(port)) {
        std::optional<std::string> error;
        if (TryBindTcp(port, error)) return true;
        reason = "Port " + p + " cannot be bound: " + error.value_or("");
        return false;
    }
    reason = "Port " + p + " is already in use (active TCP listener detected).";
    return false;
}

bool PortUtil::IsPortFreeOrOwnedByInstall(int port, const std::string& installRoot,
                                          const std::string& serviceAccount) {
    if (IsPortAvailable(port)) return true;
    if (IsBlank(installRoot)) return false;
    return IsUnixListenerUnderInstallDir(port, installRoot, serviceAccount);
}

bool PortUtil::TryGetListenerProcessPath(int port, std::optional<std::string>& path) {
    return TryGetUnixListenerProcessPath(port, path);
}

std::set<std::string> PortUtil::ReadUnixListenerSocketInodes(int port) {
    std::set<std::string> inodes;
    for (const auto& socket : ReadListeningSockets(port, Proc)) inodes.insert(socket.Inode);
    return inodes;
}

std::vector<PortUtil::ListeningSocket> PortUtil::ReadListeningSockets(int port, const std::string& procRoot) {
    std::vector<ListeningSocket> sockets;
    for (const auto& [family, table] : {std::pair{AF_INET, "/net/tcp"}, std::pair{AF_INET6, "/net/tcp6"}}) {
        // This host's own tables are asked of the kernel directly; a /proc
        // root given in their place is read as it is.
        if (procRoot == Proc && DiagnoseListeningSockets(family, port, sockets)) continue;
        std::ifstream in(procRoot + table);
        if (in) CollectListeningSockets(in, port, sockets);
    }
    return sockets;
}

void PortUtil::CollectListenerSocketInodes(std::istream& table, int port, std::set<std::string>& inodes) {
    std::vector<ListeningSocket> sockets;
    CollectListeningSockets(table, port, sockets);
    for (auto& socket : sockets) inodes.insert(std::move(socket.Inode));
}

void PortUtil::CollectListeningSockets(std::istream& table, int port, std::vector<ListeningSocket>& sockets) {
    std::string line;
    bool header = true;
    while (std::getline(table, line)) {
        if (header) {
            header = false;
            continue;
        }
        auto pieces = Support::Text::SplitBlanks(line);
        if (pieces.size() < 10) continue;
        if (!EqualsIgnoreCase(pieces[3], "0A")) continue;
        auto colon = pieces[1].rfind(':');
        if (colon == std::string::npos) continue;
        auto parsed = ParseHex(pieces[1].substr(colon + 1));
        if (!parsed || *parsed != port) continue;
        ListeningSocket socket{.Inode = pieces[9], .Uid = std::nullopt};
        unsigned uid = 0;
        const std::string& text = pieces[7];
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
        if (ec == std::errc() && ptr == text.data() + text.size()) socket.Uid = uid;
        sockets.push_back(std::move(socket));
    }
}

std::vector<int> PortUtil::FindUnixPidsHoldingSockets(const std::set<std::string>& inodes) {
    return FindUnixPidsHoldingSockets(inodes, Proc);
}

std::vector<int> PortUtil::FindUnixPidsHoldingSockets(const std::set<std::string>& inodes,
                                                      const std::string& procRoot) {
    std::vector<int> pids;
    std::error_code ec;
    fs::directory_iterator procDir(procRoot, ec);
    if (ec) return pids;
    std::vector<std::string> needles;
    for (const auto& inode : inodes) needles.push_back("socket:[" + inode + "]");
    for (auto it = procDir; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        int pid = 0;
        auto [ptr, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (perr != std::errc() || ptr != name.data() + name.size()) continue;
        std::error_code fdErr;
        fs::directory_iterator fdDir(it->path() / "fd", fdErr);
        if (fdErr) continue;
        bool found = false;
        for (auto fdIt = fdDir; !found && fdIt != fs::directory_iterator(); fdIt.increment(fdErr)) {
            if (fdErr) break;
            auto target = TryReadSymlinkTarget(fdIt->path().string());
            if (!target || target->empty()) continue;
            for (const auto& needle : needles)
                if (target->find(needle) != std::string::npos) found = true;
        }
        if (found) pids.push_back(pid);
    }
    return pids;
}

bool PortUtil::TryGetUnixListenerProcessPath(int port, std::optional<std::string>& path) {
    path.reset();
    auto inodes = ReadUnixListenerSocketInodes(port);
    if (inodes.empty()) return false;
    for (int pid : FindUnixPidsHoldingSockets(inodes)) {
        auto target = TryReadSymlinkTarget(ProcPath(pid, "exe"));
        if (target && !IsBlank(*target)) {
            path = *target;
            return true;
        }
    }
    return false;
}

std::optional<std::string> PortUtil::DescribeListenerProcess(int port) {
    auto inodes = ReadUnixListenerSocketInodes(port);
    if (inodes.empty()) return std::nullopt;
    for (int pid : FindUnixPidsHoldingSockets(inodes)) {
        auto target = TryReadSymlinkTarget(ProcPath(pid, "exe"));
        if (target && !IsBlank(*target))
            return "'" + Support::Text::EscapeControl(*target) + "' (pid " + std::to_string(pid) + ")";
    }
    return std::nullopt;
}

bool PortUtil::IsUnixListenerUnderInstallDir(int port, const std::string& installRoot,
                                             const std::string& serviceAccount) {
    return DescribeInstallListener(port, installRoot, serviceAccount).has_value();
}

std::optional<std::string> PortUtil::DescribeInstallListener(int port, const std::string& installRoot,
                                                             const std::string& serviceAccount,
                                                             const std::vector<std::string>& units) {
    if (IsBlank(installRoot)) return std::nullopt;
    return JudgePortListeners(port, installRoot, HostsOf(serviceAccount, units), Proc);
}

std::optional<std::string> PortUtil::DescribeForeignListenerMaker(int port, const std::string& serviceAccount) {
    const InstanceHosts hosts = HostsOf(serviceAccount, {});
    for (const auto& socket : ReadListeningSockets(port, Proc))
        if (!MadeByHostOwner(socket, hosts))
            return socket.Uid ? "user id " + std::to_string(*socket.Uid) : std::string("an unknown user");
    return std::nullopt;
}

bool PortUtil::MadeByHostOwner(const ListeningSocket& socket, const InstanceHosts& hosts) {
    return IsHostOwner(socket.Uid, hosts);
}

std::optional<std::string> PortUtil::JudgePortListeners(int port, const std::string& installRoot,
                                                        const InstanceHosts& hosts, const std::string& procRoot) {
    if (IsBlank(installRoot)) return std::nullopt;
    std::set<std::string> inodes;
    for (const auto& socket : ReadListeningSockets(port, procRoot)) {
        // A socket another user made is that user's whoever holds it now: a
        // descriptor passes on to a process of root's (a set-user-id program
        // it runs) with the socket's maker unchanged.
        if (!MadeByHostOwner(socket, hosts)) return std::nullopt;
        inodes.insert(socket.Inode);
    }
    if (inodes.empty()) return std::nullopt;
    std::optional<std::string> seen;
    for (int pid : FindUnixPidsHoldingSockets(inodes, procRoot)) {
        const auto process = ReadListenerProcess(pid, procRoot);
        // A socket another user's process holds as well is one that user
        // accepts on: not the instance's, whoever else holds it.
        if (process.RealUid && !RunsAsHostOwner(process, hosts)) return std::nullopt;
        if (!seen) seen = JudgeInstallListener(process, installRoot, hosts);
    }
    return seen;
}

bool PortUtil::IsUnixProcessRunningFromInstall(int pid, const std::string& installRoot,
                                               const std::string& serviceAccount, std::string* seen,
                                               const std::vector<std::string>& units) {
    auto judged = JudgeInstallListener(ReadListenerProcess(pid, Proc), installRoot, HostsOf(serviceAccount, units));
    if (judged && seen) *seen = *judged;
    return judged.has_value();
}

PortUtil::ListenerProcess PortUtil::ReadListenerProcess(int pid, const std::string& procRoot) {
    ListenerProcess process{.Pid = pid};
    const std::string dir = procRoot + "/" + std::to_string(pid) + "/";
    {
        std::ifstream status(dir + "status");
        unsigned real = 0, effective = 0;
        if (status && ParseStatusUids(status, real, effective)) {
            process.RealUid = real;
            process.EffectiveUid = effective;
        }
    }
    process.Executable = TryReadSymlinkTarget(dir + "exe").value_or("");
    process.Arguments = ReadArguments(dir + "cmdline");
    std::ifstream cgroup(dir + "cgroup");
    if (cgroup) process.Unit = ControlGroupUnit(cgroup);
    return process;
}

bool PortUtil::RunsAsHostOwner(const ListenerProcess& process, const InstanceHosts& hosts) {
    return IsHostOwner(process.RealUid, hosts) && IsHostOwner(process.EffectiveUid, hosts);
}

std::optional<std::string> PortUtil::JudgeInstallListener(const ListenerProcess& process,
                                                          const std::string& installRoot,
                                                          const InstanceHosts& hosts) {
    if (IsBlank(installRoot) || !RunsAsHostOwner(process, hosts)) return std::nullopt;
    const std::string& exe = process.Executable;
    if (!exe.empty() && IsUnderDirectory(exe, installRoot, '/', true))
        return "runs from '" + Support::Text::EscapeControl(exe) + "', under the install root";
    const std::string pid = std::to_string(process.Pid);
    const std::string shownExe = exe.empty() ? "?" : Support::Text::EscapeControl(exe);
    for (const auto& arg : process.Arguments)
        if (IsUnderDirectory(arg, installRoot, '/', true)) {
            const std::string owner = *process.EffectiveUid == 0 ? "root" : hosts.Account;
            return "runs from under '" + installRoot + "' (pid " + pid + ", '" + shownExe + "' as '" + owner +
                   "' with the argument '" + Support::Text::EscapeControl(arg) + "')";
        }
    if (!process.Unit.empty())
        for (const auto& unit : hosts.Units)
            if (!unit.empty() && (process.Unit == unit || process.Unit == unit + ".service"))
                return "runs in the instance's unit '" + process.Unit + "' (pid " + pid + ", '" + shownExe + "')";
    return std::nullopt;
}

bool PortUtil::ParseStatusUids(std::istream& status, unsigned& real, unsigned& effective) {
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Uid:")) continue;
        auto pieces = Support::Text::SplitBlanks(line.substr(4));
        if (pieces.size() < 2) return false;
        unsigned ids[2] = {};
        for (int i = 0; i < 2; ++i) {
            const auto& text = pieces[static_cast<size_t>(i)];
            auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ids[i]);
            if (ec != std::errc() || ptr != text.data() + text.size()) return false;
        }
        real = ids[0];
        effective = ids[1];
        return true;
    }
    return false;
}

std::string PortUtil::ControlGroupUnit(std::istream& cgroup) {
    std::optional<std::string> unified, named;
    std::string line;
    while (std::getline(cgroup, line)) {
        auto first = line.find(':');
        auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string id = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (id == "0" && controllers.empty()) unified = path;
        for (const auto& controller : Support::Text::Split(controllers, ','))
            if (controller == "name=systemd") named = path;
    }
    const auto& path = named ? named : unified;
    if (!path || !path->starts_with("/")) return {};
    std::string unit;
    for (const auto& component : Support::Text::Split(*path, '/')) {
        if (component == "..") return {};
        if (component.empty() || !unit.empty()) continue;
        if (!component.ends_with(".slice")) unit = component;
    }
    return unit;
}

std::vector<std::string> PortUtil::ReadUnixCommandLine(int pid) { return ReadArguments(ProcPath(pid, "cmdline")); }

std::optional<std::string> PortUtil::TryReadSymlinkTarget(const std::string& path) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec) return std::nullopt;
    auto target = fs::read_symlink(path, ec);
    if (ec) return std::nullopt;
    if (!target.empty()) return target.string();
    return std::nullopt;
}

std::string PortUtil::NormalizePath(const std::string& path, char separator) {
    std::string p = Support::Text::Trim(path);
    if (separator == '\\') p = Support::Text::ReplaceAll(p, "/", "\\");
    while (!p.empty() && p.back() == separator) p.pop_back();
    return p;
}

bool PortUtil::IsUnderDirectory(const std::string& path, const std::string& directory, char separator,
                                bool caseSensitive) {
    if (IsBlank(path) || IsBlank(directory)) return false;
    std::string p = NormalizePath(path, separator);
    std::string d = NormalizePath(directory, separator);
    if (d.empty()) return false;
    auto equal = [&](std::string_view a, std::string_view b) {
        return caseSensitive ? a == b : EqualsIgnoreCase(a, b);
    };
    if (equal(p, d)) return true;
    return p.size() > d.size() && p[d.size()] == separator && equal(std::string_view(p).substr(0, d.size()), d);
}

}  // namespace Setup::Platform::Net
