#include "translator/PeerAddress.h"

#include <arpa/inet.h>

#include <cstring>

namespace Translator {

namespace {

// The IPv4 host and port of an address, unmapping ::ffff:a.b.c.d; false for other IPv6 hosts.
bool AsIPv4(const Transport::Address& a, uint32_t& host, uint16_t& port) {
    if (a.type == Transport::Address::IPv4) {
        host = a.ipv4.sin_addr.s_addr;
        port = a.ipv4.sin_port;
        return true;
    }
    if (a.type == Transport::Address::IPv6 && IN6_IS_ADDR_V4MAPPED(&a.ipv6.sin6_addr)) {
        // The last 4 of the 16 bytes are the IPv4 host in network order, the layout of s_addr, so
        // both branches give comparable values.
        std::memcpy(&host, a.ipv6.sin6_addr.s6_addr + 12, sizeof(host));
        port = a.ipv6.sin6_port;
        return true;
    }
    return false;
}

bool Compare(const Transport::Address& a, const Transport::Address& b, bool withPort) {
    uint32_t ha = 0, hb = 0;
    uint16_t pa = 0, pb = 0;
    const bool va = AsIPv4(a, ha, pa);
    const bool vb = AsIPv4(b, hb, pb);
    if (va || vb) return va && vb && ha == hb && (!withPort || pa == pb);
    // An address without a type ends here, so two unset addresses are unequal.
    if (a.type != Transport::Address::IPv6 || b.type != Transport::Address::IPv6) return false;
    return std::memcmp(&a.ipv6.sin6_addr, &b.ipv6.sin6_addr, sizeof(in6_addr)) == 0 &&
           (!withPort || a.ipv6.sin6_port == b.ipv6.sin6_port);
}

}  // namespace

bool SamePeer(const Transport::Address& a, const Transport::Address& b) {
    return Compare(a, b, true);
}

bool SameHost(const Transport::Address& a, const Transport::Address& b) {
    return Compare(a, b, false);
}

}  // namespace Translator

namespace Translator {

Transport::Address ParseHost(std::string_view host) {
    Transport::Address a;
    // inet_pton needs a terminating null, which a string_view does not promise.
    const std::string text(host);
    if (::inet_pton(AF_INET, text.c_str(), &a.ipv4.sin_addr) == 1) {
        a.type = Transport::Address::IPv4;
        a.ipv4.sin_family = AF_INET;
    } else if (::inet_pton(AF_INET6, text.c_str(), &a.ipv6.sin6_addr) == 1) {
        a.type = Transport::Address::IPv6;
        a.ipv6.sin6_family = AF_INET6;
    }
    return a;
}

}  // namespace Translator
