#include "common/PeerKey.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>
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

}  // namespace

PeerKey PeerKey::Of(const boost::asio::ip::address& peer) {
    namespace ip = boost::asio::ip;
    const ip::address_v6 v6 =
        peer.is_v4() ? ip::make_address_v6(ip::v4_mapped, peer.to_v4()) : peer.to_v6();
    return FromBytes(v6.to_bytes());
}

PeerKey PeerKey::Parse(std::string_view text) {
    // The longest IPv6 text, with room for its zone cut away.
    constexpr std::size_t kLongest = 64;
    if (text.empty() || text.size() >= kLongest) return {};
    boost::system::error_code ec;
    const std::string address(text.substr(0, text.find('%')));
    const auto parsed = boost::asio::ip::make_address(address, ec);
    return ec ? PeerKey{} : Of(parsed);
}

}  // namespace Common
