/*
 * Turns a peer's address text into a 64-bit key, trying IPv4, then IPv6, then a hash of the whole
 * text.
 */
#include "common/SourceLogThrottle.h"

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string>

namespace Common {

uint64_t AddressSourceKey(std::string_view address) {
    std::string text(address.substr(0, 64));
    // A scope ("fe80::1%eth0") does not make another host.
    if (const auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return 0x0400000000000000ull | ntohl(v4.s_addr);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(v6.s6_addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
            uint32_t last = 0;
            std::memcpy(&last, v6.s6_addr + 12, 4);
            return 0x0400000000000000ull | ntohl(last);
        }
        uint64_t prefix = 0;
        for (int i = 0; i < 8; ++i) prefix = (prefix << 8) | v6.s6_addr[i];
        // XOR can be undone, so two different /64 prefixes never share a key here.
        return prefix ^ 0x0600000000000000ull;
    }
    return std::hash<std::string_view>{}(address);
}

}  // namespace Common
