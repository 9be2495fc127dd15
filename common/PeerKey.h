#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace boost::asio::ip {
class address;
}

namespace Common {

// What every per-peer bound counts one peer by (connections, bytes held in partly received
// input, TLS handshakes, sign-on negotiations): an IPv4 address, the same address seen as
// IPv4-mapped IPv6, or an IPv6 /64. A /64 is what one host or one customer line is given, and it
// holds more addresses than any limit, so counting its addresses one by one would let one peer
// pass every per-address limit.
struct PeerKey {
    std::uint64_t high = 0;  // the first 64 bits of the IPv6 form (IPv4 as IPv4-mapped)
    std::uint64_t low = 0;   // the rest for IPv4-mapped peers; 0 for other IPv6 peers

    static PeerKey Of(const boost::asio::ip::address& peer);
    // The key of an address in text (dotted IPv4, IPv6, IPv4-mapped IPv6, with or without a
    // zone); text that is no address (a session already closed has none) gives the empty key,
    // which all such peers share.
    static PeerKey Parse(std::string_view text);

    bool operator==(const PeerKey& other) const { return high == other.high && low == other.low; }
    struct Hash {
        std::size_t operator()(const PeerKey& k) const {
            return static_cast<std::size_t>(k.high * 0x9e3779b97f4a7c15ULL ^ k.low);
        }
    };
};

}  // namespace Common
