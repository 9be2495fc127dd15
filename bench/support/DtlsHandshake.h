#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "rtc/DtlsSrtpTransport.h"

namespace bench {

// Starts both transports and hands the datagrams each queued for the other across in memory
// until neither has more (at most 100 rounds). True when the client ended connected.
inline bool RunDtlsHandshake(rtc::impl::DtlsSrtpTransport& client,
                             rtc::impl::DtlsSrtpTransport& server,
                             std::deque<std::vector<uint8_t>>& toServer,
                             std::deque<std::vector<uint8_t>>& toClient) {
    server.start();
    client.start();
    for (int i = 0; i < 100 && (!toServer.empty() || !toClient.empty()); ++i) {
        for (; !toServer.empty(); toServer.pop_front())
            server.onDatagram(toServer.front().data(), toServer.front().size());
        for (; !toClient.empty(); toClient.pop_front())
            client.onDatagram(toClient.front().data(), toClient.front().size());
    }
    return client.state() == rtc::impl::DtlsSrtpTransport::State::Connected;
}

}  // namespace bench
