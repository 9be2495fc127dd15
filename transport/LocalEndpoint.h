#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace Common {
struct RtpHeader;
}

namespace Transport {

// A UDP socket of this process, bound to 127.0.0.1 and connected to one peer, as seen by the
// other sockets of the process: a sender that finds it in LocalEndpoints may hand it a datagram
// with a direct call instead of sending it through the kernel. The endpoint's owner keeps
// receiving from its real socket as well; both paths reach the same callback.
//
// Deliver runs the callback on the caller's thread and allocates nothing and takes no lock: an
// atomic count of deliveries in progress lets Close wait for them without blocking senders.
// The object may outlive its owner (a sender's list holds it); once closed it takes nothing.
class LocalEndpoint {
public:
    using ReceiveCallback = std::function<void(const uint8_t* data, size_t size)>;
    // The same with the datagram's RTP header when the sender has already read it (null when
    // it has not: the datagram may be anything), so that the receiver need not read it again.
    using RtpReceiveCallback =
        std::function<void(const uint8_t* data, size_t size, const Common::RtpHeader* rtp)>;

    // `local`: the address the socket is bound to; `peer`: the one it is connected to (the only
    // source its kernel socket hears). Both IPv4, in network byte order.
    LocalEndpoint(const sockaddr_in& local, const sockaddr_in& peer, ReceiveCallback callback);
    LocalEndpoint(const sockaddr_in& local, const sockaddr_in& peer, RtpReceiveCallback callback);
    ~LocalEndpoint();
    LocalEndpoint(const LocalEndpoint&) = delete;
    LocalEndpoint& operator=(const LocalEndpoint&) = delete;

    // Hands the datagram to the callback now, on this thread, as if it had arrived from the
    // peer; the data need only live during the call. False, with nothing called, once closed.
    // An exception the callback lets out is logged (rate-limited) and costs that datagram.
    // `rtp`, when given, is the datagram's header as Common::RtpHeader::Parse reads it.
    bool Deliver(const uint8_t* data, size_t size, const Common::RtpHeader* rtp = nullptr);
    // After it returns the callback is not running and never runs again. Any thread; called
    // from the endpoint's own callback it waits only for the deliveries of other threads.
    void Close();
    bool IsOpen() const;

    const sockaddr_in& local() const { return local_; }
    const sockaddr_in& peer() const { return peer_; }

private:
    static constexpr uint32_t kClosed = 1u << 31;

    void Leave();

    const sockaddr_in local_;
    const sockaddr_in peer_;
    const RtpReceiveCallback callback_;
    // kClosed, plus the number of deliveries in progress.
    std::atomic<uint32_t> state_{0};
};

}  // namespace Transport
