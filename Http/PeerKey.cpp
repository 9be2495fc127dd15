#include "Http/PeerKey.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace Http {

PeerKey PeerKey::Of(const boost::asio::ip::address& peer) {
    boost::asio::ip::address_v6::bytes_type bytes{};
    bool wholeAddress = true;
    if (peer.is_v4()) {
        const auto v4 = peer.to_v4().to_bytes();
        bytes[10] = 0xff;
        bytes[11] = 0xff;
        std::copy(v4.begin(), v4.end(), bytes.begin() + 12);
    } else {
        const auto v6 = peer.to_v6();
        bytes = v6.to_bytes();
        // An IPv4 peer of an IPv6 listener keeps its whole address; the interface part of a
        // true IPv6 address is the peer's own choice.
        wholeAddress = v6.is_v4_mapped();
    }
    PeerKey key;
    for (int i = 0; i < 8; ++i) key.high = key.high << 8 | bytes[i];
    if (wholeAddress) {
        for (int i = 8; i < 16; ++i) key.low = key.low << 8 | bytes[i];
    }
    return key;
}

}  // namespace Http
