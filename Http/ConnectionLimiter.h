#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "Http/PeerKey.h"
#include "common/PlaceCounter.h"
#include "common/Settings.h"

namespace boost::asio::ip {
class address;
}

namespace Http {

constexpr std::size_t kDefaultConnectionsPerAddress =
    static_cast<std::size_t>(Common::Settings::kMaxConnectionsPerAddress.def);
constexpr std::chrono::seconds kDefaultWsLogonTimeout{Common::Settings::kWsLogonTimeoutSeconds.def};

// Counts the open connections of the front end, in total and per peer address, so that one
// peer (or all of them together) cannot take every descriptor of the process. A connection
// holds a Slot from its accept to the close of its socket; the Slot travels with the socket
// from the detector to the HTTP session and on to the WebSocket session. Peers are counted by
// PeerKey: an IPv4 peer and the same peer seen as an IPv4-mapped IPv6 address count as one
// address, and so do all the addresses of one IPv6 /64.
//
// Near the total limit, connections that make no progress give way: those that have not sent a
// whole request header (new ones still being detected or in their TLS handshake, keep-alive ones
// waiting for their next request), WebSocket sessions that have not logged on, and request bodies
// whose bytes have stopped coming. Every admission past the eviction threshold closes the one
// among them that has made no progress for longest. At the limit itself a newcomer is still
// admitted while such a connection is there to close in its place (the count may run over the
// limit by the margin, a tenth of it, until the closes are done). So half-open connections and
// stalled bodies, however many addresses they come from, cannot keep new clients out until their
// deadlines; the table stays for connections that make progress.
//
// A body keeps its place while its bytes come: each byte it receives holds it kBodyByteCredit
// longer, up to kBodyProgressHold ahead of now, so a body that brings at least a kilobyte a second
// is never closed this way, and one that stalls (or trickles) gives way like a half-open
// connection once its credit has run out.
//
// The places are those of a Common::PlaceCounter, the counter every bound on outside peers uses.
// Thread-safe: TryAcquire runs on an acceptor's thread, slots are given back from any thread.
class ConnectionLimiter {
public:
    struct Limits {
        std::size_t total = 0;       // at least 1
        std::size_t perAddress = 0;  // 0: no limit per address
        // How long a WebSocket session may stay open without logging on (at least 1 s).
        std::chrono::seconds logonTimeout{10};
    };

    using Clock = Common::PlaceCounter::Clock;

    // Open connections from which on an admission closes the connection that has made no
    // progress for longest: the limit minus a tenth of it (at least one connection).
    static std::size_t EvictionThreshold(std::size_t total);

    // What one byte of a request body buys it, and the most it can have bought ahead of now.
    static constexpr Clock::duration kBodyByteCredit = std::chrono::milliseconds(1);
    static constexpr Clock::duration kBodyProgressHold = std::chrono::seconds(5);

    enum class Admission { kAdmitted, kTotalFull, kAddressFull };

    // One connection's place under the limits. Moving passes it on; destruction or Release
    // gives it back. A default-built slot holds nothing.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

        explicit operator bool() const { return static_cast<bool>(place_); }
        void Release() { place_.Release(); }

        // The peer the place is counted for.
        const PeerKey& peer() const { return place_.key(); }
        // The limiter's logonTimeout (its default for a default-built slot).
        std::chrono::seconds logonTimeout() const;

        // The connection waits for a request header (or a WebSocket session for its logon)
        // from now on: near the limit it may be
        // closed through close, which is called on the acceptor's thread without a lock held (so
        // it only posts the close to the connection's own thread). Replaces an earlier wait.
        void AwaitHeader(std::function<void()> close);
        // The same wait goes on under another close action (the connection passes to another
        // session object), keeping its place. False when the wait was already ended to make
        // room: the connection must then close itself.
        bool HandOver(std::function<void()> close);
        // The header arrived (or the connection no longer waits for one, or its body is in).
        void HeaderArrived();

        // The request's body is being read from now on: near the limit it gives way through
        // close (as for AwaitHeader) once the credit its bytes bought has run out. It starts
        // with none, behind every connection that waited before it.
        void AwaitBody(std::function<void()> close);
        // bytes more of the body arrived: its credit grows (see the class comment). Cheap: the
        // limiter's lock is taken only when the credit has grown by a second or more since.
        void BodyProgress(std::size_t bytes);
        // The connection has had its last reply and only lingers until its peer closes: near
        // the limit it gives way before any other.
        void Linger(std::function<void()> close);

    private:
        friend class ConnectionLimiter;

        // The place among the connections; it keeps the counters alive past the limiter. It
        // waits to give way from the time it may: a header wait from its start, a body from
        // the end of its credit.
        Common::PlaceCounter::Place place_;
        std::chrono::seconds logonTimeout_ = kDefaultWsLogonTimeout;
        Clock::time_point credit_{};  // a body's credit so far; the wait lags it by under a second
    };

    // time: where the limiter reads the clock (steady_clock when null); it must outlive the
    // limiter and its slots.
    explicit ConnectionLimiter(Limits limits, const Common::TimeSource* time = nullptr);
    ~ConnectionLimiter();

    // Takes a place for a connection from peer: kAdmitted fills slot; otherwise slot stays
    // empty and the answer names the limit that is reached.
    Admission TryAcquire(const boost::asio::ip::address& peer, Slot& slot);

    Limits limits() const { return limits_; }
    std::size_t Open() const;
    std::size_t OpenFrom(const boost::asio::ip::address& peer) const;
    // Connections that may give way (or will, once a body's credit runs out).
    std::size_t Waiting() const;
    // Connections closed to make room since the start.
    std::uint64_t Evicted() const;
    // Connections that have given their place back since the start.
    std::uint64_t Closed() const;

private:
    const Limits limits_;
    Common::PlaceCounter places_;
};

// Descriptors kept out of reach of connections for the process's own files and sockets
// (databases, logs, RTP sockets): a tenth of the limit, at least 256, but never more than
// half of a small limit.
std::uint64_t descriptor_headroom(std::uint64_t descriptorLimit);

// The connection limits for a descriptor limit and the configured values of the settings
// MaxConnections (0 or less: the descriptor limit minus the headroom; a larger value is cut down
// to that), MaxConnectionsPerAddress (less than 0: the default; 0: no limit per address) and
// WsLogonTimeoutSeconds (less than 1: the default).
ConnectionLimiter::Limits connection_limits(std::uint64_t descriptorLimit, int configuredTotal,
                                            int configuredPerAddress,
                                            int configuredLogonTimeout = -1);

}  // namespace Http
