#pragma once
// A MAIN instance's management console on a fixed loopback port: every
// request gets a full page. The install checks that the port is free before
// it starts, so the console can be told to come up only once a file appears
// (for example the install's first manifest checkpoint, written after those
// checks) instead of at once.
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
    // Listens once the file (a path as this process sees it) exists.
    ConsoleStandIn(int port, std::string whenExists) : port_(port) {
        thread_ = std::thread([this, file = std::move(whenExists)] {
            struct stat st {};
            while (!stopping_ && ::stat(file.c_str(), &st) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (stopping_) return;
            fd_ = ListenOnLoopbackPort(port_);
            if (fd_ >= 0) Serve();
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
        const std::string body(5000, 'c');
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        while (!stopping_) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;  // wakes up to see a stop
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            char buffer[4096];
            (void)::recv(client, buffer, sizeof buffer, 0);
            (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int port_;
    std::atomic<int> fd_{-1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace TestSupport
