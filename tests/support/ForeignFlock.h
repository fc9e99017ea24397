#pragma once
// An flock held on a path by a process running as another user (nobody),
// as any local user who may open the path could hold it; released with the
// object. The path is opened before the user changes, so it may lie below a
// directory only root may enter.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

class ForeignFlock {
public:
    explicit ForeignFlock(const std::string& path) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        // Only async-signal-safe calls after the fork.
        const char* name = path.c_str();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            (void)!::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        held_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~ForeignFlock() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ForeignFlock(const ForeignFlock&) = delete;
    ForeignFlock& operator=(const ForeignFlock&) = delete;

    // The other process holds the lock.
    bool Held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};
