#pragma once
// Waiting for a marker instead of sleeping in the hope that another thread or
// process has reached a point: a file that appears, a thread that sleeps on a
// given lock, a file that a waiter holds open.
#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace TestSupport {

// Polls until reached() is true; false when the limit passed first.
inline bool WaitUntil(const std::function<bool()>& reached, std::chrono::seconds limit = std::chrono::seconds(180)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!reached()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Until the file exists.
inline bool WaitFor(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(180)) {
    return WaitUntil([&] { return std::filesystem::exists(path); }, limit);
}

// Whether the thread tid of this process sleeps in the kernel waiting on the
// futex at address (the first word of a pthread mutex: a thread blocked on
// that mutex).
inline bool WaitsOnFutex(pid_t tid, const void* address) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string first;
    if (!(in >> number >> first) || number != SYS_futex) return false;
    return std::stoull(first, nullptr, 16) == reinterpret_cast<std::uintptr_t>(address);
}

// How many descriptors of this process are open on path.
inline int DescriptorsOpenOn(const std::filesystem::path& path) {
    int count = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(fd.path(), linkError) == path) ++count;
    }
    return count;
}

}  // namespace TestSupport
