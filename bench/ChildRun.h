#pragma once
// Runs a piece of a benchmark in a forked child and reads its wall time, CPU
// time and peak resident memory from wait4: the peak is the largest of the
// child and of every descendant it waited for, so a run of the built binary
// in the test sandbox is measured through the sandbox's own processes.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace Bench {

struct Sample {
    double Seconds = 0;
    double CpuSeconds = 0;
    long PeakKiB = 0;
    bool Ok = false;
};

// Runs body in a child (its return value is the exit status); what the
// parent's heap holds is counted in the peak, so keep the parent small.
inline Sample InChild(const std::function<int()>& body) {
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    Sample s;
    s.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.PeakKiB = usage.ru_maxrss;
    s.CpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    s.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return s;
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace Bench
