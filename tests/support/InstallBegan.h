#pragma once
// The moment this process's install began (Support::InstallBegan), set to now
// for a scope and put back after it: what a test laid out before counts as
// made before the install, as files an operator left there do.
#include <ctime>

#include "Support/Beneath.h"

namespace TestSupport {

class InstallBeganNow {
public:
    InstallBeganNow() {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        Support::SetInstallBegan(now);
    }
    ~InstallBeganNow() { Support::SetInstallBegan(saved_); }
    InstallBeganNow(const InstallBeganNow&) = delete;
    InstallBeganNow& operator=(const InstallBeganNow&) = delete;

private:
    struct timespec saved_ = Support::InstallBegan();
};

}  // namespace TestSupport
