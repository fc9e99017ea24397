/*
 * Lists the host's IPv4 addresses from getifaddrs, one entry per address with its interface's up
 * and loopback flags, in the order the list holds them.
 */
#include "Setup.Platform/Net/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <system_error>

namespace Setup::Platform::Net {

std::vector<InterfaceAddress> ListInterfaceIPv4Addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot list the network interfaces");
    std::vector<InterfaceAddress> out;
    for (auto* a = list; a; a = a->ifa_next) {
        // Entries with no address, or an address of another family, are skipped.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {0};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        // An address that cannot be rendered as text is left out rather than listed blank.
        if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
        out.push_back({a->ifa_name ? a->ifa_name : "", (a->ifa_flags & IFF_UP) != 0,
                       (a->ifa_flags & IFF_LOOPBACK) != 0, text});
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace Setup::Platform::Net
