#pragma once

#include <array>
#include <cstdint>
#include <string_view>

struct sockaddr;

// The one rule for every outbound connection to an address that a user or a partner chose (a
// browser's push service, a partner's webhook): only ordinary public unicast addresses are
// reached. Such an address must never make the server reach into its own host or networks, nor
// into any range set aside for special purposes, whichever way the address is written: IPv4,
// IPv6, or IPv4 carried inside IPv6 (mapped, NAT64, 6to4). The rule is a table with one row per
// range (AddressPolicy.cpp). Callers apply it to every address a name resolves to before
// connecting, and to the peer once connected (ConnectPublicPeer in PublicPeer.h).
namespace Transport {

// An IPv4 (first 4 bytes used) or IPv6 address in network byte order.
struct IpAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
};

// Everything special is refused in production. Tests open what their own receivers need; each
// switch comes from a setting documented as for tests only.
struct AddressPolicy {
    // 127.0.0.0/8 and ::1, also when carried inside an IPv6 address.
    bool allowLoopback = false;
    // The documentation networks a test's own network namespace may use: 192.0.2.0/24,
    // 198.51.100.0/24, 203.0.113.0/24 and 2001:db8::/32.
    bool allowDocumentation = false;
};

// Reads an IP literal: IPv6 (with an optional zone after "%"), dotted-quad IPv4, or the
// shorthand numeric forms the system resolver also reads as IPv4 ("2130706433", "0x7f.1",
// "10.1"). False when the text is a host name.
bool ParseIpLiteral(std::string_view host, IpAddress& out);

// True when the policy refuses the address.
bool IsBlockedAddress(const IpAddress& address, const AddressPolicy& policy);
// The same for a resolved or connected socket address; any family but IPv4 and IPv6 (and a
// null pointer) is refused.
bool IsBlockedAddress(const sockaddr* address, const AddressPolicy& policy);

}  // namespace Transport
