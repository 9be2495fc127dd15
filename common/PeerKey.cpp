#include "common/PeerKey.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <string>

namespace Common {

namespace {

using Bytes = std::array<unsigned char, 16>;

// The key of an address in its IPv6 form (IPv4 peers as IPv4-mapped).
PeerKey FromBytes(const Bytes& bytes) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 peer, of either listener, keeps its whole address; the interface part of a true
    // IPv6 address is the peer's own choice.
    const bool wholeAddress = std::equal(bytes.begin(), bytes.begin() + 12, kMapped);
    PeerKey key;
    for (int i = 0; i < 8; ++i) key.high = key.high << 8 | bytes[i];
    if (wholeAddress) {
        for (int i = 8; i < 16; ++i) key.low = key.low << 8 | bytes[i];
    }
    return key;
}

Bytes Mapped(const unsigned char (&v4)[4]) {
    Bytes bytes{};
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    std::copy(v4, v4 + 4, bytes.begin() + 12);
    return bytes;
}

}  // namespace

PeerKey PeerKey::Of(const boost::asio::ip::address& peer) {
    if (peer.is_v4()) {
        const auto v4 = peer.to_v4().to_bytes();
        const unsigned char raw[4] = {v4[0], v4[1], v4[2], v4[3]};
        return FromBytes(Mapped(raw));
    }
    const auto v6 = peer.to_v6().to_bytes();
    Bytes bytes{};
    std::copy(v6.begin(), v6.end(), bytes.begin());
    return FromBytes(bytes);
}

PeerKey PeerKey::Parse(std::string_view text) {
    // The longest IPv6 text, with room for its zone cut away.
    constexpr std::size_t kLongest = 64;
    if (text.empty() || text.size() >= kLongest) return {};
    std::string address(text.substr(0, text.find('%')));
    unsigned char v4[4];
    if (inet_pton(AF_INET, address.c_str(), v4) == 1) return FromBytes(Mapped(v4));
    Bytes v6{};
    if (inet_pton(AF_INET6, address.c_str(), v6.data()) == 1) return FromBytes(v6);
    return {};
}

}  // namespace Common
