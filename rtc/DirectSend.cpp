#include "rtc/DirectSend.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/BurstScope.h"
#include "common/LogThrottle.h"
#include "common/UdpSegments.h"
#include "rtc/Global.h"

namespace rtc::impl {
namespace {

constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
// What one thread holds for the end of a burst before it must send early: 16 received
// datagrams fanned out to 16 browsers fit.
constexpr size_t kArenaSize = 320 * 1024;
constexpr uint32_t kMaxPackets = 256;
constexpr uint32_t kMaxRoutes = 64;
constexpr uint32_t kNone = UINT32_MAX;

std::string RouteText(const DirectRoute& route) {
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (route.remote.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(route.remote);
        inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
        port = ntohs(a.sin_port);
    } else if (route.remote.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(route.remote);
        inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
        port = ntohs(a.sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

Common::LogThrottle& FailureLog() {
    static Common::LogThrottle throttle;
    return throttle;
}

void LogLost(const DirectRoute& route, int err, uint32_t packets) {
    uint64_t suppressed = 0;
    if (!FailureLog().Allow(suppressed)) return;
    Log(LogLevel::Warning,
        "Direct send to " + RouteText(route) + " failed (errno " + std::to_string(err) +
            "): " + std::to_string(packets) + " packets lost" +
            (suppressed ? ", " + std::to_string(suppressed) + " more such failures not logged"
                        : std::string()));
}

// The packets one thread sends during one burst, grouped by route. Lives on its thread only.
class Batch final : public Common::BurstFlusher {
public:
    Batch() : arena_(std::make_unique<uint8_t[]>(kArenaSize)) {}

    // False when the packet does not fit an empty batch (it is then sent at once).
    bool Add(const DirectRoutePtr& route, const uint8_t* data, size_t size) {
        if (size > kArenaSize || size > UINT16_MAX) return false;
        uint32_t r = find(route.get());
        if (count_ == kMaxPackets || used_ + size > kArenaSize ||
            (r == kNone && routeCount_ == kMaxRoutes)) {
            FlushBurst();
            r = kNone;
        }
        if (r == kNone) {
            r = routeCount_++;
            routes_[r] = Run{route, kNone, kNone};
        }
        const uint32_t p = count_++;
        packets_[p] = Packet{static_cast<uint32_t>(used_), static_cast<uint16_t>(size), kNone};
        std::memcpy(arena_.get() + used_, data, size);
        used_ += size;
        Run& run = routes_[r];
        if (run.last == kNone)
            run.first = p;
        else
            packets_[run.last].next = p;
        run.last = p;
        return true;
    }

    void FlushBurst() noexcept override {
        for (uint32_t r = 0; r < routeCount_; ++r) {
            send(*routes_[r].route, routes_[r].first);
            routes_[r].route.reset();  // may close the descriptor: the route is done with
        }
        routeCount_ = 0;
        count_ = 0;
        used_ = 0;
    }

private:
    struct Packet {
        uint32_t offset;
        uint16_t length;
        uint32_t next;  // the route's next packet, or kNone
    };
    struct Run {
        DirectRoutePtr route;
        uint32_t first;
        uint32_t last;
    };

    uint32_t find(const DirectRoute* route) const {
        for (uint32_t r = 0; r < routeCount_; ++r)
            if (routes_[r].route.get() == route) return r;
        return kNone;
    }

    // Builds the messages of the route's packets from `first` on; returns their number.
    // Consecutive packets of one size (the last may be shorter, none larger than any route
    // takes) join one segmented message.
    uint32_t build(const DirectRoute& route, uint32_t first, bool segments) {
        uint32_t messages = 0;
        uint32_t held = 0;
        for (uint32_t p = first; p != kNone;) {
            mmsghdr& m = msgs_[messages];
            m = mmsghdr{};
            m.msg_hdr.msg_name = const_cast<sockaddr_storage*>(&route.remote);
            m.msg_hdr.msg_namelen = route.remoteSize;
            m.msg_hdr.msg_iov = &iov_[held];
            const uint16_t segment = packets_[p].length;
            uint32_t count = 0;
            size_t bytes = 0;
            do {
                iov_[held++] = {arena_.get() + packets_[p].offset, packets_[p].length};
                bytes += packets_[p].length;
                ++count;
                const uint16_t length = packets_[p].length;
                p = packets_[p].next;
                if (!segments || length != segment || segment > Common::kMaxUdpSegment ||
                    p == kNone || count == Common::kMaxUdpSegments ||
                    packets_[p].length > segment ||
                    bytes + packets_[p].length > Common::kMaxUdpSegmented)
                    break;
            } while (true);
            m.msg_hdr.msg_iovlen = count;
            if (count > 1) Common::SetUdpSegment(m.msg_hdr, control_[messages], segment);
            first_[messages] = held - count;
            ++messages;
        }
        return messages;
    }

    void send(const DirectRoute& route, uint32_t first) {
        bool segments = route.segments.load(std::memory_order_relaxed);
        uint32_t messages = build(route, first, segments);
        uint32_t sent = 0;
        while (sent < messages) {
            const int rc = ::sendmmsg(route.fd, msgs_ + sent, messages - sent, kSendFlags);
            if (rc > 0) {
                sent += static_cast<uint32_t>(rc);
                continue;
            }
            const int err = rc == 0 ? 0 : errno;
            if (err == EINTR) continue;
            if (segments && msgs_[sent].msg_hdr.msg_iovlen > 1 && Common::RefusesUdpSegments(err)) {
                // Nothing is lost: the rest goes datagram by datagram, on this route for good.
                route.segments.store(false, std::memory_order_relaxed);
                Log(LogLevel::Info, "Segmented send refused on the route to " + RouteText(route) +
                                        " (errno " + std::to_string(err) +
                                        "): sending datagram by datagram");
                segments = false;
                // The rest from the first unsent packet on, rebuilt without segments.
                uint32_t p = first;
                for (uint32_t i = 0; i < first_[sent]; ++i) p = packets_[p].next;
                int pending = 0;
                socklen_t size = sizeof pending;
                ::getsockopt(route.fd, SOL_SOCKET, SO_ERROR, &pending, &size);
                messages = build(route, p, false);
                sent = 0;
                continue;
            }
            // A full send buffer or an unreachable browser: what is left of the burst is lost,
            // as single sends would have been.
            uint32_t lost = 0;
            for (uint32_t i = sent; i < messages; ++i)
                lost += static_cast<uint32_t>(msgs_[i].msg_hdr.msg_iovlen);
            route.lost->fetch_add(lost, std::memory_order_relaxed);
            LogLost(route, err, lost);
            return;
        }
    }

    std::unique_ptr<uint8_t[]> arena_;
    size_t used_ = 0;
    Packet packets_[kMaxPackets];
    uint32_t count_ = 0;
    Run routes_[kMaxRoutes];
    uint32_t routeCount_ = 0;
    // Built by `build`: the messages, their iovecs, each message's first iovec.
    mmsghdr msgs_[kMaxPackets];
    iovec iov_[kMaxPackets];
    uint32_t first_[kMaxPackets];
    alignas(cmsghdr) uint8_t control_[kMaxPackets][Common::kUdpSegmentControl] = {};
};

}  // namespace

DirectRoute::~DirectRoute() {
    if (fd >= 0) ::close(fd);
}

bool SendDirect(const DirectRoutePtr& route, const uint8_t* data, size_t size) {
    if (Common::BurstScope::Open()) {
        thread_local std::unique_ptr<Batch> batch;
        if (!batch) batch = std::make_unique<Batch>();
        if (Common::BurstScope::Defer(*batch)) {
            if (batch->Add(route, data, size)) return true;
            batch->FlushBurst();  // what waits leaves first: the route's order is kept
        }
    }
    return ::sendto(route->fd, data, size, kSendFlags,
                    reinterpret_cast<const sockaddr*>(&route->remote),
                    route->remoteSize) == static_cast<ssize_t>(size);
}

}  // namespace rtc::impl
