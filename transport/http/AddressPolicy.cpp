#include "transport/http/AddressPolicy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace Transport {
namespace {

// What a range is to the policy.
enum class Rule : uint8_t {
    kRefuse,         // never reached
    kLoopback,       // reached only with allowLoopback
    kDocumentation,  // reached only with allowDocumentation
    kPublic,         // ordinary public unicast
    kIPv4At12,       // carries an IPv4 address in its last four bytes: judged by that address
    kIPv4At2,        // carries an IPv4 address in its bytes 2 to 5 (6to4): judged by it
};

// The first `bits` bits of `prefix` (IPv4 ranges use its first four bytes).
struct Range {
    std::array<uint8_t, 16> prefix;
    int bits;
    Rule rule;
};

// IPv4 ranges that are not ordinary public unicast: the special-purpose registry and the
// reserved space. Any other IPv4 address is public.
constexpr Range kIPv4Ranges[] = {
    {{0}, 8, Rule::kRefuse},                     // 0.0.0.0/8: "this network", 0.0.0.0 included
    {{10}, 8, Rule::kRefuse},                    // 10.0.0.0/8: private
    {{100, 64}, 10, Rule::kRefuse},              // 100.64.0.0/10: shared (carrier-grade NAT)
    {{127}, 8, Rule::kLoopback},                 // 127.0.0.0/8: loopback
    {{169, 254}, 16, Rule::kRefuse},             // 169.254.0.0/16: link-local, cloud metadata
    {{172, 16}, 12, Rule::kRefuse},              // 172.16.0.0/12: private
    {{192, 0, 0}, 24, Rule::kRefuse},            // 192.0.0.0/24: protocol assignments
    {{192, 0, 2}, 24, Rule::kDocumentation},     // 192.0.2.0/24: documentation (TEST-NET-1)
    {{192, 31, 196}, 24, Rule::kRefuse},         // 192.31.196.0/24: AS112
    {{192, 52, 193}, 24, Rule::kRefuse},         // 192.52.193.0/24: AMT
    {{192, 88, 99}, 24, Rule::kRefuse},          // 192.88.99.0/24: 6to4 relay anycast
    {{192, 168}, 16, Rule::kRefuse},             // 192.168.0.0/16: private
    {{192, 175, 48}, 24, Rule::kRefuse},         // 192.175.48.0/24: AS112 direct delegation
    {{198, 18}, 15, Rule::kRefuse},              // 198.18.0.0/15: benchmarking
    {{198, 51, 100}, 24, Rule::kDocumentation},  // 198.51.100.0/24: documentation (TEST-NET-2)
    {{203, 0, 113}, 24, Rule::kDocumentation},   // 203.0.113.0/24: documentation (TEST-NET-3)
    {{224}, 4, Rule::kRefuse},                   // 224.0.0.0/4: multicast
    {{240}, 4, Rule::kRefuse},                   // 240.0.0.0/4: reserved, 255.255.255.255 too
};

// IPv6 ranges, tried from the top: the first that holds the address decides. The forms that
// carry an IPv4 address reach that address (or one a translator picks for it) and are judged
// by it. The last row refuses whatever no row above admitted.
constexpr Range kIPv6Ranges[] = {
    // ::1/128: loopback
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, Rule::kLoopback},
    // ::/96: the unspecified address and the deprecated IPv4-compatible form (::a.b.c.d)
    {{0}, 96, Rule::kRefuse},
    // ::ffff:0:0/96: IPv4-mapped
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, Rule::kIPv4At12},
    // ::ffff:0:0:0/96: IPv4-translated, meaningful only inside a translator's domain
    {{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, Rule::kRefuse},
    // 64:ff9b::/96: NAT64 well-known prefix
    {{0x00, 0x64, 0xff, 0x9b}, 96, Rule::kIPv4At12},
    // 64:ff9b:1::/48: local-use NAT64; the translator and what it maps to are local choices
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48, Rule::kRefuse},
    // 100::/64: discard-only
    {{0x01, 0x00}, 64, Rule::kRefuse},
    // 2001::/32: Teredo; carries a relay's IPv4 and a client's, the latter obscured
    {{0x20, 0x01, 0x00, 0x00}, 32, Rule::kRefuse},
    // 2001::/23: protocol assignments (benchmarking, ORCHID, AMT, AS112 and the rest)
    {{0x20, 0x01, 0x00, 0x00}, 23, Rule::kRefuse},
    // 2001:db8::/32: documentation
    {{0x20, 0x01, 0x0d, 0xb8}, 32, Rule::kDocumentation},
    // 2002::/16: 6to4
    {{0x20, 0x02}, 16, Rule::kIPv4At2},
    // 2620:4f:8000::/48: AS112 direct delegation
    {{0x26, 0x20, 0x00, 0x4f, 0x80, 0x00}, 48, Rule::kRefuse},
    // 3fff::/20: documentation (the larger block; tests use 2001:db8::/32)
    {{0x3f, 0xff, 0x00}, 20, Rule::kRefuse},
    // 2000::/3: the rest of global unicast is public
    {{0x20}, 3, Rule::kPublic},
    // 5f00::/16: segment routing identifiers
    {{0x5f, 0x00}, 16, Rule::kRefuse},
    // fc00::/7: unique-local
    {{0xfc}, 7, Rule::kRefuse},
    // fe80::/10: link-local
    {{0xfe, 0x80}, 10, Rule::kRefuse},
    // fec0::/10: site-local (deprecated)
    {{0xfe, 0xc0}, 10, Rule::kRefuse},
    // ff00::/8: multicast
    {{0xff}, 8, Rule::kRefuse},
    // ::/0: everything else is reserved or unassigned
    {{0}, 0, Rule::kRefuse},
};

