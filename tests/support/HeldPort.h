#pragma once
// A TCP socket bound to a kernel-chosen loopback port, listening unless asked
// not to; closed with the object. Its listener is the test process; a host of
// an instance listens from a process of its own (HostListener); a socket no
// process holds is left in flight (InFlight).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

struct HeldPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    explicit HeldPort(bool listen = true) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (listen) ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
};

// A socket listening on 127.0.0.1 at the given port (SO_REUSEADDR); -1 when
// the port cannot be had. The caller closes it.
inline int ListenOnLoopbackPort(int port, int backlog = 16) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TCP socket bound to address:port that does not listen, with SO_REUSEADDR
// only when asked (a host binding its port before it listens, or a trial
// bind, sets it; a socket without it keeps every other bind off the port).
// address is IPv4 or IPv6 text; "::" takes IPv4 as well (not IPv6-only). -1
// when it cannot be had. The caller closes it.
inline int BindWithoutListening(const std::string& address, int port, bool reuse = false) {
    sockaddr_storage where{};
    socklen_t length = 0;
    auto* four = reinterpret_cast<sockaddr_in*>(&where);
    auto* six = reinterpret_cast<sockaddr_in6*>(&where);
    if (::inet_pton(AF_INET, address.c_str(), &four->sin_addr) == 1) {
        four->sin_family = AF_INET;
        four->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *four;
    } else if (::inet_pton(AF_INET6, address.c_str(), &six->sin6_addr) == 1) {
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *six;
    } else {
        return -1;
    }
    const int fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1, zero = 0;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (where.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The port a socket is bound to, of either family.
inline int BoundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A host's launcher (support/FrameworkReleaseFixture.h, kStandInHostLauncher,
// as an executable file) started as the systemctl stand-in starts a unit's
// command, listening on 127.0.0.1 at the given port: a process of its own
// that keeps "<launcher>.dll" on its command line. Killed with the object.
// Call inside a sandbox's namespace (Sandbox::RunInNamespace).
struct HostListener {
    pid_t pid = -1;
    int port = 0;
    HostListener(const std::string& launcher, int listenOn) : port(listenOn) {
        pid = ::fork();
        if (pid == 0) {
            const std::string url = "ASPNETCORE_URLS=http://127.0.0.1:" + std::to_string(port);
            char* argv[] = {const_cast<char*>(launcher.c_str()), nullptr};
            char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>(url.c_str()), nullptr};
            ::execve(launcher.c_str(), argv, envp);
            ::_exit(127);
        }
    }
    // Whether it listens within 10 s.
    bool Listening() const {
        for (int i = 0; i < 500; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (up) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    ~HostListener() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    HostListener(const HostListener&) = delete;
    HostListener& operator=(const HostListener&) = delete;
};

// A descriptor passed into a socket pair (the caller then closes its own):
// in flight, held by no process. The pair holds it until it is closed.
struct InFlight {
    int pair[2] = {-1, -1};
    explicit InFlight(int fd) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        char byte = 0;
        iovec data{.iov_base = &byte, .iov_len = 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
        if (::sendmsg(pair[0], &message, 0) != 1) pair[0] = -1;
    }
    ~InFlight() {
        for (int fd : pair)
            if (fd >= 0) ::close(fd);
    }
};
