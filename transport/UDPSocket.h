#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "common/LogThrottle.h"
#include "transport/Address.h"

namespace spdlog {
class logger;
}

namespace Transport {

// One bound UDP socket with its own receive thread. Every received datagram goes to the
// callback on that thread; single datagrams and batches of one datagram to many addresses are
// sent from any thread. Failures are logged on "Error", never thrown.
//
// The receive thread takes whatever datagrams are waiting (up to 16) with one recvmmsg call and
// delivers them in turn. Sends that the callback makes on this socket during such a burst are
// collected and leave together with one sendmmsg once the burst has been delivered (or when
// 1024 are held): a relay that answers every datagram pays one system call per burst, not per
// datagram. Each address gets its datagrams in the order they were sent; the order among
// addresses is not kept. The datagrams of a burst to one address, of one size each, leave as
// one segmented message (UDP_SEGMENT): one trip through the system's IP layer for all of them,
// found among consecutive sends and among the same positions of one address list sent to again
// and again; a socket whose route refuses that sends plainly. Each burst is delivered inside a
// Common::BurstScope, so code below the callback may put its own sends off to the burst's end
// as well (the media bridge's sends to browsers do). A received datagram forwarded as
// it is stays in the receive buffer until it leaves; any other data and the addresses are
// copied, so they need not outlive the call.
class UDPSocket {
public:
    // Called on the receive thread with the datagram, its sender and the bound port. The data
    // and the sender are valid only during the call. An exception it lets out costs that
    // datagram and one "Error" line; the next datagram is delivered as usual.
    using ReceiveCallback = std::function<void(const uint8_t* data, uint16_t length,
                                               const Address& from, uint16_t localPort)>;

    // The callback must be set: the receive thread calls it untested.
    explicit UDPSocket(ReceiveCallback callback);
    ~UDPSocket();
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;

    // Opens a socket of the type (IPv4, or IPv6 dual stack) bound to the wildcard address and
    // the port (0: the system chooses), then starts the receive thread. Does nothing when
    // already running. Success shows in Runned() and GetBindedPort(); failures are logged.
    // Not concurrent with Stop.
    void Start(Address::Type type, unsigned short port);
    // Start, bound to the IPv4 loopback address instead: for a socket whose peers are all in
    // this host, so that nothing from the network reaches it.
    void StartOnLoopback(unsigned short port);
    // Ends the receive thread and closes the socket; nothing when not running. Never call it
    // from the callback (it joins the receive thread).
    void Stop();

    // One datagram to `to`; nothing when not running or `to` is None. The last argument has no
    // effect. Any thread; from the callback it is sent at the end of the burst.
    void Send(const uint8_t* data, uint16_t length, const Address& to, uint16_t = 0);
    // The same datagram to `count` consecutive addresses, up to 64 per sendmmsg call. Returns
    // how many were handed to the system (count once anything was sent), 0 when nothing could
    // be. Any thread; allocates nothing. From the callback the datagrams are sent at the end of
    // the burst and the result is `count`; errors are logged then.
    uint32_t SendBatch(const uint8_t* data, uint16_t length, const Address* to, uint32_t count,
                       uint16_t port = 0);

    bool Runned() const { return running_.load(); }
    uint16_t GetBindedPort() const { return port_.load(std::memory_order_relaxed); }
    size_t GetSocketNumber() const {
        return static_cast<size_t>(fd_.load(std::memory_order_relaxed));
    }

private:
    class SendGuard;
    class Burst;

    void SendNow(const uint8_t* data, uint16_t length, const Address& to);
    uint32_t SendBatchNow(const uint8_t* data, uint16_t length, const Address* to, uint32_t count,
                          uint16_t port);
    void LogBatchError(int fd, int err, uint32_t remaining);

    void run();
    void Launch(Address::Type type, unsigned short port, bool loopback);
    // `loopback`: bound to the IPv4 loopback address (IPv4 only), else the wildcard.
    bool Open(Address::Type type, unsigned short port, bool loopback);
    void CloseFailed();
    void RaisePriority();
    void SendFallback(const uint8_t* data, uint16_t length, const Address* to, uint32_t from,
                      uint32_t count, uint16_t port);

    ReceiveCallback callback_;
    std::atomic<int> fd_{0};
    std::atomic<uint16_t> port_{0};
    std::thread thread_;
    std::atomic<bool> running_{false};
    // Senders inside Send/SendBatch; Stop closes the descriptor only once this is 0, so a
    // sender never writes to a descriptor number that was closed and reused meanwhile.
    std::atomic<uint32_t> users_{0};
    Common::LogThrottle sendErrors_;
    Common::LogThrottle recvErrors_;
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;

    // Set on a receive thread while its callback runs: the socket and its burst of sends.
    static thread_local const UDPSocket* burstOwner_;
    static thread_local Burst* burst_;
};

}  // namespace Transport