bool Holds(const Range& range, const std::array<uint8_t, 16>& address) {
    const int whole = range.bits / 8;
    if (std::memcmp(address.data(), range.prefix.data(), whole) != 0) return false;
    const int rest = range.bits % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (address[whole] & mask) == (range.prefix[whole] & mask);
}

template <size_t N>
Rule RuleOf(const Range (&table)[N], const std::array<uint8_t, 16>& address, Rule otherwise) {
    for (const Range& range : table) {
        if (Holds(range, address)) return range.rule;
    }
    return otherwise;
}

bool Refused(Rule rule, const AddressPolicy& policy) {
    switch (rule) {
        case Rule::kPublic:
            return false;
        case Rule::kLoopback:
            return !policy.allowLoopback;
        case Rule::kDocumentation:
            return !policy.allowDocumentation;
        default:
            return true;
    }
}

bool IsBlockedIPv4(const uint8_t* v4, const AddressPolicy& policy) {
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), v4, 4);
    return Refused(RuleOf(kIPv4Ranges, bytes, Rule::kPublic), policy);
}

}  // namespace

bool ParseIpLiteral(std::string_view host, IpAddress& out) {
    out = IpAddress{};
    const std::string text(host);
    // A zone ("fe80::1%eth0") names the interface, not the address.
    const std::string v6 = text.substr(0, text.find('%'));
    in6_addr a6{};
    if (inet_pton(AF_INET6, v6.c_str(), &a6) == 1) {
        out.v6 = true;
        std::memcpy(out.bytes.data(), &a6, 16);
        return true;
    }
    // inet_aton reads what the resolver reads as a numeric host: dotted quads and the shorter,
    // octal and hexadecimal forms.
    in_addr a4{};
    if (text.find('%') == std::string::npos && inet_aton(text.c_str(), &a4) != 0) {
        std::memcpy(out.bytes.data(), &a4, 4);
        return true;
    }
    return false;
}

bool IsBlockedAddress(const IpAddress& address, const AddressPolicy& policy) {
    if (!address.v6) return IsBlockedIPv4(address.bytes.data(), policy);
    switch (const Rule rule = RuleOf(kIPv6Ranges, address.bytes, Rule::kRefuse)) {
        case Rule::kIPv4At12:
            return IsBlockedIPv4(&address.bytes[12], policy);
        case Rule::kIPv4At2:
            return IsBlockedIPv4(&address.bytes[2], policy);
        default:
            return Refused(rule, policy);
    }
}

bool IsBlockedAddress(const sockaddr* address, const AddressPolicy& policy) {
    if (address == nullptr) return true;
    IpAddress ip;
    if (address->sa_family == AF_INET) {
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    } else if (address->sa_family == AF_INET6) {
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr,
                    16);
    } else {
        return true;
    }
    return IsBlockedAddress(ip, policy);
}

}  // namespace Transport
