#pragma once
// Holds the next open of a file by another process, so that a run of the
// built binary stops exactly where it opens that file (a file of the
// skeleton it copies, a manifest it reads): the test takes a write lease on
// the file (fcntl F_SETLEASE), and the kernel keeps any other process's
// open of it waiting until the lease goes (or the lease-break time, 45 s by
// default, passes). Opened() tells that an open waits; the lease goes with
// this object, and the waiting open then goes on. The file must be one no
// process holds open when the lease is taken; a run's SIGKILL ends the wait
// too. The lease's SIGIO is ignored by the test program.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace TestSupport {

class HeldOpen {
public:
    explicit HeldOpen(const std::string& path) : path_(path) {
        std::signal(SIGIO, SIG_IGN);
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0 || ::fcntl(fd_, F_SETLEASE, F_WRLCK) != 0) {
            const int error = errno;
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("no lease on " + path + ": " + std::strerror(error));
        }
    }
    ~HeldOpen() { Release(); }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

    // Whether another process's open of the file waits on the lease.
    bool Opened() const { return fd_ >= 0 && ::fcntl(fd_, F_GETLEASE) != F_WRLCK; }
    // Waits up to limit for such an open; true when one came.
    bool WaitOpened(std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!Opened()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Lets the waiting open (and every later one) go on.
    void Release() {
        if (fd_ < 0) return;
        ::fcntl(fd_, F_SETLEASE, F_UNLCK);
        ::close(fd_);
        fd_ = -1;
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace TestSupport
