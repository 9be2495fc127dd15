/*
 * Builds socket address values from a host name or a raw system address, compares them and turns
 * them into text. Both constructors with arguments first run the default one, which clears the
 * whole object, then set type and fill in the socket addresses. The port, comparison and text
 * methods choose between ipv4 and ipv6 by type, so the two must be changed together.
 */
#include "transport/Address.h"

#include <netdb.h>

#include <cstring>

namespace Transport {

namespace {

constexpr size_t kHostBufferSize = 1025;
constexpr size_t kServiceBufferSize = 32;

}  // namespace

// The numeric flags keep getnameinfo from doing a reverse DNS lookup.
template <typename SockAddr>
std::string toStr(const SockAddr& addr) {
    char host[kHostBufferSize] = {};
    char service[kServiceBufferSize] = {};
    // On failure both buffers stay empty and the text is ":".
    ::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof(addr), host, sizeof(host),
                  service, sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV);
    std::string text(host);
    text += ':';
    text += service;
    return text;
}

// The template body is visible only here, so other sources can link against just these two
// instantiations.
template std::string toStr<sockaddr_in>(const sockaddr_in&);
template std::string toStr<sockaddr_in6>(const sockaddr_in6&);

Address::Address() {
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    type = None;
}

Address::Address(std::string_view host, uint16_t port) : Address() {
    type = IPv4;
    const std::string name(host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list each address once per type; the address itself
    // serves UDP just as well.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0) return;

    bool haveV4 = false;
    bool haveV6 = false;
    // A later result of the same family overwrites an earlier one, so the last one counts.
    for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr) continue;
        if (ai->ai_family == AF_INET && ai->ai_addrlen <= sizeof(ipv4)) {
            std::memset(&ipv4, 0, sizeof(ipv4));
            std::memcpy(&ipv4, ai->ai_addr, ai->ai_addrlen);
            ipv4.sin_port = htons(port);
            haveV4 = true;
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen <= sizeof(ipv6)) {
            std::memset(&ipv6, 0, sizeof(ipv6));
            std::memcpy(&ipv6, ai->ai_addr, ai->ai_addrlen);
            ipv6.sin6_port = htons(port);
            haveV6 = true;
        }
    }
    // With only IPv6 results type changes to IPv6; with both families it stays IPv4 and ipv6 is
    // filled but ignored.
    if (!haveV4 && haveV6) type = IPv6;
    ::freeaddrinfo(results);
}

Address::Address(const sockaddr_storage* storage) : Address() {
    if (storage == nullptr) return;
    if (storage->ss_family == AF_INET) {
        type = IPv4;
        std::memcpy(&ipv4, storage, sizeof(ipv4));
    } else if (storage->ss_family == AF_INET6) {
        type = IPv6;
        std::memcpy(&ipv6, storage, sizeof(ipv6));
    }
}

uint16_t Address::getPort() const { return ntohs(type == IPv4 ? ipv4.sin_port : ipv6.sin6_port); }

bool Address::operator==(const Address& other) const {
    if (type != other.type) return false;
    if (type == IPv4) return std::memcmp(&ipv4, &other.ipv4, sizeof(ipv4)) == 0;
    // This includes the scope id, so the same link-local address on two interfaces compares
    // unequal.
    if (type == IPv6) return std::memcmp(&ipv6, &other.ipv6, sizeof(ipv6)) == 0;
    return false;
}

std::string Address::toString() const {
    if (type == IPv4) return toStr(ipv4);
    if (type == IPv6) return toStr(ipv6);
    return {};
}

}  // namespace Transport
