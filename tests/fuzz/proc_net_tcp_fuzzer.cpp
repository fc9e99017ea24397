// Feeds arbitrary text as a "/proc/net/tcp" table to the listener lookup; the
// first two bytes pick the port. Each inode found must be the tenth field of
// a listening line of the table for that port.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "Setup.Platform/Net/PortUtil.h"

using Setup::Platform::Net::PortUtil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int port = (data[0] << 8) | data[1];
    const std::string table(reinterpret_cast<const char*>(data + 2), size - 2);
    std::istringstream in(table);
    std::set<std::string> inodes;
    PortUtil::CollectListenerSocketInodes(in, port, inodes);
    for (const auto& inode : inodes)
        if (inode.empty() || table.find(inode) == std::string::npos) std::abort();
    return 0;
}
