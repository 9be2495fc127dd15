#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/LogThrottle.h"

namespace Common {
struct RtpHeader;
}
namespace Transport {
class LocalEndpoint;
}

namespace RTC {

// A UDP socket on 127.0.0.1 connected to one translator port: sends need no address, and the
// kernel drops datagrams from any other source. Its datagrams are received by the bridge's
// shared receive threads (a few for every socket, each draining its ready sockets in batches,
// so that a packet fanned out to many peers wakes one thread rather than one per peer), which
// hand each datagram to the callback. While started it is also listed in Transport::
// LocalEndpoints, so that a translator of this process may hand it a datagram directly, on the
// translator's own thread, instead of sending it through the kernel: the callback must be safe
// on any thread and must not block. Stop returns once the callback is no longer running (on any
// thread) and will not run again. Sends and receives allocate nothing.
class LoopbackSocket {
public:
    using ReceiveCallback = std::function<void(const uint8_t* data, size_t size)>;
    // The same with the datagram's RTP header when the translator that handed it over has read
    // it (null for what arrives through the kernel, and for what is not RTP).
    using RtpReceiveCallback =
        std::function<void(const uint8_t* data, size_t size, const Common::RtpHeader* rtp)>;

    explicit LoopbackSocket(ReceiveCallback callback);
    explicit LoopbackSocket(RtpReceiveCallback callback);
    ~LoopbackSocket();
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    // Binds 127.0.0.1 on a free port, connects to host:port (a name is resolved here, once, to
    // an IPv4 address) and starts receiving. Throws std::runtime_error on failure.
    void Start(const std::string& host, uint16_t port);
    // Must not be called from the socket's own callback.
    void Stop();

    // False when stopped or when the kernel refused the datagram (the error is left in errno;
    // refusals are logged at a bounded rate). Any thread; Stop waits for a send in progress
    // before it closes the descriptor, so a send never reaches a socket that reused its number.
    bool Send(const uint8_t* data, size_t size);
    uint16_t GetBindedPort() const { return port_.load(std::memory_order_relaxed); }

    // Called by the receive thread: reads every datagram waiting (never blocks).
    void Drain();

private:
    RtpReceiveCallback callback_;
    // The listed face of the socket, made by each Start; every delivery goes through it.
    std::shared_ptr<Transport::LocalEndpoint> endpoint_;
    std::atomic<int> fd_{-1};
    std::atomic<uint16_t> port_{0};
    std::atomic<bool> running_{false};
    // Senders inside Send; Stop closes the descriptor only once this is 0. Raised before
    // running_ is read (both sequentially consistent): Stop sees the sender or the sender sees
    // the socket stopped.
    std::atomic<uint32_t> senders_{0};
    uint64_t registration_ = 0;  // its key with the receive thread while running
    unsigned poller_ = 0;        // which receive thread serves it
    Common::LogThrottle sendErrors_;
    std::string receiver_;  // "host:port" of the translator, for the send error line
};

}  // namespace RTC
