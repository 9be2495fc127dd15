#pragma once

// Sending protected packets straight on the selected host UDP socket, one by one or a receive
// burst's worth at a time. Internal to rtc/.
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace rtc::impl {

// Where protected packets go once ICE has selected a pair whose local side is a host UDP
// socket: a duplicate of that socket's descriptor (it keeps the socket open even after the
// agent closes its own) and the remote address, so that a send neither takes the agent's
// process-wide lock nor allocates. A sender holds the route while it sends (or while its
// packets wait for the end of a burst); the descriptor is closed when the last holder lets it
// go, so it is never closed (and its number reused) under a send in progress.
struct DirectRoute {
    DirectRoute() = default;
    DirectRoute(const DirectRoute&) = delete;
    DirectRoute& operator=(const DirectRoute&) = delete;
    ~DirectRoute();

    int fd = -1;
    sockaddr_storage remote{};
    socklen_t remoteSize = 0;
    // Whether a burst's packets may leave as one segmented message; cleared for good when the
    // route refuses one.
    mutable std::atomic<bool> segments{false};
    // Packets that were accepted for the end of a burst and then failed to leave: the count
    // of the connection, which its routes share.
    std::shared_ptr<std::atomic<uint64_t>> lost = std::make_shared<std::atomic<uint64_t>>(0);
};
using DirectRoutePtr = std::shared_ptr<const DirectRoute>;

// Sends one packet on the route. While the thread delivers a received burst (a BurstScope is
// open), the packet is copied and leaves when the burst ends, together with the burst's other
// packets for the same route: one system call per route and burst, not per packet, and, where
// they have one size, one trip through the system's IP layer. Each route's packets keep their
// order. True when the packet was sent, or accepted for the burst's end (a failure then counts
// in `lost` and is logged); false when it could not be sent at once.
// Allocates nothing, except one batch per thread the first time it is used during a burst.
bool SendDirect(const DirectRoutePtr& route, const uint8_t* data, size_t size);

}  // namespace rtc::impl
