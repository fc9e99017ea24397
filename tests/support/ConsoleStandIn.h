#pragma once
// A MAIN instance's management console on a fixed loopback port: every
// request gets a full page. The console runs in the instance's application
// host, so it can be told to listen only while a file exists: the systemctl
// stand-in's marker of that host's unit being active (ApplicationHostActive
// in support/InstallRoutes.h). It then comes up when the install starts the
// unit, and is gone while a reinstall has the unit stopped, as the real one
// is.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/HeldPort.h"

namespace TestSupport {

class ConsoleStandIn {
public:
    // Listens at once; throws when the port cannot be had.
    explicit ConsoleStandIn(int port) : port_(port) {
        fd_ = ListenOnLoopbackPort(port);
        if (fd_ < 0) throw std::runtime_error("console port " + std::to_string(port) + " cannot be held");
        thread_ = std::thread([this] { Serve(); });
    }
    // Listens while the file (a path as this process sees it) exists.
    ConsoleStandIn(int port, std::string whileExists) : port_(port) {
        thread_ = std::thread([this, file = std::move(whileExists)] {
            struct stat st {};
            while (!stopping_) {
                const bool wanted = ::stat(file.c_str(), &st) == 0;
                if (wanted && fd_ < 0) fd_ = ListenOnLoopbackPort(port_);
                if (!wanted && fd_ >= 0) ::close(fd_.exchange(-1));
                if (fd_ >= 0 && !ServeOnce(20)) ::close(fd_.exchange(-1));
                else std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~ConsoleStandIn() {
        stopping_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    ConsoleStandIn(const ConsoleStandIn&) = delete;
    ConsoleStandIn& operator=(const ConsoleStandIn&) = delete;

private:
    void Serve() {
        while (!stopping_ && ServeOnce(50)) {
        }
    }
    // Answers the one request that comes within the time given (it wakes up
    // to see a stop); false when the socket fails.
    bool ServeOnce(int waitMs) {
        static const std::string body(5000, 'c');
        static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, waitMs) <= 0) return true;
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return false;
        char buffer[4096];
        (void)::recv(client, buffer, sizeof buffer, 0);
        (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
        return true;
    }

    int port_;
    std::atomic<int> fd_{-1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace TestSupport
