#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace Transport {

// Numeric "host:port" text of a socket address ("192.0.2.10:5060", "2001:db8::1:5060", no
// brackets); ":" when the system cannot format it. Instantiated for sockaddr_in and sockaddr_in6.
template <typename SockAddr>
std::string toStr(const SockAddr& addr);

// One UDP endpoint on the media path: an IPv4 or IPv6 socket address with its port. A plain
// value, freely copied. Both socket addresses are kept side by side (resolution may fill both);
// `type` says which one counts. Every constructor clears the whole value first, so equality can
// compare whole socket addresses byte for byte.
class Address {
public:
    enum Type : uint32_t {
        None = 0,
        IPv4 = 1,
        IPv6 = 2,
        Auto = 3,  // only as an argument of RTPSocket::Start, never stored in an address
    };

    Address();
    // Resolves a name or a numeric IPv4/IPv6 literal (getaddrinfo; may block on DNS). IPv4 wins
    // when both families resolve. A host that does not resolve leaves an all-zero IPv4 address
    // (port 0, text ":"), silently.
    Address(std::string_view host, uint16_t port);
    // A system socket address as recvfrom fills it; families other than AF_INET/AF_INET6 give
    // type None.
    explicit Address(const sockaddr_storage* storage);

    // Host byte order; 0 for None.
    uint16_t getPort() const;
    // Equal only when both have the same type IPv4 or IPv6 and that socket address is equal byte
    // for byte; None is never equal to anything, not even to None. An IPv4 address and its
    // IPv4-mapped IPv6 form are different addresses.
    bool operator==(const Address& other) const;
    bool operator!=(const Address& other) const { return !(*this == other); }
    // Empty for None, else toStr of the socket address of the type.
    std::string toString() const;

    Type type;
    sockaddr_in ipv4;
    sockaddr_in6 ipv6;
};

}  // namespace Transport
