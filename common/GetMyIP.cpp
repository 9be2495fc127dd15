/*
 * Walks the system's interface list and returns the first suitable IPv4 address as text, starting
 * from loopback as the fallback.
 */
#include "common/GetMyIP.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace Common {

std::string GetMyIP() {
    std::string result = "127.0.0.1";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before its family is
        // read.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        // Any name containing "docker" is skipped, wherever in the name it stands.
        if (std::strcmp(it->ifa_name, "lo") == 0 || std::strstr(it->ifa_name, "docker")) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) result = text;
        break;
    }
    freeifaddrs(list);
    return result;
}

}  // namespace Common
