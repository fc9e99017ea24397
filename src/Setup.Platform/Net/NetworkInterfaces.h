#pragma once
// The host's network interfaces with their state and IPv4 addresses, in the
// order the kernel lists them. Callers choose their own filter.
#include <functional>
#include <string>
#include <vector>

namespace Setup::Platform::Net {

struct InterfaceAddress {
    std::string Interface;
    bool Up = false;
    bool Loopback = false;
    std::string IPv4;  // dotted decimal
};

// Throws std::system_error when the interfaces cannot be listed.
std::vector<InterfaceAddress> ListInterfaceIPv4Addresses();

// Where a caller takes its interface list from (tests give a fixed one).
using InterfaceSource = std::function<std::vector<InterfaceAddress>()>;

}  // namespace Setup::Platform::Net
